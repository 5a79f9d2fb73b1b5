// Releasing, querying, copying, re-rooting and cropping trees, and loading
// the input tree. Every walk uses an explicit stack: the readers accept trees
// nested thousands of levels deep.
#include "ptp/tree/tree.h"

#include "host/host.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// ---------------------------------------------------------------- release
//
// Releasing runs in destructors and on the way out of a failed allocation, so
// it must not allocate itself, and it must cope with trees that a failed copy
// or reading left half built (a node with only one child).

// Rotates every left child up until the node has none, then releases the node
// and goes on with its right child: each node is rotated at most once, so the
// walk is linear and needs no stack.
void rtree_release_subtree(rtree_t* node) {
  while (node) {
    if (rtree_t* left = node->left) {
      node->left = left->right;
      left->right = node;
      node = left;
      continue;
    }
    rtree_t* right = node->right;
    std::free(node->label);
    std::free(node->vector);
    std::free(node->links);
    std::free(node);
    node = right;
  }
}

void rtree_destroy(rtree_t* node) { rtree_release_subtree(node); }

// Subtrees still to be released are chained through their entry records' back
// field: it pointed at the node being released, so nothing needs it any more.
static void utree_push(utree_t*& pending, utree_t* entry) {
  if (!entry) return;
  entry->back = pending;
  pending = entry;
}

// Releases the records of one node (its ring, or a lone tip record) and the
// label they share, queueing the subtrees behind them; the subtree behind
// `entry`'s own back is queued only for the top-level node.
static void utree_release_node(utree_t* entry, bool with_entry_back, utree_t*& pending) {
  char* label = entry->label;
  utree_t* r = entry;
  do {
    utree_t* next = r->next;
    if (r != entry || with_entry_back) utree_push(pending, r->back);
    std::free(r);
    r = next;
  } while (r && r != entry);
  std::free(label);
}

static void utree_release_pending(utree_t* pending) {
  while (pending) {
    utree_t* x = pending;
    pending = x->back;
    utree_release_node(x, false, pending);
  }
}

void utree_release_subtree(utree_t* record) {
  if (!record) return;
  utree_t* pending = nullptr;
  utree_release_node(record, false, pending);
  utree_release_pending(pending);
}

void utree_destroy(utree_t* record) {
  if (!record) return;
  utree_t* pending = nullptr;
  utree_release_node(record, true, pending);
  utree_release_pending(pending);
}

// ---------------------------------------------------------------- rooted queries

std::vector<rtree_t*> rtree_postorder(rtree_t* root) {
  std::vector<rtree_t*> order;
  if (!root) return order;
  // node, right, left in pre-order is the reverse of left, right, node
  std::vector<rtree_t*> stack{root};
  while (!stack.empty()) {
    rtree_t* v = stack.back();
    stack.pop_back();
    order.push_back(v);
    if (v->left) {
      stack.push_back(v->left);
      stack.push_back(v->right);
    }
  }
  return std::vector<rtree_t*>(order.rbegin(), order.rend());
}

int rtree_query_tipnodes(rtree_t* node, rtree_t** out) {
  if (!node) return 0;
  int n = 0;
  std::vector<rtree_t*> stack{node};
  while (!stack.empty()) {
    rtree_t* v = stack.back();
    stack.pop_back();
    if (!v->left) {
      out[n++] = v;
    } else {
      stack.push_back(v->right);
      stack.push_back(v->left);
    }
  }
  return n;
}

int rtree_query_innernodes(rtree_t* node, rtree_t** out) {
  if (!node || !node->left) return 0;
  int n = 0;
  for (rtree_t* v : rtree_postorder(node))
    if (v->left) out[n++] = v;
  return n;
}

int rtree_traverse(rtree_t* root, int (*visit)(rtree_t*), unsigned short* state, rtree_t** out) {
  if (!root->left) return -1;
  int n = 0;
  std::vector<rtree_t*> stack{root};
  while (!stack.empty()) {
    rtree_t* v = stack.back();
    stack.pop_back();
    if (!visit(v)) {
      out[n++] = v;
      continue;
    }
    if (!v->left) continue;
    if (mptp_erand48(state) >= 0.5) {
      stack.push_back(v->right);
      stack.push_back(v->left);
    } else {
      stack.push_back(v->left);
      stack.push_back(v->right);
    }
  }
  return n;
}

void rtree_count_branches(rtree_t* v) {
  if (!v->left) {
    v->leaves = 1;
    v->edge_count = 0;
    v->edgelen = 0;
    return;
  }
  rtree_t* l = v->left;
  rtree_t* r = v->right;
  v->leaves = l->leaves + r->leaves;
  v->edge_count = l->edge_count + r->edge_count;
  v->edgelen = l->edgelen + r->edgelen;
  if (l->length > opt_minbr) {
    v->edge_count += 1;
    v->edgelen += l->length;
  }
  if (r->length > opt_minbr) {
    v->edge_count += 1;
    v->edgelen += r->length;
  }
}

void rtree_reset_info(rtree_t* node) {
  for (rtree_t* v : rtree_postorder(node)) rtree_count_branches(v);
}

rtree_t* rtree_clone(rtree_t* node, rtree_t* parent) {
  if (!node) return nullptr;
  struct Job {
    rtree_t* original;
    rtree_t* parent;
    rtree_t** slot;
  };
  rtree_t* copy_root = nullptr;
  rtree_ptr guard;
  std::vector<Job> stack{{node, parent, &copy_root}};
  while (!stack.empty()) {
    Job job = stack.back();
    stack.pop_back();
    rtree_t* copy = static_cast<rtree_t*>(xmalloc(sizeof(rtree_t)));
    *copy = *job.original;
    copy->left = copy->right = nullptr;
    copy->label = nullptr;
    copy->vector = nullptr;
    copy->links = nullptr;
    copy->parent = job.parent;
    *job.slot = copy;
    if (!guard) guard.reset(copy);
    if (job.original->label) copy->label = xstrdup(job.original->label);
    if (job.original->left) {
      stack.push_back({job.original->right, copy, &copy->right});
      stack.push_back({job.original->left, copy, &copy->left});
    }
  }
  return guard.release();
}

rtree_t* rtree_lca(rtree_t* root, rtree_t** nodes, unsigned int count) {
  (void)root;
  std::vector<std::vector<rtree_t*>> paths(count);
  size_t shortest = static_cast<size_t>(-1);
  for (unsigned int i = 0; i < count; ++i) {
    for (rtree_t* v = nodes[i]; v; v = v->parent) paths[i].push_back(v);
    if (paths[i].size() < shortest) shortest = paths[i].size();
  }
  // compare from the root ends; stop at the end of the shortest path
  rtree_t* common = paths[0].back();
  for (size_t depth = 1; depth < shortest; ++depth) {
    rtree_t* here = paths[0][paths[0].size() - 1 - depth];
    for (unsigned int i = 1; i < count; ++i)
      if (paths[i][paths[i].size() - 1 - depth] != here) return common;
    common = here;
  }
  return common;
}

// ---------------------------------------------------------------- outgroups

static const char* outgroup_not_found = "mPTP: outgroup not found or is not a monophyletic tip set.";

struct hashtable_deleter {
  void operator()(hashtable_t* table) const { hashtable_destroy(table, nullptr); }
};

// Positions, in `labels` order, of the comma-separated names of opt_outgroup.
// Stops the call on a duplicate tip label, an empty name (a list ending with
// a comma included) or a name that is no tip label.
static std::vector<long> outgroup_positions(const std::vector<const char*>& labels,
                                            const char* missing_format) {
  std::unique_ptr<hashtable_t, hashtable_deleter> table(hashtable_create(labels.size()));
  std::vector<pair_t> pairs(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    pairs[i].label = labels[i] ? labels[i] : "";
    pairs[i].position = static_cast<long>(i);
    if (!hashtable_insert(table.get(), &pairs[i], hash_fnv(pairs[i].label), hashtable_paircmp))
      fatal("Duplicate taxon (%s)\n", pairs[i].label);
  }

  std::vector<long> positions;
  const char* p = opt_outgroup;
  for (;;) {
    const char* comma = std::strchr(p, ',');
    size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    if (length == 0) fatal("Erroneous prune list format (double comma)/taxon missing");
    std::string name(p, length);
    pair_t* pair = static_cast<pair_t*>(
        hashtable_find(table.get(), const_cast<char*>(name.c_str()), hash_fnv(name.c_str()), hashtable_paircmp));
    if (!pair) fatal(missing_format, name.c_str());
    positions.push_back(pair->position);
    if (!comma) break;
    p = comma + 1;
  }
  return positions;
}

rtree_t* get_outgroup_lca(rtree_t* root) {
  if (opt_outgroup[0] == '\0') throw host::Error(outgroup_not_found);
  std::vector<rtree_t*> tips(static_cast<size_t>(root->leaves));
  rtree_query_tipnodes(root, tips.data());
  std::vector<const char*> labels;
  for (rtree_t* t : tips) labels.push_back(t->label);
  std::vector<long> positions = outgroup_positions(labels, "Taxon %s in does not appear in the tree");
  if (positions.size() == 1) return tips[static_cast<size_t>(positions[0])];
  std::vector<rtree_t*> named;
  for (long pos : positions) named.push_back(tips[static_cast<size_t>(pos)]);
  return rtree_lca(root, named.data(), static_cast<unsigned int>(named.size()));
}

rtree_t* rtree_crop(rtree_t* root, rtree_t* crop_root) {
  if (root->leaves - crop_root->leaves < 2) return nullptr;
  rtree_t* parent = crop_root->parent;
  rtree_t* sibling = parent->left == crop_root ? parent->right : parent->left;
  if (parent->left == sibling)
    parent->left = nullptr;
  else
    parent->right = nullptr;
  if (parent == root) {
    rtree_destroy(root);
    sibling->parent = nullptr;
    root = sibling;
  } else {
    rtree_t* grand = parent->parent;
    if (grand->left == parent)
      grand->left = sibling;
    else
      grand->right = sibling;
    sibling->parent = grand;
    sibling->length += parent->length;
    rtree_destroy(parent);
  }
  // the caller no longer owns the tree once it has changed
  rtree_ptr cropped(root);
  rtree_reset_info(root);
  return cropped.release();
}

// ---------------------------------------------------------------- unrooted trees

int utree_query_tipnodes(utree_t* record, utree_t** out) {
  if (!record->next) record = record->back;
  int n = 0;
  std::vector<utree_t*> stack{record->next->next->back, record->next->back, record->back};
  while (!stack.empty()) {
    utree_t* x = stack.back();
    stack.pop_back();
    if (!x->next) {
      out[n++] = x;
    } else {
      stack.push_back(x->next->next->back);
      stack.push_back(x->next->back);
    }
  }
  return n;
}

utree_t* utree_longest_branchtip(utree_t* record, unsigned int tip_count) {
  std::vector<utree_t*> tips(tip_count);
  utree_query_tipnodes(record, tips.data());
  utree_t* best = nullptr;
  double longest = 0;
  for (utree_t* t : tips) {
    if (t->length > longest) {
      longest = t->length;
      best = t;
    }
  }
  return best ? best : tips[0];
}

utree_t* utree_outgroup_lca(utree_t* record, unsigned int tip_count) {
  if (opt_outgroup[0] == '\0') return nullptr;
  std::vector<utree_t*> tips(tip_count);
  utree_query_tipnodes(record, tips.data());
  std::vector<const char*> labels;
  for (utree_t* t : tips) labels.push_back(t->label);
  std::vector<long> positions = outgroup_positions(labels, "Taxon %s does not appear in the tree");
  if (positions.size() == 1) return tips[static_cast<size_t>(positions[0])];

  for (long pos : positions) tips[static_cast<size_t>(pos)]->mark = 1;
  utree_t* first = tips[static_cast<size_t>(positions[0])];

  // post-order from the branch next to the first named tip, away from it
  std::vector<utree_t*> marked;
  std::vector<std::pair<utree_t*, bool>> stack{{first->back, false}};
  while (!stack.empty()) {
    auto [u, expanded] = stack.back();
    stack.pop_back();
    if (!u->next) continue;  // tips keep their marks
    utree_t* c1 = u->next->back;
    utree_t* c2 = u->next->next->back;
    if (!expanded) {
      stack.push_back({u, true});
      stack.push_back({c2, false});
      stack.push_back({c1, false});
      continue;
    }
    u->mark = (c1->mark == 1 || c2->mark == 1) ? 1 : 0;
    u->next->mark = c1->mark;
    u->next->next->mark = c2->mark;
    if (u->mark == 1) marked.push_back(u);
  }
  if (marked.empty()) return nullptr;

  utree_t* border = nullptr;
  int count = 0;
  for (utree_t* u : marked) {
    if (u->mark == 0 || u->next->mark == 0 || u->next->next->mark == 0) {
      ++count;
      border = u;
    }
  }
  if (count != 1) return nullptr;
  utree_t* r = border;
  while (r->mark == 1) r = r->next;
  return r;
}

// Rooted copy of the side of `record`: its node and everything behind its
// other records.
static rtree_t* utree_copy_side(utree_t* record) {
  struct Job {
    utree_t* source;
    rtree_t* parent;
    rtree_t** slot;
  };
  rtree_t* top = nullptr;
  rtree_ptr guard;
  std::vector<Job> stack{{record, nullptr, &top}};
  while (!stack.empty()) {
    Job job = stack.back();
    stack.pop_back();
    rtree_t* node = static_cast<rtree_t*>(xcalloc(1, sizeof(rtree_t)));
    node->parent = job.parent;
    *job.slot = node;
    if (!guard) guard.reset(node);
    node->length = job.source->length;
    node->event = EVENT_COALESCENT;
    if (job.source->label) node->label = xstrdup(job.source->label);
    if (job.source->next) {
      stack.push_back({job.source->next->next->back, node, &node->right});
      stack.push_back({job.source->next->back, node, &node->left});
    }
  }
  return guard.release();
}

static rtree_t* rooted_pair(utree_t* left, utree_t* right, bool halve) {
  rtree_ptr root(static_cast<rtree_t*>(xcalloc(1, sizeof(rtree_t))));
  root->event = EVENT_COALESCENT;
  root->left = utree_copy_side(left);
  root->left->parent = root.get();
  root->right = utree_copy_side(right);
  root->right->parent = root.get();
  if (halve) {
    root->left->length /= 2;
    root->right->length /= 2;
  }
  rtree_reset_info(root.get());
  return root.release();
}

rtree_t* utree_convert_rtree(utree_t* record) { return rooted_pair(record, record->back, true); }

rtree_t* utree_crop(utree_t* record) {
  utree_t* a = record->back;
  if (!a->next) return nullptr;
  return rooted_pair(a->next->back, a->next->next->back, false);
}

// ---------------------------------------------------------------- loading

rtree_t* rmptp_load_tree() {
  rtree_ptr rooted(rtree_parse_newick(opt_treefile));
  if (rooted) {
    if (!opt_crop) return rooted.release();
    if (!opt_outgroup) throw host::Error("mPTP: --outgroup must be specified with outgroup_crop.");
    rtree_t* outgroup = get_outgroup_lca(rooted.get());
    rtree_t* root = rooted.release();
    rtree_t* cropped = rtree_crop(root, outgroup);
    if (!cropped) {
      rtree_destroy(root);
      throw host::Error("mPTP: cropping the outgroup leaves fewer than 2 tips.");
    }
    return cropped;
  }

  int tips = 0;
  utree_ptr unrooted(utree_parse_newick(opt_treefile, &tips));
  if (!unrooted) throw host::Error("mPTP: tree is neither rooted nor unrooted Newick.");
  utree_t* record;
  if (opt_outgroup) {
    record = utree_outgroup_lca(unrooted.get(), static_cast<unsigned int>(tips));
    if (!record) throw host::Error(outgroup_not_found);
  } else {
    record = utree_longest_branchtip(unrooted.get(), static_cast<unsigned int>(tips));
  }
  rtree_t* root;
  if (opt_crop) {
    root = utree_crop(record);
    if (!root) throw host::Error("mPTP: cropping the outgroup leaves fewer than 2 tips.");
  } else {
    root = utree_convert_rtree(record);
  }
  return root;
}
