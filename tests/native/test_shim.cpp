/*
 * Checks the compat layer's formatting, printing and null stream through return values, buffer
 * contents and output captured by the stub hooks.
 */
#include "check.h"
#include "host/r_compat.h"
#include "stub_hooks.h"

#include <cstring>
#include <string>

// The return value is the untruncated length: "s123456789" gives 10, though size 8 stores seven
// characters plus the terminator, leaving buffer[8] untouched.
TEST_CASE("r_compat_sprintf is bounded by the caller's buffer") {
  char buffer[16];
  std::memset(buffer, 'x', sizeof buffer);
  int length = r_compat_sprintf(buffer, 8, "s%d", 123456789);
  CHECK_EQ(length, 10);
  CHECK(std::string(buffer) == "s123456");
  CHECK_EQ(buffer[8], 'x');

  std::string big(10000, 'a');
  std::string out(10001, '\0');
  length = r_compat_sprintf(&out[0], out.size(), "%s", big.c_str());
  CHECK_EQ(length, 10000);
  CHECK(std::strlen(out.c_str()) == 10000);  // no longer cut at 8192 bytes
}

// The first take_output drops earlier text; "%s" inside an argument must survive without being
// formatted again.
TEST_CASE("r_compat_printf prints its text verbatim, cut to 4095 characters") {
  stub::take_output();
  r_compat_printf("%s %d%%\n", "50%s", 7);
  CHECK(stub::take_output() == "50%s 7%\n");
  const std::string big(5000, 'b');
  r_compat_printf("%s", big.c_str());
  CHECK(stub::take_output() == big.substr(0, 4095));
}

TEST_CASE("the null stream is opened once and reused") {
  std::FILE* first = r_compat_get_null_stream();
  CHECK(first != nullptr);
  CHECK(first == r_compat_get_null_stream());
}
