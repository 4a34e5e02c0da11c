/*
 * Builds the node configuration of a run from environment values and the argument list. The
 * environment values are set first and the pass over the arguments overwrites them, so the last
 * use of an option wins, while MCP servers accumulate. The first problem met ends the parse with
 * its message. A missing url is judged only after the pass, because either source may supply it.
 */
#include "hopline/options.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "base/text.hpp"

namespace hopline {

Environment Environment::from_process() {
    Environment env;
    // The name constants view whole string literals, so data() points at null-terminated text.
    env.url = node_core::env_text(kUrlVar.data());
    env.bootstrap_token = node_core::env_text(kBootstrapTokenVar.data());
    env.token = node_core::env_text(kTokenVar.data());
    return env;
}

namespace {

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up and would fail the
    // comparisons below.
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t c = lead;
    if (lead >= 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xC0) {
        length = 2;
        c = lead & 0x1F;
    }
    // For E3 80 80 the lead leaves 3, then 0xC0, then 0x3000, and i moves by 3. The bound keeps a
    // sequence cut short from being read past the end.
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
        c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += length;
    return c;
}

std::string not_utf8(std::string_view argument) {
    return fmt::format("argument is not valid UTF-8: {}", base::debug_quoted(argument));
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        const char32_t c = next_code_point(text, i);
        if (base::is_unicode_white_space(c)) {
            // at equals start when a separator opens the text or follows another, so no empty word
            // arises. " a  b" yields "a" at offset 2, nothing at 3, and "b" after the loop.
            if (at > start) words.emplace_back(text.substr(start, at - start));
            start = i;
        }
    }
    if (text.size() > start) words.emplace_back(text.substr(start));
    return words;
}

std::variant<node_core::McpServerConfig, UsageError> parse_mcp_server(std::string_view value) {
    // The first '=' splits, so later ones stay in the words: "files=run --root=/x" has the
    // argument "--root=/x". Quotes do not group words, and the name may be empty.
    const auto eq = value.find('=');
    if (eq == std::string_view::npos) return UsageError{std::string(kMcpExpects)};
    std::vector<std::string> words = split_words(value.substr(eq + 1));
    // Also guards front() below, which needs at least one word.
    if (words.empty()) return UsageError{std::string(kMcpCommandEmpty)};
    node_core::McpServerConfig server;
    server.name = std::string(value.substr(0, eq));
    server.command = std::move(words.front());
    server.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return server;
}

ParseResult parse_command_line(std::span<const std::string> argv, const Environment& env) {
    if (!argv.empty() && !base::is_valid_utf8(argv.front())) return UsageError{not_utf8(argv.front())};

    node_core::NodeConfig config;
    // Held outside the configuration so that "not given" stays distinguishable from an empty url.
    std::optional<std::string> url = env.url;
    config.bootstrap_token = env.bootstrap_token;
    config.legacy_master_token = env.token;

    const std::size_t count = argv.size();
    for (std::size_t i = 1; i < count; ++i) {
        const std::string& argument = argv[i];
        if (!base::is_valid_utf8(argument)) return UsageError{not_utf8(argument)};
        if (argument == "-h" || argument == "--help") return ShowUsage{};

        static constexpr std::string_view kValueOptions[] = {"--url",          "--bootstrap-token", "--token",
                                                             "--tls-fingerprint", "--skills-dir",  "--display-name",
                                                             "--mcp-server"};
        // Whole arguments are compared, so "--url=x" is rejected as unexpected.
        if (std::find(std::begin(kValueOptions), std::end(kValueOptions), argument) == std::end(kValueOptions)) {
            return UsageError{fmt::format("unexpected argument: {}", argument)};
        }

        // A value option takes the next argument whatever it is; standing last, it has none.
        std::optional<std::string> value;
        if (i + 1 < count) {
            value = argv[++i];
            if (!base::is_valid_utf8(*value)) return UsageError{not_utf8(*value)};
        }
        // A trailing option without a value assigns an empty optional, which also clears what the
        // environment gave.
        if (argument == "--url") {
            url = value;
        } else if (argument == "--bootstrap-token") {
            config.bootstrap_token = value;
        } else if (argument == "--token") {
            config.legacy_master_token = value;
        } else if (argument == "--tls-fingerprint") {
            config.tls_fingerprint = value;
        } else if (argument == "--skills-dir") {
            config.skills_dir = value;
        } else if (argument == "--display-name") {
            // Without a value the configuration keeps the display name it already has.
            if (value) config.display_name = *value;
        } else {
            if (!value) return UsageError{std::string(kMissingMcpValue)};
            auto server = parse_mcp_server(*value);
            if (auto* error = std::get_if<UsageError>(&server)) return std::move(*error);
            config.mcp_servers.push_back(std::move(std::get<node_core::McpServerConfig>(server)));
        }
    }
    // Tests presence only; an empty url passes.
    if (!url) return UsageError{std::string(kMissingUrl)};
    config.url = std::move(*url);
    return config;
}

}  // namespace hopline
