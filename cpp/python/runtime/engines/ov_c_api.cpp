/*
 * Turns a library path into a table of OpenVINO C function pointers that lives as long as the
 * process. load_api looks the path up under the table lock; on a miss it opens the library and
 * fills a new table without the lock, then takes the lock again to enter it. A table is entered
 * once all its symbols were found, so callers never see a partly filled one. error_text uses such
 * a table to turn a failed call into a message for an exception.
 */
#include "runtime/engines/ov_c_api.hpp"

#include <dlfcn.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/sync/fork_epoch.hpp"

namespace nolu::rt::ovc {

namespace {

// Guards the table only (never held across dlopen): a fork waits for it, so
// a child never inherits it held.
std::mutex& g_table_mutex = make_fork_wide_mutex();  // made as the library loads
std::mutex& table_mutex() { return g_table_mutex; }
// One table per library path; never unloaded (the runtime's threads may outlive
// every engine).
std::map<std::string, std::unique_ptr<Api>>& tables() {
    // Allocated once and never deleted, so no static destructor takes the tables away from threads
    // still running at process exit.
    static auto* t = new std::map<std::string, std::unique_ptr<Api>>();
    return *t;
}

// F is deduced from the Api member passed as `slot`, so the cast follows the declared signature.
// dlsym checks the name alone: a wrong signature in Api would go unnoticed here.
template <typename F>
bool resolve(void* lib, const char* name, F& slot, std::string& error) {
    void* sym = dlsym(lib, name);
    if (!sym) {
        error = std::string("symbol ") + name + " not found in the OpenVINO C library";
        return false;
    }
    slot = reinterpret_cast<F>(sym);
    return true;
}

}  // namespace

// The key is the path string as given, so two spellings of one file get two tables. Entries are
// never erased or replaced, which keeps a returned pointer valid for good. A failure is not
// remembered: the next call with that path tries again.
const Api* load_api(const std::string& library_path, std::string& error) {
    {
        std::lock_guard<std::mutex> lock(table_mutex());
        auto& t = tables();
        if (auto it = t.find(library_path); it != t.end()) return it->second.get();
    }
    // Two threads may both load it: dlopen counts its opens, and the first
    // table entered is the one kept (the other is dropped, its library left open).

    void* lib = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW makes an unresolved dependency fail here with a message, not later in the middle of
    // an inference call.
    if (!lib) {
        const char* msg = dlerror();
        error = msg ? msg : ("cannot load " + library_path);
        return nullptr;
    }
    auto api = std::make_unique<Api>();
    // The chain stops at the first missing symbol, so `error` names that one. A new member of Api
    // needs its own line here, or it stays null.
    bool ok = resolve(lib, "ov_get_last_err_msg", api->get_last_err_msg, error) &&
              resolve(lib, "ov_free", api->free, error) &&
              resolve(lib, "ov_core_create", api->core_create, error) &&
              resolve(lib, "ov_core_free", api->core_free, error) &&
              resolve(lib, "ov_core_set_property", api->core_set_property, error) &&
              resolve(lib, "ov_core_read_model", api->core_read_model, error) &&
              resolve(lib, "ov_core_compile_model", api->core_compile_model, error) &&
              resolve(lib, "ov_model_free", api->model_free, error) &&
              resolve(lib, "ov_model_inputs_size", api->model_inputs_size, error) &&
              resolve(lib, "ov_model_outputs_size", api->model_outputs_size, error) &&
              resolve(lib, "ov_model_const_input_by_index", api->model_const_input_by_index, error) &&
              resolve(lib, "ov_model_const_output_by_index", api->model_const_output_by_index, error) &&
              resolve(lib, "ov_model_reshape_input_by_name", api->model_reshape_input_by_name, error) &&
              resolve(lib, "ov_port_get_any_name", api->port_get_any_name, error) &&
              resolve(lib, "ov_port_get_partial_shape", api->port_get_partial_shape, error) &&
              resolve(lib, "ov_output_const_port_free", api->output_const_port_free, error) &&
              resolve(lib, "ov_partial_shape_create_static", api->partial_shape_create_static, error) &&
              resolve(lib, "ov_partial_shape_free", api->partial_shape_free, error) &&
              resolve(lib, "ov_shape_create", api->shape_create, error) &&
              resolve(lib, "ov_shape_free", api->shape_free, error) &&
              resolve(lib, "ov_compiled_model_free", api->compiled_model_free, error) &&
              resolve(lib, "ov_compiled_model_create_infer_request", api->compiled_model_create_infer_request,
                      error) &&
              resolve(lib, "ov_infer_request_set_tensor", api->infer_request_set_tensor, error) &&
              resolve(lib, "ov_infer_request_get_tensor", api->infer_request_get_tensor, error) &&
              resolve(lib, "ov_infer_request_start_async", api->infer_request_start_async, error) &&
              resolve(lib, "ov_infer_request_wait", api->infer_request_wait, error) &&
              resolve(lib, "ov_infer_request_set_callback", api->infer_request_set_callback, error) &&
              resolve(lib, "ov_infer_request_free", api->infer_request_free, error) &&
              resolve(lib, "ov_tensor_create", api->tensor_create, error) &&
              resolve(lib, "ov_tensor_get_shape", api->tensor_get_shape, error) &&
              resolve(lib, "ov_tensor_get_element_type", api->tensor_get_element_type, error) &&
              resolve(lib, "ov_tensor_get_byte_size", api->tensor_get_byte_size, error) &&
              resolve(lib, "ov_tensor_data", api->tensor_data, error) &&
              resolve(lib, "ov_tensor_free", api->tensor_free, error);
    if (!ok) {
        dlclose(lib);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(table_mutex());
    auto& t = tables();
    // emplace leaves an existing entry alone, so a thread that lost the race returns the winner's
    // table and pointers handed out earlier stay good.
    return t.emplace(library_path, std::move(api)).first->second.get();
}

// Call it right after the failed call, on the same table, before another call can change the last
// message. The text is copied before ov_free releases OpenVINO's buffer. Without a message the
// result reads like "ov_tensor_create failed with OpenVINO status -1".
std::string error_text(const Api& api, ov_status_e status, const char* what) {
    const char* msg = api.get_last_err_msg ? api.get_last_err_msg() : nullptr;
    std::string text;
    if (msg && *msg) {
        text = msg;
        api.free(msg);
    } else {
        text = std::string(what) + " failed with OpenVINO status " + std::to_string(status);
    }
    return text;
}

}  // namespace nolu::rt::ovc
