// Per-test environment and temporary folders for the shell's tests.
#pragma once

// The standard headers this file has always brought along, which the tests may rely on.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace desktop_test {

using test_support::ScopedEnv;
using test_support::TempDir;

// The node's stored state in a fresh folder, with the credential store switched off.
struct NodeStateDir {
  TempDir dir;
  ScopedEnv env;
  NodeStateDir() {
    env.set("ORMEL_NODE_STATE_DIR", (dir.path() / "node").string());
    env.set("ORMEL_NODE_NO_KEYCHAIN", "1");
    env.set("TARNWICK_STATE_DIR", (dir.path() / "tarnwick").string());
  }
  std::filesystem::path node() const { return dir.path() / "node"; }
};

}  // namespace desktop_test
