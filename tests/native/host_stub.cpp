// A stand-in for the R host, so that the cores can be compiled and tested
// without R. Random numbers come from a fixed simple generator. Console text is
// kept in memory, where a test can read what a user would have seen and the
// harness shows it only for a failing case.
#include "host/host.h"
#include "host/parallel.h"
#include "host/r_compat.h"
#include "stub_hooks.h"

#include <cmath>
#include <string>
#include <vector>

namespace stub {
static std::string console_output, console_error;
long interrupt_checks = 0;
long interrupt_at = 0;
int threads = 1;
}  // namespace stub

namespace host {

void write_output(const char* text) { stub::console_output += text; }
void write_error(const char* text) { stub::console_error += text; }

void check_interrupt() {
  if (++stub::interrupt_checks == stub::interrupt_at) throw stub::Interrupt();
}

int threads() { return stub::threads; }
void prefer_huge_pages(void*, std::size_t) {}

RngScope::RngScope() {}
RngScope::~RngScope() {}

static unsigned long long stub_state = 88172645463325252ULL;
}  // namespace host

namespace stub {
std::vector<double>* poisson_means = nullptr;
void seed(std::uint64_t value) { host::stub_state = value ? value : 88172645463325252ULL; }

std::string take_output() {
  std::string text;
  text.swap(console_output);
  return text;
}
std::string take_error() {
  std::string text;
  text.swap(console_error);
  return text;
}
}  // namespace stub

extern "C" double unif_rand(void) {
  unsigned long long& state = host::stub_state;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (state >> 11) * (1.0 / 9007199254740992.0);
}
namespace host {
double norm_rand() { return std::sqrt(-2 * std::log(unif_rand())) * std::cos(6.283185307179586 * unif_rand()); }
}  // namespace host

extern "C" double Rf_rpois(double mean) {
  if (stub::poisson_means) stub::poisson_means->push_back(mean);
  double limit = std::exp(-mean), p = 1;
  int k = -1;
  do { ++k; p *= unif_rand(); } while (p > limit);
  return k;
}
namespace host {
double rgamma(double shape, double scale) { return -std::log(unif_rand()) * shape * scale; }
double dgamma(double x, double shape, double scale, bool give_log) {
  double l = (shape - 1) * std::log(x) - x / scale - std::lgamma(shape) - shape * std::log(scale);
  return give_log ? l : std::exp(l);
}

}  // namespace host
