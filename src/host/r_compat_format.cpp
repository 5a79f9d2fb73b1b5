// The parts of the shim that need nothing from R, so that native tests can
// compile them alone.
#include "host/r_compat.h"

#include <cstdarg>

int r_compat_sprintf(char* buffer, std::size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(buffer, size, format, args);
  va_end(args);
  return length;
}

static std::FILE* r_compat_null_stream = nullptr;

std::FILE* r_compat_get_null_stream() {
  if (r_compat_null_stream == nullptr) {
    r_compat_null_stream = std::fopen("/dev/null", "w");
    if (r_compat_null_stream == nullptr) r_compat_null_stream = std::tmpfile();
  }
  return r_compat_null_stream;
}
