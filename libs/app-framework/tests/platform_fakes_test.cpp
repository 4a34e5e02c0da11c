// The fakes of the platform ports behave as the real adapters promise, so controller tests can trust them.
#include <gtest/gtest.h>

#include <app_framework_fakes/fake_event_sink.hpp>
#include <app_framework_fakes/fake_menu.hpp>
#include <app_framework_fakes/fake_platform.hpp>

namespace {

using namespace app_framework;
using app_framework_fakes::FakeMenu;

TEST(PlatformFakes, MenuCheckItemsEchoOnlyUserChoices) {
  std::vector<std::string> chosen;
  auto menu = std::make_shared<FakeMenu>([&](const std::string& id) { chosen.push_back(id); });
  ASSERT_TRUE(menu->append_check({"start-at-login", "Start at Login", true, false}).has_value());
  auto sub = menu->append_submenu({"gateways", "Gateways", true});
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE((*sub)->append({"gateway-a", "A", true, std::nullopt}).has_value());
  // Ids are unique across the whole menu: the entry in the submenu is enough to refuse the same id
  // at the top level.
  EXPECT_FALSE(menu->append({"gateway-a", "again", true, std::nullopt}).has_value());

  // Setting the check from code leaves the callback silent, while choose flips it from true to
  // false and reports the id, so a handler that sets the check does not trigger itself.
  ASSERT_TRUE(menu->set_checked("start-at-login", true).has_value());
  EXPECT_TRUE(chosen.empty());
  EXPECT_TRUE(menu->choose("start-at-login"));
  EXPECT_FALSE(menu->is_checked("start-at-login").value());
  EXPECT_TRUE(menu->choose("gateway-a"));
  EXPECT_EQ(chosen, (std::vector<std::string>{"start-at-login", "gateway-a"}));
  // choose looks into submenus too, and clearing one takes its ids out of reach.
  ASSERT_TRUE((*sub)->clear().has_value());
  EXPECT_FALSE(menu->choose("gateway-a"));
}

}  // namespace

namespace {

TEST(PlatformFakes, DialogsWaitForTheirAnswer) {
  app_framework_fakes::FakeDialogs dialogs;
  std::optional<DialogAnswer> got;
  MessageDialog request;
  request.title = "Use bundled runtime";
  request.buttons = DialogButtons::OkCancel;
  dialogs.show_message(request, [&](DialogAnswer a) { got = a; });
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(dialogs.answer(DialogAnswer::Rejected));
  EXPECT_EQ(got, DialogAnswer::Rejected);
  // The first answer used up the request, so a second one finds none waiting and returns false.
  EXPECT_FALSE(dialogs.answer(DialogAnswer::Accepted));
}

TEST(PlatformFakes, EventSinkKeepsPayloadsInTheirKeyOrderAndFailsLikeAnEndedLoop) {
  app_framework_fakes::FakeEventSink sink;
  // ordered_json keeps the insertion order; plain nlohmann::json would sort the keys and dump
  // detail, endpoint, state.
  nlohmann::ordered_json payload = {{"state", "ready"}, {"detail", nullptr}, {"endpoint", "wss://gw"}};
  ASSERT_TRUE(sink.emit("native-node-status", payload));
  ASSERT_TRUE(sink.emit_to("main", "updater://progress", {{"downloaded", 1}, {"total", 2}}));
  const auto emitted = sink.emitted();
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].window, std::nullopt);
  EXPECT_EQ(emitted[0].payload.dump(), R"({"state":"ready","detail":null,"endpoint":"wss://gw"})");
  EXPECT_EQ(emitted[1].window, "main");
  sink.fail_with("the event loop has ended");
  auto failed = sink.emit("x", payload);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "the event loop has ended");
  // The refused emit is not recorded, so the count stays at the two events from before fail_with.
  EXPECT_EQ(sink.emitted().size(), 2u);
}

}  // namespace
