// The identity tests run this binary with differing real and effective user ids. Such
// a process cannot be inspected by the leak checker of sanitizer builds, which would
// fail the run for that alone, and the runtime then ignores ASAN_OPTIONS from the
// environment; so the built-in default turns the checker off for exactly that case.
#include <unistd.h>

extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return ::getuid() != ::geteuid() ? "detect_leaks=0" : "";
}
