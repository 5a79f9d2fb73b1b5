// The two .Call routines of PTP: rmptp_ml (maximum-likelihood delimitation
// and its test) and rmptp_mcmc (the same, plus support values of the inner
// nodes from repeated MCMC runs).
#include "ptp/ptp.h"
#include "ptp/tree/tree.h"

#include "host/host.h"

#include <cpp11.hpp>
#include <cpp11/declarations.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Arguments as the routines read them; checked only where bad values would
// crash, hang or be undefined. The smallest 32-bit integer is R's NA, and
// counts are derived from the options (a burn-in less one), so it is refused
// in either type.
int arg_int(SEXP x, const char* name) {
  // R stores logicals in the same integer form, so TRUE reads as 1 and a logical NA is caught by
  // the NA test below. Elements after the first are ignored.
  if ((TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) && Rf_xlength(x) >= 1) {
    int v = INTEGER(x)[0];
    if (v == NA_INTEGER) host::fail("mPTP: %s must not be NA", name);
    return v;
  }
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) >= 1) {
    double v = REAL(x)[0];
    // The isfinite test also refuses a real NA, which is a NaN. Both bounds are exclusive and are
    // tested before truncation: 2147483647.9 passes and becomes 2147483647, while -2147483648.0 is
    // refused because the cast would yield R's NA.
    if (!std::isfinite(v) || v <= -2147483648.0 || v >= 2147483648.0)
      host::fail("mPTP: %s must be a finite number within the 32-bit integer range", name);
    return static_cast<int>(v);  // truncation
  }
  host::fail("mPTP: %s must be a number", name);
}

double arg_double(SEXP x, const char* name) {
  if (TYPEOF(x) == REALSXP && Rf_xlength(x) >= 1) return REAL(x)[0];
  if ((TYPEOF(x) == INTSXP || TYPEOF(x) == LGLSXP) && Rf_xlength(x) >= 1) return INTEGER(x)[0];
  host::fail("mPTP: %s must be a number", name);
}

std::string arg_string(SEXP x, const char* name) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) < 1) host::fail("mPTP: %s must be a character string", name);
  return std::string(CHAR(STRING_ELT(x, 0)));
}

// Holds the option texts for one call and clears the options on every exit,
// so no option points at released text between calls.
struct CallOptions {
  std::string treefile;
  std::string outgroup;
  // A destructor body runs before the members are destroyed, so the options are cleared while both
  // strings still exist.
  ~CallOptions() { ptp_options_reset(); }
};

// Copies the arguments into the global options that the readers and the delimitation use. The two
// text options point into `call`, so it must outlive every use of them and its strings must not be
// changed afterwards.
void set_common_options(CallOptions& call, SEXP tree_file, SEXP outgroup, SEXP method, SEXP minbr, SEXP pvalue,
                        SEXP quiet, SEXP seed, SEXP crop) {
  ptp_options_reset();
  call.treefile = arg_string(tree_file, "tree_file");
  opt_treefile = call.treefile.c_str();
  // NULL and a zero-length vector both mean that no outgroup was given. The loader tells the cases
  // apart by the pointer opt_outgroup, so it is set only when there is a text.
  if (outgroup != R_NilValue && Rf_xlength(outgroup) > 0) {
    call.outgroup = arg_string(outgroup, "outgroup");
    opt_outgroup = call.outgroup.c_str();
  }
  opt_method = arg_int(method, "method");
  if (opt_method != 0 && opt_method != 1) host::fail("mPTP: method must be 0 (single rate) or 1 (multi rate)");
  // This must be set before the tree is loaded, because rtree_count_branches compares branch
  // lengths with it during parsing. A branch exactly as long as opt_minbr is not counted.
  opt_minbr = arg_double(minbr, "minbr");
  opt_pvalue = arg_double(pvalue, "pvalue");
  opt_quiet = arg_int(quiet, "quiet");
  opt_seed = arg_int(seed, "seed");
  opt_crop = arg_int(crop, "crop");
  // the MCMC options keep the values of a plain ML call unless rmptp_mcmc sets them
}

// Parallel vectors: species[i] is the number of the tip named taxon[i], with tips in left-to-right
// order.
struct Assignments {
  std::vector<std::string> taxon;
  std::vector<int> species;
};

// Species numbered 1, 2, ... in the order of their first tip from the left.
Assignments build_assignments_ml(rtree_t* root) {
  struct Item {
    rtree_t* node;
    // Meaningful only while `inside` is true; otherwise it is just handed down and a new number is
    // drawn from the counter.
    int species;
    // True when the parent is a coalescent node, so the whole subtree shares one species number.
    bool inside;
  };
  Assignments out;
  int counter = 0;
  std::vector<Item> stack{{root, 0, false}};
  while (!stack.empty()) {
    Item it = stack.back();
    stack.pop_back();
    rtree_t* v = it.node;
    if (!v->left) {
      out.taxon.emplace_back(v->label ? v->label : "");
      // A tip outside any coalescent subtree is a species of its own.
      out.species.push_back(it.inside ? it.species : ++counter);
      continue;
    }
    if (v->event == EVENT_COALESCENT) {
      // The topmost coalescent node draws the number and its descendants inherit it. For ((A,B),C)
      // with a non-coalescent root and a coalescent node above A and B, the result is A 1, B 1, C
      // 2.
      int number = it.inside ? it.species : ++counter;
      // The right child is pushed first so that the left one is popped first, which makes the
      // numbers rise from left to right.
      stack.push_back({v->right, number, true});
      stack.push_back({v->left, number, true});
    } else {
      stack.push_back({v->right, it.species, false});
      stack.push_back({v->left, it.species, false});
    }
  }
  return out;
}

struct MlResult {
  Assignments assignments;
  int n_species = 0;
  double null_logl = 0;
  double best_logl = 0;
  double pvalue = -1;
  int lrt_passed = 0;
  int edge_count = 0;
  int total_edges = 0;
};

// Runs the dynamic programming on a tree that the caller keeps owning, and copies what is needed
// into the result, labels included, so the result stays valid after the tree is released.
MlResult delimit_ml(rtree_t* tree, int method) {
  MlResult r;
  dp_init(tree);
  dp_set_pernode_spec_edges(tree);
  dp_ptp(tree, method);
  int species = 0;
  dp_get_stats(tree, method, &r.best_logl, &r.pvalue, &r.lrt_passed, &species);
  // When the likelihood ratio test is not passed, the count is 1, whatever number dp_get_stats
  // reported.
  r.n_species = r.lrt_passed ? species : 1;
  r.null_logl = tree->coal_logl;
  r.edge_count = tree->edge_count;
  // A binary rooted tree with n tips has 2n-1 nodes, and each except the root has a branch above
  // it: 5 tips give 8 branches. edge_count covers only those longer than opt_minbr.
  r.total_edges = 2 * tree->leaves - 2;
  BEGIN_OUT_OF_MEMORY_AS
  r.assignments = build_assignments_ml(tree);
  END_OUT_OF_MEMORY_AS("rmptp: out of memory in build_assignments_ml")
  dp_free(tree);
  return r;
}

cpp11::writable::list result_list(const MlResult& r) {
  using namespace cpp11::literals;
  cpp11::writable::strings taxon(static_cast<R_xlen_t>(r.assignments.taxon.size()));
  for (size_t i = 0; i < r.assignments.taxon.size(); ++i) taxon[static_cast<R_xlen_t>(i)] = r.assignments.taxon[i];
  cpp11::writable::integers species(r.assignments.species.begin(), r.assignments.species.end());
  cpp11::writable::list assignments({"taxon"_nm = taxon, "species"_nm = species});
  return cpp11::writable::list({
      "assignments"_nm = assignments,
      "n_species"_nm = cpp11::as_sexp(r.n_species),
      "null_logl"_nm = cpp11::as_sexp(r.null_logl),
      "best_logl"_nm = cpp11::as_sexp(r.best_logl),
      "pvalue"_nm = cpp11::as_sexp(r.pvalue),
      "lrt_passed"_nm = cpp11::as_sexp(r.lrt_passed != 0),
      "edge_count"_nm = cpp11::as_sexp(r.edge_count),
      "total_edges"_nm = cpp11::as_sexp(r.total_edges),
  });
}

// Memory that no step names runs out as it does in xmalloc.
const char* const ptp_out_of_memory = "mPTP error: Unable to allocate enough memory.";

}  // namespace

extern "C" SEXP rmptp_ml(SEXP tree_file, SEXP out_file, SEXP outgroup, SEXP method, SEXP minbr, SEXP pvalue,
                         SEXP quiet, SEXP seed, SEXP crop) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  (void)out_file;  // kept for the interface; nothing is written
  CallOptions call;
  set_common_options(call, tree_file, outgroup, method, minbr, pvalue, quiet, seed, crop);
  random_init(global_xsubi, opt_seed);
  MlResult r;
  {
    // The tree lives only in this block and is released even if delimit_ml throws. The R objects
    // are built afterwards from `r` alone.
    rtree_ptr tree(rmptp_load_tree());
    r = delimit_ml(tree.get(), opt_method);
  }
  return cpp11::as_sexp(result_list(r));
  END_OUT_OF_MEMORY_AS(ptp_out_of_memory)
  END_CPP11
}

extern "C" SEXP rmptp_mcmc(SEXP tree_file, SEXP out_file, SEXP outgroup, SEXP method, SEXP minbr, SEXP pvalue,
                           SEXP quiet, SEXP seed, SEXP crop, SEXP mcmc_steps, SEXP mcmc_sample, SEXP mcmc_burnin,
                           SEXP mcmc_runs, SEXP mcmc_credible, SEXP mcmc_startnull, SEXP mcmc_startrandom,
                           SEXP mcmc_startml) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  (void)out_file;
  CallOptions call;
  set_common_options(call, tree_file, outgroup, method, minbr, pvalue, quiet, seed, crop);
  opt_mcmc_steps = arg_int(mcmc_steps, "mcmc_steps");
  opt_mcmc_sample = arg_int(mcmc_sample, "mcmc_sample");
  opt_mcmc_burnin = arg_int(mcmc_burnin, "mcmc_burnin");
  opt_mcmc_runs = arg_int(mcmc_runs, "mcmc_runs");
  opt_mcmc_credible = arg_double(mcmc_credible, "mcmc_credible");
  // the step loop divides by the sampling interval, the averages by the runs
  if (opt_mcmc_sample < 1) host::fail("mPTP: mcmc_sample must be at least 1");
  // Both checks come before the tree is loaded, so bad settings stop the call early.
  if (opt_mcmc_runs < 1) host::fail("mPTP: mcmc_runs must be at least 1");
  random_init(global_xsubi, opt_seed);
  opt_mcmc_startnull = arg_int(mcmc_startnull, "mcmc_startnull");
  opt_mcmc_startrandom = arg_int(mcmc_startrandom, "mcmc_startrandom");
  opt_mcmc_startml = arg_int(mcmc_startml, "mcmc_startml");

  MlResult r;
  // Filled in step with `supports`: entry i of both belongs to the same inner node.
  std::vector<std::string> node_labels;
  std::vector<double> supports;
  {
    rtree_ptr tree(rmptp_load_tree());
    multirun(tree.get(), opt_method);

    BEGIN_OUT_OF_MEMORY_AS
    std::vector<rtree_t*> inner(static_cast<size_t>(tree->leaves - 1));
    // The query writes without checking bounds, so the buffer needs one slot per inner node: a
    // binary tree with 4 tips has 3. Nodes arrive in post-order, children before their parent.
    int n = rtree_query_innernodes(tree.get(), inner.data());
    for (int i = 0; i < n; ++i) {
      rtree_t* v = inner[static_cast<size_t>(i)];
      // Unlabelled nodes are named by their post-order position, which also counts labelled ones:
      // if only the first of three has a label, the others become Inner_2 and Inner_3.
      if (v->label && v->label[0])
        node_labels.emplace_back(v->label);
      else
        node_labels.push_back(host::format("Inner_%d", i + 1));
      supports.push_back(v->support);
    }
    END_OUT_OF_MEMORY_AS("rmptp: out of memory in build_support")

    for (rtree_t* v : rtree_postorder(tree.get())) v->event = EVENT_COALESCENT;
    // The events have just been put back to the value the readers give every node, so this
    // delimitation does not start from events left by multirun.
    r = delimit_ml(tree.get(), opt_method);
  }

  using namespace cpp11::literals;
  cpp11::writable::strings labels(static_cast<R_xlen_t>(node_labels.size()));
  for (size_t i = 0; i < node_labels.size(); ++i) labels[static_cast<R_xlen_t>(i)] = node_labels[i];
  cpp11::writable::doubles support_values(supports.begin(), supports.end());
  cpp11::writable::list support({"node_label"_nm = labels, "support"_nm = support_values});
  // The same elements as rmptp_ml returns, followed by the support table and the seed.
  cpp11::writable::list result = result_list(r);
  result.push_back("support"_nm = support);
  // A double holds every 32-bit integer exactly, so the seed loses nothing in the conversion.
  result.push_back("seed"_nm = cpp11::as_sexp(static_cast<double>(opt_seed)));
  return cpp11::as_sexp(result);
  END_OUT_OF_MEMORY_AS(ptp_out_of_memory)
  END_CPP11
}
