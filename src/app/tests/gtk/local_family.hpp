// The family's command-line program as the fake, for the desktop's own GTK tests (the fake's path comes from their
// build).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/tests/test_support.hpp"

namespace desktop_test {

// The family's program as the fake, with a configured local gateway whose dashboard is on `port` and a service
// whose state the test sets ("running" at first).
struct LocalFamily {
  test_support::TempDir folder;
  test_support::ScopedEnv env;
  LocalFamily(std::uint16_t port, const char* name) : folder(name) {
    std::filesystem::create_directories(folder.path() / "service");
    std::ofstream(folder.path() / "tarnwick.json") << R"({"gateway": {"mode": "local"}})";
    env.set("TARNWICK_CONFIG_PATH", (folder.path() / "tarnwick.json").string());
    env.set("TARNWICK_DESKTOP_CLI", ORMEL_FAKE_TARNWICK);
    env.set("FAKE_TARNWICK_STATE_DIR", (folder.path() / "service").string());
    env.set("FAKE_TARNWICK_PORT", std::to_string(port));
    env.set("FAKE_TARNWICK_LOG", (folder.path() / "runs.log").string());
    set_service("running");
  }
  void set_service(const std::string& state) {
    std::ofstream(folder.path() / "service" / "service", std::ios::trunc) << state;
  }
};

}  // namespace desktop_test
