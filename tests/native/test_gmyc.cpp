// GMYC internals: the tree record, the numerical routines, and the fast
// likelihood evaluations against a literal transcription of the model that
// sums every cluster's term in every interval.
#include "check.h"
#include "gmyc/gtree.h"
#include "gmyc/model.h"
#include "gmyc/numeric.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace gmyc;

const double inf = std::numeric_limits<double>::infinity();

struct lcg {
  uint64_t state;
  // The shift leaves 53 bits, scaled into [0, 1). The value 1 never comes out, so log(1 - next())
  // stays finite.
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 11) * (1.0 / 9007199254740992.0);
  }
};

// A random rooted binary ultrametric tree: lineages merge pairwise at
// increasing ages; with `grid` > 0 the ages are rounded to it, which ties
// events.
gtree random_tree(int n_tips, uint64_t seed, double grid = 0) {
  lcg rng{seed};
  std::vector<int> lineage(n_tips);
  for (int i = 0; i < n_tips; ++i) lineage[i] = i;
  std::vector<int> parent_of(2 * n_tips - 1, -1);
  std::vector<double> age(2 * n_tips - 1, 0);
  int next_internal = 2 * n_tips - 2;  // the root is numbered n_tips at the end
  double now = 0;
  std::vector<int> order;
  while (lineage.size() > 1) {
    int k = static_cast<int>(lineage.size());
    // With k lineages there are k(k - 1)/2 pairs, and the waiting time is exponential with the
    // inverse of that as its mean: 1/780 for k = 40.
    now += -std::log(1 - rng.next()) / (k * (k - 1) / 2.0);
    // Rounding up keeps the order of ages, so a parent is never younger than its child. With a
    // grid of 0.05, merges at 0.012 and 0.03 both become 0.05 and the edge between them, if any,
    // has length 0.
    double a = grid > 0 ? std::ceil(now / grid) * grid : now;
    int i = static_cast<int>(rng.next() * k);
    int j = static_cast<int>(rng.next() * (k - 1));
    // Drawing j from k - 1 places and stepping over i gives two different lineages without a
    // retry: with k = 4 and i = 1, a drawn 1 becomes 2.
    if (j >= i) ++j;
    int node = next_internal--;
    age[node] = a;
    parent_of[lineage[i]] = node;
    parent_of[lineage[j]] = node;
    order.push_back(node);
    // With i the smaller index, erasing position j does not move the slot that has just received
    // the new node.
    if (i > j) std::swap(i, j);
    lineage[i] = node;
    lineage.erase(lineage.begin() + j);
  }
  // Renumber internal nodes so that the root is n_tips, the others after it.
  int n_nodes = 2 * n_tips - 1;
  std::vector<int> id(n_nodes);
  for (int i = 0; i < n_tips; ++i) id[i] = i;
  int next = n_tips;
  for (auto it = order.rbegin(); it != order.rend(); ++it) id[*it] = next++;
  std::vector<int> edge;
  std::vector<int> parents, children;
  std::vector<double> lengths;
  for (int c = 0; c < n_nodes; ++c) {
    // The root has no parent and so gives no edge, which leaves n_nodes - 1 edges. Numbers are
    // raised by one because ape counts nodes from 1.
    if (parent_of[c] < 0) continue;
    parents.push_back(id[parent_of[c]] + 1);
    children.push_back(id[c] + 1);
    lengths.push_back(age[parent_of[c]] - age[c]);
  }
  // The edge matrix is passed by columns: all parents first, then all children in the same order.
  edge = parents;
  edge.insert(edge.end(), children.begin(), children.end());
  std::vector<std::string> labels(n_tips);
  for (int i = 0; i < n_tips; ++i) labels[i] = "t" + std::to_string(i);
  gtree tree;
  gtree_from_ape(edge.data(), lengths.data(), static_cast<int>(lengths.size()), labels, n_tips,
                 n_nodes, tree);
  for (int c = n_tips; c < n_nodes; ++c) {
    for (int o = 0; o < n_nodes; ++o) {
      // Times run forward to the present at 0, so an age of 2 becomes -2 and the root has the
      // smallest time.
      if (id[o] == c) tree.nodes[c].time = -age[o];
    }
  }
  tree.n_internal = n_tips - 1;
  return tree;
}

// The model as written: every interval sums the term of every cluster.
struct literal_model {
  // The events and waiting times are held by reference and the classes and labels by pointer, so
  // the arrays must outlive this object and keep their values while it is in use. The classes
  // follow the order of the events; the labels are indexed by node.
  const std::vector<gmyc_event>& events;
  const std::vector<double>& w;
  const int32_t* classes;
  const int32_t* labels;
  int K, n_yule;

  template <typename F>
  void walk(F interval) const {
    std::vector<int> k(K + 1, 0);
    // One lineage exists before the root. A class 0 event adds one; a class 2 event takes one out
    // of y and starts its cluster with two. Classes 0, 0, 2, 2 thus give y = 2, 3, 2, 1, where the
    // last 1 is a lineage in no cluster.
    int y = 1;
    for (std::size_t i = 0; i < events.size(); ++i) {
      int j = labels[events[i].node];
      bool in = j >= 1 && j <= K;
      if (classes[i] == 0) {
        ++y;
      } else if (classes[i] == 2) {
        if (in) k[j] = 2;
        --y;
      } else if (in) {
        ++k[j];
      }
      interval(i, y, k);
    }
  }

  double profile(double p_div, double p_coa) const {
    int n = static_cast<int>(events.size()), n_coal = n - n_yule;
    if (n <= 0) return 0;
    auto Y = [&](int y) { return p_div == 1 ? double(y) : std::pow(double(y), p_div); };
    auto term = [&](int kj) {
      double m = double(kj * (kj - 1));
      // For a cluster that has not started m is 0, and pow(0, 0) is 1, so at p_coa = 0 each of the
      // K clusters counts from the first interval on. A negative exponent makes the term infinite
      // instead. The cached form below leaves such clusters out.
      return p_coa == 1 ? m : std::pow(m, p_coa);
    };
    double E_div = 0, E_coa = 0;
    walk([&](std::size_t i, int y, const std::vector<int>& k) {
      double Q = 0;
      for (int j = 1; j <= K; ++j) {
        double t = term(k[j]);
        if (!std::isfinite(t)) { Q = inf; break; }
        Q += t;
      }
      E_div += Y(y) * w[i];
      // Tied events have a waiting time of 0, and infinity times 0 is NaN; the isfinite test on
      // E_coa below catches that as well as an infinite sum.
      E_coa += Q * w[i];
    });
    // For fixed exponents the best rate is the number of events over the weighted sum. An infinite
    // divergence sum merely switches this process off, while an infinite coalescent sum with
    // coalescent events present rejects the whole fit.
    double lam_div = (n_yule > 0 && E_div > 0 && std::isfinite(E_div)) ? n_yule / E_div : 0;
    double lam_coa = 0;
    if (n_coal > 0) {
      if (!std::isfinite(E_coa)) return -inf;
      lam_coa = E_coa > 0 ? n_coal / E_coa : 0;
    }
    if (lam_div == 0 && lam_coa == 0) return -inf;
    double ll = 0;
    bool bad = false;
    walk([&](std::size_t i, int y, const std::vector<int>& k) {
      double Q = 0;
      for (int j = 1; j <= K; ++j) Q += term(k[j]);
      // A process with rate 0 is left out rather than multiplied, because its Y or Q may be
      // infinite and 0 times infinity would turn r into NaN.
      double r = (lam_div > 0 ? lam_div * Y(y) : 0) + (lam_coa > 0 ? lam_coa * Q : 0);
      // The loop runs on after a bad interval; whatever log(r) then adds to ll is dropped by the
      // final return.
      if (r <= 0 || !std::isfinite(r)) bad = true;
      ll += std::log(r) - r * w[i];
    });
    return bad ? -inf : ll;
  }

  // The sampler's form, from per-interval logarithms.
  double cached(double p_div, double p_coa) const {
    int n = static_cast<int>(events.size()), n_coal = n - n_yule;
    // Unlike profile(), this form gives no likelihood without a cluster or a coalescent event.
    if (K <= 0 || n_coal <= 0) return -inf;
    std::vector<int> ys(n);
    std::vector<double> logy(n), logc(static_cast<std::size_t>(n) * n, -inf);
    walk([&](std::size_t i, int y, const std::vector<int>& k) {
      ys[i] = y;
      logy[i] = y > 0 ? std::log(double(y)) : -inf;
      for (int j = 1; j <= K; ++j) {
        double prod = double(k[j]) * (k[j] - 1);
        // Row i holds the interval and column j - 1 the cluster, so K must not exceed the number
        // of events. A cluster with no pair keeps -inf, which the sums below skip, even at
        // exponent 0 where pow would give 1.
        logc[i * n + j - 1] = prod > 0 ? std::log(prod) : -inf;
      }
    });
    std::vector<double> Yv(n), Qv(n);
    double E_div = 0, E_coa = 0;
    for (int i = 0; i < n; ++i) {
      Yv[i] = ys[i] > 0 ? std::exp(logy[i] * p_div) : 0;
      double Q = 0;
      for (int j = 0; j < K; ++j) {
        if (logc[i * n + j] != -inf) Q += std::exp(logc[i * n + j] * p_coa);
      }
      if (!std::isfinite(Q)) return -inf;
      Qv[i] = Q;
      E_div += Yv[i] * w[i];
      E_coa += Q * w[i];
    }
    // Here an infinite divergence sum rejects the fit too, where profile() would go on with a rate
    // of 0.
    if (!std::isfinite(E_div) || !std::isfinite(E_coa)) return -inf;
    double lam_div = (n_yule > 0 && E_div > 0) ? n_yule / E_div : 0;
    double lam_coa = E_coa > 0 ? n_coal / E_coa : 0;
    double ll = 0;
    for (int i = 0; i < n; ++i) {
      // With y = 0 the divergence part is absent. If no cluster has a pair either, r stays 0 and
      // the check below refuses the interval.
      bool yule = lam_div > 0 && ys[i] > 0, coal = lam_coa > 0;
      if (!yule && !coal) return -inf;
      double r = (yule ? lam_div * Yv[i] : 0);
      if (coal) {
        for (int j = 0; j < K; ++j) {
          if (logc[i * n + j] != -inf) r += lam_coa * std::exp(logc[i * n + j] * p_coa);
        }
      }
      if (r <= 0 || !std::isfinite(r)) return -inf;
      ll += std::log(r) - r * w[i];
    }
    return ll;
  }
};

bool agree(double fast, double literal) {
  // Equality comes first so that two results of -inf agree; a NaN agrees with nothing. Finite
  // values get a relative margin, since the two sides may add their terms in a different order.
  if (fast == literal) return true;
  if (!std::isfinite(fast) || !std::isfinite(literal)) return false;
  return std::fabs(fast - literal) <= 1e-12 * std::fmax(std::fabs(fast), std::fabs(literal));
}

}  // namespace

TEST_CASE("fast GMYC likelihoods agree with the literal sums at many thresholds and exponents") {
  // The pairs cover the shortcut at exponent 1, the zero and negative exponents where empty
  // clusters matter, and a very large power.
  const double exponents[][2] = {{1, 1},     {0.5, 1.5}, {2.3, 0.7}, {0, 1},    {1, 0},
                                 {0, 0},     {-0.5, 1},  {1, -0.5},  {4.9, 3.1}, {1.7, 2.2},
                                 {0.01, 0.02}, {60, 60}};
  int compared = 0, mismatches = 0, finite = 0;
  for (int tree_no = 0; tree_no < 6; ++tree_no) {
    int n_tips = tree_no < 3 ? 40 + 30 * tree_no : 300;
    gtree tree = random_tree(n_tips, 1000 + tree_no, tree_no == 2 ? 0.05 : 0);
    std::vector<gmyc_event> events = gmyc_collect_events(tree);
    std::vector<double> w = gmyc_waiting_times(events);
    int n = static_cast<int>(events.size());
    std::vector<int32_t> classes(n), labels(tree.n_nodes), counts;
    // The lineage count starts at 1 and grows by at most one per event, so it can reach n + 1 and
    // the tables need entries beyond n.
    std::vector<double> log_y(n + 3), log_pairs(n + 3);
    for (int k = 0; k < n + 3; ++k) {
      log_y[k] = k > 0 ? std::log(double(k)) : -inf;
      log_pairs[k] = k >= 2 ? std::log(double(k) * (k - 1)) : -inf;
    }
    gmyc_walk walk;
    gmyc_scratch scratch;
    // The 300-tip trees have 299 events, of which every seventh serves as a threshold, 43 in all;
    // the smaller trees use each event.
    for (int t = 0; t < n; t += (n > 100 ? 7 : 1)) {
      double x = events[t].time;
      int K = gmyc_classify_events(tree, events, x, classes.data());
      int n_yule = 0;
      for (int c : classes) n_yule += c == 0;
      gtree_label_clusters(tree, x, labels.data());
      gmyc_build_walk(events, classes.data(), labels.data(), K, n_yule, walk, counts);
      literal_model literal{events, w, classes.data(), labels.data(), K, n_yule};
      for (const auto& p : exponents) {
        double fast = gmyc_profile_loglik(walk, w, p[0], p[1], scratch);
        double slow = literal.profile(p[0], p[1]);
        double fast_cached = bgmyc_walk_loglik(walk, w, log_y, log_pairs, p[0], p[1], scratch);
        double slow_cached = literal.cached(p[0], p[1]);
        compared += 2;
        finite += std::isfinite(slow) + std::isfinite(slow_cached);
        if (!agree(fast, slow)) {
          ++mismatches;
          std::fprintf(stderr, "profile tree %d t %d p (%g, %g): %.17g vs %.17g\n", tree_no, t, p[0],
                       p[1], fast, slow);
        }
        if (!agree(fast_cached, slow_cached)) {
          ++mismatches;
          std::fprintf(stderr, "cached tree %d t %d p (%g, %g): %.17g vs %.17g\n", tree_no, t, p[0],
                       p[1], fast_cached, slow_cached);
        }
      }
    }
  }
  CHECK(compared > 2000);
  // Two results of -inf count as agreement, so enough finite values are required for the
  // comparison to mean something.
  CHECK(finite > compared / 2);
  CHECK_EQ(mismatches, 0);
}

TEST_CASE("chi-square tail, golden section and simplex") {
  CHECK_EQ(chi2_sf(0, 2), 1.0);
  CHECK_EQ(chi2_sf(-3, 2), 1.0);
  for (double x : {0.1, 1.0, 1.999, 2.0, 2.001, 5.0, 30.0}) {
    // The margin is relative because the tail is small at the far end: at x = 30 it is about 3e-7.
    // With two degrees of freedom the exact value is exp(-x / 2).
    CHECK(std::fabs(chi2_sf(x, 2) - std::exp(-x / 2)) <= 1e-13 * std::exp(-x / 2));
  }
  CHECK(std::fabs(golden_max([](double x) { return x; }) - 5) < 1e-8);
  // A flat function must end at the upper limit 5 as well, which fixes how equal values are
  // resolved.
  CHECK(std::fabs(golden_max([](double) { return 1.0; }) - 5) < 1e-8);
  // The margin is wider here because a parabola is so flat at its top that values closer than
  // about 1e-8 to it cannot be told apart in double precision.
  CHECK(std::fabs(golden_max([](double x) { return -(x - 1.3) * (x - 1.3); }) - 1.3) < 1e-7);

  std::vector<std::pair<double, double>> points;
  simplex_fit fit = gmyc_simplex_fit(
      [&](double a, double b) { points.emplace_back(a, b); return -(a - 1) * (a - 1) - (b - 2) * (b - 2); },
      0, 0);
  CHECK(points.size() >= 3 && points[1].first == 0.00025 && points[2].second == 0.00025);
  CHECK(std::fabs(fit.p_div - 1) < 1e-3 && std::fabs(fit.p_coa - 2) < 1e-3);

  int calls = 0;
  gmyc_simplex_fit([&](double, double) { ++calls; return -inf; }, 1, 1);
  // 2003 calls: three for the starting corners, then 500 steps of one reflection, one contraction
  // and two shrunken corners.
  CHECK_EQ(calls, 3 + 500 * 4);  // never meets the test: every step reflects, contracts, shrinks
  calls = 0;
  gmyc_simplex_fit([&](double, double) { ++calls; return 2.0; }, 1, 1);
  // Equal values at the three starting corners end the search at once.
  CHECK_EQ(calls, 3);
}

TEST_CASE("the tree record") {
  std::vector<std::string> none;
  // Capacity: the table is sized by the tree (8192 nodes, past the old fixed
  // table of 8191, pass); only a count that leaves no room above ape's
  // 1-based numbers in an int is refused.
  std::vector<int> edge = {4, 4, 5, 5, 1, 5, 2, 3};
  std::vector<double> len = {1, 1, 1, 1};
  gtree tree;
  CHECK(gtree_from_ape(edge.data(), len.data(), 4, none, 3, 8192, tree));
  CHECK_EQ(tree.nodes.size(), std::size_t(8192));
  CHECK(!gtree_from_ape(edge.data(), len.data(), 4, none, 3, gtree_max_nodes + 1, tree));
  // An edge naming node 0 or n_nodes + 1.
  std::vector<int> bad = {4, 0, 5, 5, 1, 5, 2, 3};
  CHECK(!gtree_from_ape(bad.data(), len.data(), 4, none, 3, 5, tree));
  bad = {4, 4, 5, 5, 1, 6, 2, 3};
  CHECK(!gtree_from_ape(bad.data(), len.data(), 4, none, 3, 5, tree));
  // R's NA (the smallest integer) as a parent or a child, refused like any
  // number out of range and without overflow on the way.
  const int na = std::numeric_limits<int>::min();
  bad = {na, 4, 5, 5, 1, 5, 2, 3};
  CHECK(!gtree_from_ape(bad.data(), len.data(), 4, none, 3, 5, tree));
  bad = {4, 4, 5, 5, 1, 5, na, 3};
  CHECK(!gtree_from_ape(bad.data(), len.data(), 4, none, 3, 5, tree));
  // Labels are cut to 255 bytes; a third child replaces the second.
  std::vector<std::string> labels = {std::string(300, 'a'), "b", "c"};
  std::vector<int> star = {4, 4, 4, 1, 2, 3};
  CHECK(gtree_from_ape(star.data(), len.data(), 3, labels, 3, 4, tree));
  CHECK_EQ(tree.nodes[0].label.size(), std::size_t(255));
  CHECK(tree.nodes[3].left == 0 && tree.nodes[3].right == 2);
  // A cycle is not a tree.
  std::vector<int> cycle = {4, 4, 5, 5, 1, 5, 2, 4};
  // Building the record accepts this input because each number is in range; the loop 4 to 5 to 4
  // is found only by gtree_is_tree, so a caller has to ask for that separately.
  CHECK(gtree_from_ape(cycle.data(), len.data(), 4, none, 3, 5, tree));
  CHECK(!gtree_is_tree(tree));
}

TEST_CASE("clusters below a threshold") {
  // Tips a-e are 1-5, the root 6 joins node 7 = (a,b) and node 8 = (c,9),
  // node 9 = (d,e); times: root -3, node 7 -1, node 8 -2, node 9 -0.5.
  std::vector<int> edge = {6, 6, 7, 7, 8, 8, 9, 9, 7, 8, 1, 2, 3, 9, 4, 5};
  std::vector<double> len(8, 1);
  std::vector<std::string> labels = {"a", "b", "c", "d", "e"};
  gtree tree;
  CHECK(gtree_from_ape(edge.data(), len.data(), 8, labels, 5, 9, tree));
  tree.n_internal = 4;
  tree.nodes[5].time = -3;
  tree.nodes[6].time = -1;
  tree.nodes[7].time = -2;
  tree.nodes[8].time = -0.5;
  std::vector<int32_t> labs(9), entity(5);
  CHECK_EQ(gtree_label_clusters(tree, -3, labs.data()), 1);  // root at x: one cluster
  for (int32_t l : labs) CHECK_EQ(l, 1);
  CHECK_EQ(gtree_label_clusters(tree, 0, labs.data()), 0);  // after every node
  for (int32_t l : labs) CHECK_EQ(l, 0);
  // x = -1: (a,b) starts a cluster (time equal to x), so does (d,e); c is a singleton.
  int K = gtree_label_clusters(tree, -1, labs.data());
  CHECK_EQ(K, 2);
  CHECK(labs[0] == 1 && labs[1] == 1 && labs[2] == 0 && labs[3] == 2 && labs[4] == 2);
  // Two clusters and the single tip c make three entities; a tip with label 0 gets the next number
  // after K.
  CHECK_EQ(gmyc_entities(labs.data(), 5, K, entity.data()), 3);
  CHECK_EQ(entity[2], 3);

  // Two clusters under one older node: numbered as they are pushed, the right
  // child (c,d) first, though the left subtree (a,b) is walked first.
  std::vector<int> pair_edge = {5, 5, 6, 6, 7, 7, 6, 7, 1, 2, 3, 4};
  std::vector<double> pair_len(6, 1);
  gtree pair;
  CHECK(gtree_from_ape(pair_edge.data(), pair_len.data(), 6, std::vector<std::string>{"a", "b", "c", "d"}, 4, 7, pair));
  pair.nodes[4].time = -2;
  pair.nodes[5].time = -1;
  pair.nodes[6].time = -1;
  std::vector<int32_t> pair_labels(7);
  CHECK_EQ(gtree_label_clusters(pair, -1.5, pair_labels.data()), 2);
  CHECK(pair_labels[0] == 2 && pair_labels[1] == 2 && pair_labels[2] == 1 && pair_labels[3] == 1);
  CHECK(pair_labels[4] == 0 && pair_labels[5] == 2 && pair_labels[6] == 1);

  std::vector<gmyc_event> events = gmyc_collect_events(tree);
  CHECK(events.size() == 4 && events[0].node == 5 && events[3].node == 8);
  std::vector<double> w = gmyc_waiting_times(events);
  // Each wait runs to the next event, and the last one runs from -0.5 to the present at 0.
  CHECK(w[0] == 1 && w[1] == 1 && w[2] == 0.5 && w[3] == 0.5);
  std::vector<int32_t> classes(4);
  CHECK_EQ(gmyc_classify_events(tree, events, -1, classes.data()), 2);
  // Node 9 is later than x but still starts a cluster, as its parent at -2 lies before x. No event
  // has class 1 because both clusters hold just two tips.
  CHECK(classes[0] == 0 && classes[1] == 0 && classes[2] == 2 && classes[3] == 2);
}

TEST_CASE("the handle's rows are the classes, labels and counts of a walk at each threshold") {
  // Trees with tied times (grid) and trees whose times do not fall from
  // parent to child (shuffled), which nothing upstream rules out.
  for (int tree_no = 0; tree_no < 6; ++tree_no) {
    gtree tree = random_tree(60 + 17 * tree_no, 77 + tree_no, tree_no % 2 ? 0.05 : 0);
    if (tree_no >= 4) {
      std::mt19937_64 mix(tree_no);
      for (int c = tree.n_tips; c < tree.n_nodes; ++c) {
        // Only times of internal nodes change places, before the handle is built from them. Tree 5
        // has tied times as well.
        std::swap(tree.nodes[c].time, tree.nodes[tree.n_tips + mix() % tree.n_internal].time);
      }
    }
    gmyc_prep prep;
    CHECK(gmyc_prep_init(prep, tree));
    const int n = prep.n_events;
    std::vector<int32_t> classes(n), walked(tree.n_nodes);
    // The same row is refilled for each threshold, so anything left over from the previous one
    // would show up in the comparisons.
    gmyc_row row;
    for (int t = 0; t < n; ++t) {
      double x = prep.events[t].time;
      int K = gmyc_classify_events(tree, prep.events, x, classes.data());
      int yule = static_cast<int>(std::count(classes.begin(), classes.end(), 0));
      gtree_label_clusters(tree, x, walked.data());
      gmyc_prep_row(prep, t, row);
      // Rows before the first candidate hold zeros, not the values of a walk, so they are checked
      // for that alone.
      if (t < prep.stthresh_c) {
        CHECK(prep.thresh_K[t] == 0 && prep.n_yule[t] == 0);
        continue;
      }
      CHECK(prep.thresh_K[t] == K && prep.n_yule[t] == yule);
      CHECK(row.classes == classes);
      // Labels are compared for internal nodes only; the tips are covered by the entity comparison
      // below.
      CHECK(std::equal(walked.begin() + tree.n_tips, walked.end(), row.labels.begin() + tree.n_tips));
      std::vector<int32_t> entity(tree.n_tips);
      gmyc_entities(walked.data(), tree.n_tips, K, entity.data());
      CHECK(gmyc_prep_entities(prep, t) == entity);
    }
  }
}

TEST_CASE("threshold search on small trees") {
  gmyc_result result;
  gtree two;
  std::vector<int> edge = {3, 3, 1, 2};
  std::vector<double> len = {1, 1};
  std::vector<std::string> none;
  gtree_from_ape(edge.data(), len.data(), 2, none, 2, 3, two);
  two.n_internal = 1;
  // Two tips give a single event, the root, and the search reports failure.
  CHECK(!gmyc_core(two, result));

  // Three tips with distinct times: one candidate, with one cluster.
  gtree three;
  std::vector<int> e3 = {4, 4, 5, 5, 1, 5, 2, 3};
  std::vector<double> l3 = {2, 1, 1, 1};
  gtree_from_ape(e3.data(), l3.data(), 4, none, 3, 5, three);
  three.n_internal = 2;
  three.nodes[3].time = -2;
  three.nodes[4].time = -1;
  gmyc_result r3;
  for (auto* v : {&r3.thresh_ll, &r3.thresh_lam_div, &r3.thresh_lam_coa, &r3.thresh_p_div, &r3.thresh_p_coa}) {
    // Both events get a slot filled with -7, so a value that is still -7 afterwards shows that the
    // search did not write there.
    v->assign(2, -7);
  }
  r3.thresh_K.assign(2, -7);
  CHECK(gmyc_core(three, r3));
  CHECK_EQ(r3.stthresh, 1);
  CHECK_EQ(r3.thresh_K[0], 1);
  CHECK_EQ(r3.thresh_K[1], 1);
  CHECK_EQ(r3.thresh_lam_coa[0], -7.0);  // row 0 holds the null model only
  CHECK(r3.lr >= 0);

  // Every event tied with the root: no candidate; the whole tree is one cluster.
  three.nodes[4].time = -2;
  // The copy brings vectors that already have the right size, and also the earlier results, which
  // the second run has to replace.
  gmyc_result tied = r3;
  CHECK(gmyc_core(three, tied));
  // The start index equals the number of events, so the range of candidates is empty and the
  // likelihood stays at -inf.
  CHECK_EQ(tied.stthresh, 2);
  CHECK(tied.gmyc_ll == -inf && tied.lr == 0 && tied.p_value == 1);
  CHECK_EQ(tied.clusters, 1);
  CHECK_EQ(tied.entities, 1);
}
