// The console, formatting and exit shim of the ASAP and PTP cores. It reaches R
// only through the host interface.
#include "host/r_compat.h"

#include "host/host.h"

#include <cstdarg>

void r_compat_printf(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  buffer[sizeof buffer - 1] = '\0';
  host::write_output(buffer);
}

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

void r_compat_exit(int code) {
  host::fail("ASAP internal error (exit called with code %d). Please report this issue.", code);
}
