// The test program ends as the desktop program does: without running static destructors, while node runs and
// runtime threads may still be winding down. Leaks are checked before that when the build has the leak checker.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORMEL_HAS_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ORMEL_HAS_LSAN 1
#endif
#ifdef ORMEL_HAS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
#ifdef ORMEL_HAS_LSAN
  if (__lsan_do_recoverable_leak_check() != 0 && status == 0) status = 1;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
