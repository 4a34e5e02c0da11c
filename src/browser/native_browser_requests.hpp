// The inline browser's request handling: one request of the dashboard page, decoded, checked against the
// requesting document and run against the tabs under the BrowserHost lock, answered with a reply object or one
// sentence. What it does to web views goes through `RequestPort`, so the rules here are tested without a display;
// the application's port drives WebKit through `native_browser_platform`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <base/async.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "browser/native_browser.hpp"
#include "browser/native_browser_platform.hpp"

namespace native_browser {

inline constexpr std::string_view tab_changed_text = "This browser tab has changed.";
inline constexpr std::string_view download_in_progress_text = "This browser tab already has a download in progress.";
inline constexpr std::string_view invalid_coordinates_text = "Invalid browser inspection coordinates.";
inline constexpr std::string_view inspection_unavailable_text = "Browser inspection script is unavailable.";
inline constexpr std::string_view invalid_bounds_text = "Invalid browser panel bounds.";

// What the request handling does to web views and the dashboard document, named by the tab web view's label.
class RequestPort {
 public:
  template <typename T>
  using Result = std::expected<T, std::string>;
  virtual ~RequestPort() = default;

  // The main web view still shows the ready document of `generation`.
  virtual bool request_is_current(std::uint64_t generation) = 0;
  // The selected document is ready and of `generation`.
  virtual bool generation_is_current(std::uint64_t generation) = 0;
  virtual bool view_exists(std::string_view label) = 0;
  // Creates the tab web view and enters the tab ("openedBy" "web"); the caller holds the lock.
  virtual base::Awaitable<Result<std::string>> create(std::string tab_id, base::Url address, std::string session_key,
                                                      std::uint64_t generation) = 0;
  virtual Result<void> load(std::string_view label, std::string address) = 0;
  virtual Result<void> reload(std::string_view label) = 0;
  virtual Result<void> close(std::string_view label) = 0;
  virtual base::Awaitable<Result<void>> navigate(std::string label, native_browser_platform::NavigationAction action) = 0;
  // Answers once every main-thread job posted before it for the view has run (30 seconds at most).
  virtual base::Awaitable<Result<void>> release(std::string label) = 0;
  virtual base::Awaitable<Result<void>> layout() = 0;
  virtual void publish() = 0;
  virtual base::Awaitable<Result<nlohmann::json>> evaluate(std::string label, std::string script) = 0;
  virtual base::Awaitable<Result<nlohmann::json>> snapshot(std::string label) = 0;
  virtual Result<base::Url> download_url(std::string_view label) = 0;
  // Waits for the save dialog and the transfer, without a time limit.
  virtual base::Awaitable<Result<nlohmann::json>> download(std::string label, std::uint64_t generation,
                                                           base::Url address) = 0;
};

// Runs one page request (the message as the page sent it) for the document of `generation`.
base::Awaitable<std::expected<nlohmann::json, std::string>> handle_request(RequestPort& port,
                                                                           const base::AsyncMutex& lock,
                                                                           BrowserHost& host, nlohmann::json message,
                                                                           std::uint64_t generation);
// Closes every tab and forgets every presentation and download mark, then publishes.
base::Awaitable<void> reset_tabs(RequestPort& port, const base::AsyncMutex& lock, BrowserHost& host);

// ---- inspection ----

// The script module the program shares with the gateway's own browser tooling; its function is cut out of the
// text, never parsed.
extern const std::string_view inspection_text;
// The function's source between "String.raw`" and the last backtick after it; none when the text has no such part.
std::optional<std::string_view> inspection_function(std::string_view text);
// Shortest decimal that reads back as the same double, never with an exponent ("10", "12.5").
std::string plain_decimal(double value);
// The call of the inspection function at (x, y), or `invalid_coordinates_text` / `inspection_unavailable_text`.
std::expected<std::string, std::string> inspection_call(std::string_view text, double x, double y);

}  // namespace native_browser
