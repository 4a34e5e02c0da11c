#include "shell/session_url.hpp"

#include <string>
#include <vector>

#include <base/encoding.hpp>
#include <base/text.hpp>

#include "remote/remote_gateway.hpp"

namespace desktop_bridge {

namespace {

// The bytes a path segment of a special URL cannot carry as they are: controls, non-ASCII, space, the delimiters
// of query, fragment and path, and "%" itself, so the agent id reaches the dashboard as one segment, unchanged.
bool segment_escaped(unsigned char c) {
  if (c < 0x20 || c > 0x7e) return true;
  switch (c) {
    case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%':
    case '\\':
      return true;
    default:
      return false;
  }
}

std::string segment_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (!segment_escaped(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace

std::expected<base::Url, std::string> session_url(std::string_view gateway_address, std::string_view session_key,
                                                  std::string_view agent_id) {
  auto parsed = base::Url::parse(gateway_address);
  if (!parsed) return std::unexpected(std::string(parsed.error().message()));
  auto dashboard = remote_gateway::dashboard_url(*parsed);
  if (!dashboard) return std::unexpected(std::move(dashboard.error()));
  if (dashboard->has_opaque_path()) return std::unexpected(std::string(no_path_text));

  std::vector<std::string_view> segments = dashboard->path_segments();
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  std::string path;
  for (auto segment : segments) {
    path += '/';
    path += segment;
  }
  path += "/chat";

  std::string query;
  if (session_key == "global") {
    if (base::trim_white_space(agent_id).empty() || agent_id == "." || agent_id == "..") {
      return std::unexpected(std::string(global_agent_text));
    }
    path += '/';
    path += segment_encode(agent_id);
  } else {
    query = "?session=" + base::form_urlencode(session_key);
  }

  // Scheme, credentials, host and port from the dashboard address's own parts (a dashboard address is http or
  // https, so it always has a host), never cut out of its text.
  std::string head = dashboard->scheme() + "://";
  if (dashboard->has_credentials()) {
    head += dashboard->username();
    if (!dashboard->password().empty()) head += ':' + dashboard->password();
    head += '@';
  }
  head += dashboard->host().value_or("");
  if (auto port = dashboard->port()) head += ':' + std::to_string(*port);
  auto built = base::Url::parse(head + path + query);
  if (!built) return std::unexpected(std::string(built.error().message()));
  return std::move(*built);
}

}  // namespace desktop_bridge
