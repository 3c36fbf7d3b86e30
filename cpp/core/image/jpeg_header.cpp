#include "core/image/jpeg_header.hpp"

namespace nolu {

namespace {
bool is_sof(uint8_t m) {
    // C0-CF are frame headers except DHT (C4), JPG (C8) and DAC (CC).
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}
// Markers that stand alone, without a length field.
bool is_standalone(uint8_t m) { return m == 0x01 || (m >= 0xD0 && m <= 0xD7); }
}  // namespace

std::optional<std::pair<int, int>> jpeg_frame_size(const uint8_t* data, std::size_t size) noexcept {
    if (!data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
    std::size_t at = 2;
    while (at < size) {
        if (data[at] != 0xFF) return std::nullopt;  // segments must chain up
        while (at < size && data[at] == 0xFF) ++at;  // fill bytes before a marker
        if (at >= size) return std::nullopt;
        const uint8_t marker = data[at++];
        if (is_standalone(marker)) continue;
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before the data
        if (size - at < 2) return std::nullopt;
        const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
        if (length < 2 || size - at < length) return std::nullopt;
        if (is_sof(marker)) {
            // Lf(2) P(1) Y(2) X(2) ...
            if (length < 7) return std::nullopt;
            const int height = (data[at + 3] << 8) | data[at + 4];
            const int width = (data[at + 5] << 8) | data[at + 6];
            return std::make_pair(width, height);
        }
        at += length;
    }
    return std::nullopt;
}

}  // namespace nolu
