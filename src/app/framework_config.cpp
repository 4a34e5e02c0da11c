#include "app/framework_config.hpp"

#include <memory>

#include <fmt/core.h>

namespace desktop {

namespace {

std::string full_id(const app_context::Manifest& manifest, std::string_view name) {
  if (manifest.key == app_context::app_manifest_key) return std::string(name);
  return fmt::format("{}:{}", manifest.key, name);
}

std::expected<void, std::string> add_resolved(app_framework::PermissionTable& table, const std::string& id,
                                              std::span<const app_context::Manifest> manifests) {
  auto commands = app_context::permission_commands(id, manifests);
  if (!commands) return std::unexpected(fmt::format("permission {}: {}", id, commands.error().message()));
  table.add_permission(id, {commands->allowed, commands->denied});
  return {};
}

// One gate capability per grant of one command; `allow` says whether the grants allow or deny it.
void add_grants(GateTables& tables, const app_context::GrantTable& grants, bool allow) {
  for (const auto& [command, list] : grants) {
    std::string permission = fmt::format("{}:{}", allow ? "static-grant" : "static-denial", command);
    app_framework::PermissionCommands commands;
    (allow ? commands.allow : commands.deny).push_back(command);
    tables.permissions.add_permission(permission, std::move(commands));
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& grant = list[i];
      app_framework::Capability capability;
      capability.identifier = fmt::format("{}:{}", permission, i);
      capability.windows = grant.windows;
      capability.webviews = grant.webviews;
      capability.local = grant.is_local();
      if (grant.remote) capability.remote.push_back(*grant.remote);
      capability.permissions.push_back(permission);
      tables.capabilities.push_back(std::move(capability));
    }
  }
}

}  // namespace

std::expected<GateTables, std::string> gate_tables(std::span<const app_context::Manifest> manifests,
                                                   const app_context::ResolvedGrants& grants) {
  GateTables tables;
  for (const auto& manifest : manifests) {
    for (const auto& permission : manifest.permissions) {
      if (auto added = add_resolved(tables.permissions, full_id(manifest, permission.identifier), manifests);
          !added) {
        return std::unexpected(added.error());
      }
    }
    for (const auto& set : manifest.sets) {
      if (auto added = add_resolved(tables.permissions, full_id(manifest, set.identifier), manifests); !added) {
        return std::unexpected(added.error());
      }
    }
  }
  add_grants(tables, grants.allowed, true);
  add_grants(tables, grants.denied, false);
  return tables;
}

std::expected<app_framework::AppConfig, std::string> framework_config(const app_context::AppContext& context,
                                                                      std::string app_id) {
  auto tables = gate_tables(context.authority.manifests, context.authority.grants);
  if (!tables) return std::unexpected(tables.error());
  app_framework::AppConfig config;
  config.app_id = std::move(app_id);
  config.application_name = std::string(application_name);
  config.content_security_policy = context.config.security.csp;
  config.assets = context.assets;
  const auto& icon = context.default_window_icon;
  if (icon.width == 32 && icon.height == 32) config.default_icon_rgba.assign(icon.rgba.begin(), icon.rgba.end());
  // Two runtime threads, from the node path's figures and the operator request's (bench/runtime-size.sh). Each thread
  // added costs the hops a wake-up: the node's fs.listDir of a small folder takes about what it takes on hopline's
  // single thread on one, 1.2 to 1.5 times that on two and 1.4 to 2 times on four, and the operator request about
  // 55, 90 and 120 us; four system.run at once gain nothing from more. But on one thread a node task that computes
  // for a while holds up every other task of the runtime, the operator connection's too: a listing of 10000 folders
  // held a request for 16 to 19 ms there, for 4 ms on two threads or on four.
  config.runtime_threads = 2;
  config.permissions = std::move(tables->permissions);
  config.capabilities = std::move(tables->capabilities);
  return config;
}

}  // namespace desktop
