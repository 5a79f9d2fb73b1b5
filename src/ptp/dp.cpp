// Maximum-likelihood delimitation by dynamic programming: for every node and
// every number k of speciation branches below it, the best delimitation of
// the node's subtree; then the choice at the root, the test against the
// one-species model and the marks of the chosen species on the tree.
#include "ptp/ptp.h"
#include "ptp/tree/tree.h"

#include "host/host.h"
#include "host/r_compat.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Species found by the latest dp_ptp run: the marked species roots, or 1 when the test keeps the
// one-species model.
int delimited_species = 0;
// Set by multi_getcoalparamscount and read by dp_test as the degrees of freedom for method 1, so
// the count must come before the test.
int coal_param_count = 0;

// Nulling both pointers makes a repeated release harmless, and freeing a null pointer does
// nothing, so a node may hold a vector, links or neither.
static void dp_release(rtree_t* v) {
  std::free(v->vector);
  v->vector = nullptr;
  std::free(v->links);
  v->links = nullptr;
}

// Vectors are allocated by the recursion, node by node, so that only those
// still needed by a parent hold full entries at any time.
void dp_init(rtree_t* root) {
  for (rtree_t* v : rtree_postorder(root)) {
    // Drops what an earlier run left on the node; both pointers must therefore be null or heap
    // memory on entry.
    dp_release(v);
    v->coal_logl = loglikelihood(v->edge_count, v->edgelen);
  }
}

// Also cleans up after an interrupted dp_recurse: the arrays hang on the nodes, so the exception
// itself frees none of them.
void dp_free(rtree_t* root) {
  if (!root) return;
  for (rtree_t* v : rtree_postorder(root)) dp_release(v);
}

// Works on both storage forms: children are compacted to links once their parent is done, while
// the root, which has no parent, keeps its full vector.
dp_link_t dp_link(const rtree_t* node, int entry) {
  if (node->links) return node->links[entry];
  const dp_entry_t& e = node->vector[entry];
  return {e.left_index, e.right_index};
}

// Passes down the tree the speciation branches that must exist if a node is reached at all, namely
// both child branches of each of its proper ancestors. dp_node reads these totals, so they must be
// set before dp_recurse.
void dp_set_pernode_spec_edges(rtree_t* root) {
  root->spec_edge_count = 0;
  root->spec_edgelen = 0;
  std::vector<rtree_t*> stack{root};
  while (!stack.empty()) {
    rtree_t* p = stack.back();
    stack.pop_back();
    if (!p->left) continue;
    int count = p->spec_edge_count;
    double length = p->spec_edgelen;
    if (p->left->length > opt_minbr) {
      count += 1;
      length += p->left->length;
    }
    if (p->right->length > opt_minbr) {
      count += 1;
      length += p->right->length;
    }
    // Once p speciates, both of its child branches are speciation branches, so each child counts
    // its sibling's as well as its own. With 2 at p and two long child branches, both children get
    // 4.
    p->left->spec_edge_count = p->right->spec_edge_count = count;
    p->left->spec_edgelen = p->right->spec_edgelen = length;
    stack.push_back(p->right);
    stack.push_back(p->left);
  }
}

namespace {

// loglikelihood() with ln n looked up; the same expression, so the same bits.
struct LogTable {
  std::vector<double> ln;
  explicit LogTable(int max_n) : ln(static_cast<size_t>(max_n < 1 ? 1 : max_n) + 1) {
    for (size_t n = 1; n < ln.size(); ++n) ln[n] = std::log(static_cast<double>(n));
  }
  double loglikelihood(int n, double x) const {
    // Handles n = 0 before ln[0] could be used and keeps log away from a zero length. Otherwise n
    // = 2, x = 0.5 gives 2 * (0.693 - 1 + 0.693) = 0.773.
    if (n == 0 || x < DBL_MIN) return 0;
    if (n < 0 || static_cast<size_t>(n) >= ln.size()) return ::loglikelihood(n, x);
    double dn = n;
    return dn * (ln[static_cast<size_t>(n)] - 1 - std::log(x));
  }
};

// Lists the reachable values of k, since vectors can have gaps: a node with two leaf children on
// long branches fills entries 0 and 2 but not 1.
void filled_indices(const rtree_t* v, std::vector<int>& out) {
  out.clear();
  for (int k = 0; k <= v->edge_count; ++k)
    if (v->vector[k].filled) out.push_back(k);
}

void dp_allocate(rtree_t* v) {
  size_t n = static_cast<size_t>(v->edge_count) + 1;
  std::free(v->vector);
  std::free(v->links);
  v->links = nullptr;
  v->vector = static_cast<dp_entry_t*>(xcalloc(n, sizeof(dp_entry_t)));
  // An index of -1 marks an entry without a split, which dp_link's callers read as a species root;
  // xcalloc alone would leave 0, a valid child entry.
  for (size_t k = 0; k < n; ++k) v->vector[k].left_index = v->vector[k].right_index = -1;
}

// Keeps only the links of a child whose parent's vector is complete.
void dp_compact(rtree_t* v) {
  size_t n = static_cast<size_t>(v->edge_count) + 1;
  dp_link_t* links = static_cast<dp_link_t*>(xmalloc(n * sizeof(dp_link_t)));
  for (size_t k = 0; k < n; ++k) links[k] = {v->vector[k].left_index, v->vector[k].right_index};
  std::free(v->vector);
  v->vector = nullptr;
  v->links = links;
}

// Fills v's vector by combining every filled entry of the left child with every one of the right,
// keeping the best pair for each k. Both children must be complete and not yet compacted. li and
// ri are scratch lists reused from node to node.
void dp_node(rtree_t* v, int method, const LogTable& table, std::vector<int>& li, std::vector<int>& ri,
             host::InterruptPacer& pacer) {
  dp_allocate(v);
  dp_entry_t* vec = v->vector;
  // Entry 0 starts as the whole subtree being one species. With a single coalescent group the
  // multi-rate and single-rate scores coincide.
  vec[0].spec_length = 0;
  vec[0].coal_sum = v->coal_logl;
  vec[0].score_multi = vec[0].score_single =
      table.loglikelihood(v->spec_edge_count, v->spec_edgelen) + v->coal_logl;
  vec[0].species_count = 1;
  vec[0].filled = 1;
  if (!v->left) return;

  const rtree_t* l = v->left;
  const rtree_t* r = v->right;
  // Branches at or below the minimum length add neither to k nor to the speciation length, though
  // the split across them is still allowed.
  int cl = l->length > opt_minbr ? 1 : 0;
  int cr = r->length > opt_minbr ? 1 : 0;
  double o = (cl ? l->length : 0) + (cr ? r->length : 0);
  filled_indices(l, li);
  filled_indices(r, ri);

  const int spec_count = v->spec_edge_count;
  const double spec_len = v->spec_edgelen;
  const int edges = v->edge_count;
  const double edgelen = v->edgelen;
  for (int i : li) {
    // One row of pairs is charged at once, which keeps the check out of the inner loop.
    pacer.tick(ri.size());
    const dp_entry_t& a = l->vector[i];
    for (int j : ri) {
      const dp_entry_t& b = r->vector[j];
      // For example, i = 1 and j = 0 with both child branches long gives k = 3. With two short
      // branches and i = j = 0, k is 0 and the split competes with the one-species entry already
      // there.
      int k = i + j + cl + cr;
      double spec_length = a.spec_length + b.spec_length + o;
      double coal_sum = a.coal_sum + b.coal_sum;
      // Speciation likelihood over the branches below v in this split plus those already forced by
      // its ancestors.
      double u = table.loglikelihood(k + spec_count, spec_len + spec_length);
      dp_entry_t& e = vec[k];
      double score_multi, score_single;
      if (method) {
        score_multi = coal_sum + u;
        // Only the score being maximised is needed to reject a pair; the other is computed after
        // acceptance, which saves a logarithm per rejected pair. On a tie the earlier pair stays.
        if (e.filled && !(score_multi > e.score_multi)) continue;
        score_single = u + table.loglikelihood(edges - k, edgelen - spec_length);
      } else {
        // All branches of v's subtree outside the k speciation ones share one coalescent rate
        // here: with 10 edges and k = 3, the other 7 are scored together.
        score_single = u + table.loglikelihood(edges - k, edgelen - spec_length);
        if (e.filled && !(score_single > e.score_single)) continue;
        score_multi = coal_sum + u;
      }
      e.spec_length = spec_length;
      e.coal_sum = coal_sum;
      e.score_multi = score_multi;
      e.score_single = score_single;
      e.left_index = i;
      e.right_index = j;
      e.species_count = a.species_count + b.species_count;
      e.filled = 1;
    }
  }
  // Must follow the loops, because a and b refer into these vectors. Afterwards only the links
  // remain, enough for dp_mark to trace the choice downwards.
  dp_compact(v->left);
  dp_compact(v->right);
}

// The chosen entry at the root and its score.
int dp_select(rtree_t* root, int method, double* score) {
  const dp_entry_t* vec = root->vector;
  int best = 0;
  // Method 1 takes the smallest AIC, so extra species must earn their parameters; otherwise the
  // largest single-rate score wins. Ties keep the smaller k, and entry k = edge_count is not a
  // candidate.
  if (method == 1) {
    double best_aic = aic(vec[0].score_multi, vec[0].species_count, root->leaves + 2);
    for (int k = 1; k < root->edge_count; ++k) {
      if (!vec[k].filled) continue;
      double value = aic(vec[k].score_multi, vec[k].species_count, root->leaves + 2);
      if (value < best_aic) {
        best_aic = value;
        best = k;
      }
    }
    *score = vec[best].score_multi;
  } else {
    for (int k = 1; k < root->edge_count; ++k)
      if (vec[k].filled && vec[k].score_single > vec[best].score_single) best = k;
    *score = vec[best].score_single;
  }
  return best;
}

// Marks the delimitation of entry `c`: speciation nodes 0, species roots 1.
// Returns whether a speciation branch is at or below the minimum length and
// calls `at_species` on every species root.
template <typename F>
bool dp_mark(rtree_t* root, int c, F at_species) {
  bool short_branch = false;
  std::vector<std::pair<rtree_t*, int>> stack{{root, c}};
  while (!stack.empty()) {
    // Each stack item pairs a node with the entry chosen for it. Nodes below a species root are
    // not visited, so their event stays as it was.
    auto [v, k] = stack.back();
    stack.pop_back();
    dp_link_t e = dp_link(v, k);
    if (e.left_index != -1 && e.right_index != -1) {
      v->event = EVENT_SPECIATION;
      // The root is exempt because its own branch separates no species.
      if (v->parent && v->length <= opt_minbr) short_branch = true;
      stack.push_back({v->right, e.right_index});
      stack.push_back({v->left, e.left_index});
    } else {
      v->event = EVENT_COALESCENT;
      at_species(v);
    }
  }
  return short_branch;
}

std::FILE* discard() { return r_compat_get_null_stream(); }

}  // namespace

void dp_recurse(rtree_t* root, int method) {
  LogTable table(root->edge_count);
  std::vector<int> li, ri;
  // A pair of entries costs some nanoseconds; the nodes near the root of a
  // large tree take millions of pairs each.
  host::InterruptPacer pacer(1UL << 20);
  // Postorder guarantees that both children are filled before their parent combines them.
  for (rtree_t* v : rtree_postorder(root)) {
    pacer.tick();
    dp_node(v, method, table, li, ri, pacer);
  }
}

// Counts the branches above the minimum length in the subtree, excluding the node's own; a leaf
// gives 0.
int multi_coalpopedgecount(rtree_t* node) {
  int count = 0;
  std::vector<rtree_t*> stack{node};
  while (!stack.empty()) {
    rtree_t* v = stack.back();
    stack.pop_back();
    if (!v->left) continue;
    if (v->left->length > opt_minbr) ++count;
    if (v->right->length > opt_minbr) ++count;
    stack.push_back(v->right);
    stack.push_back(v->left);
  }
  return count;
}

// Only species with at least one counted branch have a coalescent rate to estimate, so single-leaf
// species add nothing. The walk goes through dp_mark and thus also sets event on the nodes it
// visits.
void multi_getcoalparamscount(rtree_t* node, int entry) {
  coal_param_count = 0;
  dp_mark(node, entry, [](rtree_t* v) {
    if (multi_coalpopedgecount(v) > 0) ++coal_param_count;
  });
}

// Compares the chosen score with the root's one-species likelihood; outside method 1 the models
// differ by one parameter.
static int dp_test(rtree_t* root, int method, double score, double* pvalue) {
  unsigned int df = method == 1 ? static_cast<unsigned int>(coal_param_count) : 1;
  return lrt(root->coal_logl, score, df, pvalue);
}

// Expects dp_init and dp_set_pernode_spec_edges to have prepared the tree. The vectors and links
// remain afterwards, until dp_free or another dp_init.
void dp_ptp(rtree_t* root, int method) {
  delimited_species = 0;
  dp_recurse(root, method);
  double score;
  int c = dp_select(root, method, &score);
  // May be null, hence the test before each write to it.
  std::FILE* null_stream = discard();

  if (!opt_quiet) {
    if (null_stream)
      std::fprintf(null_stream, "Number of edges greater than minimum branch length: %d / %d\n",
                   root->edge_count, 2 * root->leaves - 2);
    r_compat_printf("Score Null Model: %.6f\n", root->coal_logl);
    if (null_stream) {
      if (method == 1)
        std::fprintf(null_stream, "Best score for multi coalescent rate: %.6f\n", score);
      else
        std::fprintf(null_stream, "Best score for single coalescent rate: %.6f\n", score);
    }
  }

  multi_getcoalparamscount(root, c);
  double pvalue;
  int passed = dp_test(root, method, score, &pvalue);
  if (!opt_quiet && null_stream) std::fprintf(null_stream, "LRT computed p-value: %.6f\n", pvalue);

  if (passed) {
    // A second walk over the same entry, this time to count the species roots.
    bool short_branch = dp_mark(root, c, [](rtree_t*) { ++delimited_species; });
    if (short_branch && null_stream)
      std::fprintf(null_stream, "WARNING: A speciation edge is smaller than the specified minimum branch length.\n");
  } else {
    delimited_species = 1;
    if (null_stream) std::fprintf(null_stream, "LRT failed -- null-model is preferred and printed\n");
  }

  if (!opt_quiet) r_compat_printf("Number of delimited species: %d\n", delimited_species);
  if (root->edge_count == 0 && null_stream)
    std::fprintf(null_stream, "WARNING: The tree has no edges > %f. All edges have been ignored. \n", opt_minbr);
}

// Repeats the choice and test without printing or counting into delimited_species. It reads the
// root's vector, so it belongs after dp_recurse and before dp_free.
void dp_get_stats(rtree_t* root, int method, double* best_logl, double* pvalue, int* lrt_passed,
                  int* species_count) {
  double score;
  int c = dp_select(root, method, &score);
  multi_getcoalparamscount(root, c);
  *pvalue = -1;
  *lrt_passed = dp_test(root, method, score, pvalue);
  *best_logl = score;
  *species_count = root->vector[c].species_count;
}
