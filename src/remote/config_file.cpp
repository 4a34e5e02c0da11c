#include "config_file.hpp"

#include <cstdlib>

#include "tarnwick_home.hpp"

namespace remote_gateway {

namespace {
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace

std::expected<std::filesystem::path, std::string> config_path() {
    if (const char* path = non_empty_env("TARNWICK_CONFIG_PATH")) return std::filesystem::path(path);
    if (const char* folder = non_empty_env("TARNWICK_STATE_DIR")) return std::filesystem::path(folder) / "tarnwick.json";
    auto home = cli::tarnwick_home();
    if (!home) return std::unexpected(home.error().to_string());
    return *home / "tarnwick.json";
}

}  // namespace remote_gateway
