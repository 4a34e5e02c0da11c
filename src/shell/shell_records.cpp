#include "shell_records.hpp"

namespace desktop {

namespace {
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}
}  // namespace

nlohmann::ordered_json RemoteSettings::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["transport"] = transport;
  out["url"] = text_or_null(url);
  out["sshTarget"] = text_or_null(ssh_target);
  out["remotePort"] = remote_port ? nlohmann::ordered_json(*remote_port) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace desktop
