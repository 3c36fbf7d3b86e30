/*
 * Checks that a file or buffer has the outer structure of an ONNX model and returns an empty
 * string if so, or else a phrase that names the problem. Two byte sources, one over memory and one
 * over a stream, offer the same calls to the Walker template. The walker passes once through the
 * top-level protobuf fields and one level down into the graph, checking kinds and lengths and
 * skipping other payloads without parsing them.
 */
#include "core/inference/onnx_structure.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace nolu {

namespace {

// Field numbers of onnx.proto that the walk looks at.
constexpr std::uint64_t kIrVersion = 1, kGraph = 7, kOpsetImport = 8;  // ModelProto
constexpr std::uint64_t kNode = 1, kInitializer = 5, kInput = 11, kOutput = 12;  // GraphProto

// Wire types 3 and 4, protobuf's group markers, are left out, so message() rejects a field that
// uses them.
enum Wire : unsigned { Varint = 0, Fixed64 = 1, Len = 2, Fixed32 = 5 };

class MemoryBytes {
public:
    explicit MemoryBytes(std::string_view b) : b_(b) {}
    std::uint64_t size() const { return b_.size(); }
    std::uint64_t pos() const { return pos_; }
    bool byte(std::uint8_t& v) {
        if (pos_ >= b_.size()) return false;
        v = static_cast<std::uint8_t>(b_[pos_++]);
        return true;
    }
    // There is no bounds check here because message() compares the length with the bytes left
    // before any payload is skipped.
    bool skip(std::uint64_t n) {
        pos_ += n;
        return true;
    }

private:
    std::string_view b_;
    std::uint64_t pos_ = 0;
};

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Borrows the stream, which must be at its start and stay open, and counts the position itself in
// step with each read and skip.
class FileBytes {
public:
    FileBytes(std::FILE* f, std::uint64_t size) : f_(f), size_(size) {}
    std::uint64_t size() const { return size_; }
    std::uint64_t pos() const { return pos_; }
    bool byte(std::uint8_t& v) {
        const int c = std::getc(f_);
        if (c == EOF) return false;
        v = static_cast<std::uint8_t>(c);
        ++pos_;
        return true;
    }
    bool skip(std::uint64_t n) {
        // Seeking past the end of a file succeeds, so truncation is not noticed here but by the
        // length check in message(), which relies on the size given to the constructor.
        if (::fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
        pos_ += n;
        return true;
    }

private:
    std::FILE* f_;
    std::uint64_t size_;
    std::uint64_t pos_ = 0;
};

template <typename Source>
class Walker {
public:
    explicit Walker(Source& s) : s_(s) {}

    std::string model() {
        if (s_.size() == 0) return "the file is empty";
        bool ir = false, graph = false, opset = false;
        const bool ok = message(s_.size(), [&](std::uint64_t field, unsigned wire, std::uint64_t len) {
            // A field counts only with its expected wire type, so an ir_version that is not a
            // varint is reported as missing.
            if (field == kIrVersion) ir = wire == Varint;
            if (field == kOpsetImport) opset = wire == Len;
            if (field != kGraph || wire != Len) return skip_payload(wire, len);
            graph = true;
            // The length has been read by now, so the position is the first byte of the graph and
            // adding len gives its absolute end.
            return graph_message(s_.pos() + len);
        });
        // A structural error comes before the missing-field messages, since a walk that stopped
        // early may not have reached those fields.
        if (!ok) return problem_;
        if (!ir) return "it is not an ONNX model (it has no ir_version)";
        if (!graph) return "it is not an ONNX model (it has no graph)";
        if (!opset) return "it is not an ONNX model (it has no opset_import)";
        return {};
    }

private:
    // Returns false so that a check can record its message and stop the walk in one statement;
    // each caller passes the false on.
    bool fail(std::string text) {
        problem_ = std::move(text);
        return false;
    }

    // A field or payload that would end past `end`: cut short when `end` is the end of the file.
    bool overrun(std::uint64_t at, std::uint64_t end) {
        if (end == s_.size())
            return fail("it is cut short (a field at byte " + std::to_string(at) + " runs past the end of the file)");
        return fail("it is not an ONNX model (a field at byte " + std::to_string(at) + " runs past its message)");
    }

    // Each byte carries seven bits, lowest group first, and its top bit says that more follow:
    // 0xAC 0x02 is 44 + (2 << 7) = 300. More than ten bytes is refused.
    bool varint(std::uint64_t& v, std::uint64_t end) {
        const std::uint64_t at = s_.pos();
        v = 0;
        for (int i = 0; i < 10; ++i) {
            std::uint8_t b = 0;
            // Testing the enclosing message's end before each read keeps a number from running on
            // into the bytes of the next field.
            if (s_.pos() >= end) return overrun(at, end);
            if (!s_.byte(b)) return fail("it cannot be read at byte " + std::to_string(s_.pos()));
            v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
            if (!(b & 0x80)) return true;
        }
        return fail("it is not an ONNX model (byte " + std::to_string(at) + " starts no valid number)");
    }

    bool skip_payload(unsigned wire, std::uint64_t len) {
        if (wire == Varint) return true;  // already read by message()
        if (!s_.skip(len)) return fail("it cannot be read at byte " + std::to_string(s_.pos()));
        return true;
    }

    // Reads the fields up to `end`. For each, `on_field(field, wire, len)` is
    // called with the stream at the start of its payload (after it, for a
    // varint); it must leave the stream at the payload's end.
    template <typename OnField>
    bool message(std::uint64_t end, OnField&& on_field) {
        while (s_.pos() < end) {
            const std::uint64_t at = s_.pos();
            std::uint64_t key = 0;
            if (!varint(key, end)) return false;
            // The low three bits are the wire type and the rest the field number: a key of 0x3A
            // (58) is field 7 with wire type 2, the graph.
            const std::uint64_t field = key >> 3;
            const unsigned wire = static_cast<unsigned>(key & 7);
            std::uint64_t len = 0;
            if (field == 0 || field > 536870911u || (wire != Varint && wire != Fixed64 && wire != Len && wire != Fixed32))
                return fail("it is not an ONNX model (byte " + std::to_string(at) + " is no protobuf field)");
            if (wire == Varint) {
                std::uint64_t ignored = 0;
                if (!varint(ignored, end)) return false;
            } else if (wire == Len) {
                if (!varint(len, end)) return false;
            } else {
                len = wire == Fixed64 ? 8 : 4;
            }
            // Compared by subtraction because position plus a huge len could wrap around. varint()
            // never reads past end, so the difference cannot go below zero.
            if (len > end - s_.pos()) return overrun(at, end);
            if (!on_field(field, wire, len)) return false;
        }
        return true;
    }

    // Runs message() again on the same stream with a nearer end. On success it stops exactly
    // there, as the outer call requires of its callback.
    bool graph_message(std::uint64_t end) {
        return message(end, [&](std::uint64_t field, unsigned wire, std::uint64_t len) {
            const bool repeated_message = field == kNode || field == kInitializer || field == kInput || field == kOutput;
            if (repeated_message && wire != Len)
                return fail("it is not an ONNX model (its graph holds a field of the wrong kind)");
            return skip_payload(wire, len);
        });
    }

    Source& s_;
    std::string problem_;
};

}  // namespace

std::string onnx_model_problem_in(std::string_view bytes) {
    MemoryBytes src(bytes);
    return Walker<MemoryBytes>(src).model();
}

std::string onnx_model_problem(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::string("it cannot be opened: ") + std::strerror(errno);
    // Asking the open handle, not the path, describes the very file that will be read, even if the
    // path is replaced meanwhile.
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0) return std::string("it cannot be read: ") + std::strerror(errno);
    // A directory can be opened for reading on Linux and a pipe has no usable size, so both are
    // turned away before the size is used.
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    FileBytes src(f.get(), static_cast<std::uint64_t>(st.st_size));
    return Walker<FileBytes>(src).model();
}

}  // namespace nolu
