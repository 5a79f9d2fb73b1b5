// One libFuzzer target per reader: the reader is named at compile time
// (-DFUZZ_READER="fasta"). The input goes to an in-memory file, which the
// reader opens by path as it opens a user's file.
#include "readers.h"

#include "host/host.h"
#include "stub_hooks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

struct Input {
  int fd;
  std::string path;
  Input() : fd(memfd_create("fuzz-input", 0)) {
    if (fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void write(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Input input;
  input.write(data, size);
  try {
    fuzz_readers::read(FUZZ_READER, input.path.c_str());
  } catch (const host::Error&) {
    // a clean refusal, with the reader's own message
  }
  // the stub host keeps console text for the tests; here it would only grow
  stub::take_output();
  stub::take_error();
  return 0;
}
