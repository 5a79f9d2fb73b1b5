// Rooted and unrooted trees of the PTP analyses, the Newick readers, the tree
// operations and the loading of the input tree.
#pragma once

#include "ptp/ptp.h"

#include <memory>

struct rtree_s {
  char* label;
  double length;
  struct rtree_s* left;
  struct rtree_s* right;
  struct rtree_s* parent;
  int leaves;
  int edge_count;
  double edgelen;
  double coal_logl;
  int spec_edge_count;
  double spec_edgelen;
  int event;
  int mcmc_slot;
  int mcmc_start;
  double weight_start;
  double support_sum;
  double support;
  dp_entry_t* vector;
  int max_species;
  dp_link_t* links;  // replaces `vector` once the parent's vector is computed
};

typedef struct utree_s {
  char* label;
  double length;
  struct utree_s* next;
  struct utree_s* back;
  int mark;
} utree_t;

// Release a subtree. Null is accepted; any dynamic programming vector still
// attached goes with its node. Neither release allocates, and both accept a
// tree that a failed copy or reading left half built.
void rtree_destroy(rtree_t* node);
void rtree_release_subtree(rtree_t* node);
// Release a whole unrooted tree from its top-level record.
void utree_destroy(utree_t* record);
// Release the subtree entered through `record` (the record facing its parent).
void utree_release_subtree(utree_t* record);

// Owners that release a tree on every exit, errors included.
struct rtree_deleter {
  void operator()(rtree_t* root) const { rtree_destroy(root); }
};
typedef std::unique_ptr<rtree_t, rtree_deleter> rtree_ptr;
struct utree_deleter {
  void operator()(utree_t* record) const { utree_destroy(record); }
};
typedef std::unique_ptr<utree_t, utree_deleter> utree_ptr;

// ---------------------------------------------------------------- Newick
rtree_t* rtree_parse_newick(const char* path);
utree_t* utree_parse_newick(const char* path, int* tips);
[[noreturn]] void rmptp_lex_fatal_error(const char* message);

// ---------------------------------------------------------------- operations
int rtree_query_tipnodes(rtree_t* node, rtree_t** out);
int rtree_query_innernodes(rtree_t* node, rtree_t** out);
int rtree_traverse(rtree_t* root, int (*visit)(rtree_t*), unsigned short* state, rtree_t** out);
void rtree_reset_info(rtree_t* node);
// leaves, edge_count and edgelen of one node from its children's
void rtree_count_branches(rtree_t* node);
rtree_t* rtree_clone(rtree_t* node, rtree_t* parent);
rtree_t* rtree_lca(rtree_t* root, rtree_t** nodes, unsigned int count);
rtree_t* get_outgroup_lca(rtree_t* root);
rtree_t* rtree_crop(rtree_t* root, rtree_t* crop_root);
// Nodes in post-order (children before parents, left before right).
std::vector<rtree_t*> rtree_postorder(rtree_t* root);

int utree_query_tipnodes(utree_t* record, utree_t** out);
utree_t* utree_longest_branchtip(utree_t* record, unsigned int tip_count);
utree_t* utree_outgroup_lca(utree_t* record, unsigned int tip_count);
rtree_t* utree_convert_rtree(utree_t* record);
rtree_t* utree_crop(utree_t* record);

// ---------------------------------------------------------------- loading
rtree_t* rmptp_load_tree();
