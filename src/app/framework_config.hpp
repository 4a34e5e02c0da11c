// Turns the generated application context into the framework's configuration: identity, page policy, embedded
// pages, icon, and the command gate fed with the context's resolved static grants and every permission the
// manifests define (run-time capabilities name those).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <app_context/capabilities.hpp>
#include <app_context/context.hpp>
#include <app_framework/app.hpp>

namespace desktop {

// The GLib application name the desktop runs under.
inline constexpr std::string_view application_name = "Tarnwick";

struct GateTables {
  app_framework::PermissionTable permissions;
  std::vector<app_framework::Capability> capabilities;
};

// Every permission and permission set of the manifests, under its full identifier ("allow-bootstrap",
// "core:event:allow-listen", "updater:default"), plus one capability per resolved static grant or denial.
std::expected<GateTables, std::string> gate_tables(std::span<const app_context::Manifest> manifests,
                                                   const app_context::ResolvedGrants& grants);

std::expected<app_framework::AppConfig, std::string> framework_config(const app_context::AppContext& context,
                                                                      std::string app_id);

}  // namespace desktop
