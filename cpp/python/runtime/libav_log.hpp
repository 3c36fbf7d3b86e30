// libav's log (FFmpeg's "[matroska,webm @ 0x...] ..." lines) routed to the
// logger "nolu_camera_sdk.libav" instead of stderr.
//
// libav logs from any thread, with or without the GIL, and possibly while a
// C++ or libav mutex is held, so the callback never touches Python: it
// formats the line, queues it (bounded) and asks the main thread to log it
// (Py_AddPendingCall), which happens at its next bytecode boundary. An exit
// hook logs what is still queued; lines that come later are dropped.
#pragma once

#include "runtime/api.hpp"

namespace nolu {
namespace rt NOLU_API {

inline constexpr const char* kLibavLogger = "nolu_camera_sdk.libav";

// Installs the callback and the exit hook, once per process. Needs the GIL.
void install_libav_log();
// Logs the queued lines now. Needs the GIL. Never raises: it also runs as a
// pending call and from the exit hook (a failure goes to sys.unraisablehook).
void drain_libav_log();

}  // namespace rt
}  // namespace nolu
