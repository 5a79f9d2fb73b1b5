// Test controls of the stub host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stub {
void seed(std::uint64_t value);
// When set, every Poisson mean passed to host::rpois is appended here.
extern std::vector<double>* poisson_means;
// The console text written through the host since the last take (output:
// Rprintf; error: REprintf); taking it empties it.
std::string take_output();
std::string take_error();
// The number of host::check_interrupt calls so far; when `interrupt_at` is
// positive, the call that brings the count to it throws Interrupt, as a user's
// interrupt unwinds the routine in R.
extern long interrupt_checks;
extern long interrupt_at;
struct Interrupt {};
// What host::threads() answers: the thread count of the kernels.
extern int threads;
}  // namespace stub
