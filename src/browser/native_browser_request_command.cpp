/*
 * Takes one page message from authorisation to answer. `run_request` holds the order of the checks
 * and reaches the application only through the functions of a `RequestContext`;
 * `native_browser_request` fills that context from the bridge, the browser state and an opener,
 * then awaits it. The generation from the first authorisation travels with the call and is
 * compared again before a result leaves. An `open-link` message is settled here, while other
 * messages go on to `NativeBrowserState::handle`.
 */
#include "browser/native_browser_request_command.hpp"

#include <memory>

#include <app_framework/app.hpp>
#include <app_framework/opener.hpp>
#include <base/url.hpp>
#include <fmt/core.h>

#include "browser/native_browser.hpp"
#include "gateways/native_browser_bridge.hpp"
#include "shell/app_events.hpp"
#include "shell/commands.hpp"
#include "shell/message_request_command.hpp"

namespace native_browser_bridge {

namespace {

using Reply = std::expected<nlohmann::json, std::string>;

Reply refuse(std::string_view text) { return Reply(std::unexpect, std::string(text)); }

// The address of a well-formed external link in its normalised form.
std::optional<std::string> external_link(const nlohmann::json& message) {
  auto url = message.find("url");
  if (url == message.end() || !url->is_string()) return std::nullopt;
  auto parsed = base::Url::parse(url->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  bool allowed = desktop::app_events::external_browser_url_allowed(*parsed) || parsed->scheme() == "mailto" ||
                 parsed->scheme() == "tel";
  if (!allowed) return std::nullopt;
  // The message itself must carry the target "external"; a missing or different target ends like a
  // bad address, so the page gets `invalid_link_text` for both.
  auto target = message.find("target");
  if (target == message.end() || !target->is_string() || target->get_ref<const std::string&>() != "external") {
    return std::nullopt;
  }
  return parsed->href();
}

// A message that is no object, or has no string `type`, counts as "not a link" and goes on to the
// request handler's decoder.
bool is_open_link(const nlohmann::json& message) {
  if (!message.is_object()) return false;
  auto type = message.find("type");
  return type != message.end() && type->is_string() && type->get_ref<const std::string&>() == "open-link";
}

}  // namespace

base::Awaitable<Reply> run_request(RequestContext context, nlohmann::json message) {
  auto generation = context.authorize();
  if (!generation) co_return refuse(browser_unavailable_text);
  Reply result;
  if (is_open_link(message)) {
    auto address = external_link(message);
    if (!address) co_return refuse(invalid_link_text);
    // This check has to come before the opening: a link handed to the desktop cannot be taken back
    // by the comparison at the end.
    if (!context.request_is_current(*generation)) co_return refuse(native_browser::document_changed_text);
    if (auto opened = context.open_url(*address); !opened) {
      result = Reply(std::unexpect, fmt::format(fmt::runtime(open_link_failed_text), opened.error()));
    } else {
      result = nlohmann::json{{"ok", true}};
    }
  } else {
    auto op = context.handle(std::move(message), *generation);
    result = co_await std::move(op);
  }
  // Whatever was done, a document that is no longer the one that asked gets no success from it.
  auto again = context.authorize();
  // Errors are replaced too: a call that began under generation 7 and ends under 8 answers
  // `document_changed_text`, whatever `result` holds.
  if (!again || *again != *generation) co_return refuse(native_browser::document_changed_text);
  co_return result;
}

base::Awaitable<Reply> native_browser_request(app_framework::App& app, std::string webview, nlohmann::json message,
                                              std::string token) {
  auto bridge = managed(app);
  auto browser = app.try_state<std::shared_ptr<native_browser::NativeBrowserState>>();
  // The copied pointer keeps the browser state alive during the call. Without a managed state it
  // is null, and only messages that need `handle` are refused for it.
  std::shared_ptr<native_browser::NativeBrowserState> state = browser != nullptr ? *browser : nullptr;
  RequestContext context;
  context.authorize = [&app, bridge, webview, token]() -> std::optional<std::uint64_t> {
    if (!bridge) return std::nullopt;
    auto document = bridge->authorize(app, webview, token);
    if (!document) return std::nullopt;
    return document->generation;
  };
  context.request_is_current = [&app](std::uint64_t generation) { return request_is_current(app, generation); };
  // The lambda is itself a coroutine, so `state` is read from the closure, not from the
  // coroutine's frame. The closure lives in `context.handle`, which `run_request` holds until the
  // awaited call has ended.
  context.handle = [state](nlohmann::json request, std::uint64_t generation) -> base::Awaitable<Reply> {
    if (!state) co_return refuse(browser_unavailable_text);
    auto op = state->handle(std::move(request), generation);
    auto reply = co_await std::move(op);
    co_return reply;
  };
  context.open_url = [&app](const std::string& address) -> std::expected<void, std::string> {
    // A test may manage an opener of its own; the program hands links to the desktop.
    std::shared_ptr<app_framework::Opener> opener;
    if (auto* managed_opener = app.try_state<std::shared_ptr<app_framework::Opener>>()) opener = *managed_opener;
    if (!opener) {
      // Made at the first link that finds no managed opener, then shared by later calls.
      static const std::shared_ptr<app_framework::Opener> system = app_framework::make_system_opener();
      opener = system;
    }
    auto opened = opener->open_url(address);
    if (!opened) return std::unexpected(opened.error().message);
    return {};
  };
  auto op = run_request(std::move(context), std::move(message));
  auto reply = co_await std::move(op);
  co_return reply;
}

}  // namespace native_browser_bridge

namespace native_browser {

void install_request_command(app_framework::App& app, desktop::commands::CommandSurface& surface) {
  desktop::commands::set_message_request_body(surface, app, "native_browser_request",
                                              &native_browser_bridge::native_browser_request);
}

}  // namespace native_browser
