/*
 * Locates the family folder from HOME afresh on each call, so a changed environment changes the
 * next answer.
 */
#include "runtime/tarnwick_home.hpp"

#include <cstdlib>

namespace cli {

std::expected<std::filesystem::path, CliError> tarnwick_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected(CliError::environment("HOME is not set"));
    return std::filesystem::path(home) / ".tarnwick";
}

}  // namespace cli
