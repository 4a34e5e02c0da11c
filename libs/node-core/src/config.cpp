/*
 * Turns the node's settings from JSON text into records and back, and keeps the gateway endpoint
 * in a file. A parse_* function parses the text and hands the value to its *_from_json reader, and
 * errors come out as plain message strings. The *_to_json functions build objects in a fixed key
 * order for writing. load_endpoint and save_endpoint apply this to a file in the state directory,
 * which is worked out from the environment on each call. Loading falls back to the default
 * endpoint instead of failing, while saving reports errors and holds the node files mutex from the
 * check of the old file to the write.
 */
#include "node_core/config.hpp"

#include <array>
#include <charconv>
#include <cstdlib>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "node_files.hpp"

namespace node_core {

namespace json = base::json;

namespace {

// The same keys, in the same order, are read by node_config_from_json and written by
// node_config_to_json, so a new field has to be added in all three places.
constexpr std::array<std::string_view, 10> kNodeConfigFields = {
    "url",      "bootstrapToken", "legacyMasterToken", "tlsFingerprint", "displayName",
    "instanceId", "platform",     "deviceFamily",      "mcpServers",     "skillsDir"};
constexpr std::array<std::string_view, 4> kMcpServerFields = {"name", "command", "args", "env"};
constexpr std::array<std::string_view, 5> kEndpointFields = {"host", "port", "tlsFingerprint", "contextPath",
                                                             "bootstrapToken"};

const json::RecordShape kNodeConfigShape{"struct NodeConfig", kNodeConfigFields, json::Positional::up_to};
const json::RecordShape kMcpServerShape{"struct McpServerConfig", kMcpServerFields, json::Positional::up_to};
const json::RecordShape kEndpointShape{"struct Endpoint", kEndpointFields, json::Positional::up_to};

// Unwraps a reader result into `out`, or returns its message from the enclosing function.
#define NODE_CORE_READ(out, expr)                                             \
    do {                                                                      \
        auto read_result_ = (expr);                                           \
        if (!read_result_) return std::unexpected(read_result_.error().message); \
        (out) = std::move(*read_result_);                                     \
    } while (0)

// Keeps the JsonError type, unlike the other readers here, because json::read_sequence takes this
// function as its element reader for "mcpServers". Nothing is moved into the result until all four
// fields have been read.
std::expected<McpServerConfig, json::JsonError> read_mcp_server(const json::Json& value) {
    auto reader = json::RecordReader::open(value, kMcpServerShape);
    if (!reader) return std::unexpected(reader.error());
    McpServerConfig out;
    auto name = reader->required<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto command = reader->required<std::string>("command");
    if (!command) return std::unexpected(command.error());
    // Only name and command are required; a server without "args" or "env" gets an empty list or
    // map.
    auto args = reader->or_default<std::vector<std::string>>("args", {});
    if (!args) return std::unexpected(args.error());
    auto env = reader->or_default<std::map<std::string, std::string>>("env", {});
    if (!env) return std::unexpected(env.error());
    out.name = std::move(*name);
    out.command = std::move(*command);
    out.args = std::move(*args);
    out.env = std::move(*env);
    return out;
}

// Cuts the parser's error down to its message, so that the three parse_* functions can return one
// string for bad syntax and for bad fields alike.
std::expected<json::Json, std::string> parse_text(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    return std::move(*value);
}

// "/a//" becomes "/a", and a text of nothing but slashes becomes empty.
std::string strip_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

bool is_blank(std::string_view text) { return base::trim_white_space(text).empty(); }

// Turns a blank value into an absent one but returns other text untrimmed: "  " gives none, " ab "
// stays " ab ".
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (text && !is_blank(*text)) return text;
    return std::nullopt;
}

// A decimal port of 0 to 65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // std::from_chars accepts no plus sign, so one is removed here. A second one, as in "++80",
    // still fails in the conversion, and a lone "+" is caught by the empty check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Both tests are needed: "65536" sets an out-of-range error, while "80x" converts to 80
    // without an error and is refused only because the end pointer stops before the "x".
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// The replace handler puts a replacement character where a string holds invalid UTF-8; with the
// default handler dump would throw. An indent of -1 gives a single line.
std::string dump(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Stands in where no path was given at all: in default_endpoint, for JSON without "contextPath",
// and for a pairing URL without a slash. An explicitly empty path is kept.
std::string default_context_path() { return "/tarnwick"; }
std::string default_display_name() { return "Ormel Desktop"; }

Endpoint default_endpoint() {
    Endpoint endpoint;
    endpoint.host = std::string(kDefaultGatewayHost);
    endpoint.port = kDefaultGatewayPort;
    endpoint.tls_fingerprint = std::string(kDefaultTlsFingerprint);
    endpoint.context_path = default_context_path();
    return endpoint;
}

std::string Endpoint::ws_url() const {
    std::string_view h = base::trim_white_space(host);
    // At most one prefix is removed. Their order does not matter, since none of the four is the
    // beginning of another.
    for (std::string_view prefix : {"wss://", "https://", "ws://", "http://"}) {
        if (h.starts_with(prefix)) {
            h.remove_prefix(prefix.size());
            break;
        }
    }
    std::string authority = strip_trailing_slashes(h);
    // 443 is the default port of wss, so it is left out of the URL.
    if (port != 443) authority += ":" + std::to_string(port);

    const std::string_view context = base::trim_white_space(context_path);
    std::string path;
    if (context.empty()) {
        path.clear();
    } else if (context.front() == '/') {
        // A context path of "/" becomes empty here, so the URL then ends right after the
        // authority, just as with a blank context path.
        path = strip_trailing_slashes(context);
    } else {
        path = "/" + strip_trailing_slashes(context);
    }
    return "wss://" + authority + path;
}

// A blank token or fingerprint is passed on as absent, so the connecting side need not tell the
// two apart. Fields not set here keep NodeConfig's own defaults.
NodeConfig Endpoint::to_node_config() const {
    NodeConfig config;
    config.url = ws_url();
    config.bootstrap_token = non_blank(bootstrap_token);
    config.tls_fingerprint = non_blank(tls_fingerprint);
    config.display_name = default_display_name();
    return config;
}

std::expected<McpServerConfig, std::string> mcp_server_config_from_json(const nlohmann::json& value) {
    auto server = read_mcp_server(value);
    if (!server) return std::unexpected(server.error().message);
    return std::move(*server);
}

// NODE_CORE_READ returns from this function at the first field that fails, so the message names
// one problem even when several fields are bad, and the order of the reads decides which.
std::expected<NodeConfig, std::string> node_config_from_json(const nlohmann::json& value) {
    auto reader_result = json::RecordReader::open(value, kNodeConfigShape);
    if (!reader_result) return std::unexpected(reader_result.error().message);
    const auto& reader = *reader_result;
    NodeConfig out;
    NODE_CORE_READ(out.url, reader.required<std::string>("url"));
    NODE_CORE_READ(out.bootstrap_token, reader.optional<std::string>("bootstrapToken"));
    NODE_CORE_READ(out.legacy_master_token, reader.optional<std::string>("legacyMasterToken"));
    NODE_CORE_READ(out.tls_fingerprint, reader.optional<std::string>("tlsFingerprint"));
    NODE_CORE_READ(out.display_name, reader.or_default<std::string>("displayName", default_display_name()));
    NODE_CORE_READ(out.instance_id, reader.optional<std::string>("instanceId"));
    NODE_CORE_READ(out.platform, reader.optional<std::string>("platform"));
    NODE_CORE_READ(out.device_family, reader.optional<std::string>("deviceFamily"));
    // Read through find because the elements need their own reader. When find returns no value,
    // mcp_servers stays as NodeConfig initialises it.
    if (const auto* servers = reader.find("mcpServers")) {
        NODE_CORE_READ(out.mcp_servers, json::read_sequence(*servers, read_mcp_server));
    }
    NODE_CORE_READ(out.skills_dir, reader.optional<std::string>("skillsDir"));
    return out;
}

// A missing port or context path gets its default, but a missing fingerprint stays absent: the
// built-in one is not filled in, even for the default host.
std::expected<Endpoint, std::string> endpoint_from_json(const nlohmann::json& value) {
    auto reader_result = json::RecordReader::open(value, kEndpointShape);
    if (!reader_result) return std::unexpected(reader_result.error().message);
    const auto& reader = *reader_result;
    Endpoint out;
    NODE_CORE_READ(out.host, reader.required<std::string>("host"));
    NODE_CORE_READ(out.port, reader.or_default<std::uint16_t>("port", kDefaultGatewayPort));
    NODE_CORE_READ(out.tls_fingerprint, reader.optional<std::string>("tlsFingerprint"));
    NODE_CORE_READ(out.context_path, reader.or_default<std::string>("contextPath", default_context_path()));
    NODE_CORE_READ(out.bootstrap_token, reader.optional<std::string>("bootstrapToken"));
    return out;
}

// Syntax errors and field errors reach the caller as the same string type, so only the message
// tells them apart.
std::expected<NodeConfig, std::string> parse_node_config(std::string_view json_text) {
    auto value = parse_text(json_text);
    if (!value) return std::unexpected(value.error());
    return node_config_from_json(*value);
}

std::expected<McpServerConfig, std::string> parse_mcp_server_config(std::string_view json_text) {
    auto value = parse_text(json_text);
    if (!value) return std::unexpected(value.error());
    return mcp_server_config_from_json(*value);
}

std::expected<Endpoint, std::string> parse_endpoint(std::string_view json_text) {
    auto value = parse_text(json_text);
    if (!value) return std::unexpected(value.error());
    return endpoint_from_json(*value);
}

nlohmann::ordered_json endpoint_to_json(const Endpoint& endpoint) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["host"] = endpoint.host;
    out["port"] = endpoint.port;
    // An absent fingerprint is written as null, with its key present, while an absent bootstrap
    // token leaves its key out altogether.
    out["tlsFingerprint"] =
        endpoint.tls_fingerprint ? nlohmann::ordered_json(*endpoint.tls_fingerprint) : nlohmann::ordered_json();
    out["contextPath"] = endpoint.context_path;
    if (endpoint.bootstrap_token) out["bootstrapToken"] = *endpoint.bootstrap_token;
    return out;
}

std::string endpoint_to_compact_text(const Endpoint& endpoint) { return dump(endpoint_to_json(endpoint), -1); }

// This is the form save_endpoint writes to disk.
std::string endpoint_to_pretty_text(const Endpoint& endpoint) { return dump(endpoint_to_json(endpoint), 2); }

// Unlike endpoint_to_json, this writes every key, with null for an absent optional, so the set of
// keys does not depend on the values.
nlohmann::ordered_json node_config_to_json(const NodeConfig& config) {
    const auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
    };
    // Started as an explicit array, and env below as an explicit object, because a default-made
    // JSON value is null: without servers the output is [] and without variables {}.
    nlohmann::ordered_json servers = nlohmann::ordered_json::array();
    for (const auto& server : config.mcp_servers) {
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["name"] = server.name;
        entry["command"] = server.command;
        entry["args"] = server.args;
        nlohmann::ordered_json env = nlohmann::ordered_json::object();
        for (const auto& [key, val] : server.env) env[key] = val;
        entry["env"] = std::move(env);
        servers.push_back(std::move(entry));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["url"] = config.url;
    out["bootstrapToken"] = opt(config.bootstrap_token);
    out["legacyMasterToken"] = opt(config.legacy_master_token);
    out["tlsFingerprint"] = opt(config.tls_fingerprint);
    out["displayName"] = config.display_name;
    out["instanceId"] = opt(config.instance_id);
    out["platform"] = opt(config.platform);
    out["deviceFamily"] = opt(config.device_family);
    out["mcpServers"] = std::move(servers);
    out["skillsDir"] = opt(config.skills_dir);
    return out;
}

// An unset variable and one that is not valid UTF-8 both give none; a set but empty one gives an
// empty string. The value is copied because a later change to the environment may invalidate
// getenv's pointer.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!base::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::filesystem::path state_dir() {
    // data() goes to getenv, so the constant must view null-terminated text. A blank value is
    // taken as it stands here, whereas config_dir ignores it.
    if (auto dir = env_text(kStateDirVar.data())) return std::filesystem::path(*dir);
    // Without a usable HOME the path is relative to the working directory.
    const std::filesystem::path home = env_text("HOME").value_or(".");
    return home / "Library" / "Application Support" / "Ormel Desktop" / "native-node";
}

std::filesystem::path config_dir() {
    if (auto dir = env_text(kConfigDirVar.data()); dir && !is_blank(*dir)) return std::filesystem::path(*dir);
    const std::filesystem::path home = env_text("HOME").value_or(".");
    return home / ".tarnwick";
}

// A missing, unreadable or unparsable file gives the default endpoint, and the caller cannot tell
// this from a saved one. The file itself is left untouched.
Endpoint load_endpoint() {
    auto text = detail::read_node_text(state_dir() / kEndpointFileName);
    if (!text) return default_endpoint();
    auto endpoint = parse_endpoint(*text);
    if (!endpoint) return default_endpoint();
    return std::move(*endpoint);
}

std::expected<void, std::string> save_endpoint(const Endpoint& endpoint) {
    // Checked before the disk is touched. From a blank host ws_url would build a URL without a
    // host.
    if (is_blank(endpoint.host)) return std::unexpected(std::string("Endpoint host is required."));
    const std::filesystem::path dir = state_dir();
    if (auto created = detail::ensure_dir(dir); !created) return created;
    const std::filesystem::path path = dir / kEndpointFileName;
    // Held over both the look at the old file and the write, so that no other holder of this mutex
    // changes the file in between.
    std::lock_guard lock(detail::node_files_mutex());
    // A file that parse_endpoint accepts is simply replaced. One that it refuses is set aside
    // first, and if that fails nothing is written.
    auto aside = detail::set_aside_if_unusable(path, [](std::string_view text) { return parse_endpoint(text).has_value(); });
    if (!aside) return aside;
    return detail::write_node_file(path, endpoint_to_pretty_text(endpoint));
}

// Splits the URL by hand into scheme, authority and path. "box:8443/a/" gives host "box", port
// 8443 and context path "/a"; having no scheme, it counts as TLS.
std::expected<Endpoint, std::string> endpoint_from_ws_url(std::string_view url) {
    std::string_view rest = url;
    bool tls = true;
    if (const auto sep = url.find("://"); sep != std::string_view::npos) {
        const std::string scheme = base::ascii_lowercase(url.substr(0, sep));
        // Another scheme is not refused; its one effect is that the default fingerprint is not
        // filled in below.
        tls = scheme == "wss" || scheme == "https";
        rest = url.substr(sep + 3);
    }

    std::string_view authority = rest;
    std::string context_path = default_context_path();
    // "box" keeps the default context path, while "box/" yields "/", which ws_url turns into no
    // path at all.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        authority = rest.substr(0, slash);
        std::string_view path = rest.substr(slash + 1);
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        context_path = "/" + std::string(path);
    }

    std::string_view host = authority;
    std::uint16_t port = kDefaultGatewayPort;
    if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        const std::string_view before = authority.substr(0, colon);
        // In "[::1]:8443" the text before the last colon ends with "]", so 8443 is the port. In
        // "[::1]" the last colon lies inside the brackets and "1]" is no port, so the whole text
        // stays the host. "[::1]x:80" fails the bracket test.
        const bool bracket_ok = before.find(']') == std::string_view::npos || before.ends_with(']');
        if (const auto parsed = parse_port(authority.substr(colon + 1)); bracket_ok && parsed) {
            host = before;
            port = *parsed;
        }
    }

    const std::string_view trimmed_host = base::trim_white_space(host);
    // Reached for an empty URL and also for ":8443", where the port is split off and nothing
    // remains.
    if (trimmed_host.empty()) return std::unexpected(std::string("The pairing payload is missing a host."));

    Endpoint endpoint;
    endpoint.host = std::string(trimmed_host);
    endpoint.port = port;
    // The built-in fingerprint belongs to the default host, so other hosts are left without one.
    // The comparison is exact, including upper and lower case.
    if (tls && trimmed_host == kDefaultGatewayHost) endpoint.tls_fingerprint = std::string(kDefaultTlsFingerprint);
    endpoint.context_path = std::move(context_path);
    return endpoint;
}

}  // namespace node_core
