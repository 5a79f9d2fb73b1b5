/*
 * Finds the point where a function of one or two variables is largest, and computes a chi-square
 * tail probability. The one-dimensional search narrows [0, 5] with one new evaluation per pass.
 * The two-dimensional search negates f and moves a triangle of points downhill, relying on its
 * ordering step to keep the best vertex at index 0 and the worst at index 2. No state outlives a
 * call.
 */
#include "gmyc/numeric.h"

#include <cmath>
#include <utility>

namespace gmyc {

double golden_max(const std::function<double(double)>& f) {
  const double phi = 1.618033988749895;
  double a = 0, b = 5;
  // The probes divide the interval by the golden ratio (5 - 5 / phi = 1.9098), so the probe that
  // survives a cut is already in place for the narrower interval.
  double x1 = 1.909830056250526, x2 = 3.090169943749474;
  double f1 = f(x1), f2 = f(x2);
  for (;;) {
    double d;
    if (f1 > f2) {
      b = x2;
      x2 = x1;
      f2 = f1;
      d = b - a;
      x1 = b - d / phi;
      f1 = f(x1);
    } else {  // also ties and values that are not numbers
      a = x1;
      x1 = x2;
      f1 = f2;
      d = b - a;
      x2 = a + d / phi;
      f2 = f(x2);
    }
    if (std::fabs(d) <= 1e-8) break;
  }
  return (a + b) / 2;
}

namespace {

struct vertex {
  double v, u, g;  // g = -f
};

// Best vertex first, worst last. Equal values and values that are not numbers
// are never exchanged.
void order_vertices(vertex p[3]) {
  if (p[0].g > p[1].g) std::swap(p[0], p[1]);
  if (p[0].g > p[2].g) std::swap(p[0], p[2]);
  if (p[1].g > p[2].g) std::swap(p[1], p[2]);
}

}  // namespace

simplex_fit gmyc_simplex_fit(const std::function<double(double, double)>& f, double v, double u) {
  const double tol = 1.490116119384766e-8;
  auto g = [&f](double a, double b) { return -f(a, b); };
  double dv = v == 0 ? 0.00025 : 0.05 * std::fabs(v);
  double du = u == 0 ? 0.00025 : 0.05 * std::fabs(u);
  vertex p[3] = {{v, u, 0}, {v + dv, u, 0}, {v, u + du, 0}};
  for (vertex& q : p) q.g = g(q.v, q.u);

  for (int step = 0; step < 500; ++step) {
    order_vertices(p);
    // With the worst vertex at g = Inf the quotient is NaN, so the test fails and the search goes
    // on.
    if (2 * std::fabs(p[2].g - p[0].g) / (std::fabs(p[0].g) + std::fabs(p[2].g) + tol) <= tol) break;
    double mv = (p[0].v + p[1].v) / 2, mu = (p[0].u + p[1].u) / 2;
    vertex r{2 * mv - p[2].v, 2 * mu - p[2].u, 0};
    r.g = g(r.v, r.u);
    if (r.g < p[0].g) {
      vertex e{mv + 2 * (r.v - mv), mu + 2 * (r.u - mu), 0};
      e.g = g(e.v, e.u);
      p[2] = e.g < r.g ? e : r;
    } else if (r.g < p[1].g) {
      p[2] = r;
    } else {
      vertex k;
      if (r.g < p[2].g) {
        k = {mv + (r.v - mv) / 2, mu + (r.u - mu) / 2, 0};
      } else {
        k = {mv + (p[2].v - mv) / 2, mu + (p[2].u - mu) / 2, 0};
      }
      k.g = g(k.v, k.u);
      if (k.g < std::fmin(r.g, p[2].g)) {
        p[2] = k;
      } else {
        // The contraction did not help either: move the two other vertices halfway towards the
        // best one, which stays.
        for (int j = 1; j < 3; ++j) {
          p[j].v = p[0].v + (p[j].v - p[0].v) / 2;
          p[j].u = p[0].u + (p[j].u - p[0].u) / 2;
          p[j].g = g(p[j].v, p[j].u);
        }
      }
    }
  }
  order_vertices(p);
  return {p[0].v, p[0].u, -p[0].g};
}

double chi2_sf(double x, double df) {
  if (x <= 0) return 1;
  double s = df / 2, z = x / 2;
  double G = std::exp(s * std::log(z) - z - std::lgamma(s));
  if (x < s + 1) {
    double term = 1 / s, sum = term, a = s;
    for (int i = 0; i < 300; ++i) {
      a += 1;
      term *= z / a;
      sum += term;
      if (std::fabs(term) < std::fabs(sum) * 1e-14) break;
    }
    return 1 - sum * G;
  }
  // Continued fraction for the upper tail itself. For x = 2, df = 2: s = 1, z = 1, h stays 1 and
  // the result is G = exp(-1) = 0.368.
  const double fpmin = 1e-300, eps = 1e-14;
  double b = z + 1 - s, c = 1 / fpmin, d = 1 / b, h = d;
  for (int i = 1; i <= 300; ++i) {
    double an = -i * (i - s);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < fpmin) d = fpmin;
    c = b + an / c;
    if (std::fabs(c) < fpmin) c = fpmin;
    d = 1 / d;
    double del = d * c;
    h *= del;
    if (std::fabs(del - 1) < eps) break;
  }
  return G * h;
}

}  // namespace gmyc
