/*
 * Drives the record that decides which flow owns the main window through settings visits, remote
 * connects, local take-overs and first-run redirects. A generation number ties these together:
 * taking the window raises it, and settings records, page loads and watchdog checks carry the
 * number they began with, so late arrivals can be recognised. A remote connect runs inside
 * while_preparing, where install_remote comes first and installed_document follows once there is a
 * document; later page loads and failures are judged against the marks those steps left.
 * begin_settings and finish_settings_handoff enclose a visit to the settings page. Many tests
 * write the record's fields directly to reach a state, then call one method and check both its
 * result and what it left alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "shell/navigation_state.hpp"

namespace desktop {
namespace {

// Only for addresses known to parse, since the result is unwrapped without a check.
base::Url url(std::string_view text) { return base::Url::parse(text).value(); }

// The watchdog cases compare pages with this root, so both a different origin and a different path
// such as /x count as foreign.
const base::Url local_base = url("ormel-app://localhost/");

settings_target::Document document(std::string_view text) { return {url(text)}; }

// A record in the middle of a remote connect whose dashboard document is in the main window.
NavigationState remote_dashboard_installed() {
  NavigationState state;
  state.generation = 7;
  state.preparing = true;
  // A load generation equal to the current generation means the document belongs to the running
  // connect. Tests break the match by moving one of the two numbers to 6 or 8.
  state.remote_load_generation = 7;
  return state;
}

TEST(NavigationSnapshots, RemoteStatusesCarryTheirPhaseStatusAndDetail) {
  const std::string detail = "Gateway authentication and readiness are shown in the dashboard.";
  struct Case {
    GatewaySnapshot snapshot;
    const char* phase;
    const char* status;
    std::string detail;
  };
  for (const auto& c : {
           Case{remote_opening_snapshot(), "remoteOpening", "Opening remote dashboard", detail},
           Case{remote_dashboard_snapshot(), "remoteDashboard", "Remote dashboard", detail},
           Case{remote_error_snapshot("ssh exited"), "remoteError", "Remote connection unavailable", "ssh exited"},
       }) {
    auto json = c.snapshot.to_json();
    // ordered_json keeps insertion order, so comparing the dumps checks the order of the keys as
    // well as their values. The three local service flags stay false even when the remote
    // dashboard is open.
    EXPECT_EQ(json.dump(), nlohmann::ordered_json({{"phase", c.phase},
                                                   {"installed", false},
                                                   {"running", false},
                                                   {"reachable", false},
                                                   {"status", c.status},
                                                   {"detail", c.detail}})
                               .dump());
  }
  EXPECT_TRUE(is_remote_error(remote_error_snapshot("x")));
  EXPECT_FALSE(is_remote_error(remote_opening_snapshot()));
}

TEST(NavigationModes, FirstModeAnyModePairAndTheReplacedQuery) {
  struct Case {
    const char* address;
    std::optional<std::string> first;
    bool remote_error;
  };
  // Names and values are decoded before comparison: mod%65 matches mode, and a+b reads as "a b".
  // first_mode stops at the first matching pair, while has_mode_pair looks through the later ones
  // too, so stopped followed by remoteError answers "stopped" and true. An empty value is still a
  // value, unlike a missing pair, which gives nullopt.
  for (const auto& c : {
           Case{"ormel-app://localhost/?mode=connectionSettings&mode=stopped", "connectionSettings", false},
           Case{"ormel-app://localhost/?x=1&mode=stopped&mode=remoteError", "stopped", true},
           Case{"ormel-app://localhost/?mod%65=remote%45rror", "remoteError", true},
           Case{"ormel-app://localhost/?mode=a+b", "a b", false},
           Case{"ormel-app://localhost/?&&mode=", "", false},
           Case{"ormel-app://localhost/?modes=remoteError", std::nullopt, false},
           Case{"ormel-app://localhost/", std::nullopt, false},
       }) {
    EXPECT_EQ(first_mode(url(c.address)), c.first) << c.address;
    EXPECT_EQ(has_mode_pair(url(c.address), "remoteError"), c.remote_error) << c.address;
  }
  // The whole query is replaced, not just the mode pair, so x=2 is gone from the result.
  EXPECT_EQ(with_mode_query(url("ormel-app://localhost/?mode=error&x=2"), "remoteError").href(),
            "ormel-app://localhost/?mode=remoteError");
}

TEST(NavigationTakeOver, AdvancesDropsTheReturnAndEndsPreparing) {
  NavigationState state;
  // A new record starts at generation 0, so the first advance returns 1 and the take-over below
  // returns 2.
  EXPECT_EQ(state.advance(), 1u);
  state.preparing = true;
  state.settings_return = SettingsReturn{settings_target::SelectedGateway{}, std::nullopt, 1};
  EXPECT_EQ(state.take_over(), 2u);
  EXPECT_EQ(state.generation, 2u);
  EXPECT_FALSE(state.settings_return);
  EXPECT_FALSE(state.preparing);
}

TEST(BeginSettings, RecordsTheFirstOriginAndRefusesAStaleRecord) {
  NavigationState state;
  // Outside a remote connect, entering settings takes the window: the generation goes from 0 to 1
  // and the return record is stamped with the new number.
  ASSERT_TRUE(state.begin_settings(4, document("ormel-app://localhost/?mode=stopped")));
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.settings_selection, 4u);
  ASSERT_TRUE(state.settings_return);
  EXPECT_EQ(state.settings_return->generation, 1u);

  // A second entry without a take-over keeps the first target, token and generation.
  ASSERT_TRUE(state.begin_settings(9, settings_target::SelectedGateway{}));
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.settings_selection, 4u);
  const auto* kept = std::get_if<settings_target::Document>(&state.settings_return->target);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->url.href(), "ormel-app://localhost/?mode=stopped");

  // Someone else took the window meanwhile without dropping the record: the record is stale.
  state.advance();
  // The record still says 1 while the generation is now 2. The refusal must leave the selection at
  // 4 and the stored target in place, so a failed entry changes nothing.
  auto refused = state.begin_settings(10, settings_target::SelectedGateway{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Another connection now owns the dashboard.");
  EXPECT_EQ(state.settings_selection, 4u);
  EXPECT_TRUE(std::holds_alternative<settings_target::Document>(state.settings_return->target));
}

TEST(BeginSettings, WhilePreparingKeepsTheRemoteConnectsGeneration) {
  NavigationState state = remote_dashboard_installed();
  ASSERT_TRUE(state.begin_settings(3, settings_target::RemoteDashboard{url("https://gw.example/ui/")}));
  // While a connect is preparing, begin_settings stamps its record with the connect's own number
  // and does not advance. Raising it to 8 would make the connect's pending page load look
  // outdated.
  EXPECT_EQ(state.generation, 7u);
  EXPECT_EQ(state.settings_return->generation, 7u);
}

TEST(FinishSettingsHandoff, TakesTheRecordAndHandsTheGenerationOnUnlessPreparing) {
  NavigationState none;
  none.remote_snapshot = remote_error_snapshot("x");
  // With no settings record there is nothing to hand on, and the remote status survives the call.
  EXPECT_EQ(none.finish_settings_handoff(), std::nullopt);
  EXPECT_TRUE(none.remote_snapshot);

  NavigationState local;
  ASSERT_TRUE(local.begin_settings(1, settings_target::SelectedGateway{}));
  local.remote_snapshot = remote_error_snapshot("x");
  // The returned 1 is the generation begin_settings created, passed on to whoever takes the window
  // next. The old remote error goes together with the record.
  EXPECT_EQ(local.finish_settings_handoff(), 1u);
  EXPECT_FALSE(local.settings_return);
  EXPECT_FALSE(local.remote_snapshot);

  NavigationState remote = remote_dashboard_installed();
  ASSERT_TRUE(remote.begin_settings(1, settings_target::RemoteDashboard{url("https://gw.example/")}));
  remote.remote_snapshot = remote_opening_snapshot();
  // nullopt also comes back here, although a record was taken: the connect keeps its generation
  // and its status. A caller therefore can't read nullopt as "settings were not open".
  EXPECT_EQ(remote.finish_settings_handoff(), std::nullopt);
  EXPECT_FALSE(remote.settings_return);
  EXPECT_TRUE(remote.remote_snapshot);
}

TEST(RecordRemotePageLoad, OnlyTheCurrentPreparingLoadWithoutSettingsOrAShownFailure) {
  {
    NavigationState state = remote_dashboard_installed();
    // The flag tells whether the page has finished: false records the opening status and true the
    // dashboard status. The recorded status is also returned, so the caller can publish it.
    auto opening = state.record_remote_page_load(7, false);
    ASSERT_TRUE(opening);
    EXPECT_EQ(*opening, remote_opening_snapshot());
    auto ready = state.record_remote_page_load(7, true);
    ASSERT_TRUE(ready);
    EXPECT_EQ(*ready, remote_dashboard_snapshot());
    EXPECT_EQ(state.remote_snapshot, remote_dashboard_snapshot());
  }
  struct Case {
    const char* what;
    void (*change)(NavigationState&);
  };
  // Each row breaks one condition of a load that would otherwise be recorded. The load still
  // reports 7, so the refusal comes from the changed field.
  for (const auto& c : {
           Case{"not preparing", [](NavigationState& s) { s.preparing = false; }},
           Case{"another generation", [](NavigationState& s) { s.generation = 8; }},
           Case{"settings shown",
                [](NavigationState& s) { s.settings_return = SettingsReturn{settings_target::SelectedGateway{}, {}, 7}; }},
           Case{"failure shown", [](NavigationState& s) { s.remote_snapshot = remote_error_snapshot("down"); }},
       }) {
    NavigationState state = remote_dashboard_installed();
    c.change(state);
    // Taken after the change, so the row with a shown failure requires that very error to survive
    // a page that finishes loading late.
    auto before = state.remote_snapshot;
    EXPECT_EQ(state.record_remote_page_load(7, true), std::nullopt) << c.what;
    EXPECT_EQ(state.remote_snapshot, before) << c.what;
  }
}

TEST(PermitsLocalCompletion, ByQuittingPreparingAndTheReturnTarget) {
  struct Case {
    const char* what;
    bool quitting;
    bool preparing;
    std::optional<SettingsReturnTarget> target;
    bool stale;
    bool permitted;
  };
  // With settings open, the return target decides. A selected gateway or an ordinary local page
  // lets local work complete, while the remote dashboard or a page with mode=remoteError blocks
  // it, because the user would return to a remote view.
  for (const auto& c : {
           Case{"nothing in the way", false, false, std::nullopt, false, true},
           Case{"quitting", true, false, std::nullopt, false, false},
           Case{"remote connect owns the window", false, true, std::nullopt, false, false},
           Case{"settings over a selected gateway", false, false, settings_target::SelectedGateway{}, false, true},
           Case{"settings over the remote dashboard", false, false,
                settings_target::RemoteDashboard{url("https://gw.example/")}, false, false},
           Case{"settings over a local page", false, false, document("ormel-app://localhost/?mode=stopped"), false,
                true},
           Case{"settings over a remote error", false, false,
                document("ormel-app://localhost/?x=1&mode=remoteError"), false, false},
           Case{"stale settings record", false, false, settings_target::SelectedGateway{}, true, false},
       }) {
    NavigationState state;
    state.generation = 5;
    state.preparing = c.preparing;
    // A stale record holds 4 against the current 5. It blocks completion even with the selected
    // gateway as target, which a current record would allow.
    if (c.target) state.settings_return = SettingsReturn{*c.target, std::nullopt, c.stale ? 4u : 5u};
    EXPECT_EQ(state.permits_local_completion(c.quitting), c.permitted) << c.what;
  }
}

TEST(WatchdogRecovery, OnlyTheUntouchedReconnectingOrStoppedLocalPageOfTheGeneration) {
  struct Case {
    const char* what;
    const char* expected;
    const char* current;
    std::uint64_t generation;
    bool preparing;
    bool settings;
    bool current_now;
  };
  // Recovery needs the expected and current addresses to agree, and the first mode pair to be
  // reconnecting or stopped. So stopped followed by error passes, while the same two pairs in
  // reverse order are refused.
  for (const auto& c : {
           Case{"reconnecting page", "ormel-app://localhost/?mode=reconnecting",
                "ormel-app://localhost/?mode=reconnecting", 3, false, false, true},
           Case{"stopped page", "ormel-app://localhost/?mode=stopped&mode=error",
                "ormel-app://localhost/?mode=stopped&mode=error", 3, false, false, true},
           Case{"error page", "ormel-app://localhost/?mode=error", "ormel-app://localhost/?mode=error", 3, false,
                false, false},
           Case{"first mode pair decides", "ormel-app://localhost/?mode=error&mode=stopped",
                "ormel-app://localhost/?mode=error&mode=stopped", 3, false, false, false},
           Case{"page moved on", "ormel-app://localhost/?mode=reconnecting", "ormel-app://localhost/?mode=stopped", 3,
                false, false, false},
           Case{"a dashboard", "http://127.0.0.1:18789/?mode=reconnecting",
                "http://127.0.0.1:18789/?mode=reconnecting", 3, false, false, false},
           Case{"another path", "ormel-app://localhost/x?mode=reconnecting",
                "ormel-app://localhost/x?mode=reconnecting", 3, false, false, false},
           Case{"older generation", "ormel-app://localhost/?mode=reconnecting",
                "ormel-app://localhost/?mode=reconnecting", 2, false, false, false},
           Case{"remote connect", "ormel-app://localhost/?mode=reconnecting",
                "ormel-app://localhost/?mode=reconnecting", 3, true, false, false},
           Case{"settings shown", "ormel-app://localhost/?mode=reconnecting",
                "ormel-app://localhost/?mode=reconnecting", 3, false, true, false},
       }) {
    NavigationState state;
    state.generation = 3;
    state.preparing = c.preparing;
    // The settings record carries the current generation, so its mere presence blocks recovery; it
    // doesn't have to be stale.
    if (c.settings) state.settings_return = SettingsReturn{settings_target::SelectedGateway{}, std::nullopt, 3};
    EXPECT_EQ(state.watchdog_recovery_is_current(c.generation, local_base, url(c.expected), url(c.current)),
              c.current_now)
        << c.what;
  }
}

TEST(WhilePreparing, RefusesASupersededConnectAndRecordsTheInstall) {
  // This step would succeed if it ran, so an error in the two cases below can only come from
  // while_preparing itself.
  auto snapshot_step = [](NavigationState::PreparingSteps&) -> std::expected<GatewaySnapshot, std::string> {
    return remote_opening_snapshot();
  };
  {
    NavigationState state;
    state.generation = 2;
    // The connect was started at generation 1, but the window has since moved to 2.
    auto moved = state.while_preparing(1, 5, snapshot_step);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "The connection was superseded by navigation.");
  }
  {
    // The user left this connect for the settings page.
    NavigationState state;
    ASSERT_TRUE(state.begin_settings(5, settings_target::SelectedGateway{}));
    // The generation matches here, so the refusal rests on the selection: settings recorded 5 and
    // the connect also carries 5. The next block passes with 4 recorded against 5.
    auto left = state.while_preparing(state.generation, 5, snapshot_step);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error(), "The connection was superseded by navigation.");
  }
  {
    NavigationState state;
    ASSERT_TRUE(state.begin_settings(4, settings_target::SelectedGateway{}));
    state.remote_snapshot = remote_error_snapshot("old");
    // The callback captures the record by reference so that it can check the state between the two
    // steps, before while_preparing returns.
    auto done = state.while_preparing(1, 5, [&](NavigationState::PreparingSteps& steps)
                                                -> std::expected<GatewaySnapshot, std::string> {
      // Installing takes the window: the generation rises from 1 to 2, preparing is set, the
      // settings record is dropped and the old error gives way to the opening status. All of this
      // happens before any document is reported.
      EXPECT_EQ(steps.install_remote(), 2u);
      EXPECT_TRUE(state.preparing);
      EXPECT_FALSE(state.settings_return);
      EXPECT_EQ(state.remote_snapshot, remote_opening_snapshot());
      // The argument says whether the app is quitting. With false, and the window still owned by
      // this connect, its generation 2 becomes the load generation checked below.
      steps.installed_document(false);
      return remote_opening_snapshot();
    });
    ASSERT_TRUE(done);
    EXPECT_EQ(state.remote_load_generation, 2u);
  }
  struct Case {
    const char* what;
    bool quitting;
    void (*meanwhile)(NavigationState&);
  };
  // Each row interferes after the install and before the document is reported. The middle row ends
  // preparing and moves the generation; the last one moves only the number, which is enough to
  // disown the document.
  for (const auto& c : {
           Case{"quitting", true, [](NavigationState&) {}},
           Case{"local take-over", false, [](NavigationState& s) { s.take_over(); }},
           Case{"generation moved", false, [](NavigationState& s) { s.advance(); }},
       }) {
    NavigationState state;
    auto done = state.while_preparing(0, 1, [&](NavigationState::PreparingSteps& steps)
                                                -> std::expected<GatewaySnapshot, std::string> {
      steps.install_remote();
      c.meanwhile(state);
      steps.installed_document(c.quitting);
      return remote_opening_snapshot();
    });
    // Losing the window at this point is not an error: the step's snapshot still comes back, and
    // only the load mark is withheld.
    ASSERT_TRUE(done) << c.what;
    EXPECT_EQ(state.remote_load_generation, std::nullopt) << c.what;
  }
}

// What a remote connect leaves in the record belongs to it alone: the next connect's install replaces its marks
// before that connect has a document of its own, and a local take-over clears them with the connect's status.
TEST(WhilePreparing, ALaterConnectAndALocalTakeOverLeaveNothingOfTheEarlierConnect) {
  NavigationState state;
  // Passing the record's current generation keeps the connect from being refused as superseded.
  // With with_document false, it ends after the install, like a connect that has no page of its
  // own yet.
  auto connect = [&state](bool with_document) {
    return state.while_preparing(state.generation, state.generation + 100,
                                 [&](NavigationState::PreparingSteps& steps)
                                     -> std::expected<GatewaySnapshot, std::string> {
                                   steps.install_remote();
                                   if (with_document) steps.installed_document(false);
                                   return remote_opening_snapshot();
                                 });
  };
  ASSERT_TRUE(connect(true));
  // Read after the call because install_remote has raised the number by then, from 0 to 1.
  const std::uint64_t first = state.generation;
  EXPECT_EQ(state.remote_load_generation, first);
  EXPECT_EQ(state.remote_connect_generation, first);
  // Leaves a finished status behind, so the next install has something of the earlier connect to
  // replace.
  state.remote_snapshot = remote_dashboard_snapshot();

  ASSERT_TRUE(connect(false));
  // The second install clears the load mark at once. Otherwise generation 1's document could pass
  // for one belonging to the connect now numbered 2.
  EXPECT_EQ(state.remote_load_generation, std::nullopt);
  EXPECT_EQ(state.remote_connect_generation, first + 1);
  EXPECT_EQ(state.remote_snapshot, remote_opening_snapshot());

  state.remote_snapshot = remote_error_snapshot("The SSH connection closed.");
  // The take-over moves from 2 to 3 and removes both connect marks and the error, so local pages
  // don't inherit a remote failure.
  EXPECT_EQ(state.take_over(), first + 2);
  EXPECT_FALSE(state.preparing);
  EXPECT_EQ(state.remote_load_generation, std::nullopt);
  EXPECT_EQ(state.remote_connect_generation, std::nullopt);
  EXPECT_EQ(state.remote_snapshot, std::nullopt);
}

TEST(PrepareDashboardUrl, RewritesToTheFirstRunDestinationOnce) {
  struct Case {
    const char* dashboard;
    bool onboarding;
    const char* expected;
  };
  // The destination follows the existing path, replacing one trailing empty segment: /ui/ gives
  // /ui/settings/model-setup, and /a// gives /a//custodian. Old firstRun pairs are removed by
  // decoded name, so fir%73tRun goes too. Other pairs keep their original spelling, the new pair
  // is added last and the fragment stays.
  for (const auto& c : {
           Case{"http://127.0.0.1:18789/", false, "http://127.0.0.1:18789/settings/model-setup?firstRun=explicit"},
           Case{"http://127.0.0.1:18789/ui/?token=a%20b&firstRun=1&x=y+z#t", false,
                "http://127.0.0.1:18789/ui/settings/model-setup?token=a%20b&x=y+z&firstRun=explicit#t"},
           Case{"http://127.0.0.1:18789/ui", true, "http://127.0.0.1:18789/ui/custodian?onboarding=1"},
           Case{"https://gw.example/a//?firstRun=explicit&fir%73tRun=2", true,
                "https://gw.example/a//custodian?onboarding=1"},
       }) {
    NavigationState state;
    state.first_run_pending = true;
    // Chooses the destination: the custodian page when set, model setup otherwise. It matters only
    // together with the pending flag.
    state.first_run_onboarding = c.onboarding;
    auto prepared = state.prepare_dashboard_url(url(c.dashboard));
    ASSERT_TRUE(prepared) << c.dashboard;
    EXPECT_EQ(prepared->href(), c.expected);
    EXPECT_FALSE(state.first_run_pending);
    EXPECT_FALSE(state.first_run_onboarding);
    // Nothing pending any more: the next dashboard opens where it is.
    auto again = state.prepare_dashboard_url(url(c.dashboard));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->href(), url(c.dashboard).href());
  }
}

TEST(PrepareDashboardUrl, AnAddressWithoutPathSegmentsIsInvalidAndKeepsTheFlags) {
  NavigationState state;
  state.first_run_pending = true;
  state.first_run_onboarding = true;
  // A mailto address has an opaque path, so no segments can be appended to it. The flags survive
  // the failure, which leaves the first-run redirect available for the next usable dashboard
  // address.
  auto refused = state.prepare_dashboard_url(url("mailto:gateway@example.com"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Dashboard returned an invalid URL.");
  EXPECT_TRUE(state.first_run_pending);
  EXPECT_TRUE(state.first_run_onboarding);
}

TEST(RecordRemoteFailure, DeferredIntoCurrentSettingsDroppedUnderTheRemoteDocumentElseShown) {
  const GatewaySnapshot failure = remote_error_snapshot("ssh exited");
  {
    NavigationState state;
    // The settings record is current, so the failure waits inside it instead of changing the
    // status behind the settings page.
    ASSERT_TRUE(state.begin_settings(1, settings_target::SelectedGateway{}));
    state.record_remote_failure(failure);
    EXPECT_EQ(state.settings_return->deferred_snapshot, failure);
    EXPECT_FALSE(state.remote_snapshot);
  }
  {
    // Generation and load generation are both 7, so the remote document is in the window and its
    // dashboard status outlasts the failure.
    NavigationState state = remote_dashboard_installed();
    state.remote_snapshot = remote_dashboard_snapshot();
    state.record_remote_failure(failure);
    EXPECT_EQ(state.remote_snapshot, remote_dashboard_snapshot());
  }
  {
    // A stale settings record and an older remote document do not hide the failure.
    NavigationState state = remote_dashboard_installed();
    // Both numbers are set to 6 against the current 7, which disables the deferring and the
    // dropping rule at once. The failure must then become the visible status, with nothing stored
    // in the outdated record.
    state.settings_return = SettingsReturn{settings_target::SelectedGateway{}, std::nullopt, 6};
    state.remote_load_generation = 6;
    state.record_remote_failure(failure);
    EXPECT_EQ(state.remote_snapshot, failure);
    EXPECT_FALSE(state.settings_return->deferred_snapshot);
  }
}

TEST(ActiveOnboardingUrl, ModelSetupAndCustodianPagesStillInUse) {
  struct Case {
    const char* address;
    bool active;
  };
  // The two pages read their flags differently. firstRun must be exactly 1 or explicit, while
  // onboarding is decoded, trimmed and compared without regard to case, so %20Yes%20 counts as
  // yes. The first onboarding pair decides, so 0 followed by 1 is inactive. Paths match by whole
  // segments at the end, allowing a prefix such as /ui and a trailing slash but not xcustodian.
  for (const auto& c : {
           Case{"http://127.0.0.1:18789/settings/model-setup?firstRun=explicit", true},
           Case{"http://127.0.0.1:18789/settings/model-setup?firstRun=1", true},
           Case{"http://127.0.0.1:18789/settings/model-setup?firstRun=true", false},
           Case{"http://127.0.0.1:18789/settings/model-setup?firstRun=Explicit", false},
           Case{"http://127.0.0.1:18789/ui/settings/model-setup/?x=1&firstRun=explicit", true},
           Case{"http://127.0.0.1:18789/settings/model-setup", false},
           Case{"http://127.0.0.1:18789/model-setup?firstRun=1", false},
           Case{"http://127.0.0.1:18789/custodian/?onboarding=%20Yes%20", true},
           Case{"http://127.0.0.1:18789/custodian?onboarding=+ON", true},
           Case{"http://127.0.0.1:18789/custodian?onboarding=TRUE", true},
           Case{"http://127.0.0.1:18789/custodian?onboarding=1", true},
           Case{"http://127.0.0.1:18789/custodian?onboarding=0&onboarding=1", false},
           Case{"http://127.0.0.1:18789/custodian?onboarding=", false},
           Case{"http://127.0.0.1:18789/custodian?firstRun=1", false},
           Case{"http://127.0.0.1:18789/xcustodian?onboarding=1", false},
           Case{"http://127.0.0.1:18789/?onboarding=1", false},
           Case{"mailto:custodian?onboarding=1", false},
       }) {
    EXPECT_EQ(is_active_onboarding_url(url(c.address)), c.active) << c.address;
  }
}

}  // namespace
}  // namespace desktop
