// A small D-Bus service for tests: its own connection to the session bus, its own thread and main context, one
// object with an interface given as introspection XML, and a well-known name. Calls reach `handle` on the
// service's thread.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace platform_test {

// The constructor starts a thread that runs serve(), which connects, registers the object, asks
// for the name and then loops until the destructor quits it. The service thread writes context_,
// loop_, connection_ and owned_ before it sets ready_ under the mutex, and the constructor waits
// for that flag, so later reads of them need no lock. The thread and the registration both hold
// `this`, so the object has to stay where it was built.
class FakeBusService {
 public:
  // Answers a call: return the reply (or null for "()"), or set `error` text to fail it.
  using Handler = std::function<GVariant*(const std::string& sender, const std::string& method, GVariant* parameters,
                                          std::string& error)>;
  using PropertyGetter = std::function<GVariant*(const std::string& property)>;

  FakeBusService(std::string name, std::string path, std::string xml, Handler handle, PropertyGetter get = {},
                 GBusType bus = G_BUS_TYPE_SESSION)
      : name_(std::move(name)), path_(std::move(path)), xml_(std::move(xml)), handle_(std::move(handle)),
        get_(std::move(get)), bus_(bus) {
    thread_ = std::thread([this] { serve(); });
    // Blocks until serve() has finished its setup, whether that worked or not, so ok() has its
    // final answer once the constructor returns.
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~FakeBusService() {
    g_main_loop_quit(loop_);
    // Members are destroyed only after the join, so handle_, get_ and the strings outlive the
    // callbacks that use them.
    thread_.join();
  }

  bool ok() const { return owned_; }
  GDBusConnection* connection() const { return connection_; }

  // Runs a blocking call from a thread of its own, so the caller's main loop can keep running.
  std::future<GVariant*> call(std::string destination, std::string path, std::string interface, std::string method,
                              GVariant* parameters) {
    // Turns a floating variant into a reference owned here, which keeps the arguments alive until
    // the worker has made its call. The worker drops that reference afterwards.
    if (parameters != nullptr) g_variant_ref_sink(parameters);
    // The strings are captured by copy because the caller's may be gone when the thread runs.
    // `this` is captured as a pointer, so the service must outlive the call; destroying the
    // returned future also waits for it.
    return std::async(std::launch::async, [=, this]() -> GVariant* {
      GError* error = nullptr;
      // Gives up after 10 seconds. On failure the error text is dropped and the future yields
      // null; otherwise the caller owns the reply and has to unref it.
      GVariant* reply = g_dbus_connection_call_sync(connection_, destination.c_str(), path.c_str(), interface.c_str(),
                                                    method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                    10000, nullptr, &error);
      if (parameters != nullptr) g_variant_unref(parameters);
      if (error != nullptr) g_error_free(error);
      return reply;
    });
  }

  // From inside `handle`: the reply being built carries these file descriptors (the list is taken over).
  void attach_fds(GUnixFDList* fds) { reply_fds_ = fds; }

  // Emits a signal of the service's interface.
  void emit(const std::string& interface, const std::string& signal, GVariant* parameters) {
    // No destination is given, so the signal is a broadcast. A floating `parameters` is consumed
    // by the call.
    g_dbus_connection_emit_signal(connection_, nullptr, path_.c_str(), interface.c_str(), signal.c_str(), parameters,
                                  nullptr);
  }

 private:
  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers an object's calls in the context that was the thread default at registration,
    // so this push has to come before the registration for `handle` to run on this thread.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(bus_, nullptr, nullptr);
    if (address != nullptr) {
      // Opens a separate connection instead of the process-wide shared one, so the service has a
      // bus identity distinct from the code under test, even in the same process.
      connection_ = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      g_free(address);
    }
    if (connection_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeBusService::method_call, &FakeBusService::get_property, nullptr,
                                                  {}};
      // Registered before the name is requested, so a client that sees the name also finds the
      // object. Just the first interface in the XML is served.
      g_dbus_connection_register_object(connection_, path_.c_str(), info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // Stays false when there is no connection, when the request fails or when the reply code
        // is anything but 1.
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      // Set even when the bus could not be reached, as the constructor would otherwise wait
      // forever.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop_);
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    std::string error;
    GVariant* reply = self->handle_(sender == nullptr ? "" : sender, method, parameters, error);
    // Takes the list out of the member, so descriptors attached during this call cannot end up on
    // the next reply. It is released on both paths below, since the reply keeps a reference of its
    // own.
    GUnixFDList* fds = std::exchange(self->reply_fds_, nullptr);
    // A non-empty error text decides the outcome, whatever the handler returned.
    if (!error.empty()) {
      if (fds != nullptr) g_object_unref(fds);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Fake.Error", error.c_str());
      return;
    }
    if (fds != nullptr) {
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, reply, fds);
      g_object_unref(fds);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GError** error, gpointer data) {
    auto* self = static_cast<FakeBusService*>(data);
    // Calling an empty std::function throws, so a service built without a getter is treated as
    // having no such property. GDBus expects the error to be set whenever null is returned.
    GVariant* value = self->get_ ? self->get_(property) : nullptr;
    if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
  }

  std::string name_;
  std::string path_;
  std::string xml_;
  Handler handle_;
  PropertyGetter get_;
  GBusType bus_ = G_BUS_TYPE_SESSION;
  GUnixFDList* reply_fds_ = nullptr;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool owned_ = false;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
};

}  // namespace platform_test
