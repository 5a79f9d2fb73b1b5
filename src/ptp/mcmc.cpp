// Metropolis-Hastings sampling over delimitations (split one species, or
// merge two sister species), support values of the inner nodes, and the
// repeated runs that average them.
#include "ptp/ptp.h"
#include "ptp/tree/tree.h"

#include "host/host.h"
#include "host/r_compat.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

namespace {

// Species roots that can be split, and speciation nodes whose two species can
// be merged; every listed node's mcmc_slot is its index.
std::vector<rtree_t*> split_list;
// A listed species is in split_list and a listed speciation node in merge_list, so a node is in at
// most one list and a single mcmc_slot serves both. The lists, their counts and mcmc_species are
// shared by all functions here, so only one chain can run at a time.
std::vector<rtree_t*> merge_list;
// Entries in use. The vectors keep their full size, so slots from the count upwards may hold stale
// pointers.
int split_count = 0;
int merge_count = 0;
// Number of species in the current delimitation. A proposal does not change it; it moves by one
// only when the proposal is accepted.
int mcmc_species = 0;

// The count is stored beside its weight because the report sorts by weight, after which the index
// no longer tells the number of species.
struct species_weight_t {
  double weight;
  long count;
};
std::vector<species_weight_t> species_weight;

// The result may be null, so each caller tests it before printing.
std::FILE* discard() { return r_compat_get_null_stream(); }

// Removes in constant time by moving the last entry into slot k, so the order is not kept. With
// [A, B, C] and k = 0 the list becomes [C, B] and C's slot becomes 0. The removed node keeps its
// old mcmc_slot; the caller has to overwrite it.
void list_remove(std::vector<rtree_t*>& list, int& count, int k) {
  --count;
  if (k != count) {
    list[static_cast<size_t>(k)] = list[static_cast<size_t>(count)];
    list[static_cast<size_t>(k)]->mcmc_slot = k;
  }
}

void list_put(std::vector<rtree_t*>& list, int k, rtree_t* v) {
  list[static_cast<size_t>(k)] = v;
  v->mcmc_slot = k;
}

void list_append(std::vector<rtree_t*>& list, int& count, rtree_t* v) {
  list_put(list, count, v);
  ++count;
}

// Reads the marks as they are now, so moves must call it while the marks of both children describe
// the state they ask about.
bool children_are_species(const rtree_t* p) {
  return p->left->event == EVENT_COALESCENT && p->right->event == EVENT_COALESCENT;
}

// Turns species v into a speciation node with its two children as species. The children's marks
// are not written, so they must already read coalescent. On return v->mcmc_slot is its index in
// merge_list, which is what undoing the move by mcmc_merge needs.
void mcmc_split(int k) {
  rtree_t* v = split_list[static_cast<size_t>(k)];
  int old_count = split_count;
  list_remove(split_list, split_count, k);
  rtree_t* p = v->parent;
  // Must come before v's mark changes: while v still counts as a species, this test tells whether
  // the parent is in merge_list. Once v is split, the parent no longer has two species below it
  // and cannot be merged.
  if (p && children_are_species(p)) {
    list_remove(merge_list, merge_count, p->mcmc_slot);
    p->mcmc_slot = -1;
  }
  list_append(merge_list, merge_count, v);
  v->event = EVENT_SPECIATION;
  // A child without counted branches below it cannot be split further and stays out of the list.
  // The count therefore changes by -1, 0 or +1, depending on how many children qualify.
  if (v->left->edge_count > 0) {
    list_put(split_list, old_count - 1, v->left);
    split_count = old_count;
  }
  if (v->right->edge_count > 0) list_append(split_list, split_count, v->right);
}

// Reverse of mcmc_split: v becomes one species again and its children leave split_list. On return
// v->mcmc_slot is its index in split_list. Undoing a move restores the members of both lists but
// not necessarily their order.
void mcmc_merge(int k) {
  rtree_t* v = merge_list[static_cast<size_t>(k)];
  int old_merge = merge_count;
  list_remove(merge_list, merge_count, k);
  int old_split = split_count;
  list_append(split_list, split_count, v);
  v->event = EVENT_COALESCENT;
  if (v->left->edge_count > 0) {
    // v takes over the left child's slot, and resetting the count drops the copy just appended at
    // the end. With [L, R, X] the append gives [L, R, X, v], this step [v, R, X], and removing R
    // below leaves [v, X].
    list_put(split_list, v->left->mcmc_slot, v);
    split_count = old_split;
    v->left->mcmc_slot = -1;
  }
  if (v->right->edge_count > 0) {
    // If only the right child was listed, v is still the last entry, and list_remove moves it into
    // the freed slot and updates its mcmc_slot.
    list_remove(split_list, split_count, v->right->mcmc_slot);
    v->right->mcmc_slot = -1;
  }
  rtree_t* p = v->parent;
  // Asked after v is marked coalescent: the parent becomes mergeable exactly when v's sibling is a
  // species too.
  if (p && children_are_species(p)) {
    list_put(merge_list, old_merge - 1, p);
    merge_count = old_merge;
  }
}

// Fills both lists from the marks on the tree (entry < 0) or from the
// delimitation of entry `entry` of the root's vector. Returns whether a
// speciation branch is at or below the minimum length.
bool mcmc_lists(rtree_t* root, int entry) {
  bool short_branch = false;
  struct Job {
    rtree_t* v;
    int entry;
    bool after_children;
  };
  // An explicit stack in place of recursion, so a deep tree cannot exhaust the call stack.
  std::vector<Job> stack{{root, entry, false}};
  while (!stack.empty()) {
    Job job = stack.back();
    stack.pop_back();
    rtree_t* v = job.v;
    if (job.after_children) {
      // Runs only once both subtrees are marked, since the test reads the children's events.
      if (children_are_species(v) && v->edge_count > 0) list_append(merge_list, merge_count, v);
      continue;
    }
    v->mcmc_slot = -1;
    bool speciation;
    int left_entry = -1, right_entry = -1;
    if (job.entry >= 0) {
      dp_link_t e = dp_link(v, job.entry);
      // A link of -1 on either side means that the entry treats the whole subtree as one species.
      speciation = e.left_index != -1 && e.right_index != -1;
      left_entry = e.left_index;
      right_entry = e.right_index;
    } else {
      speciation = v->event == EVENT_SPECIATION && v->left;
    }
    if (!speciation) {
      v->event = EVENT_COALESCENT;
      if (v->edge_count > 0) list_append(split_list, split_count, v);
      // Nothing below a species is visited, so the marks and slots there stay as they were.
      continue;
    }
    v->event = EVENT_SPECIATION;
    // The root is exempt because it has no branch above it that could be a speciation branch.
    if (v->parent && v->length <= opt_minbr) short_branch = true;
    stack.push_back({v, job.entry, true});
    // The right child is pushed first so that the left one is handled first. This fixes the list
    // order, and with it which node a given random draw selects.
    stack.push_back({v->right, right_entry, false});
    stack.push_back({v->left, left_entry, false});
  }
  return short_branch;
}

// ---------------------------------------------------------------- random start

int random_species;
// Number of species the random start aims for, and below it the number still reachable given the
// nodes already kept whole.
int random_target;
int random_capacity;
unsigned short* random_state;

int random_delimitation_cb(rtree_t* v) {
  if (v->edge_count == 0) return 0;
  // c is the number of species still reachable if v stays whole: its max_species possibilities
  // shrink to one. With capacity 5 and max_species 3, c is 3. A target of 4 then forces a split,
  // while a target of 3 leaves it to a coin toss. The random number is drawn only in the second
  // case.
  int c = random_capacity - v->max_species + 1;
  if (random_species < random_target && (c < random_target || mptp_erand48(random_state) >= 0.5)) {
    v->event = EVENT_SPECIATION;
    ++random_species;
    return 1;
  }
  v->event = EVENT_COALESCENT;
  random_capacity = c;
  return 0;
}

}  // namespace

// Draws a target between 1 and the largest possible number of species, marks the tree through the
// callback and sums the branches within the resulting species. The speciation totals are what
// remains of the root's totals. Returns the log-likelihood of the delimitation under opt_method.
double random_delimitation(rtree_t* root, int* species, int* coal_edge_count, double* coal_length,
                           int* spec_edge_count, double* spec_length, double* coal_logl_sum,
                           unsigned short* state) {
  random_species = 1;
  random_capacity = root->max_species;
  // Falls back to the number of leaves when max_species is zero, which also keeps the modulus
  // below from being zero.
  long k = root->max_species ? root->max_species : root->leaves;
  random_target = static_cast<int>(mptp_nrand48(state) % k) + 1;
  random_state = state;

  std::vector<rtree_t*> roots(static_cast<size_t>(root->leaves));
  int n = rtree_traverse(root, random_delimitation_cb, state, roots.data());
  if (n < 0) n = 0;

  int coal_count = 0;
  double coal_len = 0, coal_sum = 0;
  for (int i = 0; i < n; ++i) {
    coal_count += roots[static_cast<size_t>(i)]->edge_count;
    coal_len += roots[static_cast<size_t>(i)]->edgelen;
    coal_sum += roots[static_cast<size_t>(i)]->coal_logl;
  }
  *coal_edge_count = coal_count;
  *coal_length = coal_len;
  *coal_logl_sum = coal_sum;
  *spec_edge_count = root->edge_count - coal_count;
  *spec_length = root->edgelen - coal_len;
  *species = n;
  double coal = opt_method == 0 ? loglikelihood(coal_count, coal_len) : coal_sum;
  return coal + loglikelihood(*spec_edge_count, *spec_length);
}

namespace {

// What a chain carries besides the marks and the two lists.
struct Chain {
  double current = 0;   // log-likelihood of the current delimitation
  double coal_sum = 0;  // method 1: summed coal_logl of the species
  double spec_len = 0;
  double coal_len = 0;  // method 0 only
  int spec_edges = 0;
  int coal_edges = 0;   // method 0 only
};

// The maximum-likelihood entry at the root, chosen by score (not by the
// criterion that dp_ptp uses).
int ml_entry_by_score(const rtree_t* root, int method) {
  // An entry's index is its number of speciation branches, so entry 0 is the null model. The
  // strict comparison keeps the lower index on a tie.
  const dp_entry_t* vec = root->vector;
  int c = 0;
  for (int k = 1; k < root->edge_count; ++k) {
    if (!vec[k].filled) continue;
    if (method == 1 ? vec[k].score_multi > vec[c].score_multi : vec[k].score_single > vec[c].score_single)
      c = k;
  }
  return c;
}

// Marks the starting delimitation, fills the lists and the chain; returns the
// name of the start for the report.
const char* start_chain(rtree_t* root, int method, int c, const std::vector<rtree_t*>& inner,
                        unsigned short* state, Chain& chain, std::FILE* null_stream) {
  if (opt_mcmc_startnull && opt_mcmc_startrandom)
    fatal("Cannot specify --mcmc_startnull and --mcmc_startrandom together");
  if (opt_mcmc_startnull) {
    root->event = EVENT_COALESCENT;
    // Overwrites the species count that aic_mcmc took from the maximum-likelihood entry. The
    // random start does the same through its output argument, and only the ML start keeps it.
    mcmc_species = 1;
    for (rtree_t* v : inner) v->event = EVENT_COALESCENT;
    list_append(split_list, split_count, root);
    chain.coal_edges = root->edge_count;
    chain.coal_len = root->edgelen;
    chain.coal_sum = chain.current = root->coal_logl;
    return "Null model";
  }
  bool short_branch;
  const char* name;
  if (opt_mcmc_startrandom) {
    chain.current = random_delimitation(root, &mcmc_species, &chain.coal_edges, &chain.coal_len,
                                        &chain.spec_edges, &chain.spec_len, &chain.coal_sum, state);
    short_branch = mcmc_lists(root, -1);
    name = "Random delimitation";
  } else {
    const dp_entry_t& e = root->vector[c];
    short_branch = mcmc_lists(root, c);
    chain.spec_edges = c;
    chain.spec_len = e.spec_length;
    if (method == 1) {
      chain.current = e.score_multi;
      // score_multi is the species' summed log-likelihood plus the speciation part, so subtracting
      // the latter gives the sum that the chain updates step by step.
      chain.coal_sum = e.score_multi - loglikelihood(c, e.spec_length);
    } else {
      chain.current = e.score_single;
      chain.coal_edges = root->edge_count - c;
      chain.coal_len = root->edgelen - e.spec_length;
    }
    name = "ML delimitation";
  }
  if (short_branch && null_stream)
    std::fprintf(null_stream, "WARNING: A speciation edge is smaller than the specified minimum branch length.\n");
  return name;
}

// Species counts holding the credible mass of the sampled weights, largest
// weights first; prints them as runs of consecutive counts.
void report_credible_interval(size_t leaves, std::FILE* null_stream) {
  // Index 0 is left out because no delimitation has zero species. The sort is stable, so equal
  // weights keep the smaller count first.
  std::stable_sort(species_weight.begin() + 1, species_weight.end(),
                   [](const species_weight_t& a, const species_weight_t& b) { return a.weight > b.weight; });
  double total = 0;
  for (size_t s = 1; s <= leaves; ++s) total += species_weight[s].weight;
  std::vector<char> marked(leaves + 2, 0);
  long smallest = static_cast<long>(leaves) + 1, largest = 0;
  double accumulated = 0;
  for (size_t s = 1; s <= leaves; ++s) {
    accumulated += species_weight[s].weight;
    long count = species_weight[s].count;
    marked[static_cast<size_t>(count)] = 1;
    if (count < smallest) smallest = count;
    if (count > largest) largest = count;
    // Tested after adding, so the count that reaches the credible mass is included.
    if (accumulated / total >= opt_mcmc_credible) break;
  }
  if (opt_quiet) return;
  if (null_stream) std::fprintf(null_stream, "CCI (%ld,%ld)\n", smallest, largest);
  // piece by piece: the console buffer holds 4096 bytes, the line may not
  r_compat_printf("HPD ");
  // The marks at 0 and leaves + 1 stay zero, so each run is opened and closed within the loop.
  // With 2, 3 and 5 marked this prints (2,3) (5,5), whereas the CCI line gives the full span
  // (2,5).
  for (size_t i = 0; i <= leaves; ++i) {
    if (marked[i + 1] && !marked[i]) r_compat_printf("(%ld,", static_cast<long>(i + 1));
    if (marked[i] && !marked[i + 1]) r_compat_printf("%ld) ", static_cast<long>(i));
  }
  r_compat_printf("\n");
}

}  // namespace

// Runs one chain on a tree already prepared by dp_init and dp_set_pernode_spec_edges, and leaves
// the support values in its inner nodes. support_sum is not cleared here, so a second call on the
// same tree would add to the first result; multirun gives each run its own tree.
void aic_mcmc(rtree_t* root, int method, unsigned short* state, double* min_logl, double* max_logl) {
  *min_logl = 0;
  *max_logl = 0;
  std::FILE* null_stream = discard();
  if (!opt_quiet && null_stream) std::fprintf(null_stream, "Computing initial delimitation...\n");

  if (root->edge_count == 0) {
    if (null_stream)
      std::fprintf(null_stream,
                   "WARNING: All branch lengths are smaller or equal to the threshold specified by "
                   "--minbr. Delimitation equals to the null model\n");
    root->event = EVENT_COALESCENT;
    root->support_sum = root->support = 1.0;
    return;
  }

  const size_t leaves = static_cast<size_t>(root->leaves);
  // list_put writes by index and never grows the vector, so the size must cover the largest count.
  // Listed nodes are inner nodes, of which a binary tree has leaves - 1.
  split_list.assign(leaves + 1, nullptr);
  merge_list.assign(leaves + 1, nullptr);
  split_count = merge_count = 0;
  species_weight.assign(leaves + 1, species_weight_t{0, 0});
  for (size_t s = 0; s <= leaves; ++s) species_weight[s].count = static_cast<long>(s);

  dp_recurse(root, method);

  int c = ml_entry_by_score(root, method);
  const dp_entry_t& ml = root->vector[c];
  mcmc_species = ml.species_count;
  const int n_aic = root->leaves + 2;
  const double aic_ml = aic(method == 1 ? ml.score_multi : ml.score_single, mcmc_species, n_aic);

  std::vector<rtree_t*> inner(leaves - 1);
  rtree_query_innernodes(root, inner.data());
  Chain chain;
  const char* start_name = start_chain(root, method, c, inner, state, chain, null_stream);
  double current = chain.current, coal_sum = chain.coal_sum;
  double spec_len = chain.spec_len, coal_len = chain.coal_len;
  int spec_edges = chain.spec_edges, coal_edges = chain.coal_edges;

  double min_seen = current, max_seen = current;
  if (!opt_quiet && null_stream) std::fprintf(null_stream, "%s log-likelihood: %f\n", start_name, current);

  const int burnin = opt_mcmc_burnin;
  // The start counts as step 1, so it is sampled only when there is no burn-in before it; the loop
  // begins at 2.
  if (burnin == 1) species_weight[static_cast<size_t>(mcmc_species)].weight -= aic(current, mcmc_species, n_aic);
  if (opt_mcmc_sample == 1 && !opt_quiet) r_compat_printf("1 Log-L: %f\n", current);

  for (rtree_t* v : inner) {
    // mcmc_start is -1 while a node is not a speciation node. Otherwise weight_start holds the
    // value of w from which its support counts.
    v->mcmc_start = v->event == EVENT_COALESCENT ? -1 : burnin - 1;
    v->weight_start = 0;
  }
  // Total weight of the moves accepted since burn-in, the denominator of the supports.
  double w = 0;

  // ln n for the likelihoods of the chain; loglikelihood() evaluates the same
  std::vector<double> ln(static_cast<size_t>(root->edge_count) + 1);
  for (size_t k = 1; k < ln.size(); ++k) ln[k] = std::log(static_cast<double>(k));
  auto ll = [&ln](int n, double x) -> double {
    if (n == 0 || x < DBL_MIN) return 0;
    if (n < 0 || static_cast<size_t>(n) >= ln.size()) return loglikelihood(n, x);
    double dn = n;
    return dn * (ln[static_cast<size_t>(n)] - 1 - std::log(x));
  };

  double current_aic = aic(current, mcmc_species, n_aic);
  const long steps = opt_mcmc_steps;
  const long sample = opt_mcmc_sample;
  const double root_coal = root->coal_logl;
  for (long i = 2; i <= steps; ++i) {
    // A step costs well under a microsecond: a check every 16384 steps is
    // frequent enough to stop promptly and too rare to be measured.
    if ((i & 0x3FFF) == 0) host::check_interrupt();
    if (split_count == 0 && merge_count == 0) break;  // nothing can move

    double u = mptp_erand48(state);
    // Falls back to the other kind of move when the one drawn has no candidates. A step takes
    // three draws in a fixed order (kind, node, acceptance), so adding or skipping one changes
    // every later step for a given seed.
    bool split = (u >= 0.5 && split_count > 0) || merge_count == 0;
    rtree_t* v;
    int from, to;
    if (split) {
      from = split_count;
      int k = static_cast<int>(mptp_nrand48(state) % from);
      v = split_list[static_cast<size_t>(k)];
      mcmc_split(k);
      // Number of moves leading back from the proposed state. It is at least 1 because v itself
      // has just entered that list, so the ratio below never divides by zero.
      to = merge_count;
    } else {
      from = merge_count;
      int k = static_cast<int>(mptp_nrand48(state) % from);
      v = merge_list[static_cast<size_t>(k)];
      mcmc_merge(k);
      to = split_count;
    }
    // Only the two branches below v change class, so the totals can be updated from them alone.
    // Branches at or below opt_minbr are not counted.
    int d = 0;
    double o = 0;
    if (v->left->length > opt_minbr) {
      ++d;
      o += v->left->length;
    }
    if (v->right->length > opt_minbr) {
      ++d;
      o += v->right->length;
    }

    const int old_spec_edges = spec_edges, old_coal_edges = coal_edges;
    const double old_spec_len = spec_len, old_coal_len = coal_len;
    double new_coal_sum = coal_sum;
    double proposed;
    int proposed_species;
    if (split) {
      spec_edges += d;
      spec_len += o;
      if (method == 0) {
        coal_edges -= d;
        coal_len -= o;
      }
      proposed_species = mcmc_species + 1;
      if (method != 0) new_coal_sum = coal_sum - v->coal_logl + v->left->coal_logl + v->right->coal_logl;
    } else {
      spec_edges -= d;
      spec_len -= o;
      if (method == 0) {
        coal_edges += d;
        coal_len += o;
      }
      proposed_species = mcmc_species - 1;
      if (method != 0) new_coal_sum = coal_sum - v->left->coal_logl - v->right->coal_logl + v->coal_logl;
    }
    if (method != 0)
      proposed = spec_edges == 0 ? root_coal : new_coal_sum + ll(spec_edges, spec_len);
    else
      proposed = (spec_edges != 0 && coal_edges != 0) ? ll(coal_edges, coal_len) + ll(spec_edges, spec_len)
                                                      : root_coal;

    if (proposed > max_seen) max_seen = proposed;
    // During burn-in the minimum just follows the maximum, so sampling starts from the best value
    // so far. Rejected proposals count towards both extremes.
    if (i < burnin)
      min_seen = max_seen;
    else if (proposed < min_seen)
      min_seen = proposed;

    double proposed_aic = aic(proposed, proposed_species, n_aic);
    // Hastings correction times the AIC term. With 3 possible splits, 2 merges leading back and an
    // AIC higher by 1, the ratio is 1.5 * exp(-1), about 0.55. A ratio of 1 or more is accepted
    // every time.
    double ratio = (static_cast<double>(from) / to) * std::exp(current_aic - proposed_aic);
    // Credits each proposal after burn-in, accepted or not, to its number of species.
    if (i >= burnin) species_weight[static_cast<size_t>(proposed_species)].weight -= proposed_aic;

    bool accept = mptp_erand48(state) <= ratio;
    if (i % sample == 0 && !opt_quiet) r_compat_printf("%ld Log-L: %f\n", i, proposed);

    if (accept) {
      if (split) {
        if (i < burnin) {
          // weight_start is still 0 here, so a node split during burn-in counts from the first
          // sampled weight.
          v->mcmc_start = burnin;
        } else {
          v->mcmc_start = static_cast<int>(i - 1);
          // An AIC equal to that of the maximum-likelihood entry adds exp(-0.5), about 0.61.
          w += std::exp(-0.5 * proposed_aic / aic_ml);
          v->weight_start = w;
        }
        ++mcmc_species;
      } else {
        if (i >= burnin) {
          w += std::exp(-0.5 * proposed_aic / aic_ml);
          // Closes the interval in which v was a speciation node: if w was 2 after the split and
          // is 5 now, 3 is added.
          v->support_sum += w - v->weight_start;
        }
        v->mcmc_start = -1;
        --mcmc_species;
      }
      coal_sum = new_coal_sum;
      current = proposed;
      current_aic = proposed_aic;
    } else {
      // The move was already made on the tree and the lists, so a rejection restores the totals
      // and applies the reverse move. v->mcmc_slot now refers to the other list, the one the
      // reverse move reads.
      spec_edges = old_spec_edges;
      coal_edges = old_coal_edges;
      spec_len = old_spec_len;
      coal_len = old_coal_len;
      if (split)
        mcmc_merge(v->mcmc_slot);
      else
        mcmc_split(v->mcmc_slot);
    }
  }

  if (!opt_quiet) {
    r_compat_printf("Minimum log-likelihood observed in mcmc run: %f\n", min_seen);
    r_compat_printf("Maximum log-likelihood observed in mcmc run: %f\n", max_seen);
  }

  for (rtree_t* v : inner) {
    double s = v->support_sum;
    // Nodes that are still speciation nodes have an open interval, which ends with the run.
    if (v->mcmc_start != -1) s += w - v->weight_start;
    v->support_sum = v->support = s / w;
  }

  split_list.clear();
  merge_list.clear();
  report_credible_interval(leaves, null_stream);
  species_weight.clear();
  *min_logl = min_seen;
  *max_logl = max_seen;
}

// ---------------------------------------------------------------- repeated runs

namespace {

// Support values of the nodes with counted branches below them, in pre-order;
// a node without any skips its subtree.
std::vector<double> splittable_supports(rtree_t* root) {
  // Must visit nodes in the same order and with the same pruning as ml_codes, because multirun
  // pairs the two results by index.
  std::vector<double> values;
  if (root->edge_count == 0) return values;
  std::vector<rtree_t*> stack{root};
  while (!stack.empty()) {
    rtree_t* v = stack.back();
    stack.pop_back();
    values.push_back(v->support);
    if (v->right->edge_count > 0) stack.push_back(v->right);
    if (v->left->edge_count > 0) stack.push_back(v->left);
  }
  return values;
}

// 1: starts a maximum-likelihood species; 2: speciation node beside a species
// that cannot be split; 0: neither.
std::vector<int> ml_codes(rtree_t* root) {
  std::vector<int> codes;
  if (root->edge_count == 0) return codes;
  std::vector<rtree_t*> stack{root};
  while (!stack.empty()) {
    rtree_t* v = stack.back();
    stack.pop_back();
    int code = 0;
    // The root has no parent to look at, so it is settled first and never gets code 2.
    if (v == root) {
      code = v->event == EVENT_COALESCENT ? 1 : 0;
    } else if (v->event == EVENT_COALESCENT && v->parent->event == EVENT_SPECIATION) {
      code = 1;
    } else if (v->event == EVENT_SPECIATION && (v->left->edge_count == 0 || v->right->edge_count == 0)) {
      code = 2;
    }
    codes.push_back(code);
    if (v->right->edge_count > 0) stack.push_back(v->right);
    if (v->left->edge_count > 0) stack.push_back(v->left);
  }
  return codes;
}

}  // namespace

// Runs the chains, reports how well they support the maximum-likelihood delimitation and agree
// with each other, and leaves the mean supports in root.
void multirun(rtree_t* root, int method) {
  const int runs = opt_mcmc_runs;
  const size_t n_inner = static_cast<size_t>(root->leaves - 1);
  std::FILE* null_stream = discard();

  // The first run works on `root`; every other run on a fresh copy of the
  // tree as it was before any run, taken just before the run and released
  // once its supports are read. The copies are the same as copies made all at
  // once, but a thousand runs of a large tree hold three trees, not a thousand.
  rtree_ptr ml_tree(rtree_clone(root, nullptr));

  std::vector<long> seeds(static_cast<size_t>(runs));
  std::vector<unsigned short> states(3 * static_cast<size_t>(runs));
  for (int i = 0; i < runs; ++i) seeds[static_cast<size_t>(i)] = mptp_nrand48(global_xsubi);
  // A single run uses the user's seed itself; the draw above has still advanced the global
  // generator.
  if (runs == 1) seeds[0] = opt_seed;
  for (int i = 0; i < runs; ++i)
    random_init(&states[3 * static_cast<size_t>(i)], static_cast<int>(seeds[static_cast<size_t>(i)]));

  std::vector<double> accumulated(n_inner, 0);
  std::vector<std::vector<double>> run_supports(static_cast<size_t>(runs));
  std::vector<rtree_t*> inner(n_inner);
  for (int i = 0; i < runs; ++i) {
    host::check_interrupt();
    rtree_ptr copy(i > 0 ? rtree_clone(ml_tree.get(), nullptr) : nullptr);
    rtree_t* tree = i > 0 ? copy.get() : root;
    dp_init(tree);
    dp_set_pernode_spec_edges(tree);
    if (!opt_quiet && null_stream) std::fprintf(null_stream, "\nMCMC run %ld...\n", static_cast<long>(i));
    double min_logl, max_logl;
    aic_mcmc(tree, method, &states[3 * static_cast<size_t>(i)], &min_logl, &max_logl);
    dp_free(tree);
    rtree_query_innernodes(tree, inner.data());
    // Position k must mean the same node in every tree, which holds because the copies share the
    // shape of root.
    for (size_t k = 0; k < n_inner; ++k) accumulated[k] += inner[k]->support;
    run_supports[static_cast<size_t>(i)] = splittable_supports(tree);
  }
  // With no counted branches, -1 skips the loop below and avoids dividing zero by zero in the
  // report.
  long n = root->edge_count == 0 ? -1 : static_cast<long>(run_supports[0].size());

  dp_init(ml_tree.get());
  dp_set_pernode_spec_edges(ml_tree.get());
  dp_ptp(ml_tree.get(), method);
  std::vector<int> codes = ml_codes(ml_tree.get());
  int coded = 0;
  for (int code : codes)
    if (code) ++coded;
  if (coded > 0) {
    for (int j = 0; j < runs; ++j) {
      const std::vector<double>& support = run_supports[static_cast<size_t>(j)];
      double sum = 0;
      for (size_t k = 0; k < codes.size(); ++k) {
        // For a species the agreement is the support for not splitting it, for code 2 the support
        // for the split. Supports of 0.2 on a code 1 node and 0.9 on a code 2 node average (0.8 +
        // 0.9) / 2 = 0.85.
        if (codes[k] == 1) sum += 1 - support[k];
        if (codes[k] == 2) sum += support[k];
      }
      r_compat_printf("ML average support based on run with seed %ld : %.17f\n", seeds[static_cast<size_t>(j)],
                      sum / coded);
    }
  } else if (null_stream) {
    std::fprintf(null_stream, "WARNING: ML delimitation is the null-model - ASV is skipped\n");
  }
  ml_tree.reset();

  double sd_total = 0;
  for (long k = 0; k < n; ++k) {
    double mean = 0;
    for (int j = 0; j < runs; ++j) mean += run_supports[static_cast<size_t>(j)][static_cast<size_t>(k)];
    mean /= runs;
    double squares = 0;
    for (int j = 0; j < runs; ++j) {
      double diff = mean - run_supports[static_cast<size_t>(j)][static_cast<size_t>(k)];
      squares += diff * diff;
    }
    // Divides by runs, not runs - 1: supports of 0.4 and 0.6 give a deviation of 0.1, and a single
    // run gives 0.
    sd_total += std::sqrt(squares / runs);
  }
  if (!opt_quiet)
    r_compat_printf("Average standard deviation of support values among runs: %f\n", sd_total / static_cast<double>(n));

  // Queried again because after several runs the pointers in inner belong to the last copy, which
  // is already released.
  rtree_query_innernodes(root, inner.data());
  for (size_t k = 0; k < n_inner; ++k) inner[k]->support = accumulated[k] / runs;
}
