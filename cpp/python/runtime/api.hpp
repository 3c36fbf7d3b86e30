// Symbols of libnolu_runtime that extension modules call. GCC would otherwise
// give anything whose signature mentions a pybind11 type (hidden by pybind11)
// hidden visibility, and the modules could not link against it.
#pragma once

#define NOLU_API __attribute__((visibility("default")))
