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
// values, -0 just below +0: selection then works on 16-bit digits.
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

// The key is found digit by digit, high bits first; small digits keep the
// counts in the first-level cache.
constexpr int kDigitBits[] = {11, 11, 10};

// One order statistic being found: the key bits known so far (the high
// `known` bits of the key) and its rank among the keys that share them.
struct Search {
    std::uint64_t prefix;
    std::size_t rank;
};

}  // namespace

void quantiles(ImageView in, const double* q, float* out, std::size_t count, const StopToken& stop) {
    for (std::size_t i = 0; i < count; ++i)
        if (!(q[i] >= 0.0 && q[i] <= 1.0)) throw std::invalid_argument("quantiles: q must be in [0, 1]");
    if (count == 0) return;

    std::vector<Search> searches(count, Search{0, 0});
    int known = 0;
    for (const int bits : kDigitBits) {
        const int shift = 32 - known - bits;
        // one histogram per distinct prefix (two quantiles share one until they part)
        std::vector<std::uint64_t> prefixes;
        for (const Search& s : searches)
            if (std::find(prefixes.begin(), prefixes.end(), s.prefix) == prefixes.end()) prefixes.push_back(s.prefix);
        const std::size_t digits = std::size_t{1} << bits;
        std::vector<std::size_t> counts(prefixes.size() * digits, 0);
        each_key(in, stop, [&](std::uint32_t key) {
            const std::uint64_t prefix = std::uint64_t{key} >> (shift + bits);
            for (std::size_t j = 0; j < prefixes.size(); ++j)
                if (prefix == prefixes[j]) ++counts[j * digits + ((key >> shift) & (digits - 1))];
        });
        if (known == 0) {
            // the first pass counts every value: now the ranks are known
            std::size_t n = 0;
            for (const std::size_t c : counts) n += c;
            if (n == 0) {
                std::fill(out, out + count, std::numeric_limits<float>::quiet_NaN());
                return;
            }
            for (std::size_t i = 0; i < count; ++i)
                searches[i].rank = static_cast<std::size_t>(std::floor(q[i] * static_cast<double>(n - 1)));
        }
        for (Search& s : searches) {
            const auto j = static_cast<std::size_t>(std::find(prefixes.begin(), prefixes.end(), s.prefix) -
                                                    prefixes.begin());
            const std::size_t* c = counts.data() + j * digits;
            std::uint64_t digit = 0;
            while (s.rank >= c[digit]) s.rank -= c[digit++];
            s.prefix = s.prefix << bits | digit;
        }
        known += bits;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = value_of(static_cast<std::uint32_t>(searches[i].prefix));
}

}  // namespace tensor
