// The body of a page command that carries a request message and its page token: the request runs as a task on the
// program's runtime and its result is the answer.
#pragma once

#include <string>
#include <utility>

#include <app_framework/app.hpp>
#include <base/async.hpp>
#include <nlohmann/json.hpp>

#include "shell/commands.hpp"

namespace desktop::commands {

// `request(app, caller's web view label, message, token)` gives an awaitable of std::expected<JSON, sentence>; a
// missing argument reaches it as null or "".
template <class Request>
void set_message_request_body(CommandSurface& surface, app_framework::App& app, std::string_view command,
                              Request request) {
  surface.set_body(command, [&app, request](BoundCall bound) {
    app.runtime().spawn([&app, request, bound = std::move(bound)]() mutable -> base::Awaitable<void> {
      const auto* message = bound.args.get<nlohmann::json>("message");
      const auto* token = bound.args.get<std::string>("token");
      auto pending = request(app, std::string(bound.call.caller().webview),
                             message != nullptr ? *message : nlohmann::json(),
                             token != nullptr ? *token : std::string());
      auto reply = co_await std::move(pending);
      if (!reply) {
        reply_with(bound.call, std::unexpected(std::move(reply.error())));
      } else {
        reply_with(bound.call, nlohmann::ordered_json(std::move(*reply)));
      }
    });
  });
}

}  // namespace desktop::commands
