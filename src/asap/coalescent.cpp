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
      occupied_pos_(slots_, -1),
      weighted_(static_cast<std::size_t>(slots_) / 64 + 1, 0),
      top_(-1) {
  occupied_.reserve(slots_);
}

double Coalescent::unirandom() {
  double u;
  do {
    u = host::unif_rand();
  } while (u == 0 || u >= 1);
  return u;
}

double Coalescent::exponentialdev() {
  double u;
  do {
    u = host::unif_rand();
  } while (u == 0);
  return -std::log(u);
}

int Coalescent::find_lineage(std::int64_t t, std::int64_t S) const {
  const std::int64_t above = S - t;
  std::int64_t sum = 0;
  int word = top_ >> 6;
  std::uint64_t bits = weighted_[word] & (~std::uint64_t(0) >> (63 - (top_ & 63)));
  for (;;) {
    while (bits != 0) {
      int bit = 63 - __builtin_clzll(bits);
      int slot = word * 64 + bit;
      sum += static_cast<std::int64_t>(slot >> 1) * count_[slot];
      if (sum > above) return slot;
      bits &= ~(std::uint64_t(1) << bit);
    }
    bits = weighted_[--word];
  }
}

void Coalescent::add_lineage(int slot) {
  if (count_[slot]++ == 0) {
    occupied_pos_[slot] = static_cast<int>(occupied_.size());
    occupied_.push_back(slot);
    if (slot >= 2) {
      weighted_[slot >> 6] |= std::uint64_t(1) << (slot & 63);
      if (slot > top_) top_ = slot;
    }
  }
}

void Coalescent::remove_lineage(int slot) {
  if (--count_[slot] == 0) {
    int at = occupied_pos_[slot];
    int last = occupied_.back();
    occupied_[at] = last;
    occupied_pos_[last] = at;
    occupied_.pop_back();
    occupied_pos_[slot] = -1;
    weighted_[slot >> 6] &= ~(std::uint64_t(1) << (slot & 63));
    if (slot == top_) {
      int word = top_ >> 6;
      while (word >= 0 && weighted_[word] == 0) --word;
      top_ = word < 0 ? -1 : word * 64 + 63 - __builtin_clzll(weighted_[word]);
    }
  }
}

void Coalescent::add_interval(double length) {
  for (int slot : occupied_) buf_[slot] += count_[slot] * length;
}

// Splits one lineage, chosen with probability proportional to its class;
// S is the sum of the classes of all lineages.
int Coalescent::SplitSize(int S) {
  std::int64_t t = static_cast<std::int64_t>(unirandom() * S) + 1;
  int slot = find_lineage(t, S);
  int k = slot >> 1;
  int subtree = slot & 1;
  int s = static_cast<int>(unirandom() * k);
  remove_lineage(slot);
  add_lineage(slot_of(s, subtree));
  add_lineage(slot_of(k - s - 1, subtree));
  return k;
}

Coalescent::Pi Coalescent::RandomPi(int N, double theta, int v) {
  add_lineage(slot_of(v - 1, kSubtreeA));
  add_lineage(slot_of(N - v - 1, kSubtreeB));
  add_interval(exponentialdev());
  for (int i = 3; i <= N; ++i) {
    SplitSize(N - i + 1);
    add_interval(2.0 / (static_cast<double>(i - 1) * i) * exponentialdev());
  }

  // Mutations: a class-k lineage of subtree A separates (k+1)(v-1-k) pairs of
  // A's samples. R draws nothing for a mean of 0, so neither do we.
  std::int64_t differences = 0;
  auto mutate = [&](int subtree, int samples) {
    for (int k = 0; k <= samples; ++k) {
      double& length = buf_[slot_of(k, subtree)];
      double mean = length * theta;
      if (mean > 0) {
        std::int64_t K = static_cast<std::int64_t>(host::rpois(mean));
        differences += K * (k + 1) * static_cast<std::int64_t>(samples - 1 - k);
      }
      length = 0;
    }
  };
  mutate(kSubtreeA, v);
  mutate(kSubtreeB, N - v);

  // Every lineage is a single sample now: only class 0 is occupied, and it
  // weighs nothing.
  for (int slot : occupied_) {
    count_[slot] = 0;
    occupied_pos_[slot] = -1;
  }
  occupied_.clear();

  double pairs = v * (v - 1.0) / 2 + (N - v) * (N - v - 1.0) / 2;
  return {static_cast<std::int64_t>(pairs), differences};
}

}  // namespace asap
