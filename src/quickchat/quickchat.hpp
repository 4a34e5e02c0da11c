// The Quick Chat core: the one shared Quick Chat record, the agent catalogue and the agent choice, sending one
// message with a repeatable idempotency key, recovering a completed reply from the gateway's history, and the
// bodies of the page commands that use them. The window, its page and its widget views sit on top of this and
// observe the events the operator connection sends to the "quickchat" window.
//
// Lock order, as in the operator connection: its configuration lock, then the selected-agent slot, then the
// send-retry record. No lock here is held across a wait.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <app_framework/shortcut.hpp>
#include <base/async.hpp>
#include <nlohmann/json.hpp>

#include "connection/gateway_client.hpp"
#include "connection/poison_lock.hpp"
#include "connection/reply_records.hpp"

namespace quickchat {

using gateway_ws::ChatRoutingTarget;
using gateway_ws::ChatSendResult;
using gateway_ws::Clock;
using gateway_ws::GatewayClient;
using gateway_ws::GatewayGeneration;

inline constexpr std::string_view kDefaultAccelerator = "CmdOrCtrl+Shift+Space";
inline constexpr std::string_view kHideRequestedEvent = "quickchat:hide-requested";
inline constexpr std::string_view kNotQuickChatWebview = "Quick Chat command is available only to the Quick Chat webview.";
inline constexpr std::string_view kRetryUnavailable = "Quick Chat retry state is unavailable.";
inline constexpr std::string_view kRetryReplaced = "A newer Quick Chat request replaced this retry.";
inline constexpr std::string_view kSelectionUnavailable = "Quick Chat agent selection is unavailable.";
inline constexpr std::string_view kNoDefaultAgent = "Tarnwick did not report a default agent.";

struct ActiveShortcut {
  std::string accelerator;
  app_framework::Hotkey hotkey;
  bool registered = false;
};

// The pending send: what identifies it, the key the gateway knows it by, and which attempt owns it now.
struct QuickChatRetryIdentity {
  std::string message;
  std::string agent_id;
  std::string scope;
  std::string main_key;
  std::string idempotency_key;
  std::optional<ChatSendResult> accepted_result;
  std::optional<std::string> session_id;
  GatewayGeneration generation = 0;
  // A random UUID naming the latest send that opened or reused the record; never sent anywhere.
  std::array<std::uint8_t, 16> attempt{};

  friend bool operator==(const QuickChatRetryIdentity&, const QuickChatRetryIdentity&) = default;
};

struct RendererSession {
  std::string session_id;
  std::uint64_t renderer_epoch = 0;
  std::uint64_t visibility_generation = 0;
  std::uint64_t hidden_generation = 0;
  bool hidden = true;
};

struct WidgetState {
  std::optional<RendererSession> session;
  std::set<std::string> views;
};

// The widget bookkeeping behind an asynchronous lock, which the widget code may hold across its waits.
struct QuickChatWidgetState {
  struct Cell {
    base::AsyncMutex lock;
    WidgetState state;
  };
  std::shared_ptr<Cell> cell = std::make_shared<Cell>();
};

// One agent as the Quick Chat page sees it.
struct QuickChatAgent {
  std::string id;
  std::string name;
  std::optional<std::string> emoji;
  std::optional<std::string> avatar_url;
  bool is_default = false;

  // Keys id, name, emoji, avatarUrl, isDefault; absent values are null.
  [[nodiscard]] nlohmann::ordered_json json() const;
  friend bool operator==(const QuickChatAgent&, const QuickChatAgent&) = default;
};

struct AgentCatalog {
  gateway_ws::AgentsListResult list;
  std::vector<QuickChatAgent> agents;
};

struct SelectedAgent {
  QuickChatAgent agent;
  gateway_ws::AgentsListResult list;
};

// Injected by tests: the limit of one reply recovery. (The agents cache is aged with the connection's clock,
// `gateway_ws::ConnectionTimings::now`, which also stamps its entries.)
struct QuickChatTimings {
  Clock::duration recovery_limit = std::chrono::seconds(15);
};

// The web view a page command came from.
struct Caller {
  std::string webview;
  std::string window;
};

class QuickChatState {
 public:
  // Stops the program when the built-in accelerator does not parse.
  explicit QuickChatState(bool shortcut_supported, QuickChatTimings timings = {});

  // ---- shortcut and visibility ----
  [[nodiscard]] bool shortcut_supported() const { return inner_->shortcut_supported; }
  [[nodiscard]] std::expected<ActiveShortcut, std::string> active_shortcut() const;
  [[nodiscard]] bool matches_shortcut(const app_framework::Hotkey& hotkey) const;
  void set_active_shortcut(std::string accelerator, app_framework::Hotkey hotkey, bool registered) const;
  void set_shortcut_registered() const;
  // Atomic exchange; the value before.
  bool exchange_hide_requested(bool value) const { return inner_->hide_requested.exchange(value); }
  [[nodiscard]] bool hide_requested() const { return inner_->hide_requested.load(); }
  [[nodiscard]] const QuickChatWidgetState& widgets() const { return inner_->widgets; }

  // ---- the send-retry record ----
  std::expected<QuickChatRetryIdentity, std::string> begin_send(std::string_view message, std::string_view agent_id,
                                                                std::string_view scope, std::string_view main_key,
                                                                GatewayGeneration generation) const;
  // Runs `change(QuickChatRetryIdentity&)` on the stored record while it still belongs to `mine`'s attempt; the
  // change may answer a value or its own sentence.
  template <class F>
  auto update_retry(const QuickChatRetryIdentity& mine, F&& change) const;
  void clear_send_retry(const QuickChatRetryIdentity& mine) const;
  // A copy of the record (tests and diagnostics).
  [[nodiscard]] std::optional<QuickChatRetryIdentity> send_retry() const;

  // ---- agents ----
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> selected_agent_id() const;
  base::Awaitable<std::expected<AgentCatalog, std::string>> agent_catalog(const GatewayClient& gateway) const;
  base::Awaitable<std::expected<SelectedAgent, std::string>> selected_agent(const GatewayClient& gateway,
                                                                            bool strict) const;
  base::Awaitable<std::expected<QuickChatAgent, std::string>> select_agent(const GatewayClient& gateway,
                                                                           std::string agent_id) const;
  // The agent list from the connection's cache while it is of this generation and younger than 60 whole
  // seconds, else from the gateway (and cached).
  base::Awaitable<std::expected<gateway_ws::AgentsListResult, std::string>> agents_list(
      const GatewayClient& gateway) const;

  // ---- send and recovery ----
  base::Awaitable<std::expected<ChatSendResult, std::string>> send(const GatewayClient& gateway,
                                                                   std::string message) const;
  // The reply's history messages, oldest first. Every wait ends by `deadline`.
  base::Awaitable<std::expected<std::vector<nlohmann::json>, std::string>> recover_reply(
      const GatewayClient& gateway, QuickChatRetryIdentity mine, ChatRoutingTarget target,
      Clock::time_point deadline) const;

  // Tests only: what a holder that failed leaves behind.
  void poison_retry_for_test() const { inner_->retry_mutex.poison_for_test(); }
  void poison_selection_for_test() const { inner_->selection_mutex.poison_for_test(); }

 private:
  struct Inner {
    bool shortcut_supported = false;
    QuickChatTimings timings;
    gateway_ws::PoisonMutex selection_mutex;
    std::optional<std::string> selected_agent_id;
    gateway_ws::PoisonMutex shortcut_mutex;
    ActiveShortcut shortcut;
    std::atomic<bool> hide_requested{true};
    gateway_ws::PoisonMutex retry_mutex;
    std::optional<QuickChatRetryIdentity> send_retry;
    QuickChatWidgetState widgets;
  };
  // Step 3 of a send: the record of this message and generation that already holds an accepted result, taken
  // over by a fresh attempt.
  std::expected<std::optional<std::pair<QuickChatRetryIdentity, ChatSendResult>>, std::string> take_completed(
      std::string_view message, GatewayGeneration generation) const;
  base::Awaitable<std::expected<ChatSendResult, std::string>> finish_with_recovery(const GatewayClient& gateway,
                                                                                   QuickChatRetryIdentity mine,
                                                                                   ChatSendResult result) const;

  std::shared_ptr<Inner> inner_;
};

// ---- pure parts --------------------------------------------------------------------------------------------------

// Unicode white space trimmed from both ends; nothing when absent or blank.
std::optional<std::string> non_empty(std::optional<std::string_view> text);
std::expected<std::vector<QuickChatAgent>, std::string> build_agents(const gateway_ws::AgentsListResult& list);
std::expected<QuickChatAgent, std::string> resolve_selected_agent(const std::optional<std::string>& selected,
                                                                  const std::vector<QuickChatAgent>& catalog,
                                                                  bool strict);
// Whether a cached agent list may answer: same generation, and younger than 60 whole seconds at `now`.
bool agents_cache_fresh(const gateway_ws::AgentsCacheEntry& entry, GatewayGeneration generation,
                        Clock::time_point now);

// ---- page command bodies ----------------------------------------------------------------------------------------

std::expected<void, std::string> require_quickchat_webview(const Caller& caller);
// Sets the hide-requested flag and asks the Quick Chat page to hide; a failed emit is ignored.
void request_hide(const QuickChatState& state, gateway_ws::ConnectionHost& host);

base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_send(const QuickChatState& state,
                                                                                   const GatewayClient& gateway,
                                                                                   Caller caller,
                                                                                   std::string message);
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_agents(const QuickChatState& state,
                                                                                     const GatewayClient& gateway,
                                                                                     Caller caller);
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_select_agent(
    const QuickChatState& state, const GatewayClient& gateway, Caller caller, std::string agent_id);
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_identity(const QuickChatState& state,
                                                                                       const GatewayClient& gateway,
                                                                                       Caller caller);
base::Awaitable<std::expected<nlohmann::ordered_json, std::string>> quickchat_refresh_widget_surface(
    const GatewayClient& gateway, Caller caller, GatewayGeneration generation, std::string observed_url);

// ---- template definitions ----------------------------------------------------------------------------------------

template <class F>
auto QuickChatState::update_retry(const QuickChatRetryIdentity& mine, F&& change) const {
  using R = std::invoke_result_t<F&, QuickChatRetryIdentity&>;
  using Out = typename gateway_ws::detail::Flatten<R>::type;
  auto guard = inner_->retry_mutex.lock();
  if (guard.poisoned()) return Out(std::unexpected(std::string(kRetryUnavailable)));
  auto& stored = inner_->send_retry;
  if (!stored || stored->attempt != mine.attempt) return Out(std::unexpected(std::string(kRetryReplaced)));
  auto bound = [&] { return change(*stored); };
  return gateway_ws::detail::Flatten<R>::run(bound);
}

}  // namespace quickchat
