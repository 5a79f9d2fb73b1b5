// ASAP: single-linkage agglomeration of samples into candidate partitions,
// each scored by a coalescent test, a recursive group count and a gap slope,
// then ranked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace asap {

// The pairwise distances as the routine receives them: the lower triangle
// read row by row, element i(i-1)/2 + j holding d(i, j) for j < i. The run
// reads them in place and keeps no copy.
struct PairDistances {
  const double* d;
  int n;
  std::size_t count() const { return static_cast<std::size_t>(n) * (n - 1) / 2; }
  static std::size_t index(int i, int j) {  // i != j
    if (i < j) std::swap(i, j);
    return static_cast<std::size_t>(i) * (i - 1) / 2 + static_cast<std::size_t>(j);
  }
  double operator()(int i, int j) const { return d[index(i, j)]; }
};

// A node of the partition tree. Leaves 0..n-1 are the samples; internal nodes
// are numbered from n in their order of creation.
struct tree_node {
  int anc = -1;
  std::vector<int> desc;
  double dist = 0;
  int nb_leaves = 1;
  double sum_all = 0, sum_inter = 0, sum_intra = 0;
  std::int64_t n_all = 0, n_inter = 0, n_intra = 0;
  double pval = -1.0;  // a count while simulating, then a p-value
  bool to_sim = true;
  std::string name;
};

struct asap_partition {
  int nbgroups = 0;
  double dist = 0, d_jump = 0;
  double proba = 0, intra = 0, inter = 0;
  int nbspecRec = 0;
  double slope = 0;
  int rank_proba = 0, rank_slope = 0, rank = 0;
  double asap_score = 0;
};

struct Settings {
  double length;     // sequence length L, the mutation scale
  double threshold;  // p-value at or below which a node is split
  double window;     // relative window of the slope
  double weight;     // weight of the probability rank in the score
};

// Work buffers of the coalescent simulations, shared by all simulations of one
// run. Size classes: a lineage of k+1 samples is of class k; subtree A's entry
// of class k is slot 2k, subtree B's slot 2k+1, so slot order is the order in
// which a split walks the lineages (smallest class first, A before B). A
// lineage of class k weighs k in that walk.
class Coalescent {
public:
  explicit Coalescent(int n);

  // One simulated tree with mutations for a node of N samples whose largest
  // child holds v of them. Returns the number of within-subtree pairs (A) and
  // of pairwise differences within the subtrees (B). B is a whole number kept
  // in double precision: with long sequences and large distances the Poisson
  // counts outgrow 64-bit integers, while below 2^53 a double holds the same
  // value exactly.
  struct Pi {
    std::int64_t pairs;
    double differences;
  };
  Pi RandomPi(int N, double theta, int v);

private:
  int slots_;
  std::vector<int> count_;               // lineages per slot
  std::vector<double> buf_;              // branch length per slot
  std::vector<int> occupied_;            // slots with at least one lineage
  std::vector<int> occupied_pos_;        // position in occupied_, or -1
  std::vector<std::int64_t> weight_;     // class x lineages, by mirrored slot
  std::vector<std::uint64_t> weighted_;  // bit per occupied slot of class >= 1, by mirrored slot
};

// The full run: clustering, simulations, scores and ranking. Returns the
// partitions best first. The distances are numbers of at least 0.
// Draws from the host's generator: the caller holds the RNG state.
std::vector<asap_partition> run(const PairDistances& distances, const Settings& settings);

// The pairs (their row-order indices) by distance, then by the smaller sample,
// then by the larger: the order in which the levels join them. Four bytes a
// pair besides the distances.
std::vector<std::uint32_t> sorted_pairs(const PairDistances& distances);

// The gap slope of a partition at distance c over the sorted pair distances.
double calcul_pente(double c, const std::vector<double>& sorted, double window);

// Orders the partitions by the weighted ranks; assigns rank_proba,
// rank_slope, asap_score and rank.
void rank_partitions(std::vector<asap_partition>& partitions, double weight);

}  // namespace asap
