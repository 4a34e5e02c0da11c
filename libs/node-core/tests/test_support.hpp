// Per-test environment variables and temporary folders: the shared test support under the names the node core's
// tests use.
#pragma once

// The standard headers this file has always brought along, which the tests may rely on.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "test_support/env.hpp"
#include "test_support/files.hpp"

namespace node_core::testing {

using test_support::file_mode;
using test_support::names_starting_with;
using test_support::read_file;
using test_support::ScopedCwd;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

}  // namespace node_core::testing
