// Coalescent simulations of one node: a random tree of N samples split at the
// root into a subtree A of v samples and a subtree B of N - v, with Poisson
// mutations on its branches.
//
// The draws and the arithmetic of the branch-length buffers follow the
// straightforward algorithm exactly (each interval adds count x length once to
// every class, in interval order); only the bookkeeping is faster:
// - The lineage to split is the first slot, in slot order, at which the running
//   sum of the weights reaches t. Equivalently it is the last slot at which the
//   sum of the weights from the top down exceeds S - t. Large classes carry
//   most of the weight, so walking the occupied slots from the top (a bit set,
//   word by word) ends after a few steps, and keeping it costs O(1) a split.
//   The bit set and the weights are kept in mirrored slot order, so that the
//   walk goes up through the bits of a word, and each slot's weight (class x
//   lineages) is kept ready.
// - Intervals touch only the occupied classes: the others would add 0.0, which
//   leaves them unchanged.
#include "asap/asap.h"

#include "host/host.h"

#include <cmath>

namespace asap {

namespace {
constexpr int kSubtreeA = 0;
constexpr int kSubtreeB = 1;
int slot_of(int size_class, int subtree) { return 2 * size_class + subtree; }
}  // namespace

Coalescent::Coalescent(int n)
    : slots_(2 * (2 * n - 1)),
      count_(slots_, 0),
      buf_(slots_, 0.0),
      occupied_(slots_),
      occupied_pos_(slots_, -1),
      weight_(slots_, 0),
      weighted_(static_cast<std::size_t>(slots_) / 64 + 1, 0) {}

namespace {

double unirandom() {
  double u;
  do {
    u = host::unif_rand();
  } while (u == 0 || u >= 1);
  return u;
}

double exponentialdev() {
  double u;
  do {
    u = host::unif_rand();
  } while (u == 0);
  return -std::log(u);
}

// The state of one simulation, over the storage of the Coalescent object. The
// pointers are locals so that they stay in registers across the calls into
// R's generator.
struct Lineages {
  int* count;                // lineages per slot
  double* buf;               // branch length per slot
  int* occupied;             // slots with at least one lineage
  int* occupied_pos;         // position in occupied, or -1
  std::int64_t* weight;      // class x lineages, by mirrored slot
  std::uint64_t* weighted;   // bit per occupied slot of class >= 1, by mirrored slot
  int last;                  // the highest slot: mirrored slot m is slot last - m
  int n_occupied = 0;
  int top;                   // mirrored slot of the highest weighted slot, or last + 1

  void add(int slot) {
    if (count[slot]++ == 0) {
      occupied_pos[slot] = n_occupied;
      occupied[n_occupied++] = slot;
      if (slot >= 2) {
        const int m = last - slot;
        weighted[m >> 6] |= std::uint64_t(1) << (m & 63);
        if (m < top) top = m;
      }
    }
    if (slot >= 2) weight[last - slot] += slot >> 1;
  }

  void remove(int slot) {
    if (slot >= 2) weight[last - slot] -= slot >> 1;
    if (--count[slot] == 0) {
      int at = occupied_pos[slot];
      int moved = occupied[--n_occupied];
      occupied[at] = moved;
      occupied_pos[moved] = at;
      occupied_pos[slot] = -1;
      const int m = last - slot;
      weighted[m >> 6] &= ~(std::uint64_t(1) << (m & 63));
      if (m == top) {
        const int words = (last >> 6) + 1;
        int word = top >> 6;
        while (word < words && weighted[word] == 0) ++word;
        top = word < words ? word * 64 + __builtin_ctzll(weighted[word]) : last + 1;
      }
    }
  }

  // The first slot, in slot order, at which the running sum of the weights
  // reaches t; found from the top as the last slot at which the sum of the
  // weights from the top down exceeds S - t. The weights add up to S, so the
  // walk ends.
  int find(std::int64_t t, std::int64_t S) const {
    const std::int64_t above = S - t;
    std::int64_t sum = 0;
    int word = top >> 6;
    std::uint64_t bits = weighted[word];
    for (;;) {
      while (bits != 0) {
        const int m = word * 64 + __builtin_ctzll(bits);
        sum += weight[m];
        if (sum > above) return last - m;
        bits &= bits - 1;
      }
      bits = weighted[++word];
    }
  }

  void add_interval(double length) {
    for (int i = 0; i < n_occupied; ++i) {
      int slot = occupied[i];
      buf[slot] += count[slot] * length;
    }
  }

  // SplitSize: one lineage, chosen with probability proportional to its
  // class, splits in two; S is the sum of the classes of all lineages.
  void split(int S) {
    std::int64_t t = static_cast<std::int64_t>(unirandom() * S) + 1;
    int slot = find(t, S);
    int k = slot >> 1;
    int subtree = slot & 1;
    int s = static_cast<int>(unirandom() * k);
    remove(slot);
    add(slot_of(s, subtree));
    add(slot_of(k - s - 1, subtree));
  }
};

}  // namespace

Coalescent::Pi Coalescent::RandomPi(int N, double theta, int v) {
  Lineages L{count_.data(), buf_.data(), occupied_.data(), occupied_pos_.data(),
             weight_.data(), weighted_.data(), slots_ - 1};
  L.top = L.last + 1;
  L.add(slot_of(v - 1, kSubtreeA));
  L.add(slot_of(N - v - 1, kSubtreeB));
  L.add_interval(exponentialdev());
  for (int i = 3; i <= N; ++i) {
    L.split(N - i + 1);
    L.add_interval(2.0 / (static_cast<double>(i - 1) * i) * exponentialdev());
  }

  // Mutations: a class-k lineage of subtree A separates (k+1)(v-1-k) pairs of
  // A's samples. R draws nothing for a mean of 0, so neither do we.
  double differences = 0;
  double* buf = L.buf;
  auto mutate = [&](int subtree, int samples) {
    for (int k = 0; k <= samples; ++k) {
      double& length = buf[slot_of(k, subtree)];
      double mean = length * theta;
      if (mean > 0) {
        double K = std::trunc(host::rpois(mean));
        differences += K * (static_cast<double>(k + 1) * (samples - 1 - k));
      }
      length = 0;
    }
  };
  mutate(kSubtreeA, v);
  mutate(kSubtreeB, N - v);

  // Every lineage is a single sample now: only class 0 is occupied, and it
  // weighs nothing.
  for (int i = 0; i < L.n_occupied; ++i) {
    count_[L.occupied[i]] = 0;
    occupied_pos_[L.occupied[i]] = -1;
  }

  double pairs = v * (v - 1.0) / 2 + (N - v) * (N - v - 1.0) / 2;
  return {static_cast<std::int64_t>(pairs), differences};
}

}  // namespace asap
