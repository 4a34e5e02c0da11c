/*
 * Builds the parameters a node connects with, decodes the invocation events it then receives, and
 * sends results back over the same transport. Options are adjusted by for_protocol, signed by
 * finalize_identity once a nonce is known, and written out by to_params; the signature covers
 * client fields, so that order matters. A NodeSession then pulls transport events, passes the
 * invoke events to their parsers, and reports an outcome through complete_invocation. Session
 * failures travel as ClientError values inside std::expected, with malformed payloads becoming the
 * InvalidFrame kind. The session's coroutines copy the shared transport pointer before they
 * suspend.
 */
#include "node_host/node.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <type_traits>

#include "base/json_compact.hpp"
#include "base/json_record.hpp"

namespace node_host::node {

// ---------------------------------------------------------------------------------------------------------------
// Errors.

ClientError ClientError::identity(identity::IdentityError error) {
    // The text stays empty here; to_string() takes the wording from identity_ when it is asked
    // for.
    ClientError out(Kind::Identity, {});
    out.identity_ = std::move(error);
    return out;
}

ClientError ClientError::rejected(Rejection rejection) {
    // The message is copied into the text before the next line moves the rejection away; swapping
    // the two would read a moved-from string.
    ClientError out(Kind::Rejected, rejection.message);
    out.rejection_ = std::move(rejection);
    return out;
}

ClientError ClientError::lagged(std::uint64_t count) {
    ClientError out(Kind::Lagged, {});
    out.count_ = count;
    return out;
}

// Renders the kind with whatever detail its factory stored: text_ for most kinds, count_ for
// Lagged, and the optional identity_ or rejection_ for theirs. Both optionals are tested before
// use, so an error without its detail object still prints.
std::string ClientError::to_string() const {
    switch (kind_) {
        case Kind::InvalidUrl: return fmt::format("invalid Gateway URL: {}", text_);
        case Kind::InsecurePlaintext:
            return "plaintext WebSocket is allowed only for trusted local or private Gateways";
        case Kind::Connect: return fmt::format("Gateway connection failed: {}", text_);
        case Kind::Tls: return fmt::format("Gateway TLS validation failed: {}", text_);
        case Kind::ConnectTimeout: return "Gateway connection timed out";
        case Kind::ChallengeTimeout: return "Gateway connect challenge timed out";
        case Kind::InvalidChallenge: return fmt::format("Gateway connect challenge was invalid: {}", text_);
        case Kind::ConnectParams: return fmt::format("connect parameter callback failed: {}", text_);
        case Kind::Identity:
            return fmt::format("node identity failed: {}", identity_ ? identity_->message() : std::string());
        case Kind::Rejected:
            return rejection_ ? fmt::format("Gateway rejected {}: {}: {}", rejection_->method, rejection_->code,
                                            rejection_->message)
                              : fmt::format("Gateway rejected {}: {}: {}", "", "", text_);
        case Kind::RequestTimeout: return fmt::format("Gateway request timed out: {}", text_);
        case Kind::WriteTimeout: return fmt::format("Gateway write timed out: {}", text_);
        case Kind::Closed: return fmt::format("Gateway session is closed: {}", text_);
        case Kind::InvalidFrame: return fmt::format("Gateway frame was invalid: {}", text_);
        case Kind::Lagged: return fmt::format("event consumer fell behind by {} events", count_);
        case Kind::NotActivated: return "the embedding did not activate this node connection";
    }
    return {};
}

// The views point at string literals, so callers may keep them for as long as they like. The
// switch has no default, which lets compiler warnings point out a newly added kind; a value
// outside the enum falls through to "Unknown".
std::string_view kind_name(ClientError::Kind kind) noexcept {
    using K = ClientError::Kind;
    switch (kind) {
        case K::InvalidUrl: return "InvalidUrl";
        case K::InsecurePlaintext: return "InsecurePlaintext";
        case K::Connect: return "Connect";
        case K::Tls: return "Tls";
        case K::ConnectTimeout: return "ConnectTimeout";
        case K::ChallengeTimeout: return "ChallengeTimeout";
        case K::InvalidChallenge: return "InvalidChallenge";
        case K::ConnectParams: return "ConnectParams";
        case K::Identity: return "Identity";
        case K::Rejected: return "Rejected";
        case K::RequestTimeout: return "RequestTimeout";
        case K::WriteTimeout: return "WriteTimeout";
        case K::Closed: return "Closed";
        case K::InvalidFrame: return "InvalidFrame";
        case K::Lagged: return "Lagged";
        case K::NotActivated: return "NotActivated";
    }
    return "Unknown";
}

// Prints the kind around the message, for example "Lagged(event consumer fell behind by 3
// events)".
std::ostream& operator<<(std::ostream& out, const ClientError& error) {
    return out << kind_name(error.kind()) << "(" << error.to_string() << ")";
}

// Translates the client library's error into this namespace's own type so that callers deal with
// one set of kinds. Details are carried over where the target kind has room for them. Two source
// kinds have no counterpart and are folded: InvalidHeader into InvalidUrl, and DispatchRejected
// into Closed.
ClientError map_gateway_error(const gateway_client::session::ClientError& error) {
    using G = gateway_client::session::ClientError::Kind;
    switch (error.kind()) {
        case G::InvalidUrl: return ClientError::invalid_url(error.text());
        case G::InvalidHeader: return ClientError::invalid_url(error.text());
        case G::InsecurePlaintext: return ClientError::insecure_plaintext();
        case G::Connect: return ClientError::connect(error.text());
        case G::Tls: return ClientError::tls(error.text());
        case G::ConnectTimeout: return ClientError::connect_timeout();
        case G::ChallengeTimeout: return ClientError::challenge_timeout();
        case G::InvalidChallenge: return ClientError::invalid_challenge(error.text());
        case G::ConnectParams: return ClientError::connect_params(error.text());
        case G::Rejected:
            if (const auto* rejection = error.rejection()) return ClientError::rejected(*rejection);
            {
                // A rejection without its structured detail still has to map to Rejected, so one
                // is built around the text alone; method and code keep their defaults.
                Rejection rejection;
                rejection.message = error.text();
                return ClientError::rejected(std::move(rejection));
            }
        case G::RequestTimeout: return ClientError::request_timeout(error.text());
        // The node never sends guarded requests; should one be refused, the request did not go out, which a
        // caller treats like a closed session.
        case G::DispatchRejected: return ClientError::closed(error.text());
        case G::WriteTimeout: return ClientError::write_timeout(error.text());
        case G::Closed: return ClientError::closed(error.text());
        case G::InvalidFrame: return ClientError::invalid_frame(error.text());
        case G::Lagged: return ClientError::lagged(error.lagged_count());
    }
    // Reached only for a value outside the cases above; the full rendered message is kept because
    // it is unknown which detail such an error carries.
    return ClientError::invalid_frame(error.to_string());
}

// ---------------------------------------------------------------------------------------------------------------
// Connect options.

Json ClientInfo::to_json() const {
    // Unset optionals are left out of the object instead of being written as null. The id and mode
    // come from constants, so an embedding cannot change them through this struct.
    Json out = Json::object();
    if (device_family) out["deviceFamily"] = *device_family;
    if (display_name) out["displayName"] = *display_name;
    out["id"] = kClientId;
    if (instance_id) out["instanceId"] = *instance_id;
    out["mode"] = kClientMode;
    out["platform"] = platform;
    out["version"] = version;
    return out;
}

Json ConnectAuth::to_json() const {
    Json out = Json::object();
    if (bootstrap_token) out["bootstrapToken"] = *bootstrap_token;
    if (device_token) out["deviceToken"] = *device_token;
    if (password) out["password"] = *password;
    if (token) out["token"] = *token;
    return out;
}

// Picks the one credential that goes into the identity signature, by presence and in the order
// token, device token, bootstrap token. With a device token and a bootstrap token both set, the
// device token is signed, although to_json() sends both. A password is never signed: with a
// password alone the result is empty.
std::optional<std::string> ConnectAuth::signed_token() const {
    if (token) return token;
    if (device_token) return device_token;
    return bootstrap_token;
}

NodeConnectOptions::NodeConnectOptions(std::string version, std::string platform) {
    client.version = std::move(version);
    client.platform = std::move(platform);
}

// Records a declaration only. Declared capabilities and commands reach the connect parameters when
// finalize_identity() copies them over, and that happens only for activated options.
NodeConnectOptions& NodeConnectOptions::capability(std::string name) {
    declared_caps.push_back(std::move(name));
    return *this;
}

NodeConnectOptions& NodeConnectOptions::command(std::string name) {
    declared_commands.push_back(std::move(name));
    return *this;
}

NodeConnectOptions& NodeConnectOptions::auth(ConnectAuth credentials) {
    connect_auth = std::move(credentials);
    return *this;
}

NodeConnectOptions& NodeConnectOptions::identity(identity::NodeIdentity identity_value) {
    node_identity = std::move(identity_value);
    // A proof made by an earlier identity must not be sent alongside the new one, so it is dropped
    // until finalize_identity() signs again.
    device.reset();
    return *this;
}

// Pins the range to a single version by setting both ends equal. Choosing 3 also rewrites the
// client for that protocol: "macos" becomes "darwin" and the device family is removed. A later
// call with true does not bring those values back, so start from an unchanged copy when trying
// both. Call this before finalize_identity(), which signs the platform and family as they stand.
NodeConnectOptions& NodeConnectOptions::for_protocol(bool use_protocol_4) {
    if (use_protocol_4) {
        min_protocol = 4;
        max_protocol = 4;
    } else {
        min_protocol = 3;
        max_protocol = 3;
        client.platform = legacy_node_platform(client.platform);
        client.device_family.reset();
    }
    return *this;
}

// Works on a copy, so the original options keep their identity and can be finalized again with
// another nonce, for instance on a reconnect. The returned copy carries the signed device proof in
// place of the identity. When signing fails, only the error comes back and the original is
// unchanged.
std::expected<NodeConnectOptions, identity::IdentityError> NodeConnectOptions::finalize_identity(
    std::string_view nonce, std::uint64_t signed_at) const& {
    NodeConnectOptions out = *this;
    // Without activation the declared lists are not copied, and caps, commands and permissions
    // stay as they were set.
    if (out.activated) {
        out.caps = out.declared_caps;
        out.commands = out.declared_commands;
        out.permissions = out.declared_permissions;
    }
    // Having no identity is not an error: the options are returned unsigned, with any device proof
    // that was already present.
    if (!out.node_identity) return out;
    // The signing identity is moved out of the copy and the optional is then reset, since a
    // moved-from optional still counts as set.
    identity::NodeIdentity signer = std::move(*out.node_identity);
    out.node_identity.reset();
    // Owns the chosen credential for the duration of the call below; token_view only points into
    // it.
    std::optional<std::string> token;
    if (out.connect_auth) token = out.connect_auth->signed_token();
    std::optional<std::string_view> family;
    if (out.client.device_family) family = *out.client.device_family;
    std::optional<std::string_view> token_view;
    if (token) token_view = *token;
    // Platform, family and token are read from the same copy that is returned, so what is signed
    // matches what to_params() later writes. Changing any of them afterwards would leave a proof
    // for different values.
    auto proof = signer.sign_connect_at(nonce, out.client.platform, family, token_view, signed_at);
    if (!proof) return std::unexpected(std::move(proof.error()));
    out.device = std::move(*proof);
    return out;
}

// Assembles the connect request's parameters from the finalized options. Empty caps, commands and
// permissions are omitted, whereas scopes is written even when empty. Calling this before
// finalize_identity() would leave out a fresh device proof and the declared lists.
std::expected<Json, std::string> NodeConnectOptions::to_params() const {
    Json out = Json::object();
    if (connect_auth) out["auth"] = connect_auth->to_json();
    if (!caps.empty()) out["caps"] = caps;
    out["client"] = client.to_json();
    if (!commands.empty()) out["commands"] = commands;
    if (device) out["device"] = device->to_json();
    if (locale) out["locale"] = *locale;
    out["maxProtocol"] = max_protocol;
    out["minProtocol"] = min_protocol;
    if (path_env) out["pathEnv"] = *path_env;
    if (!permissions.empty()) out["permissions"] = permissions;
    out["role"] = kRole;
    out["scopes"] = scopes;
    if (user_agent) out["userAgent"] = *user_agent;
    try {
        // The text goes out later; a value the writer cannot write must fail here, with its message.
        (void)out.dump();
    } catch (const Json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    return out;
}

// Maps the two platform names that protocol 3 spells differently; other names pass through
// unchanged, so applying it twice gives the same result.
std::string legacy_node_platform(std::string_view platform) {
    if (platform == "macos") return "darwin";
    if (platform == "windows") return "win32";
    return std::string(platform);
}

// ---------------------------------------------------------------------------------------------------------------
// Invocation protocol.

namespace {

namespace bj = base::json;

// The expected-type wording placed in wrong-type and wrong-length messages by the parsers below.
constexpr std::string_view kPayloadStruct = "struct Payload";

ClientError frame_error(std::string text) { return ClientError::invalid_frame(std::move(text)); }

// Prefixes the reader's message with the event name, giving "invalid node.invoke.input: " followed
// by the reason, so the log shows which event was malformed.
ClientError decode_error(std::string_view what, const bj::JsonError& error) {
    return frame_error(fmt::format("invalid {}: {}", what, error.message));
}

// Type check of one member as the record reader reads it; the value itself is taken afterwards. A text that is
// one is not copied to find that out.
template <class T>
std::optional<bj::JsonError> check_type(const Json& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string()) return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (value.is_string() || value.is_null()) return std::nullopt;
    }
    // Texts of the wrong type also arrive here, because the reader supplies the exact error
    // wording. The shortcuts above may therefore accept only what the reader itself would accept.
    auto read = bj::read_as<T>(value);
    if (!read) return std::move(read.error());
    return std::nullopt;
}

// The positional form of a record: elements in declared order, a short array fails at the first missing
// element, a long one after all fields were read.
template <class Check>
std::optional<bj::JsonError> check_positional(const Json& array, std::size_t fields, Check&& check) {
    // Type errors in the elements that exist win over a wrong length. With 4 fields and 2
    // elements, both elements are checked first and the failure then reports length 2; with 5
    // elements, all four fields are checked before length 5 is refused. A caller that gets no
    // error may index every field without further checks.
    for (std::size_t i = 0; i < fields; ++i) {
        if (i >= array.size()) {
            return bj::invalid_length(i, fmt::format("{} with {} elements", kPayloadStruct, fields));
        }
        if (auto error = check(i, array[i])) return error;
    }
    if (array.size() > fields) return bj::invalid_length(array.size(), "fewer elements in array");
    return std::nullopt;
}

}  // namespace

// Passes the value through unchanged so that the check can sit inline where a result is being
// built.
std::expected<std::string, ClientError> require_non_empty_result_field(std::string_view label, std::string value) {
    if (value.empty()) return std::unexpected(frame_error(fmt::format("{} must not be empty", label)));
    return value;
}

// Consumes the payload and returns a fully checked request. The first failure wins, in this order:
// not an object, a member of the wrong type, a missing required member, direct params, unparsable
// paramsJSON, then empty texts. Unlike the input and cancel parsers, it does not accept the
// positional array form.
std::expected<NodeInvocation, ClientError> parse_invocation(Json payload,
                                                            std::optional<Clock::time_point> received_at) {
    constexpr std::string_view what = "node.invoke.request";
    if (!payload.is_object()) return std::unexpected(decode_error(what, bj::invalid_type(payload, kPayloadStruct)));

    // Members are read in the object's order; absent required members are reported afterwards, in declared order.
    // Each member read is kept at hand for taking its value below.
    enum Member { kId, kNodeId, kCommand, kIdempotencyKey, kParamsJson, kSessionKey, kTimeoutMs, kMembers };
    static constexpr std::array<std::string_view, kMembers> names = {
        "id", "nodeId", "command", "idempotencyKey", "paramsJSON", "sessionKey", "timeoutMs"};
    // Pointers into payload, with null meaning absent. They stay valid because the object gains
    // and loses no members from here on.
    std::array<Json*, kMembers> found{};
    bool direct_params = false;
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        const std::string& key = it.key();
        if (key == "params") {
            // Only noted for now, so that type errors and missing members are reported ahead of
            // it. The key counts whatever its value, null included.
            direct_params = true;
            continue;
        }
        const auto at = std::find(names.begin(), names.end(), key);
        // Unknown members are skipped, so a Gateway may add fields without breaking this node.
        if (at == names.end()) continue;
        const auto member = static_cast<std::size_t>(at - names.begin());
        found[member] = &*it;
        std::optional<bj::JsonError> error;
        // For example, "sessionKey" is at index 5: past kIdempotencyKey at 3 but not past
        // kSessionKey, so a string or null is accepted. An idempotencyKey may be absent, yet when
        // present it must be a string.
        if (member <= kIdempotencyKey) {
            error = check_type<std::string>(*it);
        } else if (member <= kSessionKey) {
            error = check_type<std::optional<std::string>>(*it);
        } else {
            error = check_type<std::uint64_t>(*it);
        }
        if (error) return std::unexpected(decode_error(what, *error));
    }
    // Only these three are required. The remaining members stay optional and keep their defaults
    // when absent.
    for (const Member member : {kId, kNodeId, kCommand}) {
        if (found[member] == nullptr) return std::unexpected(decode_error(what, bj::missing_field(names[member])));
    }
    if (direct_params) {
        return std::unexpected(frame_error("invalid node.invoke.request: direct params are unsupported; use paramsJSON"));
    }

    // The payload is ours: its texts move over instead of being copied.
    const auto take = [](Json* value) { return std::move(value->get_ref<std::string&>()); };
    // Folds absent and null into the same empty optional.
    const auto text_of = [&](Member member) -> std::optional<std::string> {
        if (found[member] == nullptr || !found[member]->is_string()) return std::nullopt;
        return take(found[member]);
    };
    NodeInvocation invocation;
    invocation.id = take(found[kId]);
    invocation.node_id = take(found[kNodeId]);
    invocation.command = take(found[kCommand]);
    invocation.raw_params = text_of(kParamsJson);
    if (found[kTimeoutMs] != nullptr) invocation.timeout_ms = found[kTimeoutMs]->get<std::uint64_t>();
    invocation.idempotency_key = text_of(kIdempotencyKey);
    invocation.session_key = text_of(kSessionKey);

    // Params stay JSON null when no paramsJSON came. A paramsJSON holding the text "null" gives
    // the same value, and raw_params tells the two apart.
    invocation.params = nullptr;
    if (invocation.raw_params) {
        // Like the gateway's own JSON values: a repeated key keeps its last value.
        bj::ParseOptions options;
        options.refuse_duplicate_keys = false;
        auto parsed = bj::parse(*invocation.raw_params, options);
        if (!parsed) {
            return std::unexpected(frame_error(fmt::format("invalid invocation paramsJSON: {}", parsed.error().message)));
        }
        invocation.params = std::move(*parsed);
    }
    // Counts the bytes of the text as received, not the parsed value.
    invocation.raw_params_size = invocation.raw_params ? invocation.raw_params->size() : 0;

    if (invocation.id.empty()) return std::unexpected(frame_error("invocation id must not be empty"));
    if (invocation.node_id.empty()) return std::unexpected(frame_error("invocation node id must not be empty"));
    if (invocation.command.empty()) return std::unexpected(frame_error("invocation command must not be empty"));
    // Optional texts may be absent, but once present they must not be empty.
    if (invocation.idempotency_key && invocation.idempotency_key->empty()) {
        return std::unexpected(frame_error("invocation idempotency key must not be empty"));
    }
    if (invocation.session_key && invocation.session_key->empty()) {
        return std::unexpected(frame_error("invocation session key must not be empty"));
    }
    invocation.received_at = received_at;
    return invocation;
}

// Accepts a record either as an object or as an array in declared order. The object form is
// strict: an unknown key is an error here, whereas the request and cancel parsers ignore one.
// Values are copied, since the payload belongs to the caller.
std::expected<InvocationInput, ClientError> parse_invocation_input(const Json& payload) {
    constexpr std::string_view what = "node.invoke.input";
    // Serves as the list of allowed keys, the list of required keys and the positional order, so
    // reordering it changes how arrays are read.
    static constexpr std::string_view fields[] = {"id", "nodeId", "seq", "payloadJSON"};
    auto check_field = [](std::string_view key, const Json& value) -> std::optional<bj::JsonError> {
        if (key == "seq") return check_type<std::uint64_t>(value);
        return check_type<std::string>(value);
    };

    InvocationInput input;
    if (payload.is_object()) {
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (std::find(std::begin(fields), std::end(fields), it.key()) == std::end(fields)) {
                return std::unexpected(decode_error(what, bj::unknown_field(it.key(), fields)));
            }
            if (auto error = check_field(it.key(), *it)) return std::unexpected(decode_error(what, *error));
        }
        for (std::string_view key : fields) {
            if (!payload.contains(key)) return std::unexpected(decode_error(what, bj::missing_field(key)));
        }
        // Indexing a const object with a missing key is undefined behaviour, so these reads depend
        // on the presence loop above.
        input.id = payload["id"].get<std::string>();
        input.node_id = payload["nodeId"].get<std::string>();
        input.seq = payload["seq"].get<std::uint64_t>();
        input.payload = payload["payloadJSON"].get<std::string>();
    } else if (payload.is_array()) {
        auto error = check_positional(payload, 4, [&](std::size_t i, const Json& value) {
            return check_field(fields[i], value);
        });
        if (error) return std::unexpected(decode_error(what, *error));
        input.id = payload[0].get<std::string>();
        input.node_id = payload[1].get<std::string>();
        input.seq = payload[2].get<std::uint64_t>();
        input.payload = payload[3].get<std::string>();
    } else {
        return std::unexpected(decode_error(what, bj::invalid_type(payload, kPayloadStruct)));
    }

    // Measured in bytes of the still encoded text, and a payload exactly at the limit passes. The
    // text is not parsed as JSON here, and an empty one is allowed.
    if (input.payload.size() > kMaxInputPayloadBytes) {
        return std::unexpected(frame_error("node.invoke.input payloadJSON exceeds 16 KiB"));
    }
    if (input.id.empty()) return std::unexpected(frame_error("input invocation id must not be empty"));
    if (input.node_id.empty()) return std::unexpected(frame_error("input invocation node id must not be empty"));
    return input;
}

// Reads a cancel notice from either record form. Extra object keys are ignored, but an array must
// have exactly two elements: the invocation id, then the node id.
std::expected<InvocationCancel, ClientError> parse_invocation_cancel(const Json& payload) {
    constexpr std::string_view what = "node.invoke.cancel";
    InvocationCancel cancel;
    if (payload.is_object()) {
        for (auto it = payload.begin(); it != payload.end(); ++it) {
            if (it.key() != "invokeId" && it.key() != "nodeId") continue;
            if (auto error = check_type<std::string>(*it)) return std::unexpected(decode_error(what, *error));
        }
        for (std::string_view key : {"invokeId", "nodeId"}) {
            if (!payload.contains(key)) return std::unexpected(decode_error(what, bj::missing_field(key)));
        }
        cancel.invoke_id = payload["invokeId"].get<std::string>();
        cancel.node_id = payload["nodeId"].get<std::string>();
    } else if (payload.is_array()) {
        auto error = check_positional(payload, 2, [](std::size_t, const Json& value) {
            return check_type<std::string>(value);
        });
        if (error) return std::unexpected(decode_error(what, *error));
        cancel.invoke_id = payload[0].get<std::string>();
        cancel.node_id = payload[1].get<std::string>();
    } else {
        return std::unexpected(decode_error(what, bj::invalid_type(payload, kPayloadStruct)));
    }
    if (cancel.invoke_id.empty()) return std::unexpected(frame_error("cancelled invocation id must not be empty"));
    if (cancel.node_id.empty()) return std::unexpected(frame_error("cancelled invocation node id must not be empty"));
    return cancel;
}

// Builds the answer as a JSON object that echoes the request's id and node id, by which the result
// is matched to its request. A failure needs a non-empty code and message, with the code checked
// first; if either is empty the caller gets an error and complete_invocation() sends nothing.
std::expected<Json, ClientError> invocation_result_params(const NodeInvocation& invocation,
                                                          InvocationResult result) {
    Json out = Json::object();
    out["id"] = invocation.id;
    out["nodeId"] = invocation.node_id;
    if (result.ok()) {
        out["ok"] = true;
        out["payload"] = result.release_payload();
        return out;
    }
    auto code = require_non_empty_result_field("error code", result.code());
    if (!code) return std::unexpected(std::move(code.error()));
    auto message = require_non_empty_result_field("error message", result.message());
    if (!message) return std::unexpected(std::move(message.error()));
    out["ok"] = false;
    out["error"] = Json{{"code", std::move(*code)}, {"message", std::move(*message)}};
    return out;
}

// Writes the same success object as invocation_result_params(), but from a payload that is already
// JSON text, which spares parsing and writing it again. Id "a", node "b" and payload 1 give
// {"id":"a","nodeId":"b","ok":true,"payload":1}. The payload text is inserted as it is, so it must
// be one complete JSON value.
std::string invocation_success_text(const NodeInvocation& invocation, std::string_view payload_text) {
    // The keys in ascending order, as every object goes out, around the payload's text.
    std::string text;
    // The fixed pieces take 38 bytes and the quotes around the two ids 4 more, so 48 leaves 6 to
    // spare. Ids that need escaping may still make the string grow.
    text.reserve(payload_text.size() + invocation.id.size() + invocation.node_id.size() + 48);
    text = "{\"id\":";
    base::json::append_compact_string(text, invocation.id);
    text += ",\"nodeId\":";
    base::json::append_compact_string(text, invocation.node_id);
    text += ",\"ok\":true,\"payload\":";
    text += payload_text;
    text += '}';
    return text;
}

// Numbering is up to the caller: seq is written as given and no counter is kept here.
Json invocation_progress_params(std::string_view invoke_id, std::string_view node_id, std::uint64_t seq,
                                std::string_view chunk) {
    Json out = Json::object();
    out["chunk"] = chunk;
    out["invokeId"] = invoke_id;
    out["nodeId"] = node_id;
    out["seq"] = seq;
    return out;
}

std::ostream& operator<<(std::ostream& out, const InvocationResult& result) {
    if (result.ok()) return out << "success(" << result.payload().dump() << ")";
    return out << "failure(" << result.code() << ", " << result.message() << ")";
}

// ---------------------------------------------------------------------------------------------------------------
// Session.

NodeSession::NodeSession(std::shared_ptr<SessionTransport> transport, std::set<std::string> advertised_commands,
                         bool activated)
    : transport_(std::move(transport)),
      advertised_(std::make_shared<const std::set<std::string>>(std::move(advertised_commands))),
      token_(std::make_shared<SessionToken>()),
      activated_(activated) {}

// Bridges from ready-made text to request() by parsing it back into a value. Text that does not
// parse fails before any request is made. Both strings are taken by value so that they live in the
// coroutine frame across suspension.
Awaitable<std::expected<Json, ClientError>> SessionTransport::request_text(std::string method,
                                                                          std::string params_text) {
    bj::ParseOptions options;
    options.refuse_duplicate_keys = false;
    auto params = bj::parse(params_text, options);
    if (!params) {
        co_return std::unexpected(frame_error(fmt::format("invalid request parameters: {}", params.error().message)));
    }
    co_return co_await request(std::move(method), std::move(*params));
}

Awaitable<std::expected<Json, ClientError>> NodeSession::request(std::string method, Json params) const {
    // The local copy keeps the transport alive while the request is pending, even if the session
    // object is destroyed meanwhile. After this line the coroutine no longer touches the session.
    auto transport = transport_;
    co_return co_await transport->request(std::move(method), std::move(params));
}

// Looks up auth.deviceToken in the hello payload. A missing, wrongly typed or empty token all give
// an empty optional, so callers need no separate check for an empty string.
std::optional<std::string> NodeSession::issued_device_token() const {
    const Json& hello_payload = transport_->hello();
    if (!hello_payload.is_object()) return std::nullopt;
    auto auth = hello_payload.find("auth");
    if (auth == hello_payload.end() || !auth->is_object()) return std::nullopt;
    auto token = auth->find("deviceToken");
    if (token == auth->end() || !token->is_string()) return std::nullopt;
    auto text = token->get<std::string>();
    if (text.empty()) return std::nullopt;
    return text;
}

// Waits until the next invoke event arrives and returns it decoded; events with other names are
// consumed and dropped. A malformed invoke event ends this call with an error, but it has already
// been taken from the transport, so another call moves on to the one after it.
Awaitable<std::expected<NodeSessionEvent, ClientError>> NodeSession::next_node_event() const {
    if (!activated_) co_return std::unexpected(ClientError::not_activated());
    auto transport = transport_;
    for (;;) {
        auto event = co_await transport->next_event();
        if (!event) co_return std::unexpected(std::move(event.error()));
        if (event->event == kInvokeRequestEvent) {
            // The arrival time is taken before parsing starts, so decoding a large request counts
            // towards the time since it was received. The payload is moved because the parser
            // takes its texts out of it.
            auto invocation = parse_invocation(std::move(event->payload), Clock::now());
            if (!invocation) co_return std::unexpected(std::move(invocation.error()));
            co_return NodeSessionEvent(std::move(*invocation));
        }
        if (event->event == kInvokeInputEvent) {
            auto input = parse_invocation_input(event->payload);
            if (!input) co_return std::unexpected(std::move(input.error()));
            co_return NodeSessionEvent(std::move(*input));
        }
        if (event->event == kInvokeCancelEvent) {
            auto cancel = parse_invocation_cancel(event->payload);
            if (!cancel) co_return std::unexpected(std::move(cancel.error()));
            co_return NodeSessionEvent(std::move(*cancel));
        }
    }
}

// Sends the outcome of an invocation and waits for the Gateway's answer, of which only success or
// failure is passed on. The invocation is held by reference and read before the transport is
// awaited, so it must stay alive until the coroutine has run that far.
Awaitable<std::expected<void, ClientError>> NodeSession::complete_invocation(const NodeInvocation& invocation,
                                                                             InvocationResult result) const {
    if (!activated_) co_return std::unexpected(ClientError::not_activated());
    auto transport = transport_;
    std::expected<Json, ClientError> answer;
    // A success that already has its payload as text takes the route that avoids building a JSON
    // value. Failures and other successes go through the checked object form.
    if (result.ok() && result.payload_text()) {
        std::string text = invocation_success_text(invocation, *result.payload_text());
        answer = co_await transport->request_text(std::string(kInvokeResultMethod), std::move(text));
    } else {
        auto params = invocation_result_params(invocation, std::move(result));
        if (!params) co_return std::unexpected(std::move(params.error()));
        answer = co_await transport->request(std::string(kInvokeResultMethod), std::move(*params));
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, ClientError>{};
}

// Tells whether the version in the hello answers the one attempted. An attempt at 4 or above
// accepts only 4, while an attempt at 3 accepts 3 or 4. A missing or non-integer protocol does not
// fit, and that includes 4.0.
bool hello_protocol_fits(const Json& hello, std::uint32_t attempted) {
    if (!hello.is_object()) return false;
    auto it = hello.find("protocol");
    if (it == hello.end()) return false;
    std::uint64_t protocol = 0;
    // Unsigned is tested first because is_number_integer() is true for unsigned values too. The
    // signed branch covers numbers stored as signed, such as one assigned from an int.
    if (it->is_number_unsigned()) {
        protocol = it->get<std::uint64_t>();
    } else if (it->is_number_integer()) {
        auto value = it->get<std::int64_t>();
        if (value < 0) return false;
        protocol = static_cast<std::uint64_t>(value);
    } else {
        return false;
    }
    // Compared at full 64-bit width, so 4294967300 is refused instead of being cut down to 4.
    return protocol <= 4 && protocol >= (attempted >= 4 ? 4u : 3u);
}

}  // namespace node_host::node
