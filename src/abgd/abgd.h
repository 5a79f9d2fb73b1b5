// ABGD, Automatic Barcode Gap Discovery: sequence input, distance models,
// distance-matrix files, barcode-gap search, grouping and the run. R-free;
// everything from the host comes through host/host.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace abgd {

// ---- types ---------------------------------------------------------------

struct FastaRecord {
  std::string name;
  std::string seq;
};

// Gives the storage of an n x n matrix: `doubles` for count = n * n doubles,
// `codes` for the given number of bytes of codes (see DistMat). The routine
// hands out R vectors, so that the distances live only once and R counts
// their memory.
struct MatrixStorage {
  std::function<double*(std::size_t count)> doubles;
  std::function<void*(std::size_t bytes)> codes;
};

// The distances of a run, in one of two forms. Read from a matrix file, they
// are kept as doubles. Computed from sequences under K80, JC69 or the simple
// model, a distance is a function of a few counts of the pair, so the values
// repeat: each cell then holds the index of its value in a table of the
// distinct values, in two bytes (four when the values are too many), and the
// table is ascending unless it holds a value that does not order (a NaN).
struct DistMat {
  int n = 0;
  std::vector<std::string> names;
  double* values = nullptr;     // row-major: dist[i][k] = values[i * n + k]
  std::vector<double> owned;    // used when no MatrixStorage is given
  double ratio = 0;

  bool coded = false;
  int code_bytes = 0;             // 2, or 4 when the table is longer than 65536
  void* codes = nullptr;          // row-major: dist[i][k] = table[codes[i * n + k]]
  std::vector<uint32_t> owned_codes;  // used when no MatrixStorage is given
  std::vector<double> table;
  bool table_ordered = false;     // ascending, no NaN and no negative zero

  uint16_t* codes16() const { return static_cast<uint16_t*>(codes); }
  uint32_t* codes32() const { return static_cast<uint32_t*>(codes); }

  double* row(int i) const { return values + static_cast<std::size_t>(i) * n; }
  uint32_t code(std::size_t cell) const { return code_bytes == 2 ? codes16()[cell] : codes32()[cell]; }
  double at(int i, int k) const {
    const std::size_t cell = static_cast<std::size_t>(i) * n + k;
    return coded ? table[code(cell)] : values[cell];
  }
  // f(codes), with the codes as a pointer of their own width
  template <typename F>
  void with_codes(F f) const {
    if (code_bytes == 2)
      f(static_cast<const uint16_t*>(codes16()));
    else
      f(static_cast<const uint32_t*>(codes32()));
  }
};

// A selection is one byte per sample: 1 selected, 0 not.
using Selection = std::vector<unsigned char>;

struct Partition {
  int nc = 0;
  int nn = 0;
  int n_excluded = 0;
  std::vector<int> node_compid;
  std::vector<int> n_in_comp;
  std::vector<std::vector<int>> comp;
};

struct Gap {
  double threshold;
  double position;
};

enum Model { kK80 = 0, kJC69 = 1, kTN93 = 2, kSimple = 3 };

// The one way ABGD fails: an explanatory line was printed, now the call ends.
[[noreturn]] void fatal(int code);

// ---- sequence input --------------------------------------------------------

int ReadFastaSequence(std::FILE* stream, FastaRecord& record);
int check_names(const std::vector<FastaRecord>& records);
DistMat compute_dis(std::FILE* stream, int model, float ratio,
                    const MatrixStorage& storage = MatrixStorage());

// ---- distance models -------------------------------------------------------

int compare_DNA(char a, char b);
int IsTransition(char a, char b);
void transition_transversion_sequences(const char* s1, const char* s2, int L,
                                       int* transitions, int* transversions);
int check_compat(const char* s1, const char* s2, int L);
double compute_logL_given_t_R(int sites, int transversions, int transitions,
                              double t, double R);
double find_ML_t_given_R(double R, int sites, int transversions, int transitions);
void html_error(int code);
void allocate_distmat(DistMat& mat, int n, const MatrixStorage& storage, bool phylip_texts);
DistMat GetDistMat(const std::vector<FastaRecord>& records, int model, float ratio,
                   const MatrixStorage& storage = MatrixStorage());

// ---- distance-matrix files -------------------------------------------------

DistMat read_distmat(std::FILE* stream, float ratio,
                     const MatrixStorage& storage = MatrixStorage());
void readMatrixMega(std::FILE* stream, DistMat& mat, const MatrixStorage& storage);

// ---- barcode-gap search ----------------------------------------------------

// The sorted pairwise distances of a selection. Distances computed from
// sequences take few distinct values, so a long list whose values repeat is
// kept as its distinct values, ascending, each with the sorted position of
// its first copy: a few bytes per distinct value instead of eight per pair.
// Any other list is kept whole. Both forms read the same values at the same
// positions.
class SortedDistances {
public:
  SortedDistances() = default;
  explicit SortedDistances(std::vector<double> sorted);  // kept whole
  SortedDistances(std::vector<double> values, std::vector<int64_t> starts, int64_t n);

  int64_t size() const { return n_; }
  bool compact() const { return compact_; }
  const double* whole() const { return whole_.data(); }
  const std::vector<double>& values() const { return values_; }
  const std::vector<int64_t>& starts() const { return starts_; }

private:
  bool compact_ = false;
  int64_t n_ = 0;
  std::vector<double> whole_;
  std::vector<double> values_;
  std::vector<int64_t> starts_;
};

int compare_dist(double a, double b);
void sort_distances(std::vector<double>& d);
std::vector<double> Compute_myDist(double pmin, double pmax, int steps);
int64_t min_ws(int64_t N);
Gap find_abgd(const double* d, int64_t N, int64_t w_min, int64_t w_max, bool diagnostic,
              double P, double X);
Gap find_abgd(const SortedDistances& d, int64_t w_min, int64_t w_max, bool diagnostic, double P,
              double X);

// ---- groups below a threshold ----------------------------------------------

std::vector<double> matrix2list(const DistMat& mat, const Selection& selection,
                                int64_t* count);
// The pairwise distances of a selection, sorted with sort_distances.
SortedDistances sorted_distances(const DistMat& mat, const Selection& selection);
Partition compute_node_compid(const DistMat& mat, double threshold, const Selection& selection);
Partition extract_composante(const DistMat& mat, double threshold, const Selection& selection);
void update_composante(Partition& main, int j, Partition& sub);
void reset_composante(Partition& record);

// ---- the run ---------------------------------------------------------------

struct RunResult {
  DistMat mat;
  std::vector<double> priors;             // the priors reached
  std::vector<std::vector<int>> initial;  // 1-based labels, one vector per prior
  std::vector<std::vector<int>> recursive;
  std::vector<int> n_init;
  std::vector<int> n_rec;
};

RunResult run_abgd(const std::string& path, double pmin, double pmax, int steps, int model,
                   double X, float ratio, const MatrixStorage& storage = MatrixStorage());

}  // namespace abgd
