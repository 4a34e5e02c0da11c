/*
 * Asks the command-line program for the gateway service's state, starts, stops or restarts the
 * service, and gathers what a client needs to connect. Each JSON answer first becomes a typed
 * record through a `read` function, which keeps absent members apart from false or empty ones.
 * `snapshot_from_status` then condenses a status record into one phase with a text for the user.
 * `act` follows its command with `status`, repeated until the gateway answers, and `dashboard`
 * joins a snapshot passed in by the caller with the addresses and credentials of the dashboard
 * answer. No state is kept between calls, and failures leave the public calls as text.
 */
#include "runtime/gateway_service.hpp"

#include <array>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/url.hpp"

namespace gateway {

namespace bj = base::json;

namespace {

constexpr std::array<std::string_view, 2> kDaemonFields{"service", "rpc"};
constexpr std::array<std::string_view, 4> kServiceFields{"loaded", "loadState", "command", "runtime"};
constexpr std::array<std::string_view, 1> kLoadStateFields{"detail"};
constexpr std::array<std::string_view, 1> kRuntimeFields{"status"};
constexpr std::array<std::string_view, 2> kRpcFields{"ok", "error"};
constexpr std::array<std::string_view, 3> kCommandFields{"ok", "error", "message"};
constexpr std::array<std::string_view, 7> kDashboardFields{"ok",           "url",           "browserUrl", "wsUrl",
                                                           "gatewayPassword", "tlsFingerprint", "reason"};
// The order must follow the enumerators of `GatewayAction`: `action_name` uses the enumerator as
// an index here, and `parse_action` casts the index back. A name out of place would run a
// different action than the one asked for.
constexpr std::array<std::string_view, 3> kActionNames{"start", "stop", "restart"};

constexpr bj::RecordShape kDaemonShape{"struct DaemonStatus", kDaemonFields};
constexpr bj::RecordShape kServiceShape{"struct ServiceStatus", kServiceFields};
constexpr bj::RecordShape kLoadStateShape{"struct ServiceLoadState", kLoadStateFields};
constexpr bj::RecordShape kRuntimeShape{"struct ServiceRuntime", kRuntimeFields};
constexpr bj::RecordShape kRpcShape{"struct RpcStatus", kRpcFields};
constexpr bj::RecordShape kCommandShape{"struct CommandResponse", kCommandFields};
constexpr bj::RecordShape kDashboardShape{"struct DashboardResponse", kDashboardFields};

// Added below the RPC error by `snapshot_from_status` when that error mentions "unauthorized" in
// upper or lower case.
constexpr std::string_view kUnauthorizedExplanation =
    "The Gateway on the configured port rejected this profile's credentials. This may indicate another user's "
    "Gateway is using the port, or that this profile's stored token is stale. Run `tarnwick gateway status` in a "
    "terminal to inspect it, then retry.";

// Moves a field's value into `out`, or hands back the reading error.
template <class T>
std::optional<bj::JsonError> take(std::expected<T, bj::JsonError> field, T& out) {
    // An empty result means success, the reverse of the value it unpacks, so `if (auto e =
    // take(...))` enters its branch on failure. On failure `out` keeps what it had.
    if (!field) return std::move(field.error());
    out = std::move(*field);
    return std::nullopt;
}

std::expected<ServiceLoadState, bj::JsonError> read_load_state(const bj::RecordReader& reader) {
    ServiceLoadState out;
    if (auto e = take(reader.optional<std::string>("detail"), out.detail)) return std::unexpected(std::move(*e));
    return out;
}

std::expected<ServiceRuntime, bj::JsonError> read_runtime(const bj::RecordReader& reader) {
    ServiceRuntime out;
    if (auto e = take(reader.optional<std::string>("status"), out.status)) return std::unexpected(std::move(*e));
    return out;
}

std::expected<RpcStatus, bj::JsonError> read_rpc(const bj::RecordReader& reader) {
    RpcStatus out;
    // An RPC record without "ok" makes the whole status unreadable; only leaving out the record
    // itself is accepted.
    if (auto e = take(reader.required<bool>("ok"), out.ok)) return std::unexpected(std::move(*e));
    if (auto e = take(reader.optional<std::string>("error"), out.error)) return std::unexpected(std::move(*e));
    return out;
}

// A nested record that may be absent or null, read by `read`.
template <class T, class Read>
std::optional<bj::JsonError> take_record(const bj::RecordReader& reader, std::string_view key,
                                         const bj::RecordShape& shape, Read read, std::optional<T>& out) {
    // The answer has two layers: the outer one fails when the member cannot be read as a record,
    // the inner one is empty when there is no record. An absent record is a success that leaves
    // `out` untouched.
    auto nested = reader.optional_record(key, shape);
    if (!nested) return std::move(nested.error());
    if (!*nested) return std::nullopt;
    auto record = read(**nested);
    if (!record) return std::move(record.error());
    out = std::move(*record);
    return std::nullopt;
}

std::expected<ServiceStatus, bj::JsonError> read_service(const bj::RecordReader& reader) {
    ServiceStatus out;
    // Kept optional on purpose: `snapshot_from_status` treats an unreported "loaded" differently
    // from false.
    if (auto e = take(reader.optional<bool>("loaded"), out.loaded)) return std::unexpected(std::move(*e));
    if (auto e = take_record(reader, "loadState", kLoadStateShape, read_load_state, out.load_state)) {
        return std::unexpected(std::move(*e));
    }
    // Kept as raw JSON, since only its first program argument is looked up later, by `program_of`.
    if (auto e = take(reader.optional<nlohmann::json>("command"), out.command)) return std::unexpected(std::move(*e));
    if (auto e = take_record(reader, "runtime", kRuntimeShape, read_runtime, out.runtime)) {
        return std::unexpected(std::move(*e));
    }
    return out;
}

// One step of a JSON pointer: an object's member, or an array's element when the token is a plain index.
const nlohmann::json* pointer_step(const nlohmann::json& value, const std::string& token) {
    if (value.is_object()) {
        auto it = value.find(token);
        return it == value.end() ? nullptr : &*it;
    }
    if (value.is_array()) {
        // At most 18 digits are taken, so the sum below stays under 10^18 and cannot overflow a
        // 64-bit index. "0" is a valid index, while "" and "01" are not.
        if (token.empty() || token.size() > 18 || (token.size() > 1 && token.front() == '0')) return nullptr;
        std::size_t index = 0;
        for (char c : token) {
            if (c < '0' || c > '9') return nullptr;
            // Builds the index digit by digit: "12" gives 1, then 1 * 10 + 2 = 12.
            index = index * 10 + static_cast<std::size_t>(c - '0');
        }
        return index < value.size() ? &value[index] : nullptr;
    }
    return nullptr;
}

// Walks to the first program argument one pointer step at a time and copies it out. Since a step
// accepts objects too, an object with the key "0" is read just like an array. A missing list, an
// empty list or a first element that is not a string gives none.
std::optional<std::string> program_of(const nlohmann::json& command) {
    const nlohmann::json* arguments = pointer_step(command, "programArguments");
    const nlohmann::json* first = arguments ? pointer_step(*arguments, "0") : nullptr;
    if (first == nullptr || !first->is_string()) return std::nullopt;
    return first->get<std::string>();
}

// application/x-www-form-urlencoded: "+" is a space, then percent-decoding, then UTF-8 with replacement.
std::string form_decode(std::string_view text) {
    std::string spaced(text);
    // This has to happen before percent-decoding, or an encoded plus would be lost as a space:
    // "a+b%2Bc" becomes "a b+c".
    for (char& c : spaced) {
        if (c == '+') c = ' ';
    }
    return base::utf8_lossy(base::percent_decode(spaced));
}

// The value of the first "token" pair of a form-encoded query; an empty value is no token.
std::optional<std::string> token_of_query(std::string_view query) {
    // Takes one pair per round and cuts it off together with its "&". For
    // "x=1&token=a%20b&token=c" the second round returns "a b", and the third pair is never looked
    // at.
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        // Empty pairs, as between the signs of "&&", are skipped.
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            std::string_view name = pair.substr(0, eq);
            // Only the first "=" separates, so "token=ab==" keeps "ab==" as its value. A bare
            // "token" has an empty value.
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
            if (form_decode(name) == "token") {
                std::string decoded = form_decode(value);
                // The first "token" pair decides even when it is empty: "token=&token=x" gives
                // none.
                if (decoded.empty()) return std::nullopt;
                return decoded;
            }
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

// Start gives "gateway start --json"; only a stop gets "--force" added at the end.
std::vector<std::string> action_arguments(GatewayAction action) {
    std::vector<std::string> args{"gateway", std::string(action_name(action)), "--json"};
    if (action == GatewayAction::Stop) args.emplace_back("--force");
    return args;
}

}  // namespace

std::string_view phase_name(GatewayPhase phase) noexcept {
    // There is no default label, so a compiler can warn when a new phase has no name here. The
    // return after the switch serves only values outside the enumeration.
    switch (phase) {
        case GatewayPhase::Connected: return "connected";
        case GatewayPhase::Reconnecting: return "reconnecting";
        case GatewayPhase::Stopped: return "stopped";
        case GatewayPhase::NotInstalled: return "notInstalled";
        case GatewayPhase::RemoteOpening: return "remoteOpening";
        case GatewayPhase::RemoteError: return "remoteError";
        case GatewayPhase::Unconfigured: return "unconfigured";
        case GatewayPhase::MissingCli: return "missingCli";
        case GatewayPhase::RemoteDashboard: return "remoteDashboard";
    }
    return "notInstalled";
}

GatewaySnapshot GatewaySnapshot::unavailable(GatewayPhase phase, std::string status, std::string detail) {
    GatewaySnapshot out;
    out.phase = phase;
    out.status = std::move(status);
    out.detail = std::move(detail);
    return out;
}

// The keys come out in the order they are set. `service_program` is not part of this object, so a
// reader of the JSON does not see it.
nlohmann::ordered_json GatewaySnapshot::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["phase"] = phase_name(phase);
    out["installed"] = installed;
    out["running"] = running;
    out["reachable"] = reachable;
    out["status"] = status;
    // "detail" is present in every object, as null when there is none, whereas "setupError"
    // appears only when there is one.
    out["detail"] = detail ? nlohmann::ordered_json(*detail) : nlohmann::ordered_json(nullptr);
    if (setup_error) out["setupError"] = *setup_error;
    return out;
}

std::string_view action_name(GatewayAction action) noexcept {
    return kActionNames[static_cast<std::size_t>(action)];
}

std::expected<GatewayAction, bj::JsonError> parse_action(const nlohmann::json& value) {
    // An action may also come as an object with its name as the only key and null as the value,
    // such as {"restart": null}. Two keys, or a value such as 1 in place of null, are refused.
    if (value.is_object()) {
        if (value.size() != 1) return std::unexpected(bj::invalid_value(value, "map with a single key"));
        const std::string& name = value.begin().key();
        for (std::size_t i = 0; i < kActionNames.size(); ++i) {
            if (kActionNames[i] != name) continue;
            if (!value.begin().value().is_null()) return std::unexpected(bj::invalid_type(value.begin().value(), "unit"));
            return static_cast<GatewayAction>(i);
        }
        return std::unexpected(bj::unknown_variant(name, kActionNames));
    }
    // A value that is no object is matched against the same list of names, and the index found is
    // cast just as in the object form.
    auto index = bj::read_variant(value, std::span<const std::string_view>(kActionNames));
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<GatewayAction>(*index);
}

std::expected<DaemonStatus, bj::JsonError> DaemonStatus::read(const nlohmann::json& value) {
    auto reader = bj::RecordReader::open(value, kDaemonShape);
    if (!reader) return std::unexpected(std::move(reader.error()));
    // The service record is mandatory while "rpc" below may be missing, which
    // `snapshot_from_status` then takes as not reachable.
    auto service = reader->required_record("service", kServiceShape);
    if (!service) return std::unexpected(std::move(service.error()));
    DaemonStatus out;
    if (auto e = take(read_service(*service), out.service)) return std::unexpected(std::move(*e));
    if (auto e = take_record(*reader, "rpc", kRpcShape, read_rpc, out.rpc)) return std::unexpected(std::move(*e));
    return out;
}

std::expected<CommandResponse, bj::JsonError> CommandResponse::read(const nlohmann::json& value) {
    auto reader = bj::RecordReader::open(value, kCommandShape);
    if (!reader) return std::unexpected(std::move(reader.error()));
    CommandResponse out;
    if (auto e = take(reader->required<bool>("ok"), out.ok)) return std::unexpected(std::move(*e));
    if (auto e = take(reader->optional<std::string>("error"), out.error)) return std::unexpected(std::move(*e));
    if (auto e = take(reader->optional<std::string>("message"), out.message)) return std::unexpected(std::move(*e));
    return out;
}

std::expected<DashboardResponse, bj::JsonError> DashboardResponse::read(const nlohmann::json& value) {
    auto reader = bj::RecordReader::open(value, kDashboardShape);
    if (!reader) return std::unexpected(std::move(reader.error()));
    DashboardResponse out;
    if (auto e = take(reader->required<bool>("ok"), out.ok)) return std::unexpected(std::move(*e));
    // Each key is paired with the field of `out` it fills, so the loop can read them all the same
    // way. They stay optional here, so that `ready_from_dashboard` can say which one is missing.
    const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
        {"url", &out.url},
        {"browserUrl", &out.browser_url},
        {"wsUrl", &out.ws_url},
        {"gatewayPassword", &out.gateway_password},
        {"tlsFingerprint", &out.tls_fingerprint},
        {"reason", &out.reason},
    };
    for (const auto& [key, field] : texts) {
        if (auto e = take(reader->optional<std::string>(key), *field)) return std::unexpected(std::move(*e));
    }
    return out;
}

std::expected<GatewaySnapshot, std::string> snapshot_from_status(const DaemonStatus& answer) {
    const ServiceStatus& service = answer.service;
    const bool reachable = answer.rpc && answer.rpc->ok;
    // A command or an explicit "loaded" is enough. A service that is registered but not loaded
    // therefore still counts as installed.
    const bool installed = service.command.has_value() || service.loaded.value_or(false);
    const std::string runtime_status =
        service.runtime && service.runtime->status ? *service.runtime->status : std::string("unknown");
    const bool running = runtime_status == "running";
    // The conditional builds a temporary copy, because its two branches have different types.
    // Binding it to a const reference keeps that copy alive to the end of the function.
    const std::optional<std::string>& rpc_error = answer.rpc ? answer.rpc->error : std::nullopt;

    // Without "loaded" and without a working RPC there is nothing to base a phase on, so this is a
    // failure and not "Not installed". A gateway that answers needs no "loaded" to get a snapshot.
    if (!service.loaded && !reachable) {
        const std::optional<std::string>& load_detail =
            service.load_state ? service.load_state->detail : std::nullopt;
        return std::unexpected(fmt::format(
            "{}\n{}\nRun `tarnwick gateway status` in a terminal to inspect service access and Gateway credentials, "
            "then retry.",
            load_detail.value_or("The CLI could not determine the Gateway service state."),
            rpc_error.value_or("The Gateway RPC check did not report a healthy connection.")));
    }

    GatewaySnapshot out;
    out.installed = installed;
    out.running = running;
    out.reachable = reachable;
    // Reachability wins over the service's state: a gateway that answers without being installed
    // as a service is "Connected" with `installed` false.
    if (reachable) {
        out.phase = GatewayPhase::Connected;
        out.status = "Connected";
    } else if (installed && runtime_status == "stopped") {
        out.phase = GatewayPhase::Stopped;
        out.status = "Stopped";
    } else if (installed) {
        // Takes in each state other than "stopped", so a running service whose RPC fails and a
        // service of unknown state both read "Unavailable".
        out.phase = GatewayPhase::Reconnecting;
        out.status = "Unavailable";
    } else {
        out.phase = GatewayPhase::NotInstalled;
        out.status = "Not installed";
    }

    // An RPC error is kept as the detail in any phase. Without one, a service that does not run
    // gives a line such as "Gateway service is stopped.", and a running one leaves the detail
    // empty.
    if (rpc_error) {
        if (base::ascii_lowercase(*rpc_error).find("unauthorized") != std::string::npos) {
            out.detail = fmt::format("{}\n{}", *rpc_error, kUnauthorizedExplanation);
        } else {
            out.detail = *rpc_error;
        }
    } else if (!running) {
        out.detail = fmt::format("Gateway service is {}.", runtime_status);
    }

    if (service.command) out.service_program = program_of(*service.command);
    return out;
}

std::expected<GatewaySnapshot, std::string> status(const cli::TarnwickCli& cli) {
    auto answer = cli.json_record({"gateway", "status", "--json"}, DaemonStatus::read);
    if (!answer) return std::unexpected(answer.error().to_string());
    return snapshot_from_status(*answer);
}

std::expected<GatewaySnapshot, std::string> act(const cli::TarnwickCli& cli, GatewayAction action,
                                                const ReachabilityWait& wait) {
    auto answer = cli.json_record(action_arguments(action), CommandResponse::read);
    if (!answer) return std::unexpected(answer.error().to_string());
    // The command may end well and still report failure in its answer. "message" is preferred to
    // "error", and a general sentence covers an answer with neither.
    if (!answer->ok) {
        if (answer->message) return std::unexpected(*answer->message);
        if (answer->error) return std::unexpected(*answer->error);
        return std::unexpected(fmt::format("Gateway {} failed.", action_name(action)));
    }
    // After a stop the gateway is not expected to answer, so a single status is taken without
    // waiting.
    if (action == GatewayAction::Stop) return status(cli);

    auto snapshot = status(cli);
    // The first status is taken at once, and each retry sleeps before asking again. With 3 retries
    // and an interval of 500 ms there are at most 4 status calls and 1.5 seconds of sleep, all on
    // the calling thread. A status call that fails ends the loop early.
    for (int retry = 0; snapshot && !snapshot->reachable && retry < wait.retries; ++retry) {
        std::this_thread::sleep_for(wait.interval);
        snapshot = status(cli);
    }
    // Hands on either the reachable snapshot or the error of the status call that failed.
    if (!snapshot || snapshot->reachable) return snapshot;
    // A gateway that is still silent after the last retry turns into a failure, although the
    // command itself succeeded. The snapshot is dropped and only its detail survives as the
    // message.
    return std::unexpected(snapshot->detail.value_or("Gateway did not become reachable."));
}

// Used both when the dashboard answer lacks its browser address and when the program cannot give a
// usable answer at all.
std::string unsupported_dashboard_integration() {
    return "The installed Tarnwick CLI does not support the desktop dashboard integration. Choose the Beta or "
           "Development release channel and install again, or wait for the next stable release.";
}

std::expected<ReadyGateway, std::string> ready_from_dashboard(const DashboardResponse& answer,
                                                              GatewaySnapshot snapshot) {
    // The checks run in a fixed order and the first gap names the failure. A missing browser
    // address is checked last, so it is reported only when the other two addresses are there and
    // the URL has parsed.
    if (!answer.ok) return std::unexpected(answer.reason.value_or("Dashboard is not ready."));
    if (!answer.url) return std::unexpected(std::string("Dashboard response did not include a URL."));
    if (!answer.ws_url) return std::unexpected(std::string("Dashboard response did not include a WebSocket URL."));
    // Parsed only for its fragment; the address handed on to the caller is `browser_url`.
    auto url = base::Url::parse(*answer.url);
    if (!url) return std::unexpected(std::string("Dashboard returned an invalid URL."));

    std::optional<std::string> token;
    if (auto fragment = url->fragment()) {
        // The fragment is read the way a page reads a query string, so the dashboard can hand over the token with
        // the same encoding it uses for its own links.
        auto carrier = base::Url::parse(fmt::format("http://localhost/?{}", *fragment));
        // The address is never contacted; it only gives the fragment a place as a query. A URL
        // ending in "#token=ab%2Bc" yields the token "ab+c", and a fragment without a token leaves
        // it empty, which is no failure.
        if (!carrier) return std::unexpected(std::string("Dashboard returned an invalid authentication fragment."));
        if (auto query = carrier->query()) token = token_of_query(*query);
    }

    if (!answer.browser_url) return std::unexpected(unsupported_dashboard_integration());
    return ReadyGateway{
        .snapshot = std::move(snapshot),
        .browser_url = *answer.browser_url,
        .config = gateway_ws::GatewayWsConfig(*answer.ws_url, std::move(token), answer.gateway_password,
                                              answer.tls_fingerprint, false),
    };
}

std::expected<ReadyGateway, std::string> dashboard(const cli::TarnwickCli& cli, GatewaySnapshot snapshot) {
    auto answer = cli.json_record({"dashboard", "--json", "--no-open"}, DashboardResponse::read);
    if (!answer) {
        const cli::CliError& error = answer.error();
        const std::string text = error.to_string();
        // An older program either prints no JSON here or refuses the option in its usage text.
        if (error.kind() == cli::CliError::Kind::InvalidOutput ||
            (error.kind() == cli::CliError::Kind::CommandFailed && text.find("\"--json\"") != std::string::npos)) {
            // Both cases are replaced by advice on the release channel, since the program's own
            // text would not tell the user what to do. Other failures, including a missing
            // program, keep their text.
            return std::unexpected(unsupported_dashboard_integration());
        }
        return std::unexpected(text);
    }
    return ready_from_dashboard(*answer, std::move(snapshot));
}

}  // namespace gateway
