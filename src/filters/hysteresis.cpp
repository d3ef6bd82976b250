#include <algorithm>
#include <cstdint>
#include <memory>

#include "kernels.hpp"
#include "shape.hpp"

namespace tensor {

namespace {

// Owns the queue's buffer. One tracking run empties the queue before the
// next starts, so it only ever needs the size of the largest edge, plus the
// slots of one neighbourhood that tracking writes ahead.
constexpr std::size_t kAhead = 9;

struct QueueBuffer {
    std::unique_ptr<std::uint64_t[]> entries;
    std::size_t most;  // a pixel enters at most once per run: never more than the image

    static void enlarge(simd::PixelQueue& queue, std::size_t used) {
        auto& self = *static_cast<QueueBuffer*>(queue.owner);
        const std::size_t capacity = std::min(queue.capacity * 2, self.most);
        std::unique_ptr<std::uint64_t[]> larger(new std::uint64_t[capacity]);
        std::copy(queue.data, queue.data + used, larger.get());
        self.entries = std::move(larger);
        queue.data = self.entries.get();
        queue.capacity = capacity;
    }
};

}  // namespace

Tensor<float> hysterisis(const Tensor<float>& image, float low, float high) {
    detail::require_image_rank(image);
    const int rows = image.dims_[0], cols = image.dims_[1];
    Tensor<float> out = detail::image_to_fill(rows, cols);
    const std::size_t n = static_cast<std::size_t>(out.length());
    if (n == 0) return out;

    QueueBuffer buffer{nullptr, n + kAhead};
    const std::size_t capacity = std::min<std::size_t>(4096, n) + kAhead;
    buffer.entries.reset(new std::uint64_t[capacity]);
    simd::PixelQueue queue{buffer.entries.get(), capacity, &buffer, &QueueBuffer::enlarge};
    simd::kernels().hysteresis(image.data_, out.data_, static_cast<std::size_t>(rows),
                               static_cast<std::size_t>(cols), low, high, queue);
    return out;
}

}  // namespace tensor
