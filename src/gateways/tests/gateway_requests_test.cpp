// What a dashboard's gateway message is read as, which saved gateways can become the Primary Gateway, and the
// question asked before one does.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateways/gateway_requests.hpp"

namespace {

using namespace gateway_windows;
using nlohmann::json;

// The two readers work independently: a type of 5 gives no action, yet the id beside it is still
// returned as the target. No action means that type is missing or not a string, or that the
// message is no object; an empty string still counts as an action. The target falls back to
// primary when id is absent or not a string, but an empty id is passed on as it is.
TEST(GatewayRequestMessage, ActionAndTargetAreTakenAsSent) {
    struct Case {
        const char* message;
        std::optional<std::string> action;
        std::string target;
    };
    const Case cases[] = {
        {R"({"type":"select","id":"gateway-ab"})", "select", "gateway-ab"},
        {R"({"type":"select"})", "select", "primary"},
        {R"({"type":"select","id":7})", "select", "primary"},
        {R"({"type":"select","id":null})", "select", "primary"},
        {R"({"type":"select","id":{"id":"x"}})", "select", "primary"},
        // An empty id stays empty; case and white space are the page's own.
        {R"({"type":"set-primary","id":""})", "set-primary", ""},
        {R"({"type":" Select ","id":" manual-1 "})", " Select ", " manual-1 "},
        {R"({"type":""})", "", "primary"},
        {R"({"type":5,"id":"gateway-ab"})", std::nullopt, "gateway-ab"},
        {R"({"type":null})", std::nullopt, "primary"},
        {R"({"id":"gateway-ab"})", std::nullopt, "gateway-ab"},
        {R"({})", std::nullopt, "primary"},
        {R"(["select","gateway-ab"])", std::nullopt, "primary"},
        {R"("select")", std::nullopt, "primary"},
        {R"(null)", std::nullopt, "primary"},
    };
    for (const Case& c : cases) {
        // Parsing from text allows a row to be any JSON value, such as a list, a bare string or
        // null. A malformed row would throw here and end the test.
        const json message = json::parse(c.message);
        EXPECT_EQ(request_action(message), c.action) << c.message;
        EXPECT_EQ(request_target(message), c.target) << c.message;
    }
}

// Eligibility rests on the token alone: a password neither helps nor harms. A token of nothing but
// white space counts as none, while white space around a real one does not matter, so "  secret\n"
// is accepted and " \t\r\n " is not.
TEST(GatewayRequestMessage, OnlyASavedTokenMakesAGatewayPrimaryAndTheUserIsAskedInTheseWords) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> password;
        bool eligible;
    };
    const Case cases[] = {
        {"secret", std::nullopt, true},
        {"  secret\n", std::nullopt, true},
        {"secret", "also", true},
        {std::nullopt, "password-only", false},
        {"", "password", false},
        {" \t\r\n ", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Built anew for each row so that no token or password carries over. Transport and address
        // stay the same throughout, which leaves the credentials as the only difference between
        // rows.
        remote_gateway::RemoteGatewayRequest request;
        request.transport = "direct";
        request.url = "wss://gateway.example";
        request.token = c.token;
        request.password = c.password;
        // The placeholder keeps a missing token apart from an empty one in the failure text.
        EXPECT_EQ(has_saved_token(request), c.eligible) << c.token.value_or("<none>");
    }

    // The name is shown as it was saved, braces and all, never read as a format.
    const app_framework::MessageDialog dialog = primary_confirmation("Lab {0} \"east\"");
    EXPECT_EQ(dialog.title, "Change Primary Gateway");
    // Had the name been used as a format string, {0} would have been replaced or rejected; here it
    // has to come out unchanged, quotes included.
    EXPECT_EQ(dialog.message,
              "Set Lab {0} \"east\" as Primary? Quick Chat and the desktop connection will use this Gateway. Other "
              "saved Gateway windows stay open.");
    // The button set fixes which choices exist, and the two labels below only change their
    // wording, so agreeing is still the OK answer.
    EXPECT_EQ(dialog.buttons, app_framework::DialogButtons::OkCancel);
    EXPECT_EQ(dialog.ok_label, "Set as Primary");
    EXPECT_EQ(dialog.cancel_label, "Cancel");
    EXPECT_EQ(dialog.kind, app_framework::MessageKind::Info);
}

}  // namespace
