// The gateway configuration file shared with the family's command-line program: a JSON5 document the program owns,
// of which the desktop writes only `/gateway/mode` and `/gateway/remote`. Every call blocks on the file system and
// reads the file afresh; nothing is remembered between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "remote/remote_gateway.hpp"

namespace remote_gateway {

// The secret-free view of the saved remote connection that pages receive.
struct RemoteSettings {
    std::string transport;
    std::optional<std::string> url;
    std::optional<std::string> ssh_target;
    std::optional<std::uint16_t> remote_port;

    // transport, url, sshTarget, remotePort in that order; an absent field as null.
    nlohmann::ordered_json to_json() const;

    friend bool operator==(const RemoteSettings&, const RemoteSettings&) = default;
};

// TARNWICK_CONFIG_PATH as given, else "tarnwick.json" in TARNWICK_STATE_DIR, else in the family home folder; a
// variable set to the empty text counts as unset.
std::expected<std::filesystem::path, std::string> config_path();

// The document's top-level object, or none when there is no file. A symbolic link, a non-UTF-8 text, a JSON5
// syntax error or another top-level value is refused with its sentence.
std::expected<std::optional<nlohmann::json>, std::string> read_config(const std::filesystem::path& path);

// Rewrites `/gateway/mode` and `/gateway/remote` for the request connected through `connection_url`; every other
// key at any level keeps its value. The file is replaced atomically with mode 0600. A value that standard JSON cannot
// hold exactly (NaN, Infinity, an integer beyond 64 bits, a lone surrogate) fails the save and leaves the file as it
// was. When another writer replaced the file after it was read, the change is made once more on its new content.
// A false `save` returns at once.
std::expected<void, std::string> save_config_at(const std::filesystem::path& path, const RemoteGatewayRequest& request,
                                                std::string_view connection_url, bool save);

namespace detail {
// `save_config_at` with a step run after each read of the file and before its replacement, so that tests can play
// another writer.
std::expected<void, std::string> save_config_between(const std::filesystem::path& path,
                                                     const RemoteGatewayRequest& request,
                                                     std::string_view connection_url,
                                                     const std::function<void()>& between);
}  // namespace detail

// Whether a saved remote section names the same endpoint as the request: the same normalised address for a direct
// gateway, the same SSH destination, SSH port and gateway port for an SSH one.
bool credential_endpoint_matches(const nlohmann::json& section, const RemoteGatewayRequest& request);

// The saved remote connection when `/gateway/mode` is "remote", else none.
std::expected<std::optional<RemoteSettings>, std::string> saved_settings();
std::expected<std::optional<RemoteSettings>, std::string> saved_settings_at(const std::filesystem::path& path);

// Whether the file exists (and reads as an object).
std::expected<bool, std::string> has_saved_config();
// Whether `/gateway` is an object with at least one member.
std::expected<bool, std::string> has_configured_gateway();

}  // namespace remote_gateway
