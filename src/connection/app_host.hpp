// The operator connection's view of the running application.
#pragma once

#include <app_framework/app.hpp>

#include "gateway_client.hpp"

namespace gateway_ws {

class AppConnectionHost final : public ConnectionHost {
 public:
  explicit AppConnectionHost(app_framework::App& app) : app_(&app) {}

  bool window_exists(std::string_view label) const override;
  std::expected<void, std::string> emit_to(std::string_view window, std::string_view event,
                                           const nlohmann::ordered_json& payload) override;
  std::expected<std::filesystem::path, std::string> config_dir() const override;
  bool post_main(std::move_only_function<void()> job) override;
  base::Executor executor() const override;

 private:
  app_framework::App* app_;
};

// The client the application manages: created once at start-up, with no configuration and nothing running.
GatewayClient make_app_gateway_client(app_framework::App& app);

}  // namespace gateway_ws
