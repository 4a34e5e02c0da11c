/*
 * Holds one session to the configured gateway and passes the desktop's requests through it.
 * activate() starts run_driver, which copies the configuration, lets connect_and_serve run the
 * session until it ends, and then pauses, backs off or connects again. Callers put requests on a
 * bounded channel that the serve loop reads, and a guarded request is checked once more under
 * config_mutex as it is enqueued. The generation, raised by each set_configuration, ties requests
 * and published state to one configuration, so work begun under an older one is refused. Locks
 * nest in one order: route_publication, then config_mutex, then the agents cache, notice or
 * identity lock.
 */
#include "connection/gateway_client.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <base/encoding.hpp>
#include <base/text.hpp>
#include <base/url.hpp>
#include <fmt/format.h>
#include <gateway_client/tls.hpp>

#include "connection/connect_params.hpp"

namespace gateway_ws {

namespace {

namespace gs = gateway_client::session;
using nlohmann::json;
using gateway_client::GatewaySession;

// Ends the process when a mutex is found poisoned and the caller has no way to go on with state a
// throwing holder may have left half changed. The length goes in through "%.*s" because a
// string_view need not end in a null character.
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// The reconnect counter stays at this value once it gets there; one more increment would wrap to 0
// and start the backoff from the beginning.
constexpr std::uint32_t kMaxAttempt = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// ---- values -------------------------------------------------------------------------------------------------------

GatewayWsConfig::GatewayWsConfig(std::string url_, std::optional<std::string> token_,
                                 std::optional<std::string> password_, std::optional<std::string> tls_fingerprint_,
                                 bool remote_)
    : url(std::move(url_)),
      token(std::move(token_)),
      password(std::move(password_)),
      tls_fingerprint(std::move(tls_fingerprint_)),
      remote(remote_),
      device_identity_scope(url) {}

// Each copy of a configuration, such as the one run_driver takes for an attempt, wipes its own
// token and password when it is released.
GatewayWsConfig::~GatewayWsConfig() {
  if (token) wipe(*token);
  if (password) wipe(*password);
}

std::string_view method_name(DesktopMethod method) {
  switch (method) {
    case DesktopMethod::AgentsList: return "agents.list";
    case DesktopMethod::SessionsList: return "sessions.list";
    case DesktopMethod::ChatSend: return "chat.send";
    case DesktopMethod::SessionsCreate: return "sessions.create";
  }
  // Reached only by a value that matches no case. Without a default label, a compiler can warn
  // when a new enumerator is not handled above.
  return "agents.list";
}

// std::visit needs an overload for every alternative of the request, so a new kind of request does
// not compile until it is given its method name here and its parameters in request_params.
std::string_view method_name(const GatewayRequest& request) {
  struct Visitor {
    std::string_view operator()(const AgentsListRequest&) const { return "agents.list"; }
    std::string_view operator()(const DesktopRequest& r) const { return method_name(r.method); }
    std::string_view operator()(const ChatSendRequest&) const { return "chat.send"; }
    std::string_view operator()(const PluginSurfaceRequest&) const { return "plugin.surface.refresh"; }
    std::string_view operator()(const ChatHistoryRequest&) const { return "chat.history"; }
    std::string_view operator()(const SuspendPrepareRequest&) const { return "gateway.suspend.prepare"; }
    std::string_view operator()(const SuspendResumeRequest&) const { return "gateway.suspend.resume"; }
  };
  return std::visit(Visitor{}, request);
}

std::expected<json, std::string> request_params(const GatewayRequest& request) {
  struct Visitor {
    std::expected<json, std::string> operator()(const AgentsListRequest&) const { return json::object(); }
    std::expected<json, std::string> operator()(const DesktopRequest& r) const { return r.params; }
    std::expected<json, std::string> operator()(const ChatSendRequest& r) const {
      const auto& p = r.params;
      // The JSON writer refuses text that is not UTF-8; say so here instead of failing inside the socket's writer.
      for (const std::string* text : {&p.session_key, &p.message, &p.idempotency_key}) {
        if (!base::is_valid_utf8(*text)) return std::unexpected(std::string("Could not encode chat.send: invalid UTF-8"));
      }
      if (p.agent_id && !base::is_valid_utf8(*p.agent_id)) {
        return std::unexpected(std::string("Could not encode chat.send: invalid UTF-8"));
      }
      // A braced list whose elements are all pairs starting with a string becomes a JSON object,
      // not an array.
      json params{{"sessionKey", p.session_key}, {"message", p.message}, {"idempotencyKey", p.idempotency_key}};
      // Without an agent the key is left out, whereas the send-prepared event of the serve loop
      // carries an explicit null.
      if (p.agent_id) params["agentId"] = *p.agent_id;
      return params;
    }
    std::expected<json, std::string> operator()(const PluginSurfaceRequest& r) const {
      return json{{"surface", "canvas"}, {"observedUrl", r.observed_url}};
    }
    std::expected<json, std::string> operator()(const ChatHistoryRequest& r) const {
      // One page of history is bounded three ways: 200 entries, 262144 bytes (256 KiB) and 65536
      // characters. The agent and the offset are left out when absent, not sent as null.
      json params{{"sessionKey", r.session_key}, {"limit", 200}, {"maxBytes", 262144}, {"maxChars", 65536}};
      if (r.agent_id) params["agentId"] = *r.agent_id;
      if (r.offset) params["offset"] = *r.offset;
      return params;
    }
    std::expected<json, std::string> operator()(const SuspendPrepareRequest& r) const {
      return json{{"requestId", r.request_id}};
    }
    std::expected<json, std::string> operator()(const SuspendResumeRequest& r) const {
      return json{{"suspensionId", r.suspension_id}};
    }
  };
  return std::visit(Visitor{}, request);
}

bool is_loopback_ws_url(std::string_view url) {
  auto parsed = base::Url::parse(url);
  if (!parsed) return false;
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss") return false;
  auto host = parsed->host();
  if (!host || host->empty()) return false;
  if (host->size() == 9 && base::equals_ignore_ascii_case(*host, "localhost")) return true;
  if (auto v4 = parsed->ipv4()) return (*v4 >> 24) == 127;
  if (auto v6 = parsed->ipv6()) return *v6 == base::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

// Takes the first of two settings that holds a usable colour. A preference that is missing, not a
// string or badly formed does not end the search; the seam colour is tried next, and nothing is
// returned when neither fits.
std::optional<std::string> gateway_user_accent(const json& config_payload) {
  for (const char* pointer : {"/config/ui/prefs/accent", "/config/ui/seamColor"}) {
    const json::json_pointer at(pointer);
    // Needed before at(), which throws for a path that does not exist.
    if (!config_payload.contains(at)) continue;
    const auto& value = config_payload.at(at);
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    // Only the long form passes, a "#" and six hexadecimal digits: "#1a2B3c" has 7 characters and
    // is returned with its letter case kept, "#fff" has 4 and is skipped.
    if (text.size() != 7 || text[0] != '#') continue;
    const bool hex = std::all_of(text.begin() + 1, text.end(),
                                 [](char c) { return base::hex_digit_value(static_cast<unsigned char>(c)) >= 0; });
    if (hex) return text;
  }
  return std::nullopt;
}

// ---- the client ---------------------------------------------------------------------------------------------------

GatewayClient::GatewayClient(std::shared_ptr<ConnectionHost> host, ConnectionTimings timings)
    : inner_(std::make_shared<GatewayClientInner>(std::move(host), std::move(timings))) {}

PoisonMutex& GatewayClient::config_mutex() const { return inner_->config_mutex; }
// Gives a bare reference, so the caller must hold config_mutex for as long as it uses it.
ConfigState& GatewayClient::config_data() const { return inner_->config; }

GatewayGeneration GatewayClient::generation() const { return inner_->generation.load(); }
ConnectionState GatewayClient::connection_state() const { return inner_->connection_state.load(); }
bool GatewayClient::paused() const { return inner_->paused.load(); }
void GatewayClient::set_desktop_demand(bool on) const { inner_->desktop_demand.exchange(on); }
// Sleep demand is a count, not a switch like the desktop demand, so overlapping holders do not
// cancel one another; each raise needs its own lower. Neither call wakes an idle driver, which
// notices the new demand on its next idle_poll pass.
void GatewayClient::raise_sleep_demand() const { inner_->sleep_demand.fetch_add(1); }
void GatewayClient::lower_sleep_demand() const {
  // A failed exchange reloads `current`, so the loop body can be empty and the test against 0 is
  // made on the fresh value each time. A surplus call leaves the count at 0 instead of taking it
  // below.
  auto current = inner_->sleep_demand.load();
  while (current > 0 && !inner_->sleep_demand.compare_exchange_weak(current, current - 1)) {
  }
}
const base::Notify& GatewayClient::wake() const { return inner_->wake; }

// One reason is enough to keep a session: the Quick Chat window, the desktop panel, a remote
// configuration or the sleep bridge. A remote gateway therefore stays connected by itself, while a
// local one is connected only while somebody needs it. Takes config_mutex, so it must be called
// without that lock.
bool GatewayClient::driver_has_demand() const {
  if (inner_->host->window_exists(kQuickChatWindow)) return true;
  if (inner_->desktop_demand.load()) return true;
  {
    auto guard = inner_->config_mutex.lock();
    if (guard.poisoned()) fatal("gateway config mutex poisoned");
    if (inner_->config.configuration && inner_->config.configuration->remote) return true;
  }
  return inner_->sleep_demand.load() > 0;
}

// Publishes a state and its notice for one generation. The change and the event's contents are
// settled under config_mutex, while the event is sent and the host is told only after the lock is
// released.
void GatewayClient::set_connection_state_for_generation(ConnectionState state, std::optional<std::string> notice,
                                                        GatewayGeneration generation) const {
  auto& in = *inner_;
  std::optional<GatewayStateEvent> event;
  {
    auto guard = in.config_mutex.lock();
    // A report about a replaced configuration changes nothing, but waiters are still woken so that
    // they look at the generation again and find theirs gone.
    if (guard.poisoned() || generation != in.generation.load()) {
      in.wake.notify_all();
      return;
    }
    // What belongs to a live session goes when the state is anything but up. For up it must stay,
    // since connect_and_serve stores it just before it publishes that state.
    if (state != ConnectionState::Up) {
      in.config.native_control.reset();
      {
        auto agents = in.agents_cache_mutex.lock();
        if (agents.poisoned()) fatal("gateway agents cache mutex poisoned");
        in.agents_cache.reset();
      }
      in.config.canvas_surface_url.reset();
      in.config.accent.reset();
    }
    bool notice_changed = false;
    {
      auto notice_guard = in.notice_mutex.lock();
      if (notice_guard.poisoned()) fatal("gateway connection notice mutex poisoned");
      // An idle driver reports "down" on each poll; comparing state and notice with the stored
      // ones keeps the page from receiving the same event every time.
      notice_changed = in.notice != notice;
      if (notice_changed) in.notice = notice;
    }
    const auto old = in.connection_state.exchange(state);
    if (old != state || notice_changed) {
      event = GatewayStateEvent{state, generation, notice, in.config.canvas_surface_url, in.config.accent};
    }
  }
  in.wake.notify_all();
  if (event) (void)in.host->emit_to(kQuickChatWindow, kGatewayStateEvent, event->json());
  // The posted closure owns the host, so it may run after this client is gone. It is posted even
  // when no event was due.
  auto host = in.host;
  (void)host->post_main([host, generation] { host->state_recorded(generation); });
}

// State, generation, notice and surface are read under one hold of config_mutex, the lock under
// which set_configuration and set_connection_state_for_generation change them, so a snapshot does
// not mix two configurations.
GatewayStateEvent GatewayClient::state_event() const {
  auto& in = *inner_;
  auto guard = in.config_mutex.lock();
  if (guard.poisoned()) fatal("gateway config mutex poisoned");
  std::optional<std::string> notice;
  {
    auto notice_guard = in.notice_mutex.lock();
    if (notice_guard.poisoned()) fatal("gateway notice mutex poisoned");
    notice = in.notice;
  }
  return GatewayStateEvent{in.connection_state.load(), in.generation.load(), std::move(notice),
                           in.config.canvas_surface_url, in.config.accent};
}

std::expected<void, std::string> GatewayClient::emit_current_state(
    const std::function<std::expected<void, std::string>(std::string_view, const nlohmann::ordered_json&)>& emit)
    const {
  // state_event() has released its locks by the time `emit` runs, so the callback may call back
  // into the client.
  auto emitted = emit(kGatewayStateEvent, state_event().json());
  if (!emitted) return std::unexpected(fmt::format("Could not report Gateway connectivity: {}", emitted.error()));
  return {};
}

// Replaces the configuration and starts a new generation. Under the locks the old session's data
// is dropped and the state goes down; after that the page is told and the driver is sent a Resume.
// The new generation has to be in place before that Resume is queued, as the serve loop compares
// the two.
void GatewayClient::set_configuration(std::optional<GatewayWsConfig> configuration) const {
  auto& in = *inner_;
  GatewayGeneration fresh = 0;
  {
    auto route = in.route_publication.lock();
    if (route.poisoned()) fatal("gateway route publication mutex poisoned");
    auto guard = in.config_mutex.lock();
    if (guard.poisoned()) fatal("gateway config mutex poisoned");
    in.config.configuration = std::move(configuration);
    in.config.native_control.reset();
    in.wake.notify_all();
    // fetch_add returns the number before the increment: with 4 stored, the stored value becomes 5
    // and `fresh` is 5. Raising it under config_mutex means validate_request_dispatch either
    // enqueues before the change or sees the new number and refuses.
    fresh = in.generation.fetch_add(1) + 1;
    {
      auto agents = in.agents_cache_mutex.lock();
      if (agents.poisoned()) fatal("gateway agents cache mutex poisoned");
      in.agents_cache.reset();
    }
    in.config.canvas_surface_url.reset();
    // Set before the lock is released, so that no reader under the lock finds the new generation
    // together with the old session's "up".
    in.connection_state.store(ConnectionState::Down);
  }
  // A pause was a verdict on the previous configuration; the new one gets its own attempt.
  in.paused.store(false);
  // Also clears the old notice and the accent, which the locked block above leaves in place.
  set_connection_state_for_generation(ConnectionState::Down, std::nullopt, fresh);
  // Always, so the page learns the new generation even when the state was already "down".
  (void)in.host->emit_to(kQuickChatWindow, kGatewayStateEvent, state_event().json());
  // Gets the driver out of a session of the old configuration, out of a pause or out of a backoff.
  // The generation it carries lets a session already opened with the new configuration stay.
  offer_resume(ResumeCommand{fresh});
}

// Names no configuration, so the serve loop does not take it for the echo of a configuration
// change: an open session ends and the driver connects again.
void GatewayClient::resume_reconnect() const { offer_resume(ResumeCommand{}); }

void GatewayClient::offer_resume(ResumeCommand resume) const {
  auto guard = inner_->command_mutex.lock();
  if (guard.poisoned()) fatal("gateway command mutex poisoned");
  // Before activate() there is no driver to resume; it reads the configuration for itself when it
  // starts.
  if (!inner_->command_sender) return;
  (void)inner_->command_sender->try_send(DriverCommand(std::move(resume)));
}

// Returns a copy of the queue; copies share one channel, which is how activate() links callers and
// driver. Before activate() the caller gets the unreachable sentence instead of a queue nobody
// reads.
std::expected<base::Queue<DriverCommand>, std::string> GatewayClient::command_sender() const {
  auto guard = inner_->command_mutex.lock();
  if (guard.poisoned()) return std::unexpected(std::string("Gateway command queue is unavailable."));
  if (!inner_->command_sender) return std::unexpected(std::string(kUnreachable));
  return *inner_->command_sender;
}

CanvasSurfaceState GatewayClient::canvas_surface_state() const {
  auto guard = inner_->config_mutex.lock();
  if (guard.poisoned()) fatal("gateway config mutex poisoned");
  return CanvasSurfaceState{inner_->generation.load(), inner_->config.canvas_surface_url};
}

// The result of with_config_state is ignored: when it refuses the generation, the URL of a
// replaced session is simply not stored. An empty value clears the stored one.
void GatewayClient::set_canvas_surface_url(GatewayGeneration generation, std::optional<std::string> url) const {
  (void)with_config_state(generation, [&](ConfigState& state) { state.canvas_surface_url = std::move(url); });
}

// True only when the generation was accepted and the colour really changed, which is what the
// serve loop needs to decide on an event. Priming can ignore the result, because the "up" that
// follows carries the accent.
bool GatewayClient::set_user_accent(GatewayGeneration generation, std::optional<std::string> accent) const {
  auto changed = with_config_state(generation, [&](ConfigState& state) {
    if (state.accent == accent) return false;
    state.accent = std::move(accent);
    return true;
  });
  return changed && *changed;
}

// The cache lock is taken inside the config lock, the same order as in the two places that clear
// the cache. The entry is stamped with the time and the generation so that readers can judge its
// age and origin.
std::expected<void, std::string> GatewayClient::cache_agents(GatewayGeneration generation,
                                                             AgentsListResult result) const {
  return with_config_state(generation, [&](ConfigState&) -> std::expected<void, std::string> {
    auto agents = inner_->agents_cache_mutex.lock();
    if (agents.poisoned()) return std::unexpected(std::string("Gateway agent cache is unavailable."));
    inner_->agents_cache = AgentsCacheEntry{std::move(result), inner_->timings.now(), generation};
    return {};
  });
}

// Returns the entry whatever its age or generation; the caller has to compare both before using
// it. A poisoned lock counts as an empty cache, since the list can be fetched again.
std::optional<AgentsCacheEntry> GatewayClient::cached_agents() const {
  auto agents = inner_->agents_cache_mutex.lock();
  if (agents.poisoned()) return std::nullopt;
  return inner_->agents_cache;
}

std::optional<NativeControlSession> GatewayClient::native_control_session() const {
  auto guard = inner_->config_mutex.lock();
  if (guard.poisoned()) return std::nullopt;
  return inner_->config.native_control;
}

std::expected<ChosenIdentity, std::string> GatewayClient::identity_and_auth(
    const GatewayWsConfig& configuration) const {
  // The URL matters beyond the address: a stored device token is chosen only if it is bound to
  // exactly this URL, ahead of the password and the token.
  return inner_->identity.identity_and_auth(inner_->host->config_dir(), configuration.url, configuration.token,
                                            configuration.password);
}

std::expected<void, std::string> GatewayClient::update_identity(const GatewayWsConfig& configuration,
                                                                const IdentityChange& change) const {
  return inner_->identity.update_identity(configuration.url, change);
}

// ---- requests of the desktop's own callers -------------------------------------------------------------------------

base::Awaitable<std::expected<AgentsListResult, std::string>> GatewayClient::agents_list(
    GatewayGeneration generation) const {
  GatewayRequest request_kind(AgentsListRequest{});
  auto list = co_await request<AgentsListResult>(std::move(request_kind));
  if (!list) co_return std::unexpected(std::move(list.error()));
  // The empty callback makes this a pure check: the configuration may have been replaced while the
  // reply was on its way, and a list from the old gateway must be neither cached nor returned.
  auto current = with_generation(generation, [] {});
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The cache gets a copy, because the list itself is moved out to the caller below.
  auto cached = cache_agents(generation, *list);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  co_return std::move(*list);
}

base::Awaitable<std::expected<ChatSendResult, std::string>> GatewayClient::chat_send(
    GatewayGeneration generation, std::string scope, std::string main_key, std::string agent_id, std::string message,
    std::string idempotency_key) const {
  // Checked before any work, so a stale caller is refused without a message being queued.
  auto current = with_generation(generation, [] {});
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto target = routing_target(scope, agent_id, main_key);
  // The message is moved, but the key is copied because the acknowledgement is compared with it
  // below; the target is copied too, as it goes back in the result.
  ChatSendRequest send{ChatSendParams{target.session_key, std::move(message), idempotency_key, target.agent_id},
                       generation};
  GatewayRequest request_kind(std::move(send));
  auto ack = co_await request<ChatSendAck>(std::move(request_kind));
  if (!ack) co_return std::unexpected(std::move(ack.error()));
  // A reply that arrived is not yet an accepted message: the acknowledgement's own content can
  // still turn it into an error.
  auto judged = classify_chat_ack(*ack);
  if (!judged) co_return std::unexpected(std::move(judged.error()));
  // The idempotency key doubles as the run id that was announced to the page. Another id in the
  // acknowledgement would leave the page waiting for events of a run that does not exist for it.
  if (ack->run_id != idempotency_key) {
    co_return std::unexpected(std::string("Gateway acknowledged a different Quick Chat run."));
  }
  auto still = with_generation(generation, [] {});
  if (!still) co_return std::unexpected(std::move(still.error()));
  co_return ChatSendResult{std::move(target), ack->run_id, ack->status, std::nullopt, generation};
}

base::Awaitable<std::expected<CanvasSurfaceState, std::string>> GatewayClient::refresh_canvas_surface(
    GatewayGeneration generation, std::string observed_url) const {
  // The caller must have seen the surface as it is now, both generation and URL. Otherwise
  // somebody has already replaced it and there is nothing left for this call to refresh.
  const auto state = canvas_surface_state();
  if (state.gateway_generation != generation || !state.canvas_surface_url ||
      *state.canvas_surface_url != observed_url) {
    co_return std::unexpected(std::string("Gateway Canvas surface generation changed before refresh."));
  }
  GatewayRequest request_kind(PluginSurfaceRequest{observed_url, generation});
  auto reply = co_await request<PluginSurfaceRefreshResponse>(std::move(request_kind));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::string fresh;
  if (reply->plugin_surface_urls) {
    auto found = reply->plugin_surface_urls->find("canvas");
    // A blank URL is trimmed to nothing and so counts as missing.
    if (found != reply->plugin_surface_urls->end()) fresh = std::string(base::trim_white_space(found->second));
  }
  if (fresh.empty()) co_return std::unexpected(std::string("Gateway did not return a refreshed Canvas surface."));
  // Works as compare and swap: the new URL is stored only if the one the caller observed is still
  // in place. If two refreshes both start from A and the first stores B, the second finds B
  // instead of A and reports a change without overwriting it.
  co_return with_config_state(generation,
                              [&](ConfigState& config) -> std::expected<CanvasSurfaceState, std::string> {
                                if (!config.canvas_surface_url || *config.canvas_surface_url != observed_url) {
                                  return std::unexpected(std::string("Gateway Canvas surface changed during refresh."));
                                }
                                config.canvas_surface_url = fresh;
                                return CanvasSurfaceState{generation, fresh};
                              });
}

// The last check before a guarded request goes out. `enqueue` runs while config_mutex is held, so
// set_configuration cannot slip in between the check and the enqueue; for the same reason
// `enqueue` must not take that lock. It has run exactly when the function returns without an
// error.
std::expected<void, std::string> validate_request_dispatch(const GatewayClient& client, const DispatchGuardData& data,
                                                           const std::function<void()>& enqueue) {
  auto& in = *client.inner();
  auto guard = in.config_mutex.lock();
  if (guard.poisoned()) return std::unexpected(std::string("Gateway route is unavailable."));
  const auto& configuration = in.config.configuration;
  if (!configuration) {
    return std::unexpected(std::string("Gateway route changed before dispatch; refresh before trying again."));
  }
  // Three numbers must agree: the configuration in force, the request's and the session's. With a
  // request and session of 5 and a current generation of 6 the request is refused, as it is when a
  // request of 5 meets a session of 6.
  const bool current =
      in.generation.load() == data.request_generation && data.request_generation == data.session_generation;
  // Suspend requests act on this machine, so they need more: a local loopback gateway with the
  // very URL the route was taken from. They are judged first so that the caller gets the sleep
  // sentence and not the general one.
  if (data.sleep_route) {
    if (configuration->remote || configuration->url != data.sleep_route->url ||
        !is_loopback_ws_url(configuration->url) || !current) {
      return std::unexpected(std::string("Gateway sleep route changed; lease will self-expire."));
    }
  }
  // The comparison is strict: at exactly the deadline the request is already too late.
  if (!current || !(Clock::now() < data.deadline)) {
    return std::unexpected(std::string(kRequestOwnerChanged));
  }
  enqueue();
  return {};
}

// ---- the desktop panel's and the sleep bridge's routes -----------------------------------------------------------

std::pair<GatewayGeneration, bool> GatewayClient::desktop_state() const {
  // Both values are read under the lock, so an "up" returned here belongs to the generation beside
  // it.
  auto guard = inner_->config_mutex.lock();
  if (guard.poisoned()) fatal("gateway config mutex poisoned");
  return {inner_->generation.load(), inner_->connection_state.load() == ConnectionState::Up};
}

// Sends one panel request and returns the raw payload. The route is checked before queueing and
// again after the reply; for chat.send the acknowledgement is also read and judged, but what the
// panel receives is still the payload as it came.
base::Awaitable<std::expected<json, std::string>> GatewayClient::desktop_request(GatewayGeneration generation,
                                                                                 DesktopMethod method,
                                                                                 json params) const {
  auto before = with_desktop_route(
      generation, [](const std::optional<GatewayWsConfig>& configuration) -> std::expected<void, std::string> {
        if (!configuration) return std::unexpected(std::string("Select a Gateway in the desktop app first."));
        return {};
      });
  if (!before) co_return std::unexpected(std::move(before.error()));
  GatewayRequest request_kind(DesktopRequest{method, std::move(params), generation});
  // Taken as it came, so a payload that repeats a key does not end the session; only the acknowledgement below is
  // read as a record.
  auto reply = co_await request<RawReply>(std::move(request_kind));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The gateway may have carried the request out, but its answer belongs to a configuration the panel no longer
  // shows.
  auto after = with_desktop_route(generation, [](const std::optional<GatewayWsConfig>&) {});
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (method == DesktopMethod::ChatSend) {
    auto ack = read_payload<ChatSendAck>(reply->value, reply->repeats);
    if (!ack) co_return std::unexpected(fmt::format("Invalid chat.send response: {}", ack.error()));
    auto judged = classify_chat_ack(*ack);
    if (!judged) co_return std::unexpected(std::move(judged.error()));
  }
  co_return std::move(reply->value);
}

// The route is a snapshot of URL and generation. Both are compared again while waiting for the
// connection and at dispatch, so a route kept across a configuration change stops working.
std::optional<GatewaySleepRoute> GatewayClient::sleep_route() const {
  auto guard = inner_->config_mutex.lock();
  if (guard.poisoned()) fatal("gateway config mutex poisoned");
  const auto& configuration = inner_->config.configuration;
  // A remote gateway reached through a local tunnel is not this machine's to put to sleep.
  if (!configuration || configuration->remote || !is_loopback_ws_url(configuration->url)) return std::nullopt;
  return GatewaySleepRoute{configuration->url, inner_->generation.load()};
}

// Looks every 25 ms until the session is up or the route is no longer the current one. It sets no
// time limit and raises no demand itself: a local gateway is connected only while
// driver_has_demand() is true, so the caller must hold sleep demand and bound the wait.
base::Awaitable<std::expected<void, std::string>> GatewayClient::wait_for_sleep_connection(
    GatewaySleepRoute route) const {
  for (;;) {
    auto current = sleep_route();
    if (!current || current->generation != route.generation || current->url != route.url) {
      co_return std::unexpected(std::string(kSleepRouteChanged));
    }
    if (connection_state() == ConnectionState::Up) co_return std::expected<void, std::string>{};
    co_await base::sleep_for(std::chrono::milliseconds(25));
  }
}

// ---- dashboard control authentication ------------------------------------------------------------------------------

namespace {

constexpr std::string_view kNativeConfigUnavailable = "Gateway configuration unavailable.";
constexpr std::string_view kInvalidNativeAddress = "Invalid native Gateway address.";

// get_ref gives the string stored inside the JSON value, so the real buffer is zeroed and not a
// copy. It covers the top-level strings of the object.
void wipe_strings(json& object) {
  for (auto& item : object.items()) {
    if (item.value().is_string()) wipe(item.value().get_ref<std::string&>());
  }
}

}  // namespace

// Signs the dashboard's connect challenge with the desktop's identity. config_mutex is held from
// the checks through to the signature, so the configuration, the state and the accepted session
// cannot change in between; the identity lock is taken inside it.
std::expected<json, std::string> GatewayClient::native_control_auth(
    GatewayGeneration generation, const base::Url& document_address,
    const gateway_control_auth::Challenge& challenge) const {
  using gateway_control_auth::Challenge;
  // Needs no shared state, so a malformed challenge is turned away before any lock is taken.
  if (auto valid = Challenge::validate(challenge); !valid) return std::unexpected(std::move(valid.error()));
  auto& in = *inner_;
  auto guard = in.config_mutex.lock();
  if (guard.poisoned()) return std::unexpected(std::string(kNativeConfigUnavailable));
  const auto& configuration = in.config.configuration;
  if (!configuration) return std::unexpected(std::string("Connect the native app to this Gateway first."));
  auto gateway = base::Url::parse(configuration->url);
  if (!gateway) return std::unexpected(std::string(kInvalidNativeAddress));
  auto dashboard = gateway_control_auth::dashboard_address(*gateway);
  if (!dashboard) return std::unexpected(std::move(dashboard.error()));
  // Only the configured remote gateway's own dashboard, of the session in force now, gets a signature.
  if (generation != in.generation.load() || in.connection_state.load() != ConnectionState::Up ||
      !configuration->remote || !gateway_control_auth::document_at_dashboard(document_address, *dashboard)) {
    return std::unexpected(std::string("The native Gateway connection changed. Reconnect the dashboard."));
  }
  const auto& session = in.config.native_control;
  if (!session) return std::unexpected(std::string(gateway_control_auth::kNotAccepted));
  // The result has two layers: an empty outer value means the identity lock is poisoned or no
  // identity is loaded, while an error inside is the reason given by the credential choice or the
  // signing. Credential and key are read in one hold of the identity lock, so they come from the
  // same stored record.
  auto signed_answer = in.identity.with_store([&](const GatewayDeviceIdentityStore& store)
                                                  -> std::expected<json, std::string> {
    auto credential = session->current_auth(store, configuration->url);
    if (!credential) return std::unexpected(std::move(credential.error()));
    return gateway_control_auth::connect_auth(store.identity, *credential, session->scopes, challenge);
  });
  if (!signed_answer) return std::unexpected(std::string("Native identity unavailable."));
  return std::move(*signed_answer);
}

// Waits until the session of this generation is up. It gives up when the generation is replaced,
// or when the driver has paused, since a paused driver will not connect until it gets a Resume.
base::Awaitable<std::expected<void, std::string>> GatewayClient::wait_for_native_control_auth(
    GatewayGeneration generation) const {
  auto& in = *inner_;
  for (;;) {
    // Prepared before looking, so a change between the look and the wait still wakes us.
    auto waiter = in.wake.prepare();
    auto current = with_generation(generation, [] {});
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (in.connection_state.load() == ConnectionState::Up) co_return std::expected<void, std::string>{};
    if (!in.paused.load()) {
      auto woken = waiter.wait();
      co_await std::move(woken);
      continue;
    }
    std::optional<std::string> notice;
    {
      // A poisoned notice lock is no reason to end the process here; the general sentence below
      // serves instead.
      auto notice_guard = in.notice_mutex.lock();
      if (!notice_guard.poisoned()) notice = in.notice;
    }
    if (notice) co_return std::unexpected(std::move(*notice));
    co_return std::unexpected(std::string("Connect the native app to this Gateway before opening its dashboard."));
  }
}

// Builds the dashboard's start-up script and hands it to `continuation` while config_mutex is
// still held, so the configuration cannot change before it is used. The continuation must
// therefore not call client methods that take that lock, and it must copy what it wants to keep,
// because the script is wiped as soon as it returns.
std::expected<void, std::string> GatewayClient::with_native_control_bootstrap(
    GatewayGeneration generation, const NativeControlContinuation& continuation) const {
  auto& in = *inner_;
  auto guard = in.config_mutex.lock();
  if (guard.poisoned() || !in.config.configuration) return std::unexpected(std::string(kNativeConfigUnavailable));
  const auto& configuration = *in.config.configuration;
  if (generation != in.generation.load() || !configuration.remote) {
    return std::unexpected(std::string("Native Gateway connection changed."));
  }
  json legacy = json::object();
  // The script carries credentials only for a session that is up now; in any other state it is
  // built with an empty object.
  if (in.config.native_control && in.connection_state.load() == ConnectionState::Up) {
    legacy = in.config.native_control->legacy_auth();
  }
  auto gateway = base::Url::parse(configuration.url);
  if (!gateway) {
    // The error returns have to wipe the credentials as well, since the normal wipe further down
    // is not reached.
    wipe_strings(legacy);
    return std::unexpected(std::string(kInvalidNativeAddress));
  }
  auto dashboard = gateway_control_auth::dashboard_address(*gateway);
  if (!dashboard) {
    wipe_strings(legacy);
    return std::unexpected(std::move(dashboard.error()));
  }
  std::string script = gateway_control_auth::initialization_script_with_legacy_auth(*dashboard, configuration.url, legacy);
  wipe_strings(legacy);
  auto result = continuation(*dashboard, script);
  wipe(script);
  return result;
}

// ---- the driver and its sessions ----------------------------------------------------------------------------------

namespace {

// Counts one running task for as long as it lives, however it ends.
class Running {
 public:
  explicit Running(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) { count_->fetch_add(1); }
  // A copy would lower the count twice for one increase, so copying is ruled out.
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { count_->fetch_sub(1); }

 private:
  std::shared_ptr<std::atomic<int>> count_;
};

// What a session's helper tasks (the event pump and the activity watch) share with its serve loop.
struct SessionWatch {
  // The first touch() sets the time to now. Left at 0, the last activity would lie at the clock's
  // epoch and the session could look overdue at once.
  explicit SessionWatch(base::Queue<DriverCommand> commands_) : commands(std::move(commands_)) { touch(); }

  void touch() { last_activity.store(Clock::now().time_since_epoch().count()); }
  [[nodiscard]] Clock::time_point last() const {
    return Clock::time_point(Clock::duration(last_activity.load()));
  }
  // Records why the session is over and wakes the serve loop. The first reason stays: when the
  // event pump and the activity watch both fail on one broken connection, the second report is
  // ignored.
  void end(RequestFailure failure) {
    {
      std::lock_guard lock(mutex);
      if (ended) return;
      ended = std::move(failure);
    }
    // Have the serve loop look now; when the channel is full it is busy and looks at the next pass anyway.
    (void)commands.try_send(DriverCommand(WakeCommand{}));
  }
  // Hands out a copy and leaves the reason in place, so later reports are still ignored.
  std::optional<RequestFailure> take_end() {
    std::lock_guard lock(mutex);
    return ended;
  }

  base::Queue<DriverCommand> commands;
  std::atomic<bool> wake_pending{false};  // a ticker wake-up is in the channel
  std::atomic<bool> config_changed{false};
  std::atomic<Clock::rep> last_activity{0};
  std::mutex mutex;
  std::optional<RequestFailure> ended;
};

// Answers a request at once as unreachable when no session is open, so the caller does not wait
// for a connection that may not come. Wake and Resume commands have nobody waiting and are
// dropped.
void reject_disconnected_command(DriverCommand command) {
  if (auto* request = std::get_if<RequestCommand>(&command)) {
    (void)request->completion(std::unexpected(RequestFailure::transport(std::string(kUnreachable))));
  }
}

// Passes chat events on to the page and turns a configuration change into a flag; other events are
// ignored here.
void dispatch_gateway_event(ConnectionHost& host, const gs::Event& event, GatewayGeneration generation,
                            std::atomic<bool>& config_changed) {
  if (event.event == "chat") {
    if (!event.payload.is_object()) return;
    // Keys go out sorted, as the gateway's own objects do.
    json copy = event.payload;
    // Lets the page tell events of the present configuration from late ones. The number is set on
    // a copy and replaces a member of the same name in the gateway's payload.
    copy["gatewayGeneration"] = generation;
    (void)host.emit_to(kQuickChatWindow, kChatEvent, nlohmann::ordered_json(copy));
  } else if (event.event == "config.changed") {
    // Only a flag, because the serve loop does the fetching. Three changes announced before the
    // loop looks lead to a single config.get.
    config_changed.store(true);
  }
}

// Forwards events until the session reports an error, which becomes the reason for its end. The
// task is detached, so it takes its shared pointers by value and keeps what it uses alive in its
// own frame.
base::Awaitable<void> pump_events(std::shared_ptr<GatewaySession> session, std::shared_ptr<SessionWatch> watch,
                                  std::shared_ptr<ConnectionHost> host, GatewayGeneration generation,
                                  std::shared_ptr<std::atomic<int>> running) {
  const Running alive(std::move(running));
  for (;;) {
    auto event = co_await session->next_event();
    if (!event) {
      watch->end(RequestFailure::from_shared(event.error()));
      co_return;
    }
    dispatch_gateway_event(*host, *event, generation, watch->config_changed);
    watch->touch();
  }
}

base::Awaitable<void> watch_activity(std::shared_ptr<GatewaySession> session, std::shared_ptr<SessionWatch> watch,
                                     std::shared_ptr<std::atomic<int>> running) {
  const Running alive(std::move(running));
  auto seen = session->activity().version();
  for (;;) {
    // Each wait is given the version last seen, so activity between two waits is not lost.
    auto changed = co_await session->activity().changed(seen);
    if (!changed) {
      watch->end(RequestFailure::transport("Gateway transport activity ended."));
      co_return;
    }
    seen = changed->version;
    watch->touch();
  }
}

// Wakes the serve loop at least once per interval for its generation, demand and tick-deadline checks. At most one
// wake-up waits in the channel at a time, so a long request does not fill the channel that callers queue in.
base::Awaitable<void> tick(std::shared_ptr<SessionWatch> watch, Clock::duration interval,
                           std::shared_ptr<std::atomic<int>> running) {
  const Running alive(std::move(running));
  for (;;) {
    co_await base::sleep_for(interval);
    // exchange returns the previous value: true means the last wake-up has not been read yet, and
    // this tick adds none.
    if (watch->wake_pending.exchange(true)) continue;
    auto sent = watch->commands.try_send(DriverCommand(WakeCommand{}));
    if (!sent) {
      // Nothing was queued, so the flag must go back; left set, it would keep this ticker from
      // ever sending again. A full channel is tried again on the next tick, a closed one ends the
      // task.
      watch->wake_pending.store(false);
      if (sent.error() == base::AsyncError::Closed) co_return;
    }
  }
}

// Awaits nothing itself and is a coroutine because the connect callback returns an awaitable. The
// arguments are taken by value so that the frame owns them until the parameters are built.
base::Awaitable<std::expected<json, std::string>> params_for(GatewayDeviceIdentity identity, GatewayAuth auth,
                                                             gs::ConnectChallenge challenge, bool inline_widgets) {
  co_return connect_params(identity, auth, challenge.nonce, challenge.ts, inline_widgets);
}

// The payload comes with the keys its text repeated; the caller's reader judges them by the record it reads
// (decode_response), so a payload taken as it is passes with the last of each repeated member.
RequestOutcome reply_outcome(std::expected<gs::Payload, gs::ClientError> reply) {
  if (!reply) return std::unexpected(RequestFailure::from_shared(reply.error()));
  return std::move(*reply);
}

// Sends a request that only reads, without a dispatch guard. Nothing checks the generation at this
// level, so whoever uses the reply has to check it afterwards, as agents_list and the priming do.
base::Awaitable<RequestOutcome> request_snapshot_session(const GatewaySession& session, std::string method,
                                                         Clock::time_point deadline) {
  std::optional<gs::DispatchGuard> unguarded;
  auto reply = co_await session.request_payload(std::move(method), json::object(), deadline, std::move(unguarded));
  co_return reply_outcome(std::move(reply));
}

// The configuration is no reply record: only the accent is looked up in it, by pointer, so it is taken as it came.
base::Awaitable<std::expected<json, RequestFailure>> request_config_session(const GatewaySession& session,
                                                                           Clock::time_point deadline) {
  auto reply = co_await session.request_with_deadline("config.get", json::object(), deadline);
  if (!reply) co_return std::unexpected(RequestFailure::from_shared(reply.error()));
  co_return std::move(*reply);
}

// Sends one caller's request over the open session, with validate_request_dispatch as its guard.
// `request` is held by reference across the waits, so the caller must keep it alive until the
// outcome is there; the serve loop does so by holding the command.
base::Awaitable<RequestOutcome> perform_session_request(const GatewayRequest& request, Clock::time_point deadline,
                                                        GatewayClient client, const GatewaySession& session,
                                                        GatewayGeneration session_generation) {
  std::string method(method_name(request));
  if (std::holds_alternative<AgentsListRequest>(request)) {
    co_return co_await request_snapshot_session(session, method, deadline);
  }
  // A history request brings an absolute deadline of its own, which replaces the one the serve
  // loop computed.
  if (const auto* history = std::get_if<ChatHistoryRequest>(&request)) deadline = history->deadline;
  auto params = request_params(request);
  if (!params) co_return std::unexpected(RequestFailure::transport(std::move(params.error())));

  DispatchGuardData data;
  data.deadline = deadline;
  data.session_generation = session_generation;
  // Collects the generation the request was made for. Suspend requests carry it inside their
  // route, and setting sleep_route also switches on the stricter checks of the guard; the other
  // kinds hold it directly.
  std::visit(
      [&](const auto& kind) {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, SuspendPrepareRequest> || std::is_same_v<K, SuspendResumeRequest>) {
          data.sleep_route = kind.route;
          data.request_generation = kind.route.generation;
        } else if constexpr (!std::is_same_v<K, AgentsListRequest>) {
          data.request_generation = kind.generation;
        }
      },
      request);
  // The library would answer a deadline already behind us with its own time-out, which ends the session; the
  // guard's refusal is the answer the caller is owed, and the session stays up.
  if (!(Clock::now() < deadline)) {
    // The check is run with an enqueue that does nothing, just to obtain its wording: for a
    // suspend request a changed route is reported in preference to the expired deadline.
    auto refused = validate_request_dispatch(client, data, [] {});
    co_return std::unexpected(RequestFailure::from_shared(gs::ClientError::dispatch_rejected(
        refused ? std::string(kRequestOwnerChanged) : refused.error())));
  }
  // The guard is called by the library at dispatch, not here, so it holds its own copies of the
  // client handle and of the data.
  auto guard = [client, data](gs::DispatchContext& context) -> std::expected<void, gs::DispatchRejection> {
    auto checked = validate_request_dispatch(client, data, [&context] { context.enqueue(); });
    if (!checked) return std::unexpected(gs::DispatchRejection{std::move(checked.error())});
    return {};
  };
  std::optional<gs::DispatchGuard> dispatch(std::move(guard));
  auto reply = co_await session.request_payload(method, std::move(*params), deadline, std::move(dispatch));
  co_return reply_outcome(std::move(reply));
}

RequestFailure ending(std::string text) { return RequestFailure::transport(std::move(text)); }

// Cleans up on every way out of connect_and_serve. The helper tasks are stopped first, then the
// session is retired explicitly: they share ownership of it, so dropping one pointer would not end
// it.
struct SessionTasks {
  std::vector<base::TaskHandle> handles;
  std::shared_ptr<GatewaySession> session;
  ~SessionTasks() {
    for (auto& handle : handles) handle.abort();
    if (session) session->retire();
  }
};

// Runs one session from connect to end: connect, read the agents and the configuration, publish
// "up", then serve commands. Nothing is returned for an end that is no fault, namely a new
// generation, no more demand, a closed queue or a Resume; otherwise the failure tells run_driver
// which state and notice to show and whether to pause.
base::Awaitable<std::optional<RequestFailure>> connect_and_serve(GatewayClient client, GatewayWsConfig config,
                                                                 GatewayGeneration generation,
                                                                 base::Queue<DriverCommand> commands) {
  auto& in = *client.inner();
  const auto& timings = in.timings;

  // ---- connect ----
  auto chosen = client.identity_and_auth(config);
  if (!chosen) co_return ending(std::move(chosen.error()));
  std::optional<std::string_view> fingerprint;
  if (config.tls_fingerprint) fingerprint = *config.tls_fingerprint;
  auto pin = gateway_client::tls_trust(fingerprint);
  if (!pin) co_return RequestFailure::tls(std::move(pin.error()));
  // A fingerprint can only be compared with a TLS certificate. Refusing keeps a configured pin
  // from being silently ignored on a plain connection.
  if (*pin && !config.url.starts_with("wss://")) {
    co_return RequestFailure::tls("Gateway TLS fingerprint requires a wss:// URL.");
  }
  auto client_config = gateway_client::GatewayClientConfig::create(config.url);
  if (!client_config) co_return RequestFailure::from_shared(client_config.error());
  client_config->connect_timeout = timings.connect_timeout;
  client_config->challenge_timeout = timings.challenge_timeout;
  // This bounds the answer to the connect request; the later requests in this code each pass their
  // own deadline.
  client_config->request_timeout = timings.connect_response_timeout;
  client_config->write_timeout = timings.write_timeout;
  // A message may reach 64 MiB and a single frame 16 MiB, so the largest message takes at least
  // four frames.
  client_config->max_message_size = 67108864;
  client_config->max_frame_size = 16777216;
  client_config->command_queue_capacity = 16;
  client_config->tls_fingerprint = *pin;
  // True when no fingerprint is configured; a blank one counts as none. The same value goes into
  // the connect parameters and later decides whether the Canvas URL is kept, so the two stay in
  // step.
  const bool inline_widgets = !config.tls_fingerprint || base::trim_white_space(*config.tls_fingerprint).empty();

  // Kept for the rest of the session, because failure classification and the dashboard session
  // need the credential that was really used and the stored one may change meanwhile.
  const GatewayAuth auth = chosen->auth;
  // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
  gs::ConnectParamsCallback callback = [identity = chosen->identity, auth,
                                        inline_widgets](gs::ConnectChallenge challenge) {
    return params_for(identity, auth, std::move(challenge), inline_widgets);
  };
  auto connected = co_await gs::GatewayClient::connect(std::move(*client_config), std::move(callback));
  if (!connected) {
    auto failure = RequestFailure::from_shared(connected.error()).classify_connect(auth.kind());
    // The stored device token was refused, so it is forgotten and the next attempt falls back to
    // the password or the token. Left in place, it would be chosen first again each time. If
    // forgetting fails, that error replaces the connect failure.
    if (auth.kind() == CredentialKind::DeviceToken && failure.details.code == "AUTH_DEVICE_TOKEN_MISMATCH") {
      auto forgot = client.update_identity(config, IdentityChange(ForgetDeviceToken{}));
      if (!forgot) failure = ending(std::move(forgot.error()));
    }
    co_return failure;
  }
  // From here on every return passes through this object's destructor, which stops the helpers and
  // retires the session.
  SessionTasks tasks;
  tasks.session = std::make_shared<GatewaySession>(std::move(*connected));
  const auto session = tasks.session;

  auto hello = validate_hello(session->hello(), session->hello_repeats());
  if (!hello) co_return ending(std::move(hello.error()));
  // Stored before the session is used, so the next connect to this URL picks the token up. A token
  // that cannot be saved ends the session instead of being lost unnoticed.
  if (hello->device_token) {
    auto stored = client.update_identity(config, IdentityChange(RememberDeviceToken{*hello->device_token}));
    if (!stored) co_return ending(std::move(stored.error()));
  }
  // Passing nothing also removes a URL left by an earlier session of the same generation.
  client.set_canvas_surface_url(generation, inline_widgets ? hello->canvas_surface_url : std::nullopt);

  auto watch = std::make_shared<SessionWatch>(commands);
  const auto executor = co_await boost::asio::this_coro::executor;
  // The pump starts before the priming requests, so chat events and configuration changes that
  // arrive meanwhile are already handled.
  tasks.handles.push_back(base::spawn_detached(executor, pump_events(session, watch, in.host, generation, in.running)));

  // ---- priming ----
  auto agents_payload = co_await request_snapshot_session(*session, "agents.list", Clock::now() + timings.request_deadline);
  if (!agents_payload) co_return std::move(agents_payload.error());
  auto agents = decode_response<AgentsListResult>("agents.list", agents_payload->value, agents_payload->repeats);
  if (!agents) co_return std::move(agents.error());
  auto config_payload = co_await request_config_session(*session, Clock::now() + timings.request_deadline);
  if (!config_payload) co_return std::move(config_payload.error());
  // Two replies were awaited since the start. If the configuration was replaced in the meantime,
  // the session ends quietly here instead of failing on the refused cache entry below.
  if (client.generation() != generation) co_return std::nullopt;
  if (auto cached = client.cache_agents(generation, std::move(*agents)); !cached) {
    co_return RequestFailure::method_with_details(std::move(cached.error()), nullptr);
  }
  (void)client.set_user_accent(generation, gateway_user_accent(*config_payload));
  // Recorded before the state goes up, so whoever sees "up" for this generation also finds the
  // dashboard session. The order cannot be turned round without native_control_auth refusing in
  // between.
  auto recorded = client.with_config_state(generation, [&](ConfigState& state) {
    state.native_control = NativeControlSession::from_hello(auth, *hello);
  });
  if (!recorded) co_return ending(std::move(recorded.error()));
  client.set_connection_state_for_generation(ConnectionState::Up, std::nullopt, generation);

  tasks.handles.push_back(base::spawn_detached(executor, watch_activity(session, watch, in.running)));
  // The ticker starts only now, when the loop below is about to read the channel its wake-ups go
  // into.
  tasks.handles.push_back(base::spawn_detached(executor, tick(watch, timings.serve_poll, in.running)));
  // The silence allowed by tick_deadline is counted from here, not from somewhere in the priming.
  watch->touch();

  // ---- serve ----
  for (;;) {
    // The generation is looked at before a recorded failure, so a connection that breaks during a
    // configuration change is not reported as a fault of the new configuration.
    if (client.generation() != generation) co_return std::nullopt;
    if (!client.driver_has_demand()) co_return std::nullopt;
    if (auto ended = watch->take_end()) co_return ended;
    // The flag is cleared before the fetch, so a change announced while config.get is under way
    // leads to another fetch on the next pass.
    if (watch->config_changed.exchange(false)) {
      auto payload = co_await request_config_session(*session, Clock::now() + timings.request_deadline);
      if (!payload) co_return std::move(payload.error());
      if (client.generation() != generation) co_return std::nullopt;
      if (client.set_user_accent(generation, gateway_user_accent(*payload))) {
        (void)in.host->emit_to(kQuickChatWindow, kGatewayStateEvent, client.state_event().json());
      }
      watch->touch();
    }
    // With a tick_deadline of 30 seconds, silence of exactly 30 seconds still passes and anything
    // longer ends the session. Events, transport activity and finished requests each restart the
    // count.
    if (Clock::now() - watch->last() > hello->tick_deadline) co_return ending("Gateway tick timeout.");

    // A plain wait on the channel: the ticker's wake-ups bring the loop back for its checks, so a request does not
    // pay for a timer of its own.
    auto command = co_await commands.receive();
    // The queue has been closed by shutdown(); run_driver finds the same and stops.
    if (!command) co_return std::nullopt;
    // The wake-up has been read, so the ticker may queue the next one.
    if (std::holds_alternative<WakeCommand>(*command)) watch->wake_pending.store(false);
    auto* request = std::get_if<RequestCommand>(&*command);
    if (const auto* resume = std::get_if<ResumeCommand>(&*command)) {
      // A configuration change queues its Resume after it has published the new generation, so the driver may
      // already have read that configuration and opened this session with it: the Resume was meant for the session
      // it replaced, and this one stays. Unless the change's own "down" landed over this session's "up" (then a
      // new session publishes afresh), the page hears once more how things stand, after the change's reports.
      if (resume->configuration == generation && client.connection_state() == ConnectionState::Up) {
        (void)in.host->emit_to(kQuickChatWindow, kGatewayStateEvent, client.state_event().json());
        continue;
      }
      co_return std::nullopt;
    }
    if (!request) continue;

    const auto deadline = Clock::now() + request->budget.value_or(timings.request_deadline);
    RequestOutcome outcome;
    std::optional<RequestFailure> refused;
    if (const auto* send = std::get_if<ChatSendRequest>(&request->request)) {
      // The page hears of the run before the message leaves, so it can match the first reply
      // events by run id. If the event cannot be delivered, the message is not sent.
      auto prepared = client.with_generation(send->generation, [&]() -> std::expected<void, std::string> {
        nlohmann::json announced{{"sessionKey", send->params.session_key},
                                 {"agentId", send->params.agent_id ? json(*send->params.agent_id) : json(nullptr)},
                                 {"runId", send->params.idempotency_key},
                                 {"gatewayGeneration", send->generation}};
        auto emitted = in.host->emit_to(kQuickChatWindow, kSendPreparedEvent, nlohmann::ordered_json(announced));
        if (!emitted) return std::unexpected(fmt::format("Could not prepare the Quick Chat reply: {}", emitted.error()));
        return {};
      });
      if (!prepared) refused = RequestFailure::method_with_details(std::move(prepared.error()), nullptr);
    }
    if (refused) {
      outcome = std::unexpected(std::move(*refused));
    } else {
      // Requests are carried out one after another: the loop stays here until the outcome is
      // known, and later commands wait in the channel.
      outcome = co_await perform_session_request(request->request, deadline, client, *session, generation);
    }
    watch->touch();
    // A refused request also goes through the completion, so the caller gets an answer either way.
    // When the completion returns a failure, the session is over; otherwise the loop goes on.
    if (auto end = request->completion(std::move(outcome))) co_return end;
  }
}

// Runs for as long as the command queue is open. Each round waits for demand and a configuration,
// makes one connection with connect_and_serve, publishes how it ended, and then waits for a Resume
// or for the backoff to pass.
base::Awaitable<void> run_driver(GatewayClient client, base::Queue<DriverCommand> commands) {
  auto& in = *client.inner();
  const Running alive(in.running);
  const auto& timings = in.timings;
  std::uint32_t attempt = 0;
  for (;;) {
    if (commands.is_closed()) co_return;
    if (!client.driver_has_demand()) {
      in.paused.store(false);
      client.set_connection_state_for_generation(ConnectionState::Down, std::nullopt, in.generation.load());
      co_await base::sleep_for(timings.idle_poll);
      // Once nobody needs the gateway, earlier failures no longer count, and new demand starts
      // with the shortest delay.
      attempt = 0;
      continue;
    }
    std::optional<GatewayWsConfig> config;
    GatewayGeneration generation = 0;
    {
      // Configuration and generation are copied under one lock so that they belong together; the
      // session is checked against this generation throughout.
      auto guard = in.config_mutex.lock();
      if (guard.poisoned()) fatal("gateway config mutex poisoned");
      config = in.config.configuration;
      generation = in.generation.load();
    }
    if (!config) {
      in.paused.store(false);
      client.set_connection_state_for_generation(ConnectionState::Down, std::nullopt, in.generation.load());
      co_await base::sleep_for(timings.idle_poll);
      continue;
    }
    while (auto waiting = commands.try_receive()) reject_disconnected_command(std::move(*waiting));

    auto failure = co_await connect_and_serve(client, std::move(*config), generation, commands);

    // Read before the new state is published below, which would overwrite the answer.
    const bool was_up = in.connection_state.load() == ConnectionState::Up;
    const ConnectionState state = failure ? failure->state.value_or(ConnectionState::Down) : ConnectionState::Down;
    // Only an explicit value pauses. When the gateway gives neither field, both comparisons are
    // false and the driver keeps trying.
    const bool pause = failure && (failure->details.pause_reconnect == std::optional<bool>(true) ||
                                   failure->details.retryable == std::optional<bool>(false));
    auto notice =
        connection_notice(state, failure ? failure->details : gateway_client::ConnectErrorDetails{}, pause);
    // Set before the state is published, because publishing wakes the waiters and they decide by
    // this flag whether to go on waiting.
    in.paused.store(pause);
    client.set_connection_state_for_generation(state, std::move(notice), in.generation.load());

    if (pause) {
      // Paused means that time alone does not bring a new attempt: only a Resume leaves the loop.
      // Requests are answered as unreachable meanwhile, wake-ups are discarded, and a closed queue
      // ends the driver.
      for (;;) {
        auto command = co_await commands.receive();
        if (!command) co_return;
        if (std::holds_alternative<ResumeCommand>(*command)) break;
        reject_disconnected_command(std::move(*command));
      }
      in.paused.store(false);
      attempt = 0;
      continue;
    }

    // Counts failures in a row: three failed connects give 1, 2 and 3. A session that was up, or
    // one that ended without a failure, sets it back to 1.
    attempt = (was_up || !failure) ? 1 : (attempt == kMaxAttempt ? kMaxAttempt : attempt + 1);
    if (!client.driver_has_demand()) continue;
    // The backoff's count is multiplied by backoff_second, so the timings decide how long one unit
    // lasts: a count of 4 with a backoff_second of 10 ms waits 40 ms.
    const auto delay = gateway_client::reconnect_backoff(attempt, std::chrono::seconds(30)).count() *
                       timings.backoff_second;
    if (timings.on_backoff) timings.on_backoff(delay);
    // A fixed end point, so that wake-ups read in the loop do not lengthen the wait.
    const auto until = Clock::now() + delay;
    for (;;) {
      auto command = co_await base::before_deadline(commands.receive(), until);
      // No command within the time means the delay is over and the next attempt is due. The inner
      // value tested next is empty when the queue was closed, and that ends the driver.
      if (!command) break;
      if (!*command) co_return;
      if (std::holds_alternative<WakeCommand>(**command)) continue;
      // A request cuts the backoff short: it is itself answered as unreachable, but the connection
      // is tried again at once for the ones that follow. A Resume has the same effect.
      reject_disconnected_command(std::move(**command));
      break;
    }
  }
}

}  // namespace

// Closes the command queue and returns without waiting. The driver notices at its next look at the
// queue, which a session, a pause and a backoff are all waiting on. Poisoning is not checked, so
// the queue is closed in that case too.
void GatewayClient::shutdown() const {
  auto guard = inner_->command_mutex.lock();
  if (inner_->command_sender) inner_->command_sender->close();
}

// Counts the driver and the helper tasks of its sessions, so 0 means that all of them have ended,
// aborted ones included.
int GatewayClient::running_tasks() const { return inner_->running->load(); }

// Starts the driver once; the exchange turns a second call into a no-op, even one from another
// thread at the same moment.
void GatewayClient::activate() const {
  if (inner_->activated.exchange(true)) return;
  base::Queue<DriverCommand> commands(16);
  {
    auto guard = inner_->command_mutex.lock();
    if (guard.poisoned()) fatal("gateway command mutex poisoned");
    // Stored before the driver is spawned, so callers can already queue when it begins.
    inner_->command_sender = commands;
  }
  // The driver gets its own copy of the client handle, which shares the inner state and keeps it
  // alive until the driver ends. Releasing the last outside handle therefore does not stop it;
  // shutdown() does.
  base::spawn_detached(inner_->host->executor(), run_driver(*this, commands));
}

}  // namespace gateway_ws
