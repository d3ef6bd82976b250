/*
 * Packs a window's gradients into one bit per pixel plus the values of the kept pixels, and
 * unpacks them again. Writing takes one row() call per window row, then finish(), then result();
 * each row is held back until the next arrives, because a candidate below can cause a pixel to be
 * kept. Reading counts the set bits before each row up front, so rows() can start anywhere. Rows
 * are not padded to whole bytes: with 10 columns, row 1 starts at bit 10.
 */
#include "tile_packed.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace halvane::core::tile {

// kept_ has 8 spare bytes that stay 0, so the 8-byte loads in emit() may run past the last column:
// with 10 columns the second load reads bytes 8 to 15 of 18.
CandidateCut::CandidateCut(std::size_t rows, std::size_t cols, Place marked, bool directed, float low)
    : rows_(rows),
      cols_(cols),
      marked_(marked),
      directed_(directed),
      low_(low),
      bits_(new_array1<std::uint8_t>(bytes_of_bits(area(rows, cols)))),
      writer_(bits_.mutable_data()),
      above_(cols, 0),
      here_(cols, 0),
      below_(cols, 0),
      column_(cols, 0),
      kept_(cols + 8, 0),
      pending_values_(cols),
      pending_codes_(directed ? cols : 0) {}

void CandidateCut::row(const float* values, const std::uint8_t* codes, float factor, const Stop& stop) {
    const std::size_t r = next_++;
    if (r % kBand == 0) tensor::stop_if_requested(stop);
    // Locals, so that the byte stores cannot be taken to alias them.
    std::uint8_t* below = below_.data();
    const float low = low_;
    std::fill(below, below + cols_, std::uint8_t{0});
    if (r >= marked_.top && r < marked_.top + marked_.rows) {
        const std::size_t end = marked_.left + marked_.cols;
        // The negated comparison also makes a NaN product a candidate when low is a number.
        for (std::size_t x = marked_.left; x < end; ++x)
            below[x] = static_cast<std::uint8_t>(!(values[x] * factor < low));
    }
    if (r > 0) emit();
    // Rotates the buffers without copying: above_ gets the candidates of row r - 1, here_ those of
    // row r, and below_ the oldest buffer, which the next call clears.
    std::swap(above_, here_);
    std::swap(here_, below_);
    // The row is written only on the next call or in finish(), so it is copied and the caller may
    // reuse its buffers.
    std::memcpy(pending_values_.data(), values, cols_ * sizeof(float));
    if (directed_) std::memcpy(pending_codes_.data(), codes, cols_);
}

void CandidateCut::finish() {
    if (next_ != rows_) throw std::logic_error("a cut ended before its last row");
    if (rows_ != 0) {
        // Nothing lies below the last row; the stale candidates the rotation left in below_ would
        // otherwise spread into it.
        std::fill(below_.begin(), below_.end(), 0);
        emit();
    }
    writer_.finish();
}

void CandidateCut::emit() {
    const std::size_t width = cols_;
    std::uint8_t* kept = kept_.data();
    const std::uint8_t* here = here_.data();
    if (!directed_) {
        std::memcpy(kept, here, width);
    } else if (width != 0) {
        const std::uint8_t* above = above_.data();
        const std::uint8_t* below = below_.data();
        std::uint8_t* column = column_.data();
        // Spreads candidates over their 3 x 3 neighbourhood, first down the columns and then
        // across: a lone candidate at row 5, column 4 keeps columns 3 to 5 of rows 4 to 6.
        for (std::size_t x = 0; x < width; ++x) column[x] = above[x] | here[x] | below[x];
        for (std::size_t x = 1; x + 1 < width; ++x) kept[x] = column[x - 1] | column[x] | column[x + 1];
        kept[0] = column[0] | (width > 1 ? column[1] : 0);
        if (width > 1) kept[width - 1] = column[width - 2] | column[width - 1];
    }
    const float* values = pending_values_.data();
    const std::uint8_t* codes = pending_codes_.data();
    for (std::size_t x = 0; x < width; x += 8) {
        const std::uint64_t word = load8(kept + x);
        const unsigned take = static_cast<unsigned>(std::min<std::size_t>(8, width - x));
        // The mask drops bits past the row's end: with 10 columns the second group has take = 2
        // and mask 0b11.
        writer_.push(gather_bits(word) & ((1u << take) - 1), take);
        if (word == 0) continue;
        for (std::size_t j = x; j < x + take; ++j) {
            if (kept[j] == 0) continue;
            values_.push_back(values[j]);
            if (directed_) codes_.push_back(codes[j]);
        }
    }
}

py::tuple CandidateCut::result() const {
    py::object codes = py::none();
    if (directed_) codes = array_of(codes_);
    return py::make_tuple(bits_, array_of(values_), codes);
}

// Only raw pointers are kept, so the arrays must outlive this object.
Packed::Packed(const Bytes& bits, const py::array_t<float, py::array::c_style>& values,
               const std::optional<Bytes>& codes, std::size_t rows, std::size_t cols)
    : bits_(bits.data()), values_(values.data()), codes_(codes ? codes->data() : nullptr), cols_(cols) {
    if (static_cast<std::size_t>(bits.size()) != bytes_of_bits(area(rows, cols)))
        throw py::value_error("the bits do not match the shape");
    // where each row's values start
    starts_.reserve(rows + 1);
    std::size_t count = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        starts_.push_back(count);
        for (std::size_t i = r * cols; i < (r + 1) * cols;) {
            // Counts a whole byte at once only where it lies entirely in the row. With 20 columns,
            // row 1 covers bits 20 to 39: bits 20 to 23 go one by one, then two full bytes.
            if ((i & 7) == 0 && i + 8 <= (r + 1) * cols) {
                count += static_cast<std::size_t>(__builtin_popcount(bits_[i >> 3]));
                i += 8;
            } else {
                count += bit(bits_, i);
                ++i;
            }
        }
    }
    starts_.push_back(count);
    // rows() indexes the values and codes without bounds checks and relies on this match.
    if (static_cast<std::size_t>(values.size()) != count || (codes && static_cast<std::size_t>(codes->size()) != count))
        throw py::value_error("the values do not match the bits");
}

// Codes may be asked for only if the constructor was given some.
void Packed::rows(std::size_t first, std::size_t count, float* m, std::uint8_t* codes) const {
    std::fill(m, m + count * cols_, 0.0f);
    if (codes != nullptr) std::fill(codes, codes + count * cols_, std::uint8_t{0});
    for (std::size_t r = first; r < first + count; ++r, m += cols_) {
        std::size_t k = starts_[r];
        for (std::size_t x = 0; x < cols_; x += 64) {
            const auto take = static_cast<unsigned>(std::min<std::size_t>(64, cols_ - x));
            // the kept pixels, few as a rule, one set bit at a time
            for (std::uint64_t word = bits64(r * cols_ + x, take); word != 0; word &= word - 1) {
                const auto at = static_cast<std::size_t>(__builtin_ctzll(word));
                m[x + at] = values_[k];
                if (codes != nullptr) codes[(r - first) * cols_ + x + at] = codes_[k];
                ++k;
            }
        }
    }
}

std::uint64_t Packed::bits64(std::size_t i, unsigned count) const {
    const std::size_t byte = i >> 3, shift = i & 7;
    const std::size_t end = bytes_of_bits(i + count);
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, bits_ + byte, std::min<std::size_t>(8, end - byte));
    if (end > byte + 8) high = bits_[byte + 8];
    // A run that starts inside a byte can span nine: for i = 13 and count = 64, low gives 59 bits
    // from byte 1 on and high the last 5 from byte 9. The separate cases for shift 0 and count 64
    // avoid a shift by 64, which is undefined.
    std::uint64_t word = shift == 0 ? low : (low >> shift) | (high << (64 - shift));
    return count == 64 ? word : word & ((std::uint64_t{1} << count) - 1);
}

}  // namespace halvane::core::tile
