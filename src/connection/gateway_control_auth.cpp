#include "connection/gateway_control_auth.hpp"

#include <base/text.hpp>

#include "connection/connect_params.hpp"

namespace gateway_control_auth {

namespace {

using nlohmann::json;
using gateway_ws::CredentialKind;
using gateway_ws::SecretText;

std::unexpected<std::string> invalid_challenge() { return std::unexpected(std::string(kInvalidChallenge)); }

std::string_view method_of(CredentialKind kind) {
  switch (kind) {
    case CredentialKind::DeviceToken: return "device-token";
    case CredentialKind::Token: return "token";
    case CredentialKind::Password: return "password";
    case CredentialKind::None: break;
  }
  return {};
}

// The page side of the contract. It runs at document start, before the dashboard's own scripts, so the built-ins
// it relies on are taken before the page could replace them. The credential lives only in this closure and in the
// global the dashboard reads, and only in the top frame at the dashboard's own origin and base path.
constexpr std::string_view kScriptHead = R"JS((function (config) {
  'use strict';
  var win = window;
  var defineProperty = Object.defineProperty;
  var freeze = Object.freeze;
  var keys = Object.keys;
  var parse = JSON.parse;
  var toText = String;
  var PromiseType = Promise;
  var changed = 'The native dashboard document changed.';

  function documentMatches() {
    try {
      if (win.top !== win) return false;
      var location = win.location;
      if (location.origin !== config.origin) return false;
      var base = config.base;
      if (base === '') return true;
      var path = location.pathname;
      if (path === base) return true;
      return path.length > base.length && path.substring(0, base.length) === base && path.charAt(base.length) === '/';
    } catch (error) {
      return false;
    }
  }
  if (!documentMatches()) return;

  var documentToken = null;
  var release;
  var ready = new PromiseType(function (resolve) { release = resolve; });
  win.addEventListener('tarnwick:gateway-ready', function (event) {
    var detail = event && event.detail;
    documentToken = detail ? detail.token : undefined;
    release();
  });

  var shared = { gatewayUrl: config.gatewayUrl };
  var legacy = config.legacyAuth || {};
  var names = keys(legacy);
  for (var i = 0; i < names.length; i += 1) shared[names[i]] = legacy[names[i]];
  if (typeof legacy.password === 'string') shared.token = null;
  shared.nativeConnectAuth = true;
  defineProperty(win, '__TARNWICK_NATIVE_CONTROL_AUTH__', {
    value: freeze(shared), configurable: true, enumerable: false, writable: false
  });

  async function postMessage(raw) {
    var challenge = parse(raw);
    var id = challenge !== null && typeof challenge === 'object' ? challenge.id : undefined;
    try {
      await ready;
      if (!documentMatches()) throw changed;
      var token = documentToken;
      var internals = win.__ORMEL_DESKTOP_INTERNALS__;
      var answer = await internals.invoke('gateway_request', {
        message: { type: 'connectAuth', challenge: challenge },
        token: token
      });
      if (!documentMatches() || token !== documentToken) throw changed;
      return answer;
    } catch (error) {
      return { id: id, error: toText(error) };
    }
  }
  defineProperty(win, 'TarnwickNativeGatewayAuth', {
    value: freeze({ postMessage: postMessage }), configurable: true, enumerable: false, writable: false
  });
})()JS";

}  // namespace

// ---- the challenge ------------------------------------------------------------------------------------------------

std::expected<Challenge, std::string> Challenge::from_json(const json& value) {
  if (!value.is_object() || value.size() != 3) return invalid_challenge();
  const auto id = value.find("id");
  const auto nonce = value.find("nonce");
  const auto signed_at = value.find("signedAt");
  if (id == value.end() || nonce == value.end() || signed_at == value.end()) return invalid_challenge();
  if (!id->is_string() || !nonce->is_string()) return invalid_challenge();
  Challenge challenge;
  if (signed_at->is_number_unsigned()) {
    challenge.signed_at = signed_at->get<std::uint64_t>();
  } else if (signed_at->is_number_integer() && signed_at->get<std::int64_t>() >= 0) {
    challenge.signed_at = static_cast<std::uint64_t>(signed_at->get<std::int64_t>());
  } else {
    return invalid_challenge();
  }
  challenge.id = id->get<std::string>();
  challenge.nonce = nonce->get<std::string>();
  return challenge;
}

std::expected<void, std::string> Challenge::validate(const Challenge& challenge) {
  if (challenge.id.empty() || challenge.id.size() > kMaxChallengeId) return invalid_challenge();
  if (base::trim_white_space(challenge.nonce).empty()) return invalid_challenge();
  if (challenge.nonce.size() > kMaxChallengeNonce) return invalid_challenge();
  if (challenge.nonce.find('|') != std::string::npos) return invalid_challenge();
  if (challenge.signed_at < 1 || challenge.signed_at > kMaxSignedAt) return invalid_challenge();
  return {};
}

// ---- the session's credential -------------------------------------------------------------------------------------

std::optional<NativeControlSession> NativeControlSession::from_hello(
    const GatewayAuth& credential, const std::optional<std::string>& auth_method,
    const std::optional<std::vector<std::string>>& scopes, const std::optional<std::string>& issued_device_token) {
  const CredentialKind kind = credential.kind();
  std::optional<GatewayAuth> kept;
  if (kind == CredentialKind::None || (auth_method && *auth_method != method_of(kind))) {
    // The gateway accepted something other than what was presented: only the device token it issued can stand in.
    if (!issued_device_token) return std::nullopt;
    const auto trimmed = base::trim_white_space(*issued_device_token);
    if (trimmed.empty()) return std::nullopt;
    kept.emplace(GatewayAuth::DeviceToken{SecretText(trimmed)});
  } else {
    kept.emplace(credential);
  }
  if (!scopes) return std::nullopt;
  return NativeControlSession{std::move(*kept), *scopes};
}

std::optional<NativeControlSession> NativeControlSession::from_hello(const GatewayAuth& credential,
                                                                     const gateway_ws::ValidatedHello& hello) {
  return from_hello(credential, hello.auth_method, hello.granted_scopes, hello.device_token);
}

json NativeControlSession::legacy_auth() const {
  switch (credential.kind()) {
    case CredentialKind::Token: return json{{"token", std::string(credential.text())}};
    case CredentialKind::Password: return json{{"password", std::string(credential.text())}};
    default: return json::object();
  }
}

std::expected<GatewayAuth, std::string> NativeControlSession::current_auth(const GatewayDeviceIdentityStore& store,
                                                                           std::string_view gateway_url) const {
  switch (credential.kind()) {
    case CredentialKind::Token:
    case CredentialKind::Password: return credential;
    case CredentialKind::DeviceToken: {
      GatewayAuth stored = store.select_auth(gateway_url, std::nullopt, std::nullopt);
      if (stored.kind() != CredentialKind::DeviceToken) return std::unexpected(std::string(kGrantChanged));
      return stored;
    }
    case CredentialKind::None: break;
  }
  return std::unexpected(std::string(kNotAccepted));
}

// ---- the connect answer -------------------------------------------------------------------------------------------

std::expected<json, std::string> connect_auth(const GatewayDeviceIdentity& identity, const GatewayAuth& credential,
                                              std::span<const std::string> scopes, const Challenge& challenge) {
  auto auth = credential.json();
  if (credential.kind() == CredentialKind::None || !auth) return std::unexpected(std::string(kNotAccepted));
  auto device = identity.signed_device_with_scopes(credential, challenge.nonce, challenge.signed_at, scopes);
  if (!device) return std::unexpected(std::move(device.error()));
  json answer = json::object();
  answer["auth"] = std::move(*auth);
  answer["client"] = gateway_ws::client_block();
  answer["device"] = std::move(*device);
  answer["scopes"] = json(std::vector<std::string>(scopes.begin(), scopes.end()));
  return answer;
}

// ---- the dashboard and its script -------------------------------------------------------------------------------

std::expected<base::Url, std::string> dashboard_address(const base::Url& gateway) {
  static constexpr std::string_view kSentence = "Could not construct Gateway dashboard URL.";
  // The URL rules refuse moving between special and other schemes, and away from "file".
  if (!gateway.is_special() || gateway.scheme() == "file") return std::unexpected(std::string(kSentence));
  const std::string scheme = gateway.scheme() == "wss" ? "https" : "http";
  auto changed = base::Url::parse(scheme + gateway.href().substr(gateway.scheme().size()));
  if (!changed) return std::unexpected(std::string(kSentence));
  return std::move(*changed);
}

bool document_at_dashboard(const base::Url& document, const base::Url& dashboard) {
  if (document.scheme() != "http" && document.scheme() != "https") return false;
  const auto host = document.host();
  if (!host || host->empty() || document.has_credentials()) return false;
  if (!document.has_tuple_origin() || !dashboard.has_tuple_origin()) return false;
  if (document.origin() != dashboard.origin()) return false;
  std::string_view base = dashboard.pathname();
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.empty()) return true;
  std::string_view path = document.pathname();
  if (path == base) return true;
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

json script_configuration(const base::Url& dashboard, std::string_view gateway_url, const json& legacy_auth) {
  std::string_view base = dashboard.pathname();
  while (base.ends_with('/')) base.remove_suffix(1);
  json configuration = json::object();
  configuration["base"] = std::string(base);
  configuration["gatewayUrl"] = std::string(gateway_url);
  configuration["legacyAuth"] = legacy_auth.is_object() ? legacy_auth : json::object();
  configuration["origin"] = dashboard.origin();
  return configuration;
}

std::string initialization_script_with_legacy_auth(const base::Url& dashboard, std::string_view gateway_url,
                                                   const json& legacy_auth) {
  json configuration = script_configuration(dashboard, gateway_url, legacy_auth);
  // JSON is valid script source, so the values stay data whatever they hold; bytes that are not UTF-8 are replaced
  // instead of throwing.
  std::string text(kScriptHead);
  text += configuration.dump(-1, ' ', false, json::error_handler_t::replace);
  text += ");";
  // The copy of a token or password credential is not left behind in freed memory.
  for (auto& [key, value] : configuration["legacyAuth"].items()) {
    (void)key;
    if (value.is_string()) gateway_ws::wipe(value.get_ref<std::string&>());
  }
  return text;
}

}  // namespace gateway_control_auth
