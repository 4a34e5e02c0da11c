// Deep links: URLs of the program's schemes, given at start, by a second launch or by the desktop's open-URL
// event. A pairing link imports its setup code, saves the node endpoint and starts the node; a dashboard link
// opens the dashboard; any other link shows the main window.
//
// A pairing link that would move the node to another gateway than the stored one is confirmed by the user
// first, since any web page can open such a link; on cancel nothing is saved or started.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <base/url.hpp>
#include <nlohmann/json.hpp>
#include <node_core/config.hpp>

namespace desktop::deep_links {

inline constexpr std::string_view pair_event = "ormel-pair-deep-link";

enum class LinkKind {
  Dashboard,  // "tarnwick" with host "dashboard"
  Pair,       // "ormel" with host "pair"
  Other,
};
LinkKind classify(const base::Url& url);

// The open-URL event's payload, a JSON array of URL texts; none when it cannot be read as such a list.
std::optional<std::vector<base::Url>> parse_open_url_payload(std::string_view payload);

// Whether pairing with `incoming` moves the node to another gateway than `stored` (and so must be confirmed).
bool needs_confirmation(const node_core::Endpoint& stored, const node_core::Endpoint& incoming);

// The question put to the user before pairing with another gateway.
struct Confirmation {
  std::string title;
  std::string message;
  std::string accept_label;
  std::string cancel_label;
};
Confirmation confirmation_for(std::string_view gateway);
// "Pairing with {gateway} was cancelled."
std::string cancelled_text(std::string_view gateway);

// The event payloads, keys in alphabetical order.
nlohmann::json pair_success(std::string_view endpoint);
nlohmann::json pair_start_failed(std::string_view endpoint, std::string_view error);
nlohmann::json pair_failed(std::string_view error);
// The user turned the link down: the failure shape marked `cancelled`, so a page leaves its state as it was (the
// running node and the stored endpoint are untouched).
nlohmann::json pair_cancelled(std::string_view gateway);

struct Ports {
  std::function<void()> show_main_window;
  // None in a build without the dashboard opener: the link is then reported on standard error.
  std::function<void()> open_dashboard;
  std::function<node_core::Endpoint()> stored_endpoint;
  // Blocks until the user answers; true to go ahead.
  std::function<bool(const Confirmation&)> confirm;
  std::function<std::expected<void, std::string>(const node_core::Endpoint&)> save_endpoint;
  std::function<std::expected<void, std::string>(const node_core::NodeConfig&)> start_node;
  // Emits `pair_event` to every window; failures are ignored.
  std::function<void(const nlohmann::json&)> emit;
};

// Handles lists of links one list at a time, each link in order. May block (files, the credential store, the
// user's answer): call it from the blocking pool, never from the GTK main thread.
class Handler {
 public:
  explicit Handler(Ports ports);
  void handle(const std::vector<base::Url>& urls);

 private:
  void handle_pair(const base::Url& url);
  Ports ports_;
  std::mutex mutex_;
};

}  // namespace desktop::deep_links
