// The registered routine abgd_run_call: reads its arguments, runs ABGD and
// returns the named list of both partitions at every prior reached.
#include "abgd/abgd.h"
#include "host/host.h"
#include "host/parallel.h"

#include <cpp11.hpp>
#include <cpp11/declarations.hpp>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Altrep.h>
#include <R_ext/Rdynload.h>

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

// ---- the coded matrix as an R matrix ---------------------------------------
//
// Distances computed from sequences come as a table of distinct values and a
// code per cell (four bytes instead of eight). The result hands R a double
// matrix that reads its elements through the codes; R makes the doubles only
// when some code asks for the whole vector at once. The matrix is symmetric
// with a zero diagonal, so the codes read the same by rows as by columns.

struct CodedMatrix {
  std::vector<uint16_t> codes16;  // one of the two holds the codes
  std::vector<uint32_t> codes32;
  std::vector<double> table;

  std::size_t size() const { return codes16.empty() ? codes32.size() : codes16.size(); }
  double at(std::size_t k) const { return table[codes16.empty() ? codes32[k] : codes16[k]]; }
};

R_altrep_class_t coded_matrix_class;

const CodedMatrix& coded_of(SEXP x) {
  return *static_cast<const CodedMatrix*>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

void release_coded(SEXP pointer) {
  delete static_cast<CodedMatrix*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

R_xlen_t coded_length(SEXP x) { return static_cast<R_xlen_t>(coded_of(x).size()); }

void* coded_dataptr(SEXP x, Rboolean) {
  SEXP doubles = R_altrep_data2(x);
  if (doubles == R_NilValue) {
    const CodedMatrix& m = coded_of(x);
    doubles = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(m.size())));
    double* out = REAL(doubles);
    for (std::size_t k = 0; k < m.size(); k++) out[k] = m.at(k);
    R_set_altrep_data2(x, doubles);
    UNPROTECT(1);
  }
  return REAL(doubles);
}

const void* coded_dataptr_or_null(SEXP x) {
  SEXP doubles = R_altrep_data2(x);
  return doubles == R_NilValue ? nullptr : REAL(doubles);
}

double coded_elt(SEXP x, R_xlen_t k) {
  SEXP doubles = R_altrep_data2(x);
  if (doubles != R_NilValue) return REAL(doubles)[k];
  return coded_of(x).at(static_cast<std::size_t>(k));
}

R_xlen_t coded_get_region(SEXP x, R_xlen_t from, R_xlen_t count, double* buffer) {
  const R_xlen_t length = coded_length(x);
  const R_xlen_t n = std::max<R_xlen_t>(0, std::min(count, length - from));
  SEXP doubles = R_altrep_data2(x);
  if (doubles != R_NilValue) {
    std::copy(REAL(doubles) + from, REAL(doubles) + from + n, buffer);
  } else {
    const CodedMatrix& m = coded_of(x);
    for (R_xlen_t k = 0; k < n; k++) buffer[k] = m.at(static_cast<std::size_t>(from + k));
  }
  return n;
}

// A copy shares the codes, which nothing changes; once R has made the doubles
// (which R may then change), a copy is a copy of them.
SEXP coded_duplicate(SEXP x, Rboolean) {
  SEXP doubles = R_altrep_data2(x);
  if (doubles != R_NilValue) return Rf_duplicate(doubles);
  return R_new_altrep(coded_matrix_class, R_altrep_data1(x), R_NilValue);
}

Rboolean coded_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" sorvaten coded distances (%s)\n", R_altrep_data2(x) == R_NilValue ? "codes" : "doubles");
  return TRUE;
}

// The codes leave `mat`; R owns them from here, through the matrix.
SEXP coded_matrix(abgd::DistMat& mat) {
  auto* m = new CodedMatrix{std::move(mat.codes16), std::move(mat.codes32), std::move(mat.table)};
  SEXP pointer = PROTECT(R_MakeExternalPtr(m, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(pointer, release_coded, TRUE);
  SEXP x = PROTECT(R_new_altrep(coded_matrix_class, pointer, R_NilValue));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = INTEGER(dim)[1] = mat.n;
  Rf_setAttrib(x, R_DimSymbol, dim);
  UNPROTECT(3);
  return x;
}

}  // namespace

void abgd_register_classes(DllInfo* dll) {
  coded_matrix_class = R_make_altreal_class("abgd_coded_distances", "sorvaten", dll);
  R_set_altrep_Length_method(coded_matrix_class, coded_length);
  R_set_altrep_Inspect_method(coded_matrix_class, coded_inspect);
  R_set_altrep_Duplicate_method(coded_matrix_class, coded_duplicate);
  R_set_altvec_Dataptr_method(coded_matrix_class, coded_dataptr);
  R_set_altvec_Dataptr_or_null_method(coded_matrix_class, coded_dataptr_or_null);
  R_set_altreal_Elt_method(coded_matrix_class, coded_elt);
  R_set_altreal_Get_region_method(coded_matrix_class, coded_get_region);
}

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
  if (run.mat.coded) {
    matrix = cpp11::safe[coded_matrix](run.mat);
  } else {
    if (matrix == R_NilValue) matrix = cpp11::safe[Rf_allocVector](REALSXP, 0);
    transpose_in_place(REAL(matrix), static_cast<std::size_t>(n));
    cpp11::writable::integers dim({n, n});
    matrix.attr("dim") = dim;
  }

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
