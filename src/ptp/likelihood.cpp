// Log-likelihood of exponential waiting times, the corrected criterion and
// the likelihood-ratio test against the one-species model.
#include "ptp/ptp.h"

#include <cfloat>
#include <cmath>

double loglikelihood(int n, double x) {
  if (n == 0 || x < DBL_MIN) return 0;
  double dn = n;
  return dn * (std::log(dn) - 1 - std::log(x));
}

double aic(double logl, int k, int n) {
  // above one species, the speciation rate is one more parameter
  int kk = k > 1 ? k + 1 : k;
  // In double precision: 2k'(k' + 1) passes the 32-bit range at about 32767
  // species, and every smaller value is exact either way.
  double numerator = 2.0 * kk * (kk + 1.0);
  double denominator = static_cast<double>(n) - kk - 1.0;
  return 2.0 * kk - 2 * logl + numerator / denominator;
}

// Algorithm AS 32 for the regularised lower incomplete gamma function.
static double incomplete_gamma_eval(double x, double alpha, double ln_gamma_alpha) {
  const double accurate = 1e-10;
  const double overflow = 1e60;
  double factor = std::exp(alpha * std::log(x) - x - ln_gamma_alpha);

  if (x > 1 && x >= alpha) {
    double a = 1 - alpha;
    double b = a + x + 1;
    double term = 0;
    double pn[6];
    pn[0] = 1;
    pn[1] = x;
    pn[2] = x + 1;
    pn[3] = x * b;
    double g = pn[2] / pn[3];
    for (;;) {
      a += 1;
      b += 2;
      term += 1;
      double an = a * term;
      pn[4] = b * pn[2] - an * pn[0];
      pn[5] = b * pn[3] - an * pn[1];
      if (pn[5] != 0) {
        double rn = pn[4] / pn[5];
        double dif = std::fabs(g - rn);
        if (dif <= accurate && dif <= accurate * rn) return 1 - factor * g;
        g = rn;
      }
      for (int i = 0; i < 4; ++i) pn[i] = pn[i + 2];
      if (std::fabs(pn[4]) >= overflow)
        for (int i = 0; i < 4; ++i) pn[i] /= overflow;
    }
  }

  double g = 1;
  double term = 1;
  double rn = alpha;
  do {
    rn += 1;
    term *= x / rn;
    g += term;
  } while (term > accurate);
  return factor * g / alpha;
}

double IncompleteGamma(double x, double alpha, double ln_gamma_alpha) {
  if (x == 0) return 0;
  if (x < 0 || alpha <= 0) return -1;
  return incomplete_gamma_eval(x, alpha, ln_gamma_alpha);
}

int lrt(double nullmodel_logl, double ptp_logl, unsigned int df, double* pvalue) {
  double x = (ptp_logl - nullmodel_logl) * 2 * 0.5;
  double p;
  if (x == 0) {
    p = 1;
  } else if (x < 0) {
    p = 2;
  } else {
    double alpha = df / 2.0;
    if (alpha <= 0)
      p = 2;
    else
      p = 1 - incomplete_gamma_eval(x, alpha, std::lgamma(alpha));
  }
  *pvalue = p;
  return p > opt_pvalue ? 0 : 1;
}
