/*
 * Sorts incoming URLs by scheme and host and carries out each one through the functions in Ports,
 * which do all the work on windows, storage and the node. A pairing link runs through decode,
 * import, confirm, save and start, and each step after the decode that fails or is refused ends
 * the link with one emitted payload. The free functions hold the decisions and texts and touch no
 * handler state.
 */
#include "shell/deep_links.hpp"

#include <cstdio>

#include <base/json_record.hpp>
#include <fmt/core.h>
#include <node_core/pairing.hpp>
#include <node_core/run_loop.hpp>

namespace desktop::deep_links {

// Scheme and host must both match, so "ormel" with host "dashboard" is Other, as is a URL without
// a host.
LinkKind classify(const base::Url& url) {
  auto host = url.host();
  if (url.scheme() == "tarnwick" && host && *host == "dashboard") return LinkKind::Dashboard;
  if (url.scheme() == "ormel" && host && *host == "pair") return LinkKind::Pair;
  return LinkKind::Other;
}

std::optional<std::vector<base::Url>> parse_open_url_payload(std::string_view payload) {
  auto parsed = base::json::parse(payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<base::Url> urls;
  for (const auto& item : *parsed) {
    // One bad item rejects the whole list, so no link of a half-readable payload is acted on. An
    // empty array is still valid and gives an empty list, not none.
    if (!item.is_string()) return std::nullopt;
    auto url = base::Url::parse(item.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

bool needs_confirmation(const node_core::Endpoint& stored, const node_core::Endpoint& incoming) {
  return !node_core::same_gateway(stored.ws_url(), incoming.ws_url());
}

Confirmation confirmation_for(std::string_view gateway) {
  return Confirmation{
      "Pair with a new gateway?",
      fmt::format("A pairing link asks to connect this computer's node to the gateway {}. The gateway can then run "
                  "the commands you allowed on this computer. Connect only if you started this pairing yourself.",
                  gateway),
      "Connect",
      "Cancel",
  };
}

std::string cancelled_text(std::string_view gateway) { return fmt::format("Pairing with {} was cancelled.", gateway); }

nlohmann::json pair_success(std::string_view endpoint) { return {{"endpoint", endpoint}, {"ok", true}}; }

nlohmann::json pair_start_failed(std::string_view endpoint, std::string_view error) {
  return {{"endpoint", endpoint}, {"error", error}, {"ok", false}};
}

nlohmann::json pair_failed(std::string_view error) { return {{"error", error}, {"ok", false}}; }

nlohmann::json pair_cancelled(std::string_view gateway) {
  return {{"cancelled", true}, {"error", cancelled_text(gateway)}, {"ok", false}};
}

Handler::Handler(Ports ports) : ports_(std::move(ports)) {}

void Handler::handle(const std::vector<base::Url>& urls) {
  // Held for the whole list, including the wait for the user's answer, so a second list cannot
  // start its own pairing or question until this one is done.
  std::lock_guard lock(mutex_);
  for (const auto& url : urls) {
    switch (classify(url)) {
      case LinkKind::Dashboard:
        if (ports_.open_dashboard) {
          ports_.open_dashboard();
        } else {
          std::fputs("Could not open the dashboard: this build has no dashboard window.\n", stderr);
        }
        break;
      case LinkKind::Pair:
        handle_pair(url);
        break;
      case LinkKind::Other:
        ports_.show_main_window();
        break;
    }
  }
}

void Handler::handle_pair(const base::Url& url) {
  auto code = node_core::setup_code_from_deep_link(url.href());
  // The window comes forward before the code is checked, so a link without a usable setup code
  // still has a visible effect, though no event is emitted for it.
  ports_.show_main_window();
  if (!code) return;
  auto emit = [this](const nlohmann::json& payload) {
    if (ports_.emit) ports_.emit(payload);
  };
  auto endpoint = node_core::import_pair_deep_link(*code);
  if (!endpoint) return emit(pair_failed(endpoint.error()));
  const std::string address = endpoint->ws_url();
  // The question is put only when the gateway differs; a link to the stored gateway goes straight
  // on to save and start.
  if (needs_confirmation(ports_.stored_endpoint(), *endpoint) && !ports_.confirm(confirmation_for(address))) {
    return emit(pair_cancelled(address));
  }
  // Saving comes before starting, so a failed save leaves the node alone. If the start fails
  // instead, the new endpoint stays stored, and the payload names it along with the error.
  if (auto saved = ports_.save_endpoint(*endpoint); !saved) return emit(pair_failed(saved.error()));
  auto started = ports_.start_node(endpoint->to_node_config());
  emit(started ? pair_success(address) : pair_start_failed(address, started.error()));
}

}  // namespace desktop::deep_links
