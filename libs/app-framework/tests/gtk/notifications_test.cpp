/*
 * Sends notifications through the D-Bus notifier to a fake server and compares the arguments the
 * server received, as printed text, with the expected ones. The tests that need a bus run again
 * inside a private one, where the service name is free. The last test checks the escaping alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <app_framework/notifications.hpp>

#include "fake_notifications.hpp"
#include "platform_support.hpp"

namespace {

using namespace app_framework;
using namespace platform_test;

// With body markup it reads markup in bodies; without, it shows them as they are. Its ids start at 41.
FakeNotificationServer notification_service(bool body_markup) {
  // Returned without a name, so it is built directly in the caller's variable; it holds a mutex
  // and a thread that points back to it, and could not be moved.
  return FakeNotificationServer(body_markup ? std::vector<std::string>{"body", "body-markup"}
                                            : std::vector<std::string>{"body", "actions"},
                                41);
}

TEST(Notifications, ReachTheServiceWithPlainTitleAndEscapedBodyWhenItReadsMarkup) {
  if (rerun_in_private_bus()) return;
  struct Case {
    bool markup;
    std::string body;
    std::string sent_body;
  };
  // The body is escaped only for a server that reads markup. In the last case the byte ff is not
  // valid UTF-8, which D-Bus strings must be, so it is replaced by U+FFFD, the bytes ef bf bd.
  const Case cases[] = {
      {true, "Node pairing request from <Bob & Co> — open the dashboard to approve",
       "Node pairing request from &lt;Bob &amp; Co&gt; — open the dashboard to approve"},
      {false, "Node pairing request from <Bob & Co>", "Node pairing request from <Bob & Co>"},
      {true, "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so the name is released in between and the id starts at 41 again.
    auto service = notification_service(c.markup);
    ASSERT_TRUE(service.ok());
    auto notifier = make_dbus_notifier("Ormel Desktop");
    auto id = notifier->show({"Tarnwick <b>", c.body});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    EXPECT_EQ(*id, 41u);
    // Printed by GLib like the recorded call, so quoting and non-ASCII characters come out the
    // same on both sides.
    gchar* body = g_variant_print(g_variant_new_string(c.sent_body.c_str()), FALSE);
    EXPECT_EQ(service.calls(), std::vector<std::string>{"('Ormel Desktop', 0, '', 'Tarnwick <b>', " +
                                                        std::string(body) + ", [], {}, -1)"});
    g_free(body);
  }
}

TEST(Notifications, TwoCallsGiveTwoNotifications) {
  if (rerun_in_private_bus()) return;
  auto service = notification_service(true);
  ASSERT_TRUE(service.ok());
  auto notifier = make_dbus_notifier("Ormel Desktop");
  EXPECT_EQ(notifier->show({"Tarnwick", "one"}).value(), 41u);
  // The second call gets 41 + 2 - 1 = 42.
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
  // Covers the five characters special in markup. An ampersand is escaped once, so "<" becomes
  // "&lt;" and not "&amp;lt;".
  EXPECT_EQ(escape_markup(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;");
  EXPECT_EQ(escape_markup("plain — text"), "plain — text");
}

}  // namespace
