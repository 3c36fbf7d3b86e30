// nolu_camera_sdk.pipeline.metrics: MetricsCollector with its rolling rate
// counter and latency ring.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <limits>
#include <stdexcept>
#include <string>

#include "core/metrics/metrics_core.hpp"
#include "runtime/pipeline/metrics_collector.hpp"
#include "runtime/pysem.hpp"
#include "runtime/unconstructed.hpp"
#include "runtime/signatures.hpp"

namespace py = pybind11;
using nolu::LatencyRing;
using nolu::ManualClock;
using nolu::MetricStage;
using nolu::RollingCounter;
using nolu::rt::MetricsCollector;

namespace {

// A latency as Python gives it: an integer (or anything with __index__) as it
// is, a real number cut toward zero; at least 1, capped at the int64 range.
int64_t latency_arg(py::handle us) {
    PyObject* o = us.ptr();
    // Floats are kept out of this branch even if a float subclass defines __index__, so they are
    // cut toward zero further down. NumPy integers pass through __index__, and True counts as 1
    // because bool is a subclass of int.
    if (PyLong_Check(o) || (!PyFloat_Check(o) && PyIndex_Check(o))) {
        // PyNumber_Index returns a new reference, which the steal hands to the py::object for
        // release. It is null when __index__ raised, and that exception is then passed on.
        py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(o));
        if (!i) throw py::error_already_set();
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        // A result of -1 is ambiguous: it can be the real value or the sign of a failure, so the
        // error flag decides.
        if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Too large an integer sets the overflow flag instead of raising. For example, 2**63 gives
        // +1 and becomes 9223372036854775807, while -2**63 - 1 gives -1 and becomes 1.
        if (overflow != 0) return overflow > 0 ? std::numeric_limits<int64_t>::max() : 1;
        return x;
    }
    const double d = PyFloat_AsDouble(o);  // TypeError for anything that is not a real number
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // Written as a negated comparison so that NaN, for which d > 1.0 is false, also gives 1. The
    // same holds for 0.3, negative numbers and minus infinity.
    if (!(d > 1.0)) return 1;
    // Converting a double outside the int64 range is undefined behaviour in C++, so large values
    // and infinity must leave before the cast. The bound lies a little below 2**63, about
    // 9.223e18, so 9.21e18 already becomes the maximum.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    // The cast drops the fraction: 1500.7 becomes 1500 and 1.9 becomes 1.
    return static_cast<int64_t>(d);
}

}  // namespace

// Gives Python the metrics collector along with the rate counter, latency ring and manual clock it
// can be tested with. The worker reports frames, drops and stage latencies to MetricsCollector,
// which forwards them to its core; readers call metrics() for a PipelineMetrics record. Latencies
// from Python go through latency_arg on both routes, the bare ring and the collector. The
// underscore properties only read internal state.
PYBIND11_MODULE(metrics, m) {
    m.doc() = "Pipeline metrics: smoothed rates, drop counts, stage latency percentiles.";
    // Looked up here at every reading, like a module global.
    m.attr("PipelineMetrics") = py::module_::import("nolu_camera_sdk.pipeline.types").attr("PipelineMetrics");
    // A Python copy of the C++ constant; assigning to it does not change the window that the
    // counters use.
    m.attr("_WINDOW_S") = py::float_(RollingCounter::kWindowS);

    // The names count and _count read the same value. The three window properties each fetch the
    // state anew, so a tick between two reads can leave their values from different moments.
    nolu::rt::refuse_unconstructed(py::class_<RollingCounter, std::shared_ptr<RollingCounter>>(
        m, "_RollingCounter", "Counts events; rate() is a smoothed rate over windows of at least _WINDOW_S."))
        .def(py::init([](double alpha) { return std::make_shared<RollingCounter>(alpha); }),
             py::arg("alpha") = 0.85)
        .def("tick", &RollingCounter::tick, py::arg("n") = 1)
        .def("rate", &RollingCounter::rate)
        .def("reset", &RollingCounter::reset)
        .def_property_readonly("count", &RollingCounter::count)
        .def_property_readonly("_alpha", &RollingCounter::alpha)
        .def_property_readonly("_count", &RollingCounter::count)
        .def_property_readonly("_last_window_count",
                               [](const RollingCounter& c) { return c.state().last_window_count; })
        .def_property_readonly("_last_window_t", [](const RollingCounter& c) { return c.state().last_window_t; })
        .def_property_readonly("_smoothed_rate", [](const RollingCounter& c) { return c.state().smoothed_rate; });

    // The add method takes a raw handle so that latency_arg does the conversion. An int64_t
    // parameter would make pybind11 reject floats and integers beyond 64 bits with a TypeError
    // before this code ran.
    nolu::rt::refuse_unconstructed(py::class_<LatencyRing, std::shared_ptr<LatencyRing>>(
        m, "_LatencyRing", "The most recent latencies (microseconds, at least 1) with percentile queries."))
        .def(py::init([](int64_t n) {
                 // Must come before the cast to size_t, where -1 would wrap to
                 // 18446744073709551615 on a 64-bit platform. Zero is let through.
                 if (n < 0) nolu::rt::raise_value_error("latency ring capacity must be non-negative; got " +
                                                        std::to_string(n));
                 return std::make_shared<LatencyRing>(static_cast<std::size_t>(n));
             }),
             py::arg("n") = 256)
        .def(
            "add", [](LatencyRing& r, py::handle us) { r.add(latency_arg(us)); }, py::arg("us"))
        .def("percentile", &LatencyRing::percentile, py::arg("p"))
        .def("reset", &LatencyRing::reset)
        .def_property_readonly("maxlen", &LatencyRing::capacity)
        .def_property_readonly("_buf", &LatencyRing::values)
        .def_property_readonly("_sorted", &LatencyRing::sorted_values)
        .def_property_readonly("_dirty", &LatencyRing::dirty);

    // The counting methods go straight to the core, while metrics and set_frozen belong to the
    // collector itself, which keeps the Python snapshot. Since set_frozen accepts any object and
    // takes its truth value, 1 or a non-empty list freezes as True does.
    nolu::rt::refuse_unconstructed(py::class_<MetricsCollector, std::shared_ptr<MetricsCollector>>(
        m, "MetricsCollector",
        "Run-time metrics of one depth pipeline. The worker feeds it; any thread reads it with metrics(). "
        "While frozen, updates are ignored and metrics() returns the record taken when it froze."))
        .def(py::init<>())
        .def(
            "on_camera_frame", [](MetricsCollector& c) { c.core().on_camera_frame(); },
            "Counts one camera frame into the camera frame rate.")
        .def(
            "on_inference_done", [](MetricsCollector& c) { c.core().on_inference_done(); },
            "Counts one post-processed inference into the inference rate.")
        .def(
            "on_camera_drop", [](MetricsCollector& c, int64_t n) { c.core().on_camera_drop(n); }, py::arg("n") = 1,
            "Adds n camera drops to the total and to the camera drop rate.")
        .def(
            "on_output_drop", [](MetricsCollector& c, int64_t n) { c.core().on_output_drop(n); }, py::arg("n") = 1,
            "Adds n output-queue drops to the total and to the output drop rate.")
        .def(
            "set_inflight", [](MetricsCollector& c, int64_t n) { c.core().set_inflight(n); }, py::arg("n"),
            "Stores the number of inferences in flight.")
        .def(
            "add_latency",
            [](MetricsCollector& c, py::handle stage, py::handle us) {
                if (!PyUnicode_Check(stage.ptr())) return;  // only the five stage names count
                Py_ssize_t size = 0;
                // The length is taken along so that a name with an embedded null character is
                // compared whole, not cut to a valid stage name. The text is owned by the str
                // object, and the view built on it copies nothing, so it must not outlive this
                // call.
                const char* text = PyUnicode_AsUTF8AndSize(stage.ptr(), &size);
                // Reached for a str that has no UTF-8 form, such as one with a lone surrogate; the
                // UnicodeEncodeError is passed on.
                if (!text) throw py::error_already_set();
                const auto s = nolu::metric_stage_from_name(std::string_view(text, static_cast<std::size_t>(size)));
                // Tested before the latency is converted, so a bad value raises nothing when it
                // would be ignored anyway: add_latency("other", "x") returns quietly, while
                // add_latency("decode", "x") raises TypeError unless the collector is frozen.
                if (!s || c.core().frozen()) return;
                c.core().add_latency(*s, latency_arg(us));
            },
            py::arg("stage"), py::arg("us"),
            "Adds a latency in microseconds to the ring of \"decode\", \"rectify\", \"inference\", "
            "\"postprocess\" or \"worker_loop\"; other stage names are ignored.")
        .def("metrics", &MetricsCollector::metrics,
             "The snapshot taken when the collector froze, or a new live PipelineMetrics.")
        .def("_live_metrics", &MetricsCollector::live_metrics)
        .def(
            "set_frozen", [](MetricsCollector& c, py::handle frozen) { c.set_frozen(nolu::rt::truthy(frozen)); },
            py::arg("frozen"), "Freezes (taking a snapshot) or unfreezes; the current state is a no-op.")
        .def(
            "reset", [](MetricsCollector& c) { c.core().reset(); },
            "Clears drop totals, rates and latency rings; keeps the in-flight count and the frozen state.")
        .def_property_readonly("_camera_rate", [](const MetricsCollector& c) { return c.core_ptr()->camera_rate(); })
        .def_property_readonly("_inference_rate",
                               [](const MetricsCollector& c) { return c.core_ptr()->inference_rate(); })
        .def_property_readonly("_camera_drops_rate",
                               [](const MetricsCollector& c) { return c.core_ptr()->camera_drops_rate(); })
        .def_property_readonly("_output_drops_rate",
                               [](const MetricsCollector& c) { return c.core_ptr()->output_drops_rate(); })
        .def_property_readonly("_camera_drops", [](const MetricsCollector& c) { return c.core_ptr()->camera_drops(); })
        .def_property_readonly("_output_drops", [](const MetricsCollector& c) { return c.core_ptr()->output_drops(); })
        .def_property_readonly("_inference_in_flight",
                               [](const MetricsCollector& c) { return c.core_ptr()->inflight(); })
        .def_property_readonly("_lat_decode",
                               [](const MetricsCollector& c) { return c.core_ptr()->ring(MetricStage::decode); })
        .def_property_readonly("_lat_rectify",
                               [](const MetricsCollector& c) { return c.core_ptr()->ring(MetricStage::rectify); })
        .def_property_readonly("_lat_inference",
                               [](const MetricsCollector& c) { return c.core_ptr()->ring(MetricStage::inference); })
        .def_property_readonly("_lat_postprocess",
                               [](const MetricsCollector& c) { return c.core_ptr()->ring(MetricStage::postprocess); })
        .def_property_readonly("_lat_worker_loop",
                               [](const MetricsCollector& c) { return c.core_ptr()->ring(MetricStage::worker_loop); })
        .def_property_readonly("_frozen", [](const MetricsCollector& c) { return c.core_ptr()->frozen(); })
        .def_property_readonly("_frozen_snapshot", &MetricsCollector::frozen_snapshot);

    // Test seam: counters built while a manual clock is installed read it
    // instead of the host monotonic clock.
    nolu::rt::refuse_unconstructed(py::class_<ManualClock, std::shared_ptr<ManualClock>>(m, "_ManualClock",
                                                          "A clock in seconds that moves only when told to."))
        .def(py::init<double>(), py::arg("t") = 0.0)
        .def("now", &ManualClock::now_s)
        .def("set", &ManualClock::set, py::arg("t"))
        .def("advance", &ManualClock::advance, py::arg("dt"));
    // The default clock is shared by the whole process, so a test must install its clock before it
    // builds a counter or collector, and pass None afterwards to restore the host clock. None
    // arrives as a null shared_ptr, which none(true) permits. A clock passed in stays alive
    // through the shared_ptr even if Python drops its own reference.
    m.def(
        "_set_clock",
        [](std::shared_ptr<ManualClock> clock) { nolu::set_default_metrics_clock(std::move(clock)); },
        py::arg("clock").none(true),
        "Counters built from now on read `clock` (None: the host monotonic clock again).");
    nolu::rt::describe_signatures(m);  // after every definition
}
