// Events to pages: which bridge-enabled views listen for which event names, and the port that emits them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_framework {

struct EmitError {
  std::string message;
};

// The port controller code emits through. Callable from any thread; posts and never waits. A target that does not
// exist or does not listen is not an error. Payload objects keep their key order on the way to the page; a
// `nlohmann::json` payload converts (its keys stay sorted), a braced list keeps the order it is written in.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Every bridge-enabled view listening for `event`.
  virtual std::expected<void, EmitError> emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The bridge-enabled views of the window labelled `window` that listen for `event`.
  virtual std::expected<void, EmitError> emit_to(std::string_view window, std::string_view event,
                                                 const nlohmann::ordered_json& payload) = 0;
};

// A listening view as the registry knows it.
struct ListeningView {
  std::string webview;
  std::string window;
};

// Listeners recorded per view (by label), as pages add and remove them. Thread-safe.
class ListenerRegistry {
 public:
  // Records listener `id` of `webview` (in `window`) for `event`.
  void listen(const std::string& webview, const std::string& window, const std::string& event, std::uint64_t id);
  // Removes one listener; unknown ones are ignored.
  void unlisten(const std::string& webview, const std::string& event, std::uint64_t id);
  // Forgets every listener of the view (it committed a new document or closed).
  void clear(const std::string& webview);
  // The views with at least one listener for `event`; only those in `window` when given. Sorted by view label.
  std::vector<ListeningView> targets(std::string_view event, std::optional<std::string_view> window = {}) const;
  bool listening(std::string_view webview, std::string_view event) const;

 private:
  struct View {
    std::string window;
    std::map<std::string, std::set<std::uint64_t>, std::less<>> events;
  };
  mutable std::mutex mutex_;
  std::map<std::string, View, std::less<>> views_;
};

// The script that hands an event to the page's listeners: event name and payload as JSON literals, the payload's
// keys in their order. Invalid UTF-8 in a string is replaced, so this never fails.
std::string dispatch_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace app_framework
