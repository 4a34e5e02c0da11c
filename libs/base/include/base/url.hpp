// URL parsing and serialisation following the WHATWG URL Standard.
//
// A `Url` is always a successfully parsed absolute URL; its components are stored in their serialised
// (canonical) form, so `href()` of a parsed URL re-parses to the same `href()`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

enum class UrlErrorKind {
  EmptyHost,
  IdnaError,
  InvalidPort,
  InvalidIpv4Address,
  InvalidIpv6Address,
  InvalidDomainCharacter,
  RelativeUrlWithoutBase,
  RelativeUrlWithCannotBeABaseBase,
  SetHostOnCannotBeABaseUrl,
  Overflow,
};

struct UrlError {
  UrlErrorKind kind;

  // Fixed English text, e.g. "relative URL without a base".
  [[nodiscard]] std::string_view message() const noexcept;
  friend bool operator==(const UrlError&, const UrlError&) = default;
};

[[nodiscard]] std::string_view to_string(UrlErrorKind kind) noexcept;

// What the host of a URL is. `None` is the null host (e.g. "mailto:x", "ormel:pair"), `Empty` the empty host
// (e.g. "file:///tmp", "ormel:///x").
enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

using Ipv6Address = std::array<std::uint16_t, 8>;

class Url {
 public:
  // Parses `input` as an absolute URL, or relative to `base` when given.
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, const Url* base = nullptr);
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input, const Url& base) {
    return parse(input, &base);
  }

  // The whole serialisation.
  [[nodiscard]] const std::string& href() const noexcept { return href_; }
  // Lower-case scheme without ":".
  [[nodiscard]] const std::string& scheme() const noexcept { return scheme_; }
  // Percent-encoded, possibly empty.
  [[nodiscard]] const std::string& username() const noexcept { return username_; }
  [[nodiscard]] const std::string& password() const noexcept { return password_; }
  // Serialised host without port: "example.org", "127.0.0.1", "[::1]", "" for the empty host;
  // no value for the null host.
  [[nodiscard]] std::optional<std::string_view> host() const noexcept;
  [[nodiscard]] HostKind host_kind() const noexcept { return host_kind_; }
  // The address when `host_kind()` is Ipv4 (host byte order: 127.0.0.1 is 0x7f000001) or Ipv6.
  [[nodiscard]] std::optional<std::uint32_t> ipv4() const noexcept;
  [[nodiscard]] std::optional<Ipv6Address> ipv6() const noexcept;
  // The explicit port; absent when none was given or it equals the scheme's default port.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The port, else the scheme's default port (http/ws 80, https/wss 443, ftp 21), else none.
  [[nodiscard]] std::optional<std::uint16_t> port_or_known_default() const noexcept;
  // The serialised path: "/a/b" for hierarchical paths, the opaque path text otherwise.
  [[nodiscard]] const std::string& pathname() const noexcept { return path_; }
  // The path segments of a hierarchical path ("/a/b/" gives "a", "b", ""); empty for an opaque path.
  [[nodiscard]] std::vector<std::string_view> path_segments() const;
  // Query without "?"; absent when the URL has none (an empty "?" gives an empty value).
  [[nodiscard]] std::optional<std::string_view> query() const noexcept;
  // "?" + query when the query is non-empty, else "" (the DOM `search` attribute).
  [[nodiscard]] std::string search() const;
  // Fragment without "#"; absent when the URL has none.
  [[nodiscard]] std::optional<std::string_view> fragment() const noexcept;
  // "#" + fragment when the fragment is non-empty, else "" (the DOM `hash` attribute).
  [[nodiscard]] std::string hash() const;
  // ASCII serialisation of the origin: "scheme://host[:port]" for http, https, ws, wss and ftp;
  // "null" (an opaque origin) otherwise.
  [[nodiscard]] std::string origin() const;
  [[nodiscard]] bool has_tuple_origin() const noexcept;
  [[nodiscard]] bool is_special() const noexcept { return special_; }
  [[nodiscard]] bool has_opaque_path() const noexcept { return opaque_path_; }
  [[nodiscard]] bool has_credentials() const noexcept { return !username_.empty() || !password_.empty(); }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  Url() = default;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  HostKind host_kind_ = HostKind::None;
  std::uint32_t ipv4_ = 0;
  Ipv6Address ipv6_{};
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  bool special_ = false;
  bool opaque_path_ = false;
};

// The default port of a special scheme ("http" 80, "https" 443, "ws" 80, "wss" 443, "ftp" 21), else none.
[[nodiscard]] std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) noexcept;
[[nodiscard]] bool is_special_scheme(std::string_view scheme) noexcept;

// Each "%XX" (hex digits of either case) becomes its byte; every other byte stays as it is: "+", a "%" without
// two hex digits after it and a trailing "%" or "%X" included. The result is bytes, not checked as UTF-8.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace base
