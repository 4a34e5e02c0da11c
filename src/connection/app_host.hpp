// The operator connection's view of the running application.
#pragma once

#include <functional>

#include <app_framework/app.hpp>

#include "connection/gateway_client.hpp"

namespace gateway_ws {

// Main thread, after every state the connection records, with that state's generation.
using StateRecorded = std::function<void(GatewayGeneration generation)>;

class AppConnectionHost final : public ConnectionHost {
 public:
  explicit AppConnectionHost(app_framework::App& app, StateRecorded on_state_recorded = {})
      : app_(&app), on_state_recorded_(std::move(on_state_recorded)) {}

  bool window_exists(std::string_view label) const override;
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::ordered_json& payload) override;
  std::expected<std::filesystem::path, std::string> config_dir() const override;
  bool post_main(std::move_only_function<void()> job) override;
  base::Executor executor() const override;
  void state_recorded(GatewayGeneration generation) override;

 private:
  app_framework::App* app_;
  StateRecorded on_state_recorded_;
};

// The client the application manages: created once at start-up, with no configuration and nothing running.
// `on_state_recorded` is how the rest of the program follows the connection's states.
GatewayClient make_app_gateway_client(app_framework::App& app, StateRecorded on_state_recorded = {});

}  // namespace gateway_ws
