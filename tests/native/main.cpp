#include "check.h"

#include <exception>

namespace native_test {

static int passed = 0;
static int failed = 0;
static const char* current = "";

std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

void record(bool ok, const char* file, int line, const std::string& what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::fprintf(stderr, "FAILED [%s] %s:%d: %s\n", current, file, line, what.c_str());
  }
}

}  // namespace native_test

int main(int argc, char** argv) {
  using namespace native_test;
  for (const Case& c : registry()) {
    current = c.name;
    try {
      c.body();
    } catch (const std::exception& e) {
      record(false, __FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
    }
  }
  std::printf("native: %d passed, %d failed\n", passed, failed);
  if (argc > 1) {
    if (std::FILE* out = std::fopen(argv[1], "w")) {
      std::fprintf(out, "%d %d\n", passed, failed);
      std::fclose(out);
    }
  }
  return 0;
}
