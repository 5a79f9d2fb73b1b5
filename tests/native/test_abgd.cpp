/*
 * Checks the ABGD routines against hand-worked values and against slow, direct rewrites of their
 * rules kept beside the tests. Random inputs come from fixed seeds, so a failure repeats, and on
 * them the fast and slow results are compared exactly. Console text stays in a shared buffer until
 * console() or stub::take_error() empties it, so a case that checks a message must first clear
 * what earlier calls left. The gap search is run on full lists and on compact ones, with the same
 * literal search as judge.
 */
#include "abgd/abgd.h"
#include "check.h"
#include "host/host.h"
#include "stub_hooks.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace abgd;

namespace {

// The stream stands at its start and belongs to the caller; closing it also removes the temporary
// file.
std::FILE* text_stream(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fputs(text.c_str(), f);
  std::rewind(f);
  return f;
}

// What the routine printed on the console since the last look.
std::string console() { return stub::take_output(); }

// An empty result means that body threw nothing. An exception of another type passes through to
// the harness.
std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const host::Error& e) {
    return e.what();
  }
  return "";
}

const char kResidues[] = "ATGC-+NMRWSYKVHDBZ";

std::vector<FastaRecord> random_records(std::mt19937& rng, int n, int L, double special) {
  std::vector<FastaRecord> records(n);
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < n; i++) {
    records[i].name = "r" + std::to_string(i);
    for (int k = 0; k < L; k++) {
      const bool odd = u(rng) < special;
      // The four plain bases come first in kResidues and fourteen other symbols follow, so an odd
      // pick falls in 4 to 17 and a plain one in 0 to 3.
      const int pick = odd ? 4 + static_cast<int>(u(rng) * 14) : static_cast<int>(u(rng) * 4);
      records[i].seq.push_back(kResidues[pick]);
    }
  }
  return records;
}

// Site-by-site counts, straight from the rules.
struct Literal {
  int differences = 0, gap_or_n = 0;
};
// One site can add to both counts: '-' against '+' is incompatible and also a gap site, while a
// '+' by itself is not counted as a gap.
Literal literal_counts(const std::string& a, const std::string& b, int L) {
  Literal c;
  for (int k = 0; k < L; k++) {
    if (!compare_DNA(a[k], b[k])) c.differences++;
    if (a[k] == '-' || a[k] == 'N' || b[k] == '-' || b[k] == 'N') c.gap_or_n++;
  }
  return c;
}

// The recursive labelling the explicit stack stands for.
bool recursive_label(const DistMat& mat, double threshold, const Selection& sel, int row, int g,
                     std::vector<int>& label) {
  // Label 0 means not yet reached, so group numbers must start at 1.
  label[row] = g;
  for (int i = 0; i < mat.n; i++) {
    // A link needs a distance strictly below the threshold; in this form a NaN distance makes no
    // link.
    if (!sel[i] || !(threshold > mat.at(row, i))) continue;
    if (label[i] == 0) {
      if (!recursive_label(mat, threshold, sel, i, g, label)) return false;
    } else if (label[i] != g) {
      // An asymmetric matrix can lead here: if 1 reaches 0 but 0 does not reach 1, sample 0 has
      // group 1 to itself before sample 1 opens group 2 and finds it.
      return false;
    }
  }
  return true;
}

DistMat square(int n, const std::vector<double>& values) {
  DistMat mat;
  mat.n = n;
  mat.names.assign(n, "x");
  mat.owned = values;
  // Taken after owned is filled, since that assignment may give owned another buffer.
  mat.values = mat.owned.data();
  return mat;
}

}  // namespace

TEST_CASE("abgd: compare_DNA and IsTransition follow the IUPAC rules") {
  struct Case { char a, b; int compatible, transition; };
  const Case cases[] = {
      {'A', 'A', 1, 0}, {'A', 'G', 0, 1}, {'C', 'T', 0, 1}, {'A', 'C', 0, 0},
      {'A', 'R', 1, 0}, {'A', 'Y', 0, 0}, {'A', 'K', 0, 1}, {'K', 'A', 0, 0},
      {'-', '+', 0, 0}, {'+', '-', 0, 0}, {'-', 'A', 1, 0}, {'+', 'Z', 1, 0},
      {'N', 'Z', 1, 0}, {'A', 'Z', 0, 0}, {'Z', 'M', 1, 0}, {'M', 'K', 0, 0},
      {'R', 'Y', 0, 0}, {'S', 'W', 0, 0}, {'M', 'B', 1, 0}, {'Z', 'Z', 1, 0},
      {'T', 'V', 0, 1}, {'G', 'D', 1, 0}, {'C', 'W', 0, 1}, {'T', 'B', 1, 0}};
  for (const Case& c : cases) {
    CHECK_EQ(compare_DNA(c.a, c.b), c.compatible);
    CHECK_EQ(compare_DNA(c.b, c.a), c.compatible);
    // Checked one way round because the order matters: 'A' with 'K' is a transition, 'K' with 'A'
    // is not.
    CHECK_EQ(IsTransition(c.a, c.b), c.transition);
  }
}

TEST_CASE("abgd: bit-plane distances equal the site-by-site definitions") {
  std::mt19937 rng(7);
  // The first pass uses the four plain bases alone, the second about 30% other symbols.
  for (double special : {0.0, 0.3}) {
    const int n = 9, L = 150;  // more than two words per plane
    std::vector<FastaRecord> records = random_records(rng, n, L, special);
    for (auto& r : records)  // keep every pair comparable
      for (int k = 0; k < 5; k++) r.seq[k] = 'A';
    DistMat simple = GetDistMat(records, kSimple, 2.0f);
    DistMat jc = GetDistMat(records, kJC69, 2.0f);
    DistMat k80 = GetDistMat(records, kK80, 2.0f);
    bool all_simple = true, all_jc = true, all_k80 = true;
    for (int i = 0; i < n; i++)
      for (int j = i + 1; j < n; j++) {
        const Literal c = literal_counts(records[i].seq, records[j].seq, L);
        const int V = L - c.gap_or_n;
        // One is added to both counts, so identical sequences get 1 / (V + 1), not 0. The
        // comparison is exact: the formula here has to round as the routine does.
        all_simple &= simple.at(i, j) == static_cast<double>(c.differences + 1) / (V + 1);
        double p = V ? static_cast<double>(c.differences) / V : c.differences;
        // The logarithm below needs p under 0.75; the cap keeps the distance finite for sequences
        // that differ more.
        if (p > 0.74) p = 0.74;
        double d = -0.75 * std::log(1 - p * 1.3333333333333333);
        all_jc &= jc.at(i, j) == (d == 0 ? 0.0 : d) && jc.at(j, i) == jc.at(i, j);
        int ts, tv;
        transition_transversion_sequences(records[i].seq.c_str(), records[j].seq.c_str(), L, &ts, &tv);
        const int sites = check_compat(records[i].seq.c_str(), records[j].seq.c_str(), L);
        double t = find_ML_t_given_R(2.0, sites, tv, ts);
        // NaN never equals itself, so a pair where both results are NaN needs its own test.
        all_k80 &= k80.at(i, j) == (t == 0 ? 0.0 : t) || (std::isnan(t) && std::isnan(k80.at(i, j)));
      }
    CHECK(all_simple);
    CHECK(all_jc);
    CHECK(all_k80);
  }
}

TEST_CASE("abgd: model edge cases") {
  std::vector<FastaRecord> same = {{"a", "ACGTACGTAC"}, {"b", "ACGTACGTAC"}};
  CHECK_EQ(GetDistMat(same, kSimple, 2.0f).at(0, 1), 1.0 / 11);
  CHECK_EQ(GetDistMat(same, kJC69, 2.0f).at(0, 1), 0.0);
  // For identical sequences -0.75 * log(1) is -0.0, which compares equal to 0.0; the sign bit
  // alone tells them apart.
  CHECK(!std::signbit(GetDistMat(same, kJC69, 2.0f).at(0, 1)));
  CHECK_EQ(GetDistMat(same, kK80, 2.0f).at(0, 1), 0.0);
  // Eight differences in ten sites give p = 0.8, capped at 0.74: -0.75 * ln(1 - 0.98667) is about
  // 3.23812.
  std::vector<FastaRecord> far = {{"a", "AAAAAAAAAA"}, {"b", "CCCCCCCCAA"}};
  CHECK(std::fabs(GetDistMat(far, kJC69, 2.0f).at(0, 1) - 3.2381161) < 1e-6);
  std::vector<FastaRecord> plus = {{"a", "AC-T"}, {"b", "AC+T"}};
  CHECK_EQ(GetDistMat(plus, kSimple, 2.0f).at(0, 1), 2.0 / 4);  // one difference, V = 3
  // At each of the four sites one sequence has a gap, so no site is left to compare.
  std::vector<FastaRecord> apart = {{"one", "A-C-"}, {"two", "-A-G"}};
  CHECK(error_of([&] { GetDistMat(apart, kJC69, 2.0f); }) ==
        "Sequence one and two have no common site. Distance can't be computed. Bye");
  // Drops what the calls above printed, so that the next look holds the model message alone.
  console();
  CHECK(error_of([&] { GetDistMat(same, 7, 2.0f); }) == "abgd: fatal error (code 1)");
  CHECK(console() == "pb while choosing distance model\n");
  // Tamura-Nei on a pair that differs by one transition in 20 sites
  std::vector<FastaRecord> tn = {{"a", "ACGTACGTACGTACGTACGT"}, {"b", "GCGTACGTACGTACGTACGT"}};
  // The plain share of differing sites is 1 / 20 = 0.05; the correction for repeated changes
  // raises it a little.
  const double d = GetDistMat(tn, kTN93, 2.0f).at(0, 1);
  CHECK(d > 0.05 && d < 0.06);
}

TEST_CASE("abgd: FASTA records and names") {
  FastaRecord r;
  std::FILE* f = text_stream(">first one\nac gt\nAC\r\n>second\n>third");
  // The result is 1 while another record follows and 0 at the last one, which is still filled in.
  // Blanks and line ends leave the sequence and letters become capitals, whereas the name keeps
  // its blank.
  CHECK_EQ(ReadFastaSequence(f, r), 1);
  CHECK(r.name == "first one" && r.seq == "ACGTAC");
  CHECK_EQ(ReadFastaSequence(f, r), 1);
  CHECK(r.name == "second" && r.seq.empty());
  CHECK_EQ(ReadFastaSequence(f, r), 0);
  CHECK(r.name == "third" && r.seq.empty());
  std::fclose(f);

  f = text_stream(">x\nAC.T\n");
  CHECK(error_of([&] { ReadFastaSequence(f, r); }) == "abgd: fatal error (code 1)");
  CHECK(console() == "Your data contains at least one other symbol than ATGC-+NMRWSYKVHDBNZ<BR>Please correct it\n");
  std::fclose(f);

  // The console line is all that tells the user which names clash.
  const std::string included = " . ABGD can't deal with that; change at least one of the names\n";
  struct Case { const char *a, *b; int ok; std::string message; };
  // Names clash when they are equal or when one is the other's first word; "abc" against "abc1"
  // shows that a shared beginning is not enough. Where the second name is the longer one, the
  // message ends with an extra newline.
  const Case cases[] = {{"abc", "abc", 0, "seq 1: abc and seq 2: abc have same name\n"},
                        {"abc def", "abc", 0, "seq 1: abc def has a name included in seq 2: abc" + included},
                        {"abc", "abc def", 0, "seq 1: abc has a name included in seq 2: abc def" + included + "\n"},
                        {"abc", "abc1", 1, ""},
                        {"xbx", "b", 1, ""},
                        {"b x", "b", 0, "seq 1: b x has a name included in seq 2: b" + included}};
  for (const Case& c : cases) {
    std::vector<FastaRecord> records = {{c.a, "A"}, {c.b, "A"}};
    CHECK_EQ(check_names(records), c.ok);
    CHECK(console() == c.message);
  }

  f = text_stream(">a\nACGT\n>b\nAC\n");
  CHECK(error_of([&] { compute_dis(f, kJC69, 2.0f); }) == "abgd: fatal error (code 1)");
  CHECK(console() == "FASTA sequences not all same size . Please check your data\n");
  // The stream is still open after the error, so the test closes it.
  std::fclose(f);
}

TEST_CASE("abgd: prior grid, first window and tiny lists") {
  // The grid is geometric: three points from 0.001 to 0.1 differ by a factor of 10. The ends must
  // be exact, the middle may carry rounding.
  std::vector<double> grid = Compute_myDist(0.001, 0.1, 3);
  CHECK(grid.size() == 3 && grid[0] == 0.001 && std::fabs(grid[1] - 0.01) < 1e-15 && grid[2] == 0.1);
  // These values follow a tenth of N, rounded down, and stop at 1000.
  CHECK_EQ(min_ws(19), 1);
  CHECK_EQ(min_ws(20), 2);
  CHECK_EQ(min_ws(10000), 1000);
  CHECK_EQ(min_ws(10001), 1000);
  CHECK_EQ(min_ws(5000), 500);
  const double d[] = {0.1, 0.2};
  // Position N + 0.5, past the last distance, is the answer for no gap: 2.5 for two distances.
  for (int64_t N = 0; N <= 2; N++) CHECK_EQ(find_abgd(d, N, min_ws(N), N - 1, false, 0.01, 1.5).position, N + 0.5);
}

TEST_CASE("abgd: the explicit-stack labelling equals the recursive one") {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  int consistent = 0, strange = 0, told = 0;
  for (int trial = 0; trial < 300; trial++) {
    const int n = 2 + trial % 12;
    // Odd trials keep both triangles independent, so that contradictory labellings turn up as
    // well.
    const bool symmetric = trial % 2 == 0;
    std::vector<double> v(n * n);
    for (int i = 0; i < n; i++)
      for (int k = 0; k < n; k++) v[i * n + k] = i == k ? 0 : u(rng);
    // Copies the upper triangle over the lower one.
    if (symmetric)
      for (int i = 0; i < n; i++)
        for (int k = 0; k < i; k++) v[i * n + k] = v[k * n + i];
    DistMat mat = square(n, v);
    Selection sel(n);
    for (auto& s : sel) s = u(rng) < 0.8;
    const double threshold = u(rng) * 0.6;

    std::vector<int> label(n, 0);
    bool ok = true;
    int groups = 0;
    // Groups are numbered in the order of their lowest selected sample, and the first
    // contradiction ends the labelling.
    for (int k = 0; k < n && ok; k++)
      if (sel[k] && label[k] == 0) ok = recursive_label(mat, threshold, sel, k, ++groups, label);
    const std::string error = error_of([&] {
      Partition p = compute_node_compid(mat, threshold, sel);
      bool same = p.nc == groups;
      // The partition counts groups from 0 and marks unselected samples with -1, hence the label
      // less one.
      for (int i = 0; i < n; i++) same &= p.node_compid[i] == label[i] - 1;
      CHECK(same);
    });
    // an inconsistent labelling is reported on the console, once, before the error
    const std::string text = console();
    const std::string strange_line = "setcomp: really strange ??? This should not happen ";
    // For a contradiction, the text must begin with the known line and have its one newline at the
    // very end, so a message printed twice fails.
    told += ok ? text.empty() : text.rfind(strange_line, 0) == 0 && text.find('\n') == text.size() - 1;
    if (ok) {
      CHECK(error.empty());
      consistent++;
    } else {
      CHECK(error == "abgd: fatal error (code 1)");
      strange++;
    }
  }
  // Both outcomes must occur, or half of the comparison would have gone untested.
  CHECK(consistent > 0 && strange > 0);
  CHECK_EQ(told, consistent + strange);
}

TEST_CASE("abgd: splitting a group of a partition") {
  // samples 0..7; groups {0,3} {1,2,5,6,7} {4}; group 1 splits into {1,6} {2} {5,7}
  Partition main;
  main.nc = 3;
  main.nn = 8;
  main.node_compid = {0, 1, 1, 0, 2, 1, 1, 1};
  main.n_in_comp = {2, 5, 1};
  main.comp = {{0, 3}, {1, 2, 5, 6, 7}, {4}};
  Partition sub;
  sub.nc = 3;
  sub.nn = 5;
  // Indexed by sample over all eight, with -1 outside the split group, although nn counts the five
  // inside it.
  sub.node_compid = {-1, 0, 1, -1, -1, 2, 0, 2};
  sub.n_in_comp = {2, 1, 2};
  sub.comp = {{1, 6}, {2}, {5, 7}};
  update_composante(main, 1, sub);
  CHECK_EQ(main.nc, 5);
  // The first subgroup keeps number 1 and the others are appended: sample 2 goes to 3, samples 5
  // and 7 to 4. The total becomes 3 + 3 - 1 = 5 groups.
  CHECK(main.node_compid == std::vector<int>({0, 1, 3, 0, 2, 4, 1, 4}));
  CHECK(main.comp[1] == std::vector<int>({1, 6}) && main.comp[3] == std::vector<int>({2}) &&
        main.comp[4] == std::vector<int>({5, 7}));
  CHECK(main.n_in_comp == std::vector<int>({2, 2, 1, 1, 2}));

  Partition wrong;
  wrong.nc = 2;
  wrong.nn = 3;
  // Group 0 holds two samples while the partition offered for it claims three.
  CHECK(error_of([&] { update_composante(main, 0, wrong); }) == "abgd: fatal error (code 1)");
  CHECK(stub::take_error() ==
        "update_composante: make sure the size of the composante to split equals the number of nodes in the "
        "splitted one\n");
}

TEST_CASE("abgd: groups at the threshold edges and with unselected samples") {
  // 0 - 1 at 0.1, 1 - 2 at 0.2, 0 - 2 at 0.3, sample 3 far away
  DistMat mat = square(4, {0, 0.1, 0.3, 0.9,  //
                           0.1, 0, 0.2, 0.9,  //
                           0.3, 0.2, 0, 0.9,  //
                           0.9, 0.9, 0.9, 0});
  const Selection all(4, 1);
  CHECK_EQ(extract_composante(mat, 0.1, all).nc, 4);  // exactly at the threshold: not linked
  CHECK_EQ(extract_composante(mat, 0.05, all).nc, 4);
  // Just above 0.2 the links 0 - 1 and 1 - 2 hold, and they join 0 with 2 although that pair lies
  // at 0.3.
  Partition p = extract_composante(mat, 0.2000001, all);
  CHECK_EQ(p.nc, 2);
  CHECK(p.node_compid == std::vector<int>({0, 0, 0, 1}));
  CHECK(p.comp[0] == std::vector<int>({0, 1, 2}) && p.n_in_comp[1] == 1);
  CHECK_EQ(extract_composante(mat, 1.0, all).nc, 1);

  const Selection some = {1, 0, 1, 1};
  p = extract_composante(mat, 0.25, some);
  CHECK_EQ(p.nn, 3);
  CHECK_EQ(p.n_excluded, 1);
  CHECK(p.node_compid == std::vector<int>({0, -1, 1, 2}));  // 0 and 2 no longer linked through 1
  // Starts at a value no count can have, so a call that leaves it unset is noticed.
  int64_t count = -1;
  // Three selected samples make 3 * 2 / 2 = 3 pairs: 0 - 2, 0 - 3 and 2 - 3.
  CHECK(matrix2list(mat, some, &count) == std::vector<double>({0.3, 0.9, 0.9}));
  CHECK_EQ(count, 3);
  CHECK(matrix2list(mat, {0, 0, 1, 0}, &count).empty());
  CHECK_EQ(count, 0);
}

// ---- the gap search, straight from its description -------------------------

namespace literal {

// Finds the first accepted gap for one window width w over the sorted distances d. Here c holds
// the running means of d and pi the mean of the distances up to the prior P; {-1, -1} means none.
Gap first_peak(const std::vector<double>& d, const std::vector<double>& c, int64_t w, double P,
               double X, double pi) {
  const int64_t N = static_cast<int64_t>(d.size());
  const int64_t M = N - w;
  std::vector<double> s(M + 1);
  // The mean step between neighbours in the window of w distances starting at k. With w = 1 this
  // is 0 / 0, a NaN, so no later comparison of slopes holds and no gap is found.
  for (int64_t k = 0; k <= M; k++) s[k] = (d[k + w - 1] - d[k]) / (w - 1);
  if (M <= 1) return {-1, -1};
  double S = s[0];
  int64_t k = 1;
  // S becomes the steepest slope seen before the prior is passed. The test looks at d[w + k], the
  // distance just after window k, and the search starts at the first window where it exceeds P.
  for (; k < M && d[w + k] <= P; k++)
    if (s[k] > S) S = s[k];
  if (k >= M) return {-1, -1};
  int64_t e = k;
  for (;;) {
    int64_t t = e;
    // Climbs to the next local top; equal slopes count as climbing, so a plateau is crossed to its
    // end.
    while (s[t + 1] >= s[t]) {
      if (t + 1 == M) {
        t = M;
        break;
      }
      t++;
    }
    int64_t p = t;
    if (t < M) {
      // A higher slope within w / 10 windows takes over as the peak and restarts the count: for w
      // = 25 the look-ahead is two windows.
      int64_t best = t;
      for (int64_t j = t; j < M && j - best <= w / 10; j++)
        if (s[j] > s[best]) best = j;
      p = best;
    }
    int64_t l = p;
    // Narrows the peak window to two neighbours, dropping at each step the end that leaves the
    // wider span. With w = 3, l = 0 and d = 0.1, 0.11, 0.2, 0.5, the right part spans 0.09 against
    // 0.01, so l becomes 1 and the gap lies between 0.11 and 0.2.
    if (w > 2)
      for (int64_t k2 = w - 1; k2 >= 2; k2--)
        if (l < N - 1 - k2 && d[l + k2] - d[l + 1] > d[l + k2 - 1] - d[l]) l++;
    const double mid = (d[l] + d[l + 1]) / 2;
    // The gap must lie far enough above the mean pi and its slope must exceed X times the steepest
    // slope so far.
    if (mid > 5.162 * pi && s[p] > X * S) return {mid, l + 0.5};
    // A refused peak raises the bar for later ones, but only while the mean up to l is no larger
    // than pi.
    if (s[p] > S && pi >= c[l]) S = s[p];
    int64_t q = l + 1;
    if (q >= M) return {-1, -1};
    // Walks down to the foot of the slope, where the next climb starts; reaching the last window
    // on the way means no gap.
    while (s[q] >= s[q + 1]) {
      q++;
      if (q == M) return {-1, -1};
    }
    e = q;
  }
}

Gap find(const std::vector<double>& d, double P, double X) {
  const int64_t N = static_cast<int64_t>(d.size());
  const int64_t w_min = min_ws(N), w_max = N - 1;
  // The width grows by a tenth of its first value and by at least 1: 250 gives steps of 25.
  const int64_t step = w_min <= 10 ? 1 : w_min / 10;
  if (w_min > w_max) return {N ? d[N - 1] : 0, N + 0.5};
  std::vector<double> c(N);
  c[0] = d[0];
  // Running mean: c[k] is the mean of d[0] to d[k].
  for (int64_t k = 1; k < N; k++) c[k] = (c[k - 1] * k + d[k]) / (k + 1);
  int64_t k = 1;
  while (k < N && !(d[k] > P)) k++;
  // The mean of the distances up to P, or of the whole list if none exceeds P. The first distance
  // counts even when it is above P.
  const double pi = N <= 1 ? c[0] : c[k < N ? k - 1 : N - 1];
  // With last at -1 the tolerance is negative, so the first window can never count as agreeing.
  double last = -1;
  int agree = 0;
  Gap r{-1, -1};
  for (int64_t w = w_min;;) {
    r = first_peak(d, c, w, P, X, pi);
    // Agreement is measured against the first threshold of a run, as last stays put here. After
    // 0.05, both 0.052 and 0.047 lie within 0.005, so the third window ends the search and its own
    // gap is returned.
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
  if (r.threshold == -1) return {d[N - 1], N + 0.5};
  return r;
}

}  // namespace literal

TEST_CASE("abgd: the gap search equals its literal form, ties and all") {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 1);
  int found = 0, trials = 0, mismatches = 0;
  for (int set = 0; set < 60; set++) {
    // groups of samples: within-group distances on a coarse grid (many ties),
    // between-group ones further up, sometimes without a clear gap
    const int64_t N = set < 40 ? 30 + static_cast<int64_t>(u(rng) * 600) : 10001 + static_cast<int64_t>(u(rng) * 5000);
    // Rounding to multiples of 1 / sites makes the ties: with 50 sites, 0.013 becomes 0.02.
    const int sites = set % 3 == 0 ? 0 : N < 10000 ? 10 + 20 * (set % 4) : 100 + 50 * (set % 5);  // 0: continuous
    const double within_share = 0.05 + 0.3 * u(rng);
    const double within = 0.002 + 0.02 * u(rng), between = within * (1 + 12 * u(rng));
    std::vector<double> d(N);
    for (auto& x : d) {
      double v = u(rng) < within_share ? within * 2 * u(rng) : between * (0.7 + 0.6 * u(rng));
      d[&x - d.data()] = sites ? std::round(v * sites) / sites : v;
    }
    sort_distances(d);
    // A prior equal to a listed distance tests which side of P that distance falls on.
    const double at_data = d[static_cast<std::size_t>(u(rng) * within_share * N)];
    for (double P : {0.0005, 0.002, 0.01, 0.05, at_data, within * 1.5}) {
      for (double X : {0.0, 1.0, 1.5}) {
        const Gap fast = find_abgd(d.data(), N, min_ws(N), N - 1, false, P, X);
        const Gap slow = literal::find(d, P, X);
        trials++;
        // Exact comparison: both searches must do the same arithmetic in the same order.
        if (fast.threshold != slow.threshold || fast.position != slow.position) mismatches++;
        if (slow.position != N + 0.5) found++;
      }
    }
  }
  CHECK_EQ(mismatches, 0);
  // Ensures that the data gave a fair share of gaps and also some lists without one.
  CHECK(found > trials / 5 && found < trials);
}

TEST_CASE("abgd: the gap search equals its literal form on many small tied lists") {
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1);
  int mismatches = 0, found = 0, trials = 0;
  for (int set = 0; set < 1500; set++) {
    // The first 100 sets have 2 to 19 distances, the later ones 20 to 319.
    const int64_t N = set < 100 ? 2 + set % 18 : 20 + static_cast<int64_t>(u(rng) * 300);
    const int levels = set < 100 ? 1 + set % 2 : 3 + static_cast<int>(u(rng) * 12);
    std::vector<double> d(N);
    const double share = 0.1 + 0.5 * u(rng);
    for (auto& x : d) {
      const int level = u(rng) < share ? static_cast<int>(u(rng) * 2) : 2 + static_cast<int>(u(rng) * levels);
      // Levels 0 and 1 give 0 and 0.004, and level 2 jumps to 0.038, which leaves a gap to find.
      x = 0.004 * level + (level >= 2 ? 0.03 : 0);
    }
    sort_distances(d);
    for (int k = 0; k < 4; k++) {
      // The prior is a listed distance for k = 0 and 1, just above one for k = 2, and fixed for k
      // = 3.
      const double P = k == 3 ? 0.001 : d[static_cast<std::size_t>(u(rng) * N)] + (k == 2 ? 0.0001 : 0);
      const double X = k == 0 ? 1.0 : 1.5;
      const Gap fast = find_abgd(d.data(), N, min_ws(N), N - 1, false, P, X);
      const Gap slow = literal::find(d, P, X);
      trials++;
      if (fast.threshold != slow.threshold || fast.position != slow.position) mismatches++;
      if (slow.position != N + 0.5) found++;
    }
  }
  CHECK_EQ(mismatches, 0);
  CHECK(found > trials / 10 && found < trials);
}

namespace {

// The compact form of a sorted list: its distinct values and where each
// begins.
SortedDistances compact_of(const std::vector<double>& d) {
  // For {0.1, 0.1, 0.3} the values are {0.1, 0.3}, the starts {0, 2} and the size 3. The input
  // must be sorted, or equal values would open several runs.
  std::vector<double> values;
  std::vector<int64_t> starts;
  for (std::size_t k = 0; k < d.size(); k++) {
    if (k == 0 || !(d[k] == d[k - 1])) {
      values.push_back(d[k]);
      starts.push_back(static_cast<int64_t>(k));
    }
  }
  return SortedDistances(values, starts, static_cast<int64_t>(d.size()));
}

}  // namespace

TEST_CASE("abgd: the gap search on the compact list equals its literal form") {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(0, 1);
  int mismatches = 0, found = 0, trials = 0;
  for (int set = 0; set < 400; set++) {
    const int64_t N = set < 300 ? 20 + static_cast<int64_t>(u(rng) * 400) : 10001 + static_cast<int64_t>(u(rng) * 4000);
    const int levels = 3 + static_cast<int>(u(rng) * (set < 300 ? 12 : 200));
    std::vector<double> d(N);
    const double share = 0.1 + 0.5 * u(rng);
    for (auto& x : d) {
      const int level = u(rng) < share ? static_cast<int>(u(rng) * 2) : 2 + static_cast<int>(u(rng) * levels);
      x = 0.004 * level + (level >= 2 ? 0.03 : 0);
    }
    sort_distances(d);
    const SortedDistances compact = compact_of(d);
    // Without this check the search could run on a whole list and the compact form would go
    // untested.
    CHECK(compact.compact() && compact.size() == N);
    for (int k = 0; k < 4; k++) {
      const double P = k == 3 ? 0.001 : d[static_cast<std::size_t>(u(rng) * N)] + (k == 2 ? 0.0001 : 0);
      const double X = k == 0 ? 1.0 : 1.5;
      const Gap fast = find_abgd(compact, min_ws(N), N - 1, false, P, X);
      const Gap slow = literal::find(d, P, X);
      trials++;
      if (fast.threshold != slow.threshold || fast.position != slow.position) mismatches++;
      if (slow.position != N + 0.5) found++;
    }
  }
  CHECK_EQ(mismatches, 0);
  CHECK(found > trials / 10 && found < trials);
}

TEST_CASE("abgd: sorted distances of a matrix, compact or whole, read the same list") {
  std::mt19937 rng(4);
  for (int n : {60, 100, 200}) {
    for (bool continuous : {false, true}) {
      DistMat mat;
      mat.n = n;
      mat.owned.assign(static_cast<std::size_t>(n) * n, 0);
      mat.values = mat.owned.data();
      std::uniform_int_distribution<int> diffs(0, 40);
      std::uniform_real_distribution<double> u(0, 0.2);
      for (int i = 0; i < n; i++)
        for (int k = i + 1; k < n; k++) mat.values[i * n + k] = mat.values[k * n + i] = continuous ? u(rng) : diffs(rng) / 650.0;
      Selection all(n, 1), some(n, 0);
      // Every second sample: of 200 samples, 100 stay and give 4950 pairs, against 19900 for all.
      for (int i = 0; i < n; i += 2) some[i] = 1;
      for (const Selection& selection : {all, some}) {
        int64_t count = 0;
        std::vector<double> whole = matrix2list(mat, selection, &count);
        sort_distances(whole);
        const SortedDistances list = sorted_distances(mat, selection);
        CHECK_EQ(list.size(), count);
        // few distinct values in a long list: compact; otherwise whole
        CHECK_EQ(list.compact(), !continuous && count >= 4096);
        const SortedDistances expected = compact_of(whole);
        if (list.compact()) {
          CHECK(list.values() == expected.values() && list.starts() == expected.starts());
        } else {
          CHECK(std::equal(whole.begin(), whole.end(), list.whole()));
        }
      }
    }
  }
}
