/*
 * Turns a page's call into typed arguments and runs the body registered for the command.
 * CommandSurface::handle looks the name up in a fixed table, bind_args reads the arguments that
 * the table row lists, and run checks the caller, fetches the body and invokes it. Synchronous
 * commands bind before their job is queued, asynchronous ones inside the job. The queued jobs keep
 * a plain pointer to the surface, so it must outlive them. Bodies sit in a map behind a mutex,
 * because registration and dispatch may happen on different threads. SerialLane is a one-thread
 * queue whose post takes the kind of job a Runner is given.
 */
#include "shell/commands.hpp"

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <thread>

#include <base/json_record.hpp>
#include <fmt/core.h>

namespace desktop::commands {

namespace {

using app_framework::invalid_args_text;
using app_framework::Invocation;

// The accepted spellings for the enumeration types. The matched text itself is bound, so a body
// compares strings and does not depend on the order here.
constexpr std::array<std::string_view, 3> k_install_channels = {"stable", "beta", "dev"};
constexpr std::array<std::string_view, 3> k_gateway_actions = {"start", "stop", "restart"};
constexpr std::array<std::string_view, 6> k_window_actions = {"ready",  "native-frame", "minimize",
                                                               "toggle-maximize", "close", "state"};

constexpr ArgSpec opt(std::string_view key, ArgType type) { return ArgSpec{key, type, true}; }
constexpr ArgSpec req(std::string_view key, ArgType type) { return ArgSpec{key, type, false}; }

// Table rows hold only a span over these arrays, so the arrays need static storage. Their order is
// the binding order, which decides the argument reported when several are bad.
constexpr std::array<ArgSpec, 3> k_bootstrap = {opt("explicitLocal", ArgType::Boolean),
                                                opt("connectionSettings", ArgType::Boolean),
                                                opt("remoteRetry", ArgType::Boolean)};
constexpr std::array<ArgSpec, 6> k_connect_remote = {
    req("transport", ArgType::Text), opt("url", ArgType::Text),      opt("sshTarget", ArgType::Text),
    opt("token", ArgType::Text),     opt("password", ArgType::Text), opt("remotePort", ArgType::U16)};
constexpr std::array<ArgSpec, 1> k_install_cli = {req("channel", ArgType::InstallChannel)};
constexpr std::array<ArgSpec, 1> k_gateway_action = {req("action", ArgType::GatewayAction)};
constexpr std::array<ArgSpec, 2> k_message_token = {req("message", ArgType::Json), req("token", ArgType::Text)};
constexpr std::array<ArgSpec, 1> k_node_start = {req("config", ArgType::NodeConfig)};
constexpr std::array<ArgSpec, 1> k_node_connect = {opt("endpoint", ArgType::Endpoint)};
// Both are optional, so a call with neither still binds; the body has to ask which of the two is
// present.
constexpr std::array<ArgSpec, 2> k_endpoint_set = {opt("endpoint", ArgType::Endpoint), opt("payload", ArgType::Text)};
constexpr std::array<ArgSpec, 2> k_consent_set = {req("capability", ArgType::Text), req("granted", ArgType::Boolean)};
constexpr std::array<ArgSpec, 1> k_set_shortcut = {opt("accelerator", ArgType::Text)};
constexpr std::array<ArgSpec, 1> k_set_expanded = {req("expanded", ArgType::Boolean)};
constexpr std::array<ArgSpec, 1> k_send = {req("message", ArgType::Text)};
constexpr std::array<ArgSpec, 1> k_select_agent = {req("agentId", ArgType::Text)};
constexpr std::array<ArgSpec, 2> k_ready = {req("sessionId", ArgType::Text), req("rendererEpoch", ArgType::U64)};
constexpr std::array<ArgSpec, 3> k_hide_activate = {req("sessionId", ArgType::Text), req("rendererEpoch", ArgType::U64),
                                                    req("generation", ArgType::U64)};
constexpr std::array<ArgSpec, 8> k_sync_widgets = {
    req("widgets", ArgType::WidgetLayouts), req("hasWidgets", ArgType::Boolean), req("expanded", ArgType::Boolean),
    req("sessionId", ArgType::Text),        req("rendererEpoch", ArgType::U64),  req("generation", ArgType::U64),
    req("gatewayGeneration", ArgType::U64), opt("surfaceUrl", ArgType::Text)};
constexpr std::array<ArgSpec, 2> k_refresh_surface = {req("gatewayGeneration", ArgType::U64),
                                                      req("observedUrl", ArgType::Text)};
constexpr std::array<ArgSpec, 3> k_connect_discovered = {req("host", ArgType::Text), req("port", ArgType::U16),
                                                         req("tls", ArgType::Boolean)};
constexpr std::array<ArgSpec, 1> k_message = {req("message", ArgType::Json)};
constexpr std::array<ArgSpec, 1> k_window_chrome = {req("action", ArgType::WindowAction)};

constexpr std::span<const ArgSpec> none{};
constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;
constexpr CallerCheck QC = CallerCheck::QuickChat;

// The size is written out: an extra row does not compile, but a missing one would leave an entry
// with an empty name. Rows without a fourth value get CallerCheck::None.
const std::array<CommandSpec, 45> k_table = {{
    {"bootstrap", A, k_bootstrap},
    {"connect_remote_gateway", A, k_connect_remote},
    {"install_cli", A, k_install_cli},
    {"gateway_action", A, k_gateway_action},
    {"close_connection_settings", A, none},
    {"gateway_request", A, k_message_token},
    {"build_info", S, none},
    {"native_node_start", S, k_node_start},
    {"native_node_stop", S, none},
    {"native_node_status", S, none},
    {"native_node_connect", S, k_node_connect},
    {"native_node_endpoint_get", S, none},
    {"native_node_endpoint_set", S, k_endpoint_set},
    {"native_node_has_credential", S, none},
    {"native_node_identity", S, none},
    {"native_node_pairing_code", S, none},
    {"native_consent_status", S, none},
    {"native_consent_set", S, k_consent_set},
    {"native_consent_accept", S, none},
    {"native_consent_reset", S, none},
    {"native_consent_admitted_commands", S, none},
    {"quickchat_shortcut", S, none, QC},
    {"quickchat_set_shortcut", S, k_set_shortcut, QC},
    {"quickchat_set_expanded", S, k_set_expanded, QC},
    {"quickchat_send", A, k_send, QC},
    {"quickchat_agents", A, none, QC},
    {"quickchat_select_agent", A, k_select_agent, QC},
    {"quickchat_identity", A, none, QC},
    {"quickchat_ready", A, k_ready, QC},
    {"quickchat_hide", A, k_hide_activate, QC},
    {"quickchat_activate", A, k_hide_activate, QC},
    {"quickchat_show_dashboard", A, none, QC},
    {"quickchat_sync_widgets", A, k_sync_widgets, QC},
    {"quickchat_refresh_widget_surface", A, k_refresh_surface, QC},
    {"discover_gateways", S, none},
    {"connect_discovered_gateway", A, k_connect_discovered},
    {"gateway_profile_request", A, k_message},
    {"native_device_settings_request", A, k_message_token},
    {"native_browser_request", A, k_message_token},
    {"window_chrome_request", A, k_window_chrome},
    {"window_chrome_drag", A, none},
    {"updater_ready", S, none},
    {"check_for_updates", A, none},
    {"relaunch", S, none},
    {"open_release_page", S, none},
}};

// Names the variant alternative outright instead of leaving the choice to conversion, since a JSON
// value can be built from many types. ArgValue has no 16-bit alternative, so a U16 argument such
// as port 8080 is stored as std::uint64_t and must be read back with get<std::uint64_t>.
template <typename T>
ArgValue as_value(T value) {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return ArgValue(std::in_place_type<std::uint64_t>, value);
  } else {
    return ArgValue(std::in_place_type<T>, std::move(value));
  }
}

// Binds a type the framework can read directly. The result has three states: an error text, an
// empty optional for an optional argument that was not given, and a value. A required argument
// gives only the first or the last.
template <typename T>
std::expected<std::optional<ArgValue>, std::string> plain(const Invocation& call, const ArgSpec& arg_spec) {
  if (arg_spec.optional) {
    auto value = call.optional_arg<T>(arg_spec.key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!*value) return std::optional<ArgValue>{};
    return std::optional<ArgValue>{as_value(std::move(**value))};
  }
  auto value = call.arg<T>(arg_spec.key);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<ArgValue>{as_value(std::move(*value))};
}

// Matches the argument against a list of names and binds the name, not its position: with
// k_gateway_actions, index 2 becomes the text "restart".
std::expected<std::optional<ArgValue>, std::string> enumeration(const Invocation& call, const ArgSpec& arg_spec,
                                                                std::span<const std::string_view> names) {
  if (arg_spec.optional) {
    auto index = call.optional_variant_arg(arg_spec.key, names);
    if (!index) return std::unexpected(std::move(index.error()));
    if (!*index) return std::optional<ArgValue>{};
    return std::optional<ArgValue>{std::string(names[**index])};
  }
  auto index = call.variant_arg(arg_spec.key, names);
  if (!index) return std::unexpected(std::move(index.error()));
  return std::optional<ArgValue>{std::string(names[*index])};
}

// A record read from the argument's JSON value by its owner's reader.
template <typename Read>
std::expected<std::optional<ArgValue>, std::string> record(const Invocation& call, const ArgSpec& arg_spec, Read read) {
  std::optional<nlohmann::json> value;
  if (arg_spec.optional) {
    auto got = call.optional_arg<nlohmann::json>(arg_spec.key);
    if (!got) return std::unexpected(std::move(got.error()));
    value = std::move(*got);
  } else {
    auto got = call.arg<nlohmann::json>(arg_spec.key);
    if (!got) return std::unexpected(std::move(got.error()));
    value = std::move(*got);
  }
  // An optional argument that was not given stops here, so the reader only sees a real JSON value.
  if (!value) return std::optional<ArgValue>{};
  auto parsed = read(*value);
  // The reader's message knows neither the argument nor the command; both are added here so that
  // the page gets the same form of text as for other binding errors.
  if (!parsed) return std::unexpected(invalid_args_text(arg_spec.key, call.command(), parsed.error()));
  using Parsed = std::decay_t<decltype(*parsed)>;
  // The reader's result type must be one of the alternatives of ArgValue, otherwise this does not
  // compile.
  return std::optional<ArgValue>{ArgValue(std::in_place_type<Parsed>, std::move(*parsed))};
}

// Picks the reader for the declared type. A new ArgType needs a case here: without one it would
// reach the last return, which reports the argument as absent and not as an error, even when it is
// required.
std::expected<std::optional<ArgValue>, std::string> bind_one(const Invocation& call, const ArgSpec& arg_spec) {
  switch (arg_spec.type) {
    case ArgType::Text:
      return plain<std::string>(call, arg_spec);
    case ArgType::Boolean:
      return plain<bool>(call, arg_spec);
    case ArgType::U16:
      return plain<std::uint16_t>(call, arg_spec);
    case ArgType::U64:
      return plain<std::uint64_t>(call, arg_spec);
    case ArgType::Json:
      return plain<nlohmann::json>(call, arg_spec);
    case ArgType::InstallChannel:
      return enumeration(call, arg_spec, k_install_channels);
    case ArgType::GatewayAction:
      return enumeration(call, arg_spec, k_gateway_actions);
    case ArgType::WindowAction:
      return enumeration(call, arg_spec, k_window_actions);
    case ArgType::NodeConfig:
      return record(call, arg_spec, [](const nlohmann::json& v) { return node_core::node_config_from_json(v); });
    case ArgType::Endpoint:
      return record(call, arg_spec, [](const nlohmann::json& v) { return node_core::endpoint_from_json(v); });
    case ArgType::WidgetLayouts:
      return record(call, arg_spec, [](const nlohmann::json& v) -> std::expected<nlohmann::json, std::string> {
        // Only the outer shape is tested, so an object or a text is refused while the elements of
        // a list pass through unread.
        if (!v.is_array()) return std::unexpected(base::json::invalid_type(v, "a sequence").message);
        return v;
      });
  }
  return std::optional<ArgValue>{};
}

void set_thread_name(std::string_view name) {
  // Linux allows 16 bytes for a thread name, the closing null included, and refuses longer ones. A
  // 20-character name therefore keeps its first 15 characters.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

std::span<const CommandSpec> command_table() noexcept { return k_table; }

// The pointer leads into the static table, so it stays valid for queued jobs to keep.
const CommandSpec* find_command(std::string_view name) noexcept {
  for (const auto& arg_spec : k_table) {
    if (arg_spec.name == name) return &arg_spec;
  }
  return nullptr;
}

std::string unavailable_text(std::string_view command) {
  return fmt::format("{} is not available in this build.", command);
}

// Copies the key, so the arguments do not depend on the caller's text. A second value for the same
// key replaces the first.
void BoundArgs::set(std::string_view key, ArgValue value) { values_.insert_or_assign(std::string(key), std::move(value)); }

std::expected<BoundArgs, std::string> bind_args(const CommandSpec& arg_spec, const Invocation& call) {
  BoundArgs bound;
  for (const auto& arg : arg_spec.args) {
    auto value = bind_one(call, arg);
    if (!value) return std::unexpected(std::move(value.error()));
    // Arguments that were not given get no entry, which is how get returns null and has returns
    // false for them. A bootstrap call with only remoteRetry set yields a map of one entry.
    if (*value) bound.set(arg.key, std::move(**value));
  }
  return bound;
}

void reply_with(Invocation& call, std::expected<nlohmann::ordered_json, std::string> result) {
  if (result) {
    call.resolve(std::move(*result));
  } else {
    call.reject(std::move(result.error()));
  }
}

// Both runners must be callable, as handle invokes them without testing for an empty function.
CommandSurface::CommandSurface(Runner sync_lane, Runner async_runtime)
    : sync_lane_(std::move(sync_lane)), async_runtime_(std::move(async_runtime)) {}

void CommandSurface::set_body(std::string_view command, Body body) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier body. A call that has already copied the old one finishes with it.
  bodies_.insert_or_assign(std::string(command), std::move(body));
}

bool CommandSurface::has_body(std::string_view command) const {
  std::lock_guard lock(mutex_);
  return bodies_.contains(command);
}

// Runs on the thread the runner chose. The body is looked up at this point and not when the call
// was queued, so one registered in between is used.
void CommandSurface::run(const CommandSpec& arg_spec, BoundCall bound) const {
  if (arg_spec.caller_check == CallerCheck::QuickChat) {
    const auto& caller = bound.call.caller();
    // Both labels have to match: the right web view in another window is refused, and so is
    // another web view in the right window.
    if (caller.webview != "quickchat" || caller.window != "quickchat") {
      bound.call.reject(std::string(quickchat_webview_text));
      return;
    }
  }
  Body body;
  {
    // The body is copied and the lock released before the body runs. A slow body therefore does
    // not block other calls, and a body may itself call set_body or has_body without a deadlock.
    std::lock_guard lock(mutex_);
    if (auto it = bodies_.find(arg_spec.name); it != bodies_.end()) body = it->second;
  }
  if (!body) {
    bound.call.reject(unavailable_text(arg_spec.name));
    return;
  }
  try {
    body(std::move(bound));
  } catch (const std::exception& fault) {
    // The call, moved into the body, settles when the body's copy goes; the fault is ours to report.
    std::fprintf(stderr, "Page command %s failed: %s\n", std::string(arg_spec.name).c_str(), fault.what());
  }
}

// False leaves the call untouched for the framework. True means the call was taken, which includes
// calls rejected for bad arguments.
bool CommandSurface::handle(Invocation& call) {
  const CommandSpec* arg_spec = find_command(call.command());
  if (arg_spec == nullptr) return false;
  if (arg_spec->kind == Kind::Sync) {
    // Binding here rejects bad arguments at once, without waiting behind jobs already in the lane.
    auto args = bind_args(*arg_spec, call);
    if (!args) {
      call.reject(std::move(args.error()));
      return true;
    }
    // The lambda is mutable because the bound call is moved out when the job runs, so the job can
    // run only once.
    sync_lane_([this, arg_spec, bound = BoundCall{std::move(call), std::move(*args)}]() mutable {
      run(*arg_spec, std::move(bound));
    });
    return true;
  }
  // The call moves into the task before it is bound, so the caller must not use it after this.
  // Binding errors are answered from the task.
  async_runtime_([this, arg_spec, owned = std::move(call)]() mutable {
    auto args = bind_args(*arg_spec, owned);
    if (!args) {
      owned.reject(std::move(args.error()));
      return;
    }
    // The bound arguments own their values, so moving the call beside them does not disturb them.
    run(*arg_spec, BoundCall{std::move(owned), std::move(*args)});
  });
  return true;
}

struct SerialLane::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::move_only_function<void()>> jobs;
  bool closed = false;
  std::thread thread;
};

SerialLane::SerialLane(std::string_view thread_name) : state_(std::make_shared<State>()) {
  state_->thread = std::thread([state = state_.get(), name = std::string(thread_name)] {
    set_thread_name(name);
    for (;;) {
      // Declared inside the loop so that a finished job, with whatever it captured, is destroyed
      // before the thread waits again.
      std::move_only_function<void()> job;
      {
        std::unique_lock lock(state->mutex);
        state->ready.wait(lock, [state] { return !state->jobs.empty() || state->closed; });
        // After the wait, an empty queue can only mean that the lane is closed. Testing the queue
        // and not the flag lets jobs queued before the close still run.
        if (state->jobs.empty()) return;
        // The job is taken out under the lock but run after it is released, so a job may post
        // another one to the same lane.
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
      }
      // An exception that left the thread function would end the whole process; a failed job is
      // reported and the next one runs.
      try {
        job();
      } catch (const std::exception& fault) {
        std::fprintf(stderr, "Command lane job failed: %s\n", fault.what());
      }
    }
  });
}

SerialLane::~SerialLane() {
  {
    // The flag changes under the mutex, so the worker cannot miss it between testing its condition
    // and going to sleep.
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->ready.notify_all();
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
}

void SerialLane::post(std::move_only_function<void()> job) {
  {
    std::lock_guard lock(state_->mutex);
    // A job posted after closing is dropped without being run, and the poster is not told.
    if (state_->closed) return;
    state_->jobs.push_back(std::move(job));
  }
  // One thread waits on this condition, so waking one is enough. The lock is already released, so
  // the worker does not wake only to wait for it.
  state_->ready.notify_one();
}

}  // namespace desktop::commands
