#include "node_host/runtime.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <limits>
#include <ostream>
#include <random>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json_compact.hpp"
#include "base/text.hpp"

namespace node_host::runtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using node::ClientError;
using node::InvocationResult;
using node::NodeInvocation;
using node::NodeSession;

struct RegisteredHandler {
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<const AdmissionFunction> admission;
    bool duplex = false;
};

struct SessionScope {
    std::weak_ptr<node::SessionToken> token;
    std::shared_ptr<ActiveInvocations> invocations;
};

struct RuntimeRecord {
    explicit RuntimeRecord(std::size_t permits) : permit_pool(permits) {}

    std::map<std::string, RegisteredHandler, std::less<>> registry;
    std::set<std::string> capabilities;
    std::shared_ptr<const AdmissionFunction> admission;
    std::size_t max_concurrency = 1;
    base::Semaphore permit_pool;
    std::mutex scopes_mutex;
    std::map<const node::SessionToken*, SessionScope> scopes;
    std::size_t max_params_bytes = 262144;
    std::size_t max_result_bytes = 262144;
    Duration default_timeout{};
    Duration max_timeout{};
    Duration deadline_reserve{};
    Duration progress_interval{};
};

// ---------------------------------------------------------------------------------------------------------------
// Builder.

namespace {

constexpr Duration kMinTimeout = std::chrono::milliseconds(1);

Duration at_least_one_millisecond(Duration value) { return value <= kMinTimeout ? kMinTimeout : value; }

bool in_reserved_namespace(std::string_view name) { return name == "system" || name.starts_with("system."); }

}  // namespace

std::string RuntimeBuildError::to_string() const {
    switch (kind_) {
        case Kind::EmptyCapability: return "capability name must not be empty";
        case Kind::EmptyCommand: return "command name must not be empty";
        case Kind::ReservedNamespace: return fmt::format("Tarnwick-owned system command namespace is reserved: {}", name_);
        case Kind::DuplicateCommand: return fmt::format("duplicate command registration: {}", name_);
    }
    return {};
}

CommandRuntimeBuilder CommandRuntimeBuilder::capability(std::string name) && {
    capabilities.push_back(std::move(name));
    return std::move(*this);
}

CommandRuntimeBuilder CommandRuntimeBuilder::admission_policy(AdmissionFunction policy) && {
    admission = std::make_shared<const AdmissionFunction>(std::move(policy));
    return std::move(*this);
}

CommandRuntimeBuilder CommandRuntimeBuilder::system_duplex_command(std::string name, AdmissionFunction own_admission,
                                                                   Handler handler) && {
    registrations.push_back(Registration{
        .name = std::move(name),
        .handler = std::make_shared<const Handler>(std::move(handler)),
        .admission = std::make_shared<const AdmissionFunction>(std::move(own_admission)),
        .duplex = true,
        .system = true,
    });
    return std::move(*this);
}

CommandRuntimeBuilder CommandRuntimeBuilder::register_command(std::string name, Handler handler, bool duplex) && {
    registrations.push_back(Registration{
        .name = std::move(name),
        .handler = std::make_shared<const Handler>(std::move(handler)),
        .admission = nullptr,
        .duplex = duplex,
        .system = false,
    });
    return std::move(*this);
}

CommandRuntimeBuilder CommandRuntimeBuilder::default_timeout(Duration timeout) && {
    default_timeout_value = at_least_one_millisecond(timeout);
    return std::move(*this);
}

CommandRuntimeBuilder CommandRuntimeBuilder::max_timeout(Duration timeout) && {
    max_timeout_value = at_least_one_millisecond(timeout);
    return std::move(*this);
}

CommandRuntimeBuilder CommandRuntimeBuilder::max_concurrency(std::size_t count) && {
    max_concurrency_value = count == 0 ? 1 : count;
    return std::move(*this);
}

CommandRuntimeBuilder CommandRuntimeBuilder::progress_interval(Duration interval) && {
    progress_interval_value = interval <= Duration::zero() ? Duration(1) : interval;
    return std::move(*this);
}

std::expected<CommandRuntime, RuntimeBuildError> CommandRuntimeBuilder::build() && {
    CommandRuntimeBuilder builder = std::move(*this);

    std::set<std::string> capability_set;
    for (const auto& name : builder.capabilities) {
        auto trimmed = base::trim_white_space(name);
        if (trimmed.empty()) return std::unexpected(RuntimeBuildError(RuntimeBuildError::Kind::EmptyCapability));
        capability_set.emplace(trimmed);
    }

    std::map<std::string, RegisteredHandler, std::less<>> registry;
    for (auto& registration : builder.registrations) {
        std::string name(base::trim_white_space(registration.name));
        if (name.empty()) return std::unexpected(RuntimeBuildError(RuntimeBuildError::Kind::EmptyCommand));
        if (in_reserved_namespace(name) && !registration.system) {
            return std::unexpected(RuntimeBuildError(RuntimeBuildError::Kind::ReservedNamespace, std::move(name)));
        }
        if (registry.contains(name)) {
            return std::unexpected(RuntimeBuildError(RuntimeBuildError::Kind::DuplicateCommand, std::move(name)));
        }
        registry.emplace(std::move(name), RegisteredHandler{std::move(registration.handler),
                                                            std::move(registration.admission), registration.duplex});
    }

    const std::size_t concurrency = std::max<std::size_t>(builder.max_concurrency_value, 1);
    auto record = std::make_shared<RuntimeRecord>(concurrency);
    record->registry = std::move(registry);
    record->capabilities = std::move(capability_set);
    record->admission = std::move(builder.admission);
    record->max_concurrency = concurrency;
    record->max_params_bytes = std::max<std::size_t>(builder.max_params_bytes, 1);
    record->max_result_bytes = std::max<std::size_t>(builder.max_result_bytes, 1);
    const Duration default_timeout = at_least_one_millisecond(builder.default_timeout_value);
    const Duration max_timeout = at_least_one_millisecond(builder.max_timeout_value);
    record->default_timeout = std::min(default_timeout, max_timeout);
    record->max_timeout = max_timeout;
    record->deadline_reserve = builder.deadline_reserve;
    record->progress_interval = builder.progress_interval_value;
    return CommandRuntime(std::move(record));
}

// ---------------------------------------------------------------------------------------------------------------
// Errors.

std::string RuntimeError::to_string() const {
    switch (kind_) {
        case Kind::Client: return client_ ? client_->to_string() : std::string();
        case Kind::DeliverySaturated: return "command result delivery queue is full";
        case Kind::Task: return text_;
    }
    return {};
}

std::ostream& operator<<(std::ostream& out, const RuntimeError& error) {
    switch (error.kind()) {
        case RuntimeError::Kind::Client: return out << "Client(" << error.to_string() << ")";
        case RuntimeError::Kind::DeliverySaturated: return out << "DeliverySaturated";
        case RuntimeError::Kind::Task: return out << "Task(" << error.text() << ")";
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// Results and limits.

namespace {

// Text that is not UTF-8 cannot go out as JSON; a handler's stray bytes become U+FFFD instead of failing the
// delivery of the whole result.
bool make_utf8(Json& value) {
    bool changed = false;
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (!base::is_valid_utf8(text)) {
            text = base::utf8_lossy(text);
            changed = true;
        }
    } else if (value.is_array()) {
        for (auto& item : value) changed = make_utf8(item) || changed;
    } else if (value.is_object()) {
        bool bad_key = false;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!base::is_valid_utf8(it.key())) bad_key = true;
            changed = make_utf8(it.value()) || changed;
        }
        if (bad_key) {
            Json rebuilt = Json::object();
            for (auto it = value.begin(); it != value.end(); ++it) rebuilt[base::utf8_lossy(it.key())] = std::move(it.value());
            value = std::move(rebuilt);
            changed = true;
        }
    }
    return changed;
}

std::string utf8_text(std::string text) {
    if (base::is_valid_utf8(text)) return text;
    return base::utf8_lossy(text);
}

}  // namespace

bool serialized_json_within_limit(const Json& value, std::size_t limit) {
    return base::json::compact_size_at_most(value, limit);
}

InvocationResult failure(std::string_view code, std::string_view message) {
    return InvocationResult::failure(std::string(code), std::string(message));
}

InvocationResult handler_failure(const HandlerError& error, std::string_view default_code,
                                 std::string_view default_message, std::size_t max_result_bytes) {
    std::string code = error.code.empty() ? std::string(default_code) : utf8_text(error.code);
    std::string message = error.message.empty() ? std::string(default_message) : utf8_text(error.message);
    Json shape = Json::object();
    shape["code"] = code;
    shape["message"] = message;
    if (!serialized_json_within_limit(shape, max_result_bytes)) return failure(kOutputTooLarge, kErrorTooLargeMessage);
    return InvocationResult::failure(std::move(code), std::move(message));
}

// ---------------------------------------------------------------------------------------------------------------
// Tracking.

ActiveInvocation::ActiveInvocation(ActiveInvocation&& other) noexcept
    : id_(std::move(other.id_)),
      serial_(other.serial_),
      invocations_(std::move(other.invocations_)),
      cancellation_(other.cancellation_),
      overflow_(other.overflow_),
      input_(std::move(other.input_)),
      armed_(other.armed_) {
    other.invocations_.reset();
}

ActiveInvocation::~ActiveInvocation() {
    if (!invocations_) return;
    if (armed_) cancellation_.cancel();
    invocations_->release(id_, serial_);
    // Our own handle on the buffer: the entry may already be gone through a cancel, the buffer is the same.
    if (input_) input_->close();
}

std::optional<ActiveInvocation> ActiveInvocations::track(std::string id, std::string node_id,
                                                         CancellationToken cancellation, bool duplex) {
    std::lock_guard lock(mutex_);
    if (entries_.contains(id)) return std::nullopt;
    std::optional<duplex::InputBuffer> input;
    if (duplex) input.emplace(duplex::kInputBufferLimit);
    CancellationToken overflow;
    const std::uint64_t serial = ++next_serial_;
    entries_.emplace(id, State{std::move(node_id), cancellation, overflow, input, serial});
    return ActiveInvocation(std::move(id), serial, shared_from_this(), std::move(cancellation), std::move(overflow),
                            std::move(input));
}

void ActiveInvocations::release(const std::string& id, std::uint64_t serial) {
    std::optional<State> removed;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end() || it->second.serial != serial) return;
        removed = std::move(it->second);
        entries_.erase(it);
    }
    if (removed->input) removed->input->close();
}

void ActiveInvocations::cancel(std::string_view id) {
    std::optional<CancellationToken> token;
    std::optional<duplex::InputBuffer> input;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return;
        token = it->second.cancellation;
        input = it->second.input;
    }
    token->cancel();
    if (input) input->close();
}

void ActiveInvocations::cancel_all() {
    std::map<std::string, State, std::less<>> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(entries_);
    }
    for (auto& [id, state] : taken) {
        state.cancellation.cancel();
        if (state.input) state.input->close();
    }
}

bool ActiveInvocations::contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return entries_.find(id) != entries_.end();
}

std::size_t ActiveInvocations::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::optional<ActiveInvocations::State> ActiveInvocations::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void route_invocation_control(ActiveInvocations& invocations, const node::NodeSessionEvent& event) {
    if (const auto* input = std::get_if<node::InvocationInput>(&event)) {
        auto entry = invocations.find(input->id);
        if (!entry || entry->node_id != input->node_id) return;
        if (!entry->input) return;
        if (entry->input->push(input->seq, input->payload) == duplex::PushOutcome::Overflow) {
            entry->overflow.cancel();
            invocations.cancel(input->id);
        }
        return;
    }
    if (const auto* cancel = std::get_if<node::InvocationCancel>(&event)) invocations.cancel(cancel->invoke_id);
}

// ---------------------------------------------------------------------------------------------------------------
// Runtime queries.

node::NodeConnectOptions CommandRuntime::activate(node::NodeConnectOptions options) const {
    for (const auto& capability : record_->capabilities) options.capability(capability);
    for (const auto& [name, entry] : record_->registry) options.command(name);
    options.activated = true;
    return options;
}

node::ActivationStep CommandRuntime::activation_step() const {
    return [runtime = *this](node::NodeConnectOptions options) { return runtime.activate(std::move(options)); };
}

std::vector<std::string> CommandRuntime::command_names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : record_->registry) out.push_back(name);
    return out;
}

const std::set<std::string>& CommandRuntime::capabilities() const { return record_->capabilities; }

bool CommandRuntime::is_duplex(std::string_view command) const {
    auto it = record_->registry.find(command);
    return it != record_->registry.end() && it->second.duplex;
}

std::size_t CommandRuntime::max_concurrency() const { return record_->max_concurrency; }
std::size_t CommandRuntime::available_permits() const { return record_->permit_pool.available(); }
Duration CommandRuntime::effective_default_timeout() const { return record_->default_timeout; }
Duration CommandRuntime::max_timeout() const { return record_->max_timeout; }
Duration CommandRuntime::deadline_reserve() const { return record_->deadline_reserve; }
std::size_t CommandRuntime::max_params_bytes() const { return record_->max_params_bytes; }
std::size_t CommandRuntime::max_result_bytes() const { return record_->max_result_bytes; }

std::shared_ptr<ActiveInvocations> CommandRuntime::session_scope(const NodeSession& session) const {
    std::lock_guard lock(record_->scopes_mutex);
    std::erase_if(record_->scopes, [](const auto& item) { return item.second.token.expired(); });
    const auto& token = session.token();
    auto [it, inserted] = record_->scopes.try_emplace(token.get());
    if (inserted) it->second = SessionScope{token, ActiveInvocations::create()};
    return it->second.invocations;
}

ResolvedTimeout CommandRuntime::resolve_timeout(const NodeInvocation& invocation, Clock::time_point now) const {
    Duration value{};
    if (invocation.timeout_ms) {
        if (*invocation.timeout_ms == 0) return {ResolvedTimeout::Kind::NoDeadline, {}};
        constexpr auto largest_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
        const Duration asked =
            *invocation.timeout_ms >= largest_ms ? Duration::max() : Duration(std::chrono::milliseconds(*invocation.timeout_ms));
        value = std::min(asked, record_->max_timeout);
        value = value > record_->deadline_reserve ? value - record_->deadline_reserve : Duration::zero();
    } else {
        value = record_->default_timeout;
    }
    if (invocation.received_at && now > *invocation.received_at) {
        const Duration elapsed = now - *invocation.received_at;
        value = value > elapsed ? value - elapsed : Duration::zero();
    }
    if (value <= Duration::zero()) return {ResolvedTimeout::Kind::Elapsed, {}};
    return {ResolvedTimeout::Kind::Remaining, value};
}

// ---------------------------------------------------------------------------------------------------------------
// Evaluation.

namespace {

// Whether the calling coroutine is being cancelled (its task aborted), so that a caught fault is not reported.
base::Awaitable<bool> stopping() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return fmt::format("invocation task failed: {}", e.what());
    } catch (...) {
        return "invocation task failed: unknown exception";
    }
}


std::optional<Clock::time_point> deadline_after(Clock::time_point now, std::optional<Duration> remaining) {
    if (!remaining) return std::nullopt;
    if (*remaining > Clock::time_point::max() - now) return std::nullopt;  // cannot be represented: never fires
    return now + std::chrono::duration_cast<Clock::duration>(*remaining);
}

struct AbortOnExit {
    base::TaskHandle task;
    // Cleared once the task has nothing left to do but end: an abort then would only cost a trip through the queue.
    bool needed = true;
    ~AbortOnExit() {
        if (needed) task.abort();
    }
};

enum class Finish { Value, Panic, Watch, Timer };

template <class T>
struct Guarded {
    Finish finish = Finish::Panic;
    std::optional<T> value;
};

template <class T>
struct Slot {
    std::mutex mutex;
    bool done = false;
    bool panicked = false;
    std::optional<T> value;
    base::Notify notify;
};

// The task of `run_guarded`: the computation's outcome, into the slot. A coroutine of its own rather than a capturing
// lambda, whose captures would need one more coroutine to keep them alive.
template <class T>
base::Awaitable<void> fill_slot(std::shared_ptr<Slot<T>> slot, [[maybe_unused]] std::shared_ptr<const void> owner,
                                base::Awaitable<T> computation) {
    std::optional<T> value;
    bool panicked = false;
    try {
        // Gone at the end of this block, while `owner`, which it may refer to, lives on.
        base::Awaitable<T> running = std::move(computation);
        value.emplace(co_await std::move(running));
    } catch (...) {
        panicked = true;
    }
    if (panicked && co_await stopping()) co_return;
    {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->panicked = panicked;
        slot->done = true;
    }
    // The waiter shares this strand: it goes on inside this last step of the task, not a round later.
    slot->notify.notify_all_here();
}

// Runs a computation of an admission function or handler as its own task, guarded against exceptions, and waits
// for it, for the watched token and for the deadline. At every wake-up the token is looked at first, then the
// computation, then the timer. Whatever loses is dropped (its task aborted).
// `owner` is the callable that made the computation; a coroutine lambda's captures live in it.
//
// The task shares the invocation's strand and starts inside the spawn: most computations (a consent check, a
// listing) have finished by the time the spawn returns, and are then found done here without a trip through the
// executor's queue (which on a pool can mean a wake-up of another thread), a timer or waits to cancel.
template <class T>
base::Awaitable<Guarded<T>> run_guarded(base::Awaitable<T> computation, std::shared_ptr<const void> owner,
                                        std::optional<CancellationToken> watch,
                                        std::optional<Clock::time_point> deadline,
                                        std::function<void()> before_waiting = {}) {
    auto slot = std::make_shared<Slot<T>>();
    const base::Executor strand = co_await asio::this_coro::executor;
    AbortOnExit abort_on_exit{
        base::spawn_on_this_strand(strand, fill_slot<T>(slot, std::move(owner), std::move(computation)))};

    // The token and the deadline only wake this wait through the slot's notify: racing waits for them would leave
    // a loser to cancel at every end, and a cancelled wait ends by throwing.
    std::optional<CancellationToken::Subscription> watching;
    std::optional<asio::steady_timer> timer;
    for (;;) {
        auto waiter = slot->notify.prepare();
        if (watch && watch->is_cancelled()) co_return Guarded<T>{Finish::Watch, std::nullopt};
        {
            std::lock_guard lock(slot->mutex);
            if (slot->done) {
                abort_on_exit.needed = false;
                if (slot->panicked) co_return Guarded<T>{Finish::Panic, std::nullopt};
                co_return Guarded<T>{Finish::Value, std::move(slot->value)};
            }
        }
        if (deadline && Clock::now() >= *deadline) co_return Guarded<T>{Finish::Timer, std::nullopt};
        if (before_waiting) std::exchange(before_waiting, nullptr)();
        if (watch && !watching) watching.emplace(watch->on_cancel([slot] { slot->notify.notify_all(); }));
        if (deadline && !timer) {
            timer.emplace(strand, *deadline);
            timer->async_wait([slot](const boost::system::error_code& error) {
                if (!error) slot->notify.notify_all();
            });
        }
        co_await waiter.wait();
    }
}

// The progress relay of one duplex invocation and the latch its end sets. Its first round is a plain timer on the
// invocation's own strand: most handlers end well within it, and cancelling a timer costs less than starting and
// stopping a task. Only when the timer fires does the relay become a task that reports and keeps the rhythm.
struct RelayState {
    explicit RelayState(const base::Executor& strand, Duration interval) : timer(strand, interval) {}
    std::atomic<bool> ended{false};
    base::Notify notify;
    base::TaskHandle task;
    // Used on the invocation's strand only.
    asio::steady_timer timer;
    bool stopping = false;
    bool spawned = false;

    void end() {
        ended.store(true);
        notify.notify_all();
    }
};

// From the first report on: reports, then waits for the next round or the token.
base::Awaitable<void> progress_relay(CancellationToken token, duplex::InvocationProgress progress, Duration interval,
                                     std::shared_ptr<RelayState> state) {
    struct MarkEnded {
        std::shared_ptr<RelayState> state;
        ~MarkEnded() { state->end(); }
    } mark{state};
    try {
        for (;;) {
            if (token.is_cancelled()) co_return;
            auto sent = co_await progress.send(std::string());
            if (!sent) {
                token.cancel();
                co_return;
            }
            auto which = co_await (token.cancelled() || base::sleep_for(interval));
            if (which.index() == 0) co_return;
        }
    } catch (...) {
        // Aborted by the duplex stop: a report it still waited for is abandoned.
    }
}

// The duplex side of one invocation: its input, its progress sender and the relay, from just before the handler
// runs until just before its result goes out.
class InvocationDuplex {
public:
    // `strand` is the invocation task's own executor: stop and the destructor run there too.
    static InvocationDuplex start(bool is_duplex, const NodeSession* session, const NodeInvocation& invocation,
                                  const CancellationToken& token, const ActiveInvocation& guard,
                                  const base::Executor& executor, const base::Executor& strand, Duration interval) {
        InvocationDuplex out;
        if (!is_duplex || session == nullptr) return out;
        out.progress_.emplace(*session, invocation, token);
        out.input_ = guard.input();
        out.plan_.emplace(RelayPlan{token, executor, strand, interval});
        return out;
    }

    // Starts the relay's first round. Called once the handler has run up to its first wait: one that ends at once
    // (a listing, a consent check) has nothing to report, and skips the relay's timer altogether.
    void arm_relay() {
        if (!plan_ || relay_) return;
        const RelayPlan& plan = *plan_;
        relay_ = std::make_shared<RelayState>(plan.strand, plan.interval);
        relay_->timer.async_wait([state = relay_, token = plan.token, progress = *progress_, interval = plan.interval,
                                  executor = plan.executor](const boost::system::error_code& error) {
            if (error || state->stopping || token.is_cancelled()) {
                state->end();
                return;
            }
            state->spawned = true;
            state->task = base::spawn_detached(executor, progress_relay(token, progress, interval, state));
        });
    }

    // Nothing is reported after this: the sender refuses and the relay has ended.
    base::Awaitable<void> stop() {
        if (progress_) progress_->close();
        if (relay_) {
            auto relay = relay_;
            halt(*relay);
            // Still in its first round: the timer's handler, whenever it runs, finds the relay stopping and reports
            // nothing, so there is nothing to wait for.
            if (!relay->spawned) relay->ended.store(true);
            for (;;) {
                auto waiter = relay->notify.prepare();
                if (relay->ended.load()) break;
                co_await waiter.wait();
            }
        }
        input_.reset();
        progress_.reset();
        relay_.reset();
        plan_.reset();
    }

    // Dropped without a stop (the evaluation itself was cancelled): the relay must not outlive it.
    ~InvocationDuplex() {
        if (progress_) progress_->close();
        if (relay_) halt(*relay_);
    }
    InvocationDuplex() = default;
    InvocationDuplex(InvocationDuplex&& other) noexcept
        : input_(std::move(other.input_)),
          progress_(std::move(other.progress_)),
          relay_(std::move(other.relay_)),
          plan_(std::move(other.plan_)) {
        other.input_.reset();
        other.progress_.reset();
        other.relay_.reset();
        other.plan_.reset();
    }
    InvocationDuplex& operator=(InvocationDuplex&&) = delete;

    const std::optional<duplex::InputBuffer>& input() const { return input_; }
    const std::optional<duplex::InvocationProgress>& progress() const { return progress_; }

private:
    // On the invocation's strand: a relay still in its first round ends through its timer's handler, one that has
    // become a task through the task's abort.
    static void halt(RelayState& relay) {
        relay.stopping = true;
        relay.timer.cancel();
        relay.task.abort();
    }

    // What the relay is started with, kept until `arm_relay`.
    struct RelayPlan {
        CancellationToken token;
        base::Executor executor;
        base::Executor strand;
        Duration interval;
    };

    std::optional<duplex::InputBuffer> input_;
    std::optional<duplex::InvocationProgress> progress_;
    std::shared_ptr<RelayState> relay_;
    std::optional<RelayPlan> plan_;
};

std::optional<InvocationResult> handler_entry_rejection(const CancellationToken& token, const NodeSession* session) {
    if (token.is_cancelled()) return failure(kInvocationCancelled, kCancelledBeforeHandlerMessage);
    if (session != nullptr && session->is_retired()) {
        token.cancel();
        return failure(kSessionRetired, kSessionRetiredMessage);
    }
    return std::nullopt;
}

struct Evaluation {
    std::shared_ptr<RuntimeRecord> runtime;
    CommandRuntime handle;
    base::Executor executor;
    NodeSession session;
    NodeInvocation invocation;
    CancellationToken token;
};

// Admission: the node-wide policy, then the command's own function. Gives the time left for the handler, or
// the invocation's result.
base::Awaitable<std::expected<std::optional<Duration>, InvocationResult>> evaluate_admission(
    const Evaluation& ev, const RegisteredHandler& entry, std::optional<Duration> remaining) {
    const std::array<std::shared_ptr<const AdmissionFunction>, 2> functions = {ev.runtime->admission, entry.admission};
    for (const auto& function : functions) {
        if (function == nullptr) continue;
        const auto noted = Clock::now();
        std::optional<base::Awaitable<AdmissionOutcome>> computation;
        try {
            computation.emplace((*function)(InvocationAdmissionContext{ev.invocation, ev.token}));
        } catch (...) {
            co_return std::unexpected(failure(kAdmissionPanic, kAdmissionPanicMessage));
        }
        // Arguments are built as named values first: GCC 12 mishandles converted temporaries in co_await calls.
        std::shared_ptr<const void> owner = function;
        std::optional<CancellationToken> watch = ev.token;
        std::optional<Clock::time_point> deadline = deadline_after(noted, remaining);
        auto outcome = co_await run_guarded(std::move(*computation), std::move(owner), std::move(watch),
                                            std::move(deadline));
        switch (outcome.finish) {
            case Finish::Watch:
                co_return std::unexpected(failure(kInvocationCancelled, kCancelledDuringAdmissionMessage));
            case Finish::Timer:
                ev.token.cancel();
                co_return std::unexpected(failure(kHandlerTimeout, kAdmissionTimeoutMessage));
            case Finish::Panic: co_return std::unexpected(failure(kAdmissionPanic, kAdmissionPanicMessage));
            case Finish::Value: break;
        }
        if (!*outcome.value) {
            co_return std::unexpected(handler_failure(outcome.value->error(), kAdmissionDenied, kAdmissionDeniedMessage,
                                                      ev.runtime->max_result_bytes));
        }
        if (remaining) {
            const Duration used = Clock::now() - noted;
            if (used >= *remaining) {
                ev.token.cancel();
                co_return std::unexpected(failure(kHandlerTimeout, kDeadlineElapsedMessage));
            }
            *remaining -= used;
        }
    }
    co_return remaining;
}

// The handler's computation under its deadline and, for an invocation with input, its overflow token.
base::Awaitable<InvocationResult> execute_handler(const Evaluation& ev, base::Awaitable<HandlerOutcome> computation,
                                                  std::shared_ptr<const Handler> handler,
                                                  std::optional<Duration> remaining,
                                                  std::optional<CancellationToken> overflow,
                                                  std::function<void()> before_waiting) {
    std::shared_ptr<const void> owner = std::move(handler);
    std::optional<Clock::time_point> deadline = deadline_after(Clock::now(), remaining);
    auto outcome = co_await run_guarded(std::move(computation), std::move(owner), std::move(overflow),
                                        std::move(deadline), std::move(before_waiting));
    switch (outcome.finish) {
        case Finish::Watch:
            ev.token.cancel();
            co_return failure(kInputBufferOverflow, kInputBufferOverflowMessage);
        case Finish::Timer:
            ev.token.cancel();
            co_return failure(kHandlerTimeout, kHandlerTimeoutMessage);
        case Finish::Panic:
            ev.token.cancel();
            co_return failure(kHandlerPanic, kHandlerPanicMessage);
        case Finish::Value: break;
    }
    HandlerOutcome& result = *outcome.value;
    if (!result) {
        co_return handler_failure(result.error(), kHandlerError, kHandlerErrorMessage, ev.runtime->max_result_bytes);
    }
    Json payload = std::move(*result);
    // The usual payload, UTF-8 throughout and within the limit, is written once here: that text counts its bytes
    // and is what goes out. Any other is mended and counted as before; a text cut short there tells nothing.
    std::string text;
    if (base::json::append_compact_within(text, payload, ev.runtime->max_result_bytes) ==
        base::json::CompactOutcome::Written) {
        co_return InvocationResult::success(std::move(payload), std::move(text));
    }
    make_utf8(payload);
    if (!serialized_json_within_limit(payload, ev.runtime->max_result_bytes)) {
        co_return failure(kOutputTooLarge, kResultTooLargeMessage);
    }
    co_return InvocationResult::success(std::move(payload));
}

// The handler is the invocation's last reader but for the id and node id that its result carries: the rest moves
// over to it instead of being copied.
NodeInvocation hand_over(NodeInvocation& invocation) {
    NodeInvocation out = std::move(invocation);
    invocation = NodeInvocation{};
    invocation.id = out.id;
    invocation.node_id = out.node_id;
    return out;
}

base::Awaitable<InvocationResult> evaluate_tracked(Evaluation& ev, std::optional<ActiveInvocation>& guard) {
    const auto& runtime = *ev.runtime;
    const auto& invocation = ev.invocation;

    if (!guard) co_return failure(kDuplicateInvocation, kDuplicateInvocationMessage);

    if (!ev.session.advertised_commands().contains(invocation.command)) {
        co_return failure(kCommandNotAdvertised, kCommandNotAdvertisedMessage);
    }
    auto found = runtime.registry.find(invocation.command);
    if (found == runtime.registry.end()) co_return failure(kCommandNotFound, kCommandNotFoundMessage);
    const RegisteredHandler entry = found->second;

    if (invocation.raw_params_size.value_or(0) > runtime.max_params_bytes ||
        !serialized_json_within_limit(invocation.params, runtime.max_params_bytes)) {
        co_return failure(kInputTooLarge, kInputTooLargeMessage);
    }

    std::optional<Duration> remaining;
    const auto timeout = ev.handle.resolve_timeout(invocation);
    if (timeout.kind == ResolvedTimeout::Kind::Elapsed) {
        ev.token.cancel();
        co_return failure(kHandlerTimeout, kDeadlineElapsedMessage);
    }
    if (timeout.kind == ResolvedTimeout::Kind::Remaining) remaining = timeout.remaining;

    auto admitted = co_await evaluate_admission(ev, entry, remaining);
    if (!admitted) co_return std::move(admitted.error());
    remaining = *admitted;

    if (guard->overflow().is_cancelled()) {
        ev.token.cancel();
        co_return failure(kInputBufferOverflow, kInputBufferOverflowMessage);
    }
    if (auto rejected = handler_entry_rejection(ev.token, &ev.session)) co_return std::move(*rejected);

    const base::Executor strand = co_await asio::this_coro::executor;
    auto side = InvocationDuplex::start(entry.duplex, &ev.session, invocation, ev.token, *guard, ev.executor, strand,
                                        runtime.progress_interval);
    InvocationContext context{hand_over(ev.invocation), ev.token, std::nullopt};
    if (side.input() && side.progress()) context.io.emplace(InvocationIo{*side.input(), *side.progress()});

    std::optional<base::Awaitable<HandlerOutcome>> computation;
    try {
        computation.emplace((*entry.handler)(std::move(context)));
    } catch (...) {
        ev.token.cancel();
    }
    if (!computation) {
        co_await side.stop();
        co_return failure(kHandlerPanic, kHandlerPanicMessage);
    }

    std::optional<CancellationToken> overflow;
    if (side.input()) overflow = guard->overflow();
    std::function<void()> arm_relay = [&side] { side.arm_relay(); };
    auto result = co_await execute_handler(ev, std::move(*computation), entry.handler, remaining, std::move(overflow),
                                           std::move(arm_relay));
    co_await side.stop();
    co_return result;
}

// ---------------------------------------------------------------------------------------------------------------
// The run.

struct TaskDone {
    std::expected<void, ClientError> delivery;
    std::optional<std::string> abnormal;
    base::Permit permit;
};

struct WorkerEnd {
    std::optional<ClientError> error;
    std::optional<std::string> abnormal;
};

// What the run loop waits on besides the event stream: finished invocation tasks and the end of the worker.
struct Inbox {
    std::mutex mutex;
    std::deque<TaskDone> done;
    std::optional<WorkerEnd> worker_end;
    base::Notify notify;

    void push_done(TaskDone item) {
        {
            std::lock_guard lock(mutex);
            done.push_back(std::move(item));
        }
        notify.notify_all();
    }
    void set_worker_end(WorkerEnd end) {
        {
            std::lock_guard lock(mutex);
            worker_end = std::move(end);
        }
        notify.notify_all();
    }
};

using EventItem = std::expected<node::NodeSessionEvent, ClientError>;
using Delivery = std::pair<NodeInvocation, InvocationResult>;

RuntimeError runtime_task_failure(const WorkerEnd& end, std::string_view text) {
    if (end.abnormal) return RuntimeError::task(*end.abnormal);
    if (end.error) return RuntimeError::client(*end.error);
    return RuntimeError::task(std::string(text));
}

// Reads the session's invocation events one at a time; the loop takes each before the next is read.
base::Awaitable<void> read_events(NodeSession session, base::Queue<EventItem> events, std::shared_ptr<Inbox> inbox) {
    for (;;) {
        auto event = co_await session.next_node_event();
        const bool failed = !event;
        auto sent = co_await events.send(std::move(event));
        // The loop, waiting and free to run on this thread, takes the event inside this call rather than after a
        // round through the executor's queue; this task has nothing left to do before its next wait.
        inbox->notify.notify_all_here();
        if (failed || !sent) co_return;
    }
}

base::Awaitable<void> delivery_worker(NodeSession session, base::Queue<Delivery> queue, std::shared_ptr<Inbox> inbox) {
    WorkerEnd end;
    std::exception_ptr error;
    try {
        for (;;) {
            auto item = co_await queue.receive();
            if (!item) break;
            auto delivered = co_await session.complete_invocation(item->first, std::move(item->second));
            if (!delivered) {
                end.error = std::move(delivered.error());
                break;
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        if (co_await stopping()) co_return;
        end.abnormal = describe(error);
    }
    // Later offers must find the queue closed, as if its reading side were gone.
    queue.close();
    queue.clear();
    inbox->set_worker_end(std::move(end));
}

base::Awaitable<void> invocation_task(Evaluation ev, std::optional<ActiveInvocation> guard, base::Permit permit,
                                      std::shared_ptr<Inbox> inbox) {
    TaskDone done;
    std::exception_ptr error;
    try {
        auto result = co_await evaluate_tracked(ev, guard);
        auto delivered = co_await ev.session.complete_invocation(ev.invocation, std::move(result));
        if (delivered && guard) guard->disarm();
        guard.reset();
        done.delivery = std::move(delivered);
    } catch (...) {
        error = std::current_exception();
    }
    guard.reset();
    if (error) {
        if (co_await stopping()) co_return;  // stopped with the run: nothing to report
        done.abnormal = describe(error);
    }
    done.permit = std::move(permit);
    inbox->push_done(std::move(done));
}

}  // namespace

base::Awaitable<std::expected<void, RuntimeError>> CommandRuntime::run(NodeSession session) const {
    const CommandRuntime self = *this;
    auto runtime = self.record_;
    const auto executor = base::unstranded(co_await asio::this_coro::executor);
    auto scope = self.session_scope(session);
    auto inbox = std::make_shared<Inbox>();
    base::Queue<Delivery> deliveries(runtime->max_concurrency);
    base::Queue<EventItem> events(1);
    base::TaskSet worker(executor);
    base::TaskSet tasks(executor);
    base::TaskSet reader(executor);
    // A run that is dropped midway leaves no invocation running.
    struct CancelOnExit {
        std::shared_ptr<ActiveInvocations> scope;
        ~CancelOnExit() { scope->cancel_all(); }
    } cancel_on_exit{scope};

    worker.spawn(delivery_worker(session, deliveries, inbox));
    reader.spawn(read_events(session, events, inbox));

    std::optional<RuntimeError> stopped;
    bool stop_worker = true;
    std::minstd_rand random(std::random_device{}());

    while (!stopped) {
        auto waiter = inbox->notify.prepare();
        enum Source { kEvent, kTask, kWorker };
        std::array<Source, 3> ready{};
        std::size_t count = 0;
        if (events.size() > 0) ready[count++] = kEvent;
        {
            std::lock_guard lock(inbox->mutex);
            if (!inbox->done.empty()) ready[count++] = kTask;
            if (inbox->worker_end) ready[count++] = kWorker;
        }
        if (count == 0) {
            co_await waiter.wait();
            continue;
        }
        switch (ready[std::uniform_int_distribution<std::size_t>(0, count - 1)(random)]) {
            case kEvent: {
                auto item = events.try_receive();
                if (!item) break;
                if (!*item) {
                    stopped = RuntimeError::client(std::move(item->error()));
                    break;
                }
                auto& event = **item;
                if (auto* invocation = std::get_if<NodeInvocation>(&event)) {
                    if (auto permit = runtime->permit_pool.try_acquire()) {
                        CancellationToken token;
                        const bool is_duplex = self.is_duplex(invocation->command);
                        auto guard = scope->track(invocation->id, invocation->node_id, token, is_duplex);
                        tasks.spawn(invocation_task(
                            Evaluation{runtime, self, executor, session, std::move(*invocation), std::move(token)},
                            std::move(guard), std::move(*permit), inbox));
                        break;
                    }
                    auto offer = deliveries.try_send(
                        Delivery{std::move(*invocation), failure(kOverloaded, kOverloadedMessage)});
                    if (offer) break;
                    if (offer.error() == base::AsyncError::Full) {
                        stopped = RuntimeError::delivery_saturated();
                        break;
                    }
                    for (;;) {
                        auto worker_waiter = inbox->notify.prepare();
                        std::optional<WorkerEnd> end;
                        {
                            std::lock_guard lock(inbox->mutex);
                            end = inbox->worker_end;
                        }
                        if (end) {
                            stopped = runtime_task_failure(*end, kWorkerStopped);
                            break;
                        }
                        co_await worker_waiter.wait();
                    }
                    stop_worker = false;
                    break;
                }
                route_invocation_control(*scope, event);
                break;
            }
            case kTask: {
                TaskDone done;
                {
                    std::lock_guard lock(inbox->mutex);
                    done = std::move(inbox->done.front());
                    inbox->done.pop_front();
                }
                done.permit.release();
                if (done.abnormal) {
                    stopped = RuntimeError::task(std::move(*done.abnormal));
                } else if (!done.delivery) {
                    stopped = RuntimeError::client(std::move(done.delivery.error()));
                }
                break;
            }
            case kWorker: {
                WorkerEnd end;
                {
                    std::lock_guard lock(inbox->mutex);
                    end = *inbox->worker_end;
                }
                stopped = runtime_task_failure(end, kWorkerStoppedUnexpectedly);
                stop_worker = false;
                break;
            }
        }
    }

    if (stop_worker) worker.abort_all();
    scope->cancel_all();
    tasks.abort_all();
    co_await tasks.drain();
    co_await worker.drain();
    reader.abort_all();
    session.retire();
    co_await reader.drain();
    co_return std::unexpected(std::move(*stopped));
}

}  // namespace node_host::runtime
