// Self-update: release descriptions fetched from configured endpoints, downloads verified against an embedded
// minisign public key, and the replacement of the running AppImage.
//
// Release description. Each endpoint answers GET with either 204 (no release published) or 200 and a JSON
// object:
//   {"version": "2026.3.15",               semantic version of the release (required)
//    "notes": "…",                         release notes (optional, string or null)
//    "pub_date": "2026-03-15T10:00:00Z",   publication time (optional, string or null; not interpreted)
//    "url": "https://…/app.AppImage",      the file to download, http or https (required)
//    "signature": "untrusted comment: …"}  the file's minisign signature: the .minisig file's text (required)
// Endpoints are asked in order; the first one that answers a valid description decides.
//
// Signatures are minisign's: Ed25519 over the BLAKE2b-512 hash of the file ("ED", minisign's default) or over
// the file itself ("Ed", the legacy form), with the trusted comment signed as well. The public key is given as
// the standard base64 of minisign's two-line public key text.
//
// Every call blocks (network, files): run them on the blocking pool, never on the main thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_framework/paths.hpp"
#include "app_framework/semver.hpp"

namespace app_framework::updater {

inline constexpr std::string_view no_endpoints_text = "Updater does not have any endpoints set.";

struct Settings {
  std::vector<std::string> endpoints;
  std::string public_key;  // standard base64 of the minisign public key text
};

struct Release {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // minisign signature text
};

// Given the running version and a published release: whether the release is newer.
using VersionComparator = std::function<bool(const SemVer& current, const Release& release)>;
// Once per received chunk: its length and the announced total length (none when not announced).
using ChunkProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

class Updater;

class UpdaterBuilder {
 public:
  UpdaterBuilder(Settings settings, SemVer current);
  // Without one, a release is newer when its version has higher precedence.
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  // Refuses an empty endpoint list (`no_endpoints_text`), an endpoint that is not an http(s) address, and a
  // public key that is not a minisign Ed25519 key.
  std::expected<Updater, std::string> build() const;

 private:
  Settings settings_;
  SemVer current_;
  VersionComparator comparator_;
};

// A minisign public key: its key id and Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};
// From minisign's public key text (comment line optional) or the bare base64 key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// Checks `signature` (minisign's .minisig text) over `bytes`, including its trusted comment.
std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> bytes, std::string_view signature,
                                                  const PublicKey& key);
// Replaces `target` (symbolic links followed) by `bytes`: a temporary file beside it, synced and renamed over it,
// with the old file's permission bits. The old file stays whole when anything fails.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes);
// Reads a release description (the JSON object above).
std::expected<Release, std::string> parse_release(std::string_view json_text);

class Updater {
 public:
  // The newest published release when the comparator calls it newer; none otherwise.
  std::expected<std::optional<Release>, std::string> check() const;
  // The release's file, verified against its signature with the embedded key.
  std::expected<std::vector<std::uint8_t>, std::string> download(const Release& release,
                                                                 const ChunkProgress& progress) const;
  // Writes verified bytes over the running AppImage ($APPIMAGE); refused when it is not set.
  std::expected<void, std::string> install(std::span<const std::uint8_t> bytes,
                                           const EnvLookup& env = process_env()) const;

 private:
  friend class UpdaterBuilder;
  Updater() = default;
  std::vector<std::string> endpoints_;
  PublicKey key_;
  SemVer current_;
  VersionComparator comparator_;
};

}  // namespace app_framework::updater
