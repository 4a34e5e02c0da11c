/*
 * Answers requests for the app's own pages from an AssetSource. serve_local accepts only URLs with
 * the app's scheme and host, tries a list of asset keys made from the path, and returns the first
 * body found with its MIME type. HTML also gets the content security policy, widened by the script
 * hashes of that page. local_request_allowed judges the request's origin and referer separately,
 * since serve_local is not given them.
 */
#include "app_framework/local_pages.hpp"

#include <base/text.hpp>
#include <base/url.hpp>

#include "app_framework/capabilities.hpp"

namespace app_framework {

std::string_view to_string(LocalPageError error) noexcept {
  switch (error) {
    case LocalPageError::AssetNotFound:
      return "asset not found";
    case LocalPageError::WrongHost:
      return "unknown local host";
    case LocalPageError::ForeignOrigin:
      return "request from another origin";
  }
  return "local page error";
}

namespace {

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view directive_name(std::string_view directive) {
  // Without a blank, find_first_of returns npos and substr takes the whole text, so a directive
  // with no sources is its own name.
  auto end = directive.find_first_of(" \t");
  return directive.substr(0, end);
}

}  // namespace

// Keys are tried in the order returned. "/settings/" gives "/settings", "/settings.html",
// "/settings/index.html" and last "/index.html", so an unknown path ends at the main page; "/"
// starts with "/index.html" at once. The trailing slash goes before decoding, so an encoded one at
// the end is kept.
std::vector<std::string> asset_candidates(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = base::utf8_lossy(base::percent_decode(path));
  std::string_view p = decoded;
  if (p.empty()) {
    p = "index.html";
  } else if (p.starts_with('/')) {
    p.remove_prefix(1);
  }
  std::string base = "/" + std::string(p);
  return {base, base + ".html", base + "/index.html", "/index.html"};
}

std::string_view mime_type_for(std::string_view key) {
  auto dot = key.rfind('.');
  auto slash = key.rfind('/');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = base::ascii_lowercase(key.substr(dot + 1));
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

// Adds the hashes to script-src. For the policy "default-src 'self'" and one hash h1 the result is
// "default-src 'self'; script-src 'self' h1".
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  std::size_t start = 0;
  // The last pass may start at policy.size(); it sees an empty piece, which is skipped, and then
  // moves start past the end. A trailing semicolon is dropped the same way.
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto d = trim_ascii(policy.substr(start, end - start));
    if (!d.empty()) directives.emplace_back(d);
    start = end + 1;
  }
  std::string extra;
  for (const auto& h : hashes) extra += " " + h;
  bool found = false;
  for (auto& d : directives) {
    if (base::equals_ignore_ascii_case(directive_name(d), "script-src")) {
      d += extra;
      found = true;
      // Stops at the first match because browsers ignore a repeated directive of the same name.
      break;
    }
  }
  if (!found && !hashes.empty()) {
    // Without script-src, scripts follow default-src: keep its sources and add the hashes.
    std::string sources;
    for (const auto& d : directives) {
      if (base::equals_ignore_ascii_case(directive_name(d), "default-src")) {
        sources = std::string(trim_ascii(std::string_view(d).substr(directive_name(d).size())));
      }
    }
    directives.push_back("script-src" + (sources.empty() ? std::string() : " " + sources) + extra);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::expected<LocalResponse, LocalPageError> serve_local(const AssetSource& assets, std::string_view policy,
                                                         std::string_view uri) {
  auto url = base::Url::parse(uri);
  if (!url || url->scheme() != app_scheme) return std::unexpected(LocalPageError::WrongHost);
  auto host = url->host();
  if (!host || *host != app_host || url->port()) return std::unexpected(LocalPageError::WrongHost);
  for (const auto& key : asset_candidates(url->pathname())) {
    auto body = assets.get(key);
    if (!body) continue;  // an undecodable stream counts as missing
    LocalResponse response;
    response.key = key;
    response.mime_type = std::string(mime_type_for(key));
    response.body = std::move(*body);
    // The hashes are looked up by the key that was found, not the path asked for, so a request
    // that falls back to "/index.html" gets the hashes of that page.
    if (key.ends_with(".html") && !policy.empty()) {
      response.content_security_policy = policy_with_hashes(policy, assets.csp_hashes(key));
    }
    return response;
  }
  return std::unexpected(LocalPageError::AssetNotFound);
}

// Each value is judged only when present, so a request with neither passes. The origin must match
// as whole text; the referer carries a path and is parsed first. An empty referer counts as
// absent.
bool local_request_allowed(std::optional<std::string_view> origin, std::optional<std::string_view> referer) {
  if (origin && *origin != app_origin) return false;
  if (referer && !referer->empty()) {
    auto url = base::Url::parse(*referer);
    if (!url || !is_app_origin(*url)) return false;
  }
  return true;
}

}  // namespace app_framework
