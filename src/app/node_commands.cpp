/*
 * Connects the page's node, consent and build commands to the operations that carry them out. Each
 * body produces either ordered JSON or an error sentence, and one of two wrappers turns that into
 * the reply. Bodies that act on the running node go through with_state, which looks up the managed
 * controller first. The others go through plain and work from their arguments, the stored node
 * data or the version text alone. Results that can fail with a sentence mostly pass through
 * record_or_error, so success and failure leave by the same path.
 */
#include "app/node_commands.hpp"

#include <node_core/credentials.hpp>

#include "shell/desktop_state.hpp"

namespace desktop {

namespace {

using commands::BoundCall;
using native_node::NativeNodeState;

// Records go out as their writers built them, keys in their fixed order.
template <typename T>
std::expected<nlohmann::ordered_json, std::string> record_or_error(std::expected<T, std::string> result) {
  // The error text is moved out untouched, so the page receives the operation's own sentence.
  if (!result) return std::unexpected(std::move(result.error()));
  return result->to_json();
}

// Runs `body` with the managed node controller, or rejects with the framework's missing-state text.
template <typename F>
commands::Body with_state(F body) {
  // The state is looked up on each call, not at registration, so the commands may be registered
  // before the controller is managed. The lambda is not mutable, so `body` must be callable as
  // const.
  return [body = std::move(body)](BoundCall bound) {
    auto state = bound.call.managed<NativeNodeState>("state");
    if (!state) return bound.call.reject(std::move(state.error()));
    commands::reply_with(bound.call, body(**state, bound.args));
  };
}

// A body that needs nothing but its bound arguments.
template <typename F>
commands::Body plain(F body) {
  return [body = std::move(body)](BoundCall bound) { commands::reply_with(bound.call, body(bound.args)); };
}

}  // namespace

// The bodies outlive this call, so `host` and `version` are captured by copy. A reference to
// either parameter would dangle once registration returns.
void register_node_commands(commands::CommandSurface& surface, std::function<native_node::NodeHost()> host,
                            std::string version) {
  using Args = commands::BoundArgs;
  using Result = std::expected<nlohmann::ordered_json, std::string>;

  surface.set_body("build_info", plain([version](const Args&) -> Result {
                     return build_info_for(version).to_json();
                   }));
  surface.set_body("native_node_start", with_state([host](const NativeNodeState& state, const Args& args) -> Result {
                     // `config` is dereferenced without a test, so this body relies on the command
                     // surface having bound it as a NodeConfig.
                     return record_or_error(
                         native_node::start(state, host(), *args.get<node_core::NodeConfig>("config")));
                   }));
  surface.set_body("native_node_connect",
                   with_state([host](const NativeNodeState& state, const Args& args) -> Result {
                     std::optional<node_core::Endpoint> endpoint;
                     // An absent endpoint stays an empty optional, which lets native_node_connect
                     // tell "none given" from a given one.
                     if (const auto* given = args.get<node_core::Endpoint>("endpoint")) endpoint = *given;
                     return record_or_error(native_node::native_node_connect(state, host(), std::move(endpoint)));
                   }));
  surface.set_body("native_node_stop", with_state([](const NativeNodeState& state, const Args&) -> Result {
                     // The snapshot is taken after stop_inner returns, so the reply describes the
                     // node after the stop and not before it.
                     native_node::stop_inner(state);
                     return state.snapshot().to_json();
                   }));
  surface.set_body("native_node_status", with_state([](const NativeNodeState& state, const Args&) -> Result {
                     return state.snapshot().to_json();
                   }));
  surface.set_body("native_node_endpoint_get", plain([](const Args&) -> Result {
                     return node_core::endpoint_to_json(node_core::load_endpoint());
                   }));
  surface.set_body("native_node_endpoint_set", plain([](const Args& args) -> Result {
                     std::optional<node_core::Endpoint> endpoint;
                     if (const auto* given = args.get<node_core::Endpoint>("endpoint")) endpoint = *given;
                     // Endpoint and payload are both optional and are handed on as they came.
                     // Which combinations are acceptable is decided by native_node_endpoint_set,
                     // not here.
                     std::optional<std::string> payload;
                     if (const auto* given = args.get<std::string>("payload")) payload = *given;
                     auto saved = native_node::native_node_endpoint_set(std::move(endpoint), std::move(payload));
                     if (!saved) return std::unexpected(std::move(saved.error()));
                     // Answers with the endpoint the setter returned, not with the page's
                     // argument.
                     return node_core::endpoint_to_json(*saved);
                   }));
  surface.set_body("native_node_has_credential", plain([](const Args&) -> Result {
                     // Only a true or false leaves here; the credential's content is not part of
                     // the reply.
                     return nlohmann::ordered_json(node_core::load_device_credential().has_value());
                   }));
  // Two command names share one body, so both answer with the same identity record.
  for (const char* name : {"native_node_identity", "native_node_pairing_code"}) {
    surface.set_body(name, plain([](const Args&) -> Result { return record_or_error(node_core::identity_info()); }));
  }
  surface.set_body("native_consent_status", plain([](const Args&) -> Result {
                     return native_node::native_consent_status().to_json();
                   }));
  surface.set_body("native_consent_set", plain([](const Args& args) -> Result {
                     // Both arguments are dereferenced directly and must have been bound with
                     // exactly these types.
                     return record_or_error(native_node::native_consent_set(*args.get<std::string>("capability"),
                                                                            *args.get<bool>("granted")));
                   }));
  surface.set_body("native_consent_accept",
                   plain([](const Args&) -> Result { return record_or_error(native_node::native_consent_accept()); }));
  surface.set_body("native_consent_reset",
                   plain([](const Args&) -> Result { return record_or_error(native_node::native_consent_reset()); }));
  surface.set_body("native_consent_admitted_commands", plain([](const Args&) -> Result {
                     return nlohmann::ordered_json(native_node::native_consent_admitted_commands());
                   }));
}

}  // namespace desktop
