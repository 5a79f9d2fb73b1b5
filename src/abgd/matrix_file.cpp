// Ready distance matrices: a square Phylip matrix, or a MEGA distance file
// (lower-left triangle). The values are used as read.
#include "abgd/abgd.h"
#include "host/host.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace abgd {

static void fail_with(const char* line, int code = 1) {
  host::print("%s", line);
  fatal(code);
}

// Readers start from a cleared matrix, so that no value is ever taken from
// memory that the file did not fill.
static void clear_values(DistMat& mat) {
  const std::size_t count = static_cast<std::size_t>(mat.n) * static_cast<std::size_t>(mat.n);
  std::fill(mat.values, mat.values + count, 0.0);
}

// The bytes from the current position to the end of the file, or -1 when the
// stream cannot tell (a pipe). A header's sample count is checked against it
// before the n x n matrix is taken: a few bytes must not be able to ask for
// gigabytes.
static double bytes_left(std::FILE* stream) {
  const long here = std::ftell(stream);
  if (here < 0 || std::fseek(stream, 0, SEEK_END) != 0) return -1;
  const long end = std::ftell(stream);
  if (std::fseek(stream, here, SEEK_SET) != 0) fail_with("Pb with file\n");
  return end < here ? -1 : static_cast<double>(end - here);
}

// True when the file cannot hold the rows of n samples, each at least
// `bytes_per_sample(n)` long. A matrix larger than any address space is left
// to the allocation, which refuses it at once and says so.
template <typename Bytes>
static bool too_short_for(std::FILE* stream, long n, Bytes bytes_per_sample) {
  const double matrix_bytes = static_cast<double>(sizeof(double)) * n * n;
  if (n <= 0 || matrix_bytes > static_cast<double>(PTRDIFF_MAX)) return false;
  const double left = bytes_left(stream);
  return left >= 0 && left < bytes_per_sample(static_cast<double>(n)) * n;
}

// ---- Phylip ----------------------------------------------------------------

static const char kPhylipShort[] = "Phylip distance file ends before all its rows are complete\n";

// One white-space separated number; false at the end of the file.
static bool read_phylip_value(std::FILE* stream, double* value, std::string& token) {
  int c;
  do c = std::getc(stream);
  while (c != EOF && std::isspace(c));
  if (c == EOF) return false;
  token.clear();
  while (c != EOF && !std::isspace(c)) {
    token.push_back(static_cast<char>(c));
    c = std::getc(stream);
  }
  if (c != EOF) std::ungetc(c, stream);
  char* end = nullptr;
  *value = std::strtod(token.c_str(), &end);
  if (end == token.c_str() || *end != '\0') {
    host::print("Your data appears to be a matrix distance but some characters have been found instead of numerical value\n");
    fatal(1);
  }
  return true;
}

static void read_phylip(std::FILE* stream, DistMat& mat, const MatrixStorage& storage) {
  host::print("Phylip distance file\n");
  int n = 0;
  if (std::fscanf(stream, "%d", &n) != 1 || n < 0) fail_with("Pb with file\n");
  int c, following = 0;
  while ((c = std::getc(stream)) != EOF && c != '\n') following++;
  if (c == EOF) fail_with("Pb with file\n");
  if (following > 10) {
    host::print("There might be a problem with your Phylip distance file\n");
    host::print("If you have a MEGA file stop this by hitting ctrL C and check the help\n");
  }

  // A row is at least its name's delimiter and n one-character values with a
  // separator between them: 2n bytes.
  if (too_short_for(stream, n, [](double n) { return 2 * n; })) fail_with(kPhylipShort);
  allocate_distmat(mat, n, storage, true);
  clear_values(mat);
  std::string token;
  for (int r = 0; r < n; r++) {
    if (r % 64 == 0) host::check_interrupt();
    std::string name;
    while ((c = std::getc(stream)) != EOF && c != ' ' && c != '\t') {
      if (name.size() < 99) name.push_back(static_cast<char>(c));
    }
    if (c == EOF) fail_with(kPhylipShort);
    mat.names[r] = std::move(name);
    double* row = mat.row(r);
    for (int k = 0; k < n; k++) {
      if (!read_phylip_value(stream, &row[k], token)) fail_with(kPhylipShort);
    }
    while ((c = std::getc(stream)) != EOF && c != '\t' && c != '\n') {
    }
  }
}

// ---- MEGA ------------------------------------------------------------------

static const char kMegaShortNames[] = "MEGA distance file ends before all taxa names are read\n";

// Reads one whole line (the line feed is not kept). `with_feed` tells whether
// the line ended with a line feed rather than with the end of the file.
static bool read_line(std::FILE* stream, std::string& line, bool* with_feed) {
  line.clear();
  int c;
  while ((c = std::getc(stream)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  *with_feed = c == '\n';
  return c != EOF || !line.empty();
}

static long number_after(const std::string& line, std::size_t at) {
  return std::strtol(line.c_str() + at, nullptr, 10);
}

static long read_mega_header(std::FILE* stream) {
  long n = 0;
  std::string line;
  bool with_feed;
  for (;;) {
    read_line(stream, line, &with_feed);
    if (std::feof(stream)) fail_with("pb reading file...\n");
    for (char& ch : line) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (line.find(" OF TAXA :") != std::string::npos) n = number_after(line, line.find(':') + 1);
    std::size_t at = line.find("NTAXA=");
    if (at != std::string::npos) n = number_after(line, at + 6);
    if (line.find("DATAFORMAT=") != std::string::npos && line.find("LOWERLEFT") == std::string::npos &&
        line.find("UPPERRIGHT") == std::string::npos)
      fail_with("Unknown data format\n");
    if (!line.empty() && line[0] != '!' && line.find(';') != std::string::npos) return n;
  }
}

static std::string mega_name(const std::string& line) {
  std::size_t from = line.find('#');
  if (from == std::string::npos) from = line.find(']');
  std::string name = from == std::string::npos ? line : line.substr(from + 1);
  for (char& ch : name)
    if (ch == '(' || ch == ')') ch = '_';
  return name;
}

static double mega_value(std::FILE* stream, const DistMat& mat, int r, int j, bool* row_ended) {
  int c;
  do c = std::getc(stream);
  while (c == ' ');
  if (c == EOF) {
    *row_ended = true;
    return 0;
  }
  char token[17];
  int length = 0;
  while (c != ' ' && c != '\n' && c != '\r' && c != '[' && c != EOF) {
    if (c == '?') {
      host::print_error("**Warning distance between %s and %s is unknown,exiting<BR>\n",
                        mat.names[r].c_str(), mat.names[j].c_str());
      fatal(1);
    }
    token[length++] = static_cast<char>(c == ',' ? '.' : c);
    if (length == 16) {
      host::print("too much char %d \n", c);
      break;
    }
    c = std::getc(stream);
  }
  if (length < 16 && c != EOF) std::ungetc(c, stream);
  token[length] = '\0';
  return std::atof(token);
}

void readMatrixMega(std::FILE* stream, DistMat& mat, const MatrixStorage& storage) {
  host::print("Read Mega Format\n");
  const long n = read_mega_header(stream);
  host::print("%ld data\n", n);
  if (n <= 0) fail_with("abgd was not able to read your MEGA file: [TAXA] number not in the header\n");
  if (n > 0x7fffffffL) {
    host::print_error("read_distmat: cannot allocate my_mat->dist, bye");
    fatal(4);
  }
  // Each name takes a line of at least two bytes.
  if (too_short_for(stream, n, [](double) { return 2.0; })) fail_with(kMegaShortNames);
  allocate_distmat(mat, static_cast<int>(n), storage, false);
  clear_values(mat);

  std::string line;
  bool with_feed;
  for (long i = 0; i < n; i++) {
    for (;;) {
      if (!read_line(stream, line, &with_feed)) fail_with(kMegaShortNames);
      if (line.size() + (with_feed ? 1 : 0) > 1) break;
    }
    mat.names[i] = mega_name(line);
  }

  int c;
  while ((c = std::getc(stream)) != EOF && c != ']') {
  }
  if (c == EOF) fail_with("error reading values\n");
  c = std::getc(stream);

  for (int r = 0; r < n; r++) {
    if (r % 64 == 0) host::check_interrupt();
    if (c != ']') {
      while ((c = std::getc(stream)) != EOF && c != ']') {
      }
      if (c == EOF) fail_with("problem reading your file\n");
    }
    bool row_ended = false;
    for (int j = 0; j <= r && !row_ended; j++) {
      const double value = mega_value(stream, mat, r, j, &row_ended);
      if (row_ended) break;
      mat.row(r)[j] = value;
      mat.row(j)[r] = value;
    }
    while ((c = std::getc(stream)) != EOF && c != '\n' && c != ']' && c != '\r') {
    }
    if (r < n - 1 && std::feof(stream)) fail_with("pb reading matrix CSV\n");
  }
}

DistMat read_distmat(std::FILE* stream, float ratio, const MatrixStorage& storage) {
  DistMat mat;
  const int first = std::getc(stream);
  std::rewind(stream);
  if (first == '#')
    readMatrixMega(stream, mat, storage);
  else
    read_phylip(stream, mat, storage);
  mat.ratio = static_cast<double>(ratio);
  return mat;
}

}  // namespace abgd
