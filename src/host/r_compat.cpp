#include "host/r_compat.h"

#include "host/host.h"

#include <R_ext/Print.h>

#include <cstdarg>

void r_compat_printf(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  buffer[sizeof buffer - 1] = '\0';
  Rprintf("%s", buffer);
}

void r_compat_exit(int code) {
  host::fail("ASAP internal error (exit called with code %d). Please report this issue.", code);
}
