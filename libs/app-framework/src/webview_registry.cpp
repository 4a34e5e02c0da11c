/*
 * Keeps what is known about each webview in a map keyed by label, with one mutex around every
 * access. Lookups return copies, so a result stays valid after the entry is changed or removed,
 * but may be out of date by then.
 */
#include "app_framework/webviews.hpp"

#include <fmt/core.h>

namespace app_framework {

WindowError window_not_found(std::string_view label) { return {fmt::format("window not found: {}", label)}; }

WebViewError webview_not_found(std::string_view label) { return {fmt::format("webview not found: {}", label)}; }

std::uint64_t WebViewRegistry::add(const std::string& label, const std::string& window, const std::string& url,
                                   bool bridge) {
  std::lock_guard lock(mutex_);
  // Taken under the same lock as the insert. Adding a label again replaces its entry and gives it
  // a higher number, by which a holder can tell the new webview from the old.
  std::uint64_t generation = next_generation_++;
  views_.insert_or_assign(label, WebViewInfo{label, window, url, bridge, generation});
  return generation;
}

void WebViewRegistry::remove(const std::string& label) {
  std::lock_guard lock(mutex_);
  views_.erase(label);
}

void WebViewRegistry::set_url(const std::string& label, const std::string& url) {
  std::lock_guard lock(mutex_);
  // A label that is gone is ignored; no entry is created for it.
  if (auto it = views_.find(label); it != views_.end()) it->second.url = url;
}

std::optional<WebViewInfo> WebViewRegistry::find(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

bool WebViewRegistry::exists(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return views_.contains(label);
}

std::vector<WebViewInfo> WebViewRegistry::in_window(std::string_view window) const {
  std::vector<WebViewInfo> out;
  std::lock_guard lock(mutex_);
  for (const auto& [label, info] : views_) {
    if (info.window == window) out.push_back(info);
  }
  return out;
}

std::vector<WebViewInfo> WebViewRegistry::all() const {
  std::vector<WebViewInfo> out;
  std::lock_guard lock(mutex_);
  for (const auto& [label, info] : views_) out.push_back(info);
  return out;
}

}  // namespace app_framework
