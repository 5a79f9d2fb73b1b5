// The barcode-gap search: the prior grid, and for one prior the first jump in
// the sorted pairwise distances that is both much steeper than the rises
// below the prior and well above the mean distance below it.
#include "abgd/abgd.h"
#include "host/host.h"

#include <algorithm>
#include <cmath>

namespace abgd {

int compare_dist(double a, double b) {
  const double difference = a - b;
  if (difference > 0) return 1;
  if (difference == 0) return 0;
  return -1;
}

// Ascending; a distance that is not a number sorts after every number, so the
// order is a proper one for the sort.
void sort_distances(std::vector<double>& d) {
  std::sort(d.begin(), d.end(), [](double a, double b) {
    return a < b || (std::isnan(b) && !std::isnan(a));
  });
}

std::vector<double> Compute_myDist(double pmin, double pmax, int steps) {
  std::vector<double> v(steps > 0 ? steps : 0);
  if (steps < 1) return v;
  v[0] = pmin;
  const float divisor = static_cast<float>(steps - 1);
  for (int i = 1; i <= steps - 2; i++)
    v[i] = std::pow(10.0, std::log10(pmin) + i * std::log10(pmax / pmin) / divisor);
  if (steps > 1) v[steps - 1] = pmax;
  return v;
}

int64_t min_ws(int64_t N) {
  if (N > 10000) return 1000;
  if (N < 20) return 1;
  return N / 10;
}

namespace {

// The running means c[k] of the sorted distances. Only every 1024th value is
// kept; any other is recomputed from the one before it by the same recurrence,
// so it is the very value a full array would hold.
class RunningMeans {
public:
  RunningMeans(const double* d, int64_t N) : d_(d) {
    if (N <= 0) return;
    kept_.reserve(static_cast<std::size_t>(N / kEvery + 1));
    double c = d[0];
    kept_.push_back(c);
    for (int64_t k = 1; k < N; k++) {
      c = (c * k + d[k]) / (k + 1);
      if (k % kEvery == 0) kept_.push_back(c);
    }
  }

  double at(int64_t k) const {
    int64_t from = k / kEvery * kEvery;
    double c = kept_[static_cast<std::size_t>(from / kEvery)];
    for (int64_t i = from + 1; i <= k; i++) c = (c * i + d_[i]) / (i + 1);
    return c;
  }

private:
  static constexpr int64_t kEvery = 1024;
  const double* d_;
  std::vector<double> kept_;
};

struct Search {
  const double* d;
  int64_t N;
  double P;
  double X;
  double pi;  // the mean distance below the prior
  const RunningMeans* c;
};

const Gap kNoPeak = {-1, -1};

// The window's slopes are computed where they are looked at.
Gap FindFirstPeak(const Search& in, int64_t w, bool diagnostic) {
  const double* d = in.d;
  const int64_t N = in.N;
  const int64_t M = N - w;
  const double span = static_cast<double>(w - 1);
  auto s = [&](int64_t k) { return (d[k + w - 1] - d[k]) / span; };

  if (diagnostic)
    for (int64_t k = 0; k <= M; k++) host::print("slope %ld %.10f ; dist %ld %f\n", (long)k, s(k), (long)k, d[k]);
  if (M <= 1) return kNoPeak;

  double S = s(0);
  int64_t e = 1;
  for (; e < M && d[w + e] <= in.P; e++) {
    const double slope = s(e);
    if (slope > S) S = slope;
  }
  if (e >= M) return kNoPeak;

  const int64_t reach = w / 10;
  for (;;) {
    int64_t t = e;
    while (s(t + 1) >= s(t)) {
      if (t + 1 == M) {
        t = M;
        break;
      }
      t++;
    }
    int64_t p = t;
    if (t < M) {
      int64_t best = t;
      double best_slope = s(t);
      for (int64_t j = t; j < M && j - best <= reach; j++) {
        const double slope = s(j);
        if (slope > best_slope) {
          best = j;
          best_slope = slope;
        }
      }
      p = best;
    }

    int64_t l = p;
    if (w > 2)
      for (int64_t k = w - 1; k >= 2; k--)
        if (l < N - 1 - k && d[l + k] - d[l + 1] > d[l + k - 1] - d[l]) l++;

    const double peak = s(p);
    const double midpoint = (d[l] + d[l + 1]) / 2;
    if (midpoint > 5.162 * in.pi && peak > in.X * S) return {midpoint, l + 0.5};

    if (peak > S && in.pi >= in.c->at(l)) S = peak;
    int64_t q = l + 1;
    if (q >= M) return kNoPeak;
    while (s(q) >= s(q + 1)) {
      q++;
      if (q == M) return kNoPeak;
    }
    e = q;
  }
}

}  // namespace

Gap find_abgd(const double* d, int64_t N, int64_t w_min, int64_t w_max, bool diagnostic,
              double P, double X) {
  const Gap no_gap = {N > 0 ? d[N - 1] : 0.0, N + 0.5};
  const int64_t step = w_min <= 10 ? 1 : w_min / 10;
  const RunningMeans c(d, N);
  if (w_min > w_max) return no_gap;

  Search in{d, N, P, X, 0, &c};
  if (N <= 1) {
    in.pi = N == 1 ? d[0] : 0;
  } else {
    int64_t k = 1;
    while (k < N && !(d[k] > P)) k++;
    in.pi = c.at(k < N ? k - 1 : N - 1);
  }

  double last = -1;
  int agree = 0;
  Gap r = kNoPeak;
  for (int64_t w = w_min;;) {
    host::check_interrupt();
    r = FindFirstPeak(in, w, diagnostic);
    if (r.threshold != -1 && std::fabs(r.threshold - last) < 0.1 * last) {
      agree++;
      w += step;
      if (w > w_max || agree == 3) break;
    } else {
      w += step;
      last = r.threshold;
      agree = 1;
      if (w > w_max) break;
    }
  }
  if (r.threshold == -1) return no_gap;
  return r;
}

}  // namespace abgd
