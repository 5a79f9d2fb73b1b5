#include "host/host.h"

#include <cmath>
#include "host/parallel.h"

#include <cpp11/protect.hpp>

#include <cstdint>
#include <cstdio>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

// Rmath.h maps the distribution names to their Rf_ symbols with macros, which
// would also rename the host:: functions of the same names.
static double r_rgamma(double shape, double scale) { return rgamma(shape, scale); }
static double r_dgamma(double x, double shape, double scale, int give_log) {
  return dgamma(x, shape, scale, give_log);
}
#undef rgamma
#undef dgamma

namespace host {

// R looks for a pending interrupt while it writes to the console, so a write
// can jump like an error: it goes through unwind protection, which turns the
// jump into an exception that unwinds the C++ frames above it.
void write_output(const char* text) {
  cpp11::unwind_protect([text] { Rprintf("%s", text); });
}
void write_error(const char* text) {
  cpp11::unwind_protect([text] { REprintf("%s", text); });
}

void check_interrupt() { cpp11::safe[R_CheckUserInterrupt](); }

void prefer_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const std::uintptr_t huge = std::uintptr_t(1) << 21;
  const std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(huge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// The routines' arguments are fixed, so the thread count comes from R's
// option, which the R functions set (from their `threads` argument) just
// before the call. Reading an option allocates nothing and cannot jump.
int threads() {
  SEXP value = Rf_GetOption1(Rf_install("sorvaten.threads"));
  if (Rf_length(value) != 1) return 1;
  double count = NA_REAL;
  if (TYPEOF(value) == INTSXP && INTEGER(value)[0] != NA_INTEGER) count = INTEGER(value)[0];
  if (TYPEOF(value) == REALSXP) count = REAL(value)[0];
  if (!(count >= 1) || !std::isfinite(count) || count != std::floor(count)) return 1;
  return count > 1024 ? 1024 : static_cast<int>(count);
}

// GetRNGstate raises an R error on a malformed .Random.seed; under unwind
// protection that error reaches R only after the routine's objects are gone.
RngScope::RngScope() { cpp11::safe[GetRNGstate](); }

// A destructor must not throw or jump. PutRNGstate can fail only when R cannot
// allocate the new .Random.seed; R_ToplevelExec keeps such a failure inside.
static void put_rng_state(void*) { PutRNGstate(); }
RngScope::~RngScope() { R_ToplevelExec(put_rng_state, nullptr); }

double norm_rand() { return ::norm_rand(); }

#ifdef SORVATEN_COUNT_DRAWS
DrawLog& draw_log() {
  static DrawLog log;
  return log;
}

void write_draw_log(const char* path) {
  DrawLog& log = draw_log();
  if (path != nullptr && *path != 0) {
    if (std::FILE* f = std::fopen(path, "wb")) {
      double every = DrawLog::every;
      std::fwrite(&log.uniform, sizeof(double), 1, f);
      std::fwrite(&every, sizeof(double), 1, f);
      std::fwrite(log.means.data(), sizeof(double), log.means.size(), f);
      std::fclose(f);
    }
  }
  log = DrawLog();
}
#endif
double rgamma(double shape, double scale) { return r_rgamma(shape, scale); }
double dgamma(double x, double shape, double scale, bool give_log) {
  return r_dgamma(x, shape, scale, give_log ? 1 : 0);
}

}  // namespace host
