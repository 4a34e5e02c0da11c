// The idle inhibition over a private session bus, with fake services owning the GNOME session manager's and the
// desktop portal's real names: what each path sends, the portal's Response, missing and failing services, and
// that every connection the inhibitor opens is closed again.
#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_bus.hpp"
#include "session/keep_awake_platform.hpp"
#include "session/tests/private_bus.hpp"

namespace keep_awake_platform::platform {
namespace {

using namespace std::chrono_literals;
using platform_test::FakeBusService;
using session_test::PrivateBus;

// The trailing space is part of the match: the reason follows directly, so PortalOutcomes can test
// for kWrapped plus its own sentence. Changing the wording or the space breaks every check that
// uses it as a prefix.
const std::string kWrapped =
    "Could not keep the computer awake. Check that the desktop session or its idle-inhibition portal is running, "
    "then try again. ";

// Inhibit takes susu and returns one u, so the fake has to reply with a "(u)" tuple; Uninhibit
// returns nothing, which is why its handler can give nullptr.
const char* kSessionManagerXml = R"(<node><interface name="org.gnome.SessionManager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="in"/><arg type="u" direction="out"/></method>
  <method name="Uninhibit"><arg type="u" direction="in"/></method></interface></node>)";

// The options dictionary is the third argument, which the handler reads as child 2, and the result
// is an object path, so the reply is built as "(o)".
const char* kPortalXml = R"(<node><interface name="org.freedesktop.portal.Inhibit">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method></interface></node>)";

// Only Close is declared. The Response signal needs no entry here, because
// g_dbus_connection_emit_signal does not check a signal against registered introspection data.
const char* kRequestXml = R"(<node><interface name="org.freedesktop.portal.Request">
  <method name="Close"/></interface></node>)";

// The descriptors opened since `before`, with what each one is, for a failure message.
std::string left_open(const std::map<int, std::string>& before) {
  std::string text;
  const auto now = session_test::open_fds();
  for (int fd : session_test::opened_since(before)) text += std::to_string(fd) + " -> " + now.at(fd) + "; ";
  return text;
}

// Builds a well-formed Response body with an empty results dictionary. The value is floating, so
// whoever receives it has to sink it or hand it to a call that does. The cases use 0 for a
// confirmed request and 1 for a declined one.
GVariant* response(guint32 code) {
  return g_variant_new("(u@a{sv})", code, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
}

// Calls the fakes received, in order, as text.
struct Calls {
  // The fakes add entries from their own threads while the test thread reads, so both methods take
  // this lock.
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(call));
  }
  // Returns a copy, so a test can walk the entries without holding the lock while a fake may still
  // be adding.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return list;
  }
};

class IdleInhibition : public ::testing::Test {
 protected:
  IdleInhibition() {
    // A constructor cannot use ASSERT_TRUE, which returns from the function, so a bus that failed
    // to start is only recorded here and the test body still runs.
    EXPECT_TRUE(bus.ok());
    // The 1 overwrites an inherited address. Without it, a test run inside a desktop session would
    // talk to that session's real services.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  }

  // Limits that only a fault runs out: the portal's Response crosses the bus daemon from another thread, which on a
  // loaded machine can take well over a second.
  Timeouts patient() {
    Timeouts t;
    t.call = 25s;
    t.portal_response = 25s;
    return t;
  }
  // For a portal that never answers: the wait for its Response runs out.
  Timeouts unanswered() {
    Timeouts t = patient();
    // Only the wait for the Response is cut short. The call limit stays at 25 s, so the Inhibit
    // call itself does not time out first on a slow machine and change which error is seen.
    t.portal_response = 300ms;
    return t;
  }

  // Both error texts are captured by value, since the handler runs after this function has
  // returned. With the defaults, Inhibit hands out cookie 4242 and Uninhibit succeeds.
  std::unique_ptr<FakeBusService> session_manager(std::string inhibit_error = {}, std::string uninhibit_error = {}) {
    auto service = std::make_unique<FakeBusService>(
        "org.gnome.SessionManager", "/org/gnome/SessionManager", kSessionManagerXml,
        [this, inhibit_error, uninhibit_error](const std::string&, const std::string& method, GVariant* parameters,
                                               std::string& error) -> GVariant* {
          // FALSE leaves out type annotations, so a number is logged as 8 and not as uint32 8. The
          // tuple brings its own parentheses, so method and arguments join into text such as
          // "Uninhibit(4242,)".
          gchar* printed = g_variant_print(parameters, FALSE);
          calls.add(method + printed);
          g_free(printed);
          if (method == "Inhibit") {
            error = inhibit_error;
            return g_variant_new("(u)", 4242u);
          }
          error = uninhibit_error;
          return nullptr;
        });
    EXPECT_TRUE(service->ok());
    return service;
  }

  // The portal answers Inhibit with `handle` (the expected path when empty) and then, unless `response` is empty,
  // emits that Response body on the request object; `early` emits it before the reply.
  struct PortalScript {
    std::optional<std::string> handle;
    GVariant* response = nullptr;  // floating, taken over
    bool early = false;
  };
  // Each Inhibit call is logged, its request object registered, and the Response sent either at
  // once or from an idle callback. A call therefore runs through register_request, then
  // emit_response directly or by way of emit_later.
  std::unique_ptr<FakeBusService> portal(PortalScript script) {
    // Turns the floating body into a reference this function owns. Left floating, it would be
    // consumed by the first signal emitted with it, and later uses would touch freed memory.
    if (script.response != nullptr) g_variant_ref_sink(script.response);
    // PortalScript has no destructor, so the deleter drops the body's reference. Copies of the
    // handler share this one object, and the body is unreferenced once, when the last copy goes.
    // The caller's own copy of the script must not be used for another portal after that.
    std::shared_ptr<PortalScript> shared(new PortalScript(script), [](PortalScript* p) {
      if (p->response != nullptr) g_variant_unref(p->response);
      delete p;
    });
    auto service = std::make_unique<FakeBusService>(
        "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml,
        [this, shared](const std::string& sender, const std::string& method, GVariant* parameters,
                       std::string&) -> GVariant* {
          gchar* printed = g_variant_print(parameters, FALSE);
          calls.add(method + printed);
          g_free(printed);
          const gchar* token = nullptr;
          GVariant* options = g_variant_get_child_value(parameters, 2);
          // "&s" borrows the text from the options value, so it has to be copied into `name`
          // before that value is unreferenced below.
          g_variant_lookup(options, "handle_token", "&s", &token);
          std::string name = token != nullptr ? token : "";
          g_variant_unref(options);
          tokens.push_back(name);
          // The path is worked out from the sender and token alone. A caller named :1.42 gets
          // /org/freedesktop/portal/desktop/request/1_42/ followed by its token.
          std::string path =
              "/org/freedesktop/portal/desktop/request/" + portal_sender_element(sender) + "/" + name;
          // The request object has to exist before the caller learns that it is held, or a Close
          // sent straight afterwards would find no object at that path.
          register_request(path);
          if (shared->response != nullptr) {
            if (shared->early) {
              // The bus keeps the order of messages from one connection, so this signal reaches
              // the caller ahead of the Inhibit reply. An inhibitor that subscribed only after the
              // reply would miss it.
              emit_response(portal_connection, path, shared->response);
            } else {
              // Emitted by the service's own loop once the reply has left.
              GSource* idle = g_idle_source_new();
              // The Later object and its extra reference on the body now belong to emit_later,
              // which frees both. The reference keeps the body valid apart from the script's own.
              g_source_set_callback(idle, &IdleInhibition::emit_later,
                                    new Later{portal_connection, path, g_variant_ref(shared->response)}, nullptr);
              g_source_attach(idle, g_main_context_get_thread_default());
              // The context holds its own reference to the source until emit_later returns
              // G_SOURCE_REMOVE.
              g_source_unref(idle);
            }
          }
          // A scripted handle changes only the reply. The Response still goes out on `path`, so in
          // the mismatch case the handle is the one thing wrong.
          return g_variant_new("(o)", shared->handle.value_or(path).c_str());
        });
    EXPECT_TRUE(service->ok());
    // The handler uses this connection, so it must be set before the first acquire. The fixture
    // takes no reference to it, and each new portal replaces the pointer.
    portal_connection = service->connection();
    return service;
  }

  // A null destination makes this a broadcast, which reaches only connections that subscribed to
  // it. The body must not be floating, or the call would consume it.
  static void emit_response(GDBusConnection* connection, const std::string& path, GVariant* body) {
    g_dbus_connection_emit_signal(connection, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  body, nullptr);
  }
  struct Later {
    GDBusConnection* connection;
    std::string path;
    GVariant* body;
  };
  static gboolean emit_later(gpointer data) {
    std::unique_ptr<Later> later(static_cast<Later*>(data));
    emit_response(later->connection, later->path, later->body);
    g_variant_unref(later->body);
    return G_SOURCE_REMOVE;
  }

  // Passing `this` as user data lets the static request_call reach the fixture's log. The node
  // info can be released at the end because the registration keeps its own reference to the
  // interface description.
  void register_request(const std::string& path) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&IdleInhibition::request_call, nullptr, nullptr, {}};
    // Registrations end with the fake's connection.
    g_dbus_connection_register_object(portal_connection, path.c_str(), info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(info);
  }
  static void request_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                           GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    // Logged before the reply leaves, so a caller that has its answer also finds the entry in the
    // list. The space after the method name is what the tests count on when they look for "Close
    // ".
    static_cast<IdleInhibition*>(data)->calls.add(std::string(method) + " " + path);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Declared first, so the daemon is already running when the constructor body reads its address,
  // and it is stopped last of these members.
  PrivateBus bus{"session"};
  Calls calls;
  std::vector<std::string> tokens;  // written on the portal's thread only while a call waits
  GDBusConnection* portal_connection = nullptr;
};

TEST_F(IdleInhibition, SessionManagerInhibitsWithTheFixedIdentityAndUninhibitsItsCookie) {
  auto manager = session_manager();
  // The bus's own first-use descriptors are in place before counting.
  { auto warm = Inhibitor::acquire(patient()); }
  // Drops the warm-up's own Inhibit and Uninhibit, since the list is compared as a whole below.
  calls.list.clear();
  const auto before = session_test::open_fds();
  {
    auto held = Inhibitor::acquire(patient());
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_TRUE((*held)->release().has_value());
    EXPECT_TRUE((*held)->release().has_value()) << "a second release makes no call";
  }
  // Comparing the whole list also shows that neither the second release nor the drop sent another
  // Uninhibit. The comma in "(4242,)" is how GVariant prints a tuple of one.
  EXPECT_EQ(calls.get(), (std::vector<std::string>{R"(Inhibit('Tarnwick', 0, 'Tarnwick: Keep computer awake', 8))",
                                                   "Uninhibit(4242,)"}));
  const auto more = [&] { return session_test::open_fd_count() > static_cast<int>(before.size()); };
  // The descriptors may be closed on another thread shortly after the drop, so the count gets up
  // to 2000 waits of 5 ms, about 10 s, to come back down.
  for (int i = 0; i < 2000 && more(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(more()) << "the inhibitor's connection is closed when it is dropped; new: " << left_open(before);
}

TEST_F(IdleInhibition, AFailingReleaseStaysHeldAndTheDropTriesOnceMore) {
  auto manager = session_manager({}, "no such cookie");
  ::testing::internal::CaptureStderr();
  {
    auto held = Inhibitor::acquire(patient());
    ASSERT_TRUE(held.has_value()) << held.error();
    auto released = (*held)->release();
    ASSERT_FALSE(released.has_value());
    EXPECT_TRUE(released.error().starts_with("Could not release the GNOME idle-sleep request: ")) << released.error();
    EXPECT_TRUE((*held)->held());
  }
  // Read only after the inner scope has closed, because the message comes from the drop at its
  // end.
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Could not release the GNOME idle-sleep request: ")) << err;
  auto all = calls.get();
  // One call comes from the explicit release and one from the drop.
  EXPECT_EQ(std::count(all.begin(), all.end(), "Uninhibit(4242,)"), 2);
}

TEST_F(IdleInhibition, ASessionManagerThatRefusesIsNotFollowedByThePortal) {
  auto manager = session_manager("not now");
  // This portal would confirm the request, so falling back to it would make acquire succeed and
  // fail the test.
  auto gate = portal({std::nullopt, response(0), false});
  auto held = Inhibitor::acquire(patient());
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(held.error().starts_with(kWrapped)) << held.error();
  EXPECT_NE(held.error().find("not now"), std::string::npos) << held.error();
  // Both fakes write to the same log. The session manager's entry names the application first,
  // while the portal's starts with an empty window argument, so the prefix tells them apart.
  for (const auto& call : calls.get()) EXPECT_FALSE(call.starts_with("Inhibit('',")) << call;
}

TEST_F(IdleInhibition, PortalOutcomes) {
  struct Case {
    const char* name;
    PortalScript script;
    std::optional<std::string> error;  // inside the wrapping sentence; none: held
  };
  std::vector<Case> cases;
  cases.push_back({"confirmed", {std::nullopt, response(0), false}, std::nullopt});
  cases.push_back({"confirmed before the Inhibit reply was read", {std::nullopt, response(0), true}, std::nullopt});
  cases.push_back({"declined", {std::nullopt, response(1), false}, "The desktop portal declined idle inhibition (response 1)."});
  cases.push_back({"unexpected handle", {"/org/freedesktop/portal/desktop/request/x/y", response(0), false},
                   "The desktop portal returned an unexpected request handle."});
  cases.push_back({"never answers", {std::nullopt, nullptr, false}, "The desktop portal did not confirm idle inhibition."});
  cases.push_back({"answers with another shape", {std::nullopt, g_variant_new("(s)", "ok"), false},
                   "Invalid desktop portal response: "});
  { auto warm = Inhibitor::acquire(patient()); }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.list.clear();
    tokens.clear();
    const bool answers = c.script.response != nullptr;
    // Created before the snapshot below, so the fake's own descriptors are part of the baseline.
    auto gate = portal(c.script);
    const auto before = session_test::open_fds();
    {
      auto held = Inhibitor::acquire(answers ? patient() : unanswered());
      if (!c.error) {
        ASSERT_TRUE(held.has_value()) << held.error();
        EXPECT_TRUE((*held)->release().has_value());
      } else {
        ASSERT_FALSE(held.has_value());
        EXPECT_TRUE(held.error().starts_with(kWrapped + *c.error)) << held.error();
      }
    }
    auto all = calls.get();
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all[0].starts_with("Inhibit('', 8, {")) << all[0];
    EXPECT_NE(all[0].find("'reason': <'Tarnwick: Keep computer awake'>"), std::string::npos) << all[0];
    EXPECT_NE(all[0].find("'handle_token': <'tarnwick_"), std::string::npos) << all[0];
    // The list was copied after `held` went out of scope, so a Close sent by the drop would be
    // counted too. A held request must show exactly one for release and drop together.
    const std::size_t closes = std::count_if(all.begin(), all.end(), [](const std::string& s) { return s.starts_with("Close "); });
    EXPECT_EQ(closes, c.error ? 0u : 1u) << "only a held request is closed";
    if (!c.error) {
      EXPECT_TRUE(all.back().starts_with("Close /org/freedesktop/portal/desktop/request/")) << all.back();
    }
    // The bus library lets go of its own transient descriptors from its thread; none of the inhibitor's may stay.
    const auto more = [&] { return session_test::open_fd_count() > static_cast<int>(before.size()); };
    for (int i = 0; i < 2000 && more(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(more()) << "the inhibitor's connection is closed on every path; new: " << left_open(before);
    // The fake stays up until the count is finished. Closing it sooner would lower the count and
    // could hide a leaked descriptor.
    gate.reset();
  }
}

TEST_F(IdleInhibition, EachPortalAcquireUsesAFreshToken) {
  auto gate = portal({std::nullopt, response(0), false});
  auto first = Inhibitor::acquire(patient());
  // The first inhibition is still held here, so the two requests exist side by side and a shared
  // token would give them the same kind of name.
  auto second = Inhibitor::acquire(patient());
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  for (const auto& token : tokens) {
    EXPECT_EQ(token.size(), std::string("tarnwick_").size() + 32) << token;
    // Position 9 is the length of "tarnwick_", so the scan covers just the 32 lowercase hex digits
    // of a 41-character token.
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 9), std::string::npos) << token;
  }
}

TEST_F(IdleInhibition, WithoutServicesOrBusAcquireFailsWithTheLibrarysReason) {
  // No fake is running, and the private daemon's configuration lists no service directories, so
  // nothing can be started to take either name.
  auto missing = Inhibitor::acquire(patient());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with(kWrapped)) << missing.error();
  // Being longer than the prefix shows that a reason follows it, without fixing the library's
  // wording.
  EXPECT_GT(missing.error().size(), kWrapped.size());

  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ormel-no-bus", 1);
  auto no_bus = Inhibitor::acquire(patient());
  ASSERT_FALSE(no_bus.has_value());
  // A failed connection has its own sentence, without the kWrapped advice about services.
  EXPECT_TRUE(no_bus.error().starts_with("Could not connect to the desktop session: ")) << no_bus.error();
}

TEST(IdleInhibitionNames, SenderElement) {
  EXPECT_EQ(portal_sender_element(":1.42"), "1_42");
  // All leading colons are dropped, not just one, and every dot becomes an underscore.
  EXPECT_EQ(portal_sender_element("::1.2.3"), "1_2_3");
}

}  // namespace
}  // namespace keep_awake_platform::platform
