// What loading an inference runtime (ONNX Runtime, OpenVINO) into the process
// brings with it: an import that Ctrl-C must not cut in half, and a process
// whose forked children must not tear the runtime down; and the check that an
// engine in use was made in this process.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

// Imports the module `name` with Ctrl-C held back until the import has ended,
// either way: an import cut short by KeyboardInterrupt leaves half-made
// modules behind (an extension module whose initialisation ran part way cannot
// be initialised again, and an ImportError that a package raises in its place
// reads as "not installed"). A Ctrl-C that came meanwhile is handed back as a
// pending one, which the main thread raises at its next signal check (after
// the importing extension module's initialisation, not inside it). Only the
// main thread receives Ctrl-C, so only there is it held; the handler the user
// installed runs as it would have, only later. A child forked meanwhile
// (os.fork) has the user's handler back at once. Needs the GIL.
py::object import_holding_interrupt(const char* name);

// Notes, right after a runtime has loaded its libraries into the process
// (GIL held), that a forked child of this process, which has none of the
// runtime's threads, must not run the runtime's C++ teardown at its exit:
// ONNX Runtime's waits for ever on the parent's threads (and OpenVINO's may).
// The first call per runtime registers a C exit handler that in such a child
// ends the process with its exit status once everything registered after it
// has run (Python's finalization, libraries loaded later), with the C streams
// flushed; in this process it does nothing.
enum class LoadedRuntime { Onnx = 0, OpenVINO = 1 };
void note_runtime_loaded(LoadedRuntime runtime);

// RuntimeError "<Engine> was made in another process (before a fork); ..."
// when `engine` is one of the kit's engines made in another process;
// anything else passes.
void require_engine_of_this_process(py::handle engine);

}  // namespace rt
}  // namespace nolu
