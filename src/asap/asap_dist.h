// Pairwise distances between aligned sequences, in the row order of the lower
// triangle: element i(i-1)/2 + j holds d(i, j) for j < i.
#pragma once

#include <cstdint>
#include <vector>

namespace asap {

// `codes` holds n sequences of `length` sites each, sequence after sequence;
// every code lies in 0..255. `out` receives n(n-1)/2 distances. The pairs are
// spread over `threads` threads; the values do not depend on their number.
void pairwise_distances(const std::vector<unsigned char>& codes, int n, int length, double* out,
                        int threads = 1);

}  // namespace asap
