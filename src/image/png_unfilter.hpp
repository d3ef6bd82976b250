#pragma once

#include <cstddef>

namespace tensor::detail {

// Undoes one row's PNG filter in place: `row` holds `size` filtered bytes
// of pixels `bpp` bytes wide (1 to 8), `prior` the row above, unfiltered
// (all zeros for the first row). Returns false for a filter type other
// than 0 to 4.
bool unfilter_row(int filter, unsigned char* row, const unsigned char* prior, std::size_t size, std::size_t bpp);

}  // namespace tensor::detail
