#include <gtest/gtest.h>

#include <mutex>

#include <app_framework/notifications.hpp>

#include "fake_bus.hpp"
#include "platform_support.hpp"

namespace {

using namespace app_framework;
using namespace platform_test;

constexpr const char* notifications_xml = R"(<node><interface name="org.freedesktop.Notifications">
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

// A notification service that records each Notify call's arguments as printed GVariant text.
class FakeNotificationService {
 public:
  explicit FakeNotificationService(bool body_markup)
      : service_("org.freedesktop.Notifications", "/org/freedesktop/Notifications", notifications_xml,
                 [this, body_markup](const std::string&, const std::string& method, GVariant* parameters,
                                     std::string&) -> GVariant* {
                   if (method == "GetCapabilities") {
                     const gchar* with[] = {"body", "body-markup", nullptr};
                     const gchar* without[] = {"body", "actions", nullptr};
                     return g_variant_new("(^as)", body_markup ? with : without);
                   }
                   if (method == "Notify") {
                     gchar* printed = g_variant_print(parameters, FALSE);
                     std::lock_guard lock(mutex_);
                     calls_.emplace_back(printed);
                     g_free(printed);
                     return g_variant_new("(u)", static_cast<guint32>(calls_.size() + 40));
                   }
                   return g_variant_new("(ssss)", "fake", "example", "1", "1.2");
                 }) {}
  bool ok() const { return service_.ok(); }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  FakeBusService service_;
};

TEST(Notifications, ReachTheServiceWithPlainTitleAndEscapedBodyWhenItReadsMarkup) {
  if (rerun_in_private_bus()) return;
  struct Case {
    bool markup;
    std::string body;
    std::string sent_body;
  };
  const Case cases[] = {
      {true, "Node pairing request from <Bob & Co> — open the dashboard to approve",
       "Node pairing request from &lt;Bob &amp; Co&gt; — open the dashboard to approve"},
      {false, "Node pairing request from <Bob & Co>", "Node pairing request from <Bob & Co>"},
      {true, "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    FakeNotificationService service(c.markup);
    ASSERT_TRUE(service.ok());
    auto notifier = make_dbus_notifier("Ormel Desktop");
    auto id = notifier->show({"Tarnwick <b>", c.body});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(*id, 41u);
    gchar* body = g_variant_print(g_variant_new_string(c.sent_body.c_str()), FALSE);
    EXPECT_EQ(service.calls(), std::vector<std::string>{"('Ormel Desktop', 0, '', 'Tarnwick <b>', " +
                                                        std::string(body) + ", [], {}, -1)"});
    g_free(body);
  }
}

TEST(Notifications, TwoCallsGiveTwoNotifications) {
  if (rerun_in_private_bus()) return;
  FakeNotificationService service(true);
  ASSERT_TRUE(service.ok());
  auto notifier = make_dbus_notifier("Ormel Desktop");
  EXPECT_EQ(notifier->show({"Tarnwick", "one"}).value(), 41u);
  EXPECT_EQ(notifier->show({"Tarnwick", "two"}).value(), 42u);
  EXPECT_EQ(service.calls().size(), 2u);
}

TEST(Notifications, WithoutAServiceTheErrorIsText) {
  if (rerun_in_private_bus()) return;
  auto notifier = make_dbus_notifier("Ormel Desktop");
  auto shown = notifier->show({"Tarnwick", "nobody listens"});
  ASSERT_FALSE(shown.has_value());
  // The bus words the failure (unknown name, or an activated service that went away): it only has to be text.
  EXPECT_FALSE(shown.error().message.empty());
}

TEST(Notifications, MarkupEscapes) {
  EXPECT_EQ(escape_markup(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;");
  EXPECT_EQ(escape_markup("plain — text"), "plain — text");
}

}  // namespace
