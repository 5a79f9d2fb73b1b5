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

struct Wanted {
  SEXPTYPE type;
  R_xlen_t length;
};
SEXP allocate_vector(void* wanted) {
  const Wanted& w = *static_cast<Wanted*>(wanted);
  return Rf_allocVector(w.type, w.length);
}
SEXP no_vector(SEXP, void*) { return R_NilValue; }

// An R vector that holds the matrix (doubles or codes); a size that R refuses
// is reported by the core like any other lack of memory.
SEXP matrix_vector(SEXPTYPE type, std::size_t count) {
  if (count > static_cast<std::size_t>(R_XLEN_T_MAX)) throw std::bad_alloc();
  Wanted wanted{type, static_cast<R_xlen_t>(count)};
  SEXP v = cpp11::safe[R_tryCatchError](allocate_vector, &wanted, no_vector, nullptr);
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
// code per cell (two or four bytes instead of eight). The result hands R a
// double matrix that reads its elements through the codes; R makes the
// doubles only when some code asks for the whole vector at once. The codes
// are an R raw vector, so R counts their memory. The matrix is symmetric with
// a zero diagonal, so the codes read the same by rows as by columns.
//
// data1: list(codes as raw, the table as doubles, c(n, bytes a code));
// data2: the doubles, once made.

R_altrep_class_t coded_matrix_class;

struct Coded {
  const unsigned char* codes;
  const double* table;
  R_xlen_t length;
  int bytes;

  explicit Coded(SEXP x) {
    SEXP parts = R_altrep_data1(x);
    codes = RAW(VECTOR_ELT(parts, 0));
    table = REAL(VECTOR_ELT(parts, 1));
    const int* shape = INTEGER(VECTOR_ELT(parts, 2));
    length = static_cast<R_xlen_t>(shape[0]) * shape[0];
    bytes = shape[1];
  }
  double at(R_xlen_t k) const {
    return table[bytes == 2 ? reinterpret_cast<const uint16_t*>(codes)[k]
                            : reinterpret_cast<const uint32_t*>(codes)[k]];
  }
};

R_xlen_t coded_length(SEXP x) { return Coded(x).length; }

void* coded_dataptr(SEXP x, Rboolean) {
  SEXP doubles = R_altrep_data2(x);
  if (doubles == R_NilValue) {
    const R_xlen_t length = Coded(x).length;
    doubles = PROTECT(Rf_allocVector(REALSXP, length));
    const Coded m(x);
    double* out = REAL(doubles);
    for (R_xlen_t k = 0; k < length; k++) out[k] = m.at(k);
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
  return Coded(x).at(k);
}

R_xlen_t coded_get_region(SEXP x, R_xlen_t from, R_xlen_t count, double* buffer) {
  const Coded m(x);
  const R_xlen_t n = std::max<R_xlen_t>(0, std::min(count, m.length - from));
  SEXP doubles = R_altrep_data2(x);
  if (doubles != R_NilValue) {
    std::copy(REAL(doubles) + from, REAL(doubles) + from + n, buffer);
  } else {
    for (R_xlen_t k = 0; k < n; k++) buffer[k] = m.at(from + k);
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
  Rprintf(" sorvaten coded distances, %d bytes a code (%s)\n", Coded(x).bytes,
          R_altrep_data2(x) == R_NilValue ? "codes" : "doubles");
  return TRUE;
}

SEXP coded_matrix(SEXP codes, SEXP table, int n, int bytes) {
  SEXP shape = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(shape)[0] = n;
  INTEGER(shape)[1] = bytes;
  SEXP parts = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(parts, 0, codes);
  SET_VECTOR_ELT(parts, 1, table);
  SET_VECTOR_ELT(parts, 2, shape);
  SEXP x = PROTECT(R_new_altrep(coded_matrix_class, parts, R_NilValue));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(dim)[0] = INTEGER(dim)[1] = n;
  Rf_setAttrib(x, R_DimSymbol, dim);
  UNPROTECT(4);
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

  // The distances are computed straight into the R vector of the result:
  // doubles, or codes.
  cpp11::sexp matrix;
  cpp11::sexp codes;
  abgd::MatrixStorage storage;
  storage.doubles = [&matrix](std::size_t count) {
    matrix = matrix_vector(REALSXP, count);
    host::prefer_huge_pages(REAL(matrix), count * sizeof(double));
    return REAL(matrix);
  };
  storage.codes = [&codes](std::size_t bytes) {
    codes = R_NilValue;  // a narrower form given up
    codes = matrix_vector(RAWSXP, bytes);
    host::prefer_huge_pages(RAW(codes), bytes);
    return static_cast<void*>(RAW(codes));
  };
  abgd::RunResult run = abgd::run_abgd(file, REAL(pmin)[0], REAL(pmax)[0], INTEGER(steps)[0],
                                       INTEGER(model)[0], REAL(gap_width)[0],
                                       static_cast<float>(REAL(ratio)[0]), storage);
  const int n = run.mat.n;
  if (run.mat.coded) {
    cpp11::writable::doubles table(static_cast<R_xlen_t>(run.mat.table.size()));
    std::copy(run.mat.table.begin(), run.mat.table.end(), REAL(table.data()));
    matrix = cpp11::safe[coded_matrix](codes, table, n, run.mat.code_bytes);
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
