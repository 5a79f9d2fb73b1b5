// Every input that once crashed, leaked or hung a reader under the fuzzer
// (tests/fuzz/regressions/<reader>/) goes through that reader again: it must
// return, or fail with the reader's own message. A crash ends this program, so
// that the missing counts fail the test run; a hang is ended by the alarm.
#include "check.h"
#include "host/host.h"
#include "../fuzz/readers.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <unistd.h>

TEST_CASE("fuzz regressions: every stored input returns or fails cleanly") {
  namespace fs = std::filesystem;
  for (const std::string& reader : fuzz_readers::names()) {
    const fs::path folder = fs::path("../fuzz/regressions") / reader;
    CHECK(fs::is_directory(folder));
    if (!fs::is_directory(folder)) continue;
    std::vector<fs::path> inputs;
    for (const fs::directory_entry& e : fs::directory_iterator(folder))
      if (e.is_regular_file() && e.path().filename().string()[0] != '.') inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());
    for (const fs::path& input : inputs) {
      std::string outcome = "returned";
      alarm(60);
      try {
        fuzz_readers::read(reader, input.c_str());
      } catch (const host::Error&) {
        outcome = "refused";
      } catch (const std::exception& e) {
        outcome = std::string("failed: ") + e.what();
      }
      alarm(0);
      native_test::record(outcome == "returned" || outcome == "refused", __FILE__, __LINE__,
                          reader + " " + input.filename().string() + ": " + outcome);
    }
  }
}
