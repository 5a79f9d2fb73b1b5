// The three small numerical routines of the GMYC fits: a golden-section search
// for the exponent of the null model, a Nelder-Mead simplex for the two
// exponents of the mixed model, and the chi-square upper tail of the
// likelihood-ratio test.
#pragma once

#include <functional>

namespace gmyc {

// The point of [0, 5] where f is largest.
double golden_max(const std::function<double(double)>& f);

struct simplex_fit {
  double p_div;
  double p_coa;
  double value;  // f at (p_div, p_coa)
};

// Maximises f(p_div, p_coa) from (v, u) with at most 500 simplex steps. f may
// return -Inf for points it rejects; they rank worst.
simplex_fit gmyc_simplex_fit(const std::function<double(double, double)>& f, double v, double u);

// P(X > x) for a chi-square X with df degrees of freedom.
double chi2_sf(double x, double df);

}  // namespace gmyc
