// The built hopline program as a child process for end-to-end tests, and the temporary folders and files they
// use: the shared test support under the names hopline's tests use.
#pragma once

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

class HoplineChild : public test_support::ChildRunner {
public:
    using ChildRunner::ChildRunner;

    // The standard error lines of this program's own status reports.
    std::vector<std::string> probe_err_lines() { return err_lines_starting_with("[probe] "); }
};

}  // namespace hopline::testing
