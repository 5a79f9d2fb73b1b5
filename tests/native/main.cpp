/*
 * Runs the registered cases one after another and counts their checks, which reach record()
 * through the macros of check.h. The console buffers are emptied before each case and shown after
 * it if it added a failure. An exception derived from std::exception counts as one failed check,
 * and the run goes on.
 */
#include "check.h"
#include "stub_hooks.h"

#include <exception>

namespace native_test {

static int passed = 0;
static int failed = 0;
static const char* current = "";

// A local static is built on first use, so Register objects in other source files can add cases
// whatever order the files initialise in.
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

// The console text of a failing case helps to see what went wrong; that of a
// passing one is only the noise of the error paths it walks on purpose.
static void show_console(const std::string& output, const std::string& error) {
  const std::size_t limit = 4000;
  for (const std::string* text : {&output, &error}) {
    if (text->empty()) continue;
    const bool cut = text->size() > limit;
    std::fprintf(stderr, "  console %s of [%s]%s:\n%s\n", text == &output ? "output" : "errors", current,
                 cut ? " (its end)" : "", (cut ? text->substr(text->size() - limit) : *text).c_str());
  }
}

}  // namespace native_test

int main(int argc, char** argv) {
  using namespace native_test;
  for (const Case& c : registry()) {
    current = c.name;
    const int failed_before = failed;
    stub::take_output();
    stub::take_error();
    try {
      c.body();
    } catch (const std::exception& e) {
      record(false, __FILE__, __LINE__, std::string("unexpected exception: ") + e.what());
    }
    const std::string output = stub::take_output(), error = stub::take_error();
    if (failed > failed_before) show_console(output, error);
  }
  std::printf("native: %d passed, %d failed\n", passed, failed);
  if (argc > 1) {
    if (std::FILE* out = std::fopen(argv[1], "w")) {
      std::fprintf(out, "%d %d\n", passed, failed);
      std::fclose(out);
    }
  }
  // Failed checks leave the exit status at 0; the printed and written counts carry the result.
  return 0;
}
