#include "shell/notify.hpp"

#include <cstdio>

namespace desktop::notify {

Notifications make_notifications(std::string app_name) {
  return Notifications{app_framework::make_dbus_notifier(std::move(app_name))};
}

void show(const app_framework::Runtime& runtime, std::shared_ptr<app_framework::Notifier> notifier, std::string title,
          std::string body) {
  // A bus round trip may take a while, or never come back when no service answers: nobody waits for it.
  runtime.spawn_blocking_detached(
      [notifier = std::move(notifier), notification = app_framework::Notification{std::move(title), std::move(body)}] {
        if (auto shown = notifier->show(notification); !shown) {
          std::fprintf(stderr, "Could not show notification: %s\n", shown.error().message.c_str());
        }
      });
}

void notify(app_framework::App& app, std::string title, std::string body) {
  show(app.runtime(), app.state<Notifications>().notifier, std::move(title), std::move(body));
}

}  // namespace desktop::notify
