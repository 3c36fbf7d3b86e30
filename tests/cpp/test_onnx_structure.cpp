/*
 * Builds a tiny ONNX model byte by byte in protobuf wire format and checks which inputs the
 * structure checker accepts. An empty string means acceptance; otherwise the text gives the reason
 * for refusal. The same model is passed whole, cut, extended, and finally through a temporary
 * file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "core/inference/onnx_structure.hpp"

namespace {

// The key holds the field number above three wire-type bits, so field 7 with wire type 2 gives
// 0x3A. One byte suffices only up to field 15.
std::string field(int number, int wire) { return std::string(1, static_cast<char>((number << 3) | wire)); }
std::string len_field(int number, const std::string& payload) {
    return field(number, 2) + static_cast<char>(payload.size()) + payload;  // payloads here stay under 128 bytes
}

// ir_version 8, a graph with one empty node, an input and a name, opset 13.
std::string small_model() {
    const std::string graph = len_field(1, "") + len_field(2, "g") + len_field(11, len_field(1, "x"));
    return field(1, 0) + "\x08" + len_field(2, "test") + len_field(7, graph) + len_field(8, field(2, 0) + "\x0d");
}

TEST(OnnxStructure, WholeModelPasses) { EXPECT_EQ(nolu::onnx_model_problem_in(small_model()), ""); }

TEST(OnnxStructure, EveryCutIsRefused) {
    const std::string m = small_model();
    // Cuts at 0, 2, 8 and 20 of the 24 bytes fall between top-level fields, so parsing alone would
    // not expose them.
    for (std::size_t n = 0; n < m.size(); ++n)
        EXPECT_NE(nolu::onnx_model_problem_in(m.substr(0, n)), "") << "cut at " << n;
}

TEST(OnnxStructure, ForeignFilesAreRefused) {
    const std::string m = small_model();
    // The appended '<' is 0x3C, which reads as field 7 with wire type 4, a group end that nothing
    // opened.
    for (const std::string& bytes : {std::string("<!DOCTYPE html><html><body>Not here</body></html>"),
                                     std::string("../weights/model.onnx"), std::string("PK\x03\x04junk", 8),
                                     m + "<", m + field(5, 3), std::string(12, '\0')}) {
        EXPECT_NE(nolu::onnx_model_problem_in(bytes), "") << bytes;
    }
    // Well-formed protobuf that is not a model: no graph, or a graph of the wrong kind.
    EXPECT_NE(nolu::onnx_model_problem_in(field(1, 0) + "\x08" + len_field(8, "")), "");
    EXPECT_NE(nolu::onnx_model_problem_in(field(1, 0) + "\x08" + field(7, 0) + "\x01" + len_field(8, "")), "");
    // Here field 7 is length-delimited as required, but field 1 inside it is a varint instead of a
    // node.
    EXPECT_NE(nolu::onnx_model_problem_in(field(1, 0) + "\x08" + len_field(7, field(1, 0) + "\x01") + len_field(8, "")),
              "");
}

TEST(OnnxStructure, ReasonSaysCutOrForeign) {
    const std::string m = small_model();
    EXPECT_NE(nolu::onnx_model_problem_in(m.substr(0, m.size() - 5)).find("cut short"), std::string::npos);
    EXPECT_NE(nolu::onnx_model_problem_in("<html>").find("not an ONNX model"), std::string::npos);
    EXPECT_EQ(nolu::onnx_model_problem_in(""), "the file is empty");
}

TEST(OnnxStructure, ReadsFiles) {
    // mkstemp replaces the X characters in place, so this must be a writable array.
    char name[] = "/tmp/onnx_structure_XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    const std::string m = small_model();
    ASSERT_EQ(::write(fd, m.data(), m.size()), static_cast<ssize_t>(m.size()));
    ::close(fd);
    EXPECT_EQ(nolu::onnx_model_problem(name), "");
    // The 21 bytes left end just after the opset field's key, before its length.
    ASSERT_EQ(::truncate(name, static_cast<off_t>(m.size() - 3)), 0);
    EXPECT_NE(nolu::onnx_model_problem(name).find("cut short"), std::string::npos);
    std::remove(name);
    EXPECT_NE(nolu::onnx_model_problem(name).find("cannot be opened"), std::string::npos);
    EXPECT_NE(nolu::onnx_model_problem("/tmp").find("not a regular file"), std::string::npos);
}

}  // namespace
