// Coalescent simulations of one node: a random tree of N samples split at the
// root into a subtree A of v samples and a subtree B of N - v, with Poisson
// mutations on its branches.
//
// The draws and the arithmetic of the branch-length buffers follow the
// straightforward algorithm exactly (each interval adds count x length once to
// every class, in interval order); only the bookkeeping is faster. The lineage
// to split is found with a Fenwick tree over the classes instead of a walk,
// and intervals touch only the occupied classes: the other classes would add
// 0.0, which leaves them unchanged.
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
      fenwick_(slots_ + 1, 0),
      fenwick_top_(1),
      occupied_pos_(slots_, -1) {
  while (fenwick_top_ * 2 <= slots_) fenwick_top_ *= 2;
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

void Coalescent::fenwick_add(int slot, std::int64_t delta) {
  for (int i = slot + 1; i <= slots_; i += i & -i) fenwick_[i] += delta;
}

int Coalescent::fenwick_find(std::int64_t target) const {
  int position = 0;
  for (int step = fenwick_top_; step > 0; step >>= 1) {
    int next = position + step;
    if (next <= slots_ && fenwick_[next] < target) {
      position = next;
      target -= fenwick_[next];
    }
  }
  return position;  // 0-based slot of the first prefix sum >= target
}

void Coalescent::add_lineage(int slot) {
  if (count_[slot]++ == 0) {
    occupied_pos_[slot] = static_cast<int>(occupied_.size());
    occupied_.push_back(slot);
  }
  fenwick_add(slot, slot >> 1);
}

void Coalescent::remove_lineage(int slot) {
  if (--count_[slot] == 0) {
    int at = occupied_pos_[slot];
    int last = occupied_.back();
    occupied_[at] = last;
    occupied_pos_[last] = at;
    occupied_.pop_back();
    occupied_pos_[slot] = -1;
  }
  fenwick_add(slot, -(slot >> 1));
}

void Coalescent::add_interval(double length) {
  for (int slot : occupied_) buf_[slot] += count_[slot] * length;
}

// Splits one lineage, chosen with probability proportional to its class;
// S is the sum of the classes of all lineages.
int Coalescent::SplitSize(int S) {
  std::int64_t t = static_cast<std::int64_t>(unirandom() * S) + 1;
  int slot = fenwick_find(t);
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

  // Every lineage is a single sample now: only class 0 is occupied, with
  // weight 0 in the Fenwick tree.
  for (int slot : occupied_) {
    count_[slot] = 0;
    occupied_pos_[slot] = -1;
  }
  occupied_.clear();

  double pairs = v * (v - 1.0) / 2 + (N - v) * (N - v - 1.0) / 2;
  return {static_cast<std::int64_t>(pairs), differences};
}

}  // namespace asap
