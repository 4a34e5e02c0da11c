// Desktop notifications: fire and forget, from any thread.
#pragma once

#include <memory>
#include <string>

#include <app_framework/app.hpp>
#include <app_framework/notifications.hpp>

namespace desktop::notify {

// Managed state: the notification client every notification goes through.
struct Notifications {
  std::shared_ptr<app_framework::Notifier> notifier;
};

// The client the program registers at start-up, sending the product's name.
Notifications make_notifications(std::string app_name);

// Shows a notification with exactly this title and body on the blocking pool and returns at once. A failure is
// one line on standard error, "Could not show notification: {}"; the caller is never told.
void notify(app_framework::App& app, std::string title, std::string body);

// The same over a given runtime and client (the form the program's call reaches).
void show(const app_framework::Runtime& runtime, std::shared_ptr<app_framework::Notifier> notifier, std::string title,
          std::string body);

}  // namespace desktop::notify
