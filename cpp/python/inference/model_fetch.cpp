// nolu_camera_sdk.inference.model_fetch: where the neural methods' model files
// are downloaded from when they are not in the cache folder.
#include <pybind11/pybind11.h>

#include "runtime/inference/model_fetch.hpp"
#include "runtime/inference/neural_catalogues.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using namespace nolu::rt;

// Sets up the Python-visible settings for model downloads and the function that reports whether
// downloads are allowed. The settings are plain module attributes, so an application can replace
// them at run time. No download starts here.
PYBIND11_MODULE(model_fetch, m) {
    m.doc() = R"doc(Model downloads: a neural method whose model file is not in the cache folder fetches it
when it is warmed up (DepthPipeline.start), into <cache>/models/<slug>/.

Settings (module globals, read at each download):
  MODEL_HOST          host of the model files; MODEL_URLS is built from it when the module loads.
  MODEL_URLS          slug -> https address of the model file (of a .zip/.tar archive for rows
                      with an archive member; only that member is unpacked).
  MODEL_SHA256        slug -> hex SHA-256 of the downloaded file; checked when present.
  DOWNLOADS_ENABLED   False turns downloads off; so does the environment variable
                      NOLU_CAMERA_SDK_NO_DOWNLOAD=1.
  CA_FILE             None (the system's trust store) or a PEM file of trusted certificates.
  TIMEOUT             seconds allowed for the connection; a reply bringing less than 1 KiB/s
                      for that long fails.
Downloads go to a temporary ".part" file that is renamed into place once whole and checked (the
SHA-256 when pinned, else the ONNX structure); Ctrl-C and DepthPipeline.stop() end them. Progress
is logged on the logger "nolu_camera_sdk.inference.model_fetch".)doc";

    m.attr("MODEL_HOST") = "models.nolucameras.com";
    // The host is read back from the attribute set just above, so it must be set first. The
    // addresses are computed once at import: assigning another MODEL_HOST later leaves this table
    // as it is, and the entries themselves must then be edited.
    m.attr("MODEL_URLS") = default_model_urls(py::str(m.attr("MODEL_HOST")).cast<std::string>());
    // Starts empty, so a hash is compared only for slugs that an application adds.
    m.attr("MODEL_SHA256") = py::dict();
    m.attr("DOWNLOADS_ENABLED") = true;
    m.attr("CA_FILE") = py::none();
    m.attr("TIMEOUT") = 30.0;
    // Both switches must agree. By the documented rule, a value such as "false" in the environment
    // variable also turns downloads off, as it is neither empty nor "0".
    m.def("downloads_enabled", &downloads_enabled,
          "True when a missing model file may be downloaded: DOWNLOADS_ENABLED is true and\n"
          "NOLU_CAMERA_SDK_NO_DOWNLOAD is unset, empty or \"0\".");
    describe_signatures(m);  // after every definition
}
