// Start-up benchmark, framework side: one window whose page view shows the embedded page through the local scheme.
// Prints "loaded" once the page has finished loading, then idles until it is ended.
#include <app_framework/app.hpp>

#include <cstdio>
#include <string_view>

#include "page.hpp"

namespace {

// Serves one in-memory page to the framework and shows it in one window. main passes the asset
// source in the config; the setup callback creates the window first, because create_webview then
// names it by its label "main", and hands back the message of whichever step fails. The process
// exits with 1 when build or run gives an error.
class OnePage : public app_framework::AssetSource {
 public:
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    // The match is exact: "/index.html" gets the page, while "/" or "/index.html?x" gets nullopt.
    if (key != "/index.html") return std::nullopt;
    std::string_view html = app_start::page_html;
    // Copies the text without its terminating null, which the string_view leaves out.
    return std::vector<std::uint8_t>(html.begin(), html.end());
  }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

}  // namespace

int main() {
  app_framework::AppConfig config;
  config.assets = std::make_shared<OnePage>();
  // The page carries an inline style block and csp_hashes offers no hash for it, so the style
  // needs 'unsafe-inline' to apply.
  config.content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
  auto app = app_framework::App::Builder()
                 .setup([](app_framework::App& app) -> std::expected<void, std::string> {
                   app_framework::WindowOptions window;
                   window.label = "main";
                   window.title = "start";
                   if (auto made = app.create_window(window); !made) return std::unexpected(made.error().message);
                   app_framework::WebViewOptions view;
                   view.label = "main";
                   view.url = "ormel-app://localhost/";
                   view.storage = app_framework::LocalPageStorage{};
                   view.bridge = true;
                   view.on_page_load = [](const std::string&, const std::string&, app_framework::PageLoadEvent e) {
                     if (e != app_framework::PageLoadEvent::Finished) return;
                     std::puts("loaded");
                     std::fflush(stdout);
                   };
                   if (auto made = app.create_webview("main", std::move(view)); !made) {
                     return std::unexpected(made.error().message);
                   }
                   return {};
                 })
                 .build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "app_start_framework: %s\n", app.error().c_str());
    return 1;
  }
  auto ran = (*app)->run();
  // A successful run supplies the exit code itself.
  return ran ? *ran : 1;
}
