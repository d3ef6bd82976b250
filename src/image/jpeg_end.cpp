#include "jpeg_end.hpp"

#include <cstring>

namespace tensor::detail {

namespace {

constexpr unsigned char kMarker = 0xFF;
constexpr unsigned char kStartOfScan = 0xDA;
constexpr unsigned char kEndOfImage = 0xD9;

// Markers that stand alone, with no length field: RST0 to RST7 and TEM.
bool stands_alone(unsigned char code) { return (code >= 0xD0 && code <= 0xD7) || code == 0x01; }

// From the first byte of entropy-coded data to the 0xFF of the marker that
// ends it; `size` when the data runs to the end. Inside the data, 0xFF 0x00
// is a stuffed 0xFF and 0xFF followed by RSTn is a restart, not an end.
std::size_t end_of_scan(const unsigned char* data, std::size_t size, std::size_t at) {
    while (at < size) {
        const void* found = std::memchr(data + at, kMarker, size - at);
        if (found == nullptr) return size;
        at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
        if (at + 1 >= size) return size;
        const unsigned char next = data[at + 1];
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            at += 2;
        } else if (next == kMarker) {
            ++at;  // fill byte before a marker
        } else {
            return at;
        }
    }
    return size;
}

}  // namespace

bool looks_like_jpeg(const unsigned char* data, std::size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Walks the segments as the decoder reads them: each marker segment by its
// length, each scan's entropy-coded data up to the next marker. Bytes where
// a marker should be are skipped up to the next 0xFF, as the decoder does
// (with a warning) for a damaged file.
bool jpeg_reaches_end(const unsigned char* data, std::size_t size) {
    if (!looks_like_jpeg(data, size)) return false;
    std::size_t at = 2;
    while (at < size) {
        if (data[at] != kMarker) {
            const void* found = std::memchr(data + at, kMarker, size - at);
            if (found == nullptr) return false;
            at = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
        }
        while (at < size && data[at] == kMarker) ++at;  // the marker and any fill bytes
        if (at >= size) return false;
        const unsigned char code = data[at++];
        if (code == kEndOfImage) return true;
        if (code == 0x00 || stands_alone(code)) continue;  // 0xFF 0x00 is no marker
        if (size - at < 2) return false;
        const std::size_t length = (static_cast<std::size_t>(data[at]) << 8) | data[at + 1];
        if (length < 2 || size - at < length) return false;
        at += length;
        if (code == kStartOfScan) at = end_of_scan(data, size, at);
    }
    return false;
}

}  // namespace tensor::detail
