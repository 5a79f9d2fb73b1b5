// A whole ABGD analysis: read the distances, walk the prior grid, and for
// each prior split the samples at the barcode gap, then split every group
// again by its own gap until nothing splits.
#include "abgd/abgd.h"
#include "host/host.h"

#include <algorithm>
#include <memory>

namespace abgd {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

DistMat read_input(const std::string& path, int model, float ratio, const MatrixStorage& storage) {
  std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(path.c_str(), "rb"));
  if (!stream) host::fail("abgd: cannot open file '%s'", path.c_str());
  const int first = std::getc(stream.get());
  std::rewind(stream.get());
  if (first == '>') return compute_dis(stream.get(), model, ratio, storage);
  return read_distmat(stream.get(), ratio, storage);
}

std::vector<int> one_based(const std::vector<int>& labels) {
  std::vector<int> out(labels);
  for (int& l : out) l += 1;
  return out;
}

// Splits the groups of `main` by their own gaps, pass after pass, until a pass
// changes nothing. A group that was tried and did not split is not tried again
// while its members stay the same: the answer would be the same.
void split_recursively(const DistMat& mat, Partition& main, double P, double X) {
  Selection selection(mat.n, 0);
  std::vector<char> settled(main.nc, 0);
  bool changed = true;
  while (changed) {
    changed = false;
    const int groups = main.nc;
    for (int j = 0; j < groups; j++) {
      if (settled[j]) continue;
      Partition sub;
      std::fill(selection.begin(), selection.end(), 0);
      for (int sample : main.comp[j]) selection[sample] = 1;
      const SortedDistances list2 = sorted_distances(mat, selection);
      const int64_t N2 = list2.size();
      bool split = false;
      if (N2 > 2) {
        const Gap gap = find_abgd(list2, min_ws(N2), N2 - 1, false, P, X);
        if (gap.position != N2 + 0.5) {
          sub = extract_composante(mat, gap.threshold, selection);
          if (sub.nc > 1) {
            update_composante(main, j, sub);
            split = true;
            changed = true;
          }
        }
      }
      settled.resize(main.nc, 0);
      settled[j] = split ? 0 : 1;
    }
  }
}

}  // namespace

RunResult run_abgd(const std::string& path, double pmin, double pmax, int steps, int model,
                   double X, float ratio, const MatrixStorage& storage) {
  if (steps < 2) host::fail("abgd: the prior grid needs at least 2 steps (got %d)", steps);
  RunResult result;
  result.mat = read_input(path, model, ratio, storage);
  const DistMat& mat = result.mat;
  const int n = mat.n;
  const std::vector<double> priors = Compute_myDist(pmin, pmax, steps);

  // Every prior starts from the same sorted list of all pairwise distances.
  const Selection all(n, 1);
  const SortedDistances list = sorted_distances(mat, all);
  const int64_t N = list.size();

  for (int s = 0; s < steps; s++) {
    const double P = priors[s];
    result.priors.push_back(P);
    const Gap gap = find_abgd(list, min_ws(N), N - 1, false, P, X);
    if (gap.position == N + 0.5) {
      result.initial.emplace_back(n, 1);
      result.recursive.emplace_back(n, 1);
      result.n_init.push_back(1);
      result.n_rec.push_back(1);
      break;
    }
    Partition main = extract_composante(mat, gap.threshold, all);
    result.n_init.push_back(main.nc);
    result.initial.push_back(one_based(main.node_compid));
    split_recursively(mat, main, P, X);
    result.n_rec.push_back(main.nc);
    result.recursive.push_back(one_based(main.node_compid));
    if (main.nc == 1) break;
  }
  return result;
}

}  // namespace abgd
