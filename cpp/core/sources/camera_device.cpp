/*
 * Anchors the abstract class's vtable here through its out-of-line destructor.
 */
#include "core/sources/camera_device.hpp"

namespace nolu {

CameraDevice::~CameraDevice() = default;

}  // namespace nolu
