#include "app/desktop_app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <app_context/context.hpp>
#include <app_framework/automation.hpp>
#include <app_framework/dialogs.hpp>
#include <app_framework/opener.hpp>
#include <boost/asio/post.hpp>
#include <fmt/core.h>
#include <node_core/run_loop.hpp>

#include "app/desktop_panel.hpp"
#include "app/desktop_ports.hpp"
#include "app/framework_config.hpp"
#include "app/node_commands.hpp"
#include "app/quickchat_app.hpp"
#include "app/session_setup.hpp"
#include "app/tray_app.hpp"
#include "browser/native_browser.hpp"
#include "browser/native_browser_request_command.hpp"
#include "connection/app_host.hpp"
#include "gateways/dashboard_documents.hpp"
#include "gateways/device_settings_requests.hpp"
#include "gateways/discovery_commands.hpp"
#include "gateways/gateway_requests.hpp"
#include "gateways/gateway_windows.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "gateways/native_control.hpp"
#include "gateways/profile_requests.hpp"
#include "gateways/profiles.hpp"
#include "gateways/routing.hpp"
#include "gateways/selection.hpp"
#include "gateways/window_services.hpp"
#include "node/native_node.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "remote/config_file.hpp"
#include "remote/ssh_tunnel.hpp"
#include "remote/tunnel_manager.hpp"
#include "runtime/chrome_setup.hpp"
#include "shell/app_events.hpp"
#include "shell/connection_commands.hpp"
#include "shell/deep_links.hpp"
#include "shell/desktop_state.hpp"
#include "shell/gateway_operation_queue.hpp"
#include "shell/local_connection.hpp"
#include "shell/message_request_command.hpp"
#include "shell/notify.hpp"
#include "shell/tray_menu.hpp"
#include "shell/updater.hpp"
#include "shell/window_chrome.hpp"
#include "windows/main_webview.hpp"
#include "windows/window_chrome_commands.hpp"

namespace desktop {

Desktop::Desktop() = default;
Desktop::~Desktop() {
  // The application's main thread goes with it, while threads that outlive it may still ask the tray to refresh.
  if (!app) return;
  if (auto* state = app->try_state<DesktopState>()) {
    state->with_tray([](TrayHandles& tray) { tray.close(); });
    // Let go here, on the main thread while the application lives: a thread that outlives it may hold the state
    // last and would otherwise destroy the tray's menus against a main thread that is gone.
    state->set_tray(nullptr);
    // The application waits for the watchdog as it goes; a cancel cuts the watchdog's sleep short.
    state->cancel_watchdog();
    // The tunnel monitor outlives the application: once closed, the tunnels report no exit it could act on.
    state->tunnels().close();
  }
  // Its run reads the application's state: it ends while that is all still there.
  if (auto* chrome = app->try_state<std::shared_ptr<chrome_setup::ChromeSetup>>(); chrome && *chrome) (*chrome)->stop();
}

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

app_context::AppContext build_context_on_large_stack(ContextBuild build) {
  struct Job {
    ContextBuild build;
    std::expected<app_context::AppContext, std::string> result = std::unexpected(std::string());
  } job{std::move(build)};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8u << 20);
  pthread_t thread;
  int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        pthread_setname_np(pthread_self(), "app-context");
        auto& job = *static_cast<Job*>(data);
        // An exception must not leave this thread: it would end the process without a word.
        try {
          job.result = job.build();
        } catch (const std::exception& error) {
          job.result = std::unexpected(
              fmt::format("The generated application context panicked during its creation: {}", error.what()));
        } catch (...) {
          job.result = std::unexpected(std::string("The generated application context panicked during its creation."));
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) fatal("Failed to setup app: " + job.result.error());
  return std::move(*job.result);
}

namespace {

app_framework::WindowOptions main_window_options(const app_context::WindowConfig& config) {
  app_framework::WindowOptions options;
  options.label = config.label;
  options.title = config.title;
  options.inner_size = {config.inner_size.width, config.inner_size.height};
  if (config.min_inner_size) options.min_inner_size = app_framework::LogicalSize{config.min_inner_size->width,
                                                                                 config.min_inner_size->height};
  options.centered = config.center;
  if (config.position) options.position = app_framework::LogicalPosition{config.position->x, config.position->y};
  options.resizable = config.resizable;
  options.visible = config.visible;
  options.decorations = config.decorations;
  options.transparent = config.transparent;
  options.always_on_top = config.always_on_top;
  options.skip_taskbar = config.skip_taskbar;
  return options;
}

native_node::NodeHost node_host(app_framework::App& app) {
  native_node::NodeHost host;
  host.executor = app.runtime().executor();
  host.report = [&app](const node_core::NodeStatus& status) {
    (void)app.emit(native_node::status_event, status.to_json());
  };
  return host;
}

// Asks the user on the main thread and waits for the answer (from the blocking pool).
bool confirm_with_dialog(app_framework::Dialogs& dialogs, const deep_links::Confirmation& question) {
  auto [tx, rx] = base::make_oneshot<app_framework::DialogAnswer>();
  app_framework::MessageDialog dialog;
  dialog.title = question.title;
  dialog.message = question.message;
  dialog.kind = app_framework::MessageKind::Warning;
  dialog.buttons = app_framework::DialogButtons::OkCancel;
  dialog.ok_label = question.accept_label;
  dialog.cancel_label = question.cancel_label;
  dialogs.show_message(std::move(dialog),
                       [tx = std::move(tx)](app_framework::DialogAnswer answer) mutable { tx.send(answer); });
  auto answer = rx.wait_blocking();
  return answer && *answer == app_framework::DialogAnswer::Accepted;
}

std::shared_ptr<deep_links::Handler> deep_link_handler(app_framework::App& app,
                                                       std::shared_ptr<app_framework::Dialogs> dialogs) {
  deep_links::Ports ports;
  ports.show_main_window = [&app] { show_main_window(app); };
  ports.stored_endpoint = [] { return node_core::load_endpoint(); };
  ports.confirm = [dialogs](const deep_links::Confirmation& question) { return confirm_with_dialog(*dialogs, question); };
  ports.save_endpoint = [](const node_core::Endpoint& endpoint) { return node_core::save_endpoint(endpoint); };
  ports.start_node = [&app](const node_core::NodeConfig& config) -> std::expected<void, std::string> {
    auto started = native_node::start(app.state<native_node::NativeNodeState>(), node_host(app), config);
    if (!started) return std::unexpected(started.error());
    return {};
  };
  ports.emit = [&app](const nlohmann::json& payload) { (void)app.emit(deep_links::pair_event, payload); };
  return std::make_shared<deep_links::Handler>(std::move(ports));
}

std::vector<base::Url> parse_urls(const std::vector<std::string>& texts) {
  std::vector<base::Url> urls;
  for (const auto& text : texts) {
    if (auto url = base::Url::parse(text)) urls.push_back(std::move(*url));
  }
  return urls;
}

// The gateway operations run on the queue's worker with the controller and its ports, both looked up when an
// operation runs: the ports are built after the queue, since they hold a handle on it.
GatewayOperationQueue operation_queue(app_framework::App& app) {
  return GatewayOperationQueue(
      [&app](const GatewayOperation& operation, SelectionToken token) -> OperationResult {
        return run_operation(app.state<DesktopState>(), app.state<PortsRef>(), operation, token);
      },
      [&app](const GatewayOperation& operation, const std::string& error) {
        report_unawaited(app.state<DesktopState>(), app.state<PortsRef>(), operation, error);
      });
}

// The orderly quit, run once by whoever set the quitting flag: the quick steps here, the waits on a quit thread
// that then asks for exit with `code`.
void start_orderly_quit(app_framework::App& app, int code) {
  auto* state = &app.state<DesktopState>();
  app_events::QuitSteps steps;
  if (auto* node = app.try_state<native_node::NativeNodeState>()) {
    steps.stop_node = [node] { native_node::stop_inner(*node); };
  }
  steps.cancel_watchdog = [state] { state->cancel_watchdog(); };
  steps.invalidate_recovery = [&app] { app.state<GatewayOperationQueue>().invalidate_recovery(); };
  steps.close_tunnels = [state] { state->tunnels().close(); };
  steps.wait_tunnels = [controller = *state] { controller.tunnels().wait_closed(); };
  steps.request_exit = [&app](int code) { app.exit(code); };
  if (auto* windows = app.try_state<std::shared_ptr<gateway_windows::GatewayWindows>>(); windows && *windows) {
    steps.shutdown_windows = [&app, router = *windows] { router->shutdown(app); };
    steps.wait_windows = [router = *windows] { router->wait_closed(); };
  }
  if (auto* keep = app.try_state<session::KeepAwakeHandle>(); keep && *keep) {
    steps.stop_keep_awake = [keep = *keep] { keep->stop(); };
    steps.wait_keep_awake = [keep = *keep] { keep->wait_stopped(); };
  }
  if (auto* chrome = app.try_state<std::shared_ptr<chrome_setup::ChromeSetup>>(); chrome && *chrome) {
    steps.stop_chrome_setup = [chrome = *chrome] { chrome->stop(); };
  }
  app_events::finish_quit(*state, std::move(steps), code);
}

struct SetupContext {
  app_context::AppContext context;
  Desktop* desktop;
  std::shared_ptr<app_framework::Opener> opener;
};

std::expected<void, std::string> setup(app_framework::App& app, const SetupContext& ctx) {
  Desktop& desktop = *ctx.desktop;
  // Controller state around the root of the local page origin.
  const app_context::WindowConfig* main_config = ctx.context.config.window(main_label);
  if (main_config == nullptr) fatal("the generated configuration has no main window");
  auto base_url = base::Url::parse(std::string(app_framework::app_origin) + "/");
  if (!base_url) fatal("the local page address does not parse");
  app.manage(DesktopState(*base_url));
  app.manage(notify::make_notifications(ctx.context.config.identity.product_name));
  updater::register_updater(app, *desktop.surface, ctx.context,
                            [&app, &desktop] { desktop.relaunch->restart([&app] { app.exit(0); }); });

  // The main window with the local page.
  auto window = main_window_options(*main_config);
  desktop.window_state->restore(window, app.windows_host());
  if (auto created = app.create_window(window); !created) return std::unexpected(created.error().message);
  if (auto border = window_chrome_linux::install(app, main_label); !border) return std::unexpected(border.error());
  app_framework::WebViewOptions view;
  view.label = std::string(main_label);
  view.url = base_url->href();
  view.storage = app_framework::LocalPageStorage{};
  view.bridge = true;
  view.user_scripts = {window_chrome::initialization_script(std::nullopt, false)};
  view.on_new_window = [opener = ctx.opener](const std::string& text) {
    if (auto url = base::Url::parse(text)) app_events::open_external_browser(*opener, *url);
  };
  // The local page's loads settle the remembered gateway's restore and the inline browser's bridge.
  view.on_page_load = [&app](const std::string& webview, const std::string& url, app_framework::PageLoadEvent event) {
    bool started = event == app_framework::PageLoadEvent::Started;
    gateway_windows::local_page_load(app, webview, url, started);
    native_browser_bridge::page_load(app, webview, started, std::nullopt);
  };
  if (auto created = app.create_webview(std::string(main_label), std::move(view)); !created) {
    return std::unexpected(created.error().message);
  }
  desktop.window_state->after_create(app.windows_host(), main_label);
  window_chrome::observe_history(app, main_label);
  window_chrome::register_window_chrome(app, *desktop.surface);

  app.manage(native_node::NativeNodeState(node_core::NodeStatus::initial()));
  app.manage(operation_queue(app));
  // The operator connection: no gateway and nothing running until the controller selects one and something needs it.
  // Each state it records gives the Primary Gateway's native route the credentials it has then; a dashboard that
  // lacks those of a connection that is up is reloaded for them.
  app.manage(gateway_ws::make_app_gateway_client(app, [&app](gateway_ws::GatewayGeneration generation) {
    gateway_windows::connection_state_recorded(app, generation);
  }));
  // The window router signs its native-auth Primary Gateway documents through the same connection.
  app.manage(gateway_windows::native_control_bootstrap(app.state<gateway_ws::GatewayClient>()));

  // The saved gateways, named after the gateway configuration they belong to, and the window router over them.
  auto config_path = remote_gateway::config_path();
  if (!config_path) return std::unexpected(config_path.error());
  auto profiles = gateway_windows::GatewayProfiles::create(config_path->string());
  app.manage(profiles);
  app.manage(gateway_windows::GatewayWindows::create(profiles));
  app.manage(std::make_shared<native_browser_bridge::NativeBrowserBridgeState>(
      ctx.context.package.version.text()));
  native_browser::NativeBrowserState::manage(app);
  native_browser::install_request_command(app, *desktop.surface);
  auto services = std::make_shared<gateway_windows::WindowServices>();
  services->product_name = ctx.context.config.identity.product_name;
  services->window_state = desktop.window_state;
  // Quick Chat's "Open dashboard" before any dashboard was shown does what the tray's item does.
  services->open_dashboard = [](app_framework::App& app) {
    if (auto handles = app.state<DesktopState>().tray()) tray::open_dashboard(handles);
  };
  install_main_webview_services(*services);
  const std::string version = ctx.context.package.version.text();
  // The browser-extension setup worker of the controller: runs for dashboard documents, after installations and
  // once at start-up.
  auto chrome = make_chrome_setup(app, version);
  app.manage(chrome);
  services->run_chrome_setup = [chrome](chrome_setup::Action action, std::uint64_t generation) {
    return chrome->run_for_document(action, generation);
  };
  // A saved gateway's own window reaches it through a tunnel of its own.
  services->start_tunnel = [](const remote_gateway::RemoteGatewayRequest& request,
                              const std::function<bool()>& superseded)
      -> std::expected<remote_gateway::OwnedTunnel, std::string> {
    auto started = remote_gateway::start_tunnel(request, std::nullopt, superseded);
    if (!started) return std::unexpected(std::move(started.error()));
    return std::move(started->tunnel);
  };
  // A saved gateway made the Primary Gateway connects in turn with every other gateway operation.
  services->promote_profile = [](app_framework::App& app, remote_gateway::RemoteGatewayRequest request,
                                 std::shared_ptr<const gateway_windows::PromotionGuard> guard)
      -> base::Awaitable<std::expected<void, std::string>> {
    GatewayOperationQueue queue = app.state<GatewayOperationQueue>();
    OperationResult connected = co_await queue.execute(op::PromoteProfile{std::move(request), std::move(guard)});
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    co_return std::expected<void, std::string>{};
  };
  app.manage(services);
  app.manage(make_desktop_ports(app, version, chrome));
  app.state<DesktopState>().start_tunnel_monitor(app.state<PortsRef>());
  register_connection_commands(*desktop.surface, app);
  quickchat::install(app, *desktop.surface, tray::global_shortcuts_supported());
  discovery::register_discovery(app, *desktop.surface);
  commands::set_message_request_body(*desktop.surface, app, "gateway_request", &gateway_windows::gateway_request);
  commands::set_message_request_body(*desktop.surface, app, "native_device_settings_request",
                                     &native_device_settings::native_device_settings_request);
  desktop.surface->set_body("gateway_profile_request", [&app](commands::BoundCall bound) {
    app.runtime().spawn([&app, bound = std::move(bound)]() mutable -> base::Awaitable<void> {
      const auto* message = bound.args.get<nlohmann::json>("message");
      std::string webview = bound.call.caller().webview;
      auto request = gateway_windows::gateway_profile_request(app, std::move(webview),
                                                              message != nullptr ? *message : nlohmann::json());
      auto reply = co_await std::move(request);
      commands::reply_with(bound.call, std::move(reply));
    });
  });
  // The first read of the saved gateways may wait on the credential store, even on the user unlocking it: it is
  // made here, off the main thread, whose lists (the Gateways submenus, dashboard pages) show only what the registry
  // already knows and are published again once it knows the saved gateways.
  std::weak_ptr<gateway_windows::GatewayWindows> router = app.state<std::shared_ptr<gateway_windows::GatewayWindows>>();
  app.runtime().spawn_blocking_detached([&app, profiles, router] {
    if (!profiles->list()) return;
    if (auto windows = router.lock()) windows->publish(app);
  });
  // Browser data of gateways no longer saved goes in the background: it reads the credential store and walks
  // folders, and nothing waits for it.
  if (auto root = gateway_windows::profile_browser_root(app)) {
    app.runtime().spawn_blocking_detached([profiles, root = std::move(*root)] {
      if (auto pruned = profiles->prune_browser_data(root); !pruned) std::fprintf(stderr, "%s\n", pruned.error().c_str());
    });
  }

  // Deep links: later ones from the desktop, then the ones this start was given, then the scheme handler.
  auto handler = deep_link_handler(app, app_framework::make_gtk_dialogs(app.main_thread()));
  desktop.instance->on_open_url([handler](const std::string& payload) {
    if (auto urls = deep_links::parse_open_url_payload(payload)) handler->handle(*urls);
  });
  auto current = desktop.instance->get_current();
  if (!current) return std::unexpected(current.error().message);
  // The start links, in order, and only then the node's start-up connect, which leaves a node a pairing link
  // started alone: the stored settings must never replace a freshly paired run. One job on the blocking pool, as
  // both read files and the credential store, and a link may wait for the user's answer in a dialog of this
  // main thread.
  app.runtime().spawn_blocking_detached([&app, handler, urls = parse_urls(*current)] {
    if (!urls.empty()) handler->handle(urls);
    auto started = native_node::auto_connect(app.state<native_node::NativeNodeState>(), node_host(app));
    if (!started) std::fprintf(stderr, "[native-node] auto-connect skipped: %s\n", started.error().c_str());
  });
  app.runtime().spawn_blocking_detached([&desktop] {
    if (auto registered = desktop.instance->register_all(); !registered) {
      std::fprintf(stderr, "Deep-link registration unavailable: %s\n", registered.error().message.c_str());
    }
  });
  // The tray: the way back to a hidden main window, the gateway's status and its actions.
  auto tray_services = tray::app_services(app, ctx.context, [&app] { start_orderly_quit(app, 0); }, chrome);
  if (auto installed = tray::install(app, std::move(tray_services), tray::global_shortcuts_supported()); !installed) {
    return std::unexpected(installed.error());
  }
  if (auto sessions = session::install(app); !sessions) return std::unexpected(sessions.error());
  start_desktop_panel(app, [&app] { start_orderly_quit(app, 0); });
  chrome->request(std::nullopt, false);
  return {};
}

void on_window_event(Desktop& desktop, app_framework::App& app, app_framework::WindowEvent& event) {
  desktop.window_state->on_window_event(app.windows_host(), event);
  window_chrome::window_event(app, event);
  if (event.label() == main_label && std::holds_alternative<app_framework::Resized>(event.kind())) {
    // The tabs are clipped to the window: lay them out again for its new size; nothing waits for it.
    if (auto* browser = app.try_state<std::shared_ptr<native_browser::NativeBrowserState>>(); browser && *browser) {
      app.runtime().spawn([browser = *browser]() { return browser->resize(); });
    }
  }
  if (std::holds_alternative<app_framework::Destroyed>(event.kind())) {
    if (auto* windows = app.try_state<std::shared_ptr<gateway_windows::GatewayWindows>>(); windows && *windows) {
      (*windows)->closed(app, event.label());
    }
    return;
  }
  // Closing or leaving the Quick Chat window only asks its page to hide; the page finishes the hide.
  if (event.label() == quickchat::kQuickChatLabel) {
    const auto* focused = std::get_if<app_framework::Focused>(&event.kind());
    if (std::holds_alternative<app_framework::CloseRequested>(event.kind())) {
      event.prevent_close();
      quickchat::request_hide(app);
    } else if (focused != nullptr && !focused->focused) {
      quickchat::request_hide_unless_focused(app);
    }
    return;
  }
  if (!std::holds_alternative<app_framework::CloseRequested>(event.kind())) return;
  // Whatever the window was selecting is stale from here on, whether it hides or closes.
  if (auto* windows = app.try_state<std::shared_ptr<gateway_windows::GatewayWindows>>(); windows && *windows) {
    (*windows)->cancel_pending(app, event.label());
  }
  const auto* state = app.try_state<DesktopState>();
  bool quitting = state != nullptr && state->quitting().load();
  if (app_events::close_action(event.label(), quitting) == app_events::CloseAction::Hide) {
    event.prevent_close();
    (void)app.hide(event.label());
  }
}

void on_run_event(Desktop& desktop, app_framework::App& app, app_framework::RunEvent& event) {
  if (auto* request = std::get_if<app_framework::ExitRequested>(&event)) {
    auto* state = app.try_state<DesktopState>();
    auto decision = app_events::on_exit_requested(state);
    if (decision.hold) request->prevent();
    if (!decision.start_quit) return;
    start_orderly_quit(app, request->code().value_or(0));
    return;
  }
  if (std::holds_alternative<app_framework::Exit>(event)) {
    session::on_exit(app);
    desktop.window_state->save_all(app.windows_host());
    desktop.relaunch->exec_if_requested([&desktop] { return desktop.instance->release_instance(); });
  }
}

// What a driver's session reports as its browser: the program's name and version; the main window's page is the
// view a new session drives.
app_framework::AutomationInfo automation_info(const app_context::AppContext& context) {
  app_framework::AutomationInfo info;
  info.name = "ormel-desktop";
  const auto& version = context.package.version;
  info.major = static_cast<unsigned>(version.major);
  info.minor = static_cast<unsigned>(version.minor);
  info.micro = static_cast<unsigned>(version.patch);
  info.main_view = std::string(main_label);
  return info;
}

}  // namespace

void show_main_window(app_framework::App& app) {
  if (!app.window_exists(main_label)) return;
  (void)app.show(main_label);
  (void)app.unminimize(main_label);
  (void)app.focus(main_label);
}

std::expected<std::unique_ptr<Desktop>, StartError> build_desktop(StartOptions options) {
  auto desktop = std::make_unique<Desktop>();
  Desktop* d = desktop.get();
  app_framework::Paths paths(options.app_id);
  // Driven by a WebDriver: a start of its own, whatever else runs, with its page view handed to the driver.
  const bool automated = app_framework::automation_requested(options.arguments, app_framework::process_env());

  // A later start hands its arguments to the first one and ends here.
  app_framework::SingleInstanceConfig instance_config;
  instance_config.app_id = options.app_id;
  instance_config.display_name = "Ormel Desktop";
  instance_config.unique = !automated;
  desktop->instance = app_framework::SingleInstance::start(instance_config, options.arguments, paths);
  if (desktop->instance->role() == app_framework::SingleInstance::Role::Forwarded) {
    return std::unexpected(StartError::Forwarded);
  }
  desktop->relaunch = std::make_shared<app_framework::Relaunch>(options.arguments);
  auto config_dir = paths.config_dir();
  // Quick Chat places itself each time it shows; a gateway window's label is new for every window, so its place
  // could never come back.
  app_framework::WindowStateRules window_rules;
  window_rules.excluded = {std::string(quickchat::kQuickChatLabel)};
  window_rules.made_fresh = gateway_windows::is_fresh_window_label;
  desktop->window_state = std::make_shared<app_framework::WindowStateStore>(
      config_dir ? *config_dir / app_framework::window_state::file_name : std::filesystem::path(),
      std::move(window_rules));

  auto setup_context = std::make_shared<SetupContext>(SetupContext{build_context_on_large_stack(app_context::generate_context), d, app_framework::make_system_opener()});
  auto config = framework_config(setup_context->context, options.app_id);
  if (!config) fatal("Tarnwick desktop app failed: " + config.error());
  config->exit_process = options.exit_process;
  config->automation = automated;
  config->automation_info = automation_info(setup_context->context);

  desktop->command_lane = std::make_shared<commands::SerialLane>("page-commands");
  desktop->surface = std::make_shared<commands::CommandSurface>(
      [lane = desktop->command_lane](std::move_only_function<void()> job) { lane->post(std::move(job)); },
      [d](std::move_only_function<void()> job) { boost::asio::post(d->app->runtime().executor(), std::move(job)); });
  register_node_commands(
      *desktop->surface, [d] { return node_host(*d->app); }, setup_context->context.package.version.text());

  app_framework::App::Builder builder;
  builder.setup([setup_context](app_framework::App& app) { return setup(app, *setup_context); })
      .commands([surface = desktop->surface](app_framework::Invocation& call) { return surface->handle(call); })
      .window_events([d](app_framework::App& app, app_framework::WindowEvent& event) { on_window_event(*d, app, event); })
      .run_events([d](app_framework::App& app, app_framework::RunEvent& event) { on_run_event(*d, app, event); });
  auto app = builder.build(std::move(*config));
  if (!app) fatal("Tarnwick desktop app failed: " + app.error());
  desktop->app = std::move(*app);
  desktop->instance->set_blocking_runner([d](std::move_only_function<void()> job) {
    return d->app->runtime().spawn_blocking_detached(std::move(job));
  });
  desktop->instance->on_second_launch([d](const std::vector<std::string>&, const std::string&) {
    show_main_window(*d->app);
  });
  return desktop;
}

}  // namespace desktop
