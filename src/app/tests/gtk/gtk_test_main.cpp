// The GTK test program. With "--second-start" it plays a later start of the desktop program: it starts as the
// program does, with the application id of the test that runs it, and answers 0 when it handed its arguments to
// the running instance.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/desktop_app.hpp"

const char* desktop_test_program = nullptr;

int main(int argc, char** argv) {
  desktop_test_program = argv[0];
  if (argc >= 2 && std::strcmp(argv[1], "--second-start") == 0) {
    desktop::StartOptions options;
    options.app_id = std::getenv("ORMEL_TEST_APP_ID");
    options.arguments.push_back("ormel-desktop");
    for (int i = 2; i < argc; ++i) options.arguments.emplace_back(argv[i]);
    options.exit_process = false;
    auto desktop = desktop::build_desktop(std::move(options));
    std::fflush(stderr);
    _exit(desktop ? 3 : 0);
  }
  testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  // As the program itself ends: without static destructors, with runtime threads still about.
  _exit(status);
}
