#include "config_file.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace remote_gateway {
namespace {

TEST(RemoteGatewayConfigPath, EnvironmentPicksTheFile) {
    struct Case {
        const char* config_path;
        const char* state_dir;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"rel/cfg.json", "/state", "/home/a", "rel/cfg.json"},
        {"", "/state", "/home/a", "/state/tarnwick.json"},
        {nullptr, "", "/home/a", "/home/a/.tarnwick/tarnwick.json"},
        {nullptr, nullptr, "", "HOME is not set"},
        {nullptr, nullptr, nullptr, "HOME is not set"},
    };
    const auto set = [](const char* name, const char* value) {
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    const char* home_before = std::getenv("HOME");
    const std::string saved_home = home_before ? home_before : "";
    for (const auto& c : cases) {
        set("TARNWICK_CONFIG_PATH", c.config_path);
        set("TARNWICK_STATE_DIR", c.state_dir);
        set("HOME", c.home);
        auto got = config_path();
        EXPECT_EQ(got ? got->string() : got.error(), c.expected);
    }
    set("HOME", home_before ? saved_home.c_str() : nullptr);
    ::unsetenv("TARNWICK_CONFIG_PATH");
    ::unsetenv("TARNWICK_STATE_DIR");
}

}  // namespace
}  // namespace remote_gateway
