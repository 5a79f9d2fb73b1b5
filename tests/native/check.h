// A very small test harness for the native tests.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace native_test {

struct Case {
  const char* name;
  std::function<void()> body;
};

std::vector<Case>& registry();
void record(bool ok, const char* file, int line, const std::string& what);

// An object of this type at namespace scope adds its case before main runs.
struct Register {
  Register(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

}  // namespace native_test

// The extra step lets __LINE__ expand before ## pastes it; pasted directly, each case would get
// the same name.
#define NATIVE_CAT2(a, b) a##b
#define NATIVE_CAT(a, b) NATIVE_CAT2(a, b)
#define TEST_CASE(name)                                                               \
  static void NATIVE_CAT(native_case_, __LINE__)();                                   \
  static native_test::Register NATIVE_CAT(native_reg_, __LINE__)(name, NATIVE_CAT(native_case_, __LINE__)); \
  static void NATIVE_CAT(native_case_, __LINE__)()

// A failed check is recorded and the case goes on, so later lines still run.
#define CHECK(cond) native_test::record((cond), __FILE__, __LINE__, #cond)
#define CHECK_EQ(a, b) native_test::record((a) == (b), __FILE__, __LINE__, #a " == " #b)
