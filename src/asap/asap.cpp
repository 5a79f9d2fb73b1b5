// The ASAP run: samples are joined by single linkage, one level per distinct
// distance; every level that joins something yields a partition, whose new
// groups become nodes of the partition tree. Each partition gets a coalescent
// probability, a recursive group count and a gap slope, and the partitions are
// finally ranked by a weighted sum of the probability and slope ranks.
#include "asap/asap.h"

#include "host/host.h"
#include "host/r_compat.h"
#include "host/triangle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace asap {

namespace {

// Consistency failures: the diagnostic goes to the discard stream and the call
// ends with the internal-error message.
[[noreturn]] void asap_fail(int code, const std::string& text) {
  if (std::FILE* out = r_compat_get_null_stream()) std::fputs(text.c_str(), out);
  r_compat_exit(code);
}

double as_single(double x) { return static_cast<double>(static_cast<float>(x)); }

// Mean in single precision, as the level statistics are kept; 0 when empty.
double single_mean(double sum, std::int64_t count) {
  if (count == 0) return 0;
  return static_cast<double>(static_cast<float>(sum) / static_cast<float>(count));
}

// The children of a group at the current level: sizes and group numbers.
struct strucompo {
  std::vector<int> effcompo;
  std::vector<int> idcompo;
};

// The pair at row-order index k: k = b(b-1)/2 + a with a < b.
void pair_of(std::size_t k, int& a, int& b) {
  const std::size_t row = host::triangle_row(k);  // row b - 1 holds the b pairs (., b)
  b = static_cast<int>(row + 1);
  a = static_cast<int>(k - host::triangle_start(row));
}

// The sorted pair distances, read through the sorted pair order.
struct SortedDistances {
  const PairDistances* distances;
  const std::vector<std::uint32_t>* order;
  double operator[](std::size_t k) const { return distances->d[(*order)[k]]; }
  std::size_t size() const { return order->size(); }
};

template <typename Sorted>
double slope(double c, const Sorted& D, double w);

class Agglomeration {
public:
  Agglomeration(const PairDistances& distances, const Settings& settings);
  std::vector<asap_partition> do_agglutine();

private:
  double M(int i, int j) const { return distances_(i, j); }
  bool agglutine(int i, int j);
  void clearalltab();
  std::vector<int> from_compo_to_tree(double c);
  void newStatCoal(int P, const std::vector<int>& new_nodes, double level_mean, double cum_mean);
  int specie_node_recurse(int node) const;
  int compo_rspecie(int P) const;

  int n_;
  Settings settings_;
  PairDistances distances_;
  std::vector<std::uint32_t> order_;  // the pairs by distance, then a, then b

  // Group bookkeeping: a group is named by its smallest sample.
  int nb_comp_;
  std::vector<int> node_compid_;
  std::vector<int> n_in_comp_;
  std::vector<std::vector<int>> n_incomp_;
  std::vector<double> Sall_in_comp_;
  std::vector<int> n_inaltered_comp_;
  std::vector<char> altered_;
  std::vector<strucompo> strucompo_;

  std::vector<tree_node> zenode_;
  int next_node_;
  std::vector<int> node_of_;
  std::vector<asap_partition> partitions_;

  double level_sum_ = 0, cum_sum_ = 0;
  std::int64_t level_count_ = 0, cum_count_ = 0;

  Coalescent coalescent_;
};

Agglomeration::Agglomeration(const PairDistances& distances, const Settings& settings)
    : n_(distances.n),
      settings_(settings),
      distances_(distances),
      order_(sorted_pairs(distances)),
      nb_comp_(distances.n),
      node_compid_(distances.n),
      n_in_comp_(distances.n, 1),
      n_incomp_(distances.n),
      Sall_in_comp_(distances.n, 0.0),
      altered_(distances.n, 0),
      strucompo_(distances.n),
      zenode_(2 * distances.n - 1),
      next_node_(distances.n),
      node_of_(distances.n),
      coalescent_(distances.n) {
  const int n = n_;
  for (int g = 0; g < n; ++g) {
    node_compid_[g] = g;
    n_incomp_[g].reserve(1);
    n_incomp_[g].push_back(g);
    strucompo_[g].effcompo.assign(1, 1);
    strucompo_[g].idcompo.assign(1, g);
    node_of_[g] = g;
    char label[16];
    r_compat_sprintf(label, sizeof label, "s%d", g + 1);
    zenode_[g].name = label;
  }
  partitions_.reserve(static_cast<std::size_t>(n));
}

// Joins the groups of samples i and j; false if they already are one group.
bool Agglomeration::agglutine(int i, int j) {
  int ci = node_compid_[i], cj = node_compid_[j];
  if (ci == cj) return false;
  int K = std::min(ci, cj), X = std::max(ci, cj);

  Sall_in_comp_[K] += Sall_in_comp_[X];
  for (int k : n_incomp_[K]) {
    for (int x : n_incomp_[X]) {
      double d = M(k, x);
      level_sum_ += d;
      Sall_in_comp_[K] += d;
    }
  }
  level_count_ += static_cast<std::int64_t>(n_incomp_[K].size()) * n_incomp_[X].size();

  for (int x : n_incomp_[X]) node_compid_[x] = K;
  n_incomp_[K].insert(n_incomp_[K].end(), n_incomp_[X].begin(), n_incomp_[X].end());
  std::vector<int>().swap(n_incomp_[X]);

  if (!altered_[K]) {
    n_inaltered_comp_.push_back(K);
    altered_[K] = 1;
  }
  if (altered_[X]) {
    n_inaltered_comp_.erase(std::find(n_inaltered_comp_.begin(), n_inaltered_comp_.end(), X));
    altered_[X] = 0;
  }

  strucompo& into = strucompo_[K];
  strucompo& from = strucompo_[X];
  into.effcompo.insert(into.effcompo.end(), from.effcompo.begin(), from.effcompo.end());
  into.idcompo.insert(into.idcompo.end(), from.idcompo.begin(), from.idcompo.end());
  from.effcompo.clear();
  from.idcompo.clear();

  --nb_comp_;
  n_in_comp_[K] += n_in_comp_[X];
  n_in_comp_[X] = 0;
  return true;
}

// Ends a level: every changed group is again its own single child.
void Agglomeration::clearalltab() {
  for (int g : n_inaltered_comp_) {
    if (g < 0) asap_fail(1, "this is the end of the world: negative value saved\n");
    strucompo& s = strucompo_[g];
    s.effcompo.assign(1, n_in_comp_[g]);
    s.idcompo.assign(1, g);
    altered_[g] = 0;
  }
  n_inaltered_comp_.clear();
}

// One tree node per group changed at this level, in the order the groups
// entered the changed list. Returns the new node numbers.
std::vector<int> Agglomeration::from_compo_to_tree(double c) {
  std::vector<int> created;
  created.reserve(n_inaltered_comp_.size());
  for (int G : n_inaltered_comp_) {
    const strucompo& s = strucompo_[G];
    if (n_in_comp_[G] < 2) asap_fail(1, "comp to tree: this should never happen !\n");
    if (next_node_ > 2 * n_ - 2) asap_fail(1, "not enough nodes?????\n");
    int id = next_node_++;
    tree_node& node = zenode_[id];
    node.desc.reserve(s.idcompo.size());
    node.nb_leaves = 0;
    for (std::size_t j = 0; j < s.idcompo.size(); ++j) {
      int g = s.idcompo[j];
      if (g < 0 || g > 2 * n_ - 2) asap_fail(1, host::format(" node:%d (j=%d c1=%d)PB\n", g, static_cast<int>(j), G));
      int child = node_of_[g];
      if (child < 0 || child > 2 * n_ - 2) {
        asap_fail(1, host::format(" node:%d (j=%d c1=%d)PB\n", child, static_cast<int>(j), G));
      }
      node.desc.push_back(child);
      zenode_[child].anc = id;
      node.nb_leaves += zenode_[child].nb_leaves;
    }
    node.dist = c;
    for (int member : n_incomp_[G]) node_of_[member] = id;

    std::int64_t size = n_in_comp_[G];
    node.sum_all = Sall_in_comp_[G];
    node.n_all = size * (size - 1) / 2;
    std::int64_t squares = 0;
    for (int e : s.effcompo) squares += static_cast<std::int64_t>(e) * e;
    node.n_inter = (size * size - squares) / 2;
    node.n_intra = node.n_all - node.n_inter;
    double intra = 0;
    for (int child : node.desc) intra += zenode_[child].desc.empty() ? 0.0 : zenode_[child].sum_all;
    node.sum_intra = intra;
    node.sum_inter = node.sum_all - node.sum_intra;
    created.push_back(id);
  }
  return created;
}

// The coalescent test of partition P: every node formed at the level gets a
// p-value, the partition its probability.
void Agglomeration::newStatCoal(int P, const std::vector<int>& new_nodes, double level_mean,
                                double cum_mean) {
  asap_partition& part = partitions_[P];
  double intra_sum = 0;
  std::int64_t intra_pairs = 0;
  for (int g : n_inaltered_comp_) {
    if (n_incomp_[g].empty() || n_incomp_[g][0] < 0) {
      asap_fail(1, host::format("***** bug*** comp %d seq %d PB seq=-1<br>", g, -1));
    }
  }
  for (int id : new_nodes) {
    tree_node& node = zenode_[id];
    node.pval = node.n_intra > 0 ? 0.0 : 1.0;
    intra_sum += node.sum_intra;
    intra_pairs += node.n_intra;
  }
  if (P == 0) {
    part.proba = 1.0;
    return;
  }

  const double L = settings_.length;
  const int nodes = static_cast<int>(new_nodes.size());
  struct Sim {
    int N, v;
    double theta, intra_mean;
  };
  std::vector<Sim> sims(nodes);
  for (int k = 0; k < nodes; ++k) {
    const tree_node& node = zenode_[new_nodes[k]];
    int v = 0;
    for (int child : node.desc) v = std::max(v, zenode_[child].nb_leaves);
    double inter_mean = node.sum_inter / node.n_inter;
    double intra_mean = node.n_intra > 0 ? node.sum_intra / node.n_intra : 0;
    int N = node.nb_leaves;
    sims[k] = {N, v, inter_mean * L * N / (2 * (N - 1)) * 0.5, intra_mean};
  }

  const double observed = L * cum_mean;
  double count = 0;  // the partition's count, then its probability
  long replicates_counted = 0;
  int stopped = 0;
  long budget = 500;
  long r = 0;
  for (;; ++r) {
    if ((r & 1023) == 1023) host::check_interrupt();
    double sum_pairs = 0, sum_differences = 0;
    for (int k = 0; k < nodes; ++k) {
      tree_node& node = zenode_[new_nodes[k]];
      if (!node.to_sim) continue;
      const Sim& sim = sims[k];
      Coalescent::Pi pi = coalescent_.RandomPi(sim.N, sim.theta, sim.v);
      double sim_mean = pi.pairs != 0 ? static_cast<double>(pi.differences) / pi.pairs : 0;
      if (node.n_intra > 0 && sim.intra_mean * L >= sim_mean - 0.0001) node.pval += 1;
      sum_pairs += pi.pairs;
      sum_differences += pi.differences;
      if (r >= 500 && count >= 50 && node.pval >= 50) {
        node.to_sim = false;
        if (node.pval + 1 > r + 2) {
          r_compat_printf("PB pval:%f k: %ld curent_node:%d ", node.pval, r, new_nodes[k]);
          r_compat_exit(54);
        }
        node.pval = (node.pval + 1) / (r + 2);
        ++stopped;
      }
    }
    if (stopped == 0) {
      double simulated = ((cum_sum_ - intra_sum) * L + sum_differences) /
                         (static_cast<double>(cum_count_ - intra_pairs) + sum_pairs);
      if (observed >= simulated - 0.0001) count += 1;
      replicates_counted = r + 1;
    }
    // Once every node has stopped, the remaining replicates draw nothing and
    // change nothing.
    if (stopped == nodes) break;
    budget = std::min(2 * budget, 100000L);
    if (r + 1 >= budget) break;
  }
  const long R = r + 1;
  for (int id : new_nodes) {
    tree_node& node = zenode_[id];
    if (node.to_sim && node.n_intra > 0) node.pval = (node.pval + 1) / (R + 1);
  }
  part.proba = (count + 1) / (replicates_counted + 1);
  if (part.proba > 1 || part.proba < 0) r_compat_printf("PB %d %f\n", P, part.proba);
  part.inter = level_mean;
  part.intra = cum_mean;
}

// Groups at and below a node: a node is split into its children while its
// p-value is at most the threshold. Iterative, as the tree can be as deep as
// the number of samples.
int Agglomeration::specie_node_recurse(int root) const {
  int groups = 0;
  std::vector<int> stack{root};
  while (!stack.empty()) {
    const tree_node& node = zenode_[stack.back()];
    stack.pop_back();
    if (!node.desc.empty() && settings_.threshold >= node.pval) {
      stack.insert(stack.end(), node.desc.begin(), node.desc.end());
    } else {
      ++groups;
    }
  }
  return groups;
}

int Agglomeration::compo_rspecie(int P) const {
  const asap_partition& part = partitions_[P];
  int groups = 0;
  for (int g = 0; g < n_; ++g) {
    if (n_in_comp_[g] == 0) continue;
    int id = node_of_[g];
    const tree_node& node = zenode_[id];
    if (node.dist == part.dist) {
      for (int child : node.desc) groups += specie_node_recurse(child);
    } else {
      groups += specie_node_recurse(id);
    }
  }
  int floor = P == 0 ? n_ : partitions_[P - 1].nbgroups;
  return std::max(groups, floor);
}

std::vector<asap_partition> Agglomeration::do_agglutine() {
  const std::size_t total = order_.size();
  const SortedDistances sorted{&distances_, &order_};
  std::size_t t = 0;
  host::InterruptPacer pacer(1UL << 22);  // pairs between two looks
  constexpr std::size_t kAhead = 32;
  while (t < total) {
    const double c = sorted[t];
    int joins = 0;
    while (t < total && sorted[t] == c) {
      // the distances are read in sorted order, far apart in memory
      if (t + kAhead < total) __builtin_prefetch(distances_.d + order_[t + kAhead]);
      int a, b;
      pair_of(order_[t], a, b);
      joins += agglutine(a, b);
      ++t;
      pacer.tick();
    }
    if (joins > 0) {
      const int P = static_cast<int>(partitions_.size());
      partitions_.emplace_back();
      asap_partition& part = partitions_.back();
      part.dist = c;
      part.d_jump = ((P == 0 ? 0.0 : partitions_[P - 1].dist) + c) / 2;
      part.nbgroups = nb_comp_;
      if (n_inaltered_comp_.empty()) asap_fail(1, "Should not happen...*bug*\n");
      std::vector<int> new_nodes = from_compo_to_tree(c);

      double level_mean = single_mean(level_sum_, level_count_);
      double cum_mean = single_mean(cum_sum_, cum_count_);
      newStatCoal(P, new_nodes, level_mean, cum_mean);
      partitions_[P].nbspecRec = compo_rspecie(P);
      partitions_[P].slope = slope(c, sorted, settings_.window);

      cum_sum_ += level_sum_;
      cum_count_ += level_count_;
      host::check_interrupt();
    }
    level_sum_ = 0;
    level_count_ = 0;
    clearalltab();
  }
  return std::move(partitions_);
}

// The slope around distance c: the width of the gap between the first
// distance above the window (1 + w)c and the last below (1 - w) times the
// distance preceding c, relative to their size and to the number of pair
// distances inside.
template <typename Sorted>
double slope(double c, const Sorted& D, double w) {
  const std::size_t K = D.size();
  if (K == 0) return 0;
  // the first position whose distance is at least (for `below`: not below) x
  auto first_where = [&D](std::size_t lo, std::size_t hi, auto outside) {
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (outside(D[mid])) lo = mid + 1; else hi = mid;
    }
    return lo;
  };
  const std::size_t idx = first_where(0, K, [c](double x) { return x < c; });
  const double lo = (1 - w) * D[idx == 0 ? 0 : idx - 1];
  const double hi = (1 + w) * c;

  // Upward: the pairs from idx on with distance <= hi. When every distance to
  // the end of the list is inside the window there is no distance above it;
  // the largest distance then stands for x_hi, so the missing upper side adds
  // nothing to the gap.
  const std::size_t top = first_where(idx, K, [hi](double x) { return x <= hi; });
  const std::size_t u = top - idx;
  const double x_hi = top < K ? D[top] : D[K - 1];

  // Downward: from idx towards 0 while the distance is >= lo, never past 0.
  std::size_t t = 0;
  double x_lo = D[0];
  if (idx > 0) {
    const std::size_t below = first_where(0, idx + 1, [lo](double x) { return !(x >= lo); });
    t = below == 0 ? idx : idx - (below - 1);
    x_lo = D[idx - t];
  }
  if (u + t == 0) return 0;
  return (x_hi - x_lo) / ((x_hi + 1 + x_lo) * static_cast<double>(u + t));
}

}  // namespace

double calcul_pente(double c, const std::vector<double>& D, double w) { return slope(c, D, w); }

// The sort key of a distance: its bits, which order numbers of at least 0 as
// the numbers themselves (-0 counts as 0).
static std::uint64_t distance_key(double d) {
  if (d == 0) return 0;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

// A bucket sort: the pairs are counted into buckets of neighbouring keys
// (zero apart, the others spread evenly between the smallest and the largest
// key), placed into their buckets in the order (a, b), and each bucket whose
// keys are not all equal is sorted stably by key. Buckets are narrow enough
// that distinct distances of real data seldom share one.
std::vector<std::uint32_t> sorted_pairs(const PairDistances& distances) {
  const std::size_t N = distances.count();
  const int n = distances.n;
  // The pairs are scattered into their buckets all over this vector: it is
  // asked for huge pages before its first touch.
  std::vector<std::uint32_t> order;
  order.reserve(N);
  host::prefer_huge_pages(order.data(), N * sizeof(std::uint32_t));
  order.resize(N);
  if (N == 0) return order;
  const double* d = distances.d;
  std::uint64_t least = ~std::uint64_t(0), most = 0;
  for (std::size_t k = 0; k < N; ++k) {
    const std::uint64_t key = distance_key(d[k]);
    if (key == 0) continue;
    least = std::min(least, key);
    most = std::max(most, key);
  }
  const std::size_t target = std::min<std::size_t>(std::size_t(1) << 22, N / 4 + 1);
  int shift = 0;
  while (least <= most && ((most - least) >> shift) >= target) ++shift;
  const std::size_t buckets = least <= most ? static_cast<std::size_t>((most - least) >> shift) + 2 : 1;
  auto bucket_of = [least, shift](double x) -> std::size_t {
    const std::uint64_t key = distance_key(x);
    return key == 0 ? 0 : static_cast<std::size_t>((key - least) >> shift) + 1;
  };

  // end[b] counts, then marks where bucket b ends once its pairs are placed;
  // bucket b starts where bucket b - 1 ends. (The pair count is below 2^31.)
  std::vector<std::uint32_t> end(buckets, 0);
  for (std::size_t k = 0; k < N; ++k) ++end[bucket_of(d[k])];
  std::uint32_t at = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::uint32_t size = end[b];
    end[b] = at;
    at += size;
  }
  // The order (a, b) reads the distances column by column; a few columns at
  // a time share the cache lines of each row.
  const int block = 8;
  for (int a0 = 0; a0 < n; a0 += block) {
    host::check_interrupt();
    const int a1 = std::min(n, a0 + block);
    for (int a = a0; a < a1; ++a)
      for (int b = a + 1; b < n; ++b) {
        const std::size_t k = static_cast<std::size_t>(b) * (b - 1) / 2 + static_cast<std::size_t>(a);
        order[end[bucket_of(d[k])]++] = static_cast<std::uint32_t>(k);
      }
  }
  for (std::size_t b = 1; b < buckets; ++b) {
    auto first = order.begin() + end[b - 1];
    auto last = order.begin() + end[b];
    if (last - first < 2) continue;
    const double x = d[*first];
    if (std::all_of(first, last, [d, x](std::uint32_t k) { return d[k] == x; })) continue;
    std::stable_sort(first, last, [d](std::uint32_t p, std::uint32_t q) {
      return distance_key(d[p]) < distance_key(d[q]);
    });
  }
  return order;
}

// Three successive sorts, each numbering the records in its order; ties keep
// the order the previous sort left.
void rank_partitions(std::vector<asap_partition>& parts, double m) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const asap_partition& a, const asap_partition& b) { return a.proba < b.proba; });
  for (std::size_t k = 0; k < parts.size(); ++k) parts[k].rank_proba = static_cast<int>(k + 1);

  std::stable_sort(parts.begin(), parts.end(),
                   [](const asap_partition& a, const asap_partition& b) { return a.slope > b.slope; });
  for (std::size_t k = 0; k < parts.size(); ++k) parts[k].rank_slope = static_cast<int>(k + 1);

  for (asap_partition& p : parts) p.asap_score = p.rank_slope * (1 - m) + p.rank_proba * m;
  std::stable_sort(parts.begin(), parts.end(), [](const asap_partition& a, const asap_partition& b) {
    if (a.asap_score != b.asap_score) return a.asap_score < b.asap_score;
    if (a.proba != b.proba) return a.proba < b.proba;
    return a.slope > b.slope;
  });
  for (std::size_t k = 0; k < parts.size(); ++k) parts[k].rank = static_cast<int>(k + 1);
}

std::vector<asap_partition> run(const PairDistances& distances, const Settings& settings) {
  if (distances.n < 2) return {};
  Settings rounded = settings;
  rounded.threshold = as_single(settings.threshold);
  rounded.window = as_single(settings.window);
  std::vector<asap_partition> partitions;
  {
    Agglomeration agglomeration(distances, rounded);
    partitions = agglomeration.do_agglutine();
  }
  rank_partitions(partitions, settings.weight);
  return partitions;
}

}  // namespace asap
