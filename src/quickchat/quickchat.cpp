/*
 * Serves the Quick Chat window: lists the gateway's agents, remembers which one is selected, sends
 * a message and then reads its reply back out of the chat history. The page commands at the end
 * check the caller and pass the work to QuickChatState, which keeps shortcut, selection and
 * pending send under separate locks. A send pins the gateway generation first and checks it again
 * before storing what came back. The pending send outlives a failed attempt, so repeating the same
 * message resumes it; a resumed send draws a fresh attempt token, and a holder of an older token
 * can no longer clear the record.
 */
#include "quickchat/quickchat.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <base/encoding.hpp>
#include <base/text.hpp>

#include "quickchat/recovery.hpp"

namespace quickchat {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Ends in a space because finish_with_recovery appends the reason to it. The promise in the
// sentence holds because the accepted result is still in the retry record when this is answered.
constexpr std::string_view kNotRecovered =
    "The message completed, but its reply could not be recovered. Retry to load the reply without sending again. ";

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Without its dashes a UUID is 32 hex digits, which decode to the 16 bytes of an attempt token.
// The token tells apart two attempts at the same message, which share one idempotency key.
std::array<std::uint8_t, 16> new_attempt() {
  std::string text = base::uuid_v4();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  auto bytes = base::hex_decode(text);
  std::array<std::uint8_t, 16> out{};
  if (bytes && bytes->size() == out.size()) std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

// ---- pure parts --------------------------------------------------------------------------------------------------

ordered_json QuickChatAgent::json() const {
  ordered_json out = ordered_json::object();
  out["id"] = id;
  out["name"] = name;
  out["emoji"] = emoji ? ordered_json(*emoji) : ordered_json(nullptr);
  out["avatarUrl"] = avatar_url ? ordered_json(*avatar_url) : ordered_json(nullptr);
  out["isDefault"] = is_default;
  return out;
}

// Treats absent and blank text alike, so callers can fall through to their next choice; what it
// returns is trimmed.
std::optional<std::string> non_empty(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<std::vector<QuickChatAgent>, std::string> build_agents(const gateway_ws::AgentsListResult& list) {
  std::vector<QuickChatAgent> agents;
  for (const auto& summary : list.agents) {
    // System agents are dropped before the default is looked for, so a list whose default id names
    // one of them ends in kNoDefaultAgent.
    if (summary.kind && *summary.kind == "system") continue;
    QuickChatAgent agent;
    agent.id = summary.id;
    const auto* identity = summary.identity ? &*summary.identity : nullptr;
    // The name falls back from the identity's to the summary's to the id: an identity name of two
    // spaces and a summary name of "Helper" give "Helper", and with both blank the agent shows its
    // id.
    auto name = identity ? non_empty(identity->name) : std::nullopt;
    if (!name) name = non_empty(summary.name);
    agent.name = name.value_or(summary.id);
    if (identity) {
      agent.emoji = non_empty(identity->emoji);
      agent.avatar_url = non_empty(identity->avatar_url);
    }
    agent.is_default = summary.id == list.default_id;
    agents.push_back(std::move(agent));
  }
  // A catalogue without a default is refused as a whole, since resolve_selected_agent falls back
  // to the default whenever nothing is selected. An empty list fails here too.
  if (std::none_of(agents.begin(), agents.end(), [](const QuickChatAgent& a) { return a.is_default; })) {
    return fail(kNoDefaultAgent);
  }
  return agents;
}

std::expected<QuickChatAgent, std::string> resolve_selected_agent(const std::optional<std::string>& selected,
                                                                  const std::vector<QuickChatAgent>& catalog,
                                                                  bool strict) {
  // A selection missing from the catalogue is an error only when strict; otherwise the default
  // agent takes its place. Sending is strict, so a message does not go to an agent the user did
  // not pick, while showing the identity is not.
  if (selected) {
    auto found = std::find_if(catalog.begin(), catalog.end(), [&](const QuickChatAgent& a) { return a.id == *selected; });
    if (found != catalog.end()) return *found;
    if (strict) return fail("The selected agent is no longer available.");
  }
  auto fallback = std::find_if(catalog.begin(), catalog.end(), [](const QuickChatAgent& a) { return a.is_default; });
  if (fallback == catalog.end()) return fail(kNoDefaultAgent);
  return *fallback;
}

bool agents_cache_fresh(const gateway_ws::AgentsCacheEntry& entry, GatewayGeneration generation,
                        Clock::time_point now) {
  // Both conditions are needed: a young entry from an earlier generation is still stale. The age
  // is cut to whole seconds, so 59.9 seconds counts as 59 and is fresh, and 60 is not.
  return entry.generation == generation &&
         std::chrono::duration_cast<std::chrono::seconds>(now - entry.fetched).count() < 60;
}

std::expected<void, std::string> require_quickchat_webview(const Caller& caller) {
  // Both labels must match, so neither another webview inside the Quick Chat window nor a webview
  // of that name in another window passes.
  if (caller.webview != "quickchat" || caller.window != "quickchat") return fail(kNotQuickChatWebview);
  return {};
}

// The flag is raised before the event goes out, so a page woken by the event finds it already set.
// Both results are dropped: hiding is a request, and the caller learns nothing of its outcome.
void request_hide(const QuickChatState& state, gateway_ws::ConnectionHost& host) {
  (void)state.exchange_hide_requested(true);
  (void)host.emit_to(gateway_ws::kQuickChatWindow, kHideRequestedEvent, ordered_json(nullptr));
}

// ---- the record --------------------------------------------------------------------------------------------------

QuickChatState::QuickChatState(bool shortcut_supported, QuickChatTimings timings) : inner_(std::make_shared<Inner>()) {
  // The accelerator is a constant of the program, so a parse failure is a programming error and
  // ends the process. The shortcut starts as not registered, and matches_shortcut ignores it until
  // a registration is recorded.
  auto hotkey = app_framework::parse_accelerator(kDefaultAccelerator);
  if (!hotkey) {
    std::fputs("the built-in Quick Chat shortcut must be valid\n", stderr);
    std::abort();
  }
  inner_->shortcut_supported = shortcut_supported;
  inner_->timings = std::move(timings);
  inner_->shortcut = ActiveShortcut{std::string(kDefaultAccelerator), *hotkey, false};
}

std::expected<ActiveShortcut, std::string> QuickChatState::active_shortcut() const {
  auto guard = inner_->shortcut_mutex.lock();
  if (guard.poisoned()) return fail("Quick Chat shortcut state is unavailable.");
  return inner_->shortcut;
}

// An unavailable record counts as no match, so a key press is then ignored instead of reported as
// an error.
bool QuickChatState::matches_shortcut(const app_framework::Hotkey& hotkey) const {
  auto guard = inner_->shortcut_mutex.lock();
  if (guard.poisoned()) return false;
  return inner_->shortcut.registered && inner_->shortcut.hotkey == hotkey;
}

void QuickChatState::set_active_shortcut(std::string accelerator, app_framework::Hotkey hotkey,
                                         bool registered) const {
  auto guard = inner_->shortcut_mutex.lock();
  if (guard.poisoned()) return;
  // Accelerator, hotkey and registered flag are replaced together under the lock, so
  // matches_shortcut cannot pair a new hotkey with the old flag.
  inner_->shortcut = ActiveShortcut{std::move(accelerator), hotkey, registered};
}

void QuickChatState::set_shortcut_registered() const {
  auto guard = inner_->shortcut_mutex.lock();
  if (guard.poisoned()) return;
  inner_->shortcut.registered = true;
}

std::expected<QuickChatRetryIdentity, std::string> QuickChatState::begin_send(std::string_view message,
                                                                              std::string_view agent_id,
                                                                              std::string_view scope,
                                                                              std::string_view main_key,
                                                                              GatewayGeneration generation) const {
  auto guard = inner_->retry_mutex.lock();
  if (guard.poisoned()) return fail(kRetryUnavailable);
  auto& record = inner_->send_retry;
  // The same send means the same text, agent, scope, main key and generation. A change in one of
  // them makes it a new message with its own idempotency key.
  const bool same = record && record->message == message && record->agent_id == agent_id &&
                    record->scope == scope && record->main_key == main_key && record->generation == generation;
  if (same) {
    // A repeat keeps the idempotency key, session id and accepted result, and changes only the
    // attempt. If a first try of "hi" failed on the way, the second goes out under the same key,
    // while the first can no longer clear the record.
    record->attempt = new_attempt();
    return *record;
  }
  record = QuickChatRetryIdentity{std::string(message), std::string(agent_id), std::string(scope),
                                  std::string(main_key), base::uuid_v4(), std::nullopt, std::nullopt, generation,
                                  new_attempt()};
  return *record;
}

void QuickChatState::clear_send_retry(const QuickChatRetryIdentity& mine) const {
  auto guard = inner_->retry_mutex.lock();
  if (guard.poisoned()) return;
  // Only the attempt that still owns the record may remove it. If attempt A is overtaken by B on
  // the same message, a late clear from A finds B's token and leaves the record alone.
  if (inner_->send_retry && inner_->send_retry->attempt == mine.attempt) inner_->send_retry.reset();
}

std::optional<QuickChatRetryIdentity> QuickChatState::send_retry() const {
  auto guard = inner_->retry_mutex.lock();
  return inner_->send_retry;
}

std::expected<std::optional<std::pair<QuickChatRetryIdentity, ChatSendResult>>, std::string>
QuickChatState::take_completed(std::string_view message, GatewayGeneration generation) const {
  using Found = std::optional<std::pair<QuickChatRetryIdentity, ChatSendResult>>;
  auto guard = inner_->retry_mutex.lock();
  if (guard.poisoned()) return fail(kRetryUnavailable);
  auto& record = inner_->send_retry;
  // Finds a send that was accepted but whose reply has not been delivered. An empty answer is no
  // error: it tells send to take the ordinary path. The agent is not compared here, because
  // select_agent already drops a record that belongs to another agent.
  if (!record || record->generation != generation || record->message != message || !record->accepted_result) {
    return Found{};
  }
  // The token is renewed before the record is copied, so the caller's copy carries the new one and
  // an earlier recovery of the same send loses its ownership.
  record->attempt = new_attempt();
  return Found{std::pair{*record, *record->accepted_result}};
}

// None means that the default agent is in use, not that something failed; select_agent stores the
// default that way.
std::expected<std::optional<std::string>, std::string> QuickChatState::selected_agent_id() const {
  auto guard = inner_->selection_mutex.lock();
  if (guard.poisoned()) return fail(kSelectionUnavailable);
  return inner_->selected_agent_id;
}

// ---- agents ------------------------------------------------------------------------------------------------------

base::Awaitable<std::expected<gateway_ws::AgentsListResult, std::string>> QuickChatState::agents_list(
    const GatewayClient& gateway_ref) const {
  // The handle is copied before the first suspension, because the caller's object may be gone by
  // the time the coroutine resumes. The other coroutines here copy their reference arguments for
  // the same reason.
  const GatewayClient gateway = gateway_ref;
  // No catalogue is served while the gateway is not up, however fresh the cache.
  if (gateway.connection_state() != gateway_ws::ConnectionState::Up) {
    co_return fail(gateway_ws::kUnreachable);
  }
  const GatewayGeneration generation = gateway.generation();
  {
    auto& in = *gateway.inner();
    // The cached list is copied out in an inner scope so that the cache lock is released before
    // with_generation is called. The generation is checked once more there, as the connection may
    // have changed since the entry was read.
    std::optional<gateway_ws::AgentsListResult> cached;
    {
      auto agents = in.agents_cache_mutex.lock();
      if (agents.poisoned()) co_return fail("Gateway agent cache is unavailable.");
      if (in.agents_cache && agents_cache_fresh(*in.agents_cache, generation, in.timings.now())) {
        cached = in.agents_cache->result;
      }
    }
    if (cached) co_return gateway.with_generation(generation, [&] { return std::move(*cached); });
  }
  auto fetched = co_await gateway.agents_list(generation);
  co_return fetched;
}

base::Awaitable<std::expected<AgentCatalog, std::string>> QuickChatState::agent_catalog(
    const GatewayClient& gateway_ref) const {
  const GatewayClient gateway = gateway_ref;
  const auto self = *this;
  // Read before the wait, so that a catalogue fetched for one connection cannot prune the
  // selection after the gateway has moved to another.
  const GatewayGeneration generation = gateway.generation();
  auto list = co_await self.agents_list(gateway);
  if (!list) co_return std::unexpected(std::move(list.error()));
  auto agents = build_agents(*list);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  auto pruned = gateway.with_generation(generation, [&]() -> std::expected<void, std::string> {
    auto slot = self.inner_->selection_mutex.lock();
    if (slot.poisoned()) return fail(kSelectionUnavailable);
    auto& selected = self.inner_->selected_agent_id;
    // A selected agent that has left the catalogue is forgotten, which puts later calls back on
    // the default. Listing the agents therefore can change the selection.
    if (selected && std::none_of(agents->begin(), agents->end(),
                                 [&](const QuickChatAgent& a) { return a.id == *selected; })) {
      selected.reset();
    }
    return {};
  });
  if (!pruned) co_return std::unexpected(std::move(pruned.error()));
  co_return AgentCatalog{std::move(*list), std::move(*agents)};
}

base::Awaitable<std::expected<SelectedAgent, std::string>> QuickChatState::selected_agent(
    const GatewayClient& gateway_ref, bool strict) const {
  const GatewayClient gateway = gateway_ref;
  const auto self = *this;
  // Read before agent_catalog, which forgets a vanished selection. Read afterwards, a strict call
  // would see none and quietly use the default. With "b" selected and only the default "a" left, a
  // strict send fails once and tells the user; the next one finds no selection and goes to "a".
  auto selected = self.selected_agent_id();
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  auto catalog = co_await self.agent_catalog(gateway);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto agent = resolve_selected_agent(*selected, catalog->agents, strict);
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  co_return SelectedAgent{std::move(*agent), std::move(catalog->list)};
}

base::Awaitable<std::expected<QuickChatAgent, std::string>> QuickChatState::select_agent(
    const GatewayClient& gateway_ref, std::string agent_id) const {
  const GatewayClient gateway = gateway_ref;
  const auto self = *this;
  const std::string wanted(base::trim_white_space(agent_id));
  // Taken before the catalogue is fetched, so the choice is stored only if the connection it was
  // checked against is still the current one.
  const GatewayGeneration generation = gateway.generation();
  auto catalog = co_await self.agent_catalog(gateway);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto found = std::find_if(catalog->agents.begin(), catalog->agents.end(),
                            [&](const QuickChatAgent& a) { return a.id == wanted; });
  if (found == catalog->agents.end()) co_return std::unexpected("Unknown Quick Chat agent \"" + wanted + "\".");
  const QuickChatAgent chosen = *found;
  auto stored = gateway.with_generation(generation, [&]() -> std::expected<void, std::string> {
    auto slot = self.inner_->selection_mutex.lock();
    if (slot.poisoned()) return fail(kSelectionUnavailable);
    // Both locks are held before either record is changed, so an unavailable retry record leaves
    // the selection as it was. Code that needs both should take them in this order, selection
    // first, to avoid a deadlock.
    auto retry = self.inner_->retry_mutex.lock();
    if (retry.poisoned()) return fail(kRetryUnavailable);
    // A pending send to another agent is not the same send any more, accepted result included.
    if (self.inner_->send_retry && self.inner_->send_retry->agent_id != chosen.id) self.inner_->send_retry.reset();
    // The default is stored as none, not by its id, so the selection follows the gateway if it
    // later names another agent as its default.
    self.inner_->selected_agent_id = chosen.is_default ? std::nullopt : std::optional<std::string>(chosen.id);
    return {};
  });
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return chosen;
}

// ---- send and recovery -------------------------------------------------------------------------------------------

base::Awaitable<std::expected<ChatSendResult, std::string>> QuickChatState::send(const GatewayClient& gateway_ref,
                                                                                 std::string raw_message) const {
  const GatewayClient gateway = gateway_ref;
  const auto self = *this;
  // Trimmed before the record is compared, so "hi" and " hi " are one message and the second
  // resumes the first.
  const std::string message(base::trim_white_space(raw_message));
  if (message.empty()) co_return fail("Message cannot be empty.");
  const GatewayGeneration generation = gateway.generation();
  // The empty callable changes nothing; the call only checks that the generation just read is
  // current, before an earlier send is looked up under it.
  if (auto pinned = gateway.with_generation(generation, [] {}); !pinned) co_return std::unexpected(pinned.error());

  // Looked up before an agent is chosen: when the message was already accepted, only the recovery
  // of its reply runs again, and nothing is sent a second time.
  auto completed = self.take_completed(message, generation);
  if (!completed) co_return std::unexpected(std::move(completed.error()));
  if (*completed) {
    auto [mine, result] = std::move(**completed);
    auto finishing = self.finish_with_recovery(gateway, std::move(mine), std::move(result));
    auto finished = co_await std::move(finishing);
    co_return finished;
  }

  auto selected = co_await self.selected_agent(gateway, true);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  // The record is opened under the generation check, so a connection that changed while the
  // catalogue was loading leaves no record behind.
  auto opened = gateway.with_generation(generation, [&] {
    return self.begin_send(message, selected->agent.id, selected->list.scope, selected->list.main_key, generation);
  });
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const QuickChatRetryIdentity mine = std::move(*opened);

  // The request is built from the record, not from the fresh selection, so its routing matches
  // what a retry is compared with. When the call fails the record stays, and repeating the message
  // sends the same idempotency key.
  auto sending = gateway.chat_send(mine.generation, mine.scope, mine.main_key, mine.agent_id, message,
                                   mine.idempotency_key);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const bool accepted_ok = sent->status == "ok";
  // The accepted result is stored before the recovery starts. If the recovery then fails or times
  // out, take_completed finds it and the next try goes straight to the history. Other statuses
  // store nothing, but the generation is checked for them as well.
  auto kept = gateway.with_generation(generation, [&]() -> std::expected<void, std::string> {
    if (!accepted_ok) return {};
    return self.update_retry(mine, [&](QuickChatRetryIdentity& record) { record.accepted_result = *sent; });
  });
  if (!kept) co_return std::unexpected(std::move(kept.error()));
  if (accepted_ok) {
    auto finishing = self.finish_with_recovery(gateway, mine, std::move(*sent));
    auto finished = co_await std::move(finishing);
    co_return finished;
  }
  // The change is empty; the call is made for its refusal, so an attempt that was overtaken during
  // the wait answers an error instead of a result.
  auto owned = gateway.with_generation(generation, [&] { return self.update_retry(mine, [](QuickChatRetryIdentity&) {}); });
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  // A status other than "ok" is answered without a recovery and ends the record, so sending the
  // same text again gets a new idempotency key.
  self.clear_send_retry(mine);
  co_return std::move(*sent);
}

base::Awaitable<std::expected<ChatSendResult, std::string>> QuickChatState::finish_with_recovery(
    const GatewayClient& gateway_ref, QuickChatRetryIdentity mine, ChatSendResult result) const {
  const GatewayClient gateway = gateway_ref;
  const auto self = *this;
  // One start instant gives the recovery its own deadline and bounds the wait here: the recovery ends by itself
  // then, and anything it would still write is refused by the attempt check.
  const auto deadline = Clock::now() + self.inner_->timings.recovery_limit;
  auto recovering = self.recover_reply(gateway, mine, result.target, deadline);
  auto bounded = base::before_deadline(std::move(recovering), deadline);
  auto recovered = co_await std::move(bounded);
  // The outer result is missing when the deadline cut the wait off; the inner one carries the
  // recovery's own error. Both ways out skip clear_send_retry, which keeps the accepted result for
  // a retry.
  if (!recovered) co_return std::unexpected(std::string(kNotRecovered) + "Reply recovery timed out.");
  if (!*recovered) co_return std::unexpected(std::string(kNotRecovered) + recovered->error());
  result.recovered_messages = std::move(**recovered);

  // Ownership is checked again after the wait and before the record is cleared, so an overtaken
  // attempt does not answer messages for a send that another attempt now handles.
  auto owned = gateway.with_generation(mine.generation,
                                       [&] { return self.update_retry(mine, [](QuickChatRetryIdentity&) {}); });
  if (!owned) co_return std::unexpected(std::move(owned.error()));
  self.clear_send_retry(mine);
  co_return result;
}

base::Awaitable<std::expected<std::vector<json>, std::string>> QuickChatState::recover_reply(
    const GatewayClient& gateway_ref, QuickChatRetryIdentity mine, ChatRoutingTarget target,
    Clock::time_point deadline) const {
  const GatewayClient gateway = gateway_ref;
  const auto self = *this;
  // Keyed by the idempotency key, which stays the same across retries, so a later attempt looks
  // for the same send. The window itself is new each time, and the paging starts over.
  RecoveryWindow window(mine.idempotency_key);
  for (;;) {
    // The budget shrinks with each page because the deadline is fixed: with 10 seconds allowed and
    // 7 spent, the next request gets 3. Once the deadline has passed the budget is zero, not
    // negative.
    const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    gateway_ws::ChatHistoryRequest history{window.next_offset(), target.session_key, target.agent_id, deadline,
                                           mine.generation};
    auto fetching = gateway.request_with_budget<gateway_ws::ChatHistoryPage>(gateway_ws::GatewayRequest(history), left);
    auto bounded = base::before_deadline(std::move(fetching), deadline);
    auto page = co_await std::move(bounded);
    // The driver ends a request whose budget ran out with its own sentence; that is this deadline passing too.
    if (!page || (!*page && Clock::now() >= deadline)) {
      co_return fail("Reply recovery timed out waiting for Gateway history.");
    }
    if (!*page) {
      // The dispatch guard's refusal names the deadline and the owner in one sentence; the deadline was ruled out
      // above, so a moved generation is the cause and is answered as such.
      if (page->error() == gateway_ws::kRequestOwnerChanged) {
        if (auto current = gateway.with_generation(mine.generation, [] {}); !current) {
          co_return std::unexpected(std::move(current.error()));
        }
      }
      co_return std::unexpected(std::move(page->error()));
    }
    const gateway_ws::ChatHistoryPage& got = **page;

    if (auto current = gateway.with_generation(mine.generation, [] {}); !current) {
      co_return std::unexpected(std::move(current.error()));
    }
    // The page is checked against the record before the window may use it, so messages of another
    // session cannot end up in the reply.
    auto recorded = gateway.with_generation(mine.generation, [&] {
      return self.update_retry(mine, [&](QuickChatRetryIdentity& record) -> std::expected<void, std::string> {
        if (got.session_key != target.session_key || got.session_id.empty()) {
          return fail("Gateway history returned a different routing target.");
        }
        // The first page fixes the session and later pages must agree: "s1" followed by "s2" ends
        // the recovery. The id stays in the record, so a retry of the same send is held to "s1" as
        // well.
        if (!record.session_id) {
          record.session_id = got.session_id;
        } else if (*record.session_id != got.session_id) {
          return fail("The physical session changed during reply recovery.");
        }
        return {};
      });
    });
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));

    // There are three outcomes: an error ends the recovery, a value is the finished reply, and an
    // empty value means another page is needed, which the loop requests from the window's next
    // offset.
    auto step = window.take_page(got);
    if (!step) co_return std::unexpected(std::move(step.error()));
    if (*step) co_return std::move(**step);
  }
}

// ---- page command bodies ----------------------------------------------------------------------------------------

base::Awaitable<std::expected<ordered_json, std::string>> quickchat_send(const QuickChatState& state_ref,
                                                                         const GatewayClient& gateway_ref,
                                                                         Caller caller, std::string message) {
  const QuickChatState state = state_ref;
  const GatewayClient gateway = gateway_ref;
  // The caller is checked before the state is touched, so a refused call neither sends anything
  // nor alters the pending record. The other page commands keep the same order.
  if (auto allowed = require_quickchat_webview(caller); !allowed) co_return std::unexpected(allowed.error());
  auto sending = state.send(gateway, std::move(message));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return sent->body();
}

base::Awaitable<std::expected<ordered_json, std::string>> quickchat_agents(const QuickChatState& state_ref,
                                                                           const GatewayClient& gateway_ref,
                                                                           Caller caller) {
  const QuickChatState state = state_ref;
  const GatewayClient gateway = gateway_ref;
  if (auto allowed = require_quickchat_webview(caller); !allowed) co_return std::unexpected(allowed.error());
  // Goes through agent_catalog rather than agents_list, so the page gets the catalogue without
  // system agents, and a selection that no longer exists is dropped on the way.
  auto catalog = co_await state.agent_catalog(gateway);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  ordered_json out = ordered_json::array();
  for (const auto& agent : catalog->agents) out.push_back(agent.json());
  co_return out;
}

base::Awaitable<std::expected<ordered_json, std::string>> quickchat_select_agent(const QuickChatState& state_ref,
                                                                                 const GatewayClient& gateway_ref,
                                                                                 Caller caller, std::string agent_id) {
  const QuickChatState state = state_ref;
  const GatewayClient gateway = gateway_ref;
  if (auto allowed = require_quickchat_webview(caller); !allowed) co_return std::unexpected(allowed.error());
  auto choosing = state.select_agent(gateway, std::move(agent_id));
  auto chosen = co_await std::move(choosing);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // Answers the agent as the catalogue described it, so the page can show the new choice without
  // asking for the identity again.
  co_return chosen->json();
}

base::Awaitable<std::expected<ordered_json, std::string>> quickchat_identity(const QuickChatState& state_ref,
                                                                             const GatewayClient& gateway_ref,
                                                                             Caller caller) {
  const QuickChatState state = state_ref;
  const GatewayClient gateway = gateway_ref;
  if (auto allowed = require_quickchat_webview(caller); !allowed) co_return std::unexpected(allowed.error());
  // Not strict: when the selected agent has vanished the page shows the default, where a send
  // would be refused.
  auto selected = co_await state.selected_agent(gateway, false);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  co_return selected->agent.json();
}

base::Awaitable<std::expected<ordered_json, std::string>> quickchat_refresh_widget_surface(
    const GatewayClient& gateway_ref, Caller caller, GatewayGeneration generation, std::string observed_url) {
  const GatewayClient gateway = gateway_ref;
  if (auto allowed = require_quickchat_webview(caller); !allowed) co_return std::unexpected(allowed.error());
  // The generation comes from the page and is not read here, so the request stays tied to the
  // connection the page was using when it saw the URL.
  auto refreshing = gateway.refresh_canvas_surface(generation, std::move(observed_url));
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  co_return refreshed->json();
}

}  // namespace quickchat
