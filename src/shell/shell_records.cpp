#include "shell_records.hpp"

namespace desktop {

namespace {
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json GatewaySnapshot::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["phase"] = phase;
  out["installed"] = installed;
  out["running"] = running;
  out["reachable"] = reachable;
  out["status"] = status;
  out["detail"] = text_or_null(detail);
  if (setup_error) out["setupError"] = *setup_error;
  return out;
}

GatewaySnapshot GatewaySnapshot::unavailable(std::string phase, std::string status, std::optional<std::string> detail) {
  GatewaySnapshot snapshot;
  snapshot.phase = std::move(phase);
  snapshot.status = std::move(status);
  snapshot.detail = std::move(detail);
  return snapshot;
}

nlohmann::ordered_json RemoteSettings::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["transport"] = transport;
  out["url"] = text_or_null(url);
  out["sshTarget"] = text_or_null(ssh_target);
  out["remotePort"] = remote_port ? nlohmann::ordered_json(*remote_port) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace desktop
