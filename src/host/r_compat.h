// Console, formatting and exit operations for the ASAP and PTP cores, which
// must never write to the process's standard streams or end the process.
#pragma once

#include <cstddef>
#include <cstdio>

// Formats into a 4096-byte buffer (longer text is cut to 4095 characters) and
// prints it on the R console verbatim.
void r_compat_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// Bounded formatting into the caller's buffer of `size` bytes; returns the
// length the whole text would have had.
int r_compat_sprintf(char* buffer, std::size_t size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// Never returns: ends the routine call with the ASAP internal-error message.
[[noreturn]] void r_compat_exit(int code);

// A process-wide stream whose text is discarded: "/dev/null", or an anonymous
// temporary file where that cannot be opened. Null only if both fail.
std::FILE* r_compat_get_null_stream();
