// The small interface through which the method cores reach R. The cores
// include this header and never an R header: everything that must come from
// the host (random numbers, console, interrupts, a few distributions) is
// declared here and implemented in host.cpp.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

// The one exception type of the cores. Its text is the exact message that the
// routine's boundary raises as an R error once every C++ object is gone.
class Error : public std::runtime_error {
public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Bracket a routine's body (inside BEGIN_CPP11 ... END_CPP11) or one of its
// steps: memory that runs out inside (std::bad_alloc from the standard
// library) ends the call with `message`, the routine's own words for it,
// instead of the library's.
#define BEGIN_OUT_OF_MEMORY_AS try {
#define END_OUT_OF_MEMORY_AS(message)   \
  }                                     \
  catch (const std::bad_alloc&) {       \
    throw ::host::Error(message);       \
  }

// Formats like printf and throws Error with the result.
[[noreturn]] void fail(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// printf-style formatting into a std::string, without any length limit.
std::string format(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string vformat(const char* format, va_list args);

// Text written verbatim to the console: Rprintf("%s") / REprintf("%s").
void write_output(const char* text);
void write_error(const char* text);

// Formatted console output.
void print(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
void print_error(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Lets the user stop a long computation. If an interrupt is pending this
// throws (a cpp11 unwind exception), so the C++ stack unwinds normally and the
// boundary hands the interrupt back to R. Never catch it in a core.
void check_interrupt();

// For loops whose rounds cost very different amounts: counts the work done and
// looks for an interrupt once `period` units have gone by, so that a check
// comes every few milliseconds however the work is spread over the rounds.
class InterruptPacer {
public:
  explicit InterruptPacer(unsigned long period) : period_(period) {}
  void tick(unsigned long work = 1) {
    done_ += work;
    if (done_ >= period_) {
      done_ = 0;
      check_interrupt();
    }
  }

private:
  unsigned long period_;
  unsigned long done_ = 0;
};

// Asks the system to back a large output buffer with huge pages where it
// can (Linux), so that filling it costs a few hundred page faults instead of
// one per 4 KB. Only a hint: nothing changes where it is not honoured.
void prefer_huge_pages(void* data, std::size_t bytes);

// Brackets all draws of one routine call with GetRNGstate/PutRNGstate; the
// state is written back on every exit, error or not.
class RngScope {
public:
  RngScope();
  ~RngScope();
  RngScope(const RngScope&) = delete;
  RngScope& operator=(const RngScope&) = delete;
};

}  // namespace host

// The two draws of the hottest loops are called straight into R, without a
// wrapper in between (the declarations match R's own).
extern "C" double unif_rand(void);
extern "C" double Rf_rpois(double);

namespace host {

// A build for benchmarks only (bench/asap.R compiles it with
// -DSORVATEN_COUNT_DRAWS into a library of its own) counts the uniform draws
// and keeps every 64th Poisson mean, so that R's draws of a run can be timed
// alone. Normal builds have none of it.
#ifdef SORVATEN_COUNT_DRAWS
struct DrawLog {
  static constexpr std::size_t every = 64;
  double uniform = 0;
  std::size_t poisson = 0;
  std::vector<double> means;
};
DrawLog& draw_log();
// Writes the counts to `path` (uniform draws, the sampling step, the sampled
// means, as doubles) and starts a new count.
void write_draw_log(const char* path);
inline double unif_rand() {
  draw_log().uniform += 1;
  return ::unif_rand();
}
inline double rpois(double mean) {
  DrawLog& log = draw_log();
  if (log.poisson++ % DrawLog::every == 0) log.means.push_back(mean);
  return ::Rf_rpois(mean);
}
#else
// R's generators and distributions; call them only inside an RngScope.
inline double unif_rand() { return ::unif_rand(); }
inline double rpois(double mean) { return ::Rf_rpois(mean); }
#endif
double norm_rand();
double rgamma(double shape, double scale);
double dgamma(double x, double shape, double scale, bool give_log);

}  // namespace host
