// The gateway windows' GTK test program: ends as the desktop program does, without static destructors and with
// runtime threads still about, so a case never hangs in teardown of a half-stopped desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
