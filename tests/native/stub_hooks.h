// Test controls of the stub host.
#pragma once

#include <cstdint>
#include <vector>

namespace stub {
void seed(std::uint64_t value);
// When set, every Poisson mean passed to host::rpois is appended here.
extern std::vector<double>* poisson_means;
}  // namespace stub
