// The GMYC tree: an ape edge matrix turned into a node table with one time per
// internal node, the time-ordered event list, the waiting times between events
// and the numbering of the clusters that lie below a threshold time.
//
// Times are minus the age before the present: the root has the smallest time
// and the present is 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace gmyc {

// A tree may have at most this many nodes, tips included: node numbers are
// R integers, and ape's 1-based numbering must fit one above the largest.
constexpr int gtree_max_nodes = 2147483646;
// Tip labels are kept to this many bytes.
constexpr std::size_t gtree_label_max = 255;

struct gtree_node {
  int32_t id = 0;
  int32_t parent = -1;
  int32_t left = -1;
  int32_t right = -1;
  double brlen = 0;
  double time = 0;  // internal nodes only
  int32_t is_tip = 0;
  std::string label;  // tips only
};

// Tips are 0 ... n_tips-1, the root is n_tips, the other internal nodes follow
// (ape's numbering less one).
struct gtree {
  std::vector<gtree_node> nodes;
  int32_t n_nodes = 0;
  int32_t n_tips = 0;
  int32_t root = 0;
  int32_t n_internal = 0;
};

struct gmyc_event {
  double time;
  int32_t node;
};

// Builds the node table; false when the tree is refused (too many nodes, or an
// edge naming a node outside 1 ... n_nodes). `edge` holds the parents and then
// the children, 1-based; `tip_labels` may be empty.
bool gtree_from_ape(const int* edge, const double* edge_length, int n_edges,
                    const std::vector<std::string>& tip_labels, int n_tips, int n_nodes,
                    gtree& out);

// True when every node reached from the root is reached once: the cluster walk
// would never end on an edge matrix with a cycle.
bool gtree_is_tree(const gtree& tree);

// Internal nodes as (time, node), oldest first; equal times in node order.
std::vector<gmyc_event> gmyc_collect_events(const gtree& tree);

// w[i] = t[i+1] - t[i], and the youngest event's distance to the present last.
std::vector<double> gmyc_waiting_times(const std::vector<gmyc_event>& events);

// Numbers the clusters at threshold x: labels[node] is the cluster (1 ... K) of
// every node inside one, 0 elsewhere. Clusters follow depth-first pre-order,
// left child first. Returns K. `labels` must hold n_nodes values.
int gtree_label_clusters(const gtree& tree, double x, int32_t* labels);

// The nodes in the order in which the cluster walk pushes them, each with
// the node that pushed it (-1 for the root). The order depends on the shape
// alone: a child takes its label when it is pushed, from its parent's or as
// the next number, so one pass over the order numbers the clusters at any
// threshold.
struct gtree_push {
  int32_t node;
  int32_t by;
};
std::vector<gtree_push> gtree_push_order(const gtree& tree);

// Entity number of every tip: its cluster, or the next number after K for a
// tip outside every cluster (a singleton), counted in tip order.
int gmyc_entities(const int32_t* labels, int n_tips, int K, int32_t* entity);

}  // namespace gmyc
