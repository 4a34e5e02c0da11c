// The built hopline program as a child process for end-to-end tests, and the temporary folders and files they
// use: the shared test support under the names hopline's tests use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support/child.hpp"
#include "test_support/files.hpp"

namespace hopline::testing {

using test_support::Duration;
using test_support::EnvChanges;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The environment of a hopline child kept to `root`: home, node state and family configuration in its folders
// "home", "state" and "config", no credential store, and none of the caller's gateway or approvals settings.
inline EnvChanges isolated_environment(const std::filesystem::path& root) {
    return {
        {"HOME", (root / "home").string()},
        {"ORMEL_NODE_STATE_DIR", (root / "state").string()},
        {"TARNWICK_STATE_DIR", (root / "config").string()},
        {"ORMEL_NODE_NO_KEYCHAIN", "1"},
        {"ORMEL_GATEWAY_URL", std::nullopt},
        {"ORMEL_GATEWAY_BOOTSTRAP_TOKEN", std::nullopt},
        {"ORMEL_GATEWAY_TOKEN", std::nullopt},
        {"ORMEL_EXEC_APPROVALS_PATH", std::nullopt},
    };
}

class HoplineChild : public test_support::ChildRunner {
public:
    using ChildRunner::ChildRunner;

    // The standard error lines of this program's own status reports.
    std::vector<std::string> probe_err_lines() { return err_lines_starting_with("[probe] "); }
};

}  // namespace hopline::testing
