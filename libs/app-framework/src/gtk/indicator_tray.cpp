// The tray through the indicator library, loaded with dlopen so that a system without it still runs.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <base/files.hpp>

#include "app_framework/tray.hpp"
#include "gtk_menu.hpp"

namespace app_framework {

namespace {

// The signatures are written out by hand and dlsym checks no types, so they must match the
// library's own declarations. The pointers stay valid because the library is not unloaded after a
// successful load.
struct IndicatorApi {
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_full)(void* indicator, const char* icon_name, const char* description) = nullptr;
  void (*set_secondary_activate_target)(void* indicator, GtkWidget* item) = nullptr;
};

constexpr int category_application_status = 0;
constexpr int status_passive = 0;
constexpr int status_active = 1;

template <typename F>
bool bind(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(dlsym(library, name));
  return target != nullptr;
}

// Loaded once per process; a missing library is reported once.
const IndicatorApi* indicator_api() {
  // The initialiser of a static runs once even with several threads calling, and its result is
  // kept whether it is a table or null. A failed load is therefore not tried again.
  static const IndicatorApi* api = [] () -> const IndicatorApi* {
    void* library = nullptr;
    std::string failures;
    // The first name that opens wins. Each failure adds its reason, joined with "; ", and the
    // reasons are printed only if no name could be opened.
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library != nullptr) break;
      const char* why = dlerror();
      failures += std::string(failures.empty() ? "" : "; ") + (why != nullptr ? why : name);
    }
    if (library == nullptr) {
      std::fprintf(stderr, "Tray unavailable: %s\n", failures.c_str());
      return nullptr;
    }
    // Static, because its address is returned and used for the rest of the process.
    static IndicatorApi loaded;
    // Stops at the first missing function; the partly filled table is then not handed out.
    bool complete = bind(library, "app_indicator_new", loaded.create) &&
                    bind(library, "app_indicator_set_status", loaded.set_status) &&
                    bind(library, "app_indicator_set_menu", loaded.set_menu) &&
                    bind(library, "app_indicator_set_icon_full", loaded.set_icon_full) &&
                    bind(library, "app_indicator_set_secondary_activate_target", loaded.set_secondary_activate_target);
    if (!complete) {
      std::fprintf(stderr, "Tray unavailable: the indicator library lacks a function it should have\n");
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

// Incoming activations of the indicator's item, seen on GDBus's worker thread and handed to the main thread.
struct ActivationWatch {
  // Held by reference, so the main thread object must outlive the bus filter that owns this watch.
  MainThread& main;
  std::string path;
  std::function<void()> on_activated;

  // Returning the message passes it on, and each path here returns it unchanged, so the filter
  // only listens. It runs on another thread than the tray, which is why it reads only fields that
  // stay fixed after registration.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    auto* self = static_cast<ActivationWatch*>(data);
    // Filters also see outgoing messages, replies and signals; only incoming method calls can be
    // activations.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    if (interface == nullptr || member == nullptr || path == nullptr) return message;
    if (std::string_view(interface) != "org.kde.StatusNotifierItem" || self->path != path) return message;
    std::string_view name = member;
    if (name == "SecondaryActivate" || name == "XAyatanaSecondaryActivate" || name == "Activate") {
      // The job gets its own copy of the callback, so it can still run if the watch has been
      // deleted meanwhile.
      self->main.post([activated = self->on_activated] { activated(); });
    }
    return message;
  }
};

// Everything below the lock-free surface lives on the main thread.
struct TrayState {
  // Null when the library could not be used; the tray's setters then report success and do
  // nothing.
  const IndicatorApi* api = nullptr;
  std::string id;
  std::optional<std::filesystem::path> folder;
  std::filesystem::path icon_file;
  unsigned icon_count = 0;
  void* indicator = nullptr;
  std::shared_ptr<Menu> menu;
  guint activation_filter = 0;
  GDBusConnection* bus = nullptr;

  // The filter needs the connection, so it is removed before the reference is dropped. The icon
  // file goes last, after our reference to the indicator that was given its path.
  ~TrayState() {
    if (bus != nullptr) {
      g_dbus_connection_remove_filter(bus, activation_filter);
      g_object_unref(bus);
    }
    if (indicator != nullptr) g_object_unref(indicator);
    remove_icon();
  }

  void remove_icon() {
    if (icon_file.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(icon_file, ignored);
    icon_file.clear();
  }

  // Writes the image under a name not used before and answers its path; empty when it could not be written.
  std::string write_icon(const std::vector<std::uint8_t>& png) {
    if (!folder || png.empty()) return {};
    // In process 4321 the first image becomes tray-icon-4321-1.png and the next
    // tray-icon-4321-2.png. The counter rises before the write, so a failed write uses up its
    // number. Mode 0600 limits the file to the owner.
    auto path = *folder / ("tray-icon-" + std::to_string(getpid()) + "-" + std::to_string(++icon_count) + ".png");
    if (auto written = base::write_file_atomic(path, std::span<const std::uint8_t>(png), 0600); !written) {
      std::fprintf(stderr, "Could not write the tray icon: %s\n", written.error().describe().c_str());
      return {};
    }
    // The previous file is removed only after the new one is written, so a failed write leaves the
    // current icon in place.
    remove_icon();
    icon_file = path;
    return path.string();
  }

  void create(const std::vector<std::uint8_t>& png, MainThread& main, std::function<void()> on_activated) {
    std::string icon = write_icon(png);
    // Must come before set_icon, attach and set_visible, which pass `indicator` on without
    // checking it. The returned reference is ours and is released in the destructor.
    indicator = api->create(id.c_str(), icon.c_str(), category_application_status);
    api->set_status(indicator, status_active);
    if (on_activated) watch_activation(main, std::move(on_activated));
  }

  // The indicator library acts on a secondary activation only through a visible item of the menu, and has no
  // activation event of its own; so the call is noticed on the bus on its way in, and the library still answers
  // it.
  void watch_activation(MainThread& main, std::function<void()> on_activated) {
    // GDBus shares one session connection per process, so a filter added here also sees calls
    // meant for an indicator served on that connection. Without a bus the tray still works, but
    // activations are not reported.
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    std::string path = "/org/ayatana/NotificationItem/";
    // Object paths allow few characters, so everything except ASCII letters and digits becomes an
    // underscore: the id my-app.tray gives /org/ayatana/NotificationItem/my_app_tray. The filter
    // compares this path exactly.
    for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
    auto* watch = new ActivationWatch{main, std::move(path), std::move(on_activated)};
    activation_filter = g_dbus_connection_add_filter(bus, &ActivationWatch::filter, watch,
                                                     [](gpointer data) { delete static_cast<ActivationWatch*>(data); });
  }

  void set_icon(const std::vector<std::uint8_t>& png) {
    std::string icon = write_icon(png);
    // With no image, or after a failed write, the present icon is kept.
    if (!icon.empty()) api->set_icon_full(indicator, icon.c_str(), "");
  }

  void attach(std::shared_ptr<Menu> next) {
    // The state shares ownership of the menu, because the root port releases the widget when it is
    // destroyed.
    menu = std::move(next);
    GtkWidget* widget = menu ? gtk_menu_widget(*menu) : nullptr;
    if (widget != nullptr) api->set_menu(indicator, GTK_MENU(widget));
  }
};

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(MainThread& main, std::shared_ptr<TrayState> state) : main_(main), state_(std::move(state)) {}
  // Moving the state into the job lets the last reference be dropped there. Jobs queued earlier
  // hold references of their own, so the state outlasts them.
  ~IndicatorTray() override {
    // The widgets and the indicator go on the main thread.
    if (state_->api != nullptr) (void)run([state = std::move(state_)]() mutable { state.reset(); });
  }

  PlatformResult<void> set_icon(std::vector<std::uint8_t> png) override {
    if (state_->api == nullptr) return {};
    return run([state = state_, png = std::move(png)] { state->set_icon(png); });
  }
  PlatformResult<void> set_menu(std::shared_ptr<Menu> menu) override {
    if (state_->api == nullptr) return {};
    return run([state = state_, menu = std::move(menu)]() mutable { state->attach(std::move(menu)); });
  }
  PlatformResult<void> set_visible(bool visible) override {
    if (state_->api == nullptr) return {};
    return run([state = state_, visible] {
      state->api->set_status(state->indicator, visible ? status_active : status_passive);
    });
  }
  bool available() const override { return state_ && state_->api != nullptr; }

  PlatformResult<void> run(Job job) {
    // A job on the main thread finishes before this returns; from other threads success only means
    // that it was queued.
    if (main_.is_main_thread()) {
      job();
      return {};
    }
    if (!main_.post(std::move(job))) return std::unexpected(PlatformError{loop_ended_text});
    return {};
  }

 private:
  MainThread& main_;
  std::shared_ptr<TrayState> state_;
};

}  // namespace

std::shared_ptr<Tray> make_indicator_tray(MainThread& main, const Paths& paths, TrayOptions options) {
  auto state = std::make_shared<TrayState>();
  state->api = indicator_api();
  auto tray = std::make_shared<IndicatorTray>(main, state);
  // Without the library the caller still gets a tray object, whose available() answers false.
  if (state->api == nullptr) return tray;
  state->id = std::move(options.id);
  // A missing runtime folder is reported but not fatal: `folder` stays empty and write_icon then
  // answers with no path.
  if (auto folder = paths.runtime_dir()) {
    state->folder = *folder;
  } else {
    std::fprintf(stderr, "Could not write the tray icon: %s\n", folder.error().message.c_str());
  }
  (void)tray->run([state, &main, icon = std::move(options.icon), menu = std::move(options.menu),
                   activated = std::move(options.on_activated)]() mutable {
    // Order matters: attach passes the menu to the indicator that create makes. `main` is captured
    // by reference and must still exist when the job runs.
    state->create(icon, main, std::move(activated));
    state->attach(std::move(menu));
  });
  return tray;
}

}  // namespace app_framework
