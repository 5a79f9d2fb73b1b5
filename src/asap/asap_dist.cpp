// The proportion of compared sites at which two sequences differ. IUPAC codes
// match every base they include; N, '-' and '+' leave the site out, except that
// '-' against '+' also counts as a difference.
//
// Every byte is first mapped to a small class (A, C, G, T, N, '-', '+', one
// class per two- and three-base IUPAC code, and "other" for everything else,
// U included). One table over pairs of classes then gives each site's
// outcome, so the inner loop is a lookup and an addition.
#include "asap/asap_dist.h"

#include "host/host.h"

#include <array>
#include <cctype>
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

}  // namespace

void pairwise_distances(const std::vector<unsigned char>& codes, int n, int length, double* out) {
  if (n < 2) return;
  std::size_t pairs = static_cast<std::size_t>(n) * (n - 1) / 2;
  if (length <= 0) {
    for (std::size_t k = 0; k < pairs; ++k) out[k] = 1.0;
    return;
  }
  const Tables& t = tables();
  const std::size_t L = static_cast<std::size_t>(length);

  // Each row of the outcome table is pre-offset by its class, so a site costs
  // one load from each sequence and one table load.
  std::vector<unsigned char> cls(codes.size());
  for (std::size_t k = 0; k < codes.size(); ++k) cls[k] = t.site_class[codes[k]];
  std::vector<unsigned short> row_offset(cls.size());
  for (std::size_t k = 0; k < cls.size(); ++k) row_offset[k] = static_cast<unsigned short>(cls[k] * kClassCount);

  const std::uint64_t* outcome = t.outcome.data();
  std::size_t index = 0;
  host::InterruptPacer pacer(1UL << 24);  // sites compared between two looks
  for (int i = 1; i < n; ++i) {
    pacer.tick(static_cast<unsigned long>(i) * L);
    const unsigned short* xi = row_offset.data() + static_cast<std::size_t>(i) * L;
    for (int j = 0; j < i; ++j) {
      const unsigned char* yj = cls.data() + static_cast<std::size_t>(j) * L;
      std::uint64_t counts = 0;
      for (std::size_t s = 0; s < L; ++s) counts += outcome[xi[s] + yj[s]];
      double differences = static_cast<double>(counts & 0xFFFFFFFFu);
      double missing = static_cast<double>(counts >> 32);
      double compared = static_cast<double>(length) - missing;
      out[index++] = compared >= 1 ? differences / compared : 1.0;
    }
  }
}

}  // namespace asap
