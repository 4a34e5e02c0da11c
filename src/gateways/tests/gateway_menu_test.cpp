// The Gateways submenu as the user sees it: two items per gateway, digit accelerators for the first nine, and
// "Manage Gateways…" last after one separator.
#include <gtest/gtest.h>

#include <app_framework_fakes/fake_menu.hpp>
#include <nlohmann/json.hpp>

#include "gateways/gateway_windows.hpp"

namespace gateway_windows {
namespace {

using app_framework_fakes::FakeMenu;
using Kind = FakeMenu::Entry::Kind;

nlohmann::json snapshot_of(std::size_t count) {
    nlohmann::json gateways = nlohmann::json::array();
    gateways.push_back({{"id", "primary"}, {"name", "Primary Gateway"}, {"kind", "local"}});
    for (std::size_t i = 1; i < count; ++i) {
        gateways.push_back({{"id", "gateway-" + std::to_string(i)}, {"name", "Gateway " + std::to_string(i)}});
    }
    return {{"currentId", "primary"}, {"gateways", gateways}};
}

TEST(GatewaysMenu, TwoItemsPerGatewayTheFirstNineNumberedAndManageLast) {
    FakeMenu menu;
    ASSERT_TRUE(fill_menu(menu, snapshot_of(11)));
    const auto& entries = menu.entries();
    ASSERT_EQ(entries.size(), 11u * 2 + 2);
    EXPECT_EQ(entries[0].id, "gateway-focus:primary");
    EXPECT_EQ(entries[0].text, "Primary Gateway");
    EXPECT_EQ(entries[0].accelerator, "CmdOrCtrl+1");
    EXPECT_EQ(entries[1].id, "gateway-new:primary");
    EXPECT_EQ(entries[1].text, "Open Primary Gateway in New Window");
    EXPECT_EQ(entries[1].accelerator, "CmdOrCtrl+Alt+1");
    EXPECT_EQ(entries[16].accelerator, "CmdOrCtrl+9");
    EXPECT_EQ(entries[17].accelerator, "CmdOrCtrl+Alt+9");
    EXPECT_EQ(entries[18].id, "gateway-focus:gateway-9");
    EXPECT_FALSE(entries[18].accelerator);
    EXPECT_FALSE(entries[21].accelerator);
    EXPECT_EQ(entries[22].kind, Kind::Separator);
    EXPECT_EQ(entries[23].id, "gateway-manage");
    EXPECT_EQ(entries[23].text, "Manage Gateways\u2026");
    EXPECT_FALSE(entries[23].accelerator);
}

TEST(GatewaysMenu, AnUnnamedEntryAddsNothingButUsesItsNumberAndARefillStartsOver) {
    FakeMenu menu;
    nlohmann::json snapshot = snapshot_of(3);
    snapshot["gateways"][1]["name"] = 7;  // not a text: no items
    ASSERT_TRUE(fill_menu(menu, snapshot));
    ASSERT_EQ(menu.entries().size(), 2u * 2 + 2);
    EXPECT_EQ(menu.entries()[2].id, "gateway-focus:gateway-2");
    EXPECT_EQ(menu.entries()[2].accelerator, "CmdOrCtrl+3");

    // A gateway gone from the list loses its items; nothing is left over from the last fill.
    ASSERT_TRUE(fill_menu(menu, snapshot_of(1)));
    ASSERT_EQ(menu.entries().size(), 4u);
    EXPECT_EQ(menu.entries()[3].id, "gateway-manage");

    // A list that is not there still leaves the manage item.
    ASSERT_TRUE(fill_menu(menu, nlohmann::json::object()));
    ASSERT_EQ(menu.entries().size(), 2u);
}

}  // namespace
}  // namespace gateway_windows
