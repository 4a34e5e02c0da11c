// The desktop's operator connection to the selected gateway.
//
// One shared handle (`GatewayClient`) holds the configuration under a generation number, and one long-lived
// driver task opens a session while something needs it, backs off, pauses and publishes the connection state to
// the Quick Chat window. Everything else (Quick Chat, the desktop panel, the sleep bridge, dashboards) asks the
// gateway through the driver's command channel and guards its steps with the generation it started under.
//
// Lock order (never the reverse; nothing under these locks waits for the network, a channel, another task or the
// main thread):
//   route publication → configuration → agents cache | notice | identity
//   configuration → Quick Chat agent selection → Quick Chat retry
// No thread waits for the GTK main thread while it holds the configuration lock: the widget guard runs on the main
// thread and takes that lock, so the other order would deadlock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <base/async.hpp>
#include <base/url.hpp>
#include <gateway_client/session.hpp>
#include <nlohmann/json.hpp>

#include "connection/connection_state.hpp"
#include "connection/device_identity.hpp"
#include "connection/gateway_control_auth.hpp"
#include "connection/hello.hpp"
#include "connection/poison_lock.hpp"
#include "connection/reply_records.hpp"
#include "connection/request_failure.hpp"

namespace gateway_ws {

using GatewayGeneration = std::uint64_t;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kQuickChatWindow = "quickchat";
inline constexpr std::string_view kGatewayStateEvent = "quickchat:gateway-state";
inline constexpr std::string_view kChatEvent = "quickchat:chat-event";
inline constexpr std::string_view kSendPreparedEvent = "quickchat:send-prepared";

inline constexpr std::string_view kUnreachable = "Gateway unreachable — retrying";
inline constexpr std::string_view kConfigUnavailable = "Gateway configuration is unavailable.";
inline constexpr std::string_view kGenerationChanged = "Gateway changed during the Quick Chat request.";
inline constexpr std::string_view kCanvasOwnerChanged = "Gateway Canvas owner or capability changed.";
inline constexpr std::string_view kRouteUnavailable = "Gateway route unavailable";
inline constexpr std::string_view kDesktopGatewayChanged = "Desktop Gateway changed; refresh before trying again.";
inline constexpr std::string_view kSleepRouteChanged = "Gateway sleep route changed; lease will self-expire.";
inline constexpr std::string_view kRequestOwnerChanged = "Gateway request owner changed or recovery deadline expired.";

// What the connection needs of the application: the Quick Chat window, the configuration folder, the main thread
// and the asynchronous runtime. The program passes the real application; tests pass a recording host.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual bool window_exists(std::string_view label) const = 0;
  virtual std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                                   const nlohmann::ordered_json& payload) = 0;
  virtual std::expected<std::filesystem::path, std::string> config_dir() const = 0;
  virtual bool post_main(std::move_only_function<void()> job) = 0;
  virtual base::Executor executor() const = 0;
  // Run on the main thread after every recorded state (the window router refreshes the primary dashboard's native
  // authentication there once it exists).
  virtual void state_recorded(GatewayGeneration generation) { (void)generation; }
};

// One selected gateway. The shared token and the password are wiped when the value is released.
struct GatewayWsConfig {
  GatewayWsConfig(std::string url, std::optional<std::string> token, std::optional<std::string> password,
                  std::optional<std::string> tls_fingerprint, bool remote);
  GatewayWsConfig(const GatewayWsConfig&) = default;
  GatewayWsConfig(GatewayWsConfig&&) noexcept = default;
  GatewayWsConfig& operator=(const GatewayWsConfig&) = default;
  GatewayWsConfig& operator=(GatewayWsConfig&&) noexcept = default;
  ~GatewayWsConfig();

  std::string url;
  std::optional<std::string> token;
  std::optional<std::string> password;
  std::optional<std::string> tls_fingerprint;
  bool remote = false;
  // The endpoint the desktop's device identity is kept for: the address, or the remote connect's node identity
  // scope.
  std::string device_identity_scope;
};

using NativeControlSession = gateway_control_auth::NativeControlSession;

// The data behind the configuration lock.
struct ConfigState {
  std::optional<NativeControlSession> native_control;
  std::optional<GatewayWsConfig> configuration;
  std::optional<std::string> canvas_surface_url;
  std::optional<std::string> accent;
};

struct AgentsCacheEntry {
  AgentsListResult result;
  Clock::time_point fetched;
  GatewayGeneration generation = 0;
};

// ---- requests ---------------------------------------------------------------------------------------------------

enum class DesktopMethod : std::uint8_t { AgentsList, SessionsList, ChatSend, SessionsCreate };
std::string_view method_name(DesktopMethod method);

struct GatewaySleepRoute {
  std::string url;
  GatewayGeneration generation = 0;
};

struct ChatSendParams {
  std::string session_key;
  std::string message;
  std::string idempotency_key;
  std::optional<std::string> agent_id;
};

struct AgentsListRequest {};
struct DesktopRequest {
  DesktopMethod method = DesktopMethod::AgentsList;
  nlohmann::json params;
  GatewayGeneration generation = 0;
};
struct ChatSendRequest {
  ChatSendParams params;
  GatewayGeneration generation = 0;
};
struct PluginSurfaceRequest {
  std::string observed_url;
  GatewayGeneration generation = 0;
};
struct ChatHistoryRequest {
  std::optional<std::uint64_t> offset;
  std::string session_key;
  std::optional<std::string> agent_id;
  Clock::time_point deadline;
  GatewayGeneration generation = 0;
};
struct SuspendPrepareRequest {
  std::string request_id;
  GatewaySleepRoute route;
};
struct SuspendResumeRequest {
  std::string suspension_id;
  GatewaySleepRoute route;
};

using GatewayRequest = std::variant<AgentsListRequest, DesktopRequest, ChatSendRequest, PluginSurfaceRequest,
                                    ChatHistoryRequest, SuspendPrepareRequest, SuspendResumeRequest>;

std::string_view method_name(const GatewayRequest& request);
// The parameter object the request sends; chat.send's can fail to encode (invalid UTF-8 in the message).
std::expected<nlohmann::json, std::string> request_params(const GatewayRequest& request);
// ws:// or wss:// to a loopback host.
bool is_loopback_ws_url(std::string_view url);

// Given the outcome of a request once (its payload with the keys the payload's text repeated); answers the caller
// and tells the driver whether the session must end.
using RequestOutcome = std::expected<gateway_client::session::Payload, RequestFailure>;
using Completion = std::move_only_function<std::optional<RequestFailure>(RequestOutcome)>;

struct ResumeCommand {
  // The generation installed by the configuration change that sent it; none for every other Resume.
  std::optional<GatewayGeneration> configuration;
};
struct RequestCommand {
  GatewayRequest request;
  std::optional<Clock::duration> budget;
  Completion completion;
};
// Sent by a session's own helpers to have the serve loop look at what they recorded; ignored elsewhere.
struct WakeCommand {};
using DriverCommand = std::variant<ResumeCommand, RequestCommand, WakeCommand>;

// The completion for reply type T: decodes the payload, answers the one-shot sender, and hands back a failure that
// ends the session.
template <class T>
Completion complete_request(std::string method, base::OneShotSender<std::expected<T, std::string>> reply) {
  return [method = std::move(method), reply = std::move(reply)](RequestOutcome outcome) mutable
         -> std::optional<RequestFailure> {
    std::optional<RequestFailure> failure;
    if (outcome) {
      auto decoded = decode_response<T>(method, outcome->value, outcome->repeats);
      if (decoded) {
        reply.send(std::move(*decoded));
        return std::nullopt;
      }
      failure = std::move(decoded.error());
    } else {
      failure = std::move(outcome.error());
    }
    reply.send(std::unexpected(failure->message));
    return failure->session_ending();
  };
}

// The intervals of the driver and its sessions; tests shorten them instead of sleeping.
struct ConnectionTimings {
  Clock::duration idle_poll = std::chrono::seconds(1);      // no demand or no configuration
  Clock::duration backoff_second = std::chrono::seconds(1);  // one second of the reconnect back-off
  Clock::duration serve_poll = std::chrono::seconds(1);      // generation, demand and tick checks
  Clock::duration request_deadline = std::chrono::seconds(15);
  Clock::duration reply_wait = std::chrono::seconds(35);
  Clock::duration connect_timeout = std::chrono::seconds(10);
  Clock::duration challenge_timeout = std::chrono::seconds(5);
  Clock::duration connect_response_timeout = std::chrono::seconds(15);
  Clock::duration write_timeout = std::chrono::seconds(15);
  // Told every back-off delay the driver chooses, before it waits.
  std::function<void(Clock::duration)> on_backoff;
  // The clock the agents cache is stamped and aged with.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

struct GatewayClientInner;

class GatewayClient {
 public:
  explicit GatewayClient(std::shared_ptr<ConnectionHost> host, ConnectionTimings timings = {});

  // ---- driver ----
  void activate() const;
  // Closes the driver's channel: the driver ends at its next look (tests and program exit).
  void shutdown() const;
  // The driver and session tasks still running (they end some time after `shutdown`).
  [[nodiscard]] int running_tasks() const;
  void resume_reconnect() const;
  void set_configuration(std::optional<GatewayWsConfig> configuration) const;
  [[nodiscard]] bool driver_has_demand() const;
  void set_connection_state_for_generation(ConnectionState state, std::optional<std::string> notice,
                                           GatewayGeneration generation) const;
  [[nodiscard]] GatewayStateEvent state_event() const;
  // Emits the current state through a page's own emit (the Quick Chat page's ready command).
  std::expected<void, std::string> emit_current_state(
      const std::function<std::expected<void, std::string>(std::string_view, const nlohmann::ordered_json&)>& emit)
      const;

  [[nodiscard]] GatewayGeneration generation() const;
  [[nodiscard]] ConnectionState connection_state() const;
  [[nodiscard]] bool paused() const;
  void set_desktop_demand(bool on) const;
  void raise_sleep_demand() const;
  void lower_sleep_demand() const;
  // Woken after every configuration change and every state update attempt.
  [[nodiscard]] const base::Notify& wake() const;

  // ---- generation guards ----
  template <class F>
  auto with_generation(GatewayGeneration generation, F&& step) const;
  template <class F>
  auto with_config_state(GatewayGeneration generation, F&& step) const;
  template <class F>
  auto with_canvas_surface(GatewayGeneration generation, std::string_view expected_url, F&& step) const;
  [[nodiscard]] CanvasSurfaceState canvas_surface_state() const;
  void set_canvas_surface_url(GatewayGeneration generation, std::optional<std::string> url) const;

  // ---- desktop panel and sleep routes ----
  // (current generation, whether the connection is up), read together under the configuration lock.
  [[nodiscard]] std::pair<GatewayGeneration, bool> desktop_state() const;
  // Runs `step(const std::optional<GatewayWsConfig>&)` with a copy of the configuration, under the route-publication
  // lock, while `generation` is current; the step's value (or its own sentence) is the answer.
  template <class F>
  auto with_desktop_route(GatewayGeneration generation, F&& step) const;
  // One desktop panel request; the reply as it came, checked for currency again once it is back.
  base::Awaitable<std::expected<nlohmann::json, std::string>> desktop_request(GatewayGeneration generation,
                                                                              DesktopMethod method,
                                                                              nlohmann::json params) const;
  // The local gateway's route for the sleep bridge: none for no configuration, a remote one or a non-loopback
  // address.
  [[nodiscard]] std::optional<GatewaySleepRoute> sleep_route() const;
  // Polls until the connection is up while `route` stays the current one; callers bound it.
  base::Awaitable<std::expected<void, std::string>> wait_for_sleep_connection(GatewaySleepRoute route) const;

  // ---- dashboard control authentication ----
  // The signed connect answer for a dashboard document of the configured remote gateway.
  std::expected<nlohmann::json, std::string> native_control_auth(GatewayGeneration generation,
                                                                 const base::Url& document_address,
                                                                 const gateway_control_auth::Challenge& challenge) const;
  // Success once the connection is up for `generation`; no time limit of its own.
  base::Awaitable<std::expected<void, std::string>> wait_for_native_control_auth(GatewayGeneration generation) const;
  using NativeControlContinuation =
      std::function<std::expected<void, std::string>(const base::Url& dashboard, const std::string& script)>;
  // Under the configuration lock: the remote dashboard address of `generation` and its document-start script, given
  // to `continuation`; "Gateway configuration unavailable.", "Native Gateway connection changed." or
  // "Invalid native Gateway address." otherwise.
  std::expected<void, std::string> with_native_control_bootstrap(GatewayGeneration generation,
                                                                 const NativeControlContinuation& continuation) const;

  // ---- session records ----
  bool set_user_accent(GatewayGeneration generation, std::optional<std::string> accent) const;
  std::expected<void, std::string> cache_agents(GatewayGeneration generation, AgentsListResult result) const;
  [[nodiscard]] std::optional<AgentsCacheEntry> cached_agents() const;
  [[nodiscard]] std::optional<NativeControlSession> native_control_session() const;

  // ---- identity ----
  std::expected<ChosenIdentity, std::string> identity_and_auth(const GatewayWsConfig& configuration) const;
  std::expected<void, std::string> update_identity(const GatewayWsConfig& configuration,
                                                   const IdentityChange& change) const;

  // ---- requests ----
  template <class T>
  base::Awaitable<std::expected<T, std::string>> request_with_budget(GatewayRequest request,
                                                                     std::optional<Clock::duration> budget) const;
  template <class T>
  base::Awaitable<std::expected<T, std::string>> request(GatewayRequest request) const {
    return request_with_budget<T>(std::move(request), std::nullopt);
  }
  base::Awaitable<std::expected<AgentsListResult, std::string>> agents_list(GatewayGeneration generation) const;
  base::Awaitable<std::expected<ChatSendResult, std::string>> chat_send(GatewayGeneration generation,
                                                                        std::string scope, std::string main_key,
                                                                        std::string agent_id, std::string message,
                                                                        std::string idempotency_key) const;
  base::Awaitable<std::expected<CanvasSurfaceState, std::string>> refresh_canvas_surface(
      GatewayGeneration generation, std::string observed_url) const;

  [[nodiscard]] const std::shared_ptr<GatewayClientInner>& inner() const { return inner_; }

 private:
  // The sender side of the driver's channel, or the sentence that refuses the request at the door.
  std::expected<base::Queue<DriverCommand>, std::string> command_sender() const;
  // Offers a Resume to the driver without waiting; dropped before `activate` or when the channel is full or closed.
  void offer_resume(ResumeCommand resume) const;
  PoisonMutex& config_mutex() const;
  ConfigState& config_data() const;

  std::shared_ptr<GatewayClientInner> inner_;
};

// ---- the session, for the driver and for tests ----------------------------------------------------------------

// The accent colour under "/config/ui/prefs/accent", else "/config/ui/seamColor": "#" and six hex digits.
std::optional<std::string> gateway_user_accent(const nlohmann::json& config_payload);

// The dispatch guard's whole check, under the configuration lock; `enqueue` hands the request over while the lock is
// still held.
struct DispatchGuardData {
  std::optional<GatewaySleepRoute> sleep_route;
  Clock::time_point deadline;
  GatewayGeneration request_generation = 0;
  GatewayGeneration session_generation = 0;
};
std::expected<void, std::string> validate_request_dispatch(const GatewayClient& client, const DispatchGuardData& data,
                                                           const std::function<void()>& enqueue);

// ---- template definitions ----------------------------------------------------------------------------------------

struct GatewayClientInner {
  GatewayClientInner(std::shared_ptr<ConnectionHost> host_, ConnectionTimings timings_)
      : host(std::move(host_)), timings(std::move(timings_)) {}

  std::shared_ptr<ConnectionHost> host;
  ConnectionTimings timings;

  PoisonMutex agents_cache_mutex;
  std::optional<AgentsCacheEntry> agents_cache;
  base::Notify wake;
  PoisonMutex notice_mutex;
  std::optional<std::string> notice;
  PoisonMutex config_mutex;
  ConfigState config;
  PoisonMutex command_mutex;
  std::optional<base::Queue<DriverCommand>> command_sender;
  PoisonMutex route_publication;
  std::atomic<GatewayGeneration> generation{0};
  DeviceIdentityCell identity;
  std::atomic<ConnectionState> connection_state{ConnectionState::Down};
  std::atomic<std::uint32_t> sleep_demand{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> activated{false};
  std::atomic<bool> desktop_demand{false};
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
};

namespace detail {
template <class R>
using GuardResult = std::expected<typename std::conditional_t<std::is_void_v<R>, std::type_identity<void>,
                                                              std::type_identity<R>>::type,
                                  std::string>;

// A step that itself answers std::expected<U, std::string> passes its sentence through unchanged.
template <class R>
struct Flatten {
  using type = GuardResult<R>;
  template <class F>
  static type run(F& step) {
    if constexpr (std::is_void_v<R>) {
      step();
      return {};
    } else {
      return step();
    }
  }
};
template <class U>
struct Flatten<std::expected<U, std::string>> {
  using type = std::expected<U, std::string>;
  template <class F>
  static type run(F& step) {
    return step();
  }
};
}  // namespace detail

template <class F>
auto GatewayClient::with_generation(GatewayGeneration generation, F&& step) const {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::Flatten<R>::type;
  auto guard = inner_->config_mutex.lock();
  if (guard.poisoned()) return Out(std::unexpected(std::string(kConfigUnavailable)));
  if (generation != inner_->generation.load()) return Out(std::unexpected(std::string(kGenerationChanged)));
  return detail::Flatten<R>::run(step);
}

template <class F>
auto GatewayClient::with_config_state(GatewayGeneration generation, F&& step) const {
  using R = std::invoke_result_t<F&, ConfigState&>;
  using Out = typename detail::Flatten<R>::type;
  auto guard = inner_->config_mutex.lock();
  if (guard.poisoned()) return Out(std::unexpected(std::string(kConfigUnavailable)));
  if (generation != inner_->generation.load()) return Out(std::unexpected(std::string(kGenerationChanged)));
  auto bound = [&] { return step(inner_->config); };
  return detail::Flatten<R>::run(bound);
}

template <class F>
auto GatewayClient::with_canvas_surface(GatewayGeneration generation, std::string_view expected_url,
                                        F&& step) const {
  using R = std::invoke_result_t<F&>;
  using Out = typename detail::Flatten<R>::type;
  auto guard = inner_->config_mutex.lock();
  if (guard.poisoned()) return Out(std::unexpected(std::string(kConfigUnavailable)));
  if (generation != inner_->generation.load()) return Out(std::unexpected(std::string(kGenerationChanged)));
  const auto& stored = inner_->config.canvas_surface_url;
  if (inner_->connection_state.load() != ConnectionState::Up || !stored || *stored != expected_url) {
    return Out(std::unexpected(std::string(kCanvasOwnerChanged)));
  }
  return detail::Flatten<R>::run(step);
}

template <class F>
auto GatewayClient::with_desktop_route(GatewayGeneration generation, F&& step) const {
  using R = std::invoke_result_t<F&, const std::optional<GatewayWsConfig>&>;
  using Out = typename detail::Flatten<R>::type;
  auto route = inner_->route_publication.lock();
  if (route.poisoned()) return Out(std::unexpected(std::string(kRouteUnavailable)));
  std::optional<GatewayWsConfig> configuration;
  {
    auto guard = inner_->config_mutex.lock();
    if (guard.poisoned()) return Out(std::unexpected(std::string(kRouteUnavailable)));
    if (generation != inner_->generation.load()) return Out(std::unexpected(std::string(kDesktopGatewayChanged)));
    configuration = inner_->config.configuration;
  }
  // The step runs without the configuration lock (it may show windows that read the configuration themselves);
  // the route lock alone keeps the generation from changing under it.
  auto bound = [&] { return step(std::as_const(configuration)); };
  return detail::Flatten<R>::run(bound);
}

template <class T>
base::Awaitable<std::expected<T, std::string>> GatewayClient::request_with_budget(
    GatewayRequest request, std::optional<Clock::duration> budget) const {
  if (inner_->connection_state.load() != ConnectionState::Up) co_return std::unexpected(std::string(kUnreachable));
  auto sender = command_sender();
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  auto [reply, receiver] = base::make_oneshot<std::expected<T, std::string>>();
  std::string method(method_name(request));
  auto completion = complete_request<T>(method, std::move(reply));
  DriverCommand command(RequestCommand{std::move(request), budget, std::move(completion)});
  // The channel nearly always has room; a full one is waited on until the driver takes a command from it or is gone.
  auto queued = sender->try_send(std::move(command));
  if (!queued && queued.error() == base::AsyncError::Full) {
    auto sending = sender->send(std::move(command));
    queued = co_await std::move(sending);
  }
  if (!queued) co_return std::unexpected(std::string(kUnreachable));
  // The reply budget counts from here: it covers the wait in the driver's queue, the driver's deadline and decoding,
  // not the wait for room before.
  const auto limit = Clock::now() + inner_->timings.reply_wait;
  auto answer = co_await receiver.receive(limit);
  if (!answer) {
    if (answer.error() == base::OneShotError::TimedOut) {
      co_return std::unexpected(std::string("Gateway request timed out."));
    }
    co_return std::unexpected(std::string("Gateway connection closed before the request completed."));
  }
  co_return std::move(*answer);
}

}  // namespace gateway_ws
