// The desktop panel service on the session bus: a panel (an applet or shell extension of the desktop) reads the
// companion's state, the selected gateway's agents and sessions, sends prompts and drives the companion; while it
// claims to present the companion, the tray icon is hidden.
//
// Every call but GetState carries a route id ("{bridge id}:{gateway generation}") and runs only while it is
// current, so a panel never acts on a gateway other than the one it was shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <base/async.hpp>

#include "connection/gateway_client.hpp"
#include "connection/poison_lock.hpp"

namespace desktop_bridge {

using gateway_ws::GatewayGeneration;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kBusName = "example.tarnwick.Desktop";
inline constexpr std::string_view kObjectPath = "/example/tarnwick/Desktop";
inline constexpr std::string_view kInterface = "example.tarnwick.Desktop1";

inline constexpr std::string_view kFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr std::string_view kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
inline constexpr std::string_view kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

inline constexpr std::string_view kAnotherPanel = "Another panel is presenting Tarnwick.";
inline constexpr std::string_view kInterrupted = "Desktop action interrupted.";
inline constexpr std::string_view kSenderRequired = "A session-bus sender is required.";
inline constexpr std::string_view kInvalidAction = "Unknown desktop action or invalid session.";
inline constexpr std::string_view kInvalidPrompt = "Choose an agent and enter a prompt (up to 32,000 bytes).";

// A GetState this recent keeps the operator connection wanted; a claim this recent keeps its panel presenting.
inline constexpr Clock::duration kDemandWindow = std::chrono::seconds(10);
inline constexpr Clock::duration kPresenterLifetime = std::chrono::seconds(10);

struct Presenter {
  std::string bus_name;  // the panel connection's unique name
  Clock::time_point claimed_at;
  GatewayGeneration generation = 0;
};

// What the service needs of the program. The program fills it from the application; tests fill it themselves.
struct PanelHost {
  PanelHost(gateway_ws::GatewayClient connection, base::Executor runtime)
      : client(std::move(connection)), executor(std::move(runtime)) {}

  gateway_ws::GatewayClient client;
  base::Executor executor;
  // The framework's run-on-main-thread: false when the event loop is gone (the job is then dropped unrun).
  std::function<bool(std::move_only_function<void()>)> post_main;
  // ---- main thread: the actions ----
  std::function<std::expected<void, std::string>(const std::string& session_key, const std::string& agent_id,
                                                 GatewayGeneration generation)>
      show_session;
  std::function<void()> show_window;
  std::function<void()> toggle_quickchat;
  std::function<void()> check_updates;
  // Swaps the controller's quitting flag to true; true for the one caller that changed it.
  std::function<bool()> begin_quit;
  // Runs the orderly quit; called only by the caller that set the flag.
  std::function<void()> finish_quit;
  // ---- any thread ----
  std::function<void(bool visible)> set_tray_visible;
  // The loop's period (tests shorten it) and the clock claims and demand are aged with (tests move it).
  Clock::duration period = std::chrono::seconds(1);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Told every line the service writes to standard error (tests).
  std::function<void(const std::string&)> on_line;
};

// A refused call: a D-Bus error name and one sentence.
struct CallError {
  std::string name;
  std::string message;
  friend bool operator==(const CallError&, const CallError&) = default;
};
template <class T>
using Reply = std::expected<T, CallError>;

// The served object: its id, and the presenter and demand cells it shares with the presence loop.
class Bridge {
 public:
  explicit Bridge(PanelHost host);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::string& id() const noexcept { return id_; }
  const PanelHost& host() const noexcept { return host_; }

  // The route check: the current generation when `route_id` is the current route id.
  Reply<GatewayGeneration> generation(std::string_view route_id) const;
  // {"ready":…,"routeId":…,"version":1}; records demand and starts the operator connection's driver.
  std::string get_state();
  // `sender` is the caller's unique name (none when the message carries no sender).
  Reply<void> claim_presenter(std::string_view route_id, const std::optional<std::string>& sender);
  base::Awaitable<Reply<void>> activate(std::string route_id, std::string action, std::string session_key,
                                        std::string agent_id);
  base::Awaitable<Reply<std::string>> snapshot(std::string route_id);
  base::Awaitable<Reply<std::string>> send_prompt(std::string route_id, std::string agent_id,
                                                  std::string session_key, std::string message,
                                                  std::string idempotency_key);

  // ---- the presence loop ----
  std::optional<std::string> presenter_name();
  std::optional<Presenter> presenter();
  // Whether a GetState lies within the demand window.
  bool demand_wanted();
  // Main thread: drops a presenter that no longer presents and shows or hides the tray icon.
  void presence_step(const std::optional<std::string>& seen_name, bool alive);

 private:
  PanelHost host_;
  std::string id_;
  mutable gateway_ws::PoisonMutex presenter_mutex_;
  std::optional<Presenter> presenter_;
  mutable gateway_ws::PoisonMutex demand_mutex_;
  std::optional<Clock::time_point> demand_;
};

// The action step on the main thread (exposed for tests of the actions themselves).
std::expected<void, std::string> run_action(const PanelHost& host, const std::string& action,
                                            const std::string& session_key, const std::string& agent_id,
                                            GatewayGeneration generation);

// Connects to the session bus, takes the name, serves the object and runs the presence loop; returns only the error
// that ended the service.
base::Awaitable<std::string> run(PanelHost host);
// Spawns `run` on the host's executor and returns at once; when it ends, the end of service: one line on standard
// error, no more panel demand, the tray icon visible.
void start(PanelHost host);

}  // namespace desktop_bridge
