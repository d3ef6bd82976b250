#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "shape.hpp"

namespace tensor {

namespace {

// Float bits mapped so that their unsigned order is the order of the
// values, -0 just below +0.
std::uint32_t key_of(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float value_of(std::uint32_t key) {
    return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key);
}

// visit(key) for every value that is not NaN, row band by row band.
template <typename Visit>
void each_key(ImageView in, const StopToken& stop, Visit&& visit) {
    for (std::size_t r = 0; r < in.rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        const float* p = in.data + r * in.cols;
        const float* end = in.data + std::min(r + detail::kBandRows, in.rows) * in.cols;
        for (; p != end; ++p)
            if (*p == *p) visit(key_of(*p));
    }
}

// Buckets of keys by their high 16 bits: about 1/128 of a binade each, so
// the bucket that holds a quantile holds few other values.
constexpr int kBucketShift = 16;
constexpr std::size_t kBuckets = std::size_t{1} << (32 - kBucketShift);

}  // namespace

void quantiles(ImageView in, const double* q, float* out, std::size_t count, const StopToken& stop) {
    for (std::size_t i = 0; i < count; ++i)
        if (!(q[i] >= 0.0 && q[i] <= 1.0)) throw std::invalid_argument("quantiles: q must be in [0, 1]");
    if (count == 0) return;

    // count the values by bucket
    std::vector<std::size_t> buckets(kBuckets, 0);
    each_key(in, stop, [&](std::uint32_t key) { ++buckets[key >> kBucketShift]; });
    std::size_t n = 0;
    for (const std::size_t c : buckets) n += c;
    if (n == 0) {
        std::fill(out, out + count, std::numeric_limits<float>::quiet_NaN());
        return;
    }

    // the bucket of each rank, and the rank within it
    struct Wanted {
        std::size_t slot, rank;
    };
    std::vector<Wanted> wanted(count);
    std::vector<std::size_t> slot_of;  // bucket of each slot
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t rank = static_cast<std::size_t>(std::floor(q[i] * static_cast<double>(n - 1)));
        std::size_t bucket = 0;
        while (rank >= buckets[bucket]) rank -= buckets[bucket++];
        const auto at = std::find(slot_of.begin(), slot_of.end(), bucket);
        wanted[i] = {static_cast<std::size_t>(at - slot_of.begin()), rank};
        if (at == slot_of.end()) slot_of.push_back(bucket);
    }

    // gather the keys of those buckets (the counts now mark them: slot + 1)
    // and select within each
    std::vector<std::vector<std::uint32_t>> members(slot_of.size());
    for (std::size_t j = 0; j < slot_of.size(); ++j) members[j].reserve(buckets[slot_of[j]]);
    std::fill(buckets.begin(), buckets.end(), 0);
    for (std::size_t j = 0; j < slot_of.size(); ++j) buckets[slot_of[j]] = j + 1;
    each_key(in, stop, [&](std::uint32_t key) {
        if (const std::size_t slot = buckets[key >> kBucketShift]; slot != 0) members[slot - 1].push_back(key);
    });
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<std::uint32_t>& keys = members[wanted[i].slot];
        const auto nth = keys.begin() + static_cast<std::ptrdiff_t>(wanted[i].rank);
        std::nth_element(keys.begin(), nth, keys.end());
        out[i] = value_of(*nth);
    }
}

}  // namespace tensor
