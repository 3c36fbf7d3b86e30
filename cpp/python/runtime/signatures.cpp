/*
 * Gives pybind11 functions and classes a text signature that inspect can read, by rewriting their
 * C docstrings in place. Embedded Python, compiled once per process, does the parsing and returns
 * new text, or None to leave a docstring alone; the C++ side finds the functions, calls it and
 * swaps the buffers. The walk runs from the module's dict to each class and its members, and a
 * class's signature is built last, out of its already rewritten __init__. All of it needs the GIL.
 */
#include "runtime/signatures.hpp"

#include <pybind11/eval.h>
#include <pybind11/gil_safe_call_once.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace nolu::rt {

namespace {

// The text work is Python: it reads pybind11's rendered signature, which has
// kept its form across pybind11 releases, rather than pybind11's internal
// function records.
constexpr const char* kCode = R"py(
import ast
import re

_LONG_NAME = re.compile(r"\b(?:nolu_camera_sdk|typing|collections\.abc)(?:\.\w+)*\.(\w+)")
_PLAIN = {"typing.SupportsFloat": "float", "typing.SupportsInt": "int", "typing.SupportsIndex": "int"}
_UNINFORMATIVE = {"object", "typing.Any", ""}


def _split(text, sep):
    """`text` split at `sep` outside brackets and quotes."""
    parts, depth, quote, start, i = [], 0, None, 0, 0
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\":
                i += 1
            elif c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c in "([{<":
            depth += 1
        elif c in ")]}>":
            depth -= 1
            if depth < 0:
                return parts + [text[start:i]], i
        elif c == sep and depth == 0:
            parts.append(text[start:i])
            start = i + 1
        i += 1
    return parts + [text[start:]], len(text)


def _short(annotation):
    for long, plain in _PLAIN.items():
        annotation = annotation.replace(long, plain)
    return _LONG_NAME.sub(r"\1", annotation)


def _parameter(text):
    """(entry for the text signature, entry for the typed line, annotation)."""
    if text in ("*", "/"):
        return text, text, ""
    pieces, _ = _split(text, "=")
    head, default = pieces[0].strip(), "=".join(pieces[1:]).strip()
    name_type, _ = _split(head, ":")
    name, annotation = name_type[0].strip(), ":".join(name_type[1:]).strip()
    if name.startswith("*"):
        return name, _short(text), annotation
    if default:
        try:
            ast.literal_eval(default)
        except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
            default = "..."
        return f"{name}={default}", _short(text), annotation
    return name, _short(text), annotation


def rewrite(name, doc, is_method):
    """The docstring with a text signature, or None to keep `doc` as it is."""
    if not doc.startswith(name + "("):
        return None
    first, _, rest = doc.partition("\n")
    if first.endswith("--") or rest.startswith("--\n"):
        return None  # already carries a text signature
    if rest.startswith("Overloaded function."):
        return f"{name}(*args, **kwargs)\n--\n\n{_short(rest)}"
    params, close = _split(doc[len(name) + 1:], ",")
    if close >= len(doc) - len(name) - 1:
        return None
    tail = doc[len(name) + 1 + close + 1:]
    returns, _, body = tail.partition("\n")
    returns = returns.strip()
    returns = returns[2:].strip() if returns.startswith("->") else ""
    params = [p.strip() for p in params if p.strip()]
    text, typed, informative = [], [], False
    for index, p in enumerate(params):
        entry, shown, annotation = _parameter(p)
        if (index == 0 and is_method) or annotation in _UNINFORMATIVE:
            shown = entry  # the instance, and parameters that take any object, need no type
        else:
            informative = True
        text.append(entry)
        typed.append(shown)
    out = f"{name}({', '.join(text)})\n--\n\n"
    # The typed line only when a parameter has a type: a return type alone
    # ("-> dict") repeats what the description says.
    if informative:
        arrow = "" if returns in _UNINFORMATIVE else f" -> {_short(returns)}"
        out += f"{name}({', '.join(typed)}){arrow}\n\n"
    return out + body.strip("\n")


def class_signature(name, init_signature):
    """The class's text signature: its __init__'s without the instance."""
    if not init_signature or not init_signature.startswith("("):
        return None
    params, _ = _split(init_signature[1:-1], ",")
    params = [p.strip() for p in params if p.strip()]
    if not params or params[0].startswith("*"):
        return None
    return f"{name}({', '.join(params[1:])})\n--\n\n"
)py";

// Returns the dict the Python text was executed in; callers look up its functions by name. A plain
// function-local static could deadlock, one thread holding the initialisation guard while waiting
// for the GIL and another the reverse. This storage avoids that, and it does not destroy the dict
// at process exit, when the interpreter may be gone.
py::object helpers() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            py::dict scope;
            // The helpers keep this dict as their globals, so it must outlive the exec: they find
            // ast, re, the builtins and each other in it.
            scope["__builtins__"] = py::module_::import("builtins");
            py::exec(kCode, scope);
            return py::object(scope);
        })
        .get_stored();
}

bool is_pybind_function(PyObject* f) {
    // PyCFunction_GET_SELF does not check its argument's type, so this test has to come first.
    if (!PyCFunction_Check(f)) return false;
    PyObject* self = PyCFunction_GET_SELF(f);
    // Builtins without a bound self give null here, and the record checks below need an object.
    if (self == nullptr) return false;
#if PYBIND11_VERSION_MAJOR >= 3
    // pybind11 keeps its function record as the builtin's self: an object of its own type from
    // version 3 on, a capsule before that.
    return py::detail::is_function_record_PyObject(self);
#else
    // Being a capsule is not enough, since another extension may bind one as self; the second test
    // tells pybind11's own apart.
    return PyCapsule_CheckExact(self) &&
           py::detail::is_function_record_capsule(py::reinterpret_borrow<py::capsule>(self));
#endif
}

// The copy includes the terminating NUL, so "f(a)" takes 5 bytes. The caller picks the allocator,
// which must match the function that later frees the buffer.
char* copy_text(const std::string& text, void* (*alloc)(size_t)) {
    auto* out = static_cast<char*>(alloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// For example, "grab(self: T, t: float = 1.0) -> object" becomes "grab(self, t=1.0)", the "--"
// marker, then the typed line "grab(self, t: float = 1.0)". is_method drops the type of the first
// parameter from that typed line.
void describe_function(py::handle f, bool is_method, py::handle rewrite) {
    if (!is_pybind_function(f.ptr())) return;
    // pybind11 gives each function its own PyMethodDef and docstring copy
    // (malloc'd), and frees the docstring with free().
    PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(f.ptr())->m_ml;
    if (def->ml_doc == nullptr) return;
    py::object out = rewrite(def->ml_name, def->ml_doc, is_method);
    // None also comes back for a docstring that already has its signature, so a function reached
    // under two names is rewritten once.
    if (out.is_none()) return;
    // The steps that can throw finish before the old docstring is freed, so a failure leaves
    // ml_doc valid.
    char* doc = copy_text(out.cast<std::string>(), &std::malloc);
    std::free(const_cast<char*>(def->ml_doc));
    def->ml_doc = doc;
}

// Handles the forms a function takes in a module or class dict; other values, such as properties
// and constants, pass through untouched.
void describe_member(py::handle value, py::handle rewrite) {
    PyObject* o = value.ptr();
    if (PyInstanceMethod_Check(o)) {
        describe_function(PyInstanceMethod_GET_FUNCTION(o), true, rewrite);
    } else if (PyCFunction_Check(o)) {
        describe_function(o, false, rewrite);
    } else if (Py_IS_TYPE(o, &PyStaticMethod_Type)) {
        describe_function(value.attr("__func__"), false, rewrite);
    } else if (Py_IS_TYPE(o, &PyClassMethod_Type)) {
        // A class method receives the class first, so its first parameter is treated like an
        // instance.
        describe_function(value.attr("__func__"), true, rewrite);
    }
}

// A heap type's __text_signature__ comes from tp_doc, while its __doc__ is
// the one in its dict (filled from tp_doc when the type was made), so the
// signature goes into tp_doc alone.
void describe_class(py::handle cls, const py::object& h) {
    py::object rewrite = h["rewrite"];
    // Must run before the class signature is built: __init__ has a __text_signature__ only once
    // its docstring is rewritten. The list is a snapshot of the class's own dict, so inherited
    // members are not visited here.
    for (auto value : py::list(cls.attr("__dict__").attr("values")())) describe_member(value, rewrite);

    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // A static type's tp_doc is usually a literal, which must not be passed to PyObject_Free.
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return;
    py::object init = py::getattr(cls, "__init__", py::none());
    // A class without a bound constructor inherits a slot wrapper as __init__, which is no
    // pybind11 function.
    if (!is_pybind_function(init.ptr())) return;
    // An __init__ signature of "(self, width)" gives class C the text "C(width)". An overloaded
    // one, "(*args, **kwargs)", names no instance to remove and gives None.
    py::object sig = h["class_signature"](cls.attr("__name__"), py::getattr(init, "__text_signature__", py::none()));
    if (sig.is_none()) return;
    // Allocated with PyObject_Malloc to pair with the PyObject_Free used on tp_doc.
    char* doc = copy_text(sig.cast<std::string>(), &PyObject_Malloc);
    PyObject_Free(const_cast<char*>(type->tp_doc));
    type->tp_doc = doc;
}

}  // namespace

void describe_signatures(py::module_& m) {
    py::object h = helpers();
    py::object rewrite = h["rewrite"];
    py::object name = m.attr("__name__");
    // Iterates over a copy of the values, so the loop does not depend on the dict staying
    // unchanged while Python code runs.
    for (auto value : py::list(m.attr("__dict__").attr("values")())) {
        if (PyType_Check(value.ptr())) {
            // A class imported from another module has a different __module__ and is left alone.
            if (py::getattr(value, "__module__", py::none()).equal(name)) describe_class(value, h);
        } else {
            describe_member(value, rewrite);
        }
    }
}

}  // namespace nolu::rt
