// The two registered ASAP routines: argument checks, the core call, and the
// R result.
#include "asap/asap.h"
#include "asap/asap_dist.h"

#include "host/host.h"
#include "host/parallel.h"

#include <cpp11/declarations.hpp>
#include <cpp11/doubles.hpp>
#include <cpp11/integers.hpp>
#include <cpp11/list.hpp>

#include <cmath>
#include <cstdlib>

namespace {

// The pair count n(n-1)/2 must fit a signed 32-bit integer (the run keeps
// its sorted pair order in 32-bit indices).
constexpr int kMaxSamples = 65536;
// Without sites every distance is 1: a result of at most half a million of
// them (4 MB) covers any use of such a degenerate call.
constexpr int kMaxSamplesWithoutSites = 1000;
// Each Poisson mean of the simulations is a distance times L times a branch
// length of the coalescent tree; below this bound it stays finite.
constexpr double kMaxDistanceTimesLength = 1e300;

const char* const kOutOfMemory = "asap: out of memory.";

int scalar_integer(SEXP x, const char* what) {
  if (TYPEOF(x) != INTSXP || Rf_xlength(x) < 1) host::fail("asap: %s must be an integer scalar", what);
  int value = INTEGER(x)[0];
  if (value == NA_INTEGER) host::fail("asap: %s must not be NA", what);
  return value;
}

double scalar_double(SEXP x, const char* what) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) < 1) host::fail("asap: %s must be a double scalar", what);
  return REAL(x)[0];
}

int sample_count(SEXP x) {
  int n = scalar_integer(x, "the number of sequences n");
  if (n < 0) host::fail("asap: the number of sequences n must not be negative (got %d)", n);
  if (n > kMaxSamples) host::fail("asap: at most %d sequences are supported (got %d)", kMaxSamples, n);
  return n;
}

}  // namespace

extern "C" SEXP asap_dist_call(SEXP codes, SEXP n_sexp, SEXP length_sexp) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  int n = sample_count(n_sexp);
  int length = scalar_integer(length_sexp, "the sequence length L");
  if (TYPEOF(codes) != INTSXP) host::fail("asap: the sequence codes must be an integer vector");
  R_xlen_t needed = length > 0 ? static_cast<R_xlen_t>(n) * length : 0;
  if (Rf_xlength(codes) < needed) {
    host::fail("asap: the sequence codes hold %.0f values, fewer than n * L = %.0f",
               static_cast<double>(Rf_xlength(codes)), static_cast<double>(needed));
  }
  // Sequences without sites are backed by no codes at all, so nothing vouches
  // for n while the answer grows with its square.
  if (length <= 0 && n > kMaxSamplesWithoutSites) {
    host::fail("asap: at most %d sequences without sites (L = %d) are supported (got %d)",
               kMaxSamplesWithoutSites, length, n);
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(needed));
  const int* in = INTEGER(codes);
  for (R_xlen_t k = 0; k < needed; ++k) {
    if (in[k] < 0 || in[k] > 255) {
      host::fail("asap: sequence code %d at position %.0f is outside 0-255", in[k], static_cast<double>(k + 1));
    }
    bytes[static_cast<std::size_t>(k)] = static_cast<unsigned char>(in[k]);
  }
  R_xlen_t pairs = n < 2 ? 0 : static_cast<R_xlen_t>(n) * (n - 1) / 2;
  cpp11::writable::doubles out(pairs);
  if (pairs > 0) {
    host::prefer_huge_pages(REAL(out.data()), static_cast<std::size_t>(pairs) * sizeof(double));
    asap::pairwise_distances(bytes, n, length, REAL(out.data()), host::threads());
  }
  return out;
  END_OUT_OF_MEMORY_AS(kOutOfMemory)
  END_CPP11
}

extern "C" SEXP asap_run_call(SEXP distances, SEXP n_sexp, SEXP length_sexp, SEXP /* carried along */,
                              SEXP threshold, SEXP window, SEXP weight) {
  BEGIN_CPP11
  BEGIN_OUT_OF_MEMORY_AS
  int n = sample_count(n_sexp);
  asap::Settings settings;
  int length = scalar_integer(length_sexp, "the sequence length L");
  if (length < 0) host::fail("asap: the sequence length L must not be negative (got %d)", length);
  settings.length = length;
  settings.threshold = scalar_double(threshold, "the split threshold");
  settings.window = scalar_double(window, "the slope window");
  settings.weight = scalar_double(weight, "the rank weight");

  if (TYPEOF(distances) != REALSXP) host::fail("asap: the distances must be a double vector");
  R_xlen_t pairs = n < 2 ? 0 : static_cast<R_xlen_t>(n) * (n - 1) / 2;
  if (Rf_xlength(distances) < pairs) {
    host::fail("asap: %.0f distances given, but %d sequences need n(n-1)/2 = %.0f",
               static_cast<double>(Rf_xlength(distances)), n, static_cast<double>(pairs));
  }
  const double* d = REAL(distances);
  for (R_xlen_t k = 0; k < pairs; ++k) {
    if (std::isnan(d[k])) host::fail("asap: distance %.0f is NaN or NA", static_cast<double>(k + 1));
    if (!std::isfinite(d[k])) host::fail("asap: distance %.0f is infinite", static_cast<double>(k + 1));
    if (d[k] < 0) host::fail("asap: distance %.0f is negative (%g)", static_cast<double>(k + 1), d[k]);
    if (d[k] * length > kMaxDistanceTimesLength) {
      host::fail("asap: distance %.0f times the sequence length (%g x %d) is too large to simulate",
                 static_cast<double>(k + 1), d[k], length);
    }
  }
  // The run reads the distances in place: at 10^4 samples and more, the
  // distances are most of the memory, and a copy would double them.
  std::vector<asap::asap_partition> partitions;
  {
    host::RngScope rng;
    partitions = asap::run(asap::PairDistances{d, n}, settings);
  }
#ifdef SORVATEN_COUNT_DRAWS
  host::write_draw_log(std::getenv("SORVATEN_ASAP_DRAWS"));
#endif

  R_xlen_t P = static_cast<R_xlen_t>(partitions.size());
  cpp11::writable::integers rank(P), nbgroups(P), nbspecRec(P);
  cpp11::writable::doubles dist(P), d_jump(P), proba(P), intra(P), inter(P), slope(P), score(P);
  for (R_xlen_t k = 0; k < P; ++k) {
    const asap::asap_partition& p = partitions[static_cast<std::size_t>(k)];
    rank[k] = p.rank;
    nbgroups[k] = p.nbgroups;
    nbspecRec[k] = p.nbspecRec;
    dist[k] = p.dist;
    d_jump[k] = p.d_jump;
    proba[k] = p.proba;
    intra[k] = p.intra;
    inter[k] = p.inter;
    slope[k] = p.slope;
    score[k] = p.asap_score;
  }
  using namespace cpp11::literals;
  cpp11::writable::list result({"rank"_nm = rank, "nbgroups"_nm = nbgroups, "nbspecRec"_nm = nbspecRec,
                                "dist"_nm = dist, "d_jump"_nm = d_jump, "proba"_nm = proba,
                                "intra"_nm = intra, "inter"_nm = inter, "slope"_nm = slope,
                                "asap_score"_nm = score});
  return result;
  END_OUT_OF_MEMORY_AS(kOutOfMemory)
  END_CPP11
}
