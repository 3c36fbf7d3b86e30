// The attached V4L2 video-capture devices with the USB serial of their camera,
// read from sysfs. The roots are parameters so tests can use a made-up tree.
#pragma once

#include <string>
#include <vector>

namespace nolu::platform {

struct VideoDevice {
    std::string os_id;   // device node, e.g. "/dev/video0"
    std::string name;    // the driver's card name
    std::string serial;  // USB serial of the camera; empty when it reports none
};

// Devices under <sysfs_root>/class/video4linux in node-number order, keeping
// the nodes that capture video. A node that can be opened is asked
// (VIDIOC_QUERYCAP); one that cannot is judged by its sysfs "index" (0 is the
// capture node of a UVC camera, higher ones carry metadata).
std::vector<VideoDevice> list_capture_devices(const std::string& sysfs_root = "/sys",
                                              const std::string& dev_root = "/dev");

}  // namespace nolu::platform
