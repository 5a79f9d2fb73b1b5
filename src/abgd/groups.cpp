// Groups of samples linked below a distance threshold, on a selection of the
// samples, and the replacement of one group by its own sub-groups.
#include "abgd/abgd.h"
#include "host/host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace abgd {

static std::vector<int> selected_samples(const Selection& selection) {
  std::vector<int> members;
  for (std::size_t i = 0; i < selection.size(); i++)
    if (selection[i]) members.push_back(static_cast<int>(i));
  return members;
}

// f(dist[members[a]][members[b]]) for every a < b, row after row, with the
// matrix's form chosen once; f returns false to stop.
template <typename F>
static void visit_pairs(const DistMat& mat, const std::vector<int>& members, F f) {
  const int64_t s = static_cast<int64_t>(members.size());
  auto walk = [&](const auto* cells, auto value) {
    for (int64_t a = 0; a < s; a++) {
      const auto* row = cells + static_cast<std::size_t>(members[a]) * mat.n;
      for (int64_t b = a + 1; b < s; b++)
        if (!f(value(row[members[b]]))) return;
    }
  };
  if (mat.coded)
    mat.with_codes([&](const auto* codes) { walk(codes, [&](uint32_t c) { return mat.table[c]; }); });
  else
    walk(static_cast<const double*>(mat.values), [](double x) { return x; });
}

// Pair counts are 64-bit: a selection of more than 46341 samples has more
// pairs than a 32-bit count holds.
std::vector<double> matrix2list(const DistMat& mat, const Selection& selection, int64_t* count) {
  const std::vector<int> members = selected_samples(selection);
  const int64_t s = static_cast<int64_t>(members.size());
  *count = s * (s - 1) / 2;
  std::vector<double> pairs;
  try {
    pairs.reserve(static_cast<std::size_t>(*count));
  } catch (const std::exception&) {
    host::print_error("matrix2list: cannot allocate Pairs, bye\n");
    fatal(4);
  }
  visit_pairs(mat, members, [&pairs](double x) {
    pairs.push_back(x);
    return true;
  });
  return pairs;
}

namespace {

// Counts of the distinct values of a list, in an open-addressing table keyed
// by the values' bits. It gives up (returns false) once the list holds more
// distinct values than `limit`, or a value whose bits do not order it alone:
// a NaN (the sort leaves NaNs in no particular order) or a negative zero
// (equal to zero but not the same bits).
class DistinctCounts {
public:
  explicit DistinctCounts(std::size_t limit) : limit_(limit) { grow(1024); }

  bool add(double x) {
    if (std::isnan(x) || (x == 0 && std::signbit(x))) return false;
    uint64_t key;
    std::memcpy(&key, &x, sizeof key);
    std::size_t slot = position(key);
    if (keys_[slot] == key) {
      counts_[slot]++;
      return true;
    }
    if (++used_ > limit_) return false;
    keys_[slot] = key;
    counts_[slot] = 1;
    if (2 * used_ > keys_.size()) grow(2 * keys_.size());
    return true;
  }

  // The distinct values ascending, and the sorted position of the first copy
  // of each.
  SortedDistances sorted(int64_t n) const {
    std::vector<std::pair<double, int64_t>> entries;
    entries.reserve(used_);
    for (std::size_t i = 0; i < keys_.size(); i++) {
      if (keys_[i] == kEmpty) continue;
      double x;
      std::memcpy(&x, &keys_[i], sizeof x);
      entries.emplace_back(x, counts_[i]);
    }
    std::sort(entries.begin(), entries.end());
    std::vector<double> values(entries.size());
    std::vector<int64_t> starts(entries.size());
    int64_t at = 0;
    for (std::size_t r = 0; r < entries.size(); r++) {
      values[r] = entries[r].first;
      starts[r] = at;
      at += entries[r].second;
    }
    return SortedDistances(std::move(values), std::move(starts), n);
  }

  std::size_t distinct() const { return used_; }

private:
  static constexpr uint64_t kEmpty = ~uint64_t(0);  // a NaN's bits: never a key
  std::size_t limit_;
  std::size_t used_ = 0;
  std::vector<uint64_t> keys_;
  std::vector<int64_t> counts_;

  std::size_t position(uint64_t key) const {
    const std::size_t mask = keys_.size() - 1;
    std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (keys_[slot] != kEmpty && keys_[slot] != key) slot = (slot + 1) & mask;
    return slot;
  }

  void grow(std::size_t size) {
    std::vector<uint64_t> old_keys(size, kEmpty);
    std::vector<int64_t> old_counts(size, 0);
    old_keys.swap(keys_);
    old_counts.swap(counts_);
    for (std::size_t i = 0; i < old_keys.size(); i++) {
      if (old_keys[i] == kEmpty) continue;
      const std::size_t slot = position(old_keys[i]);
      keys_[slot] = old_keys[i];
      counts_[slot] = old_counts[i];
    }
  }
};

// Lists shorter than this are kept whole: they take little memory anyway.
constexpr int64_t kCompactFrom = 4096;
// The compact form is taken when the distinct values are at most one in 16
// pairs (the share below which the gap search walks runs of equal values)
// and at most this many.
constexpr std::size_t kMostDistinct = std::size_t(1) << 22;

}  // namespace

namespace {

// The compact list of a selection of a coded matrix whose table is ascending:
// the codes are counted, and the values met are the table's in its order.
// Empty when the selection holds more distinct values than `limit`.
SortedDistances counted_codes(const DistMat& mat, const std::vector<int>& members, int64_t N,
                              std::size_t limit, bool& done) {
  std::vector<int64_t> counts(mat.table.size(), 0);
  const int64_t s = static_cast<int64_t>(members.size());
  mat.with_codes([&](const auto* codes) {
    for (int64_t a = 0; a < s; a++) {
      const auto* row = codes + static_cast<std::size_t>(members[a]) * mat.n;
      for (int64_t b = a + 1; b < s; b++) counts[row[members[b]]]++;
    }
  });
  std::size_t distinct = 0;
  for (int64_t c : counts) distinct += c != 0;
  done = distinct <= limit;
  if (!done) return SortedDistances();
  std::vector<double> values;
  std::vector<int64_t> starts;
  values.reserve(distinct);
  starts.reserve(distinct);
  int64_t at = 0;
  for (std::size_t code = 0; code < counts.size(); code++) {
    if (counts[code] == 0) continue;
    values.push_back(mat.table[code]);
    starts.push_back(at);
    at += counts[code];
  }
  return SortedDistances(std::move(values), std::move(starts), N);
}

}  // namespace

SortedDistances sorted_distances(const DistMat& mat, const Selection& selection) {
  const std::vector<int> members = selected_samples(selection);
  const int64_t s = static_cast<int64_t>(members.size());
  const int64_t N = s * (s - 1) / 2;
  const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(N / 16), kMostDistinct);
  // Counting the codes walks a table of counts as long as the matrix's: worth
  // it unless that table is much longer than the selection's list of pairs.
  if (N >= kCompactFrom && mat.coded && mat.table_ordered &&
      mat.table.size() <= static_cast<std::size_t>(4 * N)) {
    try {
      bool done = false;
      SortedDistances counted = counted_codes(mat, members, N, limit, done);
      if (done) return counted;
    } catch (const std::bad_alloc&) {
      // the whole list below, which reports a lack of memory in its own words
    }
  } else if (N >= kCompactFrom) {
    bool compact = true;
    try {
      DistinctCounts counts(limit);
      visit_pairs(mat, members, [&](double x) { return compact = counts.add(x); });
      if (compact) return counts.sorted(N);
    } catch (const std::bad_alloc&) {
      // the whole list below, which reports a lack of memory in its own words
    }
  }
  int64_t count = 0;
  std::vector<double> list = matrix2list(mat, selection, &count);
  sort_distances(list);
  return SortedDistances(std::move(list));
}

// Depth-first labelling, with an explicit stack in place of recursion: each
// frame is a sample being expanded and the next neighbour to look at, so the
// samples are visited, and any inconsistency met, exactly as a recursive walk
// in ascending neighbour order would.
Partition compute_node_compid(const DistMat& mat, double threshold, const Selection& selection) {
  Partition part;
  const std::vector<int> members = selected_samples(selection);
  part.nn = static_cast<int>(members.size());
  part.n_excluded = mat.n - part.nn;
  try {
    part.node_compid.assign(mat.n, 0);
  } catch (const std::bad_alloc&) {
    host::print_error("compute_composante: cannot allocate comp, bye");
    fatal(4);
  }
  std::vector<int>& label = part.node_compid;

  struct Frame {
    int row;
    std::size_t next;  // position in `members`
  };
  std::vector<Frame> stack;
  int groups = 0;
  // `dist(r, i)` reads dist[r][i] in the matrix's own form
  auto walk = [&](auto dist) {
    for (int k : members) {
      if (label[k] != 0) continue;
      const int g = ++groups;
      label[k] = g;
      stack.push_back({k, 0});
      while (!stack.empty()) {
        Frame& top = stack.back();
        bool descended = false;
        while (top.next < members.size()) {
          const int i = members[top.next++];
          if (!(threshold > dist(top.row, i))) continue;
          if (label[i] == 0) {
            label[i] = g;
            stack.push_back({i, 0});  // `top` is not used after this
            descended = true;
            break;
          }
          if (label[i] != g) {
            host::print("setcomp: really strange ??? This should not happen %d in comp %d && %d in comp %d\n",
                        top.row, g, i, label[i]);
            fatal(1);
          }
        }
        if (!descended) stack.pop_back();
      }
    }
  };
  const std::size_t n = static_cast<std::size_t>(mat.n);
  if (mat.coded) {
    const double* table = mat.table.data();
    mat.with_codes([&](const auto* codes) {
      walk([&](int r, int i) { return table[codes[static_cast<std::size_t>(r) * n + i]]; });
    });
  } else {
    walk([&](int r, int i) { return mat.values[static_cast<std::size_t>(r) * n + i]; });
  }
  part.nc = groups;
  for (int& l : label) l -= 1;
  return part;
}

Partition extract_composante(const DistMat& mat, double threshold, const Selection& selection) {
  Partition part = compute_node_compid(mat, threshold, selection);
  try {
    part.n_in_comp.assign(part.nc, 0);
  } catch (const std::bad_alloc&) {
    host::print_error("extract_composante: cannot allocate my_comp.n_in_comp, bye\n");
    fatal(2);
  }
  try {
    part.comp.resize(part.nc);
  } catch (const std::bad_alloc&) {
    host::print_error("extract_composante: cannot allocate my_comp.comp, bye\n");
    fatal(2);
  }
  for (int l : part.node_compid)
    if (l >= 0) part.n_in_comp[l]++;
  for (int g = 0; g < part.nc; g++) {
    try {
      part.comp[g].reserve(part.n_in_comp[g]);
    } catch (const std::bad_alloc&) {
      host::print_error("compute_composante: cannot allocate my_comp.comp[%d], bye\n", g);
      fatal(2);
    }
  }
  for (int i = 0; i < mat.n; i++)
    if (part.node_compid[i] >= 0) part.comp[part.node_compid[i]].push_back(i);
  return part;
}

void update_composante(Partition& main, int j, Partition& sub) {
  if (sub.nn != main.n_in_comp[j]) {
    host::print_error("update_composante: make sure the size of the composante to split equals the number of nodes in the splitted one\n");
    fatal(1);
  }
  const int total = main.nc + sub.nc - 1;
  try {
    main.n_in_comp.resize(total);
    main.comp.resize(total);
  } catch (const std::bad_alloc&) {
    host::print_error("update_composante: cannot reallocate main_comp->n_in_comp or main_comp->n_in_comp, bye\n");
    fatal(3);
  }
  for (int g = 1; g < sub.nc; g++)
    for (int sample : sub.comp[g]) main.node_compid[sample] = main.nc + g - 1;
  main.n_in_comp[j] = sub.n_in_comp[0];
  main.comp[j] = std::move(sub.comp[0]);
  for (int g = 1; g < sub.nc; g++) {
    main.n_in_comp[main.nc + g - 1] = sub.n_in_comp[g];
    main.comp[main.nc + g - 1] = std::move(sub.comp[g]);
  }
  sub.comp.clear();
  main.nc = total;
}

void reset_composante(Partition& record) { record = Partition(); }

}  // namespace abgd
