#include "host/host.h"

#include <cpp11/protect.hpp>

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

void write_output(const char* text) { Rprintf("%s", text); }
void write_error(const char* text) { REprintf("%s", text); }

void check_interrupt() { cpp11::safe[R_CheckUserInterrupt](); }

RngScope::RngScope() { GetRNGstate(); }
RngScope::~RngScope() { PutRNGstate(); }

double norm_rand() { return ::norm_rand(); }
double rgamma(double shape, double scale) { return r_rgamma(shape, scale); }
double dgamma(double x, double shape, double scale, bool give_log) {
  return r_dgamma(x, shape, scale, give_log ? 1 : 0);
}

}  // namespace host
