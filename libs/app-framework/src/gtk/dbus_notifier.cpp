// Notifications over GDBus, called from the blocking pool.
#include <gio/gio.h>

#include <base/text.hpp>

#include "app_framework/notifications.hpp"

namespace app_framework {

namespace {

// Serves as both the bus name to call and the interface name in each call, since the notification
// service uses the same text for the two.
constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object = "/org/freedesktop/Notifications";

// Consumes `error`, which must not be null: the message is copied before the error is freed, so
// callers must not touch the pointer afterwards. Stripping first removes the `GDBus.Error:` prefix
// that GDBus puts before the text of a remote error.
PlatformError take_error(GError* error) {
  g_dbus_error_strip_remote_error(error);
  PlatformError failure{error->message};
  g_error_free(error);
  return failure;
}

class DbusNotifier final : public Notifier {
 public:
  explicit DbusNotifier(std::string app_name) : app_name_(base::utf8_lossy(app_name)) {}

  PlatformResult<std::uint32_t> show(const Notification& notification) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return std::unexpected(take_error(error));
    auto markup = reads_body_markup(bus);
    if (!markup) {
      g_object_unref(bus);
      return std::unexpected(markup.error());
    }
    // D-Bus strings must be UTF-8; anything else would be refused by the bus library, not shown.
    std::string title = base::utf8_lossy(notification.title);
    // Made valid UTF-8 before escaping. Escaping depends on the service: one that reads markup
    // would take a `<` in plain text as the start of a tag, while one that does not would show the
    // escapes literally.
    std::string body = base::utf8_lossy(notification.body);
    if (*markup) body = escape_markup(body);
    // The 0 replaces no earlier notification and the last -1 leaves the display time to the
    // service. The `@` entries take floating variants, which the tuple takes over, so they are not
    // freed here. Requiring `(u)` turns a reply of another shape into an error, which keeps the
    // unpacking below valid.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, service, object, service, "Notify",
        g_variant_new("(susss@as@a{sv}i)", app_name_.c_str(), 0u, "", title.c_str(), body.c_str(),
                      g_variant_new_strv(nullptr, 0), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) return std::unexpected(take_error(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    return id;
  }

 private:
  static PlatformResult<bool> reads_body_markup(GDBusConnection* bus) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, service, object, service, "GetCapabilities", nullptr,
                                                  G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) return std::unexpected(take_error(error));
    bool markup = false;
    GVariantIter* capabilities = nullptr;
    const gchar* capability = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    // `&s` borrows each string from the reply, so nothing is freed per item and the reply must
    // outlive the loop.
    while (g_variant_iter_next(capabilities, "&s", &capability)) {
      if (std::string_view(capability) == "body-markup") markup = true;
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    return markup;
  }

  std::string app_name_;
};

}  // namespace

std::shared_ptr<Notifier> make_dbus_notifier(std::string app_name) {
  return std::make_shared<DbusNotifier>(std::move(app_name));
}

}  // namespace app_framework
