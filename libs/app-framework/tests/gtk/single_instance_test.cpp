/*
 * Runs a first instance in the test process and later starts as helper processes, then checks what
 * reaches the first one. A unique second start forwards its arguments and folder and exits with 0.
 * The first instance then reports any matching URLs through its open-url listener and the whole
 * launch through its callback, and the test records both in one list to compare their order. A
 * non-unique start must stay on its own and leave the first instance undisturbed.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include <app_framework/deep_links.hpp>
#include <app_framework/runtime.hpp>

#include "platform_support.hpp"

namespace {

using app_framework::SingleInstance;
using app_framework::SingleInstanceConfig;
using namespace platform_test;

SingleInstanceConfig config_for(const std::string& app_id) {
  SingleInstanceConfig config;
  config.app_id = app_id;
  config.display_name = "Ormel Desktop";
  return config;
}

// A later start of the program: forwards its arguments and reports how that went in its exit code.
const RegisterHelper second_start("second-start", [](const std::vector<std::string>& arguments) {
  app_framework::Paths paths(std::getenv("ORMEL_TEST_APP_ID"));
  auto config = config_for(std::getenv("ORMEL_TEST_APP_ID"));
  // The variable's mere presence switches uniqueness off; its value is not looked at.
  config.unique = std::getenv("ORMEL_TEST_NON_UNIQUE") == nullptr;
  auto instance = SingleInstance::start(config, arguments, paths);
  if (instance->role() == SingleInstance::Role::Forwarded) return 0;
  // 3 means the helper became an instance of its own holding exactly its start URL; 4 means it
  // held something else.
  return instance->get_current().value() == std::vector<std::string>{"ormel://x"} ? 3 : 4;
});

struct ForwardCase {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> events;  // expected order of what the first instance saw
};

class SecondStart : public testing::TestWithParam<ForwardCase> {};

TEST_P(SecondStart, ForwardsToTheFirstInstanceAndExitsZero) {
  app_framework::BlockingPool pool;
  std::string id = unique_app_id("forward");
  app_framework::Paths paths(id);
  TempDir cwd;

  // Guards everything the two callbacks write, because the listener runs on a pool thread while
  // the launch callback runs on the main one.
  std::mutex mutex;
  std::vector<std::string> seen;
  bool launched = false;
  auto instance = SingleInstance::start(config_for(id), {"ormel-desktop"}, paths);
  ASSERT_EQ(instance->role(), SingleInstance::Role::Primary);
  // Hands the instance's blocking jobs to the pool, which is what takes the listener off the main
  // thread.
  instance->set_blocking_runner([&pool](auto job) { return pool.submit(std::move(job)); });
  auto main_thread = std::this_thread::get_id();
  // Starts true and can only turn false, while the listener flag starts false and can only turn
  // true. One call on the wrong thread is therefore enough to fail, and a case without URLs leaves
  // the listener flag false.
  bool callback_on_main = true;
  bool listener_on_main = false;
  instance->on_second_launch([&](const std::vector<std::string>& arguments, const std::string& folder) {
    std::lock_guard lock(mutex);
    callback_on_main = callback_on_main && std::this_thread::get_id() == main_thread;
    std::string line = "launch";
    // Index 0 is the program's own name and is skipped.
    for (std::size_t i = 1; i < arguments.size(); ++i) line += " " + arguments[i];
    seen.push_back(line);
    // The temporary folder differs on each run, so a match is recorded as a fixed word that the
    // expected lists can contain.
    seen.push_back("cwd " + std::string(folder == cwd.path().string() ? "forwarded" : folder));
    launched = true;
  });
  instance->on_open_url([&](const std::string& payload) {
    std::lock_guard lock(mutex);
    listener_on_main = listener_on_main || std::this_thread::get_id() == main_thread;
    seen.push_back("open-url " + payload);
  });

  auto helper = start_helper("second-start", GetParam().arguments, {{"ORMEL_TEST_APP_ID", id}}, cwd.path().string());
  ASSERT_TRUE(iterate_until([&] {
    // Held just for the check. Keeping it while the loop iterates would deadlock with the launch
    // callback, which locks the same mutex on this thread.
    std::lock_guard lock(mutex);
    return launched && helper->done;
  }));
  EXPECT_EQ(helper->exit_code, 0);
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, GetParam().events);
  EXPECT_TRUE(callback_on_main);
  EXPECT_FALSE(listener_on_main);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondStart,
    testing::Values(
        ForwardCase{"UrlsBecomeOneEventBeforeTheCallback",
                    {"ORMEL://pair?code=abc", "--flag", "https://example.org/", "ormel://dashboard"},
                    {R"(open-url ["ormel://pair?code=abc","ormel://dashboard"])",
                     "launch ORMEL://pair?code=abc --flag https://example.org/ ormel://dashboard", "cwd forwarded"}},
        ForwardCase{"NoUrlsOnlyTheCallback", {}, {"launch", "cwd forwarded"}},
        ForwardCase{"OtherSchemesAreNoEvent", {"https://example.org/x"}, {"launch https://example.org/x", "cwd forwarded"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SingleInstance, NonUniqueStartsNeverForward) {
  std::string id = unique_app_id("nonunique");
  app_framework::Paths paths(id);
  bool launched = false;
  auto first = SingleInstance::start(config_for(id), {"ormel-desktop"}, paths);
  first->on_second_launch([&](const auto&, const auto&) { launched = true; });
  ASSERT_EQ(first->role(), SingleInstance::Role::Primary);
  auto helper = start_helper("second-start", {"ormel://x"}, {{"ORMEL_TEST_APP_ID", id}, {"ORMEL_TEST_NON_UNIQUE", "1"}});
  ASSERT_TRUE(iterate_until([&] { return helper->done; }));
  // The helper has already ended here, so `launched` still being false shows that nothing was
  // forwarded while it ran.
  EXPECT_EQ(helper->exit_code, 3);  // ran as a first instance and kept its own start URL
  EXPECT_FALSE(launched);
}

}  // namespace
