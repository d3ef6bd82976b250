/*
 * Opens a path for decoding and makes paths printable for messages. The constructor checks the
 * kind of file, opens it, checks the descriptor again and only then stores it, so a stored
 * descriptor belongs to a regular file, and the destructor closes it. Other outcomes leave error_
 * set or throw NotRegularFile. content() and the /proc name both depend on the descriptor staying
 * open.
 */
#include "image_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "tensor/image.hpp"

namespace tensor::detail {

namespace {

[[noreturn]] void refuse_kind(const std::string& path) {
    throw NotRegularFile("read_gray: not a regular file: " + printable_path(path));
}

// The length of the UTF-8 sequence at `at`, or 0 when it is not one.
std::size_t utf8_length(const std::string& s, std::size_t at) {
    // char may be signed, so bytes are compared as unsigned.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned int min = 0;
    unsigned int code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, min = 0x80, code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, min = 0x800, code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, min = 0x10000, code = lead & 0x07u;
    } else {
        return 0;
    }
    if (s.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0u) != 0x80u) return 0;
        code = (code << 6) | (byte(at + i) & 0x3Fu);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    // `min` refuses overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are no valid
    // UTF-8 either.
    return (code < min || code > 0x10FFFF || surrogate) ? 0 : length;
}

}  // namespace

std::string printable_path(const std::string& path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t length = utf8_length(path, at);
        if (length == 0) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(path[at]));
            out += escaped;
            // Steps over one byte only, so valid text right after a stray byte is kept.
            ++at;
        } else {
            out.append(path, at, length);
            at += length;
        }
    }
    return out;
}

ImageFile::ImageFile(const std::string& path) : decoder_path_(path) {
    struct stat named {};
    // A failed stat is passed over, since open then reports the reason. Directories go on to get
    // EISDIR below.
    if (stat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) refuse_kind(path);

    // Without O_NONBLOCK a FIFO swapped in after the check would block here.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || S_ISDIR(opened.st_mode)) {
        // If fstat failed, `opened` is still zeroed and no directory, so errno is taken, before
        // close can change it.
        error_ = S_ISDIR(opened.st_mode) ? EISDIR : errno;
        close(fd);
        return;
    }
    if (!S_ISREG(opened.st_mode)) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        close(fd);
        refuse_kind(path);
    }
    fd_ = fd;
    size_ = static_cast<std::uint64_t>(opened.st_size);

    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    struct stat reached {};
    // The name is used only if it leads to the same device and inode.
    if (stat(own.c_str(), &reached) == 0 && reached.st_dev == opened.st_dev && reached.st_ino == opened.st_ino)
        decoder_path_ = own;
}

ImageFile::~ImageFile() {
    if (fd_ >= 0) close(fd_);
}

std::vector<unsigned char> ImageFile::content(std::size_t most) const {
    std::vector<unsigned char> bytes;
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    std::size_t done = 0;
    while (done < most) {
        const std::size_t want = std::min(kChunk, most - done);
        // Grows chunk by chunk, because `most` may be the largest size_t; the unused tail is
        // trimmed after the loop.
        bytes.resize(done + want);
        const ssize_t got = pread(fd_, bytes.data() + done, want, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

}  // namespace tensor::detail
