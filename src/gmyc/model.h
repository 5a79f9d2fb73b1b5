// The GMYC model: the one-coalescent null model, the mixed Yule-coalescent
// model at a threshold time, the search over all thresholds, and the
// precomputed handle that answers queries at any threshold.
#pragma once

#include "gmyc/gtree.h"

#include <cstdint>
#include <vector>

namespace gmyc {

// Event classes at a threshold x.
enum : int32_t { event_yule = 0, event_coalescent = 1, event_cluster_root = 2 };

// Writes the class of every event at x; returns K, the number of clusters.
int gmyc_classify_events(const gtree& tree, const std::vector<gmyc_event>& events, double x,
                         int32_t* classes);

double gmyc_null_loglik(const std::vector<double>& w, double p);

struct null_fit {
  double loglik;
  double p;
  double lambda;
};
null_fit gmyc_null_fit(const std::vector<double>& w);

// The lineage walk of one threshold, reduced to what the likelihood reads:
// interval i has y[i] species lineages, and the event that opens it moves one
// cluster from from[i] to to[i] lineages (from[i] = -1: no cluster changes;
// a cluster that begins goes from 0 to 2). Every term of the coalescent rate
// depends on a cluster's lineage count k only, so an evaluation computes each
// distinct power once and carries the sum over clusters from one interval to
// the next: O(n + k_max) instead of O(n K).
struct gmyc_walk {
  int n = 0;
  int K = 0;
  int n_yule = 0;
  int n_coal = 0;
  int y_min = 0;
  int y_max = 0;
  int k_max = 0;
  std::vector<int32_t> y;
  std::vector<int32_t> from;
  std::vector<int32_t> to;
};

// Walks the events with the classes and cluster labels of one threshold.
// `counts` is working room for K+1 values.
void gmyc_build_walk(const std::vector<gmyc_event>& events, const int32_t* classes,
                     const int32_t* labels, int K, int n_yule, gmyc_walk& walk,
                     std::vector<int32_t>& counts);

// Working room of one evaluation, reused between evaluations.
struct gmyc_scratch {
  std::vector<double> yule_power;  // y^p_div for y_min ... y_max
  std::vector<double> coal_power;  // (k(k-1))^p_coa for k = 0 ... k_max
  std::vector<double> coal_rate;   // the sum over clusters, per interval
};

// GMYC log-likelihood at the walk's threshold with the rates at their
// closed-form estimates; -Inf for an invalid point. The rates are written to
// the outputs that are given, unless the evaluation stops before estimating
// them.
double gmyc_profile_loglik(const gmyc_walk& walk, const std::vector<double>& w, double p_div,
                           double p_coa, gmyc_scratch& scratch, double* lam_div = nullptr,
                           double* lam_coa = nullptr);

// The same model computed from cached logarithms, the way the bGMYC sampler
// reads it: zero- and one-lineage terms are left out, and a Yule sum that is
// not finite gives -Inf. log_y[y] = ln y and log_pairs[k] = ln(k(k-1)) must
// cover the walk's range.
double bgmyc_walk_loglik(const gmyc_walk& walk, const std::vector<double>& w,
                         const std::vector<double>& log_y, const std::vector<double>& log_pairs,
                         double p_div, double p_coa, gmyc_scratch& scratch);

// Index of the first candidate threshold: the first event not tied with the
// root (n when all are, 1 when there is one event).
int gmyc_first_candidate(const std::vector<gmyc_event>& events);

// The analysis of C_gmyc. The per-threshold vectors must hold n values when
// the call starts; only the slots of the null model (row 0) and of the
// candidates are written, so the caller decides what the others hold.
struct gmyc_result {
  double null_ll = 0;
  double gmyc_ll = 0;
  double lr = 0;
  double p_value = 0;
  double threshold = 0;
  int clusters = 0;
  int entities = 0;
  std::vector<int32_t> cluster_tips;
  std::vector<std::string> tip_label;
  int n_tips = 0;
  int n_thresh = 0;
  int stthresh = 0;
  std::vector<double> thresh_ll;
  std::vector<int32_t> thresh_K;
  std::vector<double> thresh_lam_div;
  std::vector<double> thresh_lam_coa;
  std::vector<double> thresh_p_div;
  std::vector<double> thresh_p_coa;
};

// Fits the model at every candidate threshold and tests the best fit against
// the null model. The tree needs at least 3 tips and one internal node.
bool gmyc_core(const gtree& tree, gmyc_result& result);

// The precomputed handle: the event list, the waiting times and, for every
// threshold, the number of clusters and of speciation events. The classes and
// cluster labels of a threshold are made again when a query asks for them
// (linear in the tree), so that the handle grows linearly with the tree.
struct gmyc_prep {
  gtree tree;
  int n_events = 0;
  std::vector<gmyc_event> events;
  std::vector<double> waits;
  int stthresh_c = 0;
  std::vector<int32_t> thresh_K;
  std::vector<int32_t> n_yule;
  double null_ll = 0;
  double null_p = 0;
  double null_lam = 0;
  // What a row is made from, in arrays that a row reads straight through:
  // the time of every event's parent (-1e300 for the root), and the internal
  // nodes in the order in which the cluster walk pushes them (tips neither
  // pass a label on nor take a new one), each with its time and the position
  // of the node that pushed it (-1 for the root).
  std::vector<double> parent_time;
  std::vector<int32_t> push_node;
  std::vector<int32_t> push_by;
  std::vector<double> push_time;
};

// The classes of the events and the cluster labels of the internal nodes at
// the threshold of row t (the labels of tips are not set: only
// gmyc_prep_entities reads them, and makes them itself).
struct gmyc_row {
  std::vector<int32_t> classes;
  std::vector<int32_t> labels;    // by node
  std::vector<int32_t> in_order;  // by position in the push order
};
void gmyc_prep_row(const gmyc_prep& prep, int t, gmyc_row& row);

// False when the tree has no internal node.
bool gmyc_prep_init(gmyc_prep& prep, const gtree& tree);

// The walk of row t (0 <= t < n); `row` is working room.
void gmyc_prep_walk(const gmyc_prep& prep, int t, gmyc_walk& walk, std::vector<int32_t>& counts,
                    gmyc_row& row);

// The model at the threshold of row t; -Inf at rows without clusters or
// without coalescent events (outputs untouched there).
double gmyc_loglik_at(const gmyc_prep& prep, int t, double p_div, double p_coa,
                      double* lam_div = nullptr, double* lam_coa = nullptr);

// Entity number of every tip at row t.
std::vector<int32_t> gmyc_prep_entities(const gmyc_prep& prep, int t);

// The per-interval data of row t: species lineages, and the lineages of every
// cluster (n x max(K, 1), column-major).
struct threshold_data {
  std::vector<int32_t> n_spe;
  std::vector<int32_t> jc_mat;
  int columns = 1;
};
threshold_data gmyc_prep_threshold_data(const gmyc_prep& prep, int t);

}  // namespace gmyc
