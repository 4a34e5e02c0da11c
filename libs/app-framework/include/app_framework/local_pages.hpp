// The local page server's rules: which embedded asset a request gets, with what type and policy, and which
// requests are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_framework/assets.hpp"

namespace app_framework {

struct LocalResponse {
  std::string key;                 // the asset served ("/index.html")
  std::string mime_type;           // "text/html", "text/javascript", ...
  std::vector<std::uint8_t> body;  // decompressed bytes
  std::optional<std::string> content_security_policy;  // pages only
};

enum class LocalPageError {
  AssetNotFound,   // no key and no fallback matched
  WrongHost,       // not "localhost"
  ForeignOrigin,   // Origin or Referer names another origin
};
std::string_view to_string(LocalPageError error) noexcept;

// The key candidates for a request path, in lookup order (query and fragment must already be gone): one trailing
// "/" stripped, percent escapes decoded (invalid UTF-8 replaced), empty gives "index.html"; then "/"+path,
// +".html", +"/index.html", and "/index.html".
std::vector<std::string> asset_candidates(std::string_view path);

// The MIME type for a key by its extension; "application/octet-stream" for unknown ones.
std::string_view mime_type_for(std::string_view key);

// The configured policy with the hashes appended to its `script-src` directive (a `script-src` directive is added
// when the policy has none).
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// Serves a request URI of the local scheme ("ormel-app://localhost/pair?x=1#y").
std::expected<LocalResponse, LocalPageError> serve_local(const AssetSource& assets, std::string_view policy,
                                                         std::string_view uri);

// Whether a request with these headers may be served: an `Origin` or `Referer` present and naming another origin
// than the application's refuses it. "null" origins (opaque, as sandboxed frames send) are refused too.
bool local_request_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> referer);

}  // namespace app_framework
