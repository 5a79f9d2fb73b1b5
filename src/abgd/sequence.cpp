// Aligned FASTA input: one record per sequence, residues checked against the
// accepted alphabet, names checked so that they can be told apart.
#include "abgd/abgd.h"
#include "host/host.h"

#include <cctype>
#include <cstring>
#include <new>

namespace abgd {

// Loads a FASTA stream into memory and passes the records to GetDistMat for the distances.
// compute_dis appends an empty record, has ReadFastaSequence fill it, and repeats while that
// returns 1. The names and then the lengths of the whole set are checked before GetDistMat is
// called. The stream position carries the state between reads, so it must stand on a '>' at the
// start.
void fatal(int code) { host::fail("abgd: fatal error (code %d)", code); }

static const char kAlphabet[] = "ATGC-+NMRWSYKVHDBNZ";

// strchr also matches the terminating NUL, so without the zero test a NUL byte in the input would
// count as a residue.
static bool in_alphabet(int c) { return c != 0 && std::strchr(kAlphabet, c) != nullptr; }

// Returns 1 when a further '>' was met. 0 means the input ended, or the first character was not
// '>', and then the record is left untouched.
int ReadFastaSequence(std::FILE* stream, FastaRecord& record) {
  int c = std::getc(stream);
  if (c != '>') return 0;

  std::string name;
  name.reserve(128);
  while ((c = std::getc(stream)) != EOF && c != '\n' && c != '\r') name.push_back(static_cast<char>(c));

  std::string seq;
  seq.reserve(128);
  int more = 0;
  // A CRLF header stops at the carriage return; the line feed after it is skipped below as white
  // space.
  if (c != EOF) {
    while ((c = std::getc(stream)) != EOF) {
      if (c == '>') {
        // Put back because the next call tests for this '>' first.
        std::ungetc(c, stream);
        more = 1;
        break;
      }
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      c = std::toupper(c);
      if (!in_alphabet(c)) {
        host::print("Your data contains at least one other symbol than ATGC-+NMRWSYKVHDBNZ<BR>Please correct it\n");
        fatal(1);
      }
      seq.push_back(static_cast<char>(c));
    }
  }
  record.name = std::move(name);
  record.seq = std::move(seq);
  return more;
}

// Name i holds name j followed by a space at the offset of j's length.
static bool holds_name(const std::string& outer, const std::string& inner) {
  // "sp1 a" holds "sp1", as index 3 is a space; "sp10" does not.
  return outer.size() > inner.size() && outer[inner.size()] == ' ' &&
         std::strstr(outer.c_str(), inner.c_str()) != nullptr;
}

int check_names(const std::vector<FastaRecord>& records) {
  const int n = static_cast<int>(records.size());
  for (int i = 0; i < n; i++) {
    const std::string& a = records[i].name;
    for (int j = i + 1; j < n; j++) {
      const std::string& b = records[j].name;
      if (a == b) {
        host::print("seq %d: %s and seq %d: %s have same name\n", i + 1, a.c_str(), j + 1, b.c_str());
        return 0;
      }
      if (holds_name(a, b)) {
        host::print("seq %d: %s has a name included in seq %d: %s . ABGD can't deal with that; change at least one of the names\n",
                    i + 1, a.c_str(), j + 1, b.c_str());
        return 0;
      }
      if (holds_name(b, a)) {
        host::print("seq %d: %s has a name included in seq %d: %s . ABGD can't deal with that; change at least one of the names\n\n",
                    i + 1, a.c_str(), j + 1, b.c_str());
        return 0;
      }
    }
  }
  return 1;
}

DistMat compute_dis(std::FILE* stream, int model, float ratio, const MatrixStorage& storage) {
  std::vector<FastaRecord> records;
  try {
    records.reserve(256);
    for (;;) {
      if (records.size() == records.capacity()) records.reserve(records.size() + 256);
      records.emplace_back();
      // A 0 can come with a filled last record, which stays in the list when the loop ends.
      if (!ReadFastaSequence(stream, records.back())) break;
    }
  } catch (const std::bad_alloc&) {
    records.clear();
    host::print("not enough memory\n");
    fatal(1);
  }
  if (!check_names(records)) {
    host::print("Two seqs found with same name. Exit\n");
    fatal(1);
  }
  // Every sequence is compared over the first one's length, so a shorter one
  // would be read past its end: it is refused.
  const std::size_t L = records.empty() ? 0 : records[0].seq.size();
  for (const FastaRecord& record : records) {
    if (record.seq.size() < L) {
      host::print("FASTA sequences not all same size . Please check your data\n");
      fatal(1);
    }
  }
  return GetDistMat(records, model, ratio, storage);
}

}  // namespace abgd
