// The barcode-gap search: the prior grid, and for one prior the first jump in
// the sorted pairwise distances that is both much steeper than the rises
// below the prior and well above the mean distance below it.
#include "abgd/abgd.h"
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>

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

SortedDistances::SortedDistances(std::vector<double> sorted)
    : n_(static_cast<int64_t>(sorted.size())), whole_(std::move(sorted)) {}

SortedDistances::SortedDistances(std::vector<double> values, std::vector<int64_t> starts, int64_t n)
    : compact_(true), n_(n), values_(std::move(values)), starts_(std::move(starts)) {}

namespace {

// A sorted list kept whole.
struct WholeList {
  const double* d;
  int64_t n;
  double operator[](int64_t k) const { return d[k]; }
  // f(k, d[k]) for k = from ... to - 1
  template <typename F>
  void visit(int64_t from, int64_t to, F f) const {
    for (int64_t k = from; k < to; k++) f(k, d[k]);
  }
  // the first k >= from with keep(d[k]) true, or n
  template <typename Keep>
  int64_t first(int64_t from, Keep keep) const {
    for (int64_t k = from; k < n; k++)
      if (keep(d[k])) return k;
    return n;
  }
};

// A sorted list kept as its distinct values: run r holds values[r] at the
// positions starts[r] ... starts[r + 1] - 1.
struct CompactList {
  const double* values;
  const int64_t* starts;
  std::size_t runs;
  int64_t n;
  std::size_t run_of(int64_t k) const {
    return static_cast<std::size_t>(std::upper_bound(starts, starts + runs, k) - starts) - 1;
  }
  int64_t run_end(std::size_t r) const { return r + 1 < runs ? starts[r + 1] : n; }  // one past
  double operator[](int64_t k) const { return values[run_of(k)]; }
  template <typename F>
  void visit(int64_t from, int64_t to, F f) const {
    if (from >= to) return;
    std::size_t r = run_of(from);
    int64_t end = run_end(r);
    for (int64_t k = from; k < to; k++) {
      if (k >= end) end = run_end(++r);
      f(k, values[r]);
    }
  }
  template <typename Keep>
  int64_t first(int64_t from, Keep keep) const {
    if (from >= n) return n;
    for (std::size_t r = run_of(from); r < runs; r++)
      if (keep(values[r])) return std::max(starts[r], from);
    return n;
  }
};

// The running means c[k] of the sorted distances. Only every 1024th value is
// kept; any other is recomputed from the one before it by the same recurrence,
// so it is the very value a full array would hold.
template <typename List>
class RunningMeans {
public:
  RunningMeans(const List& d, int64_t N) : d_(d) {
    if (N <= 0) return;
    try {
      kept_.reserve(static_cast<std::size_t>(N / kEvery + 1));
    } catch (const std::bad_alloc&) {
      host::print_error("FindMaxDifferiental: cannot allocate Pi --%ld double--, bye\n", static_cast<long>(N));
      fatal(2);
    }
    double c = d[0];
    kept_.push_back(c);
    d.visit(1, N, [&](int64_t k, double x) {
      c = (c * k + x) / (k + 1);
      if (k % kEvery == 0) kept_.push_back(c);
    });
  }

  double at(int64_t k) const {
    int64_t from = k / kEvery * kEvery;
    double c = kept_[static_cast<std::size_t>(from / kEvery)];
    d_.visit(from + 1, k + 1, [&c](int64_t i, double x) { c = (c * i + x) / (i + 1); });
    return c;
  }

private:
  static constexpr int64_t kEvery = 1024;
  const List& d_;
  std::vector<double> kept_;
};

// Sorted distances hold long runs of equal values (a distance is a count of
// differences over a few hundred sites). Where values repeat, the walks of the
// peak search can step over the repeats without changing their outcome;
// `starts` lists the first index of every run, when runs are few enough for
// that to pay.
struct Runs {
  int64_t n = 0;
  std::vector<int64_t> starts;  // i with d[i] != d[i - 1], ascending; 0 included

  // A compact list holds its runs already; it is only made when they are few
  // enough for the whole list to list them too.
  explicit Runs(const CompactList& d) : n(d.n), starts(d.starts, d.starts + d.runs) {}
  explicit Runs(const WholeList& list) : Runs(list.d, list.n) {}
  Runs(const double* d, int64_t N) : n(N) {
    if (N <= 0) return;
    int64_t count = 1;
    for (int64_t i = 1; i < N; i++) count += !(d[i] == d[i - 1]);
    if (count > N / 16) return;
    try {
      starts.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      return;  // the search walks every index instead, to the same result
    }
    starts.push_back(0);
    for (int64_t i = 1; i < N; i++)
      if (!(d[i] == d[i - 1])) starts.push_back(i);
  }
  bool used() const { return !starts.empty(); }
  // the last index of the run that holds index i (N - 1 for the last run)
  int64_t run_end(int64_t i) const {
    const std::size_t r = run_of(i);
    return r + 1 < starts.size() ? starts[r + 1] - 1 : n - 1;
  }
  // position in `starts` of the run that holds index i
  std::size_t run_of(int64_t i) const {
    return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), i) - starts.begin()) - 1;
  }
};

// The slopes of one window of w sorted distances, computed where they are
// looked at.
template <typename List>
struct Slopes {
  const List& d;
  int64_t w;
  double span;  // w - 1
  double operator()(int64_t k) const { return (d[k + w - 1] - d[k]) / span; }
};

template <typename List>
struct Search {
  const List& d;
  int64_t N;
  double P;
  double X;
  double pi;            // the mean distance below the prior
  int64_t not_below;    // first index k >= 1 with !(d[k] <= P)
  const RunningMeans<List>* c;
  const Runs* runs;
};

// The steepest of the slopes s[0 .. e - 1]. Within a run of equal d[k] the
// slope can only grow with k (d[k + w - 1] does not fall, and the division
// keeps the order), so each run is represented by its last index below e.
template <typename List>
double steepest_below(const Search<List>& in, int64_t e, const Slopes<List>& s) {
  double S = s(0);
  if (!in.runs->used()) {
    for (int64_t k = 1; k < e; k++) {
      const double slope = s(k);
      if (slope > S) S = slope;
    }
    return S;
  }
  const std::vector<int64_t>& starts = in.runs->starts;
  for (std::size_t r = in.runs->run_of(1); r < starts.size() && starts[r] < e; r++) {
    const double slope = s(std::min(in.runs->run_end(starts[r]), e - 1));
    if (slope > S) S = slope;
  }
  return S;
}

// Step 7 of the search: moves l up through the window while the rise at the
// window's top exceeds the one at its bottom. Two things make it cheap on
// runs of equal values without changing its outcome:
// - where d[l + k] equals d[l + k - 1] the test is false whatever l is
//   (x - d[l + 1] <= x - d[l]), so only the first indices of runs are tested;
// - after a success l + k stays on the same index, and while d[l] and
//   d[l + 1] lie in one run the test reads the same four values again, so l
//   goes straight to the end of that run.
template <typename List>
int64_t locate_gap(const Search<List>& in, int64_t p, int64_t w) {
  const List& d = in.d;
  const int64_t N = in.N;
  int64_t l = p;
  if (w <= 2) return l;
  if (!in.runs->used()) {
    for (int64_t k = w - 1; k >= 2; k--)
      if (l < N - 1 - k && d[l + k] - d[l + 1] > d[l + k - 1] - d[l]) l++;
    return l;
  }
  const std::vector<int64_t>& starts = in.runs->starts;
  const std::size_t runs = starts.size();
  std::size_t top = in.runs->run_of(l + w - 1);
  std::size_t bottom = in.runs->run_of(l);
  int64_t k = w - 1;
  while (k >= 2) {
    while (starts[top] > l + k) top--;  // starts[0] = 0 <= l + k
    k = starts[top] - l;
    if (k < 2) break;
    if (l < N - 1 - k && d[l + k] - d[l + 1] > d[l + k - 1] - d[l]) {
      while (bottom + 1 < runs && starts[bottom + 1] <= l) bottom++;
      const int64_t run_end = bottom + 1 < runs ? starts[bottom + 1] - 1 : N - 1;
      const int64_t m = l + k;
      const int64_t next = l + 1 <= run_end ? std::min(run_end, m - 1) : l + 1;
      k = m - next;
      l = next;
    } else {
      k--;
    }
  }
  return l;
}

const Gap kNoPeak = {-1, -1};

template <typename List>
Gap FindFirstPeak(const Search<List>& in, int64_t w, bool diagnostic) {
  const List& d = in.d;
  const int64_t N = in.N;
  const int64_t M = N - w;
  const double span = static_cast<double>(w - 1);
  const Slopes<List> s{d, w, span};

  if (diagnostic)
    for (int64_t k = 0; k <= M; k++) host::print("slope %ld %.10f ; dist %ld %f\n", (long)k, s(k), (long)k, d[k]);
  if (M <= 1) return kNoPeak;

  // e: the first k >= 1 with d[w + k] above the prior
  const int64_t e_first = std::max<int64_t>(1, in.not_below - w);
  if (e_first >= M) return kNoPeak;
  int64_t e = e_first;
  double S = steepest_below(in, e, s);

  // flat(k): the last k' >= k with s[k .. k'] all one number because neither
  // end of the window changes value (k itself when runs are not listed or
  // the slope is not a number, which compares false even with itself)
  const auto flat = [&](int64_t k) {
    if (!in.runs->used() || std::isnan(s(k))) return k;
    return std::min(in.runs->run_end(k), in.runs->run_end(k + w - 1) - (w - 1));
  };
  const int64_t reach = w / 10;
  for (;;) {
    // climb to a local maximum; equal slopes are climbed, so a flat stretch
    // is crossed in one move
    int64_t t = e;
    for (;;) {
      const int64_t end = flat(t);
      if (end >= M) {
        t = M;
        break;
      }
      t = end;
      if (!(s(t + 1) >= s(t))) break;
      if (t + 1 == M) {
        t = M;
        break;
      }
      t++;
    }
    int64_t p = t;
    if (t < M) {
      // the steepest slope within reach; only the first of equal slopes in a
      // flat stretch can become the best
      int64_t best = t;
      double best_slope = s(t);
      for (int64_t j = t; j < M && j - best <= reach;) {
        const double slope = s(j);
        if (slope > best_slope) {
          best = j;
          best_slope = slope;
        }
        j = std::min(flat(j) + 1, best + reach + 1);
      }
      p = best;
    }

    const int64_t l = locate_gap(in, p, w);

    const double peak = s(p);
    const double midpoint = (d[l] + d[l + 1]) / 2;
    if (midpoint > 5.162 * in.pi && peak > in.X * S) return {midpoint, l + 0.5};

    if (peak > S && in.pi >= in.c->at(l)) S = peak;
    // descend to the next valley; equal slopes are descended too
    int64_t q = l + 1;
    if (q >= M) return kNoPeak;
    for (;;) {
      const int64_t end = flat(q);
      if (end >= M) return kNoPeak;
      q = end;
      if (!(s(q) >= s(q + 1))) break;
      q++;
      if (q == M) return kNoPeak;
    }
    e = q;
  }
}

}  // namespace

namespace {

template <typename List>
Gap search_gap(const List& d, int64_t N, int64_t w_min, int64_t w_max, bool diagnostic, double P,
               double X) {
  const Gap no_gap = {N > 0 ? d[N - 1] : 0.0, N + 0.5};
  const int64_t step = w_min <= 10 ? 1 : w_min / 10;
  const RunningMeans<List> c(d, N);
  if (w_min > w_max) return no_gap;

  const Runs runs(d);
  Search<List> in{d, N, P, X, 0, N, &c, &runs};
  in.not_below = d.first(1, [P](double x) { return !(x <= P); });
  if (N <= 1) {
    in.pi = N == 1 ? d[0] : 0;
  } else {
    const int64_t k = d.first(1, [P](double x) { return x > P; });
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

}  // namespace

Gap find_abgd(const double* d, int64_t N, int64_t w_min, int64_t w_max, bool diagnostic,
              double P, double X) {
  return search_gap(WholeList{d, N}, N, w_min, w_max, diagnostic, P, X);
}

Gap find_abgd(const SortedDistances& d, int64_t w_min, int64_t w_max, bool diagnostic, double P,
              double X) {
  const int64_t N = d.size();
  if (!d.compact()) return search_gap(WholeList{d.whole(), N}, N, w_min, w_max, diagnostic, P, X);
  const CompactList list{d.values().data(), d.starts().data(), d.values().size(), N};
  return search_gap(list, N, w_min, w_max, diagnostic, P, X);
}

}  // namespace abgd
