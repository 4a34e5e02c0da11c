/*
 * Serves a small desktop-panel interface on the session bus and turns its calls into gateway
 * requests and main-thread actions. A detached loop opens the bus service, which runs GLib's
 * dispatch on its own thread, then wakes periodically to judge whether a panel is still presenting
 * and the tray icon can stay hidden. Incoming calls go to one shared bridge; those that must wait
 * continue on the executor and answer later. A panel first asks for the state, because the route
 * id it receives there must accompany its other calls and stops matching once the gateway
 * generation changes.
 */
#include "session/desktop_bridge.hpp"

#include <gio/gio.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>

#include <app_framework/main_thread.hpp>
#include <base/text.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session/dbus_error.hpp"

namespace desktop_bridge {

namespace {

using nlohmann::json;
using gateway_ws::DesktopMethod;

// The explicit precision is needed because a string_view need not end in a null byte. Used where a
// mutex is found poisoned, so the process aborts and does not go on with state left half changed.
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

// Wraps plain error text under the general failure name; refusals with a more specific D-Bus error
// name build their CallError directly.
CallError failed(std::string message) { return {std::string(kFailed), std::move(message)}; }

// Indent -1 keeps the JSON on one line. The replace handler substitutes invalid UTF-8, where the
// default handler would throw, and D-Bus strings must be valid UTF-8.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// With id "ab" and generation 3 the route is "ab:3". The id is made afresh for each Bridge, so a
// route obtained from an earlier bridge fails to match even if the generation number is the same.
std::string route_id_of(const std::string& id, GatewayGeneration generation) {
  return fmt::format("{}:{}", id, generation);
}

// Limits are in bytes and apply to all five actions, although only "session" needs a key. The key
// "global" names no agent by itself, so it needs a non-blank agent id: "global" with "  " is
// refused, "global" with "main" passes.
bool valid_action(const std::string& action, const std::string& session_key, const std::string& agent_id) {
  if (action != "dashboard" && action != "quickchat" && action != "session" && action != "updates" &&
      action != "quit") {
    return false;
  }
  if (session_key.size() > 2048 || agent_id.size() > 256) return false;
  if (action == "session") {
    if (session_key.empty()) return false;
    if (session_key == "global" && base::trim_white_space(agent_id).empty()) return false;
  }
  return true;
}

// The agent id is required even when a session key is given and send_prompt will not forward it.
// An empty session key is allowed and asks for a new session. A message of exactly 32000 bytes
// still passes; one of only white space does not.
bool valid_prompt(const std::string& agent_id, const std::string& session_key, const std::string& message,
                  const std::string& idempotency_key) {
  return !base::trim_white_space(message).empty() && message.size() <= 32000 && !agent_id.empty() &&
         agent_id.size() <= 256 && session_key.size() <= 2048 && !idempotency_key.empty() &&
         idempotency_key.size() <= 256;
}

void line(const PanelHost& host, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  if (host.on_line) host.on_line(text);
}

}  // namespace

// ---- the bridge ------------------------------------------------------------------------------------------------

Bridge::Bridge(PanelHost host) : host_(std::move(host)), id_(base::uuid_v4()) {}

// Hands back the very generation that was compared, so a caller can pass it on to later steps
// without reading the client again and perhaps getting a newer one.
Reply<GatewayGeneration> Bridge::generation(std::string_view route_id) const {
  GatewayGeneration current = host_.client.desktop_state().first;
  if (route_id != route_id_of(id_, current)) return std::unexpected(failed(std::string(gateway_ws::kDesktopGatewayChanged)));
  return current;
}

// Also serves as the panel's sign of life: each call restamps the time that demand_wanted()
// measures from.
std::string Bridge::get_state() {
  {
    // The inner scope releases the mutex before the client is called, so the demand lock is not
    // held across code that may take locks of its own.
    auto guard = demand_mutex_.lock();
    if (guard.poisoned()) fatal("desktop demand mutex poisoned");
    demand_ = host_.now();
  }
  // Raises demand at once; otherwise the client would hear of it only on the next pass of run().
  host_.client.set_desktop_demand(true);
  host_.client.activate();
  // Generation and readiness come from one call, so the reply describes a single moment and does
  // not pair an old route with a new ready flag.
  auto [current, ready] = host_.client.desktop_state();
  json state = json::object();
  state["ready"] = ready;
  state["routeId"] = route_id_of(id_, current);
  state["version"] = 1;
  return compact(state);
}

// One panel presents at a time. The same sender may claim again, which renews its time; another
// sender is refused only while the recorded claim is of the current generation and younger than
// kPresenterLifetime. If A claims at time t, B is refused just before t + kPresenterLifetime and
// accepted at exactly that time, unless A has renewed.
Reply<void> Bridge::claim_presenter(std::string_view route_id, const std::optional<std::string>& sender) {
  auto current = generation(route_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!sender) return std::unexpected(CallError{std::string(kAccessDenied), std::string(kSenderRequired)});
  const Clock::time_point now = host_.now();
  auto guard = presenter_mutex_.lock();
  if (guard.poisoned()) fatal("desktop presenter mutex poisoned");
  if (presenter_ && presenter_->bus_name != *sender && presenter_->generation == *current &&
      now - presenter_->claimed_at < kPresenterLifetime) {
    return std::unexpected(failed(std::string(kAnotherPanel)));
  }
  // Replaces the whole record, so name, time and generation stay in step for presence_step().
  presenter_ = Presenter{*sender, now, *current};
  return {};
}

// Expects an action that valid_action() has accepted: whatever matches none of the names tested
// here is handled as "updates". activate() posts it to the main thread.
std::expected<void, std::string> run_action(const PanelHost& host, const std::string& action,
                                            const std::string& session_key, const std::string& agent_id,
                                            GatewayGeneration generation) {
  if (action == "session") return host.show_session(session_key, agent_id, generation);
  // Runs a step inside the client's route call for the given generation and passes on its refusal.
  // An unset host callback counts as success, which is why show_window and toggle_quickchat can be
  // handed over unchecked.
  auto routed = [&](const std::function<void()>& step) -> std::expected<void, std::string> {
    return host.client.with_desktop_route(generation, [&](const std::optional<gateway_ws::GatewayWsConfig>&) {
      if (step) step();
    });
  };
  if (action == "quit") {
    // Stays false if the host has no begin_quit or it declines; the action then still reports
    // success but finish_quit is not run.
    bool started = false;
    auto done = routed([&] { started = host.begin_quit && host.begin_quit(); });
    if (!done) return done;
    // Outside the route lock: the quit shuts windows that may ask the connection for its route.
    if (started && host.finish_quit) host.finish_quit();
    return {};
  }
  if (action == "dashboard") return routed(host.show_window);
  if (action == "quickchat") return routed(host.toggle_quickchat);
  return routed([&] {
    if (host.show_window) host.show_window();
    if (host.check_updates) host.check_updates();
  });
}

// The strings are taken by value because the coroutine suspends and must own them. Route and
// arguments are checked before anything is posted, so a refused call does not reach the main
// thread.
base::Awaitable<Reply<void>> Bridge::activate(std::string route_id, std::string action, std::string session_key,
                                              std::string agent_id) {
  auto current = generation(route_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!valid_action(action, session_key, agent_id)) {
    co_return std::unexpected(CallError{std::string(kInvalidArgs), std::string(kInvalidAction)});
  }
  // The one-shot carries the result from the main thread back to this coroutine. The closure takes
  // its own copy of the host and owns the strings, so it does not depend on the bridge or this
  // frame still existing when it runs.
  auto [reply, answer] = base::make_oneshot<std::expected<void, std::string>>();
  bool posted = host_.post_main([host = host_, action = std::move(action), session_key = std::move(session_key),
                                 agent_id = std::move(agent_id), generation = *current,
                                 reply = std::move(reply)]() mutable {
    reply.send(run_action(host, action, session_key, agent_id, generation));
  });
  if (!posted) co_return std::unexpected(failed(std::string(app_framework::to_string(app_framework::MainError::LoopGone))));
  // Two layers of failure: an empty result means the posted closure went away without sending,
  // while an error inside it is the action's own refusal.
  auto got = co_await answer.receive();
  if (!got) co_return std::unexpected(failed(std::string(kInterrupted)));
  if (!*got) co_return std::unexpected(failed(std::move(got->error())));
  co_return Reply<void>();
}

// Collects three answers into one object with the keys "agents", "recent" and "active". The
// requests run one after another and the first failure ends the call, so a panel gets no partial
// snapshot.
base::Awaitable<Reply<std::string>> Bridge::snapshot(std::string route_id) {
  auto current = generation(route_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  json recent_params = {{"includeDerivedTitles", true}, {"includeGlobal", true}, {"includeLastMessage", true},
                        {"limit", 40}};
  // Copies the recent query, so both lists share the same limit of 40 and the same extra fields
  // and differ only in activeOnly.
  json active_params = recent_params;
  active_params["activeOnly"] = true;

  json out = json::object();
  struct Step {
    const char* key;
    DesktopMethod method;
    json params;
  };
  const Step steps[] = {{"agents", DesktopMethod::AgentsList, json::object()},
                        {"recent", DesktopMethod::SessionsList, recent_params},
                        {"active", DesktopMethod::SessionsList, active_params}};
  for (const Step& step : steps) {
    auto request = host_.client.desktop_request(*current, step.method, step.params);
    auto answer = co_await std::move(request);
    if (!answer) co_return std::unexpected(failed(std::move(answer.error())));
    out[step.key] = std::move(*answer);
  }
  // The answers belong to the route the panel asked under; a change meanwhile makes them another gateway's.
  if (auto still = generation(route_id); !still) co_return std::unexpected(std::move(still.error()));
  co_return compact(out);
}

// Picks one of three request shapes from the session key: empty creates a session for the agent,
// "global" sends to the global session and names the agent, and any other key sends to that
// session without an agent id.
base::Awaitable<Reply<std::string>> Bridge::send_prompt(std::string route_id, std::string agent_id,
                                                        std::string session_key, std::string message,
                                                        std::string idempotency_key) {
  auto current = generation(route_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  if (!valid_prompt(agent_id, session_key, message, idempotency_key)) {
    co_return std::unexpected(CallError{std::string(kInvalidArgs), std::string(kInvalidPrompt)});
  }
  // These two fields are common to all three shapes. The caller's idempotency key is forwarded
  // unchanged, so a repeated prompt carries the same key to the gateway.
  json params = {{"message", message}, {"idempotencyKey", idempotency_key}};
  DesktopMethod method = DesktopMethod::ChatSend;
  if (session_key.empty()) {
    params["agentId"] = agent_id;
    method = DesktopMethod::SessionsCreate;
  } else if (session_key == "global") {
    params["agentId"] = agent_id;
    params["sessionKey"] = "global";
    params["deliver"] = false;
  } else {
    params["sessionKey"] = session_key;
    params["deliver"] = false;
  }
  auto request = host_.client.desktop_request(*current, method, std::move(params));
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(failed(std::move(answer.error())));
  co_return compact(*answer);
}

// Returns a copy, so run() can ask the bus about the name without holding the mutex while it
// waits.
std::optional<std::string> Bridge::presenter_name() {
  auto guard = presenter_mutex_.lock();
  if (guard.poisoned()) fatal("desktop presenter mutex poisoned");
  if (!presenter_) return std::nullopt;
  return presenter_->bus_name;
}

std::optional<Presenter> Bridge::presenter() {
  auto guard = presenter_mutex_.lock();
  if (guard.poisoned()) fatal("desktop presenter mutex poisoned");
  return presenter_;
}

// False until the first get_state() call, and again once kDemandWindow has fully passed since the
// latest one.
bool Bridge::demand_wanted() {
  auto guard = demand_mutex_.lock();
  if (guard.poisoned()) fatal("desktop demand mutex poisoned");
  return demand_ && host_.now() - *demand_ < kDemandWindow;
}

// Settles the presenter and the tray together. The liveness answer was obtained without the lock,
// so it counts only for the name it was asked about: if the loop asked about ":1.5" and ":1.7" has
// claimed since, nothing is changed here.
void Bridge::presence_step(const std::optional<std::string>& seen_name, bool alive) {
  const GatewayGeneration current = host_.client.desktop_state().first;
  auto guard = presenter_mutex_.lock();
  if (guard.poisoned()) fatal("desktop presenter mutex poisoned");
  std::optional<std::string> recorded;
  if (presenter_) recorded = presenter_->bus_name;
  // A claim came in (or the presenter went) since the loop looked: the next pass judges what is there now.
  if (recorded != seen_name) return;
  // Only a poisoned connection lock refuses; the pass is then skipped.
  (void)host_.client.with_desktop_route(current, [&](const std::optional<gateway_ws::GatewayWsConfig>&) {
    // With no presenter recorded this is false whatever alive says, so the tray is shown. A dead
    // name, an older generation or an expired claim each drop the record too, which frees the
    // place for another panel.
    const bool presenting = presenter_ && alive && presenter_->generation == current &&
                            host_.now() - presenter_->claimed_at < kPresenterLifetime;
    if (!presenting) presenter_.reset();
    if (host_.set_tray_visible) host_.set_tray_visible(!presenting);
  });
}

// ---- the bus side -----------------------------------------------------------------------------------------------

namespace {

// The argument order here is the order method_call() reads by index, so both must change together.
// GLib checks incoming arguments against these signatures before dispatch, which lets arg() take
// them as strings.
constexpr const char* kIntrospection = R"(<node>
  <interface name="example.tarnwick.Desktop1">
    <method name="GetState"><arg type="s" direction="out"/></method>
    <method name="Snapshot"><arg name="route_id" type="s" direction="in"/><arg type="s" direction="out"/></method>
    <method name="SendPrompt">
      <arg name="route_id" type="s" direction="in"/><arg name="agent_id" type="s" direction="in"/>
      <arg name="session_key" type="s" direction="in"/><arg name="message" type="s" direction="in"/>
      <arg name="idempotency_key" type="s" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="ClaimPresenter"><arg name="route_id" type="s" direction="in"/></method>
    <method name="Activate">
      <arg name="route_id" type="s" direction="in"/><arg name="action" type="s" direction="in"/>
      <arg name="session_key" type="s" direction="in"/><arg name="agent_id" type="s" direction="in"/>
    </method>
  </interface>
</node>)";

using session_dbus::take_error;

// A method call awaiting its one answer; answering hands the invocation back to the library (any thread may).
class PendingCall {
 public:
  // Takes over the reference that GLib gives the method handler. Moving empties the source, so one
  // object at a time is responsible for the answer.
  explicit PendingCall(GDBusMethodInvocation* invocation) : invocation_(invocation) {}
  PendingCall(PendingCall&& other) noexcept : invocation_(std::exchange(other.invocation_, nullptr)) {}
  PendingCall& operator=(PendingCall&&) = delete;
  PendingCall(const PendingCall&) = delete;
  ~PendingCall() {
    // Dropped unanswered (the program is ending): the caller sees its connection's own time-out.
    if (invocation_ != nullptr) g_object_unref(invocation_);
  }

  // Clearing the pointer first makes any second answer a no-op and keeps the destructor from
  // releasing an invocation that the GLib return call has already consumed.
  void error(const CallError& error) {
    if (auto* call = std::exchange(invocation_, nullptr)) {
      g_dbus_method_invocation_return_dbus_error(call, error.name.c_str(), error.message.c_str());
    }
  }
  void text(const std::string& value) {
    if (auto* call = std::exchange(invocation_, nullptr)) {
      g_dbus_method_invocation_return_value(call, g_variant_new("(s)", value.c_str()));
    }
  }
  void nothing() {
    // A null value stands for the empty tuple, the reply of a method without out arguments.
    if (auto* call = std::exchange(invocation_, nullptr)) g_dbus_method_invocation_return_value(call, nullptr);
  }
  // The choice between empty and text replies is made at compile time, since a Reply<void> has no
  // value to pass to text().
  template <class T>
  void answer(const Reply<T>& reply) {
    if (!reply) {
      error(reply.error());
    } else if constexpr (std::is_void_v<T>) {
      nothing();
    } else {
      text(*reply);
    }
  }

 private:
  // Null once answered or moved from.
  GDBusMethodInvocation* invocation_;
};

std::string arg(GVariant* parameters, gsize index) {
  GVariant* child = g_variant_get_child_value(parameters, index);
  // Copied before the unref, because the character data belongs to the child variant.
  std::string value = g_variant_get_string(child, nullptr);
  g_variant_unref(child);
  return value;
}

// The connection, its object and its name, on a thread of their own whose main context the library dispatches
// method calls to. Calls that wait for the gateway or the main thread continue on the runtime.
class Service {
 public:
  // Blocks until the new thread has connected or failed. On failure the local unique_ptr destroys
  // the service, which joins the thread before the error is returned.
  static std::expected<std::unique_ptr<Service>, std::string> open(std::shared_ptr<Bridge> bridge) {
    std::unique_ptr<Service> service(new Service(std::move(bridge)));
    std::promise<std::expected<void, std::string>> ready;
    auto opened = ready.get_future();
    // The raw pointer stays valid for the thread's whole life because the destructor joins it.
    service->thread_ = std::thread([self = service.get(), ready = std::move(ready)]() mutable {
      self->serve(ready);
    });
    auto result = opened.get();
    if (!result) return std::unexpected(std::move(result.error()));
    return service;
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service() {
    // The flag must be set before the wake-up. In the other order the loop could wake, still see
    // false and block again with nothing left to wake it.
    stopping_.store(true);
    g_main_context_wakeup(context_);
    if (thread_.joinable()) thread_.join();
    // Only after the join, since the thread uses the context up to its last step.
    g_main_context_unref(context_);
  }

  // "NameHasOwner" on the bus, asked from the service's thread and awaited here.
  base::Awaitable<std::expected<bool, std::string>> name_has_owner(std::string name) {
    auto [reply, answer] = base::make_oneshot<std::expected<bool, std::string>>();
    struct Ask {
      Service* service;
      std::string name;
      base::OneShotSender<std::expected<bool, std::string>> reply;
    };
    // Owned by whichever callback finishes the request: the branch for a closed connection deletes
    // it, otherwise the completion callback's unique_ptr does.
    auto* ask = new Ask{this, std::move(name), std::move(reply)};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* ask = static_cast<Ask*>(data);
          // This runs on the service's thread, where connection_ is set and cleared, so it needs
          // no lock. It is null if the request is picked up while serve() drains its last events.
          if (ask->service->connection_ == nullptr) {
            ask->reply.send(std::unexpected(std::string("the session bus connection was closed")));
            delete ask;
            return G_SOURCE_REMOVE;
          }
          g_dbus_connection_call(
              ask->service->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
              "NameHasOwner", g_variant_new("(s)", ask->name.c_str()), G_VARIANT_TYPE("(b)"),
              G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Ask> ask(static_cast<Ask*>(data));
                GError* error = nullptr;
                GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                if (value == nullptr) {
                  ask->reply.send(std::unexpected(take_error(error)));
                  return;
                }
                gboolean owned = FALSE;
                g_variant_get(value, "(b)", &owned);
                g_variant_unref(value);
                ask->reply.send(owned == TRUE);
              },
              ask);
          return G_SOURCE_REMOVE;
        },
        ask, nullptr);
    auto got = co_await answer.receive();
    // The loop ended before the call came back.
    if (!got) co_return std::unexpected(std::string("the session bus connection was closed"));
    co_return std::move(*got);
  }

 private:
  // The context exists before the thread starts, so the destructor has one to wake and release
  // even when connecting fails.
  explicit Service(std::shared_ptr<Bridge> bridge)
      : bridge_(std::move(bridge)), context_(g_main_context_new()) {}

  void serve(std::promise<std::expected<void, std::string>>& ready) {
    // Must come before connect(): GLib delivers object calls and asynchronous results to the
    // context that is the thread's default when they are registered or started.
    g_main_context_push_thread_default(context_);
    auto opened = connect();
    const bool serving = opened.has_value();
    // Releases open(). After a failed connect the loop is skipped and control goes straight to the
    // clean-up below.
    ready.set_value(std::move(opened));
    while (serving && !stopping_.load()) g_main_context_iteration(context_, TRUE);
    // Also reached when connect() failed halfway, so there may be a connection without a
    // registered object. The object goes first, while its connection is still there.
    if (connection_ != nullptr) {
      if (registration_ != 0) g_dbus_connection_unregister_object(connection_, registration_);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
      // Cleared before the final drain, so a name request handled there gets an error instead of
      // using a released connection.
      connection_ = nullptr;
    }
    // Calls that came back after the loop ended give their answers here.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  }

  // Opens a private connection rather than GLib's shared one, which must not be closed by its
  // users. Early returns leave connection_ in place for serve() to close.
  std::expected<void, std::string> connect() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) return std::unexpected(take_error(error));
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) return std::unexpected(take_error(error));
    // A lost bus must not end the whole process; the loss surfaces as an error from a later
    // name_has_owner() call.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (info == nullptr) return std::unexpected(take_error(error));
    // The parser names unnamed arguments "arg_N"; the out strings are introspected without a name.
    for (GDBusMethodInfo** method = info->interfaces[0]->methods; *method != nullptr; ++method) {
      for (GDBusArgInfo** out = (*method)->out_args; out != nullptr && *out != nullptr; ++out) {
        g_free((*out)->name);
        (*out)->name = nullptr;
      }
    }
    static const GDBusInterfaceVTable vtable = {&Service::method_call, nullptr, nullptr, {}};
    // Served before the name is taken, so no call that follows the name's arrival finds nothing there.
    registration_ = g_dbus_connection_register_object(connection_, std::string(kObjectPath).c_str(),
                                                      info->interfaces[0], &vtable, this, nullptr, &error);
    // The registration holds its own reference to the interface description, so this one can go
    // whether or not registering succeeded.
    g_dbus_node_info_unref(info);
    if (registration_ == 0) return std::unexpected(take_error(error));

    // Allow replacement (1), replace an existing owner (2), never queue (4).
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", std::string(kBusName).c_str(), 7u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(error));
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    // 1: now the owner; 4: already was.
    if (outcome != 1 && outcome != 4) {
      // Since the request rules out queueing, the outcome that leads here is 3, meaning the name
      // exists and its owner keeps it.
      return std::unexpected(fmt::format("the name {} is taken by another connection that does not allow replacement",
                                         kBusName));
    }
    return {};
  }

  // Runs on the service's thread, so it must not wait: that would hold up other calls and the
  // NameHasOwner replies. GetState and ClaimPresenter are answered in place; the others move their
  // PendingCall into a coroutine on the executor.
  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Service*>(data);
    // A shared reference that the coroutines capture, so the bridge outlives the Service if one is
    // still waiting when it closes.
    std::shared_ptr<Bridge> bridge = self->bridge_;
    PendingCall call(invocation);
    const std::string name = method;
    if (name == "GetState") {
      call.text(bridge->get_state());
    } else if (name == "ClaimPresenter") {
      // A call without a sender leaves this empty, which claim_presenter() turns into an
      // access-denied error.
      std::optional<std::string> from;
      if (sender != nullptr) from = std::string(sender);
      call.answer(bridge->claim_presenter(arg(parameters, 0), from));
    } else if (name == "Activate") {
      // The arguments are copied into the closure here, before the handler returns, so the
      // coroutine does not touch the borrowed variant later.
      base::spawn_detached(bridge->host().executor,
                           [bridge, call = std::move(call), route = arg(parameters, 0), action = arg(parameters, 1),
                            session = arg(parameters, 2), agent = arg(parameters, 3)]() mutable
                           -> base::Awaitable<void> {
                             auto pending = bridge->activate(std::move(route), std::move(action),
                                                             std::move(session), std::move(agent));
                             auto done = co_await std::move(pending);
                             call.answer(done);
                           });
    } else if (name == "Snapshot") {
      base::spawn_detached(bridge->host().executor,
                           [bridge, call = std::move(call), route = arg(parameters, 0)]() mutable
                           -> base::Awaitable<void> {
                             auto pending = bridge->snapshot(std::move(route));
                             auto done = co_await std::move(pending);
                             call.answer(done);
                           });
    } else if (name == "SendPrompt") {
      base::spawn_detached(bridge->host().executor,
                           [bridge, call = std::move(call), route = arg(parameters, 0), agent = arg(parameters, 1),
                            session = arg(parameters, 2), message = arg(parameters, 3),
                            key = arg(parameters, 4)]() mutable -> base::Awaitable<void> {
                             auto pending = bridge->send_prompt(std::move(route), std::move(agent),
                                                                std::move(session), std::move(message),
                                                                std::move(key));
                             auto done = co_await std::move(pending);
                             call.answer(done);
                           });
    } else {
      call.error({"org.freedesktop.DBus.Error.UnknownMethod", fmt::format("No such method \"{}\"", name)});
    }
  }

  std::shared_ptr<Bridge> bridge_;
  GMainContext* context_;
  // Atomic because the destroying thread writes it while the service's thread reads it.
  std::atomic<bool> stopping_{false};
  GDBusConnection* connection_ = nullptr;
  // Zero means no object is registered.
  guint registration_ = 0;
  std::thread thread_;
};

}  // namespace

// Loops until something fails and returns the reason as text; there is no successful end.
// Returning also destroys the service, which closes the connection and joins its thread.
base::Awaitable<std::string> run(PanelHost host) {
  auto bridge = std::make_shared<Bridge>(host);
  auto opened = Service::open(bridge);
  if (!opened) co_return std::move(opened.error());
  std::unique_ptr<Service> service = std::move(*opened);
  while (true) {
    co_await base::sleep_for(host.period);
    std::optional<std::string> name = bridge->presenter_name();
    // Stays true when no presenter is recorded; presence_step() then ignores it.
    bool alive = true;
    if (name) {
      // Checked locally before the bus is asked. Unique names such as ":1.5" and well-known names
      // both pass.
      if (g_dbus_is_name(name->c_str()) == FALSE) co_return fmt::format("\"{}\" is not a valid bus name", *name);
      auto asked = service->name_has_owner(*name);
      auto owned = co_await std::move(asked);
      if (!owned) co_return std::move(owned.error());
      alive = *owned;
    }
    // Lowers demand once panels stop calling GetState, since nothing else in the loop clears it.
    host.client.set_desktop_demand(bridge->demand_wanted());
    // Carries the name that was asked about along with the answer, so presence_step() can tell
    // whether the record changed in between. The shared bridge keeps the step valid even if run()
    // has returned by then.
    bool posted = host.post_main([bridge, name, alive] { bridge->presence_step(name, alive); });
    if (!posted) co_return std::string(app_framework::to_string(app_framework::MainError::LoopGone));
  }
}

void start(PanelHost host) {
  // Copied out first, because the host is moved into the closure in the same call that needs the
  // executor.
  base::Executor executor = host.executor;
  base::spawn_detached(executor, [host = std::move(host)]() -> base::Awaitable<void> {
    auto running = run(host);
    std::string error = co_await std::move(running);
    line(host, fmt::format("Desktop panel bridge unavailable: {}", error));
    // With the loop gone nobody would lower demand or bring back a tray that a presenter had
    // hidden, so both are reset here.
    host.client.set_desktop_demand(false);
    if (host.set_tray_visible) host.set_tray_visible(true);
  });
}

}  // namespace desktop_bridge
