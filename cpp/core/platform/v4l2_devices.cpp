#include "core/platform/v4l2_devices.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

namespace nolu::platform {

namespace fs = std::filesystem;

namespace {

// sysfs attributes hold at most a page; anything longer is not an attribute.
constexpr std::size_t kMaxAttributeBytes = 4096;

// The first line of a sysfs attribute, "" when it cannot be read. Only a
// regular file is read, opened without blocking and read up to
// kMaxAttributeBytes: a FIFO, a device or a link to one in a made-up (or
// damaged) tree can neither hang the listing nor make it read without end.
std::string read_line(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return "";
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[kMaxAttributeBytes];
        std::size_t got = 0;
        while (got < sizeof buf) {
            const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.assign(buf, got);
    }
    ::close(fd);
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// True / false when the node answers VIDIOC_QUERYCAP; nullopt when it cannot be opened.
std::optional<bool> node_captures(const fs::path& node) {
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    v4l2_capability cap{};
    const int rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    ::close(fd);
    if (rc != 0) return false;
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

// The serial of the USB device above the video node: the nearest ancestor
// directory that has both "idVendor" and "serial".
std::string usb_serial(const fs::path& class_entry, const fs::path& sysfs_root) {
    std::error_code ec;
    fs::path dir = fs::canonical(class_entry / "device", ec);
    if (ec) return "";
    const fs::path root = fs::canonical(sysfs_root, ec);
    while (!ec && !dir.empty() && dir != root && dir != dir.root_path()) {
        if (fs::exists(dir / "idVendor") && fs::exists(dir / "serial")) return read_line(dir / "serial");
        dir = dir.parent_path();
    }
    return "";
}

int node_number(const std::string& name) {
    try {
        return std::stoi(name.substr(5));
    } catch (const std::exception&) {  // not a number: not a video node
        return -1;
    }
}

}  // namespace

std::vector<VideoDevice> list_capture_devices(const std::string& sysfs_root, const std::string& dev_root) {
    const fs::path class_dir = fs::path(sysfs_root) / "class" / "video4linux";
    std::vector<std::pair<int, fs::path>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("video", 0) == 0 && node_number(name) >= 0) entries.emplace_back(node_number(name), it->path());
    }
    std::sort(entries.begin(), entries.end());

    std::vector<VideoDevice> out;
    for (const auto& [number, entry] : entries) {
        const fs::path node = fs::path(dev_root) / entry.filename();
        const std::optional<bool> captures = node_captures(node);
        const bool keep = captures ? *captures : read_line(entry / "index") == "0";
        if (!keep) continue;
        out.push_back({node.string(), read_line(entry / "name"), usb_serial(entry, sysfs_root)});
    }
    return out;
}

}  // namespace nolu::platform
