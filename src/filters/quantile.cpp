#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "bands.hpp"
#include "tensor/stages.hpp"

namespace tensor {

namespace {

// Float bits mapped so that their unsigned order is the order of the
// values, -0 just below +0.
std::uint32_t key_of(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float value_of(std::uint32_t key) { return std::bit_cast<float>((key & 0x80000000u) != 0 ? key & 0x7FFFFFFFu : ~key); }

// visit(key) for every value that is not NaN, row band by row band. Each
// value is read once: should another thread write meanwhile, the test and
// the key still see the same value.
template <typename Visit>
void each_key(ImageView in, const StopToken& stop, Visit&& visit) {
    for (std::size_t r = 0; r < in.rows; r += detail::kBandRows) {
        stop_if_requested(stop);
        const float* p = in.data + r * in.cols;
        const float* end = in.data + std::min(r + detail::kBandRows, in.rows) * in.cols;
        for (; p != end; ++p)
            if (const float value = *p; value == value) visit(key_of(value));
    }
}

// A key is found in two counting passes: the first counts the keys by their
// high 16 bits (the bucket), the second, in the quantile's bucket only, by
// their low 16 bits. The counts take 512 KiB for each bucket looked into,
// whatever the size of the image.
constexpr int kLowBits = 16;
constexpr std::size_t kCounts = std::size_t{1} << kLowBits;
constexpr std::uint32_t kLowMask = kCounts - 1;
// Buckets counted by one second pass: more quantiles take more passes.
constexpr std::size_t kBucketsPerPass = 8;

// The index in `counts` of the element of rank `rank`. Should the image have
// changed between the passes (another thread writing to it), the counts may
// fall short of the rank: then the largest index counted, or -1 when there
// is none, so that no index ever leaves the counts.
long long index_of_rank(const std::size_t* counts, std::size_t rank) {
    long long last = -1;
    for (std::size_t i = 0; i < kCounts; ++i) {
        if (counts[i] == 0) continue;
        if (rank < counts[i]) return static_cast<long long>(i);
        rank -= counts[i];
        last = static_cast<long long>(i);
    }
    return last;
}

}  // namespace

void quantiles(ImageView in, const double* q, float* out, std::size_t count, const StopToken& stop) {
    for (std::size_t i = 0; i < count; ++i)
        if (!(q[i] >= 0.0 && q[i] <= 1.0)) throw std::invalid_argument("quantiles: q must be in [0, 1]");
    if (count == 0) return;

    // count the values by bucket
    std::vector<std::size_t> buckets(kCounts, 0);
    each_key(in, stop, [&](std::uint32_t key) { ++buckets[key >> kLowBits]; });
    std::size_t n = 0;
    for (const std::size_t c : buckets) n += c;
    if (n == 0) {
        std::fill(out, out + count, std::numeric_limits<float>::quiet_NaN());
        return;
    }

    // the bucket of each rank, and the rank within it
    struct Wanted {
        std::size_t bucket, rank;
    };
    std::vector<Wanted> wanted(count);
    std::vector<std::size_t> looked_into;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t rank = static_cast<std::size_t>(std::floor(q[i] * static_cast<double>(n - 1)));
        std::size_t bucket = 0;
        while (rank >= buckets[bucket]) rank -= buckets[bucket++];
        wanted[i] = {bucket, rank};
        looked_into.push_back(bucket);
    }
    std::sort(looked_into.begin(), looked_into.end());
    looked_into.erase(std::unique(looked_into.begin(), looked_into.end()), looked_into.end());

    // count the keys of those buckets by their low bits (the bucket counts
    // now mark them: slot + 1), a few buckets a pass
    std::vector<std::size_t>& slot_of = buckets;
    std::vector<std::size_t> low(std::min(looked_into.size(), kBucketsPerPass) * kCounts);
    for (std::size_t first = 0; first < looked_into.size(); first += kBucketsPerPass) {
        const std::size_t slots = std::min(kBucketsPerPass, looked_into.size() - first);
        std::fill(slot_of.begin(), slot_of.end(), 0);
        for (std::size_t j = 0; j < slots; ++j) slot_of[looked_into[first + j]] = j + 1;
        std::fill(low.begin(), low.end(), 0);
        // any key of this pass, for a bucket that emptied since the first
        std::uint32_t seen = 0;
        bool seen_any = false;
        each_key(in, stop, [&](std::uint32_t key) {
            seen = key;
            seen_any = true;
            if (const std::size_t slot = slot_of[key >> kLowBits]; slot != 0)
                ++low[(slot - 1) * kCounts + (key & kLowMask)];
        });
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t slot = slot_of[wanted[i].bucket];
            if (slot == 0) continue;
            const long long at = index_of_rank(low.data() + (slot - 1) * kCounts, wanted[i].rank);
            if (at >= 0)
                out[i] =
                    value_of(static_cast<std::uint32_t>(wanted[i].bucket << kLowBits) | static_cast<std::uint32_t>(at));
            else
                out[i] = seen_any ? value_of(seen) : std::numeric_limits<float>::quiet_NaN();
        }
    }
}

}  // namespace tensor
