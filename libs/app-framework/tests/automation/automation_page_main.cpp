// The program a WebDriver session drives in the automation smoke test: one window whose page view shows a local
// page with a button that changes a text. With ORMEL_AUTOMATION_TRACE_FILE set it appends what the test cannot
// see through the driver: its process id, its window's destruction and its exit code. With
// ORMEL_AUTOMATION_FOLDER_STORAGE set to a folder it also opens one window for each other kind of storage (the
// folder one kept there), each showing the page with its kind as the query.
#include <app_framework/app.hpp>
#include <app_framework/automation.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/core.h>

namespace {

// Does nothing when the variable is unset or empty. The file is opened and closed for every line,
// so a line has left the process's buffers before the next step and survives an abrupt end.
void trace(const std::string& line) {
  const char* path = std::getenv("ORMEL_AUTOMATION_TRACE_FILE");
  if (path == nullptr || *path == '\0') return;
  if (std::FILE* file = std::fopen(path, "a")) {
    fmt::print(file, "{}\n", line);
    std::fclose(file);
  }
}

// Serves the page and its script from memory; other keys get none.
class PageAssets : public app_framework::AssetSource {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    auto it = files_.find(key);
    if (it == files_.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  // No hashes are needed: the page has no inline script, and the policy set in main allows scripts
  // only from the page's own origin.
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }

 private:
  // std::less<> allows the lookup by string_view without building a string first.
  std::map<std::string, std::string, std::less<>> files_{
      {"/index.html",
       "<!doctype html><title>automation</title>"
       "<button id=go>Go</button><p id=status>waiting</p><script src=/app.js></script>"},
      {"/app.js",
       "document.getElementById('go').addEventListener('click', function () {"
       "  document.getElementById('status').textContent = 'clicked';"
       "});"},
  };
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  app_framework::AppConfig config;
  config.assets = std::make_shared<PageAssets>();
  config.content_security_policy = "default-src 'self'; script-src 'self'";
  config.automation = app_framework::automation_requested(arguments, app_framework::process_env());
  config.automation_info.major = 1;
  config.automation_info.minor = 2;
  config.automation_info.micro = 3;

  auto app = app_framework::App::Builder()
                 .setup([](app_framework::App& app) -> std::expected<void, std::string> {
                   // Traced before any window is made, so a test can find the process even if the
                   // setup below fails.
                   trace(fmt::format("pid {}", getpid()));
                   app_framework::WindowOptions window;
                   window.label = "main";
                   window.title = "automation";
                   if (auto made = app.create_window(window); !made) return std::unexpected(made.error().message);
                   app_framework::WebViewOptions view;
                   view.label = "main";
                   view.url = "ormel-app://localhost/";
                   view.storage = app_framework::LocalPageStorage{};
                   view.bridge = true;
                   // create_webview puts the view into the window named by its first argument, so
                   // that window is created before it. A failure of either ends setup with its
                   // message.
                   if (auto made = app.create_webview("main", std::move(view)); !made) {
                     return std::unexpected(made.error().message);
                   }
                   const char* folder = std::getenv("ORMEL_AUTOMATION_FOLDER_STORAGE");
                   // Without a folder this is a success with the one window, and the other kinds
                   // of storage are not tried.
                   if (folder == nullptr || *folder == '\0') return {};
                   const std::vector<std::pair<std::string, app_framework::Storage>> kinds = {
                       {"default", app_framework::DefaultStorage{}},
                       {"folder", app_framework::FolderStorage{folder}},
                       {"ephemeral", app_framework::EphemeralStorage{}},
                   };
                   // Each kind serves as window label, view label, title and query, so a test can
                   // tell the windows apart by any of them. A failure at one kind ends setup, and
                   // the later ones are not made.
                   for (const auto& [kind, storage] : kinds) {
                     app_framework::WindowOptions other;
                     other.label = kind;
                     other.title = kind;
                     if (auto made = app.create_window(other); !made) return std::unexpected(made.error().message);
                     // Unlike the main view, these leave `bridge` at its default.
                     app_framework::WebViewOptions page;
                     page.label = kind;
                     page.url = "ormel-app://localhost/?" + kind;
                     page.storage = storage;
                     if (auto made = app.create_webview(kind, std::move(page)); !made) {
                       return std::unexpected(made.error().message);
                     }
                   }
                   return {};
                 })
                 .window_events([](app_framework::App&, app_framework::WindowEvent& event) {
                   // Other window events pass without a trace; the label tells which window went,
                   // since several can be open.
                   if (std::holds_alternative<app_framework::Destroyed>(event.kind())) {
                     trace("destroyed " + event.label());
                   }
                 })
                 .run_events([](app_framework::App&, app_framework::RunEvent& event) {
                   // get_if gives null for the other run events, so only the exit leaves a line,
                   // such as `exit 0`.
                   if (auto* exit = std::get_if<app_framework::Exit>(&event)) trace(fmt::format("exit {}", exit->code));
                 })
                 .build(std::move(config));
  if (!app) {
    fmt::print(stderr, "automation page: {}\n", app.error());
    return 1;
  }
  // An error from run is reported like one from build and gives status 1. Otherwise the value run
  // returns becomes the process's status, which a test can compare with the traced exit code.
  auto ran = (*app)->run();
  if (!ran) {
    fmt::print(stderr, "automation page: {}\n", ran.error());
    return 1;
  }
  return *ran;
}
