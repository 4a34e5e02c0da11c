/*
 * Checks the settings document built by snapshot and the panel addresses built by panel_url.
 * snapshot follows TARNWICK_PROFILE as it stands at the time of the call, and its revision goes up
 * by one from call to call. The first test therefore sets and clears the variable itself and
 * compares revisions with each other, not with an exact number.
 */
#include "gateways/device_settings.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace native_device_settings {
namespace {

TEST(DeviceSettingsDocument, HoldsTheFixedAnswersAndTakesTheNextRevision) {
    ::unsetenv("TARNWICK_PROFILE");
    const auto first = snapshot("1.2.3");
    const auto second = snapshot("1.2.3");
    EXPECT_EQ(second["revision"].get<std::uint64_t>(), first["revision"].get<std::uint64_t>() + 1);
    EXPECT_GE(first["revision"].get<std::uint64_t>(), 1u);

    auto without_revision = first;
    without_revision.erase("revision");
    // Comparing the whole text makes an added, missing or renamed key fail as well. The revision
    // is taken out first because it differs between calls.
    EXPECT_EQ(without_revision.dump(),
              R"({"browser":{"chromeSetupActions":["inspect","install","verify"]},"capabilities":{},"contract":1,)"
              R"("desktopSharing":{"state":"off"},"device":{"appBuild":"1.2.3","appVersion":"1.2.3",)"
              R"("formFactor":"desktop","platform":"linux","profileName":null},"permissions":{"entries":[]},)"
              R"("voice":{"supported":false,"wakeEnabled":false}})");

    ::setenv("TARNWICK_PROFILE", "", 1);
    // Set but empty is not the same as unset: the name is an empty text here and null in the
    // document above.
    EXPECT_EQ(snapshot("1.2.3")["device"]["profileName"], "");
    ::setenv("TARNWICK_PROFILE", "work laptop", 1);
    EXPECT_EQ(snapshot("1.2.3")["device"]["profileName"], "work laptop");
    ::setenv("TARNWICK_PROFILE", "bad\xff", 1);
    // The byte 0xff never occurs in UTF-8, and nlohmann::json throws when it dumps such a string,
    // so the name has to become null.
    EXPECT_TRUE(snapshot("1.2.3")["device"]["profileName"].is_null());
    ::unsetenv("TARNWICK_PROFILE");
}

TEST(DeviceSettingsDocument, PanelAddressesFollowTheDashboard) {
    struct Case {
        std::string_view dashboard;
        std::string_view panel;
        std::string_view expected;  // an address, "" for none, or the sentence
    };
    // Query and fragment are dropped while the dashboard's path is kept: /ui/?a=1 leads to
    // /ui/settings/model-setup, and /ui/chat gains the slash it lacks before
    // settings/device/permissions.
    const Case cases[] = {
        {"https://gw.example/?token=x#frag", "ai-setup", "https://gw.example/settings/model-setup"},
        {"https://gw.example/ui/?a=1", "ai-setup", "https://gw.example/ui/settings/model-setup"},
        {"http://127.0.0.1:18789/ui/chat", "permissions", "http://127.0.0.1:18789/ui/chat/settings/device/permissions"},
        {"https://gw.example/ui", "gateways", ""},
        {"https://gw.example/ui", "voice", "This panel is not supported by Tarnwick-Brannic."},
        {"mailto:someone@example.com", "ai-setup", "The Gateway dashboard URL is invalid."},
    };
    for (const auto& c : cases) {
        auto got = panel_url(*base::Url::parse(c.dashboard), c.panel);
        // The error is tested first because a failed result holds no optional to look into. A
        // success with an empty optional, as for the gateways panel, becomes the empty text.
        const std::string text = !got ? got.error() : *got ? (*got)->href() : std::string();
        EXPECT_EQ(text, c.expected) << c.dashboard << " " << c.panel;
    }
}

}  // namespace
}  // namespace native_device_settings
