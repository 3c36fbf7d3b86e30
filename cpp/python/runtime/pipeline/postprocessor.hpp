// Postprocessor: one finished inference in, one FramePacket out. The depth
// method checks and crops its output, the filters run by stage, and the
// calibration in effect (asked anew at every use) computes depth and point
// cloud only for the streams that need them. Collaborators are any Python
// objects, called by attribute; arrays pass by reference; nothing is caught.
// Runs on one thread at a time, with the GIL held.
#pragma once

#include "runtime/api.hpp"

#include <pybind11/pybind11.h>

#include <vector>

namespace nolu {
namespace rt NOLU_API {

namespace py = pybind11;

class Postprocessor {
public:
    // Splits `filters` (walked once) by OPERATES_ON, read once per filter;
    // calls neither the provider nor the method.
    Postprocessor(py::object calibration_provider, py::object inference, py::handle filters,
                  py::object stream_enabled);
    ~Postprocessor();

    // A new FramePacket, or None while the calibration in effect has no canvas
    // layout.
    py::object process(py::object raw_output, py::object left_raw, py::object right_raw, py::object rect_l,
                       py::object rect_r, py::object capture_pts_us, py::object frame_number,
                       py::object source_frame_idx, py::object is_snapshot);

    const py::object& calibration_provider() const noexcept { return cal_provider_; }
    const py::object& inference() const noexcept { return inference_; }
    const py::object& streams() const noexcept { return streams_; }
    // New lists of the chain's own filter objects, in chain order.
    py::list disparity_filters() const { return to_list(disparity_filters_); }
    py::list depth_filters() const { return to_list(depth_filters_); }
    py::list cloud_filters() const { return to_list(cloud_filters_); }

    // Garbage-collector support: the provider typically refers back to the
    // pipeline that owns this object, so the members take part in cycle
    // detection (tp_traverse / tp_clear of the Python type).
    int traverse(visitproc visit, void* arg) const;
    void clear();

private:
    static py::list to_list(const std::vector<py::object>& v);
    bool gate(const char* key) const;
    static py::object run_filters(const std::vector<py::object>& filters, py::object array);

    py::object cal_provider_;
    py::object inference_;
    py::object streams_;
    std::vector<py::object> disparity_filters_;
    std::vector<py::object> depth_filters_;
    std::vector<py::object> cloud_filters_;
};

}  // namespace rt
}  // namespace nolu
