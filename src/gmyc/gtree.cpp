/*
 * Turns an edge matrix into a node table and derives from it what the threshold models read:
 * time-ordered events, the waits between them and cluster numbers. gtree_from_ape leaves node
 * times and n_internal at their defaults, so both must be filled in before events are collected or
 * clusters labelled. gtree_is_tree belongs before gtree_label_clusters and gtree_push_order, since
 * neither of these notices a node it has met before. The walks keep their own stack, so a deep
 * tree does not use up the call stack.
 */
#include "gmyc/gtree.h"

#include <algorithm>
#include <utility>

namespace gmyc {

bool gtree_from_ape(const int* edge, const double* edge_length, int n_edges,
                    const std::vector<std::string>& tip_labels, int n_tips, int n_nodes,
                    gtree& out) {
  // Checked before the resize, where a negative count would turn into a huge unsigned size.
  if (n_nodes > gtree_max_nodes || n_nodes < 0) return false;
  out = gtree();
  out.n_nodes = n_nodes;
  out.n_tips = n_tips;
  out.root = n_tips;
  out.nodes.resize(static_cast<std::size_t>(n_nodes));
  for (int i = 0; i < n_nodes; ++i) {
    out.nodes[i].id = i;
    out.nodes[i].is_tip = i < n_tips ? 1 : 0;
  }
  for (int k = 0; k < n_edges; ++k) {
    // R's NA is the smallest integer: less one would overflow
    const long long parent = static_cast<long long>(edge[k]) - 1;
    // The matrix is stored column by column: with 6 edges, edge[6] is the child that belongs to
    // the parent edge[0].
    const long long child = static_cast<long long>(edge[n_edges + k]) - 1;
    if (parent < 0 || parent >= n_nodes || child < 0 || child >= n_nodes) return false;
    const int p = static_cast<int>(parent);
    const int c = static_cast<int>(child);
    out.nodes[c].parent = p;
    out.nodes[c].brlen = edge_length[k];
    // A third child of one parent replaces the second: the tree is binary.
    if (out.nodes[p].left == -1) {
      out.nodes[p].left = c;
    } else {
      out.nodes[p].right = c;
    }
  }
  for (int k = 0; k < n_tips && k < static_cast<int>(tip_labels.size()) && k < n_nodes; ++k) {
    out.nodes[k].label = tip_labels[k].substr(0, gtree_label_max);
  }
  return true;
}

bool gtree_is_tree(const gtree& tree) {
  if (tree.root < 0 || tree.root >= tree.n_nodes) return true;  // nothing to walk
  std::vector<char> seen(static_cast<std::size_t>(tree.n_nodes), 0);
  std::vector<int32_t> stack{tree.root};
  while (!stack.empty()) {
    int node = stack.back();
    stack.pop_back();
    // A second visit means a cycle or a shared child; nodes that the root does not reach are not
    // examined.
    if (seen[node]) return false;
    seen[node] = 1;
    const gtree_node& rec = tree.nodes[node];
    if (rec.is_tip) continue;
    if (rec.right != -1) stack.push_back(rec.right);
    if (rec.left != -1) stack.push_back(rec.left);
  }
  return true;
}

std::vector<gmyc_event> gmyc_collect_events(const gtree& tree) {
  std::vector<gmyc_event> events;
  events.reserve(static_cast<std::size_t>(std::max(tree.n_internal, 0)));
  for (const gtree_node& node : tree.nodes) {
    if (!node.is_tip) events.push_back({node.time, node.id});
  }
  // Ties are free in the model; node order keeps runs repeatable.
  std::sort(events.begin(), events.end(), [](const gmyc_event& a, const gmyc_event& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.node < b.node;
  });
  return events;
}

std::vector<double> gmyc_waiting_times(const std::vector<gmyc_event>& events) {
  std::size_t n = events.size();
  std::vector<double> w(n);
  for (std::size_t i = 0; i + 1 < n; ++i) w[i] = events[i + 1].time - events[i].time;
  // The present is 0, so times -3, -2, -0.5 give waits 1, 1.5, 0.5.
  if (n > 0) w[n - 1] = 0 - events[n - 1].time;
  return w;
}

int gtree_label_clusters(const gtree& tree, double x, int32_t* labels) {
  std::fill(labels, labels + tree.n_nodes, 0);
  if (tree.root < 0 || tree.root >= tree.n_nodes) return 0;
  // A child's label is decided when it is pushed (right child first), so two
  // clusters that start under the same old node take their numbers right
  // before left, though the left subtree is walked first.
  int next = 1;
  // Inside a cluster the label is inherited unchanged; outside, an internal node at or after x
  // starts a new one and a tip gets 0.
  auto label_of = [&tree, x, &next](int32_t child, int32_t parent_label) -> int32_t {
    if (parent_label != 0) return parent_label;
    const gtree_node& rec = tree.nodes[child];
    return !rec.is_tip && rec.time >= x ? next++ : 0;
  };
  std::vector<std::pair<int32_t, int32_t>> stack;  // (node, its label)
  stack.reserve(static_cast<std::size_t>(tree.n_nodes));
  stack.emplace_back(tree.root, label_of(tree.root, 0));
  while (!stack.empty()) {
    auto [node, label] = stack.back();
    stack.pop_back();
    labels[node] = label;
    const gtree_node& rec = tree.nodes[node];
    if (rec.is_tip) continue;
    if (rec.right != -1) stack.emplace_back(rec.right, label_of(rec.right, label));
    if (rec.left != -1) stack.emplace_back(rec.left, label_of(rec.left, label));
  }
  return next - 1;
}

// Must push in the same order as gtree_label_clusters, right child first, or the two would number
// clusters differently. A node is listed before its children: root 4 with left child 5 and right
// child 6 starts the list with (4, -1), (6, 4), (5, 4).
std::vector<gtree_push> gtree_push_order(const gtree& tree) {
  std::vector<gtree_push> order;
  if (tree.root < 0 || tree.root >= tree.n_nodes) return order;
  order.reserve(static_cast<std::size_t>(tree.n_nodes));
  std::vector<int32_t> stack{tree.root};
  order.push_back({tree.root, -1});
  while (!stack.empty()) {
    int32_t node = stack.back();
    stack.pop_back();
    const gtree_node& rec = tree.nodes[node];
    if (rec.is_tip) continue;
    for (int32_t child : {rec.right, rec.left}) {
      if (child == -1) continue;
      stack.push_back(child);
      order.push_back({child, node});
    }
  }
  return order;
}

int gmyc_entities(const int32_t* labels, int n_tips, int K, int32_t* entity) {
  int next = K;
  // With K = 2, tip labels 2, 0, 1, 0 become entities 2, 3, 1, 4, and 4 is returned.
  for (int i = 0; i < n_tips; ++i) entity[i] = labels[i] > 0 ? labels[i] : ++next;
  return next;
}

}  // namespace gmyc
