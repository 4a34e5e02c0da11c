/*
 * Records which webview listens to which events, with the window each view belongs to, and builds
 * the script that hands an event to a page. Every registry method holds the one mutex while it
 * touches the map; targets builds a separate list, so scripts are evaluated after the lock is
 * released.
 */
#include "app_framework/events.hpp"

#include <fmt/core.h>

namespace app_framework {

void ListenerRegistry::listen(const std::string& webview, const std::string& window, const std::string& event,
                              std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto& view = views_[webview];
  view.window = window;
  view.events[event].insert(id);
}

void ListenerRegistry::unlisten(const std::string& webview, const std::string& event, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto view = views_.find(webview);
  if (view == views_.end()) return;
  auto ids = view->second.events.find(event);
  if (ids == view->second.events.end()) return;
  ids->second.erase(id);
  // Empty sets and views are dropped, because targets and listening take the mere presence of an
  // event name as proof of a listener.
  if (ids->second.empty()) view->second.events.erase(ids);
  if (view->second.events.empty()) views_.erase(view);
}

void ListenerRegistry::clear(const std::string& webview) {
  std::lock_guard lock(mutex_);
  views_.erase(webview);
}

std::vector<ListeningView> ListenerRegistry::targets(std::string_view event,
                                                     std::optional<std::string_view> window) const {
  std::vector<ListeningView> out;
  std::lock_guard lock(mutex_);
  for (const auto& [label, view] : views_) {
    // Without a window, views in all windows qualify.
    if (window && view.window != *window) continue;
    if (view.events.contains(event)) out.push_back({label, view.window});
  }
  return out;
}

bool ListenerRegistry::listening(std::string_view webview, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto view = views_.find(webview);
  return view != views_.end() && view->second.events.contains(event);
}

std::string dispatch_script(std::string_view event, const nlohmann::ordered_json& payload) {
  // Invalid UTF-8 becomes a replacement character; the default handler would throw.
  auto replace = nlohmann::ordered_json::error_handler_t::replace;
  std::string name = nlohmann::ordered_json(std::string(event)).dump(-1, ' ', false, replace);
  std::string body = payload.dump(-1, ' ', false, replace);
  // Doubled braces are fmt's escape for literal ones. A page without the internals object ignores
  // the event.
  return fmt::format("(function(){{var i=window.__ORMEL_DESKTOP_INTERNALS__;if(i&&i.dispatch)i.dispatch({},{});}})()",
                     name, body);
}

}  // namespace app_framework
