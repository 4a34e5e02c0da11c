// The family home folder, where the command-line program, its tools and the gateway configuration live.
#pragma once

#include <expected>
#include <filesystem>

#include "runtime/cli_error.hpp"

namespace cli {

// $HOME joined with ".tarnwick", neither examined nor created; "HOME is not set" when it is unset or empty.
std::expected<std::filesystem::path, CliError> tarnwick_home();

}  // namespace cli
