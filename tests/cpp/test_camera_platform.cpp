// Percent-encoding of camera serials and the V4L2 device listing over a
// made-up sysfs tree.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "core/net/percent_encode.hpp"
#include "core/platform/v4l2_devices.hpp"
#include "core/sources/frame_rate.hpp"
#include "core/sources/synthetic_camera_device.hpp"

#include <atomic>
#include <limits>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

// Encoding works byte by byte, so a two-byte UTF-8 character becomes two escapes. Hex digits are
// upper case and a space becomes %20, not a plus sign.
TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string in, out;
    };
    // The input holding a NUL is built with an explicit length of 2; from the bare literal the
    // string would end at that NUL and test nothing.
    const Case cases[] = {
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a/b c", "a%2Fb%20c"},
        {"\xC3\xA9", "%C3%A9"},  // e-acute in UTF-8
        {"?&=#%+", "%3F%26%3D%23%25%2B"},
        {std::string("\x00\xff", 2), "%00%FF"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nolu::net::percent_encode(c.in), c.out) << c.in;
}

namespace {

// Parent directories are made on demand, so a tree can be built in any order. The text ends in a
// newline, which the listing has to strip: "SN-A 01" is expected back without it but with its
// inner space.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

// One camera on a USB device with a serial: a capture node and a metadata node.
void add_node(const fs::path& sys, const std::string& node, const fs::path& usb_dev, const std::string& index,
              const std::string& name) {
    // For the device directory 1-1 this gives 1-1/1-1:1.0. The serial file lies one level above
    // the interface, so a lookup that starts at the node's device link has to climb to find it.
    const fs::path iface = usb_dev / (usb_dev.filename().string() + ":1.0");
    const fs::path target = iface / "video4linux" / node;
    fs::create_directories(target);
    write(target / "name", name);
    write(target / "index", index);
    // The class entry is a plain directory whose device link leads to the interface. Creating a
    // link that already exists throws, so a node name can be added only once per tree.
    const fs::path entry = sys / "class" / "video4linux" / node;
    fs::create_directories(entry);
    fs::create_directory_symlink(iface, entry / "device");
    write(entry / "name", name);
    write(entry / "index", index);
}

}  // namespace

TEST(V4l2Devices, CaptureNodesWithTheirUsbSerialsInNodeOrder) {
    // The process id keeps parallel runs apart, and clearing leftovers first stops an old device
    // link from making add_node throw.
    const fs::path root = fs::temp_directory_path() / ("nolu_sysfs_" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path sys = root / "sys";
    const fs::path cam_a = sys / "devices" / "usb1" / "1-1";
    const fs::path cam_b = sys / "devices" / "usb1" / "1-2";
    const fs::path no_serial = sys / "devices" / "usb2" / "2-1";
    write(cam_a / "idVendor", "1d6b");
    write(cam_a / "serial", "SN-A 01");
    write(cam_b / "idVendor", "1d6b");
    write(cam_b / "serial", "SN-B");
    write(no_serial / "idVendor", "1d6b");
    // video10 is added first on purpose: the expected order is 2, 4, 10, by number, while a sort
    // by text would put video10 ahead of video2.
    add_node(sys, "video10", cam_b, "0", "Cam B");
    add_node(sys, "video2", cam_a, "0", "Cam A");
    add_node(sys, "video3", cam_a, "1", "Cam A");  // metadata node
    add_node(sys, "video4", no_serial, "0", "Other");

    // No device nodes exist under dev_root, so the sysfs index decides.
    const auto devices = nolu::platform::list_capture_devices(sys.string(), (root / "dev").string());
    // Four nodes went in and three come out: video3 has index 1 and is dropped, while video4 stays
    // with an empty serial.
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].os_id, (root / "dev" / "video2").string());
    EXPECT_EQ(devices[0].serial, "SN-A 01");
    EXPECT_EQ(devices[0].name, "Cam A");
    EXPECT_EQ(devices[1].os_id, (root / "dev" / "video4").string());
    EXPECT_EQ(devices[1].serial, "");
    EXPECT_EQ(devices[2].serial, "SN-B");
    fs::remove_all(root);
}

TEST(V4l2Devices, MissingTreeIsAnEmptyList) {
    EXPECT_TRUE(nolu::platform::list_capture_devices("/nonexistent-sysfs", "/nonexistent-dev").empty());
}

// Controls are written from application threads while the pump thread reads
// frames, and a reopen reconfigures the device between reads.
TEST(SyntheticCameraDeviceConcurrency, ControlsWhileStreaming) {
    // Controls 1 and 2 start at 0 and 5; the second list names control 2 as one that refuses
    // writes, so it must still read 5 after the loop.
    nolu::SyntheticCameraDevice dev({{1u, 0}, {2u, 5}}, {2u});
    nolu::CaptureFormat f;
    f.width = 64;
    f.height = 16;
    f.fps = 500;
    f.fourcc = "YUYV";
    f.stereo = true;
    dev.configure(f);
    dev.open();
    std::atomic<bool> stop{false};
    // A plain int is enough: only the pump thread writes it, and it is read here after the join.
    int frames = 0;
    std::thread pump([&] {
        nolu::ProducedFrame out;
        while (!stop.load())
            if (dev.read(out, std::chrono::milliseconds(20)) == nolu::ProduceStatus::Frame) ++frames;
    });
    // No other thread writes control 1, so each read must return the value just set, whatever the
    // pump is doing.
    for (int i = 0; i < 2000; ++i) {
        EXPECT_TRUE(dev.set_control(1u, i));
        EXPECT_FALSE(dev.set_control(2u, i));  // refused
        EXPECT_EQ(dev.get_control(1u), i);
    }
    EXPECT_EQ(dev.get_control(2u), 5);
    EXPECT_FALSE(dev.get_control(3u).has_value());
    // At 500 fps a frame is due every 2 ms, so this pause leaves room for frames even if the loop
    // above finished very quickly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag is set before the interrupt so that the pump sees it once its read returns. The
    // join comes before close, so no read is running when the device closes.
    stop.store(true);
    dev.interrupt();
    pump.join();
    dev.close();
    EXPECT_GT(frames, 0);
    EXPECT_EQ(dev.opens(), 1);
}

// A rate enters once, through frame_interval_ns: the pacing never divides by a
// zero interval (SIGFPE) nor rounds an infinite one.
TEST(FrameRate, IntervalsAndRefusedRates) {
    EXPECT_EQ(nolu::frame_interval_ns(30.0), 33'333'333);
    EXPECT_EQ(nolu::frame_interval_ns(2e9), 1);  // 0.5 ns rounds up
    // 1e18 ns still fits a signed 64-bit integer, whose limit is about 9.2e18. Among the refused
    // rates, 2.1e9 gives 0.48 ns, which rounds to zero, and 1e-300 gives an interval too large
    // even for a double.
    EXPECT_EQ(nolu::frame_interval_ns(1e-9), 1'000'000'000'000'000'000);
    for (double fps : {0.0, -1.0, 2.1e9, 1e300, 1e-300, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(nolu::frame_interval_ns(fps), std::invalid_argument) << fps;
}

TEST(FrameRate, SyntheticDeviceRefusesWhatItCannotPaceOrHold) {
    nolu::SyntheticCameraDevice dev({}, {});
    nolu::CaptureFormat f;
    f.width = 64;
    f.height = 16;
    f.fps = 3e9;
    f.fourcc = "YUYV";
    EXPECT_THROW(dev.configure(f), std::invalid_argument);
    // The rate is made valid again so that only the size can cause the second refusal: 40000 x
    // 40000 pixels at two bytes each are 3.2e9 bytes, more than a signed 32-bit integer can count.
    f.fps = 30;
    f.width = f.height = 40000;
    EXPECT_THROW(dev.configure(f), std::invalid_argument);
}
