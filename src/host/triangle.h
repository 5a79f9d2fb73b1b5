// Positions in a triangle stored row after row, row r holding r + 1 entries
// (the pairs of samples, the tiles of the pairs): entry k is in row r when
// r(r + 1)/2 <= k < (r + 1)(r + 2)/2.
#pragma once

#include <cmath>
#include <cstddef>

namespace host {

// The row of entry k. The square root gives it up to rounding, which the two
// loops put right.
inline std::size_t triangle_row(std::size_t k) {
  std::size_t r = static_cast<std::size_t>((std::sqrt(8.0 * static_cast<double>(k) + 1) - 1) / 2);
  while (r * (r + 1) / 2 > k) --r;
  while ((r + 1) * (r + 2) / 2 <= k) ++r;
  return r;
}

// The first entry of row r.
inline std::size_t triangle_start(std::size_t r) { return r * (r + 1) / 2; }

}  // namespace host
