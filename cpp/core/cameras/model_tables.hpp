// The camera catalogue as plain data: the flagship family's capture modes,
// camera controls and SKU words, the SKU rules of the derived models, and the
// capture-mode slug. The Python records are built from these tables once,
// when the catalogue loads; nothing here knows about Python.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nolu::cameras {

struct ModeRow {
    int width;
    int height;
    double fps;
    const char* fourcc;
    bool stereo;
    bool is_default;
    bool is_supported;
};

struct EnumChoice {
    int value;
    const char* label;
};

// One control row. A null `unit` or an empty `enum_values` means the row does
// not give the field (the record keeps its default); so does a null
// `auto_companion`. `updatable_by_auto` is given only when false.
struct ControlRow {
    const char* name;
    const char* label;
    const char* kind;
    const char* value_type;
    int default_value;
    int min;
    int max;
    int step;
    const char* unit;
    std::vector<EnumChoice> enum_values;
    const char* auto_companion;
    bool updatable_by_auto;
};

// The flagship's 108 capture modes in offer order (MJPG first, then YUYV).
const std::vector<ModeRow>& korvan_modes();
// The flagship's 13 camera controls as V4L2 reports them.
const std::vector<ControlRow>& korvan_controls();
// The flagship's 56 SKUs: product line slowest, lens fastest.
std::vector<std::string> korvan_skus();

// Word lists of the derived stereo models, in rule order.
const std::vector<std::string>& veskar_lenses();
const std::vector<std::string>& veskar_mounts();
const std::vector<std::string>& marveth_lenses();
std::vector<std::string> veskar_skus();   // 12
std::vector<std::string> marveth_skus();  // 10
inline constexpr const char* kIvraSku = "CAMERA-IVRA-REGULAR";
inline constexpr const char* kIvraMiniSku = "CAMERA-IVRA-MINI-REGULAR";

// A frame rate as printf's %g writes it: 30.0 -> "30", 7.5 -> "7.5".
std::string format_rate(double fps);

// "<eye_w>x<eye_h>@<rate>/<fourcc>" plus "/stereo" for stereo modes. The size
// is the per-eye size, so mono and stereo slugs of one eye size read alike.
std::string mode_slug(long long eye_w, long long eye_h, double fps, std::string_view fourcc, bool stereo);

}  // namespace nolu::cameras
