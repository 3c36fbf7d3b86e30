/*
 * Runs the method's own preprocess() on blank frames and holds the resulting blob shapes against
 * those the engine declares. An engine that declares none ends the check before preprocess() is
 * called. Inputs are paired by position, and the first misfit raises.
 */
#include "runtime/inference/model_inputs.hpp"

#include <string>

#include "runtime/engines/blob_shapes.hpp"
#include "runtime/inference/base.hpp"
#include "runtime/inference/model_staging.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

void check_model_inputs(py::handle self, py::handle engine, py::handle model_path) {
    py::object declared = getattr_or_none(engine, "model_input_shapes");
    if (declared.is_none()) return;
    py::tuple hw = neural_input_size(self);
    // Shape is (height, width, 3), as a colour frame would have. A stereo method gets this one
    // array as both of its frames, any other method gets None as the second.
    py::object canvas = py::module_::import("numpy").attr("zeros")(py::make_tuple(hw[0], hw[1], 3), "uint8");
    const bool stereo = py::isinstance<NeuralStereoInference>(self);
    py::tuple blobs = py::tuple(py::reinterpret_borrow<py::object>(self).attr("preprocess")(
        canvas, stereo ? canvas : py::object(py::none())));

    // A path that is not UTF-8 (a cache folder named in another encoding) is shown with replacements.
    const std::string who = py::str(base_label(self)).cast<std::string>() + ": the model " + text_of(model_path);
    py::object names = getattr_or_none(engine, "_in_names");
    const std::size_t n = py::len(declared);
    // Compared before the shapes because the loop below uses one index for both sequences, so they
    // must be equally long.
    if (n != py::len(blobs))
        raise_value_error(who + " takes " + std::to_string(n) + " input(s) " + shape_text(declared) +
                          ", but the method feeds " + std::to_string(py::len(blobs)));
    for (std::size_t i = 0; i < n; ++i) {
        py::object want = py::tuple(declared)[i];
        py::object fed = blobs[i].attr("shape");
        if (shape_fits(want, fed)) continue;
        const std::string name = names.is_none() ? std::to_string(i) : repr_str(py::tuple(names)[i]);
        raise_value_error(who + " takes input " + name + " of shape " + shape_text(want) +
                          ", but the method feeds " + shape_text(fed) + "; use a model exported for that size");
    }
}

}  // namespace nolu::rt
