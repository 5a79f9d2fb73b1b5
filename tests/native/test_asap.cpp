/*
 * Checks the coalescent simulation, the partition slope and the partition ranking of ASAP. The
 * simulation runs beside a plain re-implementation that scans the occupied range of classes: both
 * start from the same seed and take the same cases in the same order, then their pairs,
 * differences, Poisson means and next uniform draw must be equal. This holds only while both ask
 * for random numbers in the same order, so a change to the draws of one needs the same change in
 * the other. The slope and ranking tests compare with values worked out by hand.
 */
#include "check.h"
#include "stub_hooks.h"

#include "asap/asap.h"
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The simulation read literally: the split walks every class from the
// smallest occupied one, and each interval adds to every class in range.
class LiteralCoalescent {
public:
  explicit LiteralCoalescent(int n) : ca_(2 * n), cb_(2 * n), ba_(2 * n), bb_(2 * n) {}

  asap::Coalescent::Pi RandomPi(int N, double theta, int v) {
    ca_[v - 1] = 1;
    cb_[N - v - 1] = 1;
    smallest_ = std::min(v - 1, N - v - 1);
    largest_ = std::max(v - 1, N - v - 1);
    add_interval(exponentialdev());
    for (int i = 3; i <= N; ++i) {
      // Before this step the sum of k times the count over both groups is N - i + 1: it starts at
      // (v - 1) + (N - v - 1) = N - 2 and each split lowers it by one. A larger S could let the
      // scan in split() end with no class chosen.
      split(N - i + 1);
      add_interval(2.0 / (static_cast<double>(i - 1) * i) * exponentialdev());
    }
    std::int64_t B = 0;
    for (int k = 0; k <= v; ++k) {
      double mean = ba_[k] * theta;
      // A zero mean makes no Poisson call, which keeps the random stream in step when theta is 0
      // or a class was never occupied.
      std::int64_t K = mean > 0 ? static_cast<std::int64_t>(host::rpois(mean)) : 0;
      // A mutation on a lineage with k + 1 of the v leaves separates (k + 1)(v - 1 - k) pairs:
      // with v = 5 and k = 1 that is 2 * 3 = 6. At k = v the factor is negative, but the mean
      // there is 0.
      B += K * (k + 1) * static_cast<std::int64_t>(v - 1 - k);
    }
    for (int k = 0; k <= N - v; ++k) {
      double mean = bb_[k] * theta;
      std::int64_t K = mean > 0 ? static_cast<std::int64_t>(host::rpois(mean)) : 0;
      B += K * (k + 1) * static_cast<std::int64_t>(N - v - 1 - k);
    }
    std::fill(ba_.begin(), ba_.end(), 0.0);
    std::fill(bb_.begin(), bb_.end(), 0.0);
    // After N - 2 splits every lineage is a single leaf, so class 0 is the only one left to clear
    // before the next call.
    ca_[0] = cb_[0] = 0;
    double A = v * (v - 1.0) / 2 + (N - v) * (N - v - 1.0) / 2;
    return {static_cast<std::int64_t>(A), static_cast<double>(B)};
  }

private:
  static double unirandom() {
    double u;
    do u = host::unif_rand(); while (u == 0 || u >= 1);
    return u;
  }
  static double exponentialdev() {
    double u;
    do u = host::unif_rand(); while (u == 0);
    return -std::log(u);
  }
  void add_interval(double length) {
    for (int k = smallest_; k <= largest_; ++k) {
      ba_[k] += ca_[k] * length;
      bb_[k] += cb_[k] * length;
    }
  }
  void split(int S) {
    int t = static_cast<int>(unirandom() * S) + 1;
    int sum = 0, k = smallest_;
    std::vector<int>* counts = nullptr;
    for (; k <= largest_; ++k) {
      sum += k * ca_[k];
      if (sum >= t) { counts = &ca_; break; }
      sum += k * cb_[k];
      if (sum >= t) { counts = &cb_; break; }
    }
    // Class 0 adds nothing to the sum, so k is at least 1 here; s falls in 0..k-1 and the two
    // parts s and k - s - 1 add up to k - 1.
    int s = static_cast<int>(unirandom() * k);
    (*counts)[k]--;
    (*counts)[s]++;
    (*counts)[k - s - 1]++;
    smallest_ = std::min({smallest_, s, k - s - 1});
    while (largest_ > 0 && ca_[largest_] == 0 && cb_[largest_] == 0) --largest_;
  }

  std::vector<int> ca_, cb_;
  std::vector<double> ba_, bb_;
  int smallest_ = 0, largest_ = 0;
};

struct Case {
  int N, v;
  double theta;
};

}  // namespace

TEST_CASE("fast coalescent simulation reproduces the literal one draw for draw") {
  const int n = 300;
  std::vector<Case> cases = {{2, 1, 0.5}, {3, 2, 1.0}, {10, 5, 2.0}, {40, 39, 0.7},
                             {57, 20, 3.0}, {300, 150, 0.05}, {300, 1, 12.0}, {120, 64, 0.0}};
  std::vector<double> means_fast, means_literal;
  std::vector<asap::Coalescent::Pi> fast_results, literal_results;

  stub::seed(12345);
  stub::poisson_means = &means_fast;
  asap::Coalescent fast(n);
  for (int rep = 0; rep < 20; ++rep)
    for (const Case& c : cases) fast_results.push_back(fast.RandomPi(c.N, c.theta, c.v));
  double next_fast = host::unif_rand();

  stub::seed(12345);
  stub::poisson_means = &means_literal;
  LiteralCoalescent literal(n);
  for (int rep = 0; rep < 20; ++rep)
    for (const Case& c : cases) literal_results.push_back(literal.RandomPi(c.N, c.theta, c.v));
  double next_literal = host::unif_rand();
  // The vector is local to this test, so the pointer must not outlive it.
  stub::poisson_means = nullptr;

  CHECK_EQ(fast_results.size(), literal_results.size());
  bool same_results = true;
  for (std::size_t k = 0; k < fast_results.size(); ++k) {
    same_results = same_results && fast_results[k].pairs == literal_results[k].pairs &&
                   fast_results[k].differences == literal_results[k].differences;
  }
  CHECK(same_results);
  CHECK_EQ(means_fast.size(), means_literal.size());
  // The size test comes first so that memcmp cannot read past the shorter vector; comparing bytes
  // demands identical rounding, not just close values.
  CHECK(means_fast.size() == means_literal.size() &&
        std::memcmp(means_fast.data(), means_literal.data(), means_fast.size() * sizeof(double)) == 0);
  CHECK_EQ(next_fast, next_literal);  // the same number of draws
}

TEST_CASE("a node of two leaves makes no split and counts nothing") {
  asap::Coalescent c(4);
  asap::Coalescent::Pi pi = c.RandomPi(2, 1.0, 1);
  CHECK_EQ(pi.pairs, 0);
  CHECK_EQ(pi.differences, 0);
}

TEST_CASE("the slope of a partition") {
  // idx = 0: hi = 0.15, u = 2, x_hi = 0.4, x_lo = 0.1.
  CHECK(std::fabs(asap::calcul_pente(0.1, {0.1, 0.1, 0.4}, 0.5) - 0.3 / (1.5 * 2)) < 1e-15);
  // idx = 1: lo = 0.04, hi = 0.12, u = 2, t = 1, x_hi = 0.3, x_lo = 0.05.
  double w = static_cast<float>(0.2);
  double expected = (0.3 - 0.05) / ((0.3 + 1 + 0.05) * 3);
  CHECK(std::fabs(asap::calcul_pente(0.1, {0.05, 0.1, 0.12, 0.3, 0.31, 0.5}, w) - expected) < 1e-15);
  CHECK_EQ(asap::calcul_pente(0.1, {}, 0.5), 0.0);
  // The upward scan runs off the end: the largest distance stands for x_hi.
  CHECK_EQ(asap::calcul_pente(0.3, {0.3}, 0.5), 0.0);
  double tail = asap::calcul_pente(0.5, {0.1, 0.5}, 0.5);  // lo = 0.05 keeps 0.1 inside: t = 1
  CHECK(std::fabs(tail - (0.5 - 0.1) / ((0.5 + 1 + 0.1) * 2)) < 1e-15);
}

TEST_CASE("ranking breaks ties by probability, then slope, then the previous order") {
  std::vector<asap::asap_partition> parts(4);
  double proba[] = {0.5, 0.1, 0.5, 0.1};
  double slope[] = {0.2, 0.2, 0.3, 0.1};
  for (int k = 0; k < 4; ++k) {
    parts[k].proba = proba[k];
    parts[k].slope = slope[k];
    parts[k].nbgroups = k;  // identifies the record
  }
  asap::rank_partitions(parts, 0.5);
  // proba order: 1, 3, 0, 2 -> rank_proba 1, 2, 3, 4.
  // slope order (from there): 2 (0.3), 1 (0.2), 0 (0.2), 3 (0.1).
  // scores: rec0 (3+3)/2 = 3, rec1 (1+2)/2 = 1.5, rec2 (4+1)/2 = 2.5, rec3 (2+4)/2 = 3.
  int order[4];
  for (int k = 0; k < 4; ++k) order[k] = parts[k].nbgroups;
  CHECK(order[0] == 1 && order[1] == 2);
  CHECK(order[2] == 3 && order[3] == 0);  // equal score 3: proba 0.1 first
  for (int k = 0; k < 4; ++k) CHECK_EQ(parts[k].rank, k + 1);
}
