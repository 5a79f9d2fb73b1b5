#include "readers.h"

#include "abgd/abgd.h"
#include "host/host.h"
#include "ptp/ptp.h"
#include "ptp/tree/tree.h"

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

namespace fuzz_readers {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open(const char* path) {
  File f(std::fopen(path, "rb"));
  if (!f) throw std::runtime_error(std::string("cannot open ") + path);
  return f;
}

// A sample count in a header takes its n x n matrix before any row is read,
// and a count too large for memory is refused with the reader's allocation
// message: that is how R's allocator answers in the package. Here the limit
// is set low, as in a small R session, so that a header of a few bytes does
// not ask the fuzzer's process for gigabytes.
struct Storage {
  std::vector<double> values;
  std::vector<unsigned char> codes;
  abgd::MatrixStorage get() {
    abgd::MatrixStorage storage;
    storage.doubles = [this](std::size_t count) {
      if (count > (std::size_t(1) << 24)) throw std::bad_alloc();
      values.assign(count, 0.0);
      return values.data();
    };
    storage.codes = [this](std::size_t bytes) {
      if (bytes > (std::size_t(1) << 27)) throw std::bad_alloc();
      codes.assign(bytes, 0);
      return static_cast<void*>(codes.data());
    };
    return storage;
  }
};

// The input's size picks the distance model, so that every model meets
// hostile sequences without the input having to say which.
void read_fasta(const char* path) {
  File f = open(path);
  std::fseek(f.get(), 0, SEEK_END);
  const long size = std::ftell(f.get());
  std::rewind(f.get());
  Storage storage;
  abgd::compute_dis(f.get(), static_cast<int>(size % 4), 2.0f, storage.get());
}

// The ABGD run's path for every file that does not start with '>'.
void read_phylip(const char* path) {
  File f = open(path);
  Storage storage;
  abgd::read_distmat(f.get(), 2.0f, storage.get());
}

void read_mega(const char* path) {
  File f = open(path);
  abgd::DistMat mat;
  Storage storage;
  abgd::readMatrixMega(f.get(), mat, storage.get());
}

// Both readers, then the loader, which tries the rooted reader first and
// roots an unrooted tree on its longest tip branch.
void read_newick(const char* path) {
  opt_minbr = 0.0001;
  opt_outgroup = nullptr;
  opt_crop = 0;
  opt_treefile = path;
  rtree_ptr rooted(rtree_parse_newick(path));
  int tips = 0;
  utree_ptr unrooted(utree_parse_newick(path, &tips));
  rtree_ptr loaded(rmptp_load_tree());
}

}  // namespace

const std::vector<std::string>& names() {
  static const std::vector<std::string> all = {"fasta", "phylip", "mega", "newick"};
  return all;
}

void read(const std::string& reader, const char* path) {
  if (reader == "fasta") return read_fasta(path);
  if (reader == "phylip") return read_phylip(path);
  if (reader == "mega") return read_mega(path);
  if (reader == "newick") return read_newick(path);
  throw std::invalid_argument("no reader " + reader);
}

}  // namespace fuzz_readers
