/*
 * Turns a URL and request headers into the settings for opening a Gateway WebSocket. create()
 * checks and parses the URL, header() then adds or replaces headers, and the request's accessors
 * derive host, port, Host header and target from what was stored. Header names are kept in lower
 * case, which lookups rely on. A wss URL passes the scheme check with any host, while ws needs a
 * loopback, private, link-local or otherwise listed host. Failures of the later connection are
 * sorted here into TLS and plain connection errors.
 */
#include "gateway_client/config.hpp"

#include <algorithm>

#include <base/text.hpp>

namespace gateway_client::session {
namespace {

// The characters HTTP permits in a token. Spaces, colons, control characters and bytes above 0x7E
// are refused, so a name cannot run into its value.
bool is_tchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// CR and LF are refused because either could end the header line early. Bytes from 0x80 up pass,
// and so does an empty value.
bool is_valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7F);
  });
}

// Judged by the text alone, with no DNS lookup: "printer.local" passes, a bare "local" does not.
bool is_trusted_plaintext_domain(std::string_view host) {
  const std::string lower = base::ascii_lowercase(host);
  return lower == "localhost" || lower.ends_with(".local") || lower.ends_with(kMeshVpnDnsSuffix);
}

}  // namespace

std::string UpgradeRequest::host() const {
  const auto host = url_.host();
  return host ? std::string(*host) : std::string();
}

std::uint16_t UpgradeRequest::port() const {
  if (const auto port = url_.port_or_known_default()) return *port;
  return is_tls() ? 443 : 80;
}

std::string UpgradeRequest::host_header() const {
  if (const auto* set = header("host")) return *set;
  std::string value = host();
  if (url_.port()) value += ":" + std::to_string(*url_.port());
  return value;
}

std::string UpgradeRequest::target() const {
  std::string target = url_.pathname();
  if (target.empty()) target = "/";
  if (const auto query = url_.query()) {
    target += '?';
    target += *query;
  }
  return target;
}

// Names are compared exactly, so the argument must already be lower case. The pointer refers into
// headers_ and may dangle once a header is added.
const std::string* UpgradeRequest::header(std::string_view lower_name) const noexcept {
  for (const auto& [name, value] : headers_) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

std::expected<GatewayClientConfig, ClientError> GatewayClientConfig::create(std::string_view url) {
  // This check also refuses ws to hosts outside the permitted ranges. It hands back no parsed URL,
  // so the text is parsed again below.
  if (auto valid = validate_gateway_url(url); !valid) return std::unexpected(std::move(valid.error()));
  auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected(ClientError::invalid_url(std::string(parsed.error().message())));
  // The opening handshake needs a host to send in its Host header.
  if (!parsed->host() || parsed->host()->empty()) return std::unexpected(ClientError::invalid_url("missing host"));
  return GatewayClientConfig(UpgradeRequest(std::move(*parsed)));
}

// Consumes the config and returns it for chaining. Both checks run before anything changes, so a
// refused header leaves the stored list as it was.
std::expected<GatewayClientConfig, ClientError> GatewayClientConfig::header(std::string_view name,
                                                                            std::string_view value) && {
  if (!is_valid_header_name(name)) return std::unexpected(ClientError::invalid_header(std::string(kInvalidHeaderName)));
  if (!is_valid_header_value(value)) {
    return std::unexpected(ClientError::invalid_header(std::string(kInvalidHeaderValue)));
  }
  std::string lower = base::ascii_lowercase(name);
  auto& headers = upgrade_request.headers_;
  // Setting "X-Id" and then "x-id" leaves one entry, in its first position, with the later value.
  const auto found = std::ranges::find_if(headers, [&](const auto& entry) { return entry.first == lower; });
  if (found != headers.end()) {
    found->second = std::string(value);
  } else {
    headers.emplace_back(std::move(lower), std::string(value));
  }
  return std::move(*this);
}

std::expected<void, ClientError> validate_gateway_url(std::string_view url) {
  const auto parsed = base::Url::parse(url);
  if (!parsed) return std::unexpected(ClientError::invalid_url(std::string(parsed.error().message())));
  const std::string& scheme = parsed->scheme();
  if (scheme == "wss") return {};
  if (scheme != "ws") {
    return std::unexpected(ClientError::invalid_url(fmt::format("unsupported scheme {}; expected ws or wss", scheme)));
  }
  bool trusted = false;
  switch (parsed->host_kind()) {
    case base::HostKind::Ipv4:
      trusted = is_trusted_plaintext_address(*parsed->ipv4());
      break;
    case base::HostKind::Ipv6:
      trusted = is_trusted_plaintext_address(*parsed->ipv6());
      break;
    case base::HostKind::Domain:
      trusted = is_trusted_plaintext_domain(*parsed->host());
      break;
    default:
      trusted = false;
      break;
  }
  if (!trusted) return std::unexpected(ClientError::insecure_plaintext());
  return {};
}

bool is_trusted_plaintext_address(std::uint32_t address) noexcept {
  const unsigned a = address >> 24;
  const unsigned b = (address >> 16) & 0xFF;
  return a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127);
}

bool is_trusted_plaintext_address(const base::Ipv6Address& g) noexcept {
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF) {
    return is_trusted_plaintext_address((std::uint32_t{g[6]} << 16) | g[7]);
  }
  // Unique local addresses, fc00::/7: the mask keeps the top seven bits, so 0xFD12 becomes 0xFC00
  // and matches.
  if ((g[0] & 0xFE00) == 0xFC00) return true;
  if ((g[0] & 0xFFC0) == 0xFE80) return true;
  return g == base::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1};
}

ClientError classify_connect_error(TransportError error, bool uses_tls) {
  // Invalid data counts as a TLS failure only on a TLS connection. A pin mismatch is recognised by
  // its text whatever the error kind, so that wording must survive any wrapping of the message.
  const bool tls = error.kind == TransportError::Kind::Tls ||
                   (uses_tls && error.kind == TransportError::Kind::InvalidData) ||
                   error.message.find(kPinMismatch) != std::string::npos;
  return tls ? ClientError::tls(std::move(error.message)) : ClientError::connect(std::move(error.message));
}

}  // namespace gateway_client::session
