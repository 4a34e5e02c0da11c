/*
 * Finds, downloads and installs a newer release of a program that runs from one AppImage file.
 * UpdaterBuilder::build checks the settings and yields an Updater; check asks the endpoints for a
 * release description, download fetches the file it names and verifies its signature, and install
 * writes the bytes over the image. Both network steps go through http_get, which hands the body to
 * a callback piece by piece. The order matters: download needs a Release, and install does no
 * verification of its own.
 */
#include "app_framework/updater.hpp"

#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include <base/encoding.hpp>
#include <base/files.hpp>
#include <base/url.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace app_framework::updater {

namespace {

// A release description is a few hundred bytes; anything much larger is not one.
constexpr std::size_t max_description_bytes = 1 << 20;

// The views point into `text`, which has to outlive them. Trailing blank lines are dropped, so a
// final newline does not change the line count that verify_signature tests: "a\r\nb\n\n" gives a
// and b.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

bool is_http_address(std::string_view text) {
  auto url = base::Url::parse(std::string(text));
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

// Owns one reference to a GObject and drops it on scope exit, so http_get can return early. Not
// copyable, since a copy would drop the same reference twice.
template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr(p) {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
};

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// One GET on a session of its own (sessions belong to the thread that made them): the response's status and
// headers, and its body read in chunks handed to `chunk`, which may stop the transfer with an error text.
struct Response {
  unsigned status = 0;
  std::optional<std::uint64_t> length;
};

// The end of the body is handed on too, as one empty chunk, so a callback that checks the status
// also runs when there is no body: an empty 404 still fails. An HTTP error status is no failure
// here; the callback judges it.
std::expected<Response, std::string> http_get(
    const std::string& url,
    const std::function<std::expected<void, std::string>(const Response&, std::span<const std::uint8_t>)>& chunk) {
  // Destroyed in reverse order: the stream, the message, then the session. The timeout applies to
  // single socket operations, so a long download that keeps moving is not cut off after 60
  // seconds.
  GObjectRef<SoupSession> session(soup_session_new_with_options("timeout", 60u, "idle-timeout", 60u, nullptr));
  GObjectRef<SoupMessage> message(soup_message_new("GET", url.c_str()));
  if (message.ptr == nullptr) return std::unexpected(fmt::format("{} is not a valid address", url));
  GError* error = nullptr;
  GObjectRef<GInputStream> body(soup_session_send(session.ptr, message.ptr, nullptr, &error));
  if (body.ptr == nullptr) return std::unexpected(take_error(error));
  Response response;
  response.status = soup_message_get_status(message.ptr);
  SoupMessageHeaders* headers = soup_message_get_response_headers(message.ptr);
  // A compressed body arrives decoded, so its announced length would not be the length received.
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_one(headers, "Content-Encoding") == nullptr) {
    // Stays empty for a chunked body or one ended by closing the connection; download then skips
    // its length check.
    response.length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers));
  }
  std::vector<std::uint8_t> buffer(64 * 1024);
  std::expected<Response, std::string> result = response;
  while (true) {
    gssize got = g_input_stream_read(body.ptr, buffer.data(), buffer.size(), nullptr, &error);
    if (got < 0) {
      result = std::unexpected(take_error(error));
      break;
    }
    if (auto taken = chunk(response, std::span(buffer.data(), static_cast<std::size_t>(got))); !taken) {
      result = std::unexpected(taken.error());
      break;
    }
    if (got == 0) break;
  }
  g_input_stream_close(body.ptr, nullptr, nullptr);
  return result;
}

// The empty optional means the endpoint answered that there is no update, which differs from an
// error: check stops at it, but goes on to the next endpoint after an error.
std::expected<std::optional<Release>, std::string> fetch_release(const std::string& endpoint) {
  std::string text;
  auto response = http_get(endpoint, [&text](const Response& response, std::span<const std::uint8_t> bytes)
                                         -> std::expected<void, std::string> {
    if (response.status < 200 || response.status >= 300) return std::unexpected(fmt::format("HTTP status {}", response.status));
    // Tested before appending, so `text` never grows past 1,048,576 bytes: sixteen full 64 KiB
    // reads fit exactly, and one byte more ends the transfer.
    if (text.size() + bytes.size() > max_description_bytes) return std::unexpected("the release description is too large");
    text.append(bytes.begin(), bytes.end());
    return {};
  });
  if (!response) return std::unexpected(response.error());
  // A 204 has no body, so parsing it would fail; it has to be handled first.
  if (response->status == 204) return std::nullopt;
  auto release = parse_release(text);
  if (!release) return std::unexpected(release.error());
  return std::optional<Release>(std::move(*release));
}

}  // namespace

std::expected<Release, std::string> parse_release(std::string_view json_text) {
  nlohmann::json document = nlohmann::json::parse(json_text, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::unexpected("the release description is not a JSON object");
  // A field set to null counts as absent. With `required` true a successful result always holds a
  // string, which is why `version`, `url` and `signature` can be dereferenced twice below without
  // another test.
  auto text_field = [&document](const char* key, bool required) -> std::expected<std::optional<std::string>, std::string> {
    auto it = document.find(key);
    if (it == document.end() || it->is_null()) {
      if (required) return std::unexpected(fmt::format("the release description has no `{}`", key));
      return std::nullopt;
    }
    if (!it->is_string()) return std::unexpected(fmt::format("the release description's `{}` is not a string", key));
    return it->get<std::string>();
  };
  Release release;
  auto version = text_field("version", true);
  if (!version) return std::unexpected(version.error());
  auto parsed = SemVer::parse(**version);
  if (!parsed) return std::unexpected(fmt::format("the release description's version: {}", parsed.error()));
  release.version = std::move(*parsed);
  auto notes = text_field("notes", false);
  if (!notes) return std::unexpected(notes.error());
  release.notes = std::move(*notes);
  auto date = text_field("pub_date", false);
  if (!date) return std::unexpected(date.error());
  release.pub_date = std::move(*date);
  auto url = text_field("url", true);
  if (!url) return std::unexpected(url.error());
  if (!is_http_address(**url)) return std::unexpected("the release description's `url` is not an http(s) address");
  release.url = std::move(**url);
  auto signature = text_field("signature", true);
  if (!signature) return std::unexpected(signature.error());
  release.signature = std::move(**signature);
  return release;
}

// Comment lines are skipped wherever they stand. With no key line at all, the empty string fails
// the size test below.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  std::string_view key_line;
  for (std::string_view line : lines_of(text)) {
    if (starts_with(line, "untrusted comment:")) continue;
    if (!key_line.empty()) return std::unexpected("the public key has more than one key line");
    key_line = line;
  }
  auto bytes = base::base64_decode_standard_strict(trimmed(key_line));
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected("the public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, hence the
  // offsets 2 and 10.
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

// Two signatures have to hold: the one on the second line covers the file, and the one on the
// fourth covers the first signature together with the trusted comment.
std::expected<void, std::string> verify_signature(std::span<const std::uint8_t> bytes, std::string_view signature,
                                                  const PublicKey& key) {
  if (sodium_init() < 0) return std::unexpected("the signature library could not start");
  auto lines = lines_of(signature);
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: ")) {
    return std::unexpected("the signature is not in minisign's format");
  }
  auto signature_bytes = base::base64_decode_standard_strict(trimmed(lines[1]));
  auto global = base::base64_decode_standard_strict(trimmed(lines[3]));
  // 74 is 2 algorithm bytes, 8 key id bytes and 64 signature bytes; the pointers below rely on
  // this size.
  if (!signature_bytes || signature_bytes->size() != 74 || !global || global->size() != crypto_sign_BYTES) {
    return std::unexpected("the signature is not in minisign's format");
  }
  const std::uint8_t* algorithm = signature_bytes->data();
  const std::uint8_t* key_id = algorithm + 2;
  const std::uint8_t* file_signature = key_id + 8;
  // The id is only a label stored beside the signature: a mismatch gives a clearer message, while
  // a match proves nothing until the signature verifies.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), key_id)) {
    return std::unexpected("the signature was made with another key");
  }
  bool verified = false;
  if (algorithm[0] == 'E' && algorithm[1] == 'D') {
    // `ED` signs the 64-byte BLAKE2b hash of the file, `Ed` the file's bytes themselves. The key
    // is the same for both, so the marker in the signature picks the way.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), bytes.data(), bytes.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(file_signature, hash.data(), hash.size(), key.key.data()) == 0;
  } else if (algorithm[0] == 'E' && algorithm[1] == 'd') {
    verified = crypto_sign_verify_detached(file_signature, bytes.data(), bytes.size(), key.key.data()) == 0;
  } else {
    return std::unexpected("the signature uses an unknown algorithm");
  }
  if (!verified) return std::unexpected("the signature does not match the file");
  // The trusted comment is signed together with the file's signature, so it cannot be swapped.
  std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  // The signed message is the 64 raw signature bytes followed by the comment without its prefix;
  // including the prefix would make a valid signature fail.
  std::vector<std::uint8_t> signed_comment(file_signature, file_signature + crypto_sign_BYTES);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("the signature's trusted comment does not verify");
  }
  return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::span<const std::uint8_t> bytes) {
  std::error_code error;
  // Follows symlinks, so the write below names the file itself and not a link pointing at it. A
  // target that does not exist is an error and is not created.
  std::filesystem::path real = std::filesystem::canonical(target, error);
  if (error) return std::unexpected(fmt::format("{}: {}", target.string(), base::os_error_text(error)));
  struct stat info {};
  if (::stat(real.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("{}: {}", real.string(), base::os_error_text(errno)));
  }
  if (!S_ISREG(info.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", real.string()));
  // Passes on the old file's permission bits, without which the new image might not be executable:
  // a mode of 0100755 gives 0755 once the file type bits are masked off.
  auto written = base::write_file_atomic(real, bytes, info.st_mode & 07777);
  if (!written) return std::unexpected(written.error().describe());
  return {};
}

UpdaterBuilder::UpdaterBuilder(Settings settings, SemVer current)
    : settings_(std::move(settings)), current_(std::move(current)) {}

UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  comparator_ = std::move(comparator);
  return *this;
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (settings_.endpoints.empty()) return std::unexpected(std::string(no_endpoints_text));
  for (const auto& endpoint : settings_.endpoints) {
    if (!is_http_address(endpoint)) return std::unexpected(fmt::format("The update endpoint {} is not an http(s) address.", endpoint));
  }
  // The setting is the base64 of a whole minisign key text, whose key line is base64 again, so it
  // is decoded twice.
  auto key_text = base::base64_decode_standard_strict(trimmed(settings_.public_key));
  if (!key_text) return std::unexpected("The updater's public key is not valid base64.");
  auto key = parse_public_key(std::string_view(reinterpret_cast<const char*>(key_text->data()), key_text->size()));
  if (!key) return std::unexpected(fmt::format("The updater's public key is not valid: {}.", key.error()));
  Updater updater;
  updater.endpoints_ = settings_.endpoints;
  updater.key_ = *key;
  updater.current_ = current_;
  // By default only a release of strictly higher precedence counts, so the running version is not
  // offered again. A custom comparator can decide otherwise, such as allowing a step back.
  updater.comparator_ = comparator_ ? comparator_ : [](const SemVer& current, const Release& release) {
    return precedence(release.version, current) > 0;
  };
  return updater;
}

// The first endpoint with a valid answer decides, even if it has nothing newer; later ones are
// asked only after a failure. The final error carries just the last endpoint's failure.
std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::string last_error;
  for (const auto& endpoint : endpoints_) {
    auto release = fetch_release(endpoint);
    if (!release) {
      last_error = fmt::format("{}: {}", endpoint, release.error());
      continue;
    }
    if (!*release || !comparator_(current_, **release)) return std::nullopt;
    return release;
  }
  return std::unexpected(fmt::format("Could not fetch a valid release description from any endpoint ({}).", last_error));
}

// Holds the whole file in memory and returns it only after its signature verifies. `progress` gets
// the size of each piece, not a running total, and the full length if it is known.
std::expected<std::vector<std::uint8_t>, std::string> Updater::download(const Release& release,
                                                                        const ChunkProgress& progress) const {
  std::vector<std::uint8_t> bytes;
  auto response = http_get(release.url, [&](const Response& response, std::span<const std::uint8_t> chunk)
                                            -> std::expected<void, std::string> {
    if (response.status < 200 || response.status >= 300) {
      return std::unexpected(fmt::format("HTTP status {}", response.status));
    }
    if (chunk.empty()) return {};
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    if (progress) progress(chunk.size(), response.length);
    return {};
  });
  if (!response) return std::unexpected(fmt::format("Download request failed: {}", response.error()));
  if (response->length && *response->length != bytes.size()) {
    return std::unexpected(fmt::format("Download ended after {} of {} bytes", bytes.size(), *response->length));
  }
  if (auto verified = verify_signature(bytes, release.signature, key_); !verified) {
    return std::unexpected(fmt::format("Signature verification failed: {}", verified.error()));
  }
  return bytes;
}

// `bytes` must be what download returned. The AppImage runtime sets APPIMAGE to the image's path,
// so an unset or empty value means there is no file to replace.
std::expected<void, std::string> Updater::install(std::span<const std::uint8_t> bytes, const EnvLookup& env) const {
  auto appimage = env("APPIMAGE");
  if (!appimage || appimage->empty()) return std::unexpected("The program is not running from an AppImage file.");
  auto replaced = replace_file(*appimage, bytes);
  if (!replaced) return std::unexpected(fmt::format("Could not replace the AppImage: {}", replaced.error()));
  return {};
}

}  // namespace app_framework::updater
