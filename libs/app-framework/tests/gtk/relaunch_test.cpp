/*
 * Starts helper processes and checks that a running program can replace itself with a new copy of
 * itself. The `relaunch` helper claims an application id, asks for a restart, gives up the id and
 * executes itself again with a marker in its environment. Its second life writes a report, which
 * the test reads once the helper has ended. The other tests cover how the target program is chosen
 * and what happens when it cannot be executed.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <app_framework/deep_links.hpp>
#include <app_framework/relaunch.hpp>

#include "platform_support.hpp"

namespace {

using namespace app_framework;
using namespace platform_test;

bool name_has_owner(const std::string& name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name.c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  // Stays FALSE if the call fails, so a missing reply counts as "no owner".
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  // g_bus_get_sync hands out a connection shared across the process; this drops only the reference
  // taken above.
  g_object_unref(bus);
  return owned;
}

// First life: the primary instance restarts itself. Second life: reports whether it became the primary instance
// and which arguments it got.
const RegisterHelper relaunching("relaunch", [](const std::vector<std::string>& arguments) {
  std::string id = std::getenv("ORMEL_TEST_APP_ID");
  std::filesystem::path report = std::getenv("ORMEL_TEST_REPORT");
  SingleInstanceConfig config;
  config.app_id = id;
  auto instance = SingleInstance::start(config, arguments, Paths(id));
  // Both lives run this same function, so only the variable set before the exec tells them apart.
  if (std::getenv("ORMEL_TEST_SECOND_LIFE") != nullptr) {
    std::string text = instance->role() == SingleInstance::Role::Primary ? "primary" : "forwarded";
    for (const auto& argument : arguments) text += "\n" + argument;
    write_text(report, text);
    return 0;
  }
  // Codes 5, 6 and 7 each name the step that failed; 0 can only come from the second life.
  if (instance->role() != SingleInstance::Role::Primary) return 5;
  Relaunch relaunch(arguments);
  bool exit_asked = false;
  relaunch.restart([&] { exit_asked = true; });
  if (!exit_asked) return 6;
  // Must be set before the exec, which passes the environment on. Without it the new process would
  // take the first-life path and restart again.
  setenv("ORMEL_TEST_SECOND_LIFE", "1", 1);
  // The id has to be free before the new process starts, or that process would find an owner and
  // forward to it. The bus itself is asked, so the check does not rest on the result of
  // release_instance alone.
  relaunch.exec_if_requested([&]() -> PlatformResult<void> {
    auto released = instance->release_instance();
    if (name_has_owner(id)) return std::unexpected(PlatformError{"still owned"});
    return released;
  });
  return 7;  // exec failed
});

TEST(Relaunch, TheNewProcessBecomesTheFirstInstance) {
  TempDir folder;
  std::string id = unique_app_id("relaunch");
  auto report = folder.path() / "report.txt";
  auto helper = start_helper("relaunch", {"--automation", "ormel://pair?code=1"},
                             {{"ORMEL_TEST_APP_ID", id}, {"ORMEL_TEST_REPORT", report.string()}});
  ASSERT_TRUE(iterate_until([&] { return helper->done; }));
  EXPECT_EQ(helper->exit_code, 0);
  std::string text = read_text(report);
  // The report's first line is the role and each argument follows on its own line.
  EXPECT_EQ(text.substr(0, text.find('\n')), "primary");
  EXPECT_NE(text.find("\n--automation\normel://pair?code=1"), std::string::npos) << text;
}

TEST(Relaunch, TargetIsTheAppImageOrThisExecutableWithTheOriginalArguments) {
  auto env = [](std::optional<std::string> appimage) {
    return [appimage](std::string_view name) -> std::optional<std::string> {
      if (name == "APPIMAGE") return appimage;
      return std::nullopt;
    };
  };
  Relaunch plain({"/usr/bin/ormel-desktop", "a b"}, env(std::nullopt));
  EXPECT_EQ(plain.target().program, "/proc/self/exe");
  EXPECT_EQ(plain.target().arguments, (std::vector<std::string>{"/usr/bin/ormel-desktop", "a b"}));
  // An empty APPIMAGE counts as unset.
  EXPECT_EQ(Relaunch({"x"}, env("")).target().program, "/proc/self/exe");
  EXPECT_EQ(Relaunch({"x"}, env("/home/u/Ormel.AppImage")).target().program, "/home/u/Ormel.AppImage");
  EXPECT_FALSE(plain.requested());
  plain.exec_if_requested({});  // nothing asked for: returns
}

const RegisterHelper failing_exec("relaunch-fails", [](const std::vector<std::string>& arguments) {
  Relaunch relaunch(arguments, [](std::string_view name) -> std::optional<std::string> {
    if (name == "APPIMAGE") return "/nonexistent/Ormel.AppImage";
    return std::nullopt;
  });
  relaunch.restart({});
  relaunch.exec_if_requested({});
  // Reached only if exec_if_requested returns, so 0 instead of 1 would show that a failed exec let
  // the program carry on.
  return 0;
});

TEST(Relaunch, AFailedExecEndsWithStatusOne) {
  auto helper = start_helper("relaunch-fails", {});
  ASSERT_TRUE(iterate_until([&] { return helper->done; }));
  EXPECT_EQ(helper->exit_code, 1);
}

}  // namespace
