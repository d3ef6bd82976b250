// Counts of a tile's magnitudes by the bits of their order keys: the two
// rounds of an exact quantile over many tiles.

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <pybind11/stl.h>

#include "tile_common.hpp"

namespace halvane::core::tile {

namespace {

// Float bits mapped so that their unsigned order is the values' order.
std::uint32_t key_of(float x) {
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float value_of(std::uint32_t key) {
    const std::uint32_t bits = (key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key;
    float x;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

}  // namespace

void bind_tile_counts(py::module_& m) {
    m.def(
        "tile_counts",
        [](const Image& values, std::size_t top, std::size_t left, std::size_t rows, std::size_t cols,
           const std::optional<std::vector<std::uint32_t>>& buckets) {
            const tensor::ImageView v = view_of(values);
            const Place at = place_in(v.rows, v.cols, top, left, rows, cols);
            constexpr std::size_t kBuckets = std::size_t{1} << 16;
            if (buckets)
                for (const std::uint32_t b : *buckets)
                    if (b >= kBuckets) throw py::value_error("a bucket is a 16-bit number");
            const std::size_t lines = buckets ? buckets->size() : 1;
            auto counts = new_array2<std::int64_t>(lines, kBuckets);
            std::int64_t* n = counts.mutable_data();
            // the range of values the buckets hold
            float low_value = 0.0f, high_value = 0.0f;
            if (buckets && !buckets->empty()) {
                const auto [lo, hi] = std::minmax_element(buckets->begin(), buckets->end());
                low_value = value_of(*lo << 16);
                high_value = value_of(*hi << 16 | 0xFFFFu);
                // the buckets of the infinities hold NaN patterns too
                if (low_value != low_value) low_value = -std::numeric_limits<float>::infinity();
                if (high_value != high_value) high_value = std::numeric_limits<float>::infinity();
            }
            without_lock([&](const Stop& stop) {
                std::fill(n, n + lines * kBuckets, 0);
                // Runs of equal keys would make each count wait for the one before:
                // four tables, summed at the end, take turns.
                std::vector<std::uint32_t> part(buckets ? 0 : 4 * kBuckets, 0);
                std::size_t since = 0;  // values counted in part since it was last folded into n
                auto fold = [&] {
                    for (std::size_t b = 0; b < kBuckets; ++b)
                        n[b] += static_cast<std::int64_t>(part[b]) + part[kBuckets + b] + part[2 * kBuckets + b] +
                                part[3 * kBuckets + b];
                    std::fill(part.begin(), part.end(), 0);
                    since = 0;
                };
                for (std::size_t r = 0; r < at.rows; ++r) {
                    if (r % kBand == 0) tensor::stop_if_requested(stop);
                    const float* p = v.data + (at.top + r) * v.cols + at.left;
                    if (!buckets) {
                        std::size_t c = 0;
                        for (; c + 4 <= at.cols; c += 4)
                            for (std::size_t k = 0; k < 4; ++k)
                                if (p[c + k] == p[c + k]) ++part[k * kBuckets + (key_of(p[c + k]) >> 16)];
                        for (; c < at.cols; ++c)
                            if (p[c] == p[c]) ++part[key_of(p[c]) >> 16];
                        // 32-bit counts: folded in before one could overflow
                        since += at.cols;
                        if (r + 1 == at.rows || since + at.cols > 0xFFFFFFFFu) fold();
                        continue;
                    }
                    for (std::size_t c = 0; c < at.cols; ++c) {
                        // few values fall in a bucket: a float comparison that the compiler
                        // vectorises finds them (a superset: -0 and +0 compare equal)
                        if (!(p[c] >= low_value && p[c] <= high_value)) continue;
                        const std::uint32_t key = key_of(p[c]);
                        for (std::size_t l = 0; l < lines; ++l)
                            if ((key >> 16) == (*buckets)[l]) ++n[l * kBuckets + (key & 0xFFFFu)];
                    }
                }
            });
            return counts;
        },
        py::arg("values"), py::arg("top"), py::arg("left"), py::arg("rows"), py::arg("cols"), py::arg("buckets"));
}

}  // namespace halvane::core::tile
