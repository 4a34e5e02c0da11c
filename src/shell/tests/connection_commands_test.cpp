// Which operation a `bootstrap` call queues, what the settings page is told about a remote failure, and the
// request a page submits.
#include <gtest/gtest.h>

#include "shell/connection_commands.hpp"

namespace desktop {
namespace {

TEST(BootstrapCommand, TheFlagsChooseOneOperationOrTheSettingsEntry) {
  struct Case {
    BootstrapFlags flags;
    std::optional<std::string_view> operation;  // none: the settings entry, nothing queued
  };
  const Case cases[] = {
      {{.explicit_local = false, .connection_settings = false, .remote_retry = false}, "Connect"},
      {{.explicit_local = true, .connection_settings = false, .remote_retry = false}, "ConnectExplicitLocal"},
      {{.explicit_local = true, .connection_settings = false, .remote_retry = true}, "RetryRemote"},
      {{.explicit_local = false, .connection_settings = true, .remote_retry = true}, std::nullopt},
      {{.explicit_local = true, .connection_settings = true, .remote_retry = false}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto operation = bootstrap_operation(c.flags);
    ASSERT_EQ(operation.has_value(), c.operation.has_value());
    if (operation) {
      EXPECT_EQ(operation_name(*operation), *c.operation);
    }
  }
}

TEST(BootstrapCommand, TheSettingsPageHearsOfADeferredRemoteErrorBeforeTheLatestStatus) {
  NavigationState navigation;
  EXPECT_EQ(connection_settings_detail(navigation), std::nullopt);

  navigation.remote_snapshot = remote_error_snapshot("The SSH connection closed. Retry the connection.");
  EXPECT_EQ(connection_settings_detail(navigation), "The SSH connection closed. Retry the connection.");

  // A deferred status decides alone, even when it is no error.
  navigation.settings_return = SettingsReturn{settings_target::SelectedGateway{}, remote_opening_snapshot(), 0};
  EXPECT_EQ(connection_settings_detail(navigation), std::nullopt);
  navigation.settings_return->deferred_snapshot = remote_error_snapshot("Gateway token is invalid.");
  EXPECT_EQ(connection_settings_detail(navigation), "Gateway token is invalid.");

  // A return record without a deferred status leaves the latest status in charge.
  navigation.settings_return->deferred_snapshot.reset();
  EXPECT_EQ(connection_settings_detail(navigation), "The SSH connection closed. Retry the connection.");
}

TEST(ConnectRemoteCommand, TextsAreKeptAsGivenAndNoFingerprintComesFromAPage) {
  commands::BoundArgs args;
  args.set("transport", std::string("ssh"));
  args.set("sshTarget", std::string(" op@gw.test "));
  args.set("password", std::string(" pw "));
  args.set("remotePort", std::uint64_t{2222});
  auto request = page_remote_request(args);
  EXPECT_EQ(request.transport, "ssh");
  EXPECT_EQ(request.ssh_target, " op@gw.test ");
  EXPECT_EQ(request.password, " pw ");
  EXPECT_EQ(request.remote_port, 2222);
  EXPECT_EQ(request.url, std::nullopt);
  EXPECT_EQ(request.token, std::nullopt);
  EXPECT_EQ(request.tls_fingerprint, std::nullopt);
}

}  // namespace
}  // namespace desktop
