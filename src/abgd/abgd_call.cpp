// The registered routine abgd_run_call: reads its arguments, runs ABGD and
// returns the named list of both partitions at every prior reached.
#include "abgd/abgd.h"
#include "host/host.h"
#include "host/parallel.h"

#include <cpp11.hpp>
#include <cpp11/declarations.hpp>

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <new>
#include <string>

namespace {

void require(SEXP x, SEXPTYPE type, const char* what) {
  if (TYPEOF(x) != type || Rf_xlength(x) < 1) throw host::Error(std::string("abgd: ") + what);
}

cpp11::writable::integers integer_vector(const std::vector<int>& values) {
  cpp11::writable::integers out(static_cast<R_xlen_t>(values.size()));
  std::copy(values.begin(), values.end(), INTEGER(out.data()));
  return out;
}

cpp11::writable::list label_list(const std::vector<std::vector<int>>& partitions) {
  cpp11::writable::list out(static_cast<R_xlen_t>(partitions.size()));
  for (std::size_t s = 0; s < partitions.size(); s++)
    out[static_cast<R_xlen_t>(s)] = integer_vector(partitions[s]);
  return out;
}

SEXP allocate_doubles(void* count) { return Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(count)); }
SEXP no_vector(SEXP, void*) { return R_NilValue; }

// The R vector that holds the matrix; a size that R refuses is reported by the
// core like any other lack of memory.
SEXP matrix_vector(std::size_t count) {
  if (count > static_cast<std::size_t>(R_XLEN_T_MAX)) throw std::bad_alloc();
  R_xlen_t length = static_cast<R_xlen_t>(count);
  SEXP v = cpp11::safe[R_tryCatchError](allocate_doubles, &length, no_vector, nullptr);
  if (v == R_NilValue) throw std::bad_alloc();
  return v;
}

// R wants the matrix by columns; the core keeps it by rows. Transposed in
// tiles, so that both sides of a swap stay in cache.
void transpose_in_place(double* v, std::size_t n) {
  const std::size_t tile = 64;
  for (std::size_t i0 = 0; i0 < n; i0 += tile)
    for (std::size_t k0 = i0; k0 < n; k0 += tile)
      for (std::size_t i = i0; i < std::min(i0 + tile, n); i++)
        for (std::size_t k = std::max(k0, i + 1); k < std::min(k0 + tile, n); k++)
          std::swap(v[i * n + k], v[k * n + i]);
}

}  // namespace

extern "C" SEXP abgd_run_call(SEXP path, SEXP pmin, SEXP pmax, SEXP steps, SEXP model, SEXP gap_width,
                              SEXP ratio) {
  BEGIN_CPP11
  // Memory that no step of the run names is reported like the named lacks:
  // as the failure of code 4.
  BEGIN_OUT_OF_MEMORY_AS
  require(path, STRSXP, "the file path must be a character string");
  if (STRING_ELT(path, 0) == NA_STRING) throw host::Error("abgd: the file path must not be NA");
  require(pmin, REALSXP, "Pmin must be a double");
  require(pmax, REALSXP, "Pmax must be a double");
  require(steps, INTSXP, "the number of steps must be an integer");
  require(model, INTSXP, "the model code must be an integer");
  require(gap_width, REALSXP, "the relative gap width must be a double");
  require(ratio, REALSXP, "the transition/transversion ratio must be a double");
  const std::string file = cpp11::safe[Rf_translateChar](STRING_ELT(path, 0));

  // The distances are computed straight into the R matrix of the result.
  cpp11::sexp matrix;
  abgd::MatrixStorage storage = [&matrix](std::size_t count) {
    matrix = matrix_vector(count);
    host::prefer_huge_pages(REAL(matrix), count * sizeof(double));
    return REAL(matrix);
  };
  abgd::RunResult run = abgd::run_abgd(file, REAL(pmin)[0], REAL(pmax)[0], INTEGER(steps)[0],
                                       INTEGER(model)[0], REAL(gap_width)[0],
                                       static_cast<float>(REAL(ratio)[0]), storage);
  const int n = run.mat.n;
  if (matrix == R_NilValue) matrix = cpp11::safe[Rf_allocVector](REALSXP, 0);
  transpose_in_place(REAL(matrix), static_cast<std::size_t>(n));
  cpp11::writable::integers dim({n, n});
  matrix.attr("dim") = dim;

  cpp11::writable::strings names(static_cast<R_xlen_t>(n));
  for (int i = 0; i < n; i++) SET_STRING_ELT(names, i, cpp11::safe[Rf_mkChar](run.mat.names[i].c_str()));

  cpp11::writable::doubles priors(static_cast<R_xlen_t>(run.priors.size()));
  std::copy(run.priors.begin(), run.priors.end(), REAL(priors.data()));

  using cpp11::named_arg;
  cpp11::writable::list result({named_arg("names") = names, named_arg("dist_matrix") = matrix,
                                named_arg("initial") = label_list(run.initial),
                                named_arg("recursive") = label_list(run.recursive),
                                named_arg("priors") = priors,
                                named_arg("n_init") = integer_vector(run.n_init),
                                named_arg("n_rec") = integer_vector(run.n_rec)});
  return result;
  END_OUT_OF_MEMORY_AS("abgd: fatal error (code 4)")
  END_CPP11
}
