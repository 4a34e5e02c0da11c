// Dashboard documents: one gateway dashboard shown by one web view of one window. A document is built blank on
// "about:blank" with its page bridge installed, turns live once its load observer is attached (so its first load
// is always seen), and is told it is ready with a fresh load id when a load finishes and still matches. All of it
// runs on the GTK main thread, except the observer task, which posts its steps there.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <app_framework/app.hpp>
#include <base/url.hpp>

#include "gateways/documents.hpp"
#include "gateways/routing.hpp"
#include "gateways/window_services.hpp"

namespace gateway_windows {

inline constexpr std::string_view replace_failed_sentence = "Could not replace the Gateway dashboard.";
inline constexpr std::string_view measure_failed_sentence = "Could not measure the Gateway window.";
inline constexpr std::string_view open_failed_sentence = "Could not open the Gateway dashboard.";
inline constexpr std::string_view navigate_failed_sentence = "Could not navigate the Gateway document.";
inline constexpr std::string_view main_replacement_missing_sentence =
    "This build cannot show a Gateway dashboard in the main window.";
inline constexpr std::string_view load_failed_sentence =
    "Could not load this Gateway. Check its address and connection, then try again.";

// Main thread: the window shows a new document for the target; answers the new web view's label.
std::expected<std::string, std::string> replace_document(app_framework::App& app, std::string_view label,
                                                         std::string_view target, const Route& route);
// Main thread: closes the window's dashboard web view, if it has one.
std::expected<void, std::string> retire_document(app_framework::App& app, std::string_view label,
                                                 std::string_view fallback_message);
// Main thread: a load of the document finished; issues its load id and tells the page it is ready.
std::expected<void, std::string> finish_document(app_framework::App& app, const DocumentEvent& event,
                                                 const ReadyCallback& on_ready);
void schedule_document_success(app_framework::App& app, DocumentEvent event, ReadyCallback on_ready);
void schedule_document_failure(app_framework::App& app, DocumentEvent event);
// The main window's page-load hook while it shows a local page.
void local_page_load(app_framework::App& app, std::string_view webview, std::string_view url, bool started);

// Main thread: the main window's content becomes a dashboard document for the target, its inline browser bridge
// selected first (the desktop's main-window replacement).
std::expected<std::string, std::string> replace_dashboard_webview(app_framework::App& app, std::string_view target,
                                                                  const Route& route);
// Main thread: the main window's content becomes a dashboard document for the target with the given script ahead
// of the document's own (the desktop's main-window replacement).
std::expected<std::string, std::string> replace_main_document(app_framework::App& app, const base::Url& url,
                                                               std::optional<std::string> script,
                                                               std::string_view target);

// A web view's main-frame load, as the document observer reports it.
enum class NavigationEvent : std::uint8_t { Started = 0, Finished = 1, Failed = 2 };
// Main thread: follows the web view's loads. A start (or redirect) is "started"; a finish is "finished" unless the
// load failed; a failure is "failed" except a cancelled request or a load interrupted by a policy change, which
// are the web view's own doing, not the gateway's.
app_framework::WebViewResult<void> observe_navigation_events(app_framework::App& app, std::string_view webview,
                                                             std::function<void(NavigationEvent, const std::string& url)> callback);

}  // namespace gateway_windows
