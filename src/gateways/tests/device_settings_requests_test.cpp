/*
 * Pins how a device settings message is sorted by its type and how a set message is turned down.
 * Both tests walk a table of JSON messages and hand them straight to request_type or set_refusal.
 * The first answers a RequestType or a refusal sentence; the second answers a sentence for all the
 * messages tried here. A failed check prints the message, which tells the rows of a table apart.
 */
#include "gateways/device_settings_requests.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace native_device_settings {
namespace {

using nlohmann::json;

TEST(DeviceSettingsRequests, TheTypeIsOneOfFourExactNames) {
    struct Case {
        // Doubled braces around a pair build an object, so {{"type", "status"}} is
        // {"type":"status"}. json::array keeps the same two strings as a list, which has to be
        // refused.
        json message;
        std::optional<RequestType> expected;  // none: refused as unsupported
    };
    const Case cases[] = {
        {{{"type", "status"}}, RequestType::Status},
        {{{"type", "set"}, {"key", "x"}, {"value", true}}, RequestType::Set},
        {{{"type", "open"}}, RequestType::Open},
        {{{"type", "chrome-extension-setup"}, {"action", "repair"}}, RequestType::ChromeExtensionSetup},
        {{{"type", "Status"}}, std::nullopt},
        {{{"type", "status "}}, std::nullopt},
        {{{"type", ""}}, std::nullopt},
        {{{"type", 1}}, std::nullopt},
        {{{"type", json::array({"status"})}}, std::nullopt},
        {{{"type", nullptr}}, std::nullopt},
        {json::object(), std::nullopt},
        {json("status"), std::nullopt},
        {json::array({"type", "status"}), std::nullopt},
        {json(), std::nullopt},
    };
    for (const auto& c : cases) {
        auto type = request_type(c.message);
        if (c.expected) {
            // Fatal, because the next line dereferences the result, and a refused message leaves
            // no RequestType in it.
            ASSERT_TRUE(type) << c.message.dump();
            EXPECT_EQ(*type, *c.expected) << c.message.dump();
        } else {
            ASSERT_FALSE(type) << c.message.dump();
            EXPECT_EQ(type.error(), "This setting is not supported by Tarnwick-Brannic.") << c.message.dump();
        }
    }
}

// The key has to match in full: a trailing space, other capitals or the key wrapped in an array
// gets the general sentence. The value plays no part, as the sharing key is answered alike with
// and without one.
TEST(DeviceSettingsRequests, EverySetIsRefusedAndOnlyDesktopSharingIsNamed) {
    const std::string sharing = "Desktop sharing is not available in Ormel Desktop.";
    const std::string unsupported = "This setting is not supported by Tarnwick-Brannic.";
    const std::pair<json, std::string> cases[] = {
        {{{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}, {"value", true}}, sharing},
        {{{"type", "set"}, {"key", "capabilities.desktopSharingEnabled"}}, sharing},
        {{{"type", "set"}, {"key", "capabilities.desktopSharingEnabled "}, {"value", true}}, unsupported},
        {{{"type", "set"}, {"key", "Capabilities.DesktopSharingEnabled"}}, unsupported},
        {{{"type", "set"}, {"key", "voice.wakeEnabled"}, {"value", true}}, unsupported},
        {{{"type", "set"}, {"key", json::array({"capabilities.desktopSharingEnabled"})}}, unsupported},
        {{{"type", "set"}}, unsupported},
    };
    for (const auto& [message, expected] : cases) EXPECT_EQ(set_refusal(message), expected) << message.dump();
}

}  // namespace
}  // namespace native_device_settings
