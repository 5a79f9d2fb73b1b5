// The proportion of compared sites at which two sequences differ. IUPAC codes
// match every base they include; N, '-' and '+' leave the site out, except that
// '-' against '+' also counts as a difference.
//
// Every byte is first mapped to a small class (A, C, G, T, N, '-', '+', one
// class per two- and three-base IUPAC code, and "other" for everything else,
// U included). One table over pairs of classes gives each site's outcome; the
// pair loop counts with bit sets (below) and asks the table only where the bit
// sets cannot answer.
#include "asap/asap_dist.h"

#include "host/bitcount.h"
#include "host/host.h"
#include "host/parallel.h"
#include "host/triangle.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>

namespace asap {
namespace {

enum SiteClass : unsigned char {
  kA, kC, kG, kT, kN, kGap, kPlus, kR, kY, kM, kK, kS, kW, kB, kD, kH, kV, kOther, kClassCount
};

// The character each class stands for, used to build the outcome table from
// the comparison rules themselves.
constexpr char kClassChar[kClassCount] = {'A', 'C', 'G', 'T', 'N', '-', '+', 'R', 'Y',
                                          'M', 'K', 'S', 'W', 'B', 'D', 'H', 'V', '?'};

bool is_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }
bool is_missing(char c) { return c == 'N' || c == '-' || c == '+'; }

// The ambiguity codes that include base b.
bool includes(char code, char b) {
  const char* with = "";
  switch (b) {
    case 'A': with = "RWMDHV"; break;
    case 'C': with = "YSMBHV"; break;
    case 'G': with = "RSKBDV"; break;
    case 'T': with = "YWKBDH"; break;
  }
  return code != '\0' && std::strchr(with, code) != nullptr;
}

bool complementary(char x, char y) {
  auto pair_is = [&](char p, char q) { return (x == p && y == q) || (x == q && y == p); };
  return pair_is('M', 'K') || pair_is('R', 'Y') || pair_is('W', 'S');
}

struct Outcome {
  bool difference;
  bool missing;
};

// The comparison rules for two upper-case characters, first rule that applies.
Outcome compare(char x, char y) {
  if (is_missing(x) || is_missing(y)) {
    bool gap_plus = (x == '-' && y == '+') || (x == '+' && y == '-');
    return {gap_plus, true};
  }
  if (is_base(x) && is_base(y)) return {x != y, false};
  if (is_base(x) || is_base(y)) {
    char b = is_base(x) ? x : y;
    char other = is_base(x) ? y : x;
    return {!includes(other, b), false};
  }
  return {complementary(x, y), false};
}

struct Tables {
  std::array<unsigned char, 256> site_class;
  // Low 32 bits count a difference, high 32 bits a missing site.
  std::array<std::uint64_t, kClassCount * kClassCount> outcome;

  Tables() {
    for (int code = 0; code < 256; ++code) {
      int upper = std::toupper(code) & 0xFF;
      unsigned char cls = kOther;
      for (int c = 0; c < kOther; ++c) {
        if (kClassChar[c] == upper) cls = static_cast<unsigned char>(c);
      }
      site_class[code] = cls;
    }
    for (int x = 0; x < kClassCount; ++x) {
      for (int y = 0; y < kClassCount; ++y) {
        Outcome o = compare(kClassChar[x], kClassChar[y]);
        outcome[x * kClassCount + y] =
            (o.difference ? 1u : 0u) | (static_cast<std::uint64_t>(o.missing ? 1u : 0u) << 32);
      }
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

// ---- bit sets ---------------------------------------------------------------

// A sequence as bit sets, 64 sites per word: for each base, the sites whose
// character may stand for it (an ambiguity code is the union of its bases),
// the missing sites (N, "-", "+"), and the special sites ("+" and the
// characters of no class, which the bit sets alone would get wrong). A pair
// differs at a site where the two sets share no base. N, "-" and "+" stand for
// every base, so they never differ there; "+" against "-" is corrected from
// the outcome table, as is every site where a special character sits. Sites
// past the end stand for every base.
struct BitSequences {
  std::size_t words = 0;
  std::size_t length = 0;
  std::vector<std::uint64_t> bases;        // sequence s, word w, base b at (s * words + w) * 4 + b
  std::vector<std::uint64_t> missing;      // sequence s, word w at s * words + w
  std::vector<std::uint64_t> special;      // the same
  std::vector<int> missing_count;          // per sequence
  std::vector<unsigned char> has_special;  // per sequence
  const unsigned char* codes = nullptr;    // the input characters, sequence after sequence (not a copy)

  const std::uint64_t* bases_of(int s) const { return bases.data() + static_cast<std::size_t>(s) * words * 4; }
  const std::uint64_t* missing_of(int s) const { return missing.data() + static_cast<std::size_t>(s) * words; }
  const std::uint64_t* special_of(int s) const { return special.data() + static_cast<std::size_t>(s) * words; }
  const unsigned char* codes_of(int s) const { return codes + static_cast<std::size_t>(s) * length; }
};

unsigned char base_set(int cls) {
  switch (cls) {
    case kA: return 1;
    case kC: return 2;
    case kG: return 4;
    case kT: return 8;
    case kR: return 1 | 4;
    case kY: return 2 | 8;
    case kM: return 1 | 2;
    case kK: return 4 | 8;
    case kS: return 2 | 4;
    case kW: return 1 | 8;
    case kB: return 2 | 4 | 8;
    case kD: return 1 | 4 | 8;
    case kH: return 1 | 2 | 8;
    case kV: return 1 | 2 | 4;
    case kN: case kGap: case kPlus: return 15;
    default: return 0;
  }
}

BitSequences bit_sequences(const std::vector<unsigned char>& codes, int n, std::size_t L) {
  const Tables& t = tables();
  BitSequences seqs;
  seqs.words = (L + 63) / 64;
  seqs.length = L;
  const std::size_t W = seqs.words, N = static_cast<std::size_t>(n);
  seqs.bases.assign(N * W * 4, 0);
  seqs.missing.assign(N * W, 0);
  seqs.special.assign(N * W, 0);
  seqs.missing_count.assign(N, 0);
  seqs.has_special.assign(N, 0);
  seqs.codes = codes.data();
  for (std::size_t s = 0; s < N; ++s) {
    std::uint64_t* bases = seqs.bases.data() + s * W * 4;
    for (std::size_t k = 0; k < W * 64; ++k) {
      const std::uint64_t bit = std::uint64_t(1) << (k % 64);
      const std::size_t w = k / 64;
      if (k >= L) {
        for (int b = 0; b < 4; ++b) bases[w * 4 + b] |= bit;
        continue;
      }
      const unsigned char c = t.site_class[codes[s * L + k]];
      const unsigned char set = base_set(c);
      for (int b = 0; b < 4; ++b)
        if (set & (1u << b)) bases[w * 4 + b] |= bit;
      if (c == kN || c == kGap || c == kPlus) {
        seqs.missing[s * W + w] |= bit;
        ++seqs.missing_count[s];
      }
      if (c == kPlus || c == kOther) {
        seqs.special[s * W + w] |= bit;
        seqs.has_special[s] = 1;
      }
    }
  }
  return seqs;
}

SORVATEN_INLINE std::uint64_t shared_bases(const std::uint64_t* x, const std::uint64_t* y) {
  return (x[0] & y[0]) | (x[1] & y[1]) | (x[2] & y[2]) | (x[3] & y[3]);
}

// The sites of a pair where the bit sets answer differently from the rules,
// corrected one by one.
int special_correction(const BitSequences& seqs, int i, int j) {
  const std::uint64_t *xs = seqs.special_of(i), *ys = seqs.special_of(j);
  const std::uint64_t *xb = seqs.bases_of(i), *yb = seqs.bases_of(j);
  const unsigned char *ci = seqs.codes_of(i), *cj = seqs.codes_of(j);
  const Tables& t = tables();
  int correction = 0;
  for (std::size_t w = 0; w < seqs.words; ++w) {
    std::uint64_t sites = xs[w] | ys[w];
    if (!sites) continue;
    const std::uint64_t shared = shared_bases(xb + w * 4, yb + w * 4);
    for (; sites; sites &= sites - 1) {
      const int bit = host::lowest_bit(sites);
      const std::size_t k = w * 64 + static_cast<std::size_t>(bit);
      const int counted = static_cast<int>((~shared >> bit) & 1);
      const int rule = static_cast<int>(t.outcome[t.site_class[ci[k]] * kClassCount + t.site_class[cj[k]]] & 1);
      correction += rule - counted;
    }
  }
  return correction;
}

int missing_sites(const BitSequences& seqs, int i, int j) {
  const int mi = seqs.missing_count[static_cast<std::size_t>(i)], mj = seqs.missing_count[static_cast<std::size_t>(j)];
  if (mi == 0 || mj == 0) return mi + mj;
  const std::uint64_t *x = seqs.missing_of(i), *y = seqs.missing_of(j);
  int count = 0;
  for (std::size_t w = 0; w < seqs.words; ++w) count += host::bit_count(x[w] | y[w]);
  return count;
}

// Pairs are cut into tiles of kTile x kTile sequences, small enough for the
// two sets of rows to stay in cache, many enough to spread over the threads.
constexpr int kTile = 96;

struct Tile {
  int i0, i1, j0, j1;
};

Tile tile_of(std::size_t index, int n) {
  // tiles (r, c) with c <= r, row after row
  const std::size_t r = host::triangle_row(index);
  const std::size_t c = index - host::triangle_start(r);
  const int i0 = static_cast<int>(r) * kTile, j0 = static_cast<int>(c) * kTile;
  return {i0, std::min(n, i0 + kTile), j0, std::min(n, j0 + kTile)};
}

// Sites whose bit sets share no base, for sequence i against four sequences
// at once (each word of i is loaded once for the four).
SORVATEN_INLINE void unshared4(const BitSequences& seqs, int i, int j, int* out) {
  const std::size_t W = seqs.words;
  const std::uint64_t* x = seqs.bases_of(i);
  const std::uint64_t *y0 = seqs.bases_of(j), *y1 = seqs.bases_of(j + 1), *y2 = seqs.bases_of(j + 2),
                      *y3 = seqs.bases_of(j + 3);
  int s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  for (std::size_t w = 0; w < W * 4; w += 4) {
    s0 += host::bit_count(shared_bases(x + w, y0 + w));
    s1 += host::bit_count(shared_bases(x + w, y1 + w));
    s2 += host::bit_count(shared_bases(x + w, y2 + w));
    s3 += host::bit_count(shared_bases(x + w, y3 + w));
  }
  const int sites = static_cast<int>(W * 64);
  out[0] = sites - s0;
  out[1] = sites - s1;
  out[2] = sites - s2;
  out[3] = sites - s3;
}

SORVATEN_INLINE int unshared1(const BitSequences& seqs, int i, int j) {
  const std::uint64_t *x = seqs.bases_of(i), *y = seqs.bases_of(j);
  int s = 0;
  for (std::size_t w = 0; w < seqs.words * 4; w += 4) s += host::bit_count(shared_bases(x + w, y + w));
  return static_cast<int>(seqs.words * 64) - s;
}

SORVATEN_INLINE void tile_distances(const BitSequences& seqs, const Tile& t, int length, double* out) {
  for (int i = std::max(t.i0, 1); i < t.i1; ++i) {
    double* row = out + static_cast<std::size_t>(i) * (i - 1) / 2;
    const int end = std::min(t.j1, i);
    int j = t.j0;
    int unshared[4];
    for (; j < end; j += 4) {
      const int m = std::min(4, end - j);
      if (m == 4) {
        unshared4(seqs, i, j, unshared);
      } else {
        for (int k = 0; k < m; ++k) unshared[k] = unshared1(seqs, i, j + k);
      }
      for (int k = 0; k < m; ++k) {
        int differences = unshared[k];
        if (seqs.has_special[static_cast<std::size_t>(i)] | seqs.has_special[static_cast<std::size_t>(j + k)])
          differences += special_correction(seqs, i, j + k);
        const double compared = static_cast<double>(length) - missing_sites(seqs, i, j + k);
        row[j + k] = compared >= 1 ? static_cast<double>(differences) / compared : 1.0;
      }
    }
  }
}

SORVATEN_POPCNT_TARGET void tile_distances_popcnt(const BitSequences& seqs, const Tile& t, int length,
                                                  double* out) {
  tile_distances(seqs, t, length, out);
}
void tile_distances_plain(const BitSequences& seqs, const Tile& t, int length, double* out) {
  tile_distances(seqs, t, length, out);
}

}  // namespace

void pairwise_distances(const std::vector<unsigned char>& codes, int n, int length, double* out, int threads) {
  if (n < 2) return;
  std::size_t pairs = static_cast<std::size_t>(n) * (n - 1) / 2;
  if (length <= 0) {
    for (std::size_t k = 0; k < pairs; ++k) out[k] = 1.0;
    return;
  }
  const BitSequences seqs = bit_sequences(codes, n, static_cast<std::size_t>(length));
  const bool popcnt = host::fast_bit_count();
  const std::size_t row_tiles = static_cast<std::size_t>((n + kTile - 1) / kTile);
  host::for_each_block(row_tiles * (row_tiles + 1) / 2, threads, [&](std::size_t b, int) {
    const Tile t = tile_of(b, n);
    if (popcnt)
      tile_distances_popcnt(seqs, t, length, out);
    else
      tile_distances_plain(seqs, t, length, out);
  });
}

}  // namespace asap
