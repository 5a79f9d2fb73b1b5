// Pairwise distances under four substitution models, with the IUPAC
// comparison rules and the error-report table.
//
// The comparison rules are written out once, site by site (compare_DNA,
// IsTransition). The pair loops do not walk the sites one by one: every
// sequence is turned into bit planes (64 sites per word) from which the counts
// of differences, transitions and gap sites of a pair come out with a few
// logical operations and a population count per word. The planes are derived
// so that they give exactly the site-by-site counts.
#include "abgd/abgd.h"
#include "host/bitcount.h"
#include "host/host.h"
#include "host/parallel.h"
#include "host/triangle.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>

#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

namespace abgd {

// The address named in the error reports that ask the user to get in touch.
static const char* const kContactAddress = "sorvaten@example.org";

// ---- the site-by-site rules ------------------------------------------------

static bool is_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

// The IUPAC codes that include each base.
static const char* codes_with(char base) {
  switch (base) {
    case 'A': return "DHMRVW";
    case 'C': return "BHMSVY";
    case 'G': return "BDKRSV";
    default: return "BDHKWY";  // T
  }
}

int compare_DNA(char a, char b) {
  if (is_base(a) && is_base(b)) return a == b;
  if ((a == '-' && b == '+') || (a == '+' && b == '-')) return 0;
  if (a == '-' || b == '-') return 1;
  if (a == '+' || b == '+') return 1;
  if (a == 'N' || b == 'N') return 1;
  if (is_base(a) || is_base(b)) {
    char base = is_base(a) ? a : b;
    char other = is_base(a) ? b : a;
    return other != 0 && std::strchr(codes_with(base), other) != nullptr;
  }
  if ((a == 'M' && b == 'K') || (a == 'K' && b == 'M')) return 0;
  if ((a == 'R' && b == 'Y') || (a == 'Y' && b == 'R')) return 0;
  if ((a == 'W' && b == 'S') || (a == 'S' && b == 'W')) return 0;
  return 1;
}

int IsTransition(char a, char b) {
  const char* partners;
  switch (a) {
    case 'A': partners = "GBKS"; break;
    case 'C': partners = "TDKW"; break;
    case 'G': partners = "AHMW"; break;
    case 'T': partners = "CMSV"; break;
    default: return 0;
  }
  return b != 0 && std::strchr(partners, b) != nullptr;
}

void transition_transversion_sequences(const char* s1, const char* s2, int L,
                                       int* transitions, int* transversions) {
  *transitions = 0;
  *transversions = 0;
  for (int k = 0; k < L; k++) {
    if (compare_DNA(s1[k], s2[k])) continue;
    if (IsTransition(s1[k], s2[k]))
      ++*transitions;
    else
      ++*transversions;
  }
}

int check_compat(const char* s1, const char* s2, int L) {
  if (L <= 0) return L;
  int sites = 0;
  for (int k = 0; k < L; k++) {
    char a = static_cast<char>(std::toupper(static_cast<unsigned char>(s1[k])));
    char b = static_cast<char>(std::toupper(static_cast<unsigned char>(s2[k])));
    if (a != '-' && b != '-') sites++;
  }
  return sites;
}

// ---- error reports ---------------------------------------------------------

static std::string report_message(int code) {
  switch (code) {
    case 1: case 2: case 3: case 4: case 5: case 10:
      return host::format("Pb while reading CGI data. If this problem persists please contact <A HREF=\"mailto:%s\"> web site administrator</A>\n", kContactAddress);
    case 8:
      return host::format("Please try to rename your file with \".txt\" extension. If the problem persists or if the file extension is already \".txt\", please contact <A HREF=\"mailto:%s\"> web site administrator</A>\n", kContactAddress);
    case 11:
      return "Your data appears to be a matrix distance but some characters have been found instead of numerical value\n"
             "(inf or sup matrix are not supported _ yet_)\n";
    case 20: case 56: case 144:
      return host::format("can't open file. please contact <A HREF=\"mailto:%s\"> web site administrator</A>\n", kContactAddress);
    case 44: case 55: case 111: case 112: case 155:
      return "Memory pb. can't malloc. Try with smaller data file\n";
    case 50: case 66: return "Weird FASTA format . Please check your data\n";
    case 60: return "Your data contains at least one other symbol than ATGC-+NMRWSYKVHDBNZ<BR>Please correct it\n";
    case 95: return "Please check the P value you entered\n";
    case 99: return "FASTA sequences not all same size . Please check your data\n";
    case 100: return "Length of seq appears to be 0\n";
    case 105: return "Either you have a CSV MEGA matrix and didn't check the option in previous page, <BR>either your matrix is not well formated\n";
    case 110: return "ABGD can't deal with sequences which names are only composed of digits, or with \": , ( )\" present in names. <BR>Please add at least one alphabetic character in sequences names or remove others\n";
    case 177: return "Minimum number is 2. Bye\n";
    case 200: case 300: return "pb while choosing distance model\n";
    case 255: return "newick file has some pb.. This should never arrives so.. try again\n";
    case 257: return "MEGA distance file not well formated. Please resave your file with MEGA\n";
    case 343: return "Pb reading MEGA CSV distance file . Keyword \"Table\" not found at bottom of the file\n";
    case 344: return "MEGA CSV distance file not well formated. Please resave your file with MEGA\n";
    default: return "Undocumented error \n";
  }
}

void html_error(int code) {
  host::print("******Quenvel Error %d ****<BR><B><H4>%s</H4></B>", code, report_message(code).c_str());
}

// ---- bit planes ------------------------------------------------------------

// A sequence as bit planes, 64 sites per word. Each character is the set of
// bases it may stand for (an ambiguity code is the union of its bases; N and
// "-", which are compatible with every character but "+" and Z, stand for all
// four), and two sequences differ at a site where their sets share no base.
// "+" (all four bases) and Z (none) are special: at their sites the rules
// themselves decide (compare_DNA), so the counts are exactly the site-by-site
// ones. Sites past the end stand for all four bases.
enum Plane {
  kHasA, kHasC, kHasG, kHasT,  // the bases a character may stand for
  kBase,                       // A, C, G or T
  kGap,                        // "-"
  kGapOrN,                     // "-" or "N"
  kSpecial,                    // "+" or Z
  kPlanes
};

struct SitePlanes {
  std::size_t words = 0;
  std::vector<uint64_t> bits;              // sequence s, word w, plane p at (s * words + w) * kPlanes + p
  std::vector<unsigned char> has_special;  // per sequence
  std::vector<unsigned char> has_gap_or_n;

  const uint64_t* of(int s) const { return bits.data() + static_cast<std::size_t>(s) * words * kPlanes; }
};

static unsigned plane_mask(char c) {
  unsigned m = 0;
  auto has = [&](const char* bases) {
    for (const char* b = bases; *b; b++) {
      if (*b == 'A') m |= 1u << kHasA;
      if (*b == 'C') m |= 1u << kHasC;
      if (*b == 'G') m |= 1u << kHasG;
      if (*b == 'T') m |= 1u << kHasT;
    }
  };
  switch (c) {
    case 'A': case 'C': case 'G': case 'T': {
      char base[2] = {c, 0};
      has(base);
      m |= 1u << kBase;
      break;
    }
    case 'M': has("AC"); break;
    case 'R': has("AG"); break;
    case 'W': has("AT"); break;
    case 'S': has("CG"); break;
    case 'Y': has("CT"); break;
    case 'K': has("GT"); break;
    case 'V': has("ACG"); break;
    case 'H': has("ACT"); break;
    case 'D': has("AGT"); break;
    case 'B': has("CGT"); break;
    case 'N': has("ACGT"); m |= 1u << kGapOrN; break;
    case '-': has("ACGT"); m |= (1u << kGap) | (1u << kGapOrN); break;
    case '+': has("ACGT"); m |= 1u << kSpecial; break;
    default: m |= 1u << kSpecial; break;  // Z, and any character of no rule
  }
  return m;
}

static SitePlanes make_planes(const std::vector<FastaRecord>& records, int L) {
  unsigned mask[256];
  for (int c = 0; c < 256; c++) mask[c] = plane_mask(static_cast<char>(std::toupper(c)));
  SitePlanes planes;
  planes.words = static_cast<std::size_t>((L + 63) / 64);
  const std::size_t W = planes.words;
  planes.bits.assign(records.size() * W * kPlanes, 0);
  planes.has_special.assign(records.size(), 0);
  planes.has_gap_or_n.assign(records.size(), 0);
  const unsigned all_bases = (1u << kHasA) | (1u << kHasC) | (1u << kHasG) | (1u << kHasT);
  for (std::size_t s = 0; s < records.size(); s++) {
    const unsigned char* seq = reinterpret_cast<const unsigned char*>(records[s].seq.data());
    uint64_t* base = planes.bits.data() + s * W * kPlanes;
    for (std::size_t k = 0; k < W * 64; k++) {
      const unsigned m = k < static_cast<std::size_t>(L) ? mask[seq[k]] : all_bases;
      const uint64_t bit = uint64_t(1) << (k & 63);
      for (int p = 0; p < kPlanes; p++)
        if (m & (1u << p)) base[(k >> 6) * kPlanes + p] |= bit;
      if (m & (1u << kSpecial)) planes.has_special[s] = 1;
      if (m & (1u << kGapOrN)) planes.has_gap_or_n[s] = 1;
    }
  }
  return planes;
}

struct PairCounts {
  int differences = 0;   // sites where compare_DNA is 0
  int transitions = 0;   // of those, where IsTransition (seq i, seq j) is 1
  int gap_sites = 0;     // sites where either character is "-"
  int gap_or_n = 0;      // sites where either character is "-" or "N"
};

static SORVATEN_INLINE uint64_t shared_bases(const uint64_t* a, const uint64_t* b) {
  return (a[kHasA] & b[kHasA]) | (a[kHasC] & b[kHasC]) | (a[kHasG] & b[kHasG]) | (a[kHasT] & b[kHasT]);
}

// The special sites of a pair, decided by the rules (i < j: i's character
// comes first, as in the site-by-site loop).
static int special_correction(const SitePlanes& sp, const std::vector<FastaRecord>& records, int i, int j) {
  const uint64_t *a = sp.of(i), *b = sp.of(j);
  const std::string &si = records[i].seq, &sj = records[j].seq;
  int correction = 0;
  for (std::size_t w = 0; w < sp.words; w++) {
    uint64_t sites = a[w * kPlanes + kSpecial] | b[w * kPlanes + kSpecial];
    if (!sites) continue;
    const uint64_t shared = shared_bases(a + w * kPlanes, b + w * kPlanes);
    for (; sites; sites &= sites - 1) {
      const int bit = host::lowest_bit(sites);
      const std::size_t k = w * 64 + static_cast<std::size_t>(bit);
      const char x = static_cast<char>(std::toupper(static_cast<unsigned char>(si[k])));
      const char y = static_cast<char>(std::toupper(static_cast<unsigned char>(sj[k])));
      correction += static_cast<int>(!compare_DNA(x, y)) - static_cast<int>((~shared >> bit) & 1);
    }
  }
  return correction;
}

static SORVATEN_INLINE PairCounts count_pair(const SitePlanes& sp, const std::vector<FastaRecord>& records,
                                             int i, int j, bool want_transitions) {
  const std::size_t W = sp.words;
  const uint64_t *a = sp.of(i), *b = sp.of(j);
  PairCounts c;
  int shared_count = 0;
  for (std::size_t w = 0; w < W * kPlanes; w += kPlanes) {
    shared_count += host::bit_count(shared_bases(a + w, b + w));
    c.gap_sites += host::bit_count(a[w + kGap] | b[w + kGap]);
  }
  c.differences = static_cast<int>(W * 64) - shared_count;
  if (sp.has_gap_or_n[static_cast<std::size_t>(i)] | sp.has_gap_or_n[static_cast<std::size_t>(j)]) {
    for (std::size_t w = 0; w < W * kPlanes; w += kPlanes)
      c.gap_or_n += host::bit_count(a[w + kGapOrN] | b[w + kGapOrN]);
  }
  if (want_transitions) {
    for (std::size_t w = 0; w < W * kPlanes; w += kPlanes) {
      // a base in seq i against a character of seq j that holds its
      // transition partner but not the base itself
      const uint64_t ts = a[w + kBase] & ((a[w + kHasA] & b[w + kHasG] & ~b[w + kHasA]) |
                                          (a[w + kHasG] & b[w + kHasA] & ~b[w + kHasG]) |
                                          (a[w + kHasC] & b[w + kHasT] & ~b[w + kHasC]) |
                                          (a[w + kHasT] & b[w + kHasC] & ~b[w + kHasT]));
      c.transitions += host::bit_count(ts);
    }
  }
  if (sp.has_special[static_cast<std::size_t>(i)] | sp.has_special[static_cast<std::size_t>(j)])
    c.differences += special_correction(sp, records, i, j);
  return c;
}

static SORVATEN_INLINE void count_tile(const SitePlanes& sp, const std::vector<FastaRecord>& records, int i0,
                                       int i1, int j0, int j1, bool want_transitions, PairCounts* out) {
  // only the pairs i < j: a tile on the diagonal leaves the others unset
  for (int i = i0; i < i1; i++)
    for (int j = std::max(j0, i + 1); j < j1; j++)
      out[static_cast<std::size_t>(i - i0) * (j1 - j0) + (j - j0)] = count_pair(sp, records, i, j, want_transitions);
}

SORVATEN_POPCNT_TARGET static void count_tile_popcnt(const SitePlanes& sp, const std::vector<FastaRecord>& records,
                                                     int i0, int i1, int j0, int j1, bool want_transitions,
                                                     PairCounts* out) {
  count_tile(sp, records, i0, i1, j0, j1, want_transitions, out);
}
static void count_tile_plain(const SitePlanes& sp, const std::vector<FastaRecord>& records, int i0, int i1,
                             int j0, int j1, bool want_transitions, PairCounts* out) {
  count_tile(sp, records, i0, i1, j0, j1, want_transitions, out);
}

// ---- the models ------------------------------------------------------------

static const double kLn4 = 1.3862943611198906;

double compute_logL_given_t_R(int sites, int transversions, int transitions, double t, double R) {
  const double e1 = std::exp(-(2 * R + 1) * t / (R + 1));
  const double e2 = std::exp(-2 * t / (R + 1));
  const double p = 0.25 - 0.5 * e1 + 0.25 * e2;
  const double q = 0.5 - 0.5 * e2;
  return (sites - transitions - transversions) * std::log(1 - p - q) - sites * kLn4 +
         transitions * std::log(p) + transversions * std::log(q);
}

double find_ML_t_given_R(double R, int sites, int transversions, int transitions) {
  const double P = static_cast<double>(transitions) / sites;
  const double Q = static_cast<double>(transversions) / sites;
  const double b = 1 - 2 * P - Q;
  double t = -0.25 * std::log((1 - 2 * Q) * (b * b));
  auto logL = [&](double x) { return compute_logL_given_t_R(sites, transversions, transitions, x, R); };
  double h = 0.001;
  for (int pass = 0; pass < 5; pass++) {
    while (logL(t + h) > logL(t)) t += h;
    while (logL(t - h) > logL(t)) t -= h;
    h *= 0.1;
  }
  return t;
}

static double positive_zero(double d) { return d == 0 ? 0.0 : d; }

// Writes the distances of the pairs into the matrix, from several threads at
// once; `worker` names the thread. In the coded form the values get codes in
// the order they are first met, from one dictionary that the threads share
// (each thread keeps the codes it has looked up, so the shared dictionary is
// asked, under its lock, only for a value the thread has not met). `finish()`
// then sorts the values into the table and recodes every cell to its index
// there, so the codes do not depend on the order the threads met the values.
class PairWriter {
public:
  PairWriter(DistMat& mat, int threads) : mat_(mat) {
    if (!mat.coded) return;
    capacity_ = mat.code_bytes == 2 ? uint64_t(1) << 16 : kEmpty;
    known_.resize(static_cast<std::size_t>(threads));
    dictionary_.index(0.0, capacity_);  // the diagonal's
  }

  void store(int i, int j, double d, int worker) {
    const std::size_t n = static_cast<std::size_t>(mat_.n);
    if (!mat_.coded) {
      mat_.values[i * n + j] = d;
      mat_.values[j * n + i] = d;
      return;
    }
    Codes& known = known_[static_cast<std::size_t>(worker)];
    uint64_t code = known.find(d);
    if (code == kEmpty) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        code = dictionary_.index(d, capacity_);
      }
      if (code == kEmpty) {
        overflow_.store(true, std::memory_order_relaxed);
        return;
      }
      known.index(d, kEmpty, code);
    }
    if (mat_.code_bytes == 2) {
      mat_.codes16()[i * n + j] = static_cast<uint16_t>(code);
      mat_.codes16()[j * n + i] = static_cast<uint16_t>(code);
    } else {
      mat_.codes32()[i * n + j] = static_cast<uint32_t>(code);
      mat_.codes32()[j * n + i] = static_cast<uint32_t>(code);
    }
  }

  // False when the values were more than the codes can name: the distances
  // must then be kept in a wider form.
  bool finish() {
    if (!mat_.coded) return true;
    if (overflow_.load()) return false;
    known_.clear();
    std::vector<double> all = std::move(dictionary_.values);
    const bool ordered = std::none_of(all.begin(), all.end(), [](double x) {
      return std::isnan(x) || (x == 0 && std::signbit(x));
    });
    // Ascending by value where every value orders; otherwise by bits. The
    // values are distinct in their bits already.
    std::vector<uint32_t> order(all.size());
    for (std::size_t k = 0; k < order.size(); k++) order[k] = static_cast<uint32_t>(k);
    if (ordered)
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return all[a] < all[b]; });
    else
      std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return bits(all[a]) < bits(all[b]); });
    std::vector<uint32_t> remap(all.size());
    std::vector<double> table(all.size());
    for (std::size_t r = 0; r < order.size(); r++) {
      remap[order[r]] = static_cast<uint32_t>(r);
      table[r] = all[order[r]];
    }
    const uint32_t zero = remap[0];
    const int n = mat_.n;
    auto recode = [&](auto* codes) {
      using Code = std::remove_pointer_t<decltype(codes)>;
      host::for_each_block(static_cast<std::size_t>(n), host::threads(), [&](std::size_t i, int) {
        Code* row = codes + i * static_cast<std::size_t>(n);
        for (int k = 0; k < n; k++)
          row[k] = static_cast<Code>(static_cast<std::size_t>(k) == i ? zero : remap[row[k]]);
      });
    };
    if (mat_.code_bytes == 2)
      recode(mat_.codes16());
    else
      recode(mat_.codes32());
    mat_.table = std::move(table);
    mat_.table_ordered = ordered;
    return true;
  }

private:
  static constexpr uint64_t kEmpty = 0xFFFFFFFFu;

  static uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
  }

  // Values and their codes, in an open-addressing table keyed by the values'
  // bits. `index(x, capacity)` gives x the next code when it is new (and
  // keeps it in `values`), or kEmpty once `capacity` codes are given;
  // `index(x, capacity, code)` keeps a code given elsewhere.
  struct Codes {
    std::vector<uint64_t> keys;
    std::vector<uint32_t> codes;  // kEmpty where free
    std::vector<double> values;
    std::size_t used = 0;

    uint64_t find(double x) const {
      if (codes.empty()) return kEmpty;
      const uint64_t key = bits(x);
      const std::size_t mask = codes.size() - 1;
      for (std::size_t at = slot(key, mask); codes[at] != kEmpty; at = (at + 1) & mask)
        if (keys[at] == key) return codes[at];
      return kEmpty;
    }

    uint64_t index(double x, uint64_t capacity, uint64_t given = kEmpty) {
      if (2 * (used + 1) > codes.size()) grow(codes.empty() ? 1024 : 2 * codes.size());
      const uint64_t key = bits(x);
      const std::size_t mask = codes.size() - 1;
      std::size_t at = slot(key, mask);
      for (; codes[at] != kEmpty; at = (at + 1) & mask)
        if (keys[at] == key) return codes[at];
      uint64_t code = given;
      if (given == kEmpty) {
        if (values.size() >= capacity) return kEmpty;
        code = values.size();
        values.push_back(x);
      }
      keys[at] = key;
      codes[at] = static_cast<uint32_t>(code);
      used++;
      return code;
    }

    static std::size_t slot(uint64_t key, std::size_t mask) {
      return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    }

    void grow(std::size_t size) {
      std::vector<uint64_t> old_keys(size);
      std::vector<uint32_t> old_codes(size, static_cast<uint32_t>(kEmpty));
      old_keys.swap(keys);
      old_codes.swap(codes);
      const std::size_t mask = size - 1;
      for (std::size_t k = 0; k < old_codes.size(); k++) {
        if (old_codes[k] == kEmpty) continue;
        std::size_t at = slot(old_keys[k], mask);
        while (codes[at] != kEmpty) at = (at + 1) & mask;
        keys[at] = old_keys[k];
        codes[at] = old_codes[k];
      }
    }
  };

  DistMat& mat_;
  uint64_t capacity_ = 0;
  Codes dictionary_;
  std::mutex lock_;
  std::vector<Codes> known_;
  std::atomic<bool> overflow_{false};
};

static void no_common_site(const std::vector<FastaRecord>& records, int i, int j) {
  host::fail("Sequence %s and %s have no common site. Distance can't be computed. Bye",
             records[i].name.c_str(), records[j].name.c_str());
}

// The pairs (i, j), i < j, are cut into tiles of kTile x kTile samples that
// the threads share; each tile writes only its own cells of the matrix, so
// the matrix is the same for every number of threads. A pair without a
// common site is noted, and the first one in the site-by-site order (i, then
// j) ends the run once all tiles are done, after the lines that order would
// have printed before it.
static const int kTile = 64;

struct TileGrid {
  int n, tiles_per_side;
  std::size_t count() const { return static_cast<std::size_t>(tiles_per_side) * (tiles_per_side + 1) / 2; }
  // tile (r, c) with r <= c, numbered column after column
  void bounds(std::size_t index, int& i0, int& i1, int& j0, int& j1) const {
    const std::size_t c = host::triangle_row(index);
    const int r = static_cast<int>(index - host::triangle_start(c));
    i0 = r * kTile;
    i1 = std::min(n, i0 + kTile);
    j0 = static_cast<int>(c) * kTile;
    j1 = std::min(n, j0 + kTile);
  }
};

// `tile(i0, i1, j0, j1, first_failed, worker)` stores the distances of the
// pairs of one tile, and notes in `first_failed` its first pair i * n + j
// without a common site; it is called from `threads` threads at once, and
// `worker` names the one that calls it.
template <typename Tile>
static void pair_loop(const std::vector<FastaRecord>& records, int threads, Tile tile,
                      const char* row_line = nullptr) {
  const int n = static_cast<int>(records.size());
  const TileGrid grid{n, (n + kTile - 1) / kTile};
  const std::size_t none = static_cast<std::size_t>(-1);
  std::vector<std::size_t> failed(grid.count(), none);  // per tile: its first pair i * n + j without common site
  host::for_each_block(grid.count(), threads, [&](std::size_t t, int worker) {
    int i0, i1, j0, j1;
    grid.bounds(t, i0, i1, j0, j1);
    tile(i0, i1, j0, j1, failed[t], worker);
  });
  std::size_t first = none;
  for (std::size_t f : failed) first = std::min(first, f);
  const int last_row = first == none ? n - 1 : static_cast<int>(first / static_cast<std::size_t>(n));
  if (row_line)
    for (int i = 0; i <= last_row; i++) host::print(row_line, i);
  if (first != none)
    no_common_site(records, static_cast<int>(first / static_cast<std::size_t>(n)),
                   static_cast<int>(first % static_cast<std::size_t>(n)));
}

// The pair loop of the models that work from bit-plane counts. `make_distance`
// gives each thread its own distance function (one that may keep what it has
// computed, for every tile the thread takes).
template <typename MakeDistance>
static void planes_pair_loop(const std::vector<FastaRecord>& records, int L, PairWriter& out,
                             bool want_transitions, const char* row_line, MakeDistance make_distance) {
  const int n = static_cast<int>(records.size());
  const SitePlanes planes = make_planes(records, L);
  const bool popcnt = host::fast_bit_count();
  const int threads = host::threads();
  std::vector<decltype(make_distance())> distances;
  distances.reserve(static_cast<std::size_t>(threads));
  for (int k = 0; k < threads; k++) distances.push_back(make_distance());
  pair_loop(records, threads, [&](int i0, int i1, int j0, int j1, std::size_t& first_failed, int worker) {
    std::vector<PairCounts> counts(static_cast<std::size_t>(i1 - i0) * (j1 - j0));
    if (popcnt)
      count_tile_popcnt(planes, records, i0, i1, j0, j1, want_transitions, counts.data());
    else
      count_tile_plain(planes, records, i0, i1, j0, j1, want_transitions, counts.data());
    auto& distance = distances[static_cast<std::size_t>(worker)];
    for (int i = i0; i < i1; i++)
      for (int j = std::max(j0, i + 1); j < j1; j++) {
        const PairCounts& c = counts[static_cast<std::size_t>(i - i0) * (j1 - j0) + (j - j0)];
        if (L - c.gap_sites <= 0) {
          first_failed = std::min(first_failed, static_cast<std::size_t>(i) * n + j);
          continue;
        }
        out.store(i, j, positive_zero(distance(c)), worker);
      }
  }, row_line);
}

static void distancesimple(const std::vector<FastaRecord>& records, int L, PairWriter& out, bool) {
  if (L == 0) html_error(100);
  planes_pair_loop(records, L, out, false, nullptr, [L] {
    return [L](const PairCounts& c) {
      const int V = L - c.gap_or_n;
      return static_cast<double>(c.differences + 1) / (V + 1);
    };
  });
}

static void distanceJC69(const std::vector<FastaRecord>& records, int L, PairWriter& out, bool quiet) {
  if (L == 0) html_error(100);
  planes_pair_loop(records, L, out, false, nullptr, [L] {
    return [L](const PairCounts& c) {
      const int V = L - c.gap_or_n;
      double p = V != 0 ? static_cast<double>(c.differences) / V : c.differences;
      if (p > 0.74) p = 0.74;
      return -0.75 * std::log(1 - p * 1.3333333333333333);
    };
  });
  if (!quiet) host::print("doneJC\n");
}

// Many pairs share their counts; the likelihood search is a function of the
// counts alone, so each set of counts is searched once.
static void distanceK80(const std::vector<FastaRecord>& records, int L, double R, PairWriter& out,
                        bool quiet) {
  struct Key {
    int sites, transversions, transitions;
    bool operator==(const Key& o) const {
      return sites == o.sites && transversions == o.transversions && transitions == o.transitions;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      uint64_t h = static_cast<uint32_t>(k.sites);
      h = h * 0x9E3779B97F4A7C15ULL + static_cast<uint32_t>(k.transversions);
      h = h * 0x9E3779B97F4A7C15ULL + static_cast<uint32_t>(k.transitions);
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  // Each thread keeps its own searches: the threads share nothing they write.
  planes_pair_loop(records, L, out, true, quiet ? nullptr : "seq:%d\n", [R, L] {
    return [R, L, searched = std::unordered_map<Key, double, KeyHash>()](const PairCounts& c) mutable {
      const Key key{L - c.gap_sites, c.differences - c.transitions, c.transitions};
      auto found = searched.find(key);
      if (found != searched.end()) return found->second;
      const double t = find_ML_t_given_R(R, key.sites, key.transversions, key.transitions);
      searched.emplace(key, t);
      return t;
    };
  });
}

// Tamura-Nei: base frequencies are the A, C, G, T counts of the pair over their
// sum; the proportions are per site where neither character is a gap.
static void distanceTN93(const std::vector<FastaRecord>& records, int L, PairWriter& out) {
  if (L == 0) html_error(100);
  const int n = static_cast<int>(records.size());
  if (n <= 1) return;
  // per character: index among A, C, G, T, "-" (or -1); per pair of characters: flags
  int symbol[256];
  for (int c = 0; c < 256; c++) {
    const char* p = std::strchr("ACGT-", std::toupper(c));
    symbol[c] = (c != 0 && p) ? static_cast<int>(p - "ACGT-") : -1;
  }
  unsigned char flags[256][256];
  for (int a = 0; a < 256; a++)
    for (int b = 0; b < 256; b++) {
      const char x = static_cast<char>(std::toupper(a)), y = static_cast<char>(std::toupper(b));
      unsigned char f = 0;
      if (!compare_DNA(x, y)) f |= 1;
      if ((x == 'A' && y == 'G') || (x == 'G' && y == 'A')) f |= 2;
      else if ((x == 'C' && y == 'T') || (x == 'T' && y == 'C')) f |= 4;
      flags[a][b] = f;
    }
  pair_loop(records, host::threads(), [&](int i0, int i1, int j0, int j1, std::size_t& first_failed, int worker) {
    for (int i = i0; i < i1; i++) {
      const unsigned char* si = reinterpret_cast<const unsigned char*>(records[i].seq.data());
      for (int j = std::max(j0, i + 1); j < j1; j++) {
        const unsigned char* sj = reinterpret_cast<const unsigned char*>(records[j].seq.data());
        const int sites = check_compat(records[i].seq.c_str(), records[j].seq.c_str(), L);
        if (sites == 0) {
          first_failed = std::min(first_failed, static_cast<std::size_t>(i) * n + j);
          continue;
        }
        long count[5] = {0, 0, 0, 0, 0};
        long differences = 0, ag = 0, ct = 0;
        for (int k = 0; k < L; k++) {
          const int x = symbol[si[k]], y = symbol[sj[k]];
          if (x >= 0 && y >= 0) {
            count[x]++;
            count[y]++;
          }
          const unsigned char f = flags[si[k]][sj[k]];
          if (f & 1) differences++;
          if (f & 2) ag++;
          if (f & 4) ct++;
        }
        const double bases = static_cast<double>(count[0] + count[1] + count[2] + count[3]);
        const double pA = count[0] / bases, pC = count[1] / bases, pG = count[2] / bases,
                     pT = count[3] / bases;
        const double P1 = ag / static_cast<double>(sites), P2 = ct / static_cast<double>(sites);
        const double Q = (differences - ag - ct) / static_cast<double>(sites);
        const double pR = pA + pG, pY = pC + pT;
        const double d = -(2 * pA * pG / pR) * std::log(1 - pR * P1 / (2 * pA * pG) - Q / (2 * pR)) -
                         (2 * pC * pT / pY) * std::log(1 - pY * P2 / (2 * pC * pT) - Q / (2 * pY)) -
                         2 * (pR * pY - pA * pG * pY / pR - pC * pT * pR / pY) *
                             std::log(1 - Q / (2 * pR * pY));
        out.store(i, j, positive_zero(d), worker);
      }
    }
  });
}

// ---- the matrix ------------------------------------------------------------

// Takes the storage of the n x n matrix and zeroes the diagonal; false when
// there is no memory for it.
static bool take_storage(DistMat& mat, int n, const MatrixStorage& storage) {
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  try {
    if (storage.doubles) {
      mat.values = storage.doubles(count);
    } else {
      mat.owned.assign(count, 0.0);
      mat.values = mat.owned.data();
    }
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  mat.n = n;
  for (int i = 0; i < n; i++) mat.row(i)[i] = 0;
  return true;
}

// The matrix is taken before the names: a count of samples that no memory can
// hold is then refused before millions of empty names are built.
void allocate_distmat(DistMat& mat, int n, const MatrixStorage& storage, bool phylip_texts) {
  if (!take_storage(mat, n, storage)) {
    host::print_error(phylip_texts ? "read_distmat: cannot allocate my_mat.dist, bye"
                                   : "read_distmat: cannot allocate my_mat->dist, bye");
    fatal(4);
  }
  try {
    mat.names.assign(n, std::string());
  } catch (const std::bad_alloc&) {
    host::print_error(phylip_texts ? "read_distmat: cannot allocate my_mat.names, bye"
                                   : "read_distmat: cannot allocate my_mat->names, bye");
    fatal(4);
  }
}

DistMat GetDistMat(const std::vector<FastaRecord>& records, int model, float ratio,
                   const MatrixStorage& storage) {
  static const char* const lines[] = {"Kimura distance\n", "Jukes Cantor distance\n", "",
                                      "Simple distance\n"};
  if (model < 0 || model > 3) {
    host::print("pb while choosing distance model\n");
    fatal(1);
  }
  const int n = static_cast<int>(records.size());
  const int L = n > 0 ? static_cast<int>(records[0].seq.size()) : 0;
  host::print("%s", lines[model]);

  DistMat mat;
  try {
    mat.names.reserve(n);
    for (const FastaRecord& record : records) mat.names.push_back(record.name);
  } catch (const std::bad_alloc&) {
    host::print("read_distmat: cannot allocate my_mat.names, bye<BR>");
    fatal(4);
  }
  mat.ratio = static_cast<double>(ratio);
  auto compute = [&](bool quiet) {
    PairWriter out(mat, host::threads());
    switch (model) {
      case kK80: distanceK80(records, L, mat.ratio, out, quiet); break;
      case kJC69: distanceJC69(records, L, out, quiet); break;
      case kTN93: distanceTN93(records, L, out); break;
      default: distancesimple(records, L, out, quiet); break;
    }
    return out.finish();
  };
  // K80, JC69 and the simple distance are functions of a few counts of the
  // pair: their values repeat, and the matrix keeps codes. TN93's depend on
  // each pair's base frequencies as well.
  if (model != kTN93) {
    // Two bytes a cell; four when the values are more than two bytes can
    // name; doubles when even four cannot. A second pass computes the
    // distances again without the console lines the first one printed.
    const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    mat.n = n;
    mat.coded = true;
    for (int bytes : {2, 4}) {
      // every cell is written: each pair by the distance loop, the diagonal
      // by the recoding (a pair without a common site ends the run)
      try {
        if (storage.codes) {
          mat.codes = storage.codes(cells * bytes);
        } else {
          mat.owned_codes.resize(cells * bytes / 4 + 1);
          mat.codes = mat.owned_codes.data();
        }
      } catch (const std::exception&) {
        host::print("read_distmat: cannot allocate my_mat.dist, bye<BR>");
        fatal(4);
      }
      mat.code_bytes = bytes;
      if (compute(bytes != 2)) return mat;
      std::vector<uint32_t>().swap(mat.owned_codes);
      mat.codes = nullptr;
      mat.code_bytes = 0;
    }
    mat.coded = false;
    if (!take_storage(mat, n, storage)) {
      host::print("read_distmat: cannot allocate my_mat.dist, bye<BR>");
      fatal(4);
    }
    compute(true);
    return mat;
  }
  if (!take_storage(mat, n, storage)) {
    host::print("read_distmat: cannot allocate my_mat.dist, bye<BR>");
    fatal(4);
  }
  compute(false);
  return mat;
}

}  // namespace abgd
