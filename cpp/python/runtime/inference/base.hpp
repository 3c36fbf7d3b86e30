// Depth-method framework: the C++ parts of the method base classes and the
// behaviour they share.
//
// The C++ parts hold nothing: a method's state lives in its instance
// dictionary (canvas size, matcher, catalogue row, engine), so Python
// subclasses, C++ methods and the pipeline all see the same attributes, and
// every hook is called through Python attribute lookup so that overrides in
// subclasses win.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <utility>

#include "runtime/api.hpp"
#include "runtime/controls.hpp"
#include "runtime/futures.hpp"

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

inline constexpr const char* kInferenceBaseModule = "nolu_camera_sdk.inference.base";
inline constexpr const char* kInferenceRegistryModule = "nolu_camera_sdk.inference.registry";

class DepthInference : public ControlOwner {
public:
    ~DepthInference() override;
};
class ClassicStereoInference : public DepthInference {
public:
    ~ClassicStereoInference() override;
};
class NeuralStereoInference : public DepthInference {
public:
    ~NeuralStereoInference() override;
};
class NeuralMonoInference : public DepthInference {
public:
    ~NeuralMonoInference() override;
};

// ---- every method (DepthInferenceBase)

// (height, width) as given, after checking it is a pair of positive integers:
// TypeError when it has no length, else ValueError
// "canvas_size must be (H, W) of positive ints; got <repr>".
std::pair<py::object, py::object> check_canvas_size(py::handle canvas_size);

// "<LABEL> (<h>x<w>)"; the class name when LABEL is empty.
py::str base_label(py::handle self);
// (_canvas_h, _canvas_w) as a new tuple; RuntimeError when the instance has no canvas.
py::tuple base_input_size(py::handle self);
// Raises NotImplementedError naming the class and the operation.
[[noreturn]] void not_implemented(py::handle self, const char* what);

// ---- classical matchers (ClassicStereoInferenceBase)

// Stores the canvas size and seeds the controls.
void classic_init(py::handle self, py::handle canvas_size);
// Owner's control_set, then _rebuild_matcher(); when the rebuild fails the
// previous value is put back and the error goes to the caller.
py::object classic_control_set(py::handle self, py::handle name, py::handle value);
// Computes the disparity of the two canvases with _matcher on grey images,
// without the GIL; returns a completed future (the error of a failed compute
// inside it).
std::shared_ptr<EventFuture> classic_submit(py::handle self, py::handle canvas_l, py::handle canvas_r);
// Fixed-point disparity / 16 as float32, cropped to the layout's valid region.
py::array classic_postprocess(py::handle self, py::handle raw_output, py::handle canvas_layout);

// ---- neural methods (NeuralStereoInferenceBase, NeuralMonoInferenceBase)

// Keeps the catalogue row and the engine choice, fixes the input size and
// calls the _init_extra_state() hook.
void neural_init(py::handle self, py::handle variant, py::handle engine);
py::tuple neural_input_size(py::handle self);
// Loads the row's model file onto an engine (once; again after shutdown()) and
// refuses a model whose fixed input shapes differ from what the method feeds
// (check_model_inputs); a refused engine is shut down, _engine stays None.
void neural_warmup(py::handle self);
// preprocess() then the engine's submit(*blobs); errors come back in a failed future.
py::object neural_submit(py::handle self, py::handle canvas_l, py::handle canvas_r);
void neural_shutdown(py::handle self);
// Default engine factory: "onnx-<provider>" or "openvino-<device>".
py::object build_engine(py::handle model_path, py::handle engine, py::handle input_shape, py::handle output_name);

// The valid region of a 2-D map as a contiguous float32 array: rows pad_y ..
// pad_y+valid_h, columns pad_x .. pad_x+valid_w, clipped to the map. Shares
// memory with `map` when no conversion or copy is needed.
py::array crop_to_layout(py::handle map, py::handle canvas_layout);

// A failed completed future holding the exception being handled (GIL held,
// inside a catch block). Lets KeyboardInterrupt and SystemExit through.
std::shared_ptr<EventFuture> failed_future_from_current();

}  // namespace rt
}  // namespace nolu
