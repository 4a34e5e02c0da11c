// The command runtime: the commands a node serves, their limits and admission, and the run that serves them on
// one node session: one task per accepted invocation under a fixed number of permits, streamed input and
// cancellation routed to running invocations, and exactly one "node.invoke.result" per accepted request.
//
//   auto runtime = CommandRuntimeBuilder()
//                      .max_concurrency(4)
//                      .capability("system")
//                      .register_command("fs.listDir", list_dir, /*duplex=*/true)
//                      .build();
//   options = runtime->activate(std::move(options));   // what the node advertises at connect
//   auto stopped = co_await runtime->run(session);       // serves until the session fails
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async.hpp"
#include "node_host/duplex.hpp"
#include "node_host/node.hpp"

namespace node_host::runtime {

using Json = nlohmann::json;
using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
// A one-way flag: raised once, stays raised, every copy is the same flag.
using CancellationToken = base::CancellationToken;

// ---------------------------------------------------------------------------------------------------------------
// Failure codes and messages of the runtime.

inline constexpr std::string_view kOverloaded = "OVERLOADED";
inline constexpr std::string_view kOverloadedMessage = "command runtime is at its concurrency limit";
inline constexpr std::string_view kDuplicateInvocation = "DUPLICATE_INVOCATION";
inline constexpr std::string_view kDuplicateInvocationMessage = "invocation id is already executing";
inline constexpr std::string_view kCommandNotAdvertised = "COMMAND_NOT_ADVERTISED";
inline constexpr std::string_view kCommandNotAdvertisedMessage = "command is outside the active connection manifest";
inline constexpr std::string_view kCommandNotFound = "COMMAND_NOT_FOUND";
inline constexpr std::string_view kCommandNotFoundMessage = "no handler registered for command";
inline constexpr std::string_view kInputTooLarge = "INPUT_TOO_LARGE";
inline constexpr std::string_view kInputTooLargeMessage = "command parameters exceed the runtime limit";
inline constexpr std::string_view kHandlerTimeout = "HANDLER_TIMEOUT";
inline constexpr std::string_view kDeadlineElapsedMessage = "command handler deadline already elapsed";
inline constexpr std::string_view kAdmissionTimeoutMessage = "command admission exceeded its deadline";
inline constexpr std::string_view kHandlerTimeoutMessage = "command handler exceeded its deadline";
inline constexpr std::string_view kInvocationCancelled = "INVOCATION_CANCELLED";
inline constexpr std::string_view kCancelledDuringAdmissionMessage = "command invocation was cancelled during admission";
inline constexpr std::string_view kCancelledBeforeHandlerMessage =
    "command invocation was cancelled before handler execution";
inline constexpr std::string_view kAdmissionPanic = "ADMISSION_PANIC";
inline constexpr std::string_view kAdmissionPanicMessage = "command admission policy panicked";
inline constexpr std::string_view kAdmissionDenied = "ADMISSION_DENIED";
inline constexpr std::string_view kAdmissionDeniedMessage = "command denied by admission policy";
inline constexpr std::string_view kInputBufferOverflow = "INPUT_BUFFER_OVERFLOW";
inline constexpr std::string_view kInputBufferOverflowMessage = "duplex command input exceeded the pending-byte limit";
inline constexpr std::string_view kSessionRetired = "SESSION_RETIRED";
inline constexpr std::string_view kSessionRetiredMessage = "command invocation belongs to a retired session";
inline constexpr std::string_view kHandlerPanic = "HANDLER_PANIC";
inline constexpr std::string_view kHandlerPanicMessage = "command handler panicked";
inline constexpr std::string_view kOutputTooLarge = "OUTPUT_TOO_LARGE";
inline constexpr std::string_view kResultTooLargeMessage = "command result exceeds the runtime limit";
inline constexpr std::string_view kErrorTooLargeMessage = "command error exceeds the runtime limit";
inline constexpr std::string_view kHandlerError = "HANDLER_ERROR";
inline constexpr std::string_view kHandlerErrorMessage = "command handler failed";

inline constexpr std::string_view kWorkerStoppedUnexpectedly = "result delivery worker stopped unexpectedly";
inline constexpr std::string_view kWorkerStopped = "result delivery worker stopped";

// ---------------------------------------------------------------------------------------------------------------
// Handlers.

// The failure of a handler or an admission function. An empty code or message is filled in by the runtime.
struct HandlerError {
    HandlerError() = default;
    HandlerError(std::string error_code, std::string error_message)
        : code(std::move(error_code)), message(std::move(error_message)) {}

    std::string code;
    std::string message;

    friend bool operator==(const HandlerError&, const HandlerError&) = default;
};

// The streamed side of a duplex invocation.
struct InvocationIo {
    duplex::InputBuffer input;
    duplex::InvocationProgress progress;
};

// What a handler receives. The deadline is enforced around the handler and is not part of it.
struct InvocationContext {
    node::NodeInvocation invocation;
    CancellationToken cancellation;
    std::optional<InvocationIo> io;  // duplex commands only
};

struct InvocationAdmissionContext {
    node::NodeInvocation invocation;
    CancellationToken cancellation;
};

using HandlerOutcome = std::expected<Json, HandlerError>;
using AdmissionOutcome = std::expected<void, HandlerError>;
// Called once per invocation, possibly from several tasks at once. A handler that throws (when called or
// while it runs) is answered "HANDLER_PANIC"; an admission function that throws, "ADMISSION_PANIC".
using Handler = std::function<base::Awaitable<HandlerOutcome>(InvocationContext)>;
using AdmissionFunction = std::function<base::Awaitable<AdmissionOutcome>(InvocationAdmissionContext)>;

// ---------------------------------------------------------------------------------------------------------------
// Builder.

struct Registration {
    std::string name;
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const AdmissionFunction> admission;
    bool duplex = false;
    bool system = false;
};

class RuntimeBuildError {
public:
    enum class Kind { EmptyCapability, EmptyCommand, ReservedNamespace, DuplicateCommand };

    RuntimeBuildError(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}
    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The trimmed command name of ReservedNamespace and DuplicateCommand.
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const RuntimeBuildError&, const RuntimeBuildError&) = default;

private:
    Kind kind_;
    std::string name_;
};

class CommandRuntime;

// Collects capabilities, commands and limits. Every operation takes the builder and gives it back.
class CommandRuntimeBuilder {
public:
    CommandRuntimeBuilder() = default;

    CommandRuntimeBuilder capability(std::string name) &&;
    // The node-wide admission function; replaces an earlier one.
    CommandRuntimeBuilder admission_policy(AdmissionFunction policy) &&;
    // The only way into the reserved "system" namespace: a duplex command with its own admission function.
    CommandRuntimeBuilder system_duplex_command(std::string name, AdmissionFunction admission, Handler handler) &&;
    // An ordinary command ("register" itself is a C++ keyword).
    CommandRuntimeBuilder register_command(std::string name, Handler handler, bool duplex) &&;
    // At least 1 ms each.
    CommandRuntimeBuilder default_timeout(Duration timeout) &&;
    CommandRuntimeBuilder max_timeout(Duration timeout) &&;
    // 0 counts as 1.
    CommandRuntimeBuilder max_concurrency(std::size_t count) &&;
    // How often a running duplex invocation reports progress (5 s); changed only to keep tests short.
    CommandRuntimeBuilder progress_interval(Duration interval) &&;

    [[nodiscard]] std::expected<CommandRuntime, RuntimeBuildError> build() &&;

    std::vector<Registration> registrations;
    std::vector<std::string> capabilities;
    Duration default_timeout_value = std::chrono::seconds(30);
    Duration max_timeout_value = std::chrono::seconds(300);
    Duration deadline_reserve = std::chrono::milliseconds(100);
    std::shared_ptr<const AdmissionFunction> admission;
    std::size_t max_concurrency_value = 8;
    std::size_t max_params_bytes = 262144;
    std::size_t max_result_bytes = 262144;
    Duration progress_interval_value = std::chrono::seconds(5);
};

// ---------------------------------------------------------------------------------------------------------------
// Runtime errors.

class RuntimeError {
public:
    enum class Kind { Client, DeliverySaturated, Task };

    static RuntimeError client(node::ClientError error) { return RuntimeError(Kind::Client, std::move(error), {}); }
    static RuntimeError delivery_saturated() { return RuntimeError(Kind::DeliverySaturated, std::nullopt, {}); }
    static RuntimeError task(std::string text) { return RuntimeError(Kind::Task, std::nullopt, std::move(text)); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // Present exactly for Client.
    [[nodiscard]] const node::ClientError* client_error() const noexcept { return client_ ? &*client_ : nullptr; }
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

private:
    RuntimeError(Kind kind, std::optional<node::ClientError> client, std::string text)
        : kind_(kind), client_(std::move(client)), text_(std::move(text)) {}
    Kind kind_;
    std::optional<node::ClientError> client_;
    std::string text_;
};
std::ostream& operator<<(std::ostream& out, const RuntimeError& error);

// ---------------------------------------------------------------------------------------------------------------
// Invocations executing on one session.

class ActiveInvocations;

// Held by an invocation's task while it is tracked. Releasing it raises the token unless the result was
// delivered, removes the entry and closes its input.
class ActiveInvocation {
public:
    ActiveInvocation(ActiveInvocation&& other) noexcept;
    ActiveInvocation& operator=(ActiveInvocation&&) = delete;
    ActiveInvocation(const ActiveInvocation&) = delete;
    ~ActiveInvocation();

    void disarm() noexcept { armed_ = false; }
    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    [[nodiscard]] const CancellationToken& cancellation() const noexcept { return cancellation_; }
    [[nodiscard]] const CancellationToken& overflow() const noexcept { return overflow_; }
    [[nodiscard]] const std::optional<duplex::InputBuffer>& input() const noexcept { return input_; }

private:
    friend class ActiveInvocations;
    ActiveInvocation(std::string id, std::uint64_t serial, std::shared_ptr<ActiveInvocations> invocations,
                     CancellationToken cancellation, CancellationToken overflow,
                     std::optional<duplex::InputBuffer> input)
        : id_(std::move(id)),
          serial_(serial),
          invocations_(std::move(invocations)),
          cancellation_(std::move(cancellation)),
          overflow_(std::move(overflow)),
          input_(std::move(input)) {}

    std::string id_;
    std::uint64_t serial_;
    std::shared_ptr<ActiveInvocations> invocations_;
    CancellationToken cancellation_;
    CancellationToken overflow_;
    std::optional<duplex::InputBuffer> input_;
    bool armed_ = true;
};

class ActiveInvocations : public std::enable_shared_from_this<ActiveInvocations> {
public:
    struct State {
        std::string node_id;
        CancellationToken cancellation;
        CancellationToken overflow;  // raised only when the input overflows
        std::optional<duplex::InputBuffer> input;  // duplex commands only
        std::uint64_t serial = 0;  // tells a re-used id's entry from the one a guard was made for
    };

    static std::shared_ptr<ActiveInvocations> create() { return std::shared_ptr<ActiveInvocations>(new ActiveInvocations); }

    // None when the id is already tracked (nothing changes then).
    std::optional<ActiveInvocation> track(std::string id, std::string node_id, CancellationToken cancellation,
                                          bool duplex);
    // Raises the token and closes the input of the id; an unknown id does nothing.
    void cancel(std::string_view id);
    // Empties the table, raising every token and closing every input.
    void cancel_all();

    [[nodiscard]] bool contains(std::string_view id) const;
    [[nodiscard]] std::size_t size() const;
    // The entry of the id, copied.
    [[nodiscard]] std::optional<State> find(std::string_view id) const;

private:
    friend class ActiveInvocation;
    ActiveInvocations() = default;
    void release(const std::string& id, std::uint64_t serial);

    mutable std::mutex mutex_;
    std::uint64_t next_serial_ = 0;
    std::map<std::string, State, std::less<>> entries_;
};

// Routes an input or cancel event to its running invocation: input only to a duplex invocation of the same
// node id (an overflow raises the overflow token and cancels it), a cancel by id alone.
void route_invocation_control(ActiveInvocations& invocations, const node::NodeSessionEvent& event);

// ---------------------------------------------------------------------------------------------------------------
// Runtime.

// What is left of an invocation's time.
struct ResolvedTimeout {
    enum class Kind { NoDeadline, Remaining, Elapsed };
    Kind kind = Kind::NoDeadline;
    Duration remaining{};

    friend bool operator==(const ResolvedTimeout&, const ResolvedTimeout&) = default;
};

struct RuntimeRecord;

// A cheap handle on one built runtime, shared by every session of one node start.
class CommandRuntime {
public:
    // Adds the capabilities, then the commands, each in sorted order, and marks the options activated.
    [[nodiscard]] node::NodeConnectOptions activate(node::NodeConnectOptions options) const;
    // An activation step for `NodeClient::connect`.
    [[nodiscard]] node::ActivationStep activation_step() const;

    // Serves the session until it fails and returns why; sets the session's retirement signal when it ends.
    // Dropping the operation cancels every running invocation.
    base::Awaitable<std::expected<void, RuntimeError>> run(node::NodeSession session) const;

    [[nodiscard]] ResolvedTimeout resolve_timeout(const node::NodeInvocation& invocation,
                                                  Clock::time_point now = Clock::now()) const;

    [[nodiscard]] std::vector<std::string> command_names() const;
    [[nodiscard]] const std::set<std::string>& capabilities() const;
    [[nodiscard]] bool is_duplex(std::string_view command) const;
    [[nodiscard]] std::size_t max_concurrency() const;
    [[nodiscard]] std::size_t available_permits() const;
    [[nodiscard]] Duration effective_default_timeout() const;
    [[nodiscard]] Duration max_timeout() const;
    [[nodiscard]] Duration deadline_reserve() const;
    [[nodiscard]] std::size_t max_params_bytes() const;
    [[nodiscard]] std::size_t max_result_bytes() const;
    // The invocations executing on the session (created on first use).
    [[nodiscard]] std::shared_ptr<ActiveInvocations> session_scope(const node::NodeSession& session) const;

private:
    friend class CommandRuntimeBuilder;
    explicit CommandRuntime(std::shared_ptr<RuntimeRecord> record) : record_(std::move(record)) {}
    std::shared_ptr<RuntimeRecord> record_;
};

// Helpers of the evaluation, public for their own tests.

[[nodiscard]] node::InvocationResult failure(std::string_view code, std::string_view message);
// The error with the defaults in place of empty texts; "OUTPUT_TOO_LARGE" when the two do not fit the limit.
[[nodiscard]] node::InvocationResult handler_failure(const HandlerError& error, std::string_view default_code,
                                                     std::string_view default_message, std::size_t max_result_bytes);
// Whether the compact JSON text of the value has at most `limit` bytes; the text is counted, never built.
[[nodiscard]] bool serialized_json_within_limit(const Json& value, std::size_t limit);

}  // namespace node_host::runtime

template <>
struct fmt::formatter<node_host::runtime::RuntimeError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const node_host::runtime::RuntimeError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), ctx);
    }
};
