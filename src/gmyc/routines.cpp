// The registered GMYC and bGMYC routines: argument checks, the conversion of
// ape's tree parts into the core's tree, the handle as an R external pointer,
// and the results in their R shapes.
#include "gmyc/bgmyc.h"
#include "gmyc/gtree.h"
#include "gmyc/model.h"
#include "host/host.h"

#include <cpp11.hpp>
#include <cpp11/declarations.hpp>

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

using namespace cpp11::literals;

namespace {

using gmyc::gmyc_prep;

// ---- the tree ---------------------------------------------------------------

void require_type(SEXP x, SEXPTYPE type, const char* message) {
  // Callers read x as this type right afterwards, so they rely on host::fail not returning.
  if (TYPEOF(x) != static_cast<int>(type)) host::fail("%s", message);
}

// The checks shared by C_gmyc and C_gmyc_setup, then the tree itself.
gmyc::gtree gmyc_load_tree(SEXP edge, SEXP edge_length, SEXP tip_label, SEXP n_tip_arg,
                           SEXP n_node_arg, SEXP bt) {
  // cpp11::safe turns an R error inside the call into a C++ exception, so that destructors still
  // run on the way out.
  int n_tip = cpp11::safe[Rf_asInteger](n_tip_arg);
  int n_node = cpp11::safe[Rf_asInteger](n_node_arg);
  if (n_tip <= 2) host::fail("gmyc: need at least 3 tips.");
  if (n_node > gmyc::gtree_max_nodes) host::fail("gmyc: tree too large.");
  // n_node counts the tips too: 5 tips and n_node = 9 leave 4 internal nodes, and bt must hold 4
  // times. The subtraction is done in long long because an NA n_node is the smallest int and would
  // overflow; the negative result then matches no length and is refused below.
  long long n_internal = static_cast<long long>(n_node) - n_tip;
  if (Rf_length(bt) != n_internal) {
    host::fail("gmyc: bt length %d != n_internal %lld.", Rf_length(bt), n_internal);
  }

  // What the loader reads must be there: a wrong edge matrix or a short label
  // vector would be read past its end.
  require_type(edge, INTSXP, "gmyc: edge must be an integer matrix.");
  require_type(edge_length, REALSXP, "gmyc: edge_length must be a double vector.");
  require_type(tip_label, STRSXP, "gmyc: tip_label must be a character vector.");
  require_type(bt, REALSXP, "gmyc: bt must be a double vector.");
  // The length of edge_length sets the number of edges, and edge is measured against it. The
  // product is formed in R_xlen_t, as doubling could overflow an int.
  int n_edges = Rf_length(edge_length);
  if (Rf_xlength(edge) != 2 * static_cast<R_xlen_t>(n_edges)) {
    host::fail("gmyc: edge must have 2 columns and one row per edge length.");
  }
  if (Rf_length(tip_label) < n_tip) host::fail("gmyc: tip_label has fewer than n_tip labels.");
  const double* times = REAL(bt);
  // A NaN time compares false with every threshold, so such a node could not be placed on either
  // side of one.
  for (long long j = 0; j < n_internal; ++j) {
    if (std::isnan(times[j])) host::fail("gmyc: bt must not contain NA or NaN.");
  }

  // The labels are copied into C++ strings, so the tree does not depend on R keeping the character
  // vector alive.
  std::vector<std::string> labels(static_cast<std::size_t>(n_tip));
  for (int k = 0; k < n_tip; ++k) labels[k] = R_CHAR(STRING_ELT(tip_label, k));
  gmyc::gtree tree;
  // The order matters: the structural check runs only on a tree that the loader has filled
  // successfully.
  if (!gmyc::gtree_from_ape(INTEGER(edge), REAL(edge_length), n_edges, labels, n_tip, n_node, tree) ||
      !gmyc::gtree_is_tree(tree)) {
    host::fail("gmyc: failed to parse tree.");
  }
  // The caller's times replace whatever the loader left in the internal nodes. Internal nodes
  // follow the tips, so with 5 tips bt[0] goes to nodes[5].
  for (long long j = 0; j < n_internal; ++j) tree.nodes[n_tip + j].time = times[j];
  tree.n_internal = static_cast<int>(n_internal);
  return tree;
}

// ---- handles ----------------------------------------------------------------

// Addresses of the handles alive now. A query on any other external pointer
// (another package's, or one restored from a saved session) is refused before
// it is read.
std::unordered_set<const void*>& live_handles() {
  // Allocated once and never deleted: finalizers may also run while R shuts down, and the set must
  // still exist when they erase from it.
  static auto* handles = new std::unordered_set<const void*>();
  return *handles;
}

// Runs when R collects the pointer or exits. The address is null if setup failed before handing
// the handle over, and then there is nothing to free. The address leaves the live set before the
// memory is released, since a later handle may be given the same address.
void gmyc_handle_finalizer(SEXP ext) {
  auto* prep = static_cast<gmyc_prep*>(R_ExternalPtrAddr(ext));
  if (prep == nullptr) return;
  live_handles().erase(prep);
  delete prep;
  R_ClearExternalPtr(ext);
}

// Checks the type, then null, then membership in the live set, and casts only after all three;
// until then the address is compared but not followed. The reference stays good only while R keeps
// the external pointer alive, which holds for an argument during its call.
const gmyc_prep& handle_of(SEXP handle, const char* routine, const char* expected) {
  if (TYPEOF(handle) != EXTPTRSXP) host::fail("%s: %s", routine, expected);
  const void* address = R_ExternalPtrAddr(handle);
  if (address == nullptr) host::fail("%s: null pointer (already freed?).", routine);
  if (live_handles().count(address) == 0) {
    host::fail("%s: external pointer is not a handle from C_gmyc_setup.", routine);
  }
  return *static_cast<const gmyc_prep*>(address);
}

const gmyc_prep& gmyc_handle(SEXP handle, const char* routine) {
  return handle_of(handle, routine, "expected external pointer.");
}

int row_of(const gmyc_prep& prep, SEXP t_arg, const char* routine) {
  int t = cpp11::safe[Rf_asInteger](t_arg);
  if (t == NA_INTEGER || t < 0 || t >= prep.n_events) {
    host::fail("%s: row index t must lie in 0 ... %d.", routine, prep.n_events - 1);
  }
  return t;
}

// Returns a pointer into the R vector, not a copy, so it must not outlive x. Integer vectors are
// refused rather than converted; a vector longer than count is accepted and its tail is ignored.
const double* numbers(SEXP x, R_xlen_t count, const char* message) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) < count) host::fail("%s", message);
  return REAL(x);
}

// Copies element by element into a new R vector. Missing values need no special handling, because
// NA_INTEGER and NA_REAL are ordinary int and double values to this loop.
template <typename T, typename V>
V as_r(const std::vector<T>& values) {
  V out(static_cast<R_xlen_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) out[static_cast<R_xlen_t>(i)] = values[i];
  return out;
}

// Taking value as cpp11::sexp keeps it protected while Rf_install allocates, which could otherwise
// let the garbage collector reclaim it.
void set_attribute(SEXP x, const char* name, cpp11::sexp value) {
  SEXP symbol = cpp11::safe[Rf_install](name);
  cpp11::safe[Rf_setAttrib](x, symbol, value);
}

}  // namespace

extern "C" SEXP C_gmyc(SEXP edge, SEXP edge_length, SEXP tip_label, SEXP n_tip, SEXP n_node,
                       SEXP bt) {
  // The cpp11 macros catch C++ exceptions at this boundary and raise them as R errors once the
  // locals are destroyed; an exception must not escape into R's C code.
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  gmyc::gtree tree = gmyc_load_tree(edge, edge_length, tip_label, n_tip, n_node, bt);
  // The loader's length check lets n_node equal n_tip pass with an empty bt. C_gmyc_setup leaves
  // this case to gmyc_prep_init, but here the vectors are sized by n before the core runs.
  if (tree.n_internal <= 0) host::fail("gmyc: tree has no internal node.");
  const int n = tree.n_internal;
  gmyc::gmyc_result result;
  // Filled with NA first, because the core writes only row 0 and the candidates: a threshold tied
  // with the root reaches R as NA rather than as a number that looks fitted.
  result.thresh_ll.assign(n, NA_REAL);
  result.thresh_K.assign(n, NA_INTEGER);
  result.thresh_lam_div.assign(n, NA_REAL);
  result.thresh_lam_coa.assign(n, NA_REAL);
  result.thresh_p_div.assign(n, NA_REAL);
  result.thresh_p_coa.assign(n, NA_REAL);
  result.stthresh = 0;
  result.n_thresh = n;
  if (!gmyc::gmyc_core(tree, result)) host::fail("gmyc: analysis failed.");

  cpp11::writable::strings labels(static_cast<R_xlen_t>(result.tip_label.size()));
  for (std::size_t i = 0; i < result.tip_label.size(); ++i) {
    labels[static_cast<R_xlen_t>(i)] = result.tip_label[i];
  }
  cpp11::writable::list out({
      "likelihood.null"_nm = cpp11::as_sexp(result.null_ll),
      "likelihood.gmyc"_nm = cpp11::as_sexp(result.gmyc_ll),
      "likelihood.ratio"_nm = cpp11::as_sexp(result.lr),
      "p.value"_nm = cpp11::as_sexp(result.p_value),
      "threshold"_nm = cpp11::as_sexp(result.threshold),
      "clusters"_nm = cpp11::as_sexp(result.clusters),
      "entities"_nm = cpp11::as_sexp(result.entities),
      "cluster.tips"_nm = as_r<int32_t, cpp11::writable::integers>(result.cluster_tips),
      "tip.label"_nm = labels,
      "thresh_ll"_nm = as_r<double, cpp11::writable::doubles>(result.thresh_ll),
      "thresh_K"_nm = as_r<int32_t, cpp11::writable::integers>(result.thresh_K),
      "stthresh"_nm = cpp11::as_sexp(result.stthresh),
      "n_thresh"_nm = cpp11::as_sexp(result.n_thresh),
      "method"_nm = cpp11::as_sexp("single"),
      "thresh_lam_div"_nm = as_r<double, cpp11::writable::doubles>(result.thresh_lam_div),
      "thresh_lam_coa"_nm = as_r<double, cpp11::writable::doubles>(result.thresh_lam_coa),
      "thresh_p_div"_nm = as_r<double, cpp11::writable::doubles>(result.thresh_p_div),
      "thresh_p_coa"_nm = as_r<double, cpp11::writable::doubles>(result.thresh_p_coa),
  });
  out.attr("class") = "gmyc_raw";
  return out;
  END_OUT_OF_MEMORY_AS("gmyc: out of memory.")
  END_CPP11
}

extern "C" SEXP C_gmyc_setup(SEXP edge, SEXP edge_length, SEXP tip_label, SEXP n_tip, SEXP n_node,
                             SEXP bt) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  gmyc::gtree tree = gmyc_load_tree(edge, edge_length, tip_label, n_tip, n_node, bt);
  // The unique_ptr owns the handle until the external pointer takes over, so each failure before
  // that point frees it.
  std::unique_ptr<gmyc_prep> prep(new (std::nothrow) gmyc_prep());
  if (!prep) host::fail("gmyc_setup: out of memory.");
  bool built;
  // Running out of memory while precomputing is reported with the same message as a tree that
  // gmyc_prep_init turns down.
  try {
    built = gmyc::gmyc_prep_init(*prep, tree);
  } catch (const std::bad_alloc&) {
    built = false;
  }
  if (!built) host::fail("gmyc_setup: precomputation failed.");

  // The finalizer is in place before the pointer owns the handle, so the
  // handle is released exactly once whichever step fails.
  cpp11::sexp ext = cpp11::safe[R_MakeExternalPtr](nullptr, R_NilValue, R_NilValue);
  cpp11::safe[R_RegisterCFinalizerEx](ext, gmyc_handle_finalizer, TRUE);
  // Inserting can throw, so it comes while prep still owns the handle. After it, release and the
  // address change follow with no allocation between them. From there on prep is empty, and the
  // handle is read through ext.
  live_handles().insert(prep.get());
  R_SetExternalPtrAddr(ext, prep.release());
  const gmyc_prep& h = *static_cast<const gmyc_prep*>(R_ExternalPtrAddr(ext));

  // A failure while setting attributes leaks nothing: ext already owns the handle, and its
  // finalizer frees it on collection.
  std::vector<double> ev_times(h.events.size());
  for (std::size_t i = 0; i < h.events.size(); ++i) ev_times[i] = h.events[i].time;
  set_attribute(ext, "n_thresh", cpp11::as_sexp(h.n_events));
  set_attribute(ext, "stthresh_c", cpp11::as_sexp(h.stthresh_c));
  set_attribute(ext, "null_ll", cpp11::as_sexp(h.null_ll));
  set_attribute(ext, "null_p", cpp11::as_sexp(h.null_p));
  set_attribute(ext, "null_lam", cpp11::as_sexp(h.null_lam));
  set_attribute(ext, "ev_times", as_r<double, cpp11::writable::doubles>(ev_times));
  set_attribute(ext, "thresh_K", as_r<int32_t, cpp11::writable::integers>(h.thresh_K));
  return ext;
  END_OUT_OF_MEMORY_AS("gmyc_setup: out of memory.")
  END_CPP11
}

// Evaluates one row at params = (p_div, p_coa), in that order, and returns the log-likelihood
// alone. The handle is validated first because the row check reads its event count.
extern "C" SEXP C_gmyc_loglik(SEXP handle, SEXP t, SEXP params) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  const char* routine = "C_gmyc_loglik";
  const gmyc_prep& prep = gmyc_handle(handle, routine);
  int row = row_of(prep, t, routine);
  const double* p = numbers(params, 2, "C_gmyc_loglik: params must hold p_div and p_coa.");
  return cpp11::as_sexp(gmyc::gmyc_loglik_at(prep, row, p[0], p[1]));
  END_OUT_OF_MEMORY_AS("C_gmyc_loglik: out of memory.")
  END_CPP11
}

extern "C" SEXP C_gmyc_loglik_params(SEXP handle, SEXP t, SEXP params) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  const char* routine = "C_gmyc_loglik_params";
  const gmyc_prep& prep = gmyc_handle(handle, routine);
  int row = row_of(prep, t, routine);
  const double* p = numbers(params, 2, "C_gmyc_loglik_params: params must hold p_div and p_coa.");
  // gmyc_loglik_at leaves the rates untouched at rows without clusters or coalescent events, so
  // these zeros are what R then sees: (-Inf, 0, 0).
  double lam_div = 0, lam_coa = 0;
  double ll = gmyc::gmyc_loglik_at(prep, row, p[0], p[1], &lam_div, &lam_coa);
  cpp11::writable::doubles out({ll, lam_div, lam_coa});
  return out;
  END_OUT_OF_MEMORY_AS("C_gmyc_loglik_params: out of memory.")
  END_CPP11
}

extern "C" SEXP C_gmyc_clusters(SEXP handle, SEXP t) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  const char* routine = "C_gmyc_clusters";
  const gmyc_prep& prep = gmyc_handle(handle, routine);
  int row = row_of(prep, t, routine);
  return as_r<int32_t, cpp11::writable::integers>(gmyc::gmyc_prep_entities(prep, row));
  END_OUT_OF_MEMORY_AS("C_gmyc_clusters: out of memory.")
  END_CPP11
}

extern "C" SEXP C_gmyc_threshold_data(SEXP handle, SEXP t) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  const char* routine = "C_gmyc_threshold_data";
  const gmyc_prep& prep = gmyc_handle(handle, routine);
  int row = row_of(prep, t, routine);
  gmyc::threshold_data data = gmyc::gmyc_prep_threshold_data(prep, row);
  cpp11::writable::integers jc_mat = as_r<int32_t, cpp11::writable::integers>(data.jc_mat);
  // The data is already column-major, so setting dim is enough to make it a matrix. With 8 events
  // and 3 clusters it is 8 x 3; with no cluster it is still 8 x 1, which keeps the product equal
  // to the length, as R demands.
  jc_mat.attr("dim") = cpp11::writable::integers({prep.n_events, data.columns});
  std::vector<double> waits = prep.waits;
  cpp11::writable::list out({
      "n_spe"_nm = as_r<int32_t, cpp11::writable::integers>(data.n_spe),
      "jc_mat"_nm = jc_mat,
      "x"_nm = as_r<double, cpp11::writable::doubles>(waits),
      "numSpe"_nm = cpp11::as_sexp(prep.n_yule[row]),
      "numCoa"_nm = cpp11::as_sexp(prep.n_events - prep.n_yule[row]),
      "K"_nm = cpp11::as_sexp(prep.thresh_K[row]),
  });
  return out;
  END_OUT_OF_MEMORY_AS("C_gmyc_threshold_data: out of memory.")
  END_CPP11
}

extern "C" SEXP C_bgmyc_mcmc(SEXP handle, SEXP n_iter, SEXP burnin, SEXP thin, SEXP bounds,
                             SEXP tune, SEXP start, SEXP quiet) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  const char* routine = "C_bgmyc_mcmc";
  const gmyc_prep& prep = handle_of(handle, routine, "expected external pointer from C_gmyc_setup.");
  gmyc::bgmyc_settings s;
  s.n_iter = cpp11::safe[Rf_asInteger](n_iter);
  s.burnin = cpp11::safe[Rf_asInteger](burnin);
  s.thin = cpp11::safe[Rf_asInteger](thin);
  // An NA for quiet counts as true, since NA_INTEGER is not zero.
  s.quiet = cpp11::safe[Rf_asInteger](quiet) != 0;
  if (s.n_iter == NA_INTEGER) host::fail("C_bgmyc_mcmc: n_iter must not be NA.");
  if (s.burnin == NA_INTEGER || s.burnin < 0) host::fail("C_bgmyc_mcmc: burnin must not be negative.");
  if (s.thin == NA_INTEGER || s.thin < 1) host::fail("C_bgmyc_mcmc: thin must be at least 1.");
  const double* b = numbers(bounds, 6, "C_bgmyc_mcmc: bounds must hold 6 numbers.");
  const double* tn = numbers(tune, 3, "C_bgmyc_mcmc: tune must hold 3 numbers.");
  const double* st = numbers(start, 3, "C_bgmyc_mcmc: start must hold 3 numbers.");
  for (int k = 0; k < 6; ++k) s.bounds[k] = b[k];
  for (int k = 0; k < 3; ++k) s.tune[k] = tn[k];
  for (int k = 0; k < 3; ++k) s.start[k] = st[k];
  // The starting threshold counts from 1, unlike the row index of the query routines, and is
  // truncated first: with 8 events 8.9 passes as 8, while 0.9 becomes 0 and is refused. The
  // negated test also refuses NaN, which fails both comparisons.
  double t0 = std::trunc(s.start[2]);
  if (!(t0 >= 1 && t0 <= prep.n_events)) {
    host::fail("C_bgmyc_mcmc: start t must lie in 1 ... %d.", prep.n_events);
  }

  gmyc::bgmyc_output run = gmyc::bgmyc_mcmc(prep, s);

  // The first column sets the row count for all four, so the sampler must return columns of equal
  // length.
  const std::size_t rows = run.par[0].size();
  cpp11::writable::doubles par(static_cast<R_xlen_t>(rows * 4));
  // Column c starts at c * rows: with 100 rows, column 2 begins at element 200. Swapping with an
  // empty vector gives a column's memory back as soon as it is copied, which clear() would not do,
  // so a long run is not held twice in full.
  for (std::size_t column = 0; column < 4; ++column) {
    std::copy(run.par[column].begin(), run.par[column].end(), REAL(par.data()) + column * rows);
    std::vector<double>().swap(run.par[column]);
  }
  // dim has to be set before dimnames, because R accepts dimnames only on an array.
  par.attr("dim") = cpp11::writable::integers({static_cast<int>(rows), 4});
  par.attr("dimnames") = cpp11::writable::list({R_NilValue, cpp11::writable::strings({"py", "pc", "t", "loglik"})});
  cpp11::writable::doubles accept({run.accept[0], run.accept[1], run.accept[2]});
  cpp11::writable::list out({"par"_nm = par, "accept"_nm = accept});
  return out;
  END_OUT_OF_MEMORY_AS("C_bgmyc_mcmc: out of memory.")
  END_CPP11
}
