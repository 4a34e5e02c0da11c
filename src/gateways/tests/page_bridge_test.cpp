/*
 * Fixes the JavaScript and JSON text that gateway windows hand to their pages, and the gateway
 * list carried in it. The script tests compare whole strings, so key order, escaping and spacing
 * are all part of what is held in place. The bridge test reads the asset files from disk and
 * expects them embedded unchanged. The snapshot test runs a GatewayWindows over a registry held in
 * memory, changes the router's state under its lock, and reads the outcome back as JSON.
 */
#include "gateways/page_bridge.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateways/routing.hpp"

namespace gateway_windows {
namespace {

// Ids of the same length as real ones, "manual-" and 64 hex digits. "a" sorts before "b", so a
// list that comes out in id order can be told from one in the registry's order.
const std::string kSavedA = "manual-" + std::string(64, 'a');
const std::string kSavedB = "manual-" + std::string(64, 'b');

// A bad address throws, which fails the running test with a message instead of reading an empty
// result.
base::Url url(std::string_view text) {
    auto parsed = base::Url::parse(text);
    if (!parsed) throw std::runtime_error("bad test URL");
    return *parsed;
}

Document document_at(std::string_view address) { return Document::prepared(url(address), false, std::nullopt); }

// Binary mode keeps line ends as they are on disk, so the comparison is byte for byte. A file that
// cannot be opened reads as an empty string, which callers have to check for.
std::string read_asset(const std::string& name) {
    std::ifstream in(std::string(ORMEL_PAGE_ASSETS_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageBridgeScripts, ScopedNoticeUpdateAndReadyTexts) {
    const Document document = document_at("https://gw.example:8443/app//?x=1#y");
    // The base loses its trailing slashes, and the query and fragment are gone too, while the port
    // stays in the origin. The guard adds "/" before its prefix test, so /app and /app/x pass but
    // /apple does not.
    EXPECT_EQ(scoped_script(document, "go();"),
              "(() => { if (window !== window.top || location.origin !== \"https://gw.example:8443\") return; "
              "const base=\"/app\"; if (base && location.pathname !== base && "
              "!location.pathname.startsWith(base+'/')) return; go(); })();");
    // A root dashboard has an empty base: every path of its origin is in scope.
    EXPECT_NE(scoped_script(document_at("http://127.0.0.1:9/"), "").find("const base=\"\";"), std::string::npos);

    // Untrusted text stays text: quotes, a closing script tag, line breaks and a bad byte are encoded, never code.
    EXPECT_EQ(notice_script("a\"b'</script>\n\xff"),
              "window.dispatchEvent(new CustomEvent('tarnwick:gateway-notice',{detail:"
              "{\"message\":\"a\\\"b'</script>\\n\xEF\xBF\xBD\"}}));");

    // nlohmann::json sorts object keys, so "currentId" comes out before "gateways" although it is
    // written second here.
    nlohmann::json snapshot = {{"gateways", nlohmann::json::array()}, {"currentId", "primary"}};
    EXPECT_EQ(gateway_list_update_script(snapshot),
              "window.dispatchEvent(new CustomEvent('tarnwick:native-gateways-changed',{detail:"
              "{\"currentId\":\"primary\",\"gateways\":[]}}));");

    const std::string ready_with_id =
        "window.dispatchEvent(new CustomEvent('tarnwick:gateway-ready',{detail:"
        "{\"snapshot\":{\"currentId\":\"primary\",\"gateways\":[]},\"token\":\"load-1\"}}));";
    EXPECT_EQ(ready_script(snapshot, "load-1", std::nullopt), ready_with_id);
    // The notice is appended after the ready event with nothing between them, as each script
    // already ends in a semicolon.
    EXPECT_EQ(ready_script(snapshot, "load-1", "Could not load."), ready_with_id + notice_script("Could not load."));
    // A load without a token still carries the key, as null, so the page sees the same shape
    // either way.
    EXPECT_EQ(ready_script(snapshot, std::nullopt, std::nullopt),
              "window.dispatchEvent(new CustomEvent('tarnwick:gateway-ready',{detail:"
              "{\"snapshot\":{\"currentId\":\"primary\",\"gateways\":[]},\"token\":null}}));");
}

TEST(PageBridgeScripts, BridgeConfigurationAndScriptCarryTheAssets) {
    struct Case {
        const char* address;
        const char* base;
        const char* origin;
    };
    // Trailing slashes go from the base, one or many, and a root address gives an empty base. Port
    // 443 is the default for https and disappears from the origin, whereas 18789 is kept.
    const std::vector<Case> cases = {
        {"https://gw.example/", "", "https://gw.example"},
        {"https://gw.example/app/", "/app", "https://gw.example"},
        {"https://gw.example/app//", "/app", "https://gw.example"},
        {"http://127.0.0.1:18789/a/b?q=1#f", "/a/b", "http://127.0.0.1:18789"},
        {"https://gw.example:443/x", "/x", "https://gw.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const nlohmann::json configuration = bridge_configuration(url(c.address), {{"currentId", "primary"}});
        EXPECT_EQ(json_text(configuration), std::string("{\"base\":\"") + c.base + "\",\"origin\":\"" + c.origin +
                                                "\",\"snapshot\":{\"currentId\":\"primary\"}}");
    }

    const std::string notice = read_asset("gateway-notice.js");
    const std::string function = read_asset("gateway-switch.js");
    // Both files must have been read before the texts are compared, so a wrong assets folder stops
    // the test here and not with a puzzling mismatch.
    ASSERT_FALSE(notice.empty());
    ASSERT_FALSE(function.empty());
    EXPECT_EQ(notice_installer_text(), notice);
    EXPECT_EQ(bridge_function_text(), function);
    const nlohmann::json configuration = bridge_configuration(url("https://gw.example/app/"), nlohmann::json::object());
    // The notice installer runs first. The bridge file must be a single function expression,
    // because it is wrapped in parentheses and called with the configuration as its argument.
    EXPECT_EQ(bridge_script(configuration),
              notice + "\n(" + function + ")(" + "{\"base\":\"/app\",\"origin\":\"https://gw.example\",\"snapshot\":{}}" +
                  ");");
}

// A registry of which only the list matters: it is set through two public fields. Looking up a
// revision is refused for any id, and a selection is accepted without being kept.
class ListingRegistry final : public RegistryAccess {
 public:
    std::expected<bool, std::string> list_empty() override { return saved.empty(); }
    std::expected<Revision, std::string> revision_of(std::string_view) override {
        return std::unexpected(std::string("That saved Gateway no longer exists."));
    }
    std::expected<void, std::string> remember(std::optional<std::string>) override { return {}; }
    std::expected<std::vector<GatewayProfileSummary>, std::string> list() override {
        // The failure wins over the saved entries, so a test can make the registry unreadable
        // without emptying it.
        if (fail) return std::unexpected(*fail);
        return saved;
    }

    std::vector<GatewayProfileSummary> saved;
    std::optional<std::string> fail;
};

GatewayProfileSummary summary(std::string id, std::string name, bool token) {
    GatewayProfileSummary out;
    out.id = std::move(id);
    out.name = std::move(name);
    out.transport = "direct";
    out.has_token = token;
    return out;
}

// Keys are in alphabetical order, as json_text gives them. The name goes in as it is, so a caller
// must pass it already escaped for JSON.
std::string entry(const std::string& id, const std::string& name, const char* kind, bool primary, bool promote) {
    return std::string("{\"canPromote\":") + (promote ? "true" : "false") + ",\"health\":\"unknown\",\"id\":\"" + id +
           "\",\"isPrimary\":" + (primary ? "true" : "false") + ",\"kind\":\"" + kind + "\",\"name\":\"" + name +
           "\"}";
}

TEST(GatewayListSnapshot, PrimarySavedAndDiscoveredInOrder) {
    auto registry = std::make_shared<ListingRegistry>();
    // List order is the registry's (it sorts by name), not the ids'.
    registry->saved = {summary(kSavedB, "Alpha", true), summary(kSavedA, "Beta \"<b>\"", false)};
    auto windows = GatewayWindows::create(registry);
    {
        // The block gives the lock back before snapshot() reads the same state. The two discovered
        // gateways go in with "bb" first, yet "0a" is expected first in the list.
        auto locked = windows->lock();
        locked->discovered.emplace("gateway-bb", DiscoveredGateway{"Zed", url("https://zed.example/")});
        locked->discovered.emplace("gateway-0a", DiscoveredGateway{"Yon", url("https://yon.example/")});
        locked->windows["gateway-w"].target = kSavedA;
        locked->windows["gateway-empty"].target = "";
    }
    // Ends with "]}", so it closes the array and the object that the expectations below open. Only
    // Alpha has a token, and only Alpha can be promoted.
    const std::string saved_and_discovered = "," + entry(kSavedB, "Alpha", "remote", false, true) + "," +
                                             entry(kSavedA, "Beta \\\"<b>\\\"", "remote", false, false) + "," +
                                             entry("gateway-0a", "Yon", "remote", false, false) + "," +
                                             entry("gateway-bb", "Zed", "remote", false, false) + "]}";

    // Before the first primary route the Primary Gateway counts as local.
    EXPECT_EQ(json_text(windows->snapshot("main")),
              "{\"currentId\":\"primary\",\"gateways\":[" + entry("primary", "Primary Gateway", "local", true, false) +
                  saved_and_discovered);
    EXPECT_EQ(windows->snapshot("gateway-w")["currentId"], kSavedA);
    // An empty target means the primary, as does "main", for which no target was set here.
    EXPECT_EQ(windows->snapshot("gateway-empty")["currentId"], "primary");

    {
        auto locked = windows->lock();
        locked->primary_native = false;
    }
    // False gives the same kind as a value that was never set; only true turns the primary into
    // "remote".
    EXPECT_EQ(windows->snapshot("main")["gateways"][0]["kind"], "local");
    {
        auto locked = windows->lock();
        locked->primary_native = true;
    }
    EXPECT_EQ(json_text(windows->snapshot("gateway-w")),
              "{\"currentId\":\"" + kSavedA + "\",\"gateways\":[" +
                  entry("primary", "Primary Gateway", "remote", true, false) + saved_and_discovered);

    // An unreadable registry lists no saved gateway; the rest stays.
    registry->fail = "Saved Gateways could not be read.";
    const nlohmann::json without_saved = windows->snapshot("main");
    // Three are left: the primary and the two discovered ones.
    ASSERT_EQ(without_saved["gateways"].size(), 3u);
    EXPECT_EQ(without_saved["gateways"][1]["id"], "gateway-0a");

    // A poisoned router gives no entries at all, not even the Primary Gateway.
    try {
        // The lock must still be held when the exception leaves the block, as unwinding past it is
        // what poisons the router. Afterwards even gateway-w, whose target is a saved gateway,
        // reports "primary" as current.
        auto locked = windows->lock();
        throw std::runtime_error("a holder fails halfway");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(json_text(windows->snapshot("gateway-w")), "{\"currentId\":\"primary\",\"gateways\":[]}");
}

}  // namespace
}  // namespace gateway_windows
