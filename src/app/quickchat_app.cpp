/*
 * Assembles Quick Chat inside the running program: its managed state, the global shortcut and the
 * bodies of its page commands. A command arrives as a bound call, from which the caller's webview
 * and window and the typed arguments are taken. Short commands reply at once, while those that
 * wait on the gateway or a window run as coroutines on the runtime and reply when finished.
 * Shortcut state is shared between the key handler, the page commands and the tray, all reaching
 * it through the app. install must therefore run before tray_shortcut_services, which reads the
 * managed plug-in.
 */
#include "app/quickchat_app.hpp"

#include "quickchat/quickchat.hpp"
#include "quickchat/quickchat_shortcut.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "quickchat/window/widget_views.hpp"
#include "shell/desktop_state.hpp"

namespace quickchat {

namespace {

using desktop::commands::BoundCall;
using desktop::commands::reply_with;
using nlohmann::ordered_json;

// Copies the webview and window labels out of the call, so the result can be passed on
// independently of it.
Caller caller_of(const BoundCall& bound) {
  const auto& caller = bound.call.caller();
  return Caller{caller.webview, caller.window};
}

// A missing argument, or one not bound as T, becomes T's default value: false, 0, an empty string
// or a null JSON value. Where absence must stay distinguishable, the code calls args.get directly
// instead.
template <typename T>
T arg(const BoundCall& bound, std::string_view key) {
  const T* value = bound.args.get<T>(key);
  return value != nullptr ? *value : T{};
}

// Runs an asynchronous body on the runtime and answers with its result.
template <typename F>
void spawn_body(app_framework::App& app, BoundCall bound, F body) {
  // The call is moved into the closure because the command handler may return before the body
  // finishes, and the reply still needs it. `app` is held by reference and must outlive the
  // spawned work.
  app.runtime().spawn([&app, bound = std::move(bound), body = std::move(body)]() mutable -> base::Awaitable<void> {
    auto pending = body(app, bound);
    auto result = co_await std::move(pending);
    reply_with(bound.call, std::move(result));
  });
}

// Checks the caller first, then builds the whole request, and only then hands it to sync. A
// refused caller or an unreadable widget ends it before any widget state is touched.
base::Awaitable<std::expected<ordered_json, std::string>> sync_widgets(app_framework::App& app, const BoundCall& bound) {
  Caller caller = caller_of(bound);
  if (auto checked = require_quickchat_webview(caller); !checked) co_return std::unexpected(checked.error());
  SyncRequest request;
  request.webview = caller.webview;
  // A missing `widgets` argument is a null JSON value, which iterates zero times, so the request
  // then carries an empty list.
  for (const auto& item : arg<nlohmann::json>(bound, "widgets")) {
    auto layout = quickchat_widgets::read_widget_layout(item);
    // One unreadable layout fails the whole request, so the widgets are not synchronised in part.
    if (!layout) co_return std::unexpected(std::move(layout.error()));
    request.widgets.push_back(std::move(*layout));
  }
  request.has_widgets = arg<bool>(bound, "hasWidgets");
  request.expanded = arg<bool>(bound, "expanded");
  request.session_id = arg<std::string>(bound, "sessionId");
  request.renderer_epoch = arg<std::uint64_t>(bound, "rendererEpoch");
  request.generation = arg<std::uint64_t>(bound, "generation");
  request.gateway_generation = arg<std::uint64_t>(bound, "gatewayGeneration");
  // Unlike the fields above, surface_url is assigned only when the argument is present, so an
  // absent URL is not turned into an empty string.
  if (const auto* surface = bound.args.get<std::string>("surfaceUrl")) request.surface_url = *surface;
  const auto& state = app.state<QuickChatState>();
  const auto& gateway = app.state<gateway_ws::GatewayClient>();
  auto pending = sync(app, state.widgets(), gateway, std::move(request));
  auto synced = co_await std::move(pending);
  if (!synced) co_return std::unexpected(std::move(synced.error()));
  // Success carries no data, so the page receives JSON null.
  co_return ordered_json(nullptr);
}

// The global-shortcut facility, present only where the session supports it.
struct ShortcutPlugin {
  // Null where the session has no global shortcuts. Ownership is shared with the tray through
  // tray_shortcut_services.
  std::shared_ptr<app_framework::Shortcut> plugin;
};

// Reduces the framework's error to its message text, the error form that the shortcut code here
// passes around.
ConfigDir config_dir_of(const app_framework::App& app) {
  auto dir = app.paths().config_dir();
  if (!dir) return std::unexpected(dir.error().message);
  return *dir;
}

}  // namespace

void install(app_framework::App& app, desktop::commands::CommandSurface& surface, bool shortcut_supported) {
  // Managed before the shortcut is created, because the key handler below reads this state.
  app.manage(QuickChatState(shortcut_supported));
  ShortcutPlugin shortcut;
  if (shortcut_supported) {
    shortcut.plugin = app_framework::make_x11_shortcut(
        app.main_thread(), [&app](const app_framework::Hotkey& hotkey, app_framework::ShortcutState pressed) {
          // A key stroke reports more than one state; acting on Pressed alone gives one toggle per
          // press, not a second one on release.
          if (pressed != app_framework::ShortcutState::Pressed) return;
          // The hotkey is compared with the active shortcut at the moment of the press, so a grab
          // that is no longer the active one does nothing.
          if (app.state<QuickChatState>().matches_shortcut(hotkey)) toggle_quickchat(app);
        });
  }
  // Managed even when the plug-in is null, since quickchat_set_shortcut and tray_shortcut_services
  // read this state without testing for its presence.
  app.manage(shortcut);
  surface.set_body("quickchat_shortcut", [&app](BoundCall bound) {
    reply_with(bound.call, quickchat_shortcut(app.state<QuickChatState>(), caller_of(bound)));
  });
  surface.set_body("quickchat_set_shortcut", [&app](BoundCall bound) {
    ShortcutHost host;
    host.plugin = app.state<ShortcutPlugin>().plugin.get();
    host.config_dir = config_dir_of(app);
    // Uses try_state so that a shortcut change still works when no DesktopState is managed; the
    // tray's check mark is then left alone.
    host.set_tray_checked = [&app](bool checked) {
      if (const auto* controller = app.try_state<desktop::DesktopState>()) {
        desktop::tray::set_quickchat_shortcut_checked(*controller, checked);
      }
    };
    // No accelerator and an empty one stay different values for quickchat_set_shortcut.
    std::optional<std::string> accelerator;
    if (const auto* text = bound.args.get<std::string>("accelerator")) accelerator = *text;
    const auto& state = app.state<QuickChatState>();
    // Rejects only when the session supports shortcuts but the plug-in is missing. An unsupported
    // session passes this test and continues with a null plug-in.
    if (host.plugin == nullptr && state.shortcut_supported()) {
      bound.call.reject(std::string(kShortcutUnavailable));
      return;
    }
    reply_with(bound.call, quickchat_set_shortcut(caller_of(bound), host, state, std::move(accelerator)));
  });
  surface.set_body("quickchat_set_expanded", [&app](BoundCall bound) {
    reply_with(bound.call, quickchat_set_expanded(app, caller_of(bound), arg<bool>(bound, "expanded")));
  });
  surface.set_body("quickchat_ready", [&app](BoundCall bound) {
    spawn_body(app, std::move(bound), [](app_framework::App& a, const BoundCall& b) {
      return quickchat_ready(a, caller_of(b), arg<std::string>(b, "sessionId"), arg<std::uint64_t>(b, "rendererEpoch"));
    });
  });
  // One loop registers both commands: true gives quickchat_activate and false gives
  // quickchat_hide. `visible` is captured by value because the loop variable is gone when the
  // command runs.
  for (bool visible : {true, false}) {
    surface.set_body(visible ? "quickchat_activate" : "quickchat_hide", [&app, visible](BoundCall bound) {
      spawn_body(app, std::move(bound), [visible](app_framework::App& a, const BoundCall& b) {
        return quickchat_set_visible(a, caller_of(b), arg<std::string>(b, "sessionId"),
                                     arg<std::uint64_t>(b, "rendererEpoch"), arg<std::uint64_t>(b, "generation"),
                                     visible);
      });
    });
  }
  surface.set_body("quickchat_show_dashboard", [&app](BoundCall bound) {
    spawn_body(app, std::move(bound),
               [](app_framework::App& a, const BoundCall& b) { return quickchat_show_dashboard(a, caller_of(b)); });
  });
  surface.set_body("quickchat_sync_widgets",
                   [&app](BoundCall bound) { spawn_body(app, std::move(bound), sync_widgets); });
  surface.set_body("quickchat_send", [&app](BoundCall bound) {
    spawn_body(app, std::move(bound), [](app_framework::App& a, const BoundCall& b) {
      return quickchat::quickchat_send(a.state<QuickChatState>(), a.state<gateway_ws::GatewayClient>(),
                                       caller_of(b), arg<std::string>(b, "message"));
    });
  });
  surface.set_body("quickchat_agents", [&app](BoundCall bound) {
    spawn_body(app, std::move(bound), [](app_framework::App& a, const BoundCall& b) {
      return quickchat::quickchat_agents(a.state<QuickChatState>(), a.state<gateway_ws::GatewayClient>(),
                                         caller_of(b));
    });
  });
  surface.set_body("quickchat_select_agent", [&app](BoundCall bound) {
    spawn_body(app, std::move(bound), [](app_framework::App& a, const BoundCall& b) {
      return quickchat::quickchat_select_agent(a.state<QuickChatState>(), a.state<gateway_ws::GatewayClient>(),
                                               caller_of(b), arg<std::string>(b, "agentId"));
    });
  });
  surface.set_body("quickchat_identity", [&app](BoundCall bound) {
    spawn_body(app, std::move(bound), [](app_framework::App& a, const BoundCall& b) {
      return quickchat::quickchat_identity(a.state<QuickChatState>(), a.state<gateway_ws::GatewayClient>(),
                                           caller_of(b));
    });
  });
  surface.set_body("quickchat_refresh_widget_surface", [&app](BoundCall bound) {
    spawn_body(app, std::move(bound), [](app_framework::App& a, const BoundCall& b) {
      return quickchat::quickchat_refresh_widget_surface(a.state<gateway_ws::GatewayClient>(), caller_of(b),
                                                         arg<std::uint64_t>(b, "gatewayGeneration"),
                                                         arg<std::string>(b, "observedUrl"));
    });
  });
}

// The returned services share ownership of the plug-in, but their functions hold `app` by
// reference and must not be called after it is destroyed.
desktop::tray::ShortcutServices tray_shortcut_services(app_framework::App& app) {
  desktop::tray::ShortcutServices services;
  services.plugin = app.state<ShortcutPlugin>().plugin;
  // A failed directory lookup is passed on as an error inside ConfigDir; the caller still gets an
  // accelerator back from the loader.
  services.load_preference = [&app] { return load_shortcut_preference(config_dir_of(app)).accelerator; };
  services.config_dir = [&app]() -> desktop::tray::Result<std::filesystem::path> { return config_dir_of(app); };
  services.active_shortcut = [&app]() -> desktop::tray::Result<std::string> {
    auto active = app.state<QuickChatState>().active_shortcut();
    if (!active) return std::unexpected(std::move(active.error()));
    return active->accelerator;
  };
  services.set_active_shortcut = [&app](std::string accelerator) {
    const auto& state = app.state<QuickChatState>();
    // Parsed before the text is moved away below. Text that does not parse leaves the active
    // shortcut unchanged.
    auto hotkey = app_framework::parse_accelerator(accelerator);
    if (!hotkey) return;
    auto active = state.active_shortcut();
    // The registered mark survives only if the old shortcut was registered and parses to the same
    // hotkey. Respelling a registered accelerator keeps it true, while changing to another key
    // combination sets it to false until set_registered reports otherwise.
    state.set_active_shortcut(std::move(accelerator), *hotkey, active && active->registered && active->hotkey == *hotkey);
  };
  services.set_registered = [&app](bool registered) {
    const auto& state = app.state<QuickChatState>();
    auto active = state.active_shortcut();
    // With no readable active shortcut there is nothing to mark, so the report is dropped.
    if (!active) return;
    state.set_active_shortcut(active->accelerator, active->hotkey, registered);
  };
  return services;
}

}  // namespace quickchat
