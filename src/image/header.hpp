#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tensor/image.hpp"

namespace tensor::detail {

// Bytes of an image, read on demand: a file is never read whole to learn
// what it is or how large its picture is.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Copies up to `size` bytes from `offset` to `out`; fewer only at the
    // end of the data. Throws std::system_error when the data cannot be read.
    virtual std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t size) = 0;
    virtual std::uint64_t size() const = 0;
};

class MemorySource final : public ByteSource {
public:
    MemorySource(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t size) override;
    std::uint64_t size() const override { return size_; }

private:
    const unsigned char* data_;
    std::size_t size_;
};

// Reads an open file with pread; the descriptor stays the caller's.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::size_t read(std::uint64_t offset, unsigned char* out, std::size_t size) override;
    std::uint64_t size() const override { return size_; }

private:
    int fd_;
    std::uint64_t size_;
};

// What the first bytes say: the format and the picture's size. For the
// uncompressed formats, `data_end` is where the pixels must end (0 when
// unknown), so a file cut short is told before it is decoded.
struct ImageHeader {
    ImageFormat format;
    std::uint64_t width;
    std::uint64_t height;
    std::uint64_t data_end = 0;
};

// Reads the signature and the header. Throws ImageError when the bytes are
// no image of a format this library reads, or when the header is damaged
// or cut short.
ImageHeader read_header(ByteSource& source);

// The whole content, read in chunks with `stop` asked between them.
std::vector<unsigned char> read_all(ByteSource& source, const StopToken& stop);

}  // namespace tensor::detail
