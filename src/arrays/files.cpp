/*
 * Turns image file bytes into 2-D float arrays and back for Python: the codecs run with the
 * interpreter lock released, and the Python results are built once it is held again.
 */
#include <string>
#include <utility>
#include <vector>

#include "arrays.hpp"
#include "tensor/image.hpp"

namespace halvane::arrays {

namespace {

// Hands a tensor's buffer to NumPy without copying it: the array keeps the
// tensor alive through a capsule.
py::array_t<float> adopt(tensor::Tensor<float>&& t) {
    // Needs a rank-2 tensor, as both sizes are read below. The move keeps the buffer's address,
    // and the capsule deletes the tensor when no array refers to it.
    auto* owner = new tensor::Tensor<float>(std::move(t));
    py::capsule keep(owner, [](void* p) { delete static_cast<tensor::Tensor<float>*>(p); });
    return py::array_t<float>({static_cast<py::ssize_t>(owner->dims_[0]), static_cast<py::ssize_t>(owner->dims_[1])},
                              owner->data_, keep);
}

}  // namespace

void bind_files(py::module_& m) {
    m.def(
        "decode_gray",
        [](const py::buffer& data) {
            // Holds the buffer's view until the lambda returns, so the pointer stays valid while
            // the lock is released.
            const py::buffer_info info = data.request();
            const auto* bytes = static_cast<const unsigned char*>(info.ptr);
            // In bytes: 10 two-byte items give 20.
            const auto size = static_cast<std::size_t>(info.size * info.itemsize);
            tensor::Tensor<float> image = [&] {
                py::gil_scoped_release release;
                return tensor::decode_gray(bytes, size);
            }();
            return adopt(std::move(image));
        },
        py::arg("data"));

    m.def(
        "encode_gray",
        [](const Image& image, const std::string& extension) {
            const tensor::ImageView in = view_of(image);
            std::vector<unsigned char> bytes;
            {
                py::gil_scoped_release release;
                bytes = tensor::encode_gray(in, extension);
            }
            return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        py::arg("image"), py::arg("extension"));

    m.def("opencv_version", &tensor::opencv_version);
}

}  // namespace halvane::arrays
