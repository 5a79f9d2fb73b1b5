/*
 * Fits the GMYC model by trying event times as thresholds, and supplies the likelihood of single
 * thresholds to the sampler. At a threshold, events are classed, clusters are labelled, and one
 * lineage walk condenses both into the counts the likelihood reads, so new exponents need no new
 * walk. gmyc_core does this from the tree and keeps the best row; gmyc_prep_init stores what the
 * rows share, and gmyc_prep_row rebuilds one row on demand. Both likelihood forms end in
 * walk_loglik, whose power tables in the scratch must have been filled for the same walk just
 * before.
 */
#include "gmyc/model.h"

#include "gmyc/numeric.h"
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace gmyc {

namespace {

const double neg_inf = -std::numeric_limits<double>::infinity();
const double pos_inf = std::numeric_limits<double>::infinity();

// A running sum that stays accurate when terms come and go (Neumaier): the
// coalescent rate of an interval is the previous interval's rate with one
// cluster's term replaced.
struct running_sum {
  double sum = 0;
  double carry = 0;
  // The rounding error of t is recovered from the larger operand and kept in carry. Adding 1e16, 1
  // and -1e16 leaves sum at 0 and carry at 1, so value() gives 1. Compiler options that reorder
  // floating-point arithmetic would cancel the correction.
  void add(double x) {
    double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      carry += (sum - t) + x;
    } else {
      carry += (x - t) + sum;
    }
    sum = t;
  }
  double value() const { return sum + carry; }
};

double integer_power(double base, double p) { return p == 1 ? base : std::pow(base, p); }

}  // namespace

// An event exactly at x counts as inside a cluster. Take times -3, -2, -1, the first node being
// the parent of the other two: x = -2 gives one speciation event, two cluster roots and K = 2.
int gmyc_classify_events(const gtree& tree, const std::vector<gmyc_event>& events, double x,
                         int32_t* classes) {
  int K = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const gtree_node& node = tree.nodes[events[i].node];
    if (node.time < x) {
      classes[i] = event_yule;
      continue;
    }
    // The root has no parent; -1e300 stands for a time before x, so a root at or after x heads a
    // cluster.
    double parent_time = node.parent >= 0 ? tree.nodes[node.parent].time : -1e300;
    if (parent_time >= x) {
      classes[i] = event_coalescent;
    } else {
      classes[i] = event_cluster_root;
      ++K;
    }
  }
  return K;
}

// The rate is profiled out: for a given p its best value is n / S, which turns the sum of
// log(rate) - rate * wait into the closed form returned at the end. Without events, or when S is
// not positive, as with all waits zero, the result is -Inf.
double gmyc_null_loglik(const std::vector<double>& w, double p) {
  int n = static_cast<int>(w.size());
  if (n <= 0) return neg_inf;
  double S = 0, log_sum = 0;
  for (int i = 0; i < n; ++i) {
    // After event i there are i + 2 lineages, hence the factors 2, 6, 12 for the first three
    // intervals. The product is formed in 64 bits because it exceeds a 32-bit integer from i =
    // 46340 on.
    double a = static_cast<double>(static_cast<int64_t>(i + 1) * (i + 2));
    S += integer_power(a, p) * w[i];
    log_sum += std::log(a);
  }
  if (S <= 0) return neg_inf;
  double L = p == 1 ? log_sum : p * log_sum;
  return n * (std::log(static_cast<double>(n)) - std::log(S)) + L - n;
}

null_fit gmyc_null_fit(const std::vector<double>& w) {
  null_fit fit;
  fit.p = golden_max([&w](double p) { return gmyc_null_loglik(w, p); });
  fit.loglik = gmyc_null_loglik(w, fit.p);
  int n = static_cast<int>(w.size());
  double S = 0;
  // The same S as in gmyc_null_loglik, with j counted from 1; it gives the rate n / S at the
  // chosen exponent.
  for (int j = 1; j <= n; ++j) S += std::pow(static_cast<double>(static_cast<int64_t>(j) * (j + 1)), fit.p) * w[j - 1];
  fit.lambda = (n > 0 && S > 0) ? n / S : 0;
  return fit;
}

namespace {

// The lineage walk over the intervals: y species lineages and the lineage
// count of every cluster (counts[1 ... K]), updated by each event before its
// interval. `visit(i, y, counts, from, to)` sees interval i; from and to are
// the old and new lineage counts of the cluster that the event changed
// (from = -1 when none changed). A label outside 1 ... K changes no cluster.
template <typename Visit>
void lineage_walk(const std::vector<gmyc_event>& events, const int32_t* classes,
                  const int32_t* labels, int K, std::vector<int32_t>& counts, Visit visit) {
  counts.assign(static_cast<std::size_t>(std::max(K, 0)) + 1, 0);
  // One lineage exists before the first event. In the example of times -3, -2, -1 with x = -2, y
  // becomes 2, 1, 0.
  int y = 1;
  for (std::size_t i = 0; i < events.size(); ++i) {
    int j = labels[events[i].node];
    bool in_cluster = j >= 1 && j <= K;
    int from = -1, to = -1;
    if (classes[i] == event_yule) {
      ++y;
    } else if (classes[i] == event_cluster_root) {
      if (in_cluster) {
        from = counts[j];
        // The first event of a cluster turns one species lineage into two lineages of the cluster,
        // so the count starts at 2 and y drops by one.
        to = counts[j] = 2;
      }
      --y;
    } else if (in_cluster) {
      from = counts[j];
      to = ++counts[j];
    }
    // An unchanged count is reported as no change, which spares the likelihood an update without
    // effect.
    if (from == to) from = -1;
    visit(i, y, counts, from, to);
  }
}

}  // namespace

void gmyc_build_walk(const std::vector<gmyc_event>& events, const int32_t* classes,
                     const int32_t* labels, int K, int n_yule, gmyc_walk& walk,
                     std::vector<int32_t>& counts) {
  int n = static_cast<int>(events.size());
  walk.n = n;
  walk.K = K;
  walk.n_yule = n_yule;
  walk.n_coal = n - n_yule;
  walk.y.resize(n);
  walk.from.resize(n);
  walk.to.resize(n);
  // k_max also bounds the old counts, since each is either 0 or an earlier new count; the table of
  // cluster powers can therefore be sized by it.
  walk.k_max = 0;
  lineage_walk(events, classes, labels, K, counts,
               [&walk](std::size_t i, int y, const std::vector<int32_t>&, int from, int to) {
                 walk.y[i] = y;
                 walk.from[i] = from;
                 walk.to[i] = to;
                 if (to > walk.k_max) walk.k_max = to;
                 // The first event resets both bounds, so one walk object can be reused for
                 // another row.
                 if (i == 0 || y < walk.y_min) walk.y_min = y;
                 if (i == 0 || y > walk.y_max) walk.y_max = y;
               });
}

namespace {

// Both forms of the likelihood, once the powers of every species-lineage
// count and cluster size are in the scratch tables. The bGMYC form differs
// only where its definition says so.
template <bool Sampler>
double walk_loglik(const gmyc_walk& walk, const std::vector<double>& w, gmyc_scratch& s,
                   double* out_lam_div, double* out_lam_coa) {
  const int n = walk.n;
  const double* yule = s.yule_power.data();
  const double* coal = s.coal_power.data();
  s.coal_rate.resize(n);
  double* coal_rate = s.coal_rate.data();

  // First pass: the sums that give the rate estimates. The coalescent rate
  // of an interval is +Inf as soon as one of its cluster terms is not finite.
  running_sum finite_part;
  int not_finite = 0;
  // All K clusters start with a count of 0, so the sum opens with K times the term for 0. In the
  // profile form that term is infinite for a negative p_coa, and not_finite then starts at K.
  if (std::isfinite(coal[0])) {
    finite_part.add(walk.K * coal[0]);
  } else {
    not_finite = walk.K;
  }
  double E_div = 0, E_coa = 0;
  for (int i = 0; i < n; ++i) {
    int from = walk.from[i];
    if (from >= 0) {
      double leaving = coal[from], entering = coal[walk.to[i]];
      // Infinite terms are counted instead of summed: taking one out of an infinite sum would give
      // NaN.
      if (std::isfinite(leaving)) finite_part.add(-leaving); else --not_finite;
      if (std::isfinite(entering)) finite_part.add(entering); else ++not_finite;
    }
    double Q = not_finite > 0 ? pos_inf : finite_part.value();
    if (Sampler && !std::isfinite(Q)) return neg_inf;
    coal_rate[i] = Q;
    E_div += yule[walk.y[i] - walk.y_min] * w[i];
    // An infinite Q over a zero wait makes E_coa NaN, which the finiteness tests below catch
    // wherever E_coa is used.
    E_coa += Q * w[i];
  }

  // Each rate is its number of events over its exposure. In the example above with waits 1, 1, 1
  // and both exponents 1, y = 2, 1, 0 gives E_div = 3 and lam_div = 1/3, while Q = 0, 2, 4 gives
  // E_coa = 6 and lam_coa = 2/6.
  double lam_div, lam_coa;
  if (Sampler) {
    if (!std::isfinite(E_div) || !std::isfinite(E_coa)) return neg_inf;
    lam_div = (walk.n_yule > 0 && E_div > 0) ? walk.n_yule / E_div : 0;
    lam_coa = E_coa > 0 ? walk.n_coal / E_coa : 0;
  } else {
    lam_div = (walk.n_yule > 0 && E_div > 0 && std::isfinite(E_div)) ? walk.n_yule / E_div : 0;
    if (walk.n_coal <= 0) {
      lam_coa = 0;
    } else {
      if (!std::isfinite(E_coa)) return neg_inf;
      lam_coa = E_coa > 0 ? walk.n_coal / E_coa : 0;
    }
  }
  // An earlier return of -Inf leaves the caller's values as they were, so a caller that reads them
  // must preset them.
  if (out_lam_div) *out_lam_div = lam_div;
  if (out_lam_coa) *out_lam_coa = lam_coa;
  if (lam_div <= 0 && lam_coa <= 0) return neg_inf;

  // Second pass: every interval, the last one to the present included.
  double ll = 0;
  for (int i = 0; i < n; ++i) {
    double r = 0;
    // A zero rate is left out instead of multiplied, because 0 times an infinite power is NaN.
    if (lam_div > 0) r += lam_div * yule[walk.y[i] - walk.y_min];
    if (lam_coa > 0) r += lam_coa * coal_rate[i];
    // The negated comparison rejects NaN as well as zero.
    if (!(r > 0) || !std::isfinite(r)) return neg_inf;
    ll += std::log(r) - r * w[i];
  }
  return ll;
}

}  // namespace

double gmyc_profile_loglik(const gmyc_walk& walk, const std::vector<double>& w, double p_div,
                           double p_coa, gmyc_scratch& s, double* lam_div, double* lam_coa) {
  if (walk.n <= 0) {
    if (lam_div) *lam_div = 0;
    if (lam_coa) *lam_coa = 0;
    return 0;
  }
  // The table is shifted by y_min: for y from 4 to 9 it has 6 entries, and y = 4 is entry 0.
  s.yule_power.resize(static_cast<std::size_t>(walk.y_max - walk.y_min) + 1);
  for (int y = walk.y_min; y <= walk.y_max; ++y) {
    s.yule_power[y - walk.y_min] = integer_power(static_cast<double>(y), p_div);
  }
  s.coal_power.resize(static_cast<std::size_t>(walk.k_max) + 1);
  for (int k = 0; k <= walk.k_max; ++k) {
    // Counts 0 and 1 both have the base 0, whose power is 0 for a positive exponent, 1 for an
    // exponent of 0 and +Inf for a negative one.
    s.coal_power[k] = integer_power(static_cast<double>(static_cast<int64_t>(k) * (k - 1)), p_coa);
  }
  return walk_loglik<false>(walk, w, s, lam_div, lam_coa);
}

// Computes powers from the caller's logarithms, which must reach y_max in log_y and k_max in
// log_pairs. For k = 3 and p_coa = 0.5 the term is exp(0.5 log 6), about 2.45.
double bgmyc_walk_loglik(const gmyc_walk& walk, const std::vector<double>& w,
                         const std::vector<double>& log_y, const std::vector<double>& log_pairs,
                         double p_div, double p_coa, gmyc_scratch& s) {
  if (walk.K <= 0 || walk.n_coal <= 0) return neg_inf;
  if (walk.n <= 0) return 0;
  s.yule_power.resize(static_cast<std::size_t>(walk.y_max - walk.y_min) + 1);
  for (int y = walk.y_min; y <= walk.y_max; ++y) {
    // A count of 0 gets the power 0 whatever the exponent, so a negative exponent brings in no
    // infinity here, unlike in gmyc_profile_loglik.
    s.yule_power[y - walk.y_min] = y > 0 ? std::exp(log_y[y] * p_div) : 0;
  }
  s.coal_power.resize(static_cast<std::size_t>(walk.k_max) + 1);
  for (int k = 0; k <= walk.k_max; ++k) {
    s.coal_power[k] = k >= 2 ? std::exp(log_pairs[k] * p_coa) : 0;
  }
  return walk_loglik<true>(walk, w, s, nullptr, nullptr);
}

// An event tied with the oldest one would leave no event before the threshold. Times -5, -5, -3
// give 2; if all are equal the result is n, and no candidate is left.
int gmyc_first_candidate(const std::vector<gmyc_event>& events) {
  int n = static_cast<int>(events.size());
  if (n <= 1) return 1;
  for (int k = 1; k < n; ++k) {
    if (events[k].time != events[0].time) return k;
  }
  return n;
}

// The per-threshold arrays of result must already have room for one entry per event: they are
// written by index and not sized here.
bool gmyc_core(const gtree& tree, gmyc_result& result) {
  if (tree.n_tips <= 2) return false;
  result.n_tips = tree.n_tips;
  std::vector<gmyc_event> events = gmyc_collect_events(tree);
  const int n = static_cast<int>(events.size());
  if (n <= 0) return false;
  std::vector<double> w = gmyc_waiting_times(events);

  null_fit null = gmyc_null_fit(w);
  result.null_ll = null.loglik;
  // Entry 0 holds the null fit; the first candidate is at least 1, so the loop below does not
  // overwrite it.
  result.thresh_lam_div[0] = null.lambda;
  result.thresh_p_div[0] = null.p;
  result.stthresh = gmyc_first_candidate(events);
  result.n_thresh = n;
  result.thresh_ll[0] = null.loglik;
  result.thresh_K[0] = 1;

  std::vector<int32_t> classes(n), labels(tree.n_nodes), counts;
  gmyc_walk walk;
  gmyc_scratch scratch;
  // v and u carry the exponents fitted at one threshold to the next as its starting point, so a
  // fit can depend on the rows before it. A row without a fit leaves them unchanged.
  double v = 1, u = 1;
  double best_ll = neg_inf;
  int best = result.stthresh;
  for (int t = result.stthresh; t < n; ++t) {
    host::check_interrupt();  // a threshold's fit takes milliseconds on a large tree
    double x = events[t].time;
    int K = gmyc_classify_events(tree, events, x, classes.data());
    int n_yule = static_cast<int>(std::count(classes.begin(), classes.end(), event_yule));
    double ll = neg_inf, lam_div = 0, lam_coa = 0, p_div = 0, p_coa = 0;
    if (K > 0 && n - n_yule > 0) {
      gtree_label_clusters(tree, x, labels.data());
      gmyc_build_walk(events, classes.data(), labels.data(), K, n_yule, walk, counts);
      simplex_fit fit = gmyc_simplex_fit(
          [&](double a, double b) { return gmyc_profile_loglik(walk, w, a, b, scratch); }, v, u);
      ll = fit.value;
      // One more evaluation at the optimum fetches the two rates that belong to it.
      gmyc_profile_loglik(walk, w, fit.p_div, fit.p_coa, scratch, &lam_div, &lam_coa);
      p_div = v = fit.p_div;
      p_coa = u = fit.p_coa;
    }
    result.thresh_ll[t] = ll;
    result.thresh_K[t] = K;
    result.thresh_lam_div[t] = lam_div;
    result.thresh_lam_coa[t] = lam_coa;
    result.thresh_p_div[t] = p_div;
    result.thresh_p_coa[t] = p_coa;
    // The earliest of equally good thresholds wins, and a NaN likelihood never does.
    if (ll > best_ll) {
      best_ll = ll;
      best = t;
    }
  }

  result.gmyc_ll = best_ll;
  result.lr = 2 * (best_ll - result.null_ll);
  // Covers a best fit below the null model, -Inf included when no threshold could be fitted.
  if (result.lr < 0) result.lr = 0;
  result.p_value = chi2_sf(result.lr, 2);
  // With no candidate at all the root's time is reported: the whole tree is
  // then one cluster, the answer of the null model.
  result.threshold = events[best < n ? best : 0].time;
  // labels still holds an earlier threshold, so the chosen one is labelled afresh before the tips
  // get their entities.
  result.clusters = gtree_label_clusters(tree, result.threshold, labels.data());
  result.cluster_tips.assign(tree.n_tips, 0);
  result.entities = gmyc_entities(labels.data(), tree.n_tips, result.clusters, result.cluster_tips.data());
  result.tip_label.resize(tree.n_tips);
  for (int i = 0; i < tree.n_tips; ++i) result.tip_label[i] = tree.nodes[i].label;
  return true;
}

namespace {

// Clusters and speciation events of every row, from sorted times instead of a
// classification per row. An event is a speciation event at x when its time
// is < x, and the root of a cluster when its time is >= x while its parent's
// is < x; so with p the parent's time, K(x) = #{p < x} - #{max(p, time) < x}
// whatever order the two times come in.
void count_rows(const gtree& tree, const std::vector<gmyc_event>& events, int first,
                std::vector<int32_t>& thresh_K, std::vector<int32_t>& n_yule) {
  const std::size_t n = events.size();
  std::vector<double> parent_time(n), later_time(n);
  for (std::size_t i = 0; i < n; ++i) {
    const gtree_node& node = tree.nodes[events[i].node];
    parent_time[i] = node.parent >= 0 ? tree.nodes[node.parent].time : -1e300;
    later_time[i] = std::max(parent_time[i], node.time);
  }
  // Sorting each list on its own breaks the link to the events, which is harmless because only
  // counts enter K.
  std::sort(parent_time.begin(), parent_time.end());
  std::sort(later_time.begin(), later_time.end());
  // The thresholds ascend, so the counters only move forward. In the example of times -3, -2, -1,
  // x = -2 gives 3 - 1 = 2 clusters and x = -1 gives 3 - 2 = 1.
  std::size_t yule = 0, parent_below = 0, both_below = 0;
  for (std::size_t t = static_cast<std::size_t>(first); t < n; ++t) {
    const double x = events[t].time;  // ascending with t
    while (yule < n && events[yule].time < x) ++yule;
    while (parent_below < n && parent_time[parent_below] < x) ++parent_below;
    while (both_below < n && later_time[both_below] < x) ++both_below;
    n_yule[t] = static_cast<int32_t>(yule);
    thresh_K[t] = static_cast<int32_t>(parent_below - both_below);
  }
}

}  // namespace

bool gmyc_prep_init(gmyc_prep& prep, const gtree& tree) {
  // tree must not be prep.tree itself, which this reset would empty before the copy.
  prep = gmyc_prep();
  prep.tree = tree;
  if (tree.n_internal <= 0) return false;
  prep.events = gmyc_collect_events(prep.tree);
  prep.waits = gmyc_waiting_times(prep.events);
  const int n = prep.n_events = static_cast<int>(prep.events.size());
  if (n <= 0) return false;
  prep.stthresh_c = gmyc_first_candidate(prep.events);
  prep.thresh_K.assign(n, 0);
  prep.n_yule.assign(n, 0);
  count_rows(prep.tree, prep.events, prep.stthresh_c, prep.thresh_K, prep.n_yule);

  // Kept in event order, so that entry i belongs to event i when a row is classified.
  prep.parent_time.resize(n);
  for (int i = 0; i < n; ++i) {
    const gtree_node& node = prep.tree.nodes[prep.events[i].node];
    prep.parent_time[i] = node.parent >= 0 ? prep.tree.nodes[node.parent].time : -1e300;
  }
  // Maps a node to its place among the internal nodes of the push order. The node that pushes
  // another is internal and listed earlier, so its place is known by then.
  std::vector<int32_t> position(static_cast<std::size_t>(prep.tree.n_nodes), -1);
  for (const gtree_push& push : gtree_push_order(prep.tree)) {
    const gtree_node& node = prep.tree.nodes[push.node];
    if (node.is_tip) continue;
    position[push.node] = static_cast<int32_t>(prep.push_node.size());
    prep.push_node.push_back(push.node);
    prep.push_by.push_back(push.by >= 0 ? position[push.by] : -1);
    prep.push_time.push_back(node.time);
  }

  null_fit null = gmyc_null_fit(prep.waits);
  prep.null_ll = null.loglik;
  prep.null_p = null.p;
  prep.null_lam = null.lambda;
  return true;
}

// Rows before the first candidate hold no threshold: every class and label
// there is 0, as when the handle kept its rows zeroed.
void gmyc_prep_row(const gmyc_prep& prep, int t, gmyc_row& row) {
  const int n = prep.n_events;
  row.classes.resize(n);
  // The push list holds internal nodes only, so tips keep the 0 given here. A row object can be
  // reused within one handle; the size test would not notice another handle with as many nodes.
  if (row.labels.size() != static_cast<std::size_t>(prep.tree.n_nodes)) {
    row.labels.assign(static_cast<std::size_t>(prep.tree.n_nodes), 0);
  }
  row.in_order.resize(prep.push_node.size());
  if (t < prep.stthresh_c) {
    std::fill(row.classes.begin(), row.classes.end(), 0);
    std::fill(row.labels.begin(), row.labels.end(), 0);
    return;
  }
  const double x = prep.events[t].time;
  for (int i = 0; i < n; ++i) {
    row.classes[i] = prep.events[i].time < x ? event_yule
                     : prep.parent_time[i] >= x ? event_coalescent
                                                : event_cluster_root;
  }
  int32_t next = 1;
  for (std::size_t j = 0; j < prep.push_node.size(); ++j) {
    const int32_t by = prep.push_by[j];
    // A parent comes before its children in the push order, so its label is already the one for
    // this threshold.
    const int32_t inherited = by >= 0 ? row.in_order[by] : 0;
    const int32_t label = inherited != 0 ? inherited : prep.push_time[j] >= x ? next++ : 0;
    row.in_order[j] = label;
    row.labels[prep.push_node[j]] = label;
  }
}

void gmyc_prep_walk(const gmyc_prep& prep, int t, gmyc_walk& walk, std::vector<int32_t>& counts,
                    gmyc_row& row) {
  gmyc_prep_row(prep, t, row);
  gmyc_build_walk(prep.events, row.classes.data(), row.labels.data(), prep.thresh_K[t],
                  prep.n_yule[t], walk, counts);
}

double gmyc_loglik_at(const gmyc_prep& prep, int t, double p_div, double p_coa, double* lam_div,
                      double* lam_coa) {
  // On these two returns lam_div and lam_coa are not written.
  if (prep.thresh_K[t] <= 0) return neg_inf;
  if (prep.n_events - prep.n_yule[t] <= 0) return neg_inf;
  gmyc_walk walk;
  std::vector<int32_t> counts;
  gmyc_scratch scratch;
  gmyc_row row;
  gmyc_prep_walk(prep, t, walk, counts, row);
  return gmyc_profile_loglik(walk, prep.waits, p_div, p_coa, scratch, lam_div, lam_coa);
}

std::vector<int32_t> gmyc_prep_entities(const gmyc_prep& prep, int t) {
  std::vector<int32_t> labels(static_cast<std::size_t>(prep.tree.n_nodes), 0);
  // The full walk is needed because gmyc_prep_row leaves tips at 0, while entities are numbered
  // from the tips' labels.
  if (t >= prep.stthresh_c) gtree_label_clusters(prep.tree, prep.events[t].time, labels.data());
  std::vector<int32_t> entity(prep.tree.n_tips);
  gmyc_entities(labels.data(), prep.tree.n_tips, prep.thresh_K[t], entity.data());
  return entity;
}

threshold_data gmyc_prep_threshold_data(const gmyc_prep& prep, int t) {
  const int n = prep.n_events;
  const int K = prep.thresh_K[t];
  threshold_data data;
  // Without clusters there is still one column, filled with zeros.
  data.columns = std::max(K, 1);
  data.n_spe.assign(n, 0);
  data.jc_mat.assign(static_cast<std::size_t>(n) * data.columns, 0);
  std::vector<int32_t> counts;
  gmyc_row row;
  gmyc_prep_row(prep, t, row);
  lineage_walk(prep.events, row.classes.data(), row.labels.data(), K, counts,
               [&](std::size_t i, int y, const std::vector<int32_t>& k, int, int) {
                 data.n_spe[i] = y;
                 // Stored column by column, one column per cluster: with n = 3, cluster 2 at event
                 // 1 is element 1 * 3 + 1 = 4. A cluster that has not begun shows 0.
                 for (int c = 1; c <= K; ++c) data.jc_mat[static_cast<std::size_t>(c - 1) * n + i] = k[c];
               });
  return data;
}

}  // namespace gmyc
