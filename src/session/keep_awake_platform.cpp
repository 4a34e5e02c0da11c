/*
 * Keeps the desktop session from going idle, through GNOME's session manager if its bus name has
 * an owner and otherwise through the desktop portal. Acquiring opens a private session bus
 * connection with its own main context, makes the request and gives all three to an Inhibitor.
 * Releasing sends the matching call for the kind of request held, and destruction then closes the
 * connection. The portal confirms in a separate signal, so that path runs the context until an
 * answer, a disconnect or a timeout.
 */
#include "session/keep_awake_platform.hpp"

#include <cstdio>
#include <optional>
#include <utility>

#include <base/text.hpp>
#include <fmt/format.h>

#include "session/dbus_error.hpp"

namespace keep_awake_platform::platform {

namespace {

constexpr const char* kSessionManager = "org.gnome.SessionManager";
constexpr const char* kSessionManagerPath = "/org/gnome/SessionManager";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalInhibit = "org.freedesktop.portal.Inhibit";
constexpr const char* kPortalRequest = "org.freedesktop.portal.Request";

using session_dbus::take_error;

int timeout_ms(std::chrono::milliseconds timeout) { return static_cast<int>(timeout.count()); }

// Makes `context` the calling thread's default for the scope, so the connection's signals and its "closed"
// notification are delivered there and nowhere else.
class ContextScope {
 public:
  // Must be destroyed on the same thread and in reverse order of creation, since GLib keeps these
  // defaults as a stack per thread.
  explicit ContextScope(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

// On success the caller owns the reply and must unref it. GDBus turns a reply of another type than
// `reply_type` into an error, so callers can unpack without checking; a null type accepts any
// reply.
std::expected<GVariant*, std::string> call(GDBusConnection* connection, const char* destination, const char* path,
                                           const char* interface, const char* method, GVariant* parameters,
                                           const GVariantType* reply_type, std::chrono::milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters,
                                                reply_type, G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr,
                                                &error);
  if (reply == nullptr) return std::unexpected(take_error(error));
  return reply;
}

// Filled by the three callbacks below while use_portal() iterates the context. It lives on that
// function's stack, so the handlers must be removed before it returns.
struct PortalWait {
  bool answered = false;
  bool disconnected = false;
  bool timed_out = false;
  GVariant* body = nullptr;  // owned
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  // Only the first answer counts; a second one would overwrite `body` and leak its reference.
  if (wait->answered) return;
  wait->answered = true;
  wait->body = g_variant_ref(parameters);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  static_cast<PortalWait*>(data)->disconnected = true;
}

gboolean on_timeout(gpointer data) {
  static_cast<PortalWait*>(data)->timed_out = true;
  // Removes the source from the context, but use_portal() still holds its own reference and drops
  // it in `finish`.
  return G_SOURCE_REMOVE;
}

// The cookie is what Uninhibit later needs to name this request. No signal follows here: the reply
// itself is the confirmation.
std::expected<Request, std::string> use_session_manager(GDBusConnection* connection, const Timeouts& timeouts) {
  auto reply = call(connection, kSessionManager, kSessionManagerPath, kSessionManager, "Inhibit",
                    g_variant_new("(susu)", kAppId, 0u, kReason, kInhibitIdle), G_VARIANT_TYPE("(u)"), timeouts.call);
  if (!reply) return std::unexpected(std::move(reply.error()));
  guint32 cookie = 0;
  g_variant_get(*reply, "(u)", &cookie);
  g_variant_unref(*reply);
  return SessionManagerRequest{cookie};
}

// Succeeds only when the portal answers with response 0; the path of the request is then kept as
// the handle to close.
std::expected<Request, std::string> use_portal(GMainContext* context, GDBusConnection* connection,
                                               const Timeouts& timeouts) {
  std::string token = portal_handle_token();
  const gchar* unique = g_dbus_connection_get_unique_name(connection);
  if (unique == nullptr) return std::unexpected(std::string("The desktop session has no bus identity."));
  // The portal builds the request path from the caller's bus name and the token, so it can be
  // worked out beforehand. For the name ":1.42" and the token "tarnwick_ab" it ends in
  // "request/1_42/tarnwick_ab".
  std::string expected_path =
      fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", portal_sender_element(unique), token);

  // Subscribed before the call, so an answer that overtakes the Inhibit reply is not lost.
  PortalWait wait;
  guint subscription = g_dbus_connection_signal_subscribe(connection, kPortal, kPortalRequest, "Response",
                                                          expected_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          &on_response, &wait, nullptr);
  gulong closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(&on_closed), &wait);
  GSource* timer = nullptr;
  // Each return after the subscription goes through here, because the handlers point to the local
  // `wait`. The timer may not exist yet, and there is a body only if an answer came.
  auto finish = [&](std::expected<Request, std::string> result) {
    if (timer != nullptr) {
      g_source_destroy(timer);
      g_source_unref(timer);
    }
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    g_signal_handler_disconnect(connection, closed_handler);
    if (wait.body != nullptr) g_variant_unref(wait.body);
    return result;
  };

  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "reason", g_variant_new_string(kReason));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  // A successful reply means only that the request object exists, not that the inhibition was
  // granted.
  auto reply = call(connection, kPortal, kPortalPath, kPortalInhibit, "Inhibit",
                    g_variant_new("(sua{sv})", "", kInhibitIdle, &options), G_VARIANT_TYPE("(o)"), timeouts.call);
  if (!reply) return finish(std::unexpected(std::move(reply.error())));
  const gchar* handle = nullptr;
  g_variant_get(*reply, "(&o)", &handle);
  // Copied because "&o" borrows the string from the reply, which is released on the next line.
  std::string returned = handle;
  g_variant_unref(*reply);
  // The subscription matches only the expected path, so an answer on another path would never
  // arrive and the wait would end in a timeout.
  if (returned != expected_path) {
    return finish(std::unexpected(std::string("The desktop portal returned an unexpected request handle.")));
  }

  // Starts after the Inhibit call has returned, so the portal's time to answer is counted apart
  // from the call's own timeout.
  timer = g_timeout_source_new(static_cast<guint>(timeouts.portal_response.count()));
  g_source_set_callback(timer, &on_timeout, &wait, nullptr);
  g_source_attach(timer, context);
  while (!wait.answered && !wait.disconnected && !wait.timed_out) g_main_context_iteration(context, TRUE);
  // `answered` is tested first, so an answer that came together with a disconnect or the timeout
  // still counts.
  if (!wait.answered) {
    if (wait.disconnected) {
      return finish(std::unexpected(std::string("The desktop portal disconnected before confirming idle inhibition.")));
    }
    return finish(std::unexpected(std::string("The desktop portal did not confirm idle inhibition.")));
  }
  // The signal's body isn't checked by GDBus as a typed reply is, so its type is tested before the
  // first child is read.
  if (!g_variant_is_of_type(wait.body, G_VARIANT_TYPE("(ua{sv})"))) {
    return finish(std::unexpected(fmt::format("Invalid desktop portal response: expected type (ua{{sv}}), got {}",
                                              g_variant_get_type_string(wait.body))));
  }
  guint32 response = 0;
  g_variant_get_child(wait.body, 0, "u", &response);
  if (response != 0) {
    return finish(std::unexpected(fmt::format("The desktop portal declined idle inhibition (response {}).", response)));
  }
  return finish(PortalRequest{returned});
}

// The owner check decides alone: if the session manager is there but refuses, the error is
// returned and the portal isn't tried.
std::expected<Request, std::string> select(GMainContext* context, GDBusConnection* connection,
                                           const Timeouts& timeouts) {
  auto owner = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", kSessionManager), G_VARIANT_TYPE("(b)"), timeouts.call);
  if (!owner) return std::unexpected(std::move(owner.error()));
  gboolean has_owner = FALSE;
  g_variant_get(*owner, "(b)", &has_owner);
  g_variant_unref(*owner);
  if (has_owner) return use_session_manager(connection, timeouts);
  return use_portal(context, connection, timeouts);
}

// Takes over both references. The context is made the default again so that what the closing sets
// off is dispatched there, and it is unreferenced only after the scope has popped it.
void close_connection(GMainContext* context, GDBusConnection* connection) {
  {
    ContextScope scope(context);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    while (g_main_context_iteration(context, FALSE)) {
    }
  }
  g_main_context_unref(context);
}

}  // namespace

// Hyphens are dropped because an object path element allows only letters, digits and underscores.
// A UUID of 36 characters with 4 hyphens gives 9 + 32 = 41 characters. A new UUID for each request
// keeps the paths apart.
std::string portal_handle_token() {
  std::string token = "tarnwick_";
  for (char c : base::uuid_v4()) {
    if (c != '-') token.push_back(c);
  }
  return token;
}

// Turns a unique bus name into the form used in request paths: ":1.42" becomes "1_42". An empty
// name gives an empty string.
std::string portal_sender_element(std::string_view unique_name) {
  while (!unique_name.empty() && unique_name.front() == ':') unique_name.remove_prefix(1);
  std::string element(unique_name);
  for (char& c : element) {
    if (c == '.') c = '_';
  }
  return element;
}

Inhibitor::Inhibitor(GMainContext* context, GDBusConnection* connection, Request request, Timeouts timeouts)
    : context_(context), connection_(connection), timeouts_(timeouts) {
  // `request_` has an empty state that Request lacks, so the alternative is moved across by a
  // visit.
  std::visit([this](auto&& held) { request_ = std::move(held); }, std::move(request));
}

// Blocks the calling thread until the request is confirmed or has failed. On failure the
// connection and the context are released here; on success the Inhibitor owns them.
std::expected<std::unique_ptr<Inhibitor>, std::string> Inhibitor::acquire(Timeouts timeouts) {
  GMainContext* context = g_main_context_new();
  GDBusConnection* connection = nullptr;
  std::expected<Request, std::string> selected;
  {
    // Covers both the connecting and the request, so the portal's signal arrives on the context
    // that use_portal() iterates. It ends before close_connection(), which sets up its own scope.
    ContextScope scope(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address != nullptr) {
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (connection == nullptr) {
      std::string text = take_error(error);
      g_main_context_unref(context);
      return std::unexpected(fmt::format("Could not connect to the desktop session: {}", text));
    }
    // A lost session bus must not end the process; it shows up as a failed call or as the "closed"
    // signal.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    selected = select(context, connection, timeouts);
  }
  if (!selected) {
    close_connection(context, connection);
    return std::unexpected(fmt::format(
        "Could not keep the computer awake. Check that the desktop session or its idle-inhibition portal is running, "
        "then try again. {}",
        selected.error()));
  }
  return std::unique_ptr<Inhibitor>(new Inhibitor(context, connection, std::move(*selected), timeouts));
}

// On failure `request_` is kept, so the caller can try again and the destructor makes a last
// attempt. Once it has succeeded, a further call matches neither branch, sends nothing and returns
// success.
std::expected<void, std::string> Inhibitor::release() {
  if (auto* manager = std::get_if<SessionManagerRequest>(&request_)) {
    auto reply = call(connection_, kSessionManager, kSessionManagerPath, kSessionManager, "Uninhibit",
                      g_variant_new("(u)", manager->cookie), nullptr, timeouts_.call);
    if (!reply) return std::unexpected(fmt::format("Could not release the GNOME idle-sleep request: {}", reply.error()));
    g_variant_unref(*reply);
  } else if (auto* portal = std::get_if<PortalRequest>(&request_)) {
    // Close is called on the request's own object path, not on the portal's main object.
    auto reply = call(connection_, kPortal, portal->handle.c_str(), kPortalRequest, "Close", nullptr, nullptr,
                      timeouts_.call);
    if (!reply) return std::unexpected(fmt::format("Could not release the desktop idle-sleep request: {}", reply.error()));
    g_variant_unref(*reply);
  }
  request_ = std::monostate{};
  return {};
}

Inhibitor::~Inhibitor() {
  if (held()) {
    // A destructor can't return the error, so it goes to standard error and the connection is
    // closed all the same.
    if (auto released = release(); !released) std::fprintf(stderr, "%s\n", released.error().c_str());
  }
  close_connection(context_, connection_);
}

}  // namespace keep_awake_platform::platform
