/*
 * Lets the gateway client work through the running application: window checks, events, the
 * configuration folder, main-thread jobs and the executor are passed to the app, and recorded
 * states to a callback. The app is held by plain pointer and must outlive the client.
 */
#include "connection/app_host.hpp"

namespace gateway_ws {

bool AppConnectionHost::window_exists(std::string_view label) const { return app_->window_exists(label); }

std::expected<void, std::string> AppConnectionHost::emit_to(std::string_view window, std::string_view event,
                                                            const nlohmann::ordered_json& payload) {
  auto emitted = app_->emit_to(window, event, payload);
  if (!emitted) return std::unexpected(std::move(emitted.error().message));
  return {};
}

std::expected<std::filesystem::path, std::string> AppConnectionHost::config_dir() const {
  auto dir = app_->paths().config_dir();
  if (!dir) return std::unexpected(std::move(dir.error().message));
  return std::move(*dir);
}

bool AppConnectionHost::post_main(std::move_only_function<void()> job) { return app_->post_main(std::move(job)); }

base::Executor AppConnectionHost::executor() const { return app_->runtime().executor(); }

void AppConnectionHost::state_recorded(GatewayGeneration generation) {
  // The callback is optional, and calling an empty std::function would throw
  // std::bad_function_call.
  if (on_state_recorded_) on_state_recorded_(generation);
}

GatewayClient make_app_gateway_client(app_framework::App& app, StateRecorded on_state_recorded) {
  return GatewayClient(std::make_shared<AppConnectionHost>(app, std::move(on_state_recorded)));
}

}  // namespace gateway_ws
