// The bGMYC sampler: a Metropolis-Hastings chain over the two GMYC scaling
// exponents and the threshold row of a precomputed handle.
#pragma once

#include "gmyc/model.h"

#include <vector>

namespace gmyc {

struct bgmyc_settings {
  int n_iter = 0;
  int burnin = 0;
  int thin = 1;           // at least 1
  double bounds[6] = {};  // py, pc and t, lower and upper each
  double tune[3] = {};    // gamma shapes of the py and pc proposals, sd of the t proposal
  double start[3] = {};   // py, pc and the 1-based row t (1 <= t <= n)
  bool quiet = false;
};

struct bgmyc_output {
  int samples = 0;                 // S, the samples the settings ask for
  std::vector<double> par[4];      // the stored samples: py, pc, t, loglik
  double accept[3] = {};           // acceptance counts divided by n_iter
};

// Number of stored samples: (n_iter - burnin) / thin, or 0.
int bgmyc_sample_count(int n_iter, int burnin, int thin);

// Runs the chain, drawing from the host's generator in the fixed order: gamma
// and uniform for py, gamma and uniform for pc, normal and uniform for t (each
// uniform only when its proposal has a finite likelihood).
bgmyc_output bgmyc_mcmc(const gmyc_prep& prep, const bgmyc_settings& settings);

}  // namespace gmyc
