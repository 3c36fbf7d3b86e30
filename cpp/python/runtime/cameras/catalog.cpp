/*
 * Defines the frozen capture-mode, control and spec records of the camera catalogue and fills the
 * spec constants from native tables. Control runs in a fixed order: define_catalog_records puts
 * the record classes and `replace` on the module, and build_spec_constants then reads them back
 * from there, so it fails on a module that has not been through the first call. Values such as a
 * mode's slug or a spec's default mode are not stored but worked out from the record at each read.
 * The specs share mode and control objects between them, and lookups by name or SKU hand out those
 * same objects.
 */
#include "runtime/cameras/catalog.hpp"

#include "core/cameras/model_tables.hpp"
#include "runtime/pysem.hpp"
#include "runtime/record.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace nolu::rt {

namespace {

namespace cam = nolu::cameras;

// A Python property calls its getter with the instance as argument, so the native function needs
// no method binding of its own; functions that take further arguments go through record_method
// instead.
py::object property_of(py::cpp_function getter) {
    return py::module_::import("builtins").attr("property")(std::move(getter));
}

bool is_stereo(py::handle mode) { return truthy(mode.attr("stereo")); }

// A stereo frame holds both eyes side by side, so a stereo width of 2560 gives 1280 and a mono
// width is returned as it is. The division goes through Python's number protocol and stays an
// integer.
py::object eye_width(py::handle mode) {
    py::object width = mode.attr("width");
    if (!is_stereo(mode)) return width;
    PyObject* half = PyNumber_FloorDivide(width.ptr(), py::int_(2).ptr());
    // A null result means that Python has already set the exception. Otherwise the result is a new
    // reference, which is why it is stolen and not borrowed.
    if (!half) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(half);
}

// The size in a slug is that of one eye, not of the raw frame: a stereo mode of 2560 by 720 starts
// with "1280x720@". get_mode compares against this text, so a change of format changes the keys
// callers look modes up by.
std::string mode_slug_of(py::handle mode) {
    const std::string fourcc = py::str(mode.attr("fourcc")).cast<std::string>();
    const std::string w = py::str(eye_width(mode)).cast<std::string>();
    const std::string h = py::str(mode.attr("height")).cast<std::string>();
    const double fps = py::float_(mode.attr("fps")).cast<double>();
    // mode_slug takes integers; the size part is rendered from Python's str so
    // that any integer type prints as Python prints it.
    std::string slug = w + "x" + h + "@" + cam::format_rate(fps) + "/" + fourcc;
    // Without the suffix a 2560-wide stereo mode and a 1280-wide mono mode of equal height, rate
    // and format would have the same slug.
    if (is_stereo(mode)) slug += "/stereo";
    return slug;
}

// "('FIRST-SKU',)" or "()" for a spec without SKUs: the messages name a spec
// by its first SKU only.
std::string first_sku_text(py::handle spec) {
    // The loop returns in its first pass; only an empty sequence gets past it.
    for (auto sku : spec.attr("skus")) return "(" + repr_str(sku) + ",)";
    return "()";
}

// Collects every flagged mode before deciding, so that a spec with none and a spec with two both
// raise, with the number found in the message.
py::object default_mode(py::handle spec) {
    std::vector<py::object> found;
    for (auto mode : spec.attr("modes"))
        if (truthy(mode.attr("is_default"))) found.push_back(py::reinterpret_borrow<py::object>(mode));
    if (found.size() == 1) return found.front();
    raise_runtime_error("CameraSpec must have exactly one default mode; found " + std::to_string(found.size()) +
                        " (skus=" + first_sku_text(spec) + "\u2026)");
}

// The first equal slug wins. The slugs passed on the way are kept, so when the loop ends without a
// match the error can list them all in the order of the modes.
py::object get_mode(py::handle spec, py::handle slug) {
    py::list slugs;
    for (auto mode : spec.attr("modes")) {
        py::object s = mode.attr("slug");
        if (s.equal(slug)) return py::reinterpret_borrow<py::object>(mode);
        slugs.append(s);
    }
    raise_key_error("no mode " + repr_str(slug) + " in spec " + first_sku_text(spec) + "; available slugs: " +
                    repr_str(slugs));
}

py::object platform_controls(py::handle spec) {
    // Read at each call: the platform identifier can be patched (tests) and a
    // spec object may be shared by code that runs under several identifiers.
    py::object platform = py::module_::import("sys").attr("platform");
    py::object windows_table = spec.attr("windows_controls");
    // Both conditions are needed: a spec without a Windows table holds an empty tuple, which is
    // false, and falls back to the common controls even on Windows.
    if (platform.equal(py::str("win32")) && truthy(windows_table)) return windows_table;
    return spec.attr("controls");
}

// The first four arguments are positional and must stay in the field order that
// define_catalog_records gives CaptureMode. The two optional flags are passed only where the row
// departs from the record's defaults.
py::object make_mode(py::handle cls, const cam::ModeRow& row) {
    py::dict kw;
    kw["stereo"] = py::bool_(row.stereo);
    if (row.is_default) kw["is_default"] = py::bool_(true);
    if (!row.is_supported) kw["is_supported"] = py::bool_(false);
    return cls(row.width, row.height, py::float_(row.fps), py::str(row.fourcc), **kw);
}

// current_value and writable are not passed, so a control built from a table row has None and True
// there. Unit and auto_companion are left out when the row has none, which leaves the value to the
// record's default.
py::object make_control(py::handle cls, const cam::ControlRow& row) {
    py::dict kw;
    kw["name"] = row.name;
    kw["label"] = row.label;
    kw["kind"] = row.kind;
    kw["value_type"] = row.value_type;
    if (!row.enum_values.empty()) {
        py::list pairs;
        for (const auto& e : row.enum_values) pairs.append(py::make_tuple(e.value, e.label));
        // Stored as a tuple because a frozen record only stops its fields from being reassigned; a
        // list inside it could still be changed in place.
        kw["enum_values"] = py::tuple(pairs);
    }
    kw["default"] = row.default_value;
    kw["min"] = row.min;
    kw["max"] = row.max;
    kw["step"] = row.step;
    if (row.unit) kw["unit"] = row.unit;
    if (row.auto_companion) kw["auto_companion"] = row.auto_companion;
    if (!row.updatable_by_auto) kw["updatable_by_auto"] = py::bool_(false);
    return cls(**kw);
}

py::tuple str_tuple(const std::vector<std::string>& items) {
    py::list out;
    for (const auto& s : items) out.append(py::str(s));
    return py::tuple(out);
}

// Passes the sequences on without copying them, so specs built from the same arguments share one
// set of records.
py::object build_spec(py::handle spec_cls, py::handle modes, py::handle controls, py::handle windows_controls,
                      py::handle skus) {
    return spec_cls(py::arg("modes") = modes, py::arg("controls") = controls,
                    py::arg("windows_controls") = windows_controls, py::arg("skus") = skus);
}

}  // namespace

void define_catalog_records(py::module_& m, py::handle control_record) {
    m.attr("replace") = py::module_::import("dataclasses").attr("replace");

    RecordOptions mode_opts;
    // Mode and control objects are shared by several specs, so an assignment to one of their
    // fields would show up in each of those models.
    mode_opts.frozen = true;
    mode_opts.doc =
        "One capture configuration of a camera: the raw frame size (side by side for stereo), rate, pixel "
        "format and flags. mono, eye_w, eye_h and slug are derived.";
    // The derived values sit in the class namespace and are not fields, so they follow any copy
    // made with `replace`. A 2560-wide stereo mode copied with stereo off reports an eye_w of 2560
    // and loses the "/stereo" of its slug.
    mode_opts.namespace_["mono"] = property_of(py::cpp_function([](py::handle self) { return !is_stereo(self); }));
    mode_opts.namespace_["eye_w"] = property_of(py::cpp_function([](py::handle self) { return eye_width(self); }));
    mode_opts.namespace_["eye_h"] =
        property_of(py::cpp_function([](py::handle self) { return py::object(self.attr("height")); }));
    mode_opts.namespace_["slug"] = property_of(py::cpp_function([](py::handle self) { return mode_slug_of(self); }));
    add_record(m, "CaptureMode",
               {required("width"), required("height"), required("fps"), required("fourcc"), required("stereo"),
                with_default("is_default", py::bool_(false)), with_default("is_supported", py::bool_(true))},
               mode_opts);

    RecordOptions control_opts;
    control_opts.frozen = true;
    // The new fields come after the inherited ones. As each of them has a default, they can follow
    // inherited fields with or without defaults, which a dataclass would refuse for a required
    // field after a defaulted one.
    control_opts.bases = py::make_tuple(control_record);
    control_opts.doc =
        "A camera control: a spec row, or a run-time snapshot of it (current_value filled in). "
        "auto_companion / updatable_by_auto describe the V4L2 auto-mode cascade.";
    add_record(m, "CameraControl",
               {with_default("current_value", py::none()), with_default("auto_companion", py::none()),
                with_default("updatable_by_auto", py::bool_(true)), with_default("writable", py::bool_(true))},
               control_opts);

    RecordOptions spec_opts;
    spec_opts.frozen = true;
    spec_opts.doc =
        "The description of one camera firmware class: capture modes, camera controls, the Windows control "
        "table (used instead of controls there when non-empty) and the SKUs that identify it.";
    spec_opts.namespace_["platform_controls"] =
        property_of(py::cpp_function([](py::handle self) { return platform_controls(self); }));
    spec_opts.namespace_["default_mode"] =
        property_of(py::cpp_function([](py::handle self) { return default_mode(self); }));
    spec_opts.namespace_["get_mode"] = record_method(py::cpp_function(
        [](py::handle self, py::handle slug) { return get_mode(self, slug); }, py::arg("self"), py::arg("slug"),
        "The mode whose slug equals `slug` exactly; KeyError listing the slugs otherwise."));
    add_record(m, "CameraSpec",
               {required("modes"), required("controls"), with_default("windows_controls", py::tuple()),
                with_default("skus", py::tuple())},
               spec_opts);
}

// Keeps the order of the table. The exposure entry is a changed copy, so the V4L2 record it came
// from keeps its own range and unit.
py::tuple build_windows_controls(py::handle controls) {
    py::object replace = py::module_::import("dataclasses").attr("replace");
    py::list out;
    for (auto control : controls) {
        py::object name = control.attr("name");
        if (name.equal(py::str("power_line_frequency"))) continue;  // DirectShow has no such property
        // The range of -13 to 3 runs from 2^-13 s, about 122 microseconds, to 2^3 = 8 s, and one
        // step doubles or halves the time.
        if (name.equal(py::str("exposure"))) {
            // DirectShow counts exposure in log2 seconds: 2^-5 s is V4L2's 312 x 100 us.
            out.append(replace(control, py::arg("min") = -13, py::arg("max") = 3, py::arg("step") = 1,
                               py::arg("default") = -5, py::arg("unit") = "log2(s)"));
        } else {
            out.append(control);
        }
    }
    return py::tuple(out);
}

py::dict build_spec_constants(py::module_& catalog) {
    py::object mode_cls = catalog.attr("CaptureMode");
    py::object control_cls = catalog.attr("CameraControl");
    py::object spec_cls = catalog.attr("CameraSpec");
    py::object replace = catalog.attr("replace");
    py::dict out;

    // The flagship first, complete with its Windows table: the others read it.
    py::list modes, controls;
    for (const auto& row : cam::korvan_modes()) modes.append(make_mode(mode_cls, row));
    for (const auto& row : cam::korvan_controls()) controls.append(make_control(control_cls, row));
    // Built without a Windows table at first, since that table is made from the controls of this
    // very spec.
    py::object korvan = spec_cls(py::arg("skus") = str_tuple(cam::korvan_skus()), py::arg("modes") = py::tuple(modes),
                                 py::arg("controls") = py::tuple(controls));
    // `replace` returns a new spec with the same modes and controls; the incomplete one is dropped
    // and never reaches the result.
    korvan = replace(korvan, py::arg("windows_controls") = build_windows_controls(korvan.attr("controls")));
    out["NOLU_KORVAN"] = korvan;

    // The derived models hold the flagship's very sequences.
    py::object k_modes = korvan.attr("modes"), k_controls = korvan.attr("controls"),
               k_windows = korvan.attr("windows_controls");
    out["_VESKAR_LENSES"] = str_tuple(cam::veskar_lenses());
    out["_VESKAR_MOUNTS"] = str_tuple(cam::veskar_mounts());
    // Differs from the flagship in its SKUs alone, so an edit to the flagship's mode or control
    // tables reaches this model too.
    out["NOLU_VESKAR"] = build_spec(spec_cls, k_modes, k_controls, k_windows, str_tuple(cam::veskar_skus()));
    out["_MARVETH_LENSES"] = str_tuple(cam::marveth_lenses());
    out["NOLU_MARVETH"] = build_spec(spec_cls, k_modes, k_controls, k_windows, str_tuple(cam::marveth_skus()));

    py::list mono;
    // Only the stereo flag changes. The raw width stays, and now counts as the width of the single
    // eye; is_default stays as well, so a table with exactly one default mode still has exactly
    // one.
    for (auto mode : k_modes) mono.append(replace(mode, py::arg("stereo") = false));
    py::tuple mono_modes(mono);
    out["_MONO_MODES"] = mono_modes;
    py::object ivra = build_spec(spec_cls, mono_modes, k_controls, k_windows, py::make_tuple(cam::kIvraSku));
    out["NOLU_IVRA"] = ivra;
    // Takes its sequences from the spec just built, so both mono models and _MONO_MODES hold the
    // same mode tuple.
    out["NOLU_IVRA_MINI"] = build_spec(spec_cls, ivra.attr("modes"), ivra.attr("controls"),
                                       ivra.attr("windows_controls"), py::make_tuple(cam::kIvraMiniSku));
    return out;
}

py::object catalog_constant(const char* name) {
    py::object constants = module_attr(kCatalogModule, "_SPEC_CONSTANTS");
    py::str key(name);
    // Tested before the lookup so that a missing name surfaces as ImportError, as a failed `from
    // ... import` does, and not as KeyError.
    if (!constants.contains(key)) {
        PyErr_SetString(PyExc_ImportError,
                        (std::string("cannot import name '") + name + "' from " + kCatalogModule).c_str());
        throw py::error_already_set();
    }
    return constants[key];
}

void reexport_from_catalog(py::module_& m, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        // The spelling of the name decides where it is looked up: "_MONO_MODES" and "NOLU_IVRA"
        // come from the constants, "CaptureMode" and "replace" from the module. A new constant
        // with another prefix would be looked up as a module attribute.
        const bool is_constant = name[0] == '_' || std::string_view(name).starts_with("NOLU_");
        m.attr(name) = is_constant ? catalog_constant(name) : module_attr(kCatalogModule, name);
    }
}

py::object spec_by_sku(py::handle sku, py::handle registry) {
    // None and an empty SKU give None before the registry is read.
    if (!truthy(sku)) return py::none();
    for (auto spec : registry) {
        const int found = PySequence_Contains(spec.attr("skus").ptr(), sku.ptr());
        // The call returns -1 on error, which would pass for a match in the next test, so the
        // error has to be dealt with first.
        if (found < 0) throw py::error_already_set();
        if (found) return py::reinterpret_borrow<py::object>(spec);
    }
    return py::none();
}

}  // namespace nolu::rt
