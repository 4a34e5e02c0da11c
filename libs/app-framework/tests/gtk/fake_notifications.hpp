// A notification server for tests: org.freedesktop.Notifications on the session bus, over FakeBusService, with
// the capabilities it is given. It keeps what it was asked to show.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake_bus.hpp"

namespace platform_test {

inline constexpr const char* notifications_xml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
</interface></node>)";

class FakeNotificationServer {
 public:
  // Notify answers `first_id`, then the ids after it, one per call.
  explicit FakeNotificationServer(std::vector<std::string> capabilities, guint32 first_id = 1)
      : capabilities_(std::move(capabilities)), first_id_(first_id),
        service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml,
                 [this](const std::string&, const std::string& method, GVariant* parameters,
                        std::string& error) -> GVariant* { return answer(method, parameters, error); }) {}

  bool ok() const { return service_.ok(); }

  // Each notification shown: the application's name, the title and the body.
  std::vector<std::vector<std::string>> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // Each Notify call's arguments, as printed GVariant text.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  GVariant* answer(const std::string& method, GVariant* parameters, std::string& error) {
    if (method == "GetCapabilities") {
      std::vector<const gchar*> names;
      for (const auto& capability : capabilities_) names.push_back(capability.c_str());
      names.push_back(nullptr);
      return g_variant_new("(^as)", names.data());
    }
    if (method == "GetServerInformation") return g_variant_new("(ssss)", "fake", "example", "1", "1.2");
    if (method != "Notify") {
      error = "no method " + method;
      return nullptr;
    }
    const gchar* app = nullptr;
    const gchar* title = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 3, "&s", &title);
    g_variant_get_child(parameters, 4, "&s", &body);
    gchar* printed = g_variant_print(parameters, FALSE);
    std::lock_guard lock(mutex_);
    shown_.push_back({app, title, body});
    calls_.emplace_back(printed);
    g_free(printed);
    return g_variant_new("(u)", static_cast<guint32>(first_id_ + calls_.size() - 1));
  }

  const std::vector<std::string> capabilities_;
  const guint32 first_id_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> shown_;
  std::vector<std::string> calls_;
  // Last, so that it stops answering before what it answers from goes.
  FakeBusService service_;
};

}  // namespace platform_test
