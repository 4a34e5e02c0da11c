// The idle inhibition on the desktop session: the GNOME session manager when it is on the session bus, else the
// desktop portal. Each inhibitor has a session-bus connection of its own, which lives exactly as long as it does.
// All calls are made on the calling thread (the keep-awake worker) with a main context of the inhibitor's own, and
// every wait on the bus is bounded.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "session/keep_awake.hpp"

namespace keep_awake_platform::platform {

inline constexpr const char* kAppId = "Tarnwick";
inline constexpr const char* kReason = "Tarnwick: Keep computer awake";
inline constexpr std::uint32_t kInhibitIdle = 8;

struct Timeouts {
  // One method call on the bus.
  std::chrono::milliseconds call = std::chrono::seconds(25);
  // The portal's Response after its Inhibit reply.
  std::chrono::milliseconds portal_response = std::chrono::seconds(30);
};

struct SessionManagerRequest {
  std::uint32_t cookie = 0;
};
struct PortalRequest {
  std::string handle;
};
using Request = std::variant<SessionManagerRequest, PortalRequest>;

class Inhibitor final : public keep_awake::Inhibitor {
 public:
  static std::expected<std::unique_ptr<Inhibitor>, std::string> acquire(Timeouts timeouts = {});
  std::expected<void, std::string> release() override;
  ~Inhibitor() override;

  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;

  bool held() const { return !std::holds_alternative<std::monostate>(request_); }

 private:
  Inhibitor(GMainContext* context, GDBusConnection* connection, Request request, Timeouts timeouts);

  std::variant<std::monostate, SessionManagerRequest, PortalRequest> request_;
  GMainContext* context_;
  GDBusConnection* connection_;
  Timeouts timeouts_;
};

// "tarnwick_" and a fresh random UUID as 32 lower-case hex digits.
std::string portal_handle_token();
// ":1.42" → "1_42".
std::string portal_sender_element(std::string_view unique_name);

}  // namespace keep_awake_platform::platform
