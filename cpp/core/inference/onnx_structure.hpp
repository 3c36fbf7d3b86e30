// A cheap test that a file is a whole serialized ONNX model (a ModelProto),
// made before a downloaded or unpacked file takes a model's name and when a
// cached model cannot be opened.
//
// It walks the protobuf wire format: every field of the message and of its
// graph must have a valid key and lie inside the file, the message must end
// exactly at the end of the file, and ir_version, graph and opset_import must
// be there. An HTML page, a body cut short inside a field, a link text or any
// other foreign file fails; nested payloads (tensors, nodes) are skipped by
// their lengths, so a large model costs a few thousand seeks, not a read.
#pragma once

#include <string>
#include <string_view>

namespace nolu {

// "" when the file at `path` is a whole ONNX model, else why it is not (a
// short English phrase: "the file is empty", "it is cut short ...", ...).
std::string onnx_model_problem(const std::string& path);

// The same for bytes in memory.
std::string onnx_model_problem_in(std::string_view bytes);

}  // namespace nolu
