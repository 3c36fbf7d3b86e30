/*
 * Supplies the fixed camera catalogue: video modes, control ranges and product codes, plus the
 * text form of a mode. Modes are written compactly as frame sizes with rate lists and expanded to
 * one row per rate. The mode, control, lens and mount tables are built on first use and then
 * shared by reference, while the product code lists are assembled anew on each call. The codes are
 * joined from word lists, so editing a lens or mount list changes every code made from it.
 */
#include "core/cameras/model_tables.hpp"

#include <cstdio>

namespace nolu::cameras {

namespace {

// One frame size of the mode table with the rates it offers, fastest first.
struct SizeGroup {
    // Width and height are those of the whole frame. A stereo frame holds both eyes side by side,
    // so 1280x480 with `stereo` set means 640x480 per eye.
    int width;
    int height;
    bool stereo;
    bool is_supported;
    std::vector<double> rates;
};

// These rates are exactly representable as doubles, so comparing one with 30 by == is reliable.
const std::vector<double> kAllRates{30, 25, 20, 15, 10, 7.5, 5};

// The MJPG groups give 9 x 7 = 63 rows and the YUYV groups 45, 108 in total.
std::vector<ModeRow> expand_modes() {
    // Supported exactly where the per-eye size is 16:9 (1280x720, 640x360).
    const std::vector<SizeGroup> mjpg{
        {1280, 720, false, true, kAllRates},  {640, 480, false, false, kAllRates},
        {640, 360, false, true, kAllRates},   {1280, 712, false, false, kAllRates},
        {640, 472, false, false, kAllRates},  {640, 352, false, false, kAllRates},
        {2560, 720, true, true, kAllRates},   {1280, 480, true, false, kAllRates},
        {1280, 360, true, true, kAllRates},
    };
    // YUYV takes two bytes per pixel, so 2560x720 at 5 fps and 1280x720 at 10 fps both come to
    // 18,432,000 bytes per second. Several sizes therefore list their own rates instead of
    // kAllRates.
    const std::vector<SizeGroup> yuyv{
        {1280, 720, false, true, {10, 7.5, 5}}, {640, 480, false, false, kAllRates},
        {640, 360, false, true, kAllRates},     {1280, 712, false, false, {10, 7.5, 5}},
        {640, 472, false, false, kAllRates},    {640, 352, false, false, kAllRates},
        {2560, 720, true, true, {5}},           {1280, 480, true, false, {15, 10, 7.5, 5}},
        {1280, 360, true, true, {25, 20, 15, 10, 7.5, 5}},
    };
    std::vector<ModeRow> out;
    auto add = [&out](const std::vector<SizeGroup>& groups, const char* fourcc) {
        for (const auto& g : groups)
            for (double fps : g.rates) {
                // The preselected mode: 640x360 per eye, side by side, MJPG at 30 fps.
                const bool is_default =
                    std::string_view(fourcc) == "MJPG" && g.width == 1280 && g.height == 360 && g.stereo && fps == 30;
                // The row is filled by position, and is_default comes before is_supported. All
                // three flags are bool, so swapping them would still compile. One row alone
                // matches the default test, as the size appears once among the MJPG groups.
                out.push_back({g.width, g.height, fps, fourcc, g.stereo, is_default, g.is_supported});
            }
    };
    // Call order is row order: all MJPG rows come before the YUYV ones, each group with its
    // fastest rate first.
    add(mjpg, "MJPG");
    add(yuyv, "YUYV");
    return out;
}

}  // namespace

const std::vector<ModeRow>& korvan_modes() {
    // The language makes this initialisation run once even when threads race to it, and the
    // reference stays valid until static destruction at exit.
    static const std::vector<ModeRow> modes = expand_modes();
    return modes;
}

const std::vector<ControlRow>& korvan_controls() {
    // Rows are filled by position; the four numbers are default, minimum, maximum and step. The
    // text after the option list names another row by its key, as exposure and gain do with
    // auto_exposure, so a key must be renamed in both places. A range can be wider than its
    // options: auto_exposure spans 0 to 3 but lists only 1 and 3.
    static const std::vector<ControlRow> controls{
        {"auto_exposure", "Auto exposure", "enum", "int", 3, 0, 3, 1, nullptr, {{1, "Manual"}, {3, "Aperture Priority"}},
         nullptr, true},
        {"exposure", "Exposure", "number", "int", 312, 1, 80000, 1, "100us", {}, "auto_exposure", true},
        {"gain", "Gain", "number", "int", 32, 0, 130, 1, nullptr, {}, "auto_exposure", true},
        {"brightness", "Brightness", "number", "int", 0, -64, 64, 1, nullptr, {}, nullptr, true},
        {"contrast", "Contrast", "number", "int", 34, 0, 64, 1, nullptr, {}, nullptr, true},
        {"saturation", "Saturation", "number", "int", 62, 0, 78, 1, nullptr, {}, nullptr, true},
        {"hue", "Hue", "number", "int", 0, -2000, 2000, 1, nullptr, {}, nullptr, true},
        {"gamma", "Gamma", "number", "int", 150, 100, 300, 1, nullptr, {}, nullptr, true},
        {"sharpness", "Sharpness", "number", "int", 4, 1, 7, 1, nullptr, {}, nullptr, true},
        {"white_balance_auto", "Auto white balance", "boolean", "bool", 1, 0, 1, 1, nullptr, {}, nullptr, true},
        {"white_balance", "White balance (K)", "number", "int", 4600, 2800, 6500, 1, "K", {}, "white_balance_auto",
         false},
        {"power_line_frequency", "Power-line frequency", "enum", "int", 1, 0, 2, 1, nullptr,
         {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}, nullptr, true},
        {"backlight_compensation", "Backlight compensation", "number", "int", 0, 0, 1, 1, nullptr, {}, nullptr, true},
    };
    return controls;
}

std::vector<std::string> korvan_skus() {
    const std::vector<std::string> lines{"STEREO-CAMERA", "STEREO-CAMERA-MODULE"};
    const std::vector<std::string> baselines{"ULTRA-SHORT", "SHORT", "REGULAR", "LONG"};
    const std::vector<std::string> lenses{"NARROW", "REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE",
                                          "PANOPTIC"};
    std::vector<std::string> out;
    // Yields 2 x 4 x 7 = 56 codes with the lens changing fastest, the first being
    // STEREO-CAMERA-KORVAN-ULTRA-SHORT-BASELINE-NARROW-LENSES-V21.
    for (const auto& line : lines)
        for (const auto& baseline : baselines)
            for (const auto& lens : lenses)
                out.push_back(line + "-KORVAN-" + baseline + "-BASELINE-" + lens + "-LENSES-V21");
    return out;
}

const std::vector<std::string>& veskar_lenses() {
    static const std::vector<std::string> v{"REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE"};
    return v;
}

const std::vector<std::string>& veskar_mounts() {
    static const std::vector<std::string> v{"NO-MOUNT", "SIDE-MOUNTS"};
    return v;
}

const std::vector<std::string>& marveth_lenses() {
    static const std::vector<std::string> v{"REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE"};
    return v;
}

// Only the module codes carry a mount, so the list has 4 + 4 x 2 = 12 entries, cameras first.
std::vector<std::string> veskar_skus() {
    std::vector<std::string> out;
    for (const auto& lens : veskar_lenses()) out.push_back("STEREO-CAMERA-VESKAR-" + lens + "-LENSES-V21");
    for (const auto& lens : veskar_lenses())
        for (const auto& mount : veskar_mounts())
            out.push_back("STEREO-CAMERA-MODULE-VESKAR-" + lens + "-LENSES-" + mount + "-V21");
    return out;
}

// Five camera codes, then five module codes, both in lens order and without a mount part.
std::vector<std::string> marveth_skus() {
    std::vector<std::string> out;
    for (const auto& lens : marveth_lenses()) out.push_back("STEREO-CAMERA-MARVETH-" + lens + "-LENSES-V21");
    for (const auto& lens : marveth_lenses()) out.push_back("STEREO-CAMERA-MODULE-MARVETH-" + lens + "-LENSES-V21");
    return out;
}

std::string format_rate(double fps) {
    char buf[64];
    // %g drops trailing zeros and keeps six significant digits: 30 gives "30", 7.5 gives "7.5",
    // 29.97003 gives "29.97".
    std::snprintf(buf, sizeof buf, "%g", fps);
    return buf;
}

// Takes the size per eye, not the frame size held in a ModeRow. The 1280x360 stereo mode is passed
// as 640 and 360 and gives "640x360@30/MJPG/stereo".
std::string mode_slug(long long eye_w, long long eye_h, double fps, std::string_view fourcc, bool stereo) {
    std::string s = std::to_string(eye_w) + "x" + std::to_string(eye_h) + "@" + format_rate(fps) + "/";
    s.append(fourcc);
    if (stereo) s += "/stereo";
    return s;
}

}  // namespace nolu::cameras
