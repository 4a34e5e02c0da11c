// The bodies of the connection commands over the running application.
#include <utility>

#include <app_framework/app.hpp>

#include "gateways/selection.hpp"
#include "remote/config_file.hpp"
#include "shell/connection_commands.hpp"
#include "shell/desktop_state.hpp"

namespace desktop {

namespace {

// An argument that is absent, or that get does not yield as a bool, reads as false, so a call
// without flags equals one that sends them all as false.
bool flag(const commands::BoundArgs& args, std::string_view key) {
  const auto* value = args.get<bool>(key);
  return value != nullptr && *value;
}

nlohmann::ordered_json snapshot_json(const GatewaySnapshot& snapshot) { return snapshot.to_json(); }

// Queues the operation at once and replies with its snapshot once the worker has run it.
void run_queued(app_framework::App& app, commands::BoundCall bound, GatewayOperation operation) {
  // Called here and not inside the coroutine, so operations enter the queue in the order the
  // commands arrive, whatever order the runtime starts the coroutines in.
  auto result = app.state<GatewayOperationQueue>().execute(std::move(operation));
  // The lambda's captures, not the coroutine frame, hold the call and the pending result, so the
  // closure has to live until the coroutine ends.
  app.runtime().spawn([bound = std::move(bound), result = std::move(result)]() mutable -> base::Awaitable<void> {
    auto outcome = co_await std::move(result);
    if (!outcome) {
      commands::reply_with(bound.call, std::unexpected(std::move(outcome.error())));
      co_return;
    }
    commands::reply_with(bound.call, snapshot_json(*outcome));
  });
}

// The settings page asks for itself: record where the main window came from, then tell the page what is saved.
std::expected<nlohmann::ordered_json, std::string> enter_settings(app_framework::App& app) {
  const DesktopState& state = app.state<DesktopState>();
  auto entered = state.on_main(app.main_thread(), &app, [](DesktopState& desktop, app_framework::App*& handle) {
    return desktop.enter_connection_settings(*handle, false);
  });
  if (!entered) return std::unexpected(std::move(entered.error()));
  auto saved = remote_gateway::saved_settings();
  if (!saved) return std::unexpected(std::move(saved.error()));
  ConnectionSettingsReply reply;
  reply.remote = std::move(*saved);
  {
    // The inner block lets go of the navigation handle before the reply is serialized; only the
    // detail computed from it is kept.
    auto navigation = state.navigation();
    reply.detail = connection_settings_detail(*navigation);
  }
  return bootstrap_reply_json(BootstrapReply(std::move(reply)));
}

}  // namespace

// Each body captures the application by reference, so it must outlive every call the surface can
// still make.
void register_connection_commands(commands::CommandSurface& surface, app_framework::App& app) {
  surface.set_body("bootstrap", [&app](commands::BoundCall bound) {
    BootstrapFlags flags{flag(bound.args, "explicitLocal"), flag(bound.args, "connectionSettings"),
                         flag(bound.args, "remoteRetry")};
    // An empty result means the flags ask for the settings page, which is answered without going
    // through the operation queue.
    auto operation = bootstrap_operation(flags);
    if (!operation) {
      // The main-thread step is waited for on the blocking pool, so no runtime thread is held meanwhile.
      app.runtime().spawn_blocking_detached([&app, bound = std::move(bound)]() mutable {
        commands::reply_with(bound.call, enter_settings(app));
      });
      return;
    }
    auto result = app.state<GatewayOperationQueue>().execute(std::move(*operation));
    // Runs once the operation is queued, without waiting for its outcome; the settings path above
    // never gets here.
    gateway_windows::bootstrap_admitted(app);
    // Mirrors run_queued, except that the snapshot is wrapped in a BootstrapReply, the type the
    // settings path also answers with.
    app.runtime().spawn([bound = std::move(bound), result = std::move(result)]() mutable -> base::Awaitable<void> {
      auto outcome = co_await std::move(result);
      if (!outcome) {
        commands::reply_with(bound.call, std::unexpected(std::move(outcome.error())));
        co_return;
      }
      commands::reply_with(bound.call, bootstrap_reply_json(BootstrapReply(std::move(*outcome))));
    });
  });
  surface.set_body("connect_remote_gateway", [&app](commands::BoundCall bound) {
    // The request is read from the arguments before the call is moved away on the next line;
    // reversing the two would read a moved-from object.
    auto request = page_remote_request(bound.args);
    run_queued(app, std::move(bound), op::ConnectRemote{std::move(request)});
  });
  surface.set_body("install_cli", [&app](commands::BoundCall bound) {
    const auto* channel = bound.args.get<std::string>("channel");
    InstallChannel chosen = InstallChannel::Stable;
    // The index of the matching name becomes the enum value, so a match at index 1 gives the
    // enumerator with value 1; the name table must keep the enum's order. A missing or unknown
    // channel leaves Stable.
    for (std::size_t i = 0; channel != nullptr && i < install_channel_names.size(); ++i) {
      if (install_channel_names[i] == *channel) chosen = static_cast<InstallChannel>(i);
    }
    run_queued(app, std::move(bound), op::InstallCli{chosen});
  });
  surface.set_body("gateway_action", [&app](commands::BoundCall bound) {
    const auto* action = bound.args.get<std::string>("action");
    // Stays Start when the action is missing or matches no name; otherwise the lookup works as for
    // the install channel, with the same need for matching order.
    GatewayAction chosen = GatewayAction::Start;
    for (std::size_t i = 0; action != nullptr && i < gateway_action_names.size(); ++i) {
      if (gateway_action_names[i] == *action) chosen = static_cast<GatewayAction>(i);
    }
    run_queued(app, std::move(bound), op::RunGatewayAction{chosen});
  });
  surface.set_body("close_connection_settings", [&app](commands::BoundCall bound) {
    app.runtime().spawn_blocking_detached([&app, bound = std::move(bound)]() mutable {
      const DesktopState& state = app.state<DesktopState>();
      auto returned = state.on_main(app.main_thread(), &app,
                                    [](DesktopState& desktop, app_framework::App*& handle) {
                                      return desktop.return_from_connection_settings(*handle);
                                    });
      // Two layers are checked: the outer error means the main-thread step itself failed, while an
      // inner false means it ran but could not go back to a dashboard.
      if (!returned) {
        commands::reply_with(bound.call, std::unexpected(std::move(returned.error())));
      } else if (!*returned) {
        commands::reply_with(bound.call, std::unexpected(std::string(previous_dashboard_unavailable_text)));
      } else {
        // Success carries no data, so the page receives an explicit JSON null.
        commands::reply_with(bound.call, nlohmann::ordered_json(nullptr));
      }
    });
  });
}

}  // namespace desktop
