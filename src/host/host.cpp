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

#include <cstdio>
#include <vector>

namespace host {

std::string vformat(const char* fmt, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int length = std::vsnprintf(nullptr, 0, fmt, measure);
  va_end(measure);
  if (length <= 0) return std::string();
  std::vector<char> text(static_cast<size_t>(length) + 1);
  std::vsnprintf(text.data(), text.size(), fmt, args);
  return std::string(text.data(), static_cast<size_t>(length));
}

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  return text;
}

void fail(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  throw Error(text);
}

void print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  Rprintf("%s", text.c_str());
}

void print_error(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  REprintf("%s", text.c_str());
}

void check_interrupt() { cpp11::safe[R_CheckUserInterrupt](); }

RngScope::RngScope() { GetRNGstate(); }
RngScope::~RngScope() { PutRNGstate(); }

double norm_rand() { return ::norm_rand(); }
double rgamma(double shape, double scale) { return r_rgamma(shape, scale); }
double dgamma(double x, double shape, double scale, bool give_log) {
  return r_dgamma(x, shape, scale, give_log ? 1 : 0);
}
bool is_finite(double x) { return R_finite(x) != 0; }

}  // namespace host
