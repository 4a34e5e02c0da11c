#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/session_url.hpp"

namespace desktop_bridge {
namespace {

TEST(SessionUrl, BuildsTheDashboardChatAddressOfASession) {
  struct Case {
    const char* gateway;
    const char* key;
    const char* agent;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"wss://gw.example:8443", "abc", "", "https://gw.example:8443/chat?session=abc"},
      {"ws://127.0.0.1:18789/base/", "global", "main", "http://127.0.0.1:18789/base/chat/main"},
      // Query and fragment go; the path prefix stays, one trailing slash dropped.
      {"ws://[::1]:1/a/b?token=x#frag", "agent:main:x y", "", "http://[::1]:1/a/b/chat?session=agent%3Amain%3Ax+y"},
      {"ws://localhost:1/a//", "k&session=2", "", "http://localhost:1/a//chat?session=k%26session%3D2"},
      // A lone "?" or "#" is an empty query or fragment: it goes like any other, and the path stays the path.
      {"ws://127.0.0.1:18789/?", "abc", "", "http://127.0.0.1:18789/chat?session=abc"},
      {"ws://127.0.0.1:18789/base#", "abc", "", "http://127.0.0.1:18789/base/chat?session=abc"},
      {"ws://127.0.0.1:18789/?#", "global", "main", "http://127.0.0.1:18789/chat/main"},
      {"ws://127.0.0.1:18789?", "abc", "", "http://127.0.0.1:18789/chat?session=abc"},
      // Credentials, host and port as the address gives them.
      {"ws://op:pw@[::1]:9/x?", "abc", "", "http://op:pw@[::1]:9/x/chat?session=abc"},
      {"ws://:pw@h:1/", "abc", "", "http://:pw@h:1/chat?session=abc"},
      // Any other scheme counts as plain.
      {"http://host:80/", "s", "", "http://host/chat?session=s"},
      // The agent is one segment, whatever it holds; never both an agent segment and a session query.
      {"ws://h:1", "global", "a/b?c#d", "http://h:1/chat/a%2Fb%3Fc%23d"},
      {"ws://h:1", "global", " é %2e ", "http://h:1/chat/%20%C3%A9%20%252e%20"},
      // Only "global" exactly names the global session.
      {"ws://h:1", "Global", "main", "http://h:1/chat?session=Global"},
      {"ws://h:1", "", "", "http://h:1/chat?session="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gateway) + " " + c.key);
    auto built = session_url(c.gateway, c.key, c.agent);
    ASSERT_TRUE(built.has_value()) << built.error();
    EXPECT_EQ(built->href(), c.expected);
  }
}

TEST(SessionUrl, RefusesWhatCannotNameASession) {
  struct Case {
    const char* gateway;
    const char* key;
    const char* agent;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ws://h:1", "global", "", "Choose the global session's agent."},
      {"ws://h:1", "global", " \t\n", "Choose the global session's agent."},
      {"ws://h:1", "global", ".", "Choose the global session's agent."},
      {"ws://h:1", "global", "..", "Choose the global session's agent."},
      {"not a url", "s", "", "relative URL without a base"},
      {"ws://h:99999", "s", "", "invalid port number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.gateway) + " " + c.key + " " + c.agent);
    auto built = session_url(c.gateway, c.key, c.agent);
    ASSERT_FALSE(built.has_value()) << built->href();
    EXPECT_EQ(built.error(), c.expected);
  }
}

}  // namespace
}  // namespace desktop_bridge
