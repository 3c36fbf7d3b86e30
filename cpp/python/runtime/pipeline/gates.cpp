// Stream gates: five switches with dependencies, shared with the Postprocessor.
#include <array>
#include <vector>

#include "runtime/errors.hpp"
#include "runtime/pipeline/depth_pipeline.hpp"
#include "runtime/pysem.hpp"

namespace nolu::rt {

using namespace pipeline_detail;

namespace {
// Enabling does not walk the table recursively, so needs must list indirect dependencies too: the
// cloud row names disparity as well as depth, although depth already needs disparity.
struct StreamRow {
    const char* name;
    std::vector<const char*> needs;
};
const std::array<StreamRow, 5>& stream_deps() {
    // Row order shows in the results: dependents are collected in this order, for the refusal text
    // and for cascaded_names alike.
    static const std::array<StreamRow, 5> rows{{{"raw", {}},
                                                {"rectified", {}},
                                                {"disparity", {}},
                                                {"depth", {"disparity"}},
                                                {"cloud", {"disparity", "depth"}}}};
    return rows;
}
}  // namespace

py::dict DepthPipeline::streams_enabled() const { return dict_copy(stream_enabled_); }

// Without a running worker the command is applied on the calling thread and any error stored in it
// is raised here. With one, the command goes through the queue and the caller waits for it. Both
// paths read the outcome from the same command object.
py::tuple DepthPipeline::set_stream_enabled(py::handle self, py::object name, py::object enabled, py::object cascade) {
    require_here();
    py::kwargs kw;
    kw["name"] = name;
    kw["enabled"] = enabled;
    kw["cascade"] = cascade;
    py::object cmd = make_command("_SetStreamEnabledCommand", kw);
    if (!is_running()) {
        self.attr("_apply_stream_enabled")(cmd);
        py::object err = getattr_or_none(cmd, "error");
        if (truthy(err)) reraise(err);
    } else {
        put_and_wait(cmd_queue_, cmd, module_seconds("_CMD_TIMEOUT_FAST_S"));
    }
    return py::make_tuple(cmd.attr("applied"), cmd.attr("reason"));
}

void DepthPipeline::apply_stream_enabled(py::handle cmd) {
    py::object name = cmd.attr("name");
    const StreamRow* row = nullptr;
    for (const auto& r : stream_deps())
        if (str_equals(name, r.name)) row = &r;
    // Raised before any gate is written, so an unknown name changes nothing.
    if (!row) raise_value_error("unknown stream: " + repr_str(name));
    if (truthy(cmd.attr("enabled"))) {
        // Switching on pulls the needed gates on as well: enabling cloud also sets disparity and
        // depth. No cascade flag is consulted for this direction.
        for (const char* dep : row->needs) stream_enabled_[dep] = py::bool_(true);
        stream_enabled_[row->name] = py::bool_(true);
        cmd.attr("applied") = py::bool_(true);
        return;
    }
    // Only dependents that are currently on count. With cloud on and depth off, disabling
    // disparity finds cloud alone.
    std::vector<const char*> dependents;
    for (const auto& r : stream_deps())
        for (const char* dep : r.needs)
            if (std::string_view(dep) == row->name && gate(r.name)) dependents.push_back(r.name);
    const bool cascade = truthy(cmd.attr("cascade"));
    if (!dependents.empty() && !cascade) {
        // With depth and cloud both on, disabling disparity without cascade gives "depended on by:
        // depth, cloud", and no gate has been touched yet.
        std::string reason = "depended on by: ";
        for (size_t i = 0; i < dependents.size(); ++i) reason += (i ? ", " : "") + std::string(dependents[i]);
        cmd.attr("applied") = py::bool_(false);
        cmd.attr("reason") = py::str(reason);
        return;
    }
    py::list cascaded;
    if (cascade) {
        for (const char* dep : dependents) {
            if (gate(dep)) {
                stream_enabled_[dep] = py::bool_(false);
                cascaded.append(dep);
            }
        }
    }
    stream_enabled_[row->name] = py::bool_(false);
    // Holds only the dependents switched off along the way, not the stream that was asked for. It
    // is an empty tuple when there were none.
    cmd.attr("cascaded_names") = py::tuple(cascaded);
    cmd.attr("applied") = py::bool_(true);
}

}  // namespace nolu::rt
