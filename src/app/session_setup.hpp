// The session pieces as the desktop program holds them: the keep-awake worker behind the tray's item and the logind
// sleep bridge over the operator connection, both managed application state.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include <app_framework/app.hpp>

#include "session/gateway_sleep_logind.hpp"
#include "session/keep_awake.hpp"

namespace session {

using KeepAwakeHandle = std::shared_ptr<keep_awake::KeepAwake>;
using SleepBridgeHandle = std::shared_ptr<gateway_sleep_logind::SleepBridge>;

// After the tray and the operator connection exist: starts keep-awake (publishing to the tray) and the sleep bridge.
// Only a keep-awake that cannot start fails it.
std::expected<void, std::string> install(app_framework::App& app);

// The tray's "Keep computer awake" item: one flip queued, or the sentence why not.
std::expected<void, std::string> toggle_keep_awake(app_framework::App& app);

// Final exit: the sleep bridge stops without waiting, keep-awake is waited for (harmless after the orderly quit).
void on_exit(app_framework::App& app);

}  // namespace session
