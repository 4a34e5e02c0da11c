// The GApplication behind single instance and deep links.
#include <gio/gio.h>

#include <cstdio>
#include <exception>
#include <mutex>

#include "app_framework/deep_links.hpp"

namespace app_framework {

namespace {

// Registers a GApplication under the configured id. If another process already holds that id, this
// one sends its arguments there and its role becomes Forwarded; otherwise it stays Primary, and
// later starts arrive through the "command-line" signal.
class GioSingleInstance final : public SingleInstance {
 public:
  GioSingleInstance(SingleInstanceConfig config, std::vector<std::string> arguments, const Paths& paths)
      : config_(std::move(config)), arguments_(std::move(arguments)), paths_(paths) {}

  ~GioSingleInstance() override {
    if (app_ != nullptr) {
      // The handler carries a raw this, so it goes before our reference does; the GApplication may
      // be held elsewhere and outlive this object.
      g_signal_handlers_disconnect_by_data(app_, this);
      g_object_unref(app_);
    }
  }

  // Every early return leaves role_ at Primary, so a failure to register or a missing bus lets the
  // program run rather than stop it.
  void start() {
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    if (!config_.unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    app_ = g_application_new(config_.app_id.c_str(), flags);
    g_signal_connect(app_, "command-line", G_CALLBACK(&GioSingleInstance::command_line), this);
    GError* error = nullptr;
    if (!g_application_register(app_, nullptr, &error)) {
      std::fprintf(stderr, "Single instance unavailable, running as the first instance: %s\n", error->message);
      g_error_free(error);
      return;
    }
    if (config_.unique && g_application_get_dbus_connection(app_) == nullptr) {
      std::fprintf(stderr, "No session bus: running as the first instance.\n");
      return;
    }
    if (!g_application_get_is_remote(app_)) return;
    // The first instance answers once its handler is done; its answer is not ours to pass on.
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments_, which must stay unchanged until
    // g_application_run returns.
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The count leaves out the closing null: three arguments give four entries and an argc of 3.
    g_application_run(app_, static_cast<int>(argv.size() - 1), argv.data());
    role_ = Role::Forwarded;
  }

  Role role() const override { return role_; }

  void on_second_launch(SecondLaunchCallback callback) override {
    std::lock_guard lock(mutex_);
    on_second_launch_ = std::move(callback);
  }

  void set_blocking_runner(BlockingRunner runner) override {
    std::lock_guard lock(mutex_);
    blocking_ = std::move(runner);
  }

  void on_open_url(OpenUrlListener listener) override {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(listener));
  }

  // Looks at the arguments this process was started with; URLs of later starts go to the listeners
  // instead.
  PlatformResult<std::vector<std::string>> get_current() const override {
    return scheme_urls(arguments_, config_.schemes);
  }

  PlatformResult<void> register_all() override {
    return register_scheme_handler(config_.display_name, paths_, config_.env, config_.schemes, config_.run);
  }

  // Gives up the bus name so that another process can become the first instance while this one
  // still runs. Without a bus connection no name is held, which counts as success. The call blocks
  // until the bus answers.
  PlatformResult<void> release_instance() override {
    GDBusConnection* bus = app_ == nullptr ? nullptr : g_application_get_dbus_connection(app_);
    if (bus == nullptr) return {};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", config_.app_id.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      PlatformError failure{std::string("could not release the application id: ") + error->message};
      g_error_free(error);
      return std::unexpected(failure);
    }
    g_variant_unref(reply);
    return {};
  }

 private:
  using Listeners = std::vector<OpenUrlListener>;

  // A second start, on the main thread.
  static int command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    static_cast<GioSingleInstance*>(data)->second_launch(line);
    return 0;
  }

  void second_launch(GApplicationCommandLine* line) {
    std::vector<std::string> arguments;
    int argc = 0;
    // The argument array is a copy that we must free; the working directory below belongs to the
    // command line and may be null.
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    std::string folder = cwd == nullptr ? std::string() : std::string(cwd);

    auto urls = scheme_urls(arguments, config_.schemes);
    Listeners listeners;
    SecondLaunchCallback second_launch;
    BlockingRunner blocking;
    {
      // Copied under the lock and called outside it: a callback that registers another one would
      // otherwise deadlock on mutex_.
      std::lock_guard lock(mutex_);
      listeners = listeners_;
      second_launch = on_second_launch_;
      blocking = blocking_;
    }
    auto callback = std::make_unique<Callback>(
        Callback{[second_launch, arguments, folder] {
          if (second_launch) second_launch(arguments, folder);
        }});
    if (urls.empty()) {
      // With no URL to handle first, the callback can run at once.
      callback->run();
      return;
    }
    auto handle = [listeners = std::move(listeners), payload = open_url_payload(urls)] {
      for (const auto& listener : listeners) {
        // One failing listener must not keep the URLs from the next, nor throw through GLib's C
        // frames.
        try {
          listener(payload);
        } catch (const std::exception& fault) {
          std::fprintf(stderr, "Open-URL listener failed: %s\n", fault.what());
        }
      }
    };
    if (!blocking) {
      handle();
      callback->run();
      return;
    }
    // The listeners do file work, so they run on the blocking pool; the callback follows them on the main thread,
    // so the URLs are handled before the window comes forward.
    bool queued = blocking([handle, callback = std::move(callback)]() mutable {
      handle();
      // An idle source, not g_main_context_invoke: that would run it right here when the loop is between
      // iterations.
      GSource* source = g_idle_source_new();
      // Idle sources start at a lower priority, where steady event traffic could hold the callback
      // back.
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      // Ownership passes to the source: GLib calls free when it drops the source, whether or not
      // dispatch ran.
      g_source_set_callback(source, &Callback::dispatch, callback.release(), &Callback::free);
      g_source_attach(source, nullptr);
      g_source_unref(source);
    });
    if (!queued) {
      // The refused task took the unique callback with it, so the second launch is called from the
      // local copies, still after the listeners.
      handle();
      if (second_launch) second_launch(arguments, folder);
    }
  }

  // The second-launch callback on its way to the main thread.
  struct Callback {
    std::function<void()> run;
    static gboolean dispatch(gpointer data) {
      static_cast<Callback*>(data)->run();
      // One run is enough; removing the source also triggers free.
      return G_SOURCE_REMOVE;
    }
    static void free(gpointer data) { delete static_cast<Callback*>(data); }
  };

  SingleInstanceConfig config_;
  std::vector<std::string> arguments_;
  Paths paths_;
  BlockingRunner blocking_;
  SecondLaunchCallback on_second_launch_;
  GApplication* app_ = nullptr;
  Role role_ = Role::Primary;
  // Guards blocking_, on_second_launch_ and listeners_. The other members are not written after
  // start().
  std::mutex mutex_;
  Listeners listeners_;
};

}  // namespace

// Forwarding is finished when this returns, so the caller can read role() at once and leave if it
// is Forwarded.
std::unique_ptr<SingleInstance> SingleInstance::start(SingleInstanceConfig config, std::vector<std::string> arguments,
                                                      const Paths& paths) {
  auto instance = std::make_unique<GioSingleInstance>(std::move(config), std::move(arguments), paths);
  instance->start();
  return instance;
}

}  // namespace app_framework
