#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tensor::detail {

// A picture file held open for the decoder. Only a regular file is opened:
// the kind is checked before the open (opening a FIFO waits for a writer
// for ever, opening a device can act on it) and again on the open file, so
// that a file swapped in between is refused as well.
class ImageFile {
public:
    // Throws NotRegularFile (a std::runtime_error) naming the path when it
    // names something other than a regular file or a directory. A
    // directory, or a path that cannot be opened, gives a file that is not
    // readable, and error() says why (EISDIR for a directory).
    explicit ImageFile(const std::string& path);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    bool readable() const { return fd_ >= 0; }
    int error() const { return error_; }
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

    // A name that reaches the opened file itself rather than whatever the
    // path names by now: /proc/self/fd/N where that works, else the path.
    const std::string& decoder_path() const { return decoder_path_; }

    // The first `most` bytes (all when none is given), read through the
    // open file.
    std::vector<unsigned char> content(std::size_t most = static_cast<std::size_t>(-1)) const;

private:
    int fd_ = -1;
    int error_ = 0;
    std::uint64_t size_ = 0;
    std::string decoder_path_;
};

// The path for a message: as it is when it is valid UTF-8 (the message
// becomes a Python str), with each stray byte as \xNN otherwise.
std::string printable_path(const std::string& path);

}  // namespace tensor::detail
