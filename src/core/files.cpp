/*
 * Reads, decodes and writes image files for Python. A call passes through two layers: `translated`
 * outside, which brackets the codec call and turns C++ exceptions into Python ones, and
 * `without_lock` inside, which runs the codec with the interpreter lock released. This nesting
 * matters, because the lock is back by the time an exception is translated or the bracket ends.
 * Decoded pixels go to NumPy through `adopt`, which shares their memory.
 */
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "core.hpp"
#include "tensor/image.hpp"

namespace halvane::core {

namespace {

// The decoded pixels as an array that keeps their owner alive: no copy.
py::array adopt(tensor::Picture&& picture) {
    // A capsule carries just one raw pointer, so the shared_ptr itself moves to the heap. The
    // array holds the capsule as its base, and when the last array on these pixels goes, the
    // capsule deletes the shared_ptr and gives up its share.
    auto* owner = new std::shared_ptr<void>(std::move(picture.owner));
    py::capsule keep(owner, [](void* p) { delete static_cast<std::shared_ptr<void>*>(p); });
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(picture.rows), static_cast<py::ssize_t>(picture.cols)};
    // One channel gives (rows, cols) with no third axis; three give (rows, cols, 3).
    if (picture.channels != 1) shape.push_back(static_cast<py::ssize_t>(picture.channels));
    const py::dtype dtype = picture.bits == 16 ? py::dtype::of<std::uint16_t>() : py::dtype::of<std::uint8_t>();
    return py::array(dtype, shape, {}, picture.data, keep);
}

// The library's exceptions as Python's: paths and codecs fail with OSError
// and ValueError in words meant for the user.
template <typename Call>
auto translated(Call&& call) -> decltype(call()) {
    // With the interpreter lock held: begin and end are never concurrent.
    struct Bracket {
        // Declared outside the try block, so the end call runs on return and also after a handler
        // below has thrown.
        Bracket() { tensor::begin_codec_call(); }
        ~Bracket() { tensor::end_codec_call(); }
        Bracket(const Bracket&) = delete;
        Bracket& operator=(const Bracket&) = delete;
    } bracket;
    try {
        // A stop by Ctrl-C is already a Python exception when it leaves `without_lock`, and passes
        // the handlers below unchanged.
        return call();
    } catch (const tensor::TooManyPixels& e) {
        throw py::value_error(std::string(e.what()) +
                              "; raise it with imread(path, max_pixels=N) or the environment variable "
                              "HALVANE_MAX_IMAGE_PIXELS");
    } catch (const tensor::NotRegularFile&) {
        throw py::value_error("is not a regular file; imread reads image files only");
    } catch (const std::system_error& e) {
        // PyErr_SetFromErrno takes the code from errno and Python picks the subclass by it: ENOENT
        // becomes FileNotFoundError.
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

tensor::ReadOptions options_of(bool color, std::uint64_t max_pixels) {
    tensor::ReadOptions options;
    options.color = color;
    options.max_pixels = max_pixels;
    return options;
}

// Chosen by kind and item size together: int8 also has one byte, but its kind is 'i', so it is
// refused.
tensor::SampleType sample_type(const py::array& a) {
    const py::dtype d = a.dtype();
    if (d.kind() == 'u' && d.itemsize() == 1) return tensor::SampleType::u8;
    if (d.kind() == 'u' && d.itemsize() == 2) return tensor::SampleType::u16;
    if (d.kind() == 'b' && d.itemsize() == 1) return tensor::SampleType::boolean;
    if (d.kind() == 'f' && d.itemsize() == 4) return tensor::SampleType::f32;
    if (d.kind() == 'f' && d.itemsize() == 8) return tensor::SampleType::f64;
    throw py::type_error("pixels must be uint8, uint16, bool, float32 or float64");
}

}  // namespace

void bind_files(py::module_& m) {
    m.def(
        "read_image",
        [](const py::bytes& path, bool color, std::uint64_t max_pixels) {
            // Copied out of the Python object while the lock is held, as the reader uses it
            // without the lock.
            const std::string name = path;
            tensor::Picture picture = translated([&] {
                return without_lock([&](const tensor::StopToken& stop) {
                    return tensor::read_image(name, options_of(color, max_pixels), stop);
                });
            });
            return adopt(std::move(picture));
        },
        py::arg("path"), py::arg("color"), py::arg("max_pixels"));

    m.def(
        "decode_image",
        [](const py::buffer& data, bool color, std::uint64_t max_pixels) {
            // `info` holds the buffer open until the lambda returns, so a bytearray, for example,
            // cannot be resized while the decoder reads it without the lock.
            const py::buffer_info info = data.request();
            const auto* bytes = static_cast<const unsigned char*>(info.ptr);
            // In bytes, not items: 10 items of 2 bytes make 20.
            const auto size = static_cast<std::size_t>(info.size * info.itemsize);
            tensor::Picture picture = translated([&] {
                return without_lock([&](const tensor::StopToken& stop) {
                    return tensor::decode_image(bytes, size, options_of(color, max_pixels), stop);
                });
            });
            return adopt(std::move(picture));
        },
        py::arg("data"), py::arg("color"), py::arg("max_pixels"));

    m.def(
        "write_image",
        [](int fd, const py::array& image, const std::string& extension) {
            // PixelsView has a pointer and sizes but no strides, so rows must lie one after
            // another.
            if (!(image.flags() & py::array::c_style)) throw py::value_error("pixels must be C-contiguous");
            if (image.ndim() != 2 && !(image.ndim() == 3 && image.shape(2) == 3))
                throw py::value_error("expected (rows, cols) or (rows, cols, 3) pixels");
            const tensor::PixelsView pixels{image.data(), sample_type(image), static_cast<std::size_t>(image.shape(0)),
                                            static_cast<std::size_t>(image.shape(1)),
                                            static_cast<std::size_t>(image.ndim() == 3 ? 3 : 1)};
            translated([&] {
                without_lock([&](const tensor::StopToken& stop) { tensor::write_image(fd, pixels, extension, stop); });
            });
        },
        py::arg("fd"), py::arg("image"), py::arg("extension"));

    m.def("wait_for_codecs", [] {
        {
            // The inner block ends before the codec calls below, because they need the lock back.
            // No stop token is passed, so Ctrl-C does not cut this wait short.
            py::gil_scoped_release release;
            tensor::wait_for_abandoned_codecs();
        }
        tensor::begin_codec_call();  // an empty call: its end restores OpenCV's messages
        tensor::end_codec_call();
    });

    m.def("opencv_version", &tensor::opencv_version);
}

}  // namespace halvane::core
