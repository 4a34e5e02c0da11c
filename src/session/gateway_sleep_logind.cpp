/*
 * Holds a logind delay lock on a thread of its own, so that the gateway can be suspended before
 * the computer sleeps and resumed after it wakes. Bus callbacks only queue signals or set a flag;
 * the listener's loop takes them in order and runs the sleep or the wake step. The sleep step
 * waits for the controller and then drops the lock, while the wake step hands its work to the
 * runtime and takes a new lock. The bridge and the thread share one control block, through which a
 * stop request breaks the listener's bus calls and its waits on the context.
 */
#include "session/gateway_sleep_logind.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <utility>

#include <fmt/format.h>

#include "session/dbus_error.hpp"

namespace gateway_sleep_logind {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

using session_dbus::take_error;

// An owned file descriptor: closing it releases the delay lock.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  // The source is left at -1, so exactly one object closes the descriptor.
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~OwnedFd() { reset(); }
  void reset() {
    // Descriptor 0 is valid, so emptiness is marked by -1 and the test is `>= 0`.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace

// Shared by the bridge, the listener and a running sleep task, so the context can still be woken
// by whichever of them finishes last.
struct SleepBridge::Control {
  Control() : context(g_main_context_new()), cancellable(g_cancellable_new()) {}
  ~Control() {
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The flag is set first, so a thread woken by either of the next two calls already sees it. The
  // cancellable breaks a synchronous bus call, and the wakeup breaks a blocking context iteration.
  // A wakeup sent just before an iteration begins is kept, so it is not lost.
  void stop() {
    stopping.store(true);
    g_cancellable_cancel(cancellable);
    g_main_context_wakeup(context);
  }

  GMainContext* context;
  GCancellable* cancellable;
  std::atomic<bool> stopping{false};
};

namespace {

// Thrown to unwind from any depth of the listener to run(), where it counts as a normal end and
// not as an error.
struct Stopped {};

class Listener {
 public:
  Listener(std::shared_ptr<SleepBridge::Control> control, base::Executor executor,
           gateway_sleep::GatewaySleepCycleController controller, DemandHooks demand, ListenerOptions options)
      : control_(std::move(control)), executor_(std::move(executor)), controller_(std::move(controller)),
        demand_(std::move(demand)), options_(std::move(options)) {}

  void run() {
    // Must come before the connection is made: GDBus delivers signals and "closed" to the context
    // that was the thread's default at that time.
    g_main_context_push_thread_default(control_->context);
    std::expected<void, std::string> outcome;
    try {
      // A Stopped exception skips this assignment and leaves `outcome` at its default, which is
      // success, so a requested stop writes no line.
      outcome = run_listener();
    } catch (const Stopped&) {
    }
    // Give back the unit of demand and the lock before anything else, whatever ended the listener.
    guard_.reset();
    lock_.reset();
    release_bus();
    g_main_context_pop_thread_default(control_->context);
    if (!outcome && !control_->stopping.load()) line(fmt::format("Gateway sleep listener unavailable: {}", outcome.error()));
  }

 private:
  void line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    if (options_.on_line) options_.on_line(text);
  }

  void check_stop() {
    if (control_->stopping.load()) throw Stopped{};
  }

  std::expected<void, std::string> run_listener() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, control_->cancellable, &error);
    if (address != nullptr) {
      // A private connection rather than the process-wide shared one, so release_bus() can close
      // it without affecting other users of the bus.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, control_->cancellable, &error);
      g_free(address);
    }
    // A cancelled call also returns null. Checking for a stop first keeps a shutdown from being
    // reported as a connection failure; the later check_stop() calls after bus calls do the same.
    check_stop();
    if (connection_ == nullptr) {
      return std::unexpected(fmt::format("could not connect to the system bus: {}", take_error(error)));
    }
    // Losing the bus must not end the process; on_closed() turns it into the end of this listener.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return run_listener_on_connection();
  }

  std::expected<void, std::string> run_listener_on_connection() {
    GError* error = nullptr;
    // The proxy serves only for the Inhibit call. PrepareForSleep comes through the separate
    // subscription below, so the proxy needs neither properties nor signals.
    proxy_ = g_dbus_proxy_new_sync(connection_,
                                   static_cast<GDBusProxyFlags>(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES |
                                                                G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS |
                                                                G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START),
                                   nullptr, kLogind, kLogindPath, kManager, control_->cancellable, &error);
    check_stop();
    if (proxy_ == nullptr) {
      return std::unexpected(fmt::format("could not connect to systemd-logind: {}", take_error(error)));
    }
    // Subscribed before the first lock is taken, so no announcement falls between the two.
    subscription_ = g_dbus_connection_signal_subscribe(connection_, kLogind, kManager, "PrepareForSleep", kLogindPath,
                                                       nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Listener::on_signal, this,
                                                       nullptr);
    if (subscription_ == 0) {
      return std::unexpected(std::string("could not subscribe to PrepareForSleep: the bus refused the subscription"));
    }
    closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(&Listener::on_closed), this);

    auto first = acquire_inhibitor();
    check_stop();
    // Failing to get the first lock ends the listener, whereas a failure after a wake is only
    // logged and the loop goes on.
    if (!first) return std::unexpected(std::move(first.error()));
    lock_ = std::move(*first);

    while (true) {
      // Queued signals are handled before the end of the stream is reported: with one signal
      // queued and `ended_` set, the signal is processed first and the error is returned on the
      // next round.
      while (signals_.empty() && !ended_) {
        check_stop();
        g_main_context_iteration(control_->context, TRUE);
      }
      check_stop();
      if (signals_.empty()) return std::unexpected(std::string("PrepareForSleep signal stream ended"));
      GVariant* body = signals_.front();
      signals_.pop_front();
      bool readable = g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"));
      gboolean sleeping = FALSE;
      // Copied before the unref below, because the type string belongs to the body. A body of type
      // (s) gives "expected type (b), got (s)" and ends the listener.
      std::string type = g_variant_get_type_string(body);
      if (readable) g_variant_get(body, "(b)", &sleeping);
      g_variant_unref(body);
      if (!readable) {
        return std::unexpected(fmt::format("invalid PrepareForSleep signal: expected type (b), got {}", type));
      }
      if (sleeping) {
        before_sleep();
      } else {
        after_wake();
      }
    }
  }

  // The order matters: logind holds back the sleep while the lock is open, so it is closed only
  // after will_sleep() has finished. The guard stays in place through the sleep and is taken over
  // by after_wake().
  void before_sleep() {
    // A guard still held from an unfinished cycle goes on: demand is never counted twice.
    if (!guard_ && demand_.increment()) guard_.emplace(demand_.decrement);
    await_on_runtime(controller_.will_sleep());
    lock_.reset();
  }

  void after_wake() {
    // Moving the guard out leaves `guard_` empty, so a new sleep can count its own unit while the
    // earlier wake task still holds the old one.
    std::optional<SleepCycleGuard> guard = std::exchange(guard_, std::nullopt);
    // did_wake() is called here on the listener thread, so the lease is taken before another sleep
    // signal can be handled; only the resume itself runs later.
    base::spawn_detached(executor_, wake_task(controller_.did_wake(), std::move(guard)));
    auto next = acquire_inhibitor();
    check_stop();
    if (!next) {
      line(fmt::format("Gateway sleep: {}", next.error()));
      lock_.reset();
      return;
    }
    // The new lock is already held when the assignment closes an old one, so a second wake signal
    // in a row leaves no gap without a lock.
    lock_ = std::move(*next);
  }

  // Static, with the guard moved into the coroutine, because the task may outlive the listener.
  // Demand is given back only once the resume has ended.
  static base::Awaitable<void> wake_task(base::Awaitable<void> wake, std::optional<SleepCycleGuard> guard) {
    co_await std::move(wake);
    guard.reset();
  }

  // Runs `task` on the runtime while this thread keeps its main context turning; a shutdown aborts the task.
  void await_on_runtime(base::Awaitable<void> task) {
    // Shared with the task, which may still finish after this function has thrown Stopped.
    struct Done {
      std::atomic<bool> done{false};
      std::shared_ptr<SleepBridge::Control> control;
    };
    auto done = std::make_shared<Done>();
    done->control = control_;
    auto handle = base::spawn_detached(
        executor_, [done, task = std::make_shared<base::Awaitable<void>>(std::move(task))]() -> base::Awaitable<void> {
          struct Mark {
            std::shared_ptr<Done> done;
            ~Mark() {
              // Set before the wakeup; in the reverse order the listener could wake, see false and
              // block again. As this is a destructor, it also runs when the task ends by an
              // exception.
              done->done.store(true);
              g_main_context_wakeup(done->control->context);
            }
          } mark{done};
          co_await std::move(*task);
        });
    while (!done->done.load()) {
      if (control_->stopping.load()) {
        handle.abort();
        throw Stopped{};
      }
      // Signals arriving during this wait are only queued, so a wake announced before will_sleep()
      // ends is handled after before_sleep() returns.
      g_main_context_iteration(control_->context, TRUE);
    }
  }

  // Asks logind for a delay lock and returns its descriptor. The reply holds only an index into
  // the descriptor list that comes with it, so both are checked before use.
  std::expected<OwnedFd, std::string> acquire_inhibitor() {
    GError* error = nullptr;
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_proxy_call_with_unix_fd_list_sync(
        proxy_, "Inhibit", g_variant_new("(ssss)", "sleep", "Tarnwick", "Suspending local gateway", "delay"),
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(options_.call_timeout.count()), nullptr, &fds, control_->cancellable,
        &error);
    auto failed = [](std::string text) {
      return std::unexpected(fmt::format("could not acquire the logind sleep inhibitor: {}", text));
    };
    if (reply == nullptr) return failed(take_error(error));
    std::expected<OwnedFd, std::string> result;
    if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)"))) {
      result = failed(fmt::format("expected a reply of type (h), got {}", g_variant_get_type_string(reply)));
    } else if (fds == nullptr) {
      result = failed("the reply carries no file descriptor");
    } else {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      // Returns a duplicate that the caller owns. The list keeps its own copy, and the lock lasts
      // until both are closed, so the list must be released below as well.
      int fd = g_unix_fd_list_get(fds, index, &error);
      if (fd < 0) {
        result = failed(take_error(error));
      } else {
        result = OwnedFd(fd);
      }
    }
    g_variant_unref(reply);
    if (fds != nullptr) g_object_unref(fds);
    return result;
  }

  // Runs on the listener thread while it iterates its context, so the queue needs no mutex. The
  // extra reference keeps the body alive after the callback returns.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer data) {
    static_cast<Listener*>(data)->signals_.push_back(g_variant_ref(parameters));
  }

  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) { static_cast<Listener*>(data)->ended_ = true; }

  // Also works after a partial setup, since null pointers and zero ids are skipped. Both handlers
  // carry `this`, so they are removed before the connection is closed.
  void release_bus() {
    for (GVariant* body : signals_) g_variant_unref(body);
    signals_.clear();
    if (connection_ != nullptr) {
      if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
    }
    if (proxy_ != nullptr) g_object_unref(proxy_);
    if (connection_ != nullptr) {
      // Passes no cancellable, because the shared one may already be cancelled and would stop the
      // close.
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    proxy_ = nullptr;
    connection_ = nullptr;
    // Dispatches what the closing left queued, while this context is still the thread's default.
    while (g_main_context_iteration(control_->context, FALSE)) {
    }
  }

  std::shared_ptr<SleepBridge::Control> control_;
  base::Executor executor_;
  gateway_sleep::GatewaySleepCycleController controller_;
  DemandHooks demand_;
  ListenerOptions options_;

  GDBusConnection* connection_ = nullptr;
  GDBusProxy* proxy_ = nullptr;
  guint subscription_ = 0;
  gulong closed_handler_ = 0;
  std::deque<GVariant*> signals_;
  bool ended_ = false;
  OwnedFd lock_;
  std::optional<SleepCycleGuard> guard_;
};

}  // namespace

DemandHooks demand_hooks(const gateway_ws::GatewayClient& client) {
  DemandHooks hooks;
  // The client is captured by value, since a wake task can call the hook after the bridge is gone.
  // On false no guard is made, so nothing is lowered later.
  hooks.increment = [client] {
    if (!client.sleep_route()) return false;
    client.raise_sleep_demand();
    return true;
  };
  hooks.decrement = [client] { client.lower_sleep_demand(); };
  return hooks;
}

std::unique_ptr<SleepBridge> SleepBridge::start(base::Executor executor,
                                                gateway_sleep::GatewaySleepCycleController controller,
                                                DemandHooks demand, ListenerOptions options) {
  std::unique_ptr<SleepBridge> bridge(new SleepBridge());
  bridge->control_ = std::make_shared<Control>();
  // Owned by the thread's function alone once start() returns; the bridge reaches it only through
  // the control block.
  auto listener = std::make_shared<Listener>(bridge->control_, std::move(executor), std::move(controller),
                                             std::move(demand), std::move(options));
  bridge->thread_.emplace([listener] {
    pthread_setname_np(pthread_self(), "sleep-listener");
    listener->run();
  });
  return bridge;
}

std::unique_ptr<SleepBridge> SleepBridge::start_for(base::Executor executor, const gateway_ws::GatewayClient& client) {
  client.activate();
  return start(std::move(executor), gateway_sleep::desktop_controller(client, gateway_sleep::sleep_request_id()),
               demand_hooks(client));
}

void SleepBridge::shutdown() {
  std::lock_guard lock(mutex_);
  if (control_) control_->stop();
}

// The join means that the lock is closed and the bus connection released before destruction ends.
SleepBridge::~SleepBridge() {
  shutdown();
  if (thread_ && thread_->joinable()) thread_->join();
}

}  // namespace gateway_sleep_logind
