/*
 * Pins the rules that tell which addresses belong to a gateway window and what a new document
 * record holds. matches_route compares a page's address with a gateway's route, while
 * local_settings_url recognises the application's own settings page. Document::prepared makes the
 * record of a page that has yet to load, keeping the address shown now apart from the one to come.
 * The tests share no state; they have only the url helper in common.
 */
#include "gateways/documents.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace gateway_windows {
namespace {

// Every address in the tables has to parse, even those expected to be refused, since the functions
// under test take a parsed Url and not text.
base::Url url(std::string_view text) {
    auto parsed = base::Url::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return *parsed;
}

struct ScopeCase {
    std::string address;
    std::string route;
    bool inside;
};

// A plain prefix test would not do: /uix begins with /ui but is a different first segment, so it
// is outside. Slashes at the end of the route make no difference, as /ui, /ui/ and /ui// all admit
// /ui/chat. The address's query and fragment are ignored.
TEST(DocumentScopeTest, SameOriginAndBelowTheBasePathAtASegmentBoundary) {
    // Ports are compared by their effective value: :443 is the default for https and equals no
    // port at all, while :8443 does not. In the wss row both sides share scheme and host, so its
    // refusal comes from the scheme itself and not from a mismatch.
    const std::vector<ScopeCase> cases = {
        {"https://gw.example/ui", "https://gw.example/ui/", true},
        {"https://gw.example/ui/", "https://gw.example/ui/", true},
        {"https://gw.example/ui/chat?session=1#end", "https://gw.example/ui/", true},
        {"https://gw.example/uix", "https://gw.example/ui/", false},
        {"https://gw.example/u", "https://gw.example/ui/", false},
        {"https://gw.example/", "https://gw.example/ui/", false},
        {"https://gw.example/ui/chat", "https://gw.example/ui", true},
        {"https://gw.example/ui/chat", "https://gw.example/ui//", true},
        // Another scheme, host or port is another origin.
        {"http://gw.example/ui/chat", "https://gw.example/ui/", false},
        {"https://other.example/ui/chat", "https://gw.example/ui/", false},
        {"https://gw.example:8443/ui/chat", "https://gw.example/ui/", false},
        {"https://gw.example:443/ui/chat", "https://gw.example/ui/", true},
        {"http://127.0.0.1:18789/ui", "http://127.0.0.1:18789/", true},
        {"http://127.0.0.1:18790/ui", "http://127.0.0.1:18789/", false},
        // A root route admits its whole origin.
        {"https://gw.example/", "https://gw.example/", true},
        {"https://gw.example/anything/at/all", "https://gw.example/", true},
        // Dot segments are resolved before the comparison.
        {"https://gw.example/ui/../admin", "https://gw.example/ui/", false},
        {"https://gw.example/ui/%2e%2e/admin", "https://gw.example/ui/", false},
        // Credentials never match, nor does anything the system browser would not be given.
        {"https://user@gw.example/ui/chat", "https://gw.example/ui/", false},
        {"https://:secret@gw.example/ui/chat", "https://gw.example/ui/", false},
        {"wss://gw.example/ui/chat", "wss://gw.example/ui/", false},
        {"about:blank", "https://gw.example/", false},
        {"data:text/html,hi", "https://gw.example/", false},
        {"ormel-app://localhost/ui", "https://gw.example/", false},
        {"file:///ui/chat", "https://gw.example/ui/", false},
    };
    for (const ScopeCase& c : cases) {
        // The order of the arguments matters: /ui is inside the route /, but / is not inside the
        // route /ui/.
        EXPECT_EQ(matches_route(url(c.address), url(c.route)), c.inside) << c.address << " in " << c.route;
    }
}

// The path has to be exactly /gateways.html, so a closing slash, a folder in front or a missing
// extension is refused. A query or fragment may follow, which lets the page be opened with
// parameters such as mode=recovery. A port, a user name or another host rules the address out even
// under the right scheme.
TEST(DocumentScopeTest, LocalSettingsPageIsOnlyTheEmbeddedGatewaysPage) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"ormel-app://localhost/gateways.html", true},
        {"ormel-app://localhost/gateways.html?mode=recovery&id=x", true},
        {"ormel-app://localhost/gateways.html#top", true},
        {"ormel-app://localhost/gateways", false},
        {"ormel-app://localhost/gateways.html/", false},
        {"ormel-app://localhost/x/gateways.html", false},
        {"ormel-app://localhost/index.html", false},
        {"ormel-app://localhost:8080/gateways.html", false},
        {"ormel-app://user@localhost/gateways.html", false},
        {"ormel-app://127.0.0.1/gateways.html", false},
        {"ormel://localhost/gateways.html", false},
        // Web origins are remote content, the loopback one and a dashboard's own included.
        {"http://localhost/gateways.html", false},
        {"https://localhost/gateways.html", false},
        {"https://gw.example/gateways.html", false},
    };
    for (const auto& [address, local] : cases) EXPECT_EQ(local_settings_url(url(address)), local) << address;
}

TEST(DocumentRecordTest, PreparedDocumentIsBlankWithAFreshTokenAndTheDashboardPending) {
    Document first = Document::prepared(url("https://gw.example/ui/"), true, "storage-1");
    Document second = Document::prepared(url("https://gw.example/ui/"), true, "storage-1");
    // Both records come from identical arguments, so only the token can tell them apart; one
    // derived from the address or storage id would fail here.
    EXPECT_NE(first.token, second.token);
    EXPECT_EQ(first.token.size(), 36u);
    EXPECT_EQ(first.load_state, LoadState::Blank);
    // Until a load happens the window counts as showing about:blank, and the dashboard appears
    // only as the pending address. Merging the two would make an unloaded page look loaded.
    EXPECT_EQ(first.loaded_address.href(), "about:blank");
    // Fatal, since the next line reads through the optional.
    ASSERT_TRUE(first.pending_address.has_value());
    EXPECT_EQ(first.pending_address->href(), "https://gw.example/ui/");
    EXPECT_EQ(first.generation, 0u);
    EXPECT_TRUE(first.native);
    EXPECT_EQ(first.storage_id, "storage-1");
    // All three have to be unset, as one that is set makes the whole expression true. A failure
    // does not tell which one it was.
    EXPECT_FALSE(first.load_id || first.load_started || first.selection_mark);
}

}  // namespace
}  // namespace gateway_windows
