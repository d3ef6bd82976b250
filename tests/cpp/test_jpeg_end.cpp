/*
 * Checks that a JPEG end marker counts only when a walk from the start marker through segments and
 * scan data arrives at it. Byte strings are joined from named pieces, paired with the expected
 * answer, and passed as pointer and size to jpeg_reaches_end by a single parameterised body.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "jpeg_end.hpp"

namespace {

using Bytes = std::vector<unsigned char>;

// The left operand is taken by value, so a chain of pieces grows a copy and the shared constants
// stay unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Pieces of a JPEG file: the decoder's view, not a decodable picture.
const Bytes kStart = {0xFF, 0xD8};
const Bytes kEnd = {0xFF, 0xD9};
// The two bytes after the marker are a big-endian length that counts itself: 4 means two payload
// bytes follow.
const Bytes kApp0 = {0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
// An APP1 segment (like an EXIF thumbnail) whose payload holds an end marker.
const Bytes kApp1WithEnd = {0xFF, 0xE1, 0x00, 0x06, 0xFF, 0xD8, 0xFF, 0xD9};
const Bytes kTable = {0xFF, 0xC4, 0x00, 0x03, 0x00};
// The length covers just the scan header; the entropy-coded data after it has no length and must
// be searched for the next marker.
const Bytes kScan = {0xFF, 0xDA, 0x00, 0x03, 0x01};
// Entropy-coded data with a stuffed 0xFF and a restart marker in it.
const Bytes kData = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56};

struct JpegCase {
    const char* name;
    Bytes bytes;
    bool reaches_end;
};

void PrintTo(const JpegCase& c, std::ostream* os) { *os << c.name; }

class JpegEnd : public ::testing::TestWithParam<JpegCase> {};

// For the Empty case data() may be null with a size of 0, so the function must not read before
// checking the size.
TEST_P(JpegEnd, IsFoundOnlyWhereTheDecoderWouldReadIt) {
    const Bytes& b = GetParam().bytes;
    EXPECT_EQ(tensor::detail::jpeg_reaches_end(b.data(), b.size()), GetParam().reaches_end);
}

// Built from constants defined above it in the same file, which are therefore initialised first;
// moving it above them would join empty vectors.
const Bytes kWhole = kStart + kApp0 + kTable + kScan + kData + kEnd;

// CutInsideASegment declares 16 bytes, so 14 of payload, but has one. LengthBelowTwo declares 1,
// less than the length field itself, and stays false although an end marker follows. In
// EndOnlyStuffedInData, FF 00 is one data byte, which makes the D9 after it data too.
INSTANTIATE_TEST_SUITE_P(
    Files, JpegEnd,
    ::testing::Values(
        JpegCase{"Whole", kWhole, true}, JpegCase{"BytesAfterTheEnd", kWhole + Bytes{0x00, 0xFF, 0xD8, 0x01}, true},
        JpegCase{"TwoScans", kStart + kApp0 + kScan + kData + kTable + kScan + kData + kEnd, true},
        JpegCase{"FillBytesBeforeAMarker", kStart + kApp0 + Bytes{0xFF, 0xFF} + kScan + kData + kEnd, true},
        JpegCase{"StrayBytesBeforeAMarker", kStart + kApp0 + Bytes{0x00, 0x11} + kScan + kData + kEnd, true},
        JpegCase{"NoEnd", kStart + kApp0 + kTable + kScan + kData, false},
        JpegCase{"CutInsideTheEnd", kStart + kApp0 + kScan + kData + Bytes{0xFF}, false},
        JpegCase{"CutInsideALength", kStart + Bytes{0xFF, 0xE0, 0x00}, false},
        JpegCase{"CutInsideASegment", kStart + Bytes{0xFF, 0xE0, 0x00, 0x10, 0x01}, false},
        JpegCase{"EndOnlyInsideASegment", kStart + kApp1WithEnd + kScan + kData, false},
        JpegCase{"EndOnlyStuffedInData", kStart + kScan + Bytes{0x01, 0xFF, 0x00, 0xD9}, false},
        JpegCase{"LengthBelowTwo", kStart + Bytes{0xFF, 0xE0, 0x00, 0x01} + kEnd, false},
        JpegCase{"StartOnly", kStart + Bytes{0xFF}, false},
        JpegCase{"NotAJpeg", Bytes{0x89, 0x50, 0x4E, 0x47} + kEnd, false}, JpegCase{"Empty", Bytes{}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
