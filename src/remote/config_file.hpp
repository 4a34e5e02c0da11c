// The gateway configuration file shared with the family's command-line program.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace remote_gateway {

// TARNWICK_CONFIG_PATH as given, else "tarnwick.json" in TARNWICK_STATE_DIR, else in the family home folder; a
// variable set to the empty text counts as unset.
std::expected<std::filesystem::path, std::string> config_path();

}  // namespace remote_gateway
