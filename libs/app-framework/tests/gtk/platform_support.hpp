// Support for the platform tests that need GLib, GTK or X11: a main thread driven by the GLib loop, waiting for
// conditions while the loop runs, temporary folders, and helper processes made from this test program.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <app_framework/main_thread.hpp>
#include <test_support/files.hpp>

namespace platform_test {

// The GLib default context as the main thread: posted jobs are drained from an idle source.
class GlibMainThread : public app_framework::MainThread {
 public:
  GlibMainThread() : owner_(std::this_thread::get_id()), queue_([this] { wake(); }) {}
  ~GlibMainThread() override { queue_.close(); }

  bool post(app_framework::Job job) override { return queue_.push(std::move(job)); }
  bool post_idle(app_framework::Job job) override { return post(std::move(job)); }
  bool is_main_thread() const override { return std::this_thread::get_id() == owner_; }
  bool loop_ended() const override { return queue_.closed(); }
  void end_loop() { queue_.close(); }

 private:
  // An idle source, so the jobs run on the thread iterating the default context (g_main_context_invoke would run
  // them on the posting thread while the loop is between iterations).
  void wake() {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, [](gpointer data) -> gboolean {
      static_cast<GlibMainThread*>(data)->queue_.run_some(64);
      return G_SOURCE_REMOVE;
    }, this, nullptr);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  std::thread::id owner_;
  app_framework::MainQueue queue_;
};

// Runs the default main context until `done` holds or `limit` passes; answers `done()`. The limit only ends a wait
// that failed, and is generous for a slow, busy machine.
inline bool iterate_until(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A folder removed with everything in it at the end of the test; a test fails when none can be made.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("ormel-platform") {}
};

inline std::string read_text(const std::filesystem::path& path) { return test_support::read_file(path); }
inline void write_text(const std::filesystem::path& path, const std::string& text) {
  test_support::write_file(path, text);
}

// Helper processes: this test program started again with ORMEL_PLATFORM_HELPER=<name> runs the helper registered
// under that name instead of the tests, and exits with its code.
using Helper = std::function<int(const std::vector<std::string>& arguments)>;
inline std::map<std::string, Helper>& helpers() {
  static std::map<std::string, Helper> all;
  return all;
}
struct RegisterHelper {
  RegisterHelper(const std::string& name, Helper helper) { helpers()[name] = std::move(helper); }
};

struct HelperProcess {
  GPid pid = 0;
  bool done = false;
  int exit_code = -1;  // -1 when it did not exit normally
};

// Starts this program again as the helper `name` with `arguments` (after the program name) and extra
// environment variables; its end is noticed while the default main context runs.
inline std::shared_ptr<HelperProcess> start_helper(const std::string& name, const std::vector<std::string>& arguments,
                                                   const std::vector<std::pair<std::string, std::string>>& env = {},
                                                   const std::string& cwd = {}) {
  auto process = std::make_shared<HelperProcess>();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{self.data()};
  std::vector<std::string> copies = arguments;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** envp = g_get_environ();
  envp = g_environ_setenv(envp, "ORMEL_PLATFORM_HELPER", name.c_str(), TRUE);
  for (const auto& [key, value] : env) envp = g_environ_setenv(envp, key.c_str(), value.c_str(), TRUE);
  GError* error = nullptr;
  gboolean started = g_spawn_async(cwd.empty() ? nullptr : cwd.c_str(), argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD,
                                   nullptr, nullptr, &process->pid, &error);
  g_strfreev(envp);
  if (!started) {
    g_error_free(error);
    process->done = true;
    return process;
  }
  auto* keep = new std::shared_ptr<HelperProcess>(process);
  g_child_watch_add_full(G_PRIORITY_DEFAULT, process->pid, [](GPid pid, gint status, gpointer data) {
    auto& p = *static_cast<std::shared_ptr<HelperProcess>*>(data);
    p->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    p->done = true;
    g_spawn_close_pid(pid);
  }, keep, [](gpointer data) { delete static_cast<std::shared_ptr<HelperProcess>*>(data); });
  return process;
}

// Tests that own well-known bus names (a notification service, a tray watcher) must not meet each other when
// tests run in parallel on one session bus. The outer run starts this same test again inside a private session
// bus (dbus-run-session) and only checks that it passed; the inner run answers false and does the work.
inline bool rerun_in_private_bus() {
  if (std::getenv("ORMEL_PRIVATE_BUS") != nullptr) return false;
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string runner = "dbus-run-session";
  std::string separator = "--";
  char* argv[] = {runner.data(), separator.data(), self.data(), filter.data(), nullptr};
  gchar** envp = g_environ_setenv(g_get_environ(), "ORMEL_PRIVATE_BUS", "1", TRUE);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ran = g_spawn_sync(nullptr, argv, envp, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &out, nullptr, &status, &error);
  g_strfreev(envp);
  if (!ran) {
    ADD_FAILURE() << "could not start dbus-run-session: " << error->message;
    g_error_free(error);
    return true;
  }
  std::string output = out == nullptr ? "" : out;
  g_free(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
  return true;
}

// An application id no other test process on the same bus uses.
inline std::string unique_app_id(const std::string& stem) {
  return "example.ormel.test." + stem + ".p" + std::to_string(getpid());
}

}  // namespace platform_test
