#include "gmyc/bgmyc.h"

#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace gmyc {

namespace {

// The likelihood of the chain's current row from cached logarithms. The
// logarithms depend only on a lineage count or a cluster size, so one table of
// each serves every row; moving to another row only rebuilds the walk.
class bgmyc_cache {
public:
  explicit bgmyc_cache(const gmyc_prep& prep) : prep_(prep) {
    int size = prep.n_events + 3;
    log_y_.resize(size);
    log_pairs_.resize(size);
    for (int k = 0; k < size; ++k) {
      log_y_[k] = k > 0 ? std::log(static_cast<double>(k)) : -INFINITY;
      log_pairs_[k] = k >= 2 ? std::log(static_cast<double>(k) * (k - 1)) : -INFINITY;
    }
  }

  void move_to(int row) {
    row_ = row;
    gmyc_prep_walk(prep_, row, walk_, counts_, row_data_);
  }

  double loglik(double p_div, double p_coa) {
    if (prep_.thresh_K[row_] <= 0 || prep_.n_events - prep_.n_yule[row_] <= 0) return -INFINITY;
    return bgmyc_walk_loglik(walk_, prep_.waits, log_y_, log_pairs_, p_div, p_coa, scratch_);
  }

private:
  const gmyc_prep& prep_;
  int row_ = 0;
  gmyc_walk walk_;
  std::vector<int32_t> counts_;
  gmyc_row row_data_;
  gmyc_scratch scratch_;
  std::vector<double> log_y_;
  std::vector<double> log_pairs_;
};

// One update of an exponent: a gamma proposal with mean at the current value,
// accepted with the Hastings correction of the asymmetric proposal.
template <typename Loglik>
bool exponent_move(double& p, double shape, double lower, double upper, double& L, Loglik loglik) {
  double proposal = host::rgamma(shape, p / shape);
  if (!(lower < proposal && proposal < upper)) return false;
  double L_new = loglik(proposal);
  double h = host::dgamma(p, shape, proposal / shape, true) -
             host::dgamma(proposal, shape, p / shape, true);
  if (!std::isfinite(L_new)) return false;
  double u = host::unif_rand();
  if (!(std::exp(h + L_new - L) > u)) return false;
  p = proposal;
  L = L_new;
  return true;
}

}  // namespace

int bgmyc_sample_count(int n_iter, int burnin, int thin) {
  long long S = (static_cast<long long>(n_iter) - burnin) / thin;
  return S > 0 ? static_cast<int>(S) : 0;
}

bgmyc_output bgmyc_mcmc(const gmyc_prep& prep, const bgmyc_settings& s) {
  bgmyc_output out;
  out.samples = bgmyc_sample_count(s.n_iter, s.burnin, s.thin);
  // The samples are stored as they come: a count of iterations that the chain
  // will never finish (it is interrupted, or memory runs out on the way) must
  // not take its memory up front.
  const std::size_t first_block = std::min<std::size_t>(static_cast<std::size_t>(out.samples), 1u << 16);
  for (std::vector<double>& column : out.par) column.reserve(first_block);
  const int n = prep.n_events;
  const double t_lower = std::trunc(s.bounds[4]), t_upper = std::trunc(s.bounds[5]);

  double py = s.start[0], pc = s.start[1];
  int t = static_cast<int>(std::trunc(s.start[2]));
  bgmyc_cache cache(prep);
  cache.move_to(t - 1);
  double L = cache.loglik(py, pc);

  const int progress_step = s.n_iter >= 10 ? s.n_iter / 10 : 1;
  long long accepted[3] = {0, 0, 0};
  int stored = 0;
  // An iteration costs in proportion to the number of events: on a tree of
  // thousands of tips, ten thousand iterations take seconds.
  host::InterruptPacer pacer(1UL << 20);
  {
    host::RngScope rng;
    for (int i = 1; i <= s.n_iter; ++i) {
      accepted[0] += exponent_move(py, s.tune[0], s.bounds[0], s.bounds[1], L,
                                   [&](double p) { return cache.loglik(p, pc); });
      accepted[1] += exponent_move(pc, s.tune[1], s.bounds[2], s.bounds[3], L,
                                   [&](double p) { return cache.loglik(py, p); });

      double t_new = std::round(host::norm_rand() * s.tune[2] + t);
      if (t_lower <= t_new && t_new <= t_upper && 1 < t_new && t_new < n) {
        int row = static_cast<int>(t_new) - 1;
        double L_new = gmyc_loglik_at(prep, row, py, pc);
        if (std::isfinite(L_new)) {
          double u = host::unif_rand();
          if (std::exp(L_new - L) > u) {
            ++accepted[2];
            t = row + 1;
            cache.move_to(row);
            L = cache.loglik(py, pc);
          }
        }
      }

      long long since_burnin = static_cast<long long>(i) - s.burnin;
      if (since_burnin > 0 && since_burnin % s.thin == 0 && stored < out.samples) {
        out.par[0].push_back(py);
        out.par[1].push_back(pc);
        out.par[2].push_back(t);
        out.par[3].push_back(L);
        ++stored;
      }
      if (!s.quiet && i % progress_step == 0) host::print("%.0f%%\n", 100.0 * i / s.n_iter);
      pacer.tick(static_cast<unsigned long>(n));
    }
  }
  for (int m = 0; m < 3; ++m) out.accept[m] = static_cast<double>(accepted[m]) / s.n_iter;
  if (!s.quiet) {
    host::print("Acceptance rates (py / pc / t):\n");
    host::print("%.4f  %.4f  %.4f\n", out.accept[0], out.accept[1], out.accept[2]);
  }
  return out;
}

}  // namespace gmyc
