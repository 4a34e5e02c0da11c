// The page command surface: the 45 commands pages may call, how each binds its arguments, whether its body runs
// as a synchronous or an asynchronous command, and the dispatch to the body its owner provides.
//
// The framework's gate admits a call before it arrives here. The surface matches the name exactly, binds the
// page arguments in table order with the framework's texts, and hands the call to the command's body. A command
// whose owner is not part of this build still binds its arguments and then answers `unavailable_text`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <app_framework/invoke.hpp>
#include <nlohmann/json.hpp>
#include <node_core/config.hpp>

namespace desktop::commands {

enum class Kind {
  Sync,   // bound on the handler's thread, body on the serial command lane, one at a time in call order
  Async,  // bound and run as a task on the asynchronous runtime
};

enum class ArgType {
  Text,
  Boolean,
  U16,
  U64,
  Json,            // any JSON value, passed on unchecked
  InstallChannel,  // "stable", "beta", "dev"
  GatewayAction,   // "start", "stop", "restart"
  WindowAction,    // "ready", "native-frame", "minimize", "toggle-maximize", "close", "state"
  NodeConfig,
  Endpoint,
  WidgetLayouts,   // a list; each layout is read by the Quick Chat code
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

// What the shell checks about the calling web view before the body runs.
enum class CallerCheck { None, QuickChat };

struct CommandSpec {
  std::string_view name;
  Kind kind;
  std::span<const ArgSpec> args;
  CallerCheck caller_check = CallerCheck::None;
};

// The 45 commands in surface order.
std::span<const CommandSpec> command_table() noexcept;
// Exact, case-sensitive match; null for any other name.
const CommandSpec* find_command(std::string_view name) noexcept;

// "{command} is not available in this build."
std::string unavailable_text(std::string_view command);
inline constexpr std::string_view quickchat_webview_text =
    "Quick Chat command is available only to the Quick Chat webview.";

// One bound page argument: texts (and enumeration names), booleans, unsigned integers, JSON values, records.
using ArgValue = std::variant<std::string, bool, std::uint64_t, nlohmann::json, node_core::NodeConfig,
                              node_core::Endpoint>;

class BoundArgs {
 public:
  void set(std::string_view key, ArgValue value);
  // The bound value of `key`; null when the argument was optional and absent (or null).
  template <typename T>
  const T* get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::get_if<T>(&it->second);
  }
  bool has(std::string_view key) const { return values_.find(key) != values_.end(); }

 private:
  std::map<std::string, ArgValue, std::less<>> values_;
};

// Binds the page arguments of `command` from the call, in table order; the first failure is the whole
// "invalid args ..." text.
std::expected<BoundArgs, std::string> bind_args(const CommandSpec& command, const app_framework::Invocation& call);

// A call whose arguments are bound. The body answers through `call`, at once or later, from any thread.
struct BoundCall {
  app_framework::Invocation call;
  BoundArgs args;
};
using Body = std::function<void(BoundCall)>;

// Hands a job to a thread: the serial command lane, or the asynchronous runtime.
using Runner = std::function<void(std::move_only_function<void()>)>;

// Sends a body's result: the value (object keys in the order it was built with), or the error sentence as the
// rejection.
void reply_with(app_framework::Invocation& call, std::expected<nlohmann::ordered_json, std::string> result);

class CommandSurface {
 public:
  CommandSurface(Runner sync_lane, Runner async_runtime);

  // Gives a command its body. Thread-safe; later calls see it.
  void set_body(std::string_view command, Body body);
  bool has_body(std::string_view command) const;

  // The framework's command handler: false for a name outside the table, otherwise takes the call.
  bool handle(app_framework::Invocation& call);

 private:
  void run(const CommandSpec& command, BoundCall bound) const;

  Runner sync_lane_;
  Runner async_runtime_;
  mutable std::mutex mutex_;
  std::map<std::string, Body, std::less<>> bodies_;
};

// A single thread that runs jobs one at a time in the order they arrive; it ends, after the jobs already
// queued, when the lane is destroyed.
class SerialLane {
 public:
  explicit SerialLane(std::string_view thread_name);
  ~SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;
  void post(std::move_only_function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace desktop::commands
