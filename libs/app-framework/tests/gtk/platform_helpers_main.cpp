// Runs a registered helper instead of the tests when this program is started as a helper process.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "platform_support.hpp"

namespace {

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string argument;
  while (std::getline(in, argument, '\0')) out.push_back(argument);
  return out;
}

class HelperDispatch : public testing::Environment {
 public:
  void SetUp() override {
    const char* name = std::getenv("ORMEL_PLATFORM_HELPER");
    if (name == nullptr) return;
    auto found = platform_test::helpers().find(name);
    int code = 99;
    if (found != platform_test::helpers().end()) code = found->second(own_arguments());
    std::fflush(nullptr);
    _exit(code);
  }
};

[[maybe_unused]] testing::Environment* const dispatch = testing::AddGlobalTestEnvironment(new HelperDispatch);

}  // namespace
