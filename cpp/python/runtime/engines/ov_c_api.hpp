// The part of OpenVINO's C API (libopenvino_c) that the OpenVINO engine calls,
// declared here so that building the package needs no OpenVINO headers, and
// resolved from the library at run time (dlopen) when the first engine is built.
// The types mirror openvino/c/*.h (a stable C ABI).
#pragma once

#include "runtime/api.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace nolu {
namespace rt NOLU_API {
namespace ovc {

extern "C" {
typedef int ov_status_e;  // 0 is OK, negative values are errors
constexpr ov_status_e OV_OK = 0;

typedef enum {
    DYNAMIC = 0U,
    BOOLEAN,
    BF16,
    F16,
    F32,
    F64,
    I4,
    I8,
    I16,
    I32,
    I64,
    U1,
    U2,
    U3,
    U4,
    U6,
    U8,
    U16,
    U32,
    U64,
    NF4,
    F8E4M3,
    F8E5M3,
    STRING,
    F4E2M1,
    F8E8M0,
} ov_element_type_e;

typedef struct ov_core ov_core_t;
typedef struct ov_model ov_model_t;
typedef struct ov_compiled_model ov_compiled_model_t;
typedef struct ov_infer_request ov_infer_request_t;
typedef struct ov_tensor ov_tensor_t;
typedef struct ov_output_const_port ov_output_const_port_t;

typedef struct ov_dimension {
    int64_t min;
    int64_t max;
} ov_dimension_t;
typedef ov_dimension_t ov_rank_t;

typedef struct ov_partial_shape {
    ov_rank_t rank;
    ov_dimension_t* dims;
} ov_partial_shape_t;

typedef struct {
    int64_t rank;
    int64_t* dims;
} ov_shape_t;

typedef struct {
    void (*callback_func)(void* args);
    void* args;
} ov_callback_t;
}

// Resolved entry points. Every member is set once the library is loaded.
struct Api {
    const char* (*get_last_err_msg)();
    void (*free)(const char*);

    ov_status_e (*core_create)(ov_core_t**);
    void (*core_free)(ov_core_t*);
    ov_status_e (*core_set_property)(const ov_core_t*, const char* device, ...);
    ov_status_e (*core_read_model)(const ov_core_t*, const char* path, const char* bin, ov_model_t**);
    ov_status_e (*core_compile_model)(const ov_core_t*, const ov_model_t*, const char* device, size_t nargs,
                                      ov_compiled_model_t**, ...);

    void (*model_free)(ov_model_t*);
    ov_status_e (*model_inputs_size)(const ov_model_t*, size_t*);
    ov_status_e (*model_outputs_size)(const ov_model_t*, size_t*);
    ov_status_e (*model_const_input_by_index)(const ov_model_t*, size_t, ov_output_const_port_t**);
    ov_status_e (*model_const_output_by_index)(const ov_model_t*, size_t, ov_output_const_port_t**);
    ov_status_e (*model_reshape_input_by_name)(const ov_model_t*, const char*, const ov_partial_shape_t);

    ov_status_e (*port_get_any_name)(const ov_output_const_port_t*, char**);
    ov_status_e (*port_get_partial_shape)(const ov_output_const_port_t*, ov_partial_shape_t*);
    void (*output_const_port_free)(ov_output_const_port_t*);

    ov_status_e (*partial_shape_create_static)(int64_t rank, const int64_t* dims, ov_partial_shape_t*);
    void (*partial_shape_free)(ov_partial_shape_t*);
    ov_status_e (*shape_create)(int64_t rank, const int64_t* dims, ov_shape_t*);
    ov_status_e (*shape_free)(ov_shape_t*);

    void (*compiled_model_free)(ov_compiled_model_t*);
    ov_status_e (*compiled_model_create_infer_request)(const ov_compiled_model_t*, ov_infer_request_t**);

    ov_status_e (*infer_request_set_tensor)(ov_infer_request_t*, const char*, const ov_tensor_t*);
    ov_status_e (*infer_request_get_tensor)(const ov_infer_request_t*, const char*, ov_tensor_t**);
    ov_status_e (*infer_request_start_async)(ov_infer_request_t*);
    ov_status_e (*infer_request_wait)(ov_infer_request_t*);
    ov_status_e (*infer_request_set_callback)(ov_infer_request_t*, const ov_callback_t*);
    void (*infer_request_free)(ov_infer_request_t*);

    ov_status_e (*tensor_create)(ov_element_type_e, const ov_shape_t, ov_tensor_t**);
    ov_status_e (*tensor_get_shape)(const ov_tensor_t*, ov_shape_t*);
    ov_status_e (*tensor_get_element_type)(const ov_tensor_t*, ov_element_type_e*);
    ov_status_e (*tensor_get_byte_size)(const ov_tensor_t*, size_t*);
    ov_status_e (*tensor_data)(const ov_tensor_t*, void**);
    void (*tensor_free)(ov_tensor_t*);
};

// Loads libopenvino_c from `library_path` (once per process and path) and
// resolves the table. Returns nullptr and fills `error` when the library or one
// of its symbols cannot be loaded. Thread-safe; no Python involved.
const Api* load_api(const std::string& library_path, std::string& error);

// The text of a failed call: OpenVINO's last error message when it has one,
// else the status code. `what` names the call.
std::string error_text(const Api& api, ov_status_e status, const char* what);

}  // namespace ovc
}  // namespace rt
}  // namespace nolu
