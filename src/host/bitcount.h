// Counting set bits: one instruction on processors that have it. R builds
// packages for the oldest processor of the platform, where a bit count is a
// dozen instructions, so a kernel is compiled twice, for the plain processor
// and for one with the instruction, and the one that fits runs.
#pragma once

#include <cstdint>

#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
#define SORVATEN_HAVE_POPCNT_TARGET 1
#define SORVATEN_POPCNT_TARGET __attribute__((target("popcnt")))
#else
#define SORVATEN_HAVE_POPCNT_TARGET 0
#define SORVATEN_POPCNT_TARGET
#endif

#if defined(__GNUC__) || defined(__clang__)
#define SORVATEN_INLINE inline __attribute__((always_inline))
#else
#define SORVATEN_INLINE inline
#endif

namespace host {

SORVATEN_INLINE int bit_count(std::uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_popcountll(x);
#else
  int c = 0;
  for (; x; x &= x - 1) ++c;
  return c;
#endif
}

// The position of the lowest set bit of x, which is not 0.
SORVATEN_INLINE int lowest_bit(std::uint64_t x) {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_ctzll(x);
#else
  int bit = 0;
  while (!((x >> bit) & 1)) ++bit;
  return bit;
#endif
}

// Whether this processor counts bits in one instruction.
inline bool fast_bit_count() {
#if SORVATEN_HAVE_POPCNT_TARGET
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace host
