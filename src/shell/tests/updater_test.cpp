// The release rule, the update transfer and its signature check, the updater's states and what each outcome
// shows, against release descriptions served on a loopback port and signed with a key made by minisign here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <gio/gio.h>

#include <app_framework/semver.hpp>
#include <app_framework/updater.hpp>
#include <base/encoding.hpp>

#include "shell/notify.hpp"
#include "shell/tests/test_support.hpp"
#include "shell/updater.hpp"
#include "shell/updater_builder.hpp"
#include "test_support/loopback_server.hpp"
// The framework's own fake notification server, on D-Bus.
#include "../../../libs/app-framework/tests/gtk/fake_notifications.hpp"

namespace desktop::updater {
namespace {

namespace fs = std::filesystem;
using app_framework::SemVer;
using builder::CalendarReleaseKey;
using builder::Stage;
using Json = nlohmann::ordered_json;

// A text that does not parse is recorded as a failure without stopping the test, and a default
// SemVer stands in, so the remaining rows of a table still run.
SemVer version(std::string_view text) {
  auto parsed = SemVer::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(SemVer{});
}

TEST(ReleaseVersions, NewerFollowsTheCalendarKeyElseSemanticVersionOrder) {
  struct Case {
    const char* current;
    const char* remote;
    bool newer;
  };
  // Where both sides have a calendar key, a numeric suffix ranks above the plain release:
  // "2026.3.15-1" is newer than "2026.3.15", although semantic versioning alone would call it a
  // pre-release and rank it lower. "2026.13.1" has no key because 13 is not a month, so the pair
  // falls back to semantic order, where minor 13 beats 3.
  const Case cases[] = {
      {"2026.3.14", "2026.3.15", true},
      {"2026.9.30", "2026.10.1", true},  // numbers, not text
      {"2026.10.1", "2026.9.30", false},
      {"2026.12.1", "2027.1.1", true},
      {"2026.3.15", "2026.3.15-1", true},  // a revision of the stable release
      {"2026.3.15-1", "2026.3.15-2", true},
      {"2026.3.15-beta.2", "2026.3.15", true},
      {"2026.3.15-alpha.9", "2026.3.15-beta.1", true},
      {"2026.3.15-beta.1", "2026.3.15-beta.10", true},
      {"2026.3.15", "2026.3.15", false},  // the same version is never an update
      {"2026.3.15-beta.1", "2026.3.15-beta.1", false},
      {"2026.3.16", "2026.3.15", false},
      {"0.1.0", "2026.3.15", true},  // a development build sees any release as newer
      {"2026.3.15", "0.1.0", false},
      // Without a calendar key on one side the semantic-version order decides.
      {"2026.3.15", "2026.13.1", true},
      {"2026.3.15-rc.1", "2026.3.15", true},
      {"2026.3.15-beta.2", "2026.3.15-rc.1", true},  // a key against none: "rc" ranks above "beta" as text
      {"2026.3.15-rc.1", "2026.3.15-beta.2", false},
      {"2026.3.15", "2026.3.15+build7", true},        // build metadata only breaks the tie
      {"2026.3.15+build7", "2026.3.15", false},
      {"2026.3.15+build7", "2026.3.15+build7", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},  // numeric identifiers numerically
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0", "1.0.0-rc.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builder::release_is_newer(version(c.current), version(c.remote)), c.newer)
        << c.current << " -> " << c.remote;
  }
}

TEST(ReleaseVersions, CalendarKeysAndTheTextsThatHaveNone) {
  struct Case {
    const char* text;
    std::optional<CalendarReleaseKey> key;
  };
  // The year takes exactly four digits, so "26" and "20266" give no key while "0026" gives 26. The
  // later numbers may not be zero or, as "03" shows, begin with one. Since a suffix of 0 is
  // refused, a last field of 0 can only mean that the text had no suffix. The third number runs up
  // to 2^53 - 1, not to the length of a month.
  const Case cases[] = {
      {"2026.3.15", CalendarReleaseKey{2026, 3, 15, Stage::Stable, 0}},
      {"0026.3.15", CalendarReleaseKey{26, 3, 15, Stage::Stable, 0}},  // the year may begin with zeros
      {"2026.12.9007199254740991", CalendarReleaseKey{2026, 12, 9007199254740991u, Stage::Stable, 0}},
      {"2026.3.15-4", CalendarReleaseKey{2026, 3, 15, Stage::Stable, 4}},
      {"2026.3.15-beta.2", CalendarReleaseKey{2026, 3, 15, Stage::Beta, 2}},
      {"2026.3.15-alpha.9", CalendarReleaseKey{2026, 3, 15, Stage::Alpha, 9}},
      {"2026.13.1", std::nullopt},
      {"2026.03.1", std::nullopt},
      {"2026.0.1", std::nullopt},
      {"2026.3.0", std::nullopt},
      {"2026.3.15-beta.0", std::nullopt},
      {"2026.3.15-0", std::nullopt},
      {"2026.3.15+build7", std::nullopt},
      {"26.3.15", std::nullopt},
      {"20266.3.15", std::nullopt},
      {"2026.3", std::nullopt},
      {"2026.3.15.1", std::nullopt},
      {"2026.3.15-rc.1", std::nullopt},
      {"2026.3.15-beta", std::nullopt},
      {"2026.3.15-beta.1.2", std::nullopt},
      {"2026.3.15-beta.1+x", std::nullopt},
      {"2026.3.9007199254740992", std::nullopt},  // 2^53
      {"2026.3.+15", std::nullopt},
      {"2026.3.1a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(builder::calendar_release_key(c.text), c.key) << c.text;
  }
}

TEST(ReleaseVersions, SemanticVersionsParseStrictlyAndKeepTheirText) {
  // Leading zeros are allowed in build metadata ("+0001") but not in a numeric pre-release
  // identifier, which is why "1.2.3-01" is in the refused list below. The text must come back
  // unchanged, build part included.
  for (const char* text : {"0.1.0", "2026.3.15-beta.2", "1.0.0-alpha-1.x+build.7", "1.2.3+0001"}) {
    auto parsed = SemVer::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->text(), text);
  }
  // The last text is 2^64, one more than an unsigned 64-bit number holds: an overflowing part must
  // be refused rather than wrapped to 0.
  for (const char* text : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "v1.2.3",
                           "1.2.3-é", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(SemVer::parse(text).has_value()) << text;
  }
}

// ---- signed release files ----

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, so a caller notices it through its own
  // comparison and not through an error here.
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void write_text(const fs::path& path, std::string_view text) {
  // The stream is flushed and closed when the function returns, so a command started next sees the
  // whole text. Truncation matters for rewrites with shorter content, which would otherwise keep
  // the tail of the old text.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A minisign key pair made for this test, and signatures by it in both of minisign's forms.
class SigningKey {
 public:
  // The directory must exist already, and the file names in it are fixed, so two keys need two
  // directories. -W leaves the secret key without a password, which lets minisign run here without
  // a prompt. A constructor cannot use ASSERT, so the outcome is kept for the test to check
  // through ok().
  explicit SigningKey(const fs::path& dir) : dir_(dir) {
    std::string made = "minisign -G -W -p '" + (dir / "key.pub").string() + "' -s '" + (dir / "key.sec").string() +
                       "' >/dev/null 2>&1";
    ok_ = std::system(made.c_str()) == 0;
  }
  bool ok() const { return ok_; }
  // Standard base64 of the public key text, as the configuration holds it.
  std::string public_key_setting() const { return base::base64_standard_padded(read_text(dir_ / "key.pub")); }
  // Each call overwrites the same two files in the key's directory, so the signature is handed
  // back as text and stays valid after later calls. The fixed trusted comment, "release file", is
  // what the signature test searches for when it forges one.
  std::string sign(std::string_view content, bool legacy = false) const {
    fs::path file = dir_ / "signed";
    write_text(file, content);
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + (dir_ / "key.sec").string() +
                          "' -m '" + file.string() + "' -x '" + (dir_ / "signed.minisig").string() +
                          "' -t 'release file' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return read_text(dir_ / "signed.minisig");
  }

 private:
  fs::path dir_;
  bool ok_ = false;
};

// Asks the shell whether the command exists. Tests that publish a signed release skip without it;
// those that end before any signature is read run regardless.
bool have_minisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

// The span refers to the caller's characters and owns nothing, so the text must outlive its use.
// For a literal, the terminating null is not included.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UpdateFiles, SignaturesVerifyOnlyForTheirFileKeyAndComment) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  desktop_test::TempDir dir;
  fs::create_directories(dir.path() / "other");
  SigningKey key(dir.path());
  SigningKey other(dir.path() / "other");
  ASSERT_TRUE(key.ok() && other.ok());
  auto public_key = app_framework::updater::parse_public_key(read_text(dir.path() / "key.pub"));
  // The streamed error() is evaluated only when the assertion fails, which is the one case where
  // the result holds an error. Reading it outside the macro would be undefined for a parsed key.
  ASSERT_TRUE(public_key.has_value()) << public_key.error();

  const std::string content = "release file content\n";
  const std::string prehashed = key.sign(content);
  const std::string legacy = key.sign(content, true);
  // The replacement words are as long as the original ones, so the signature text keeps its layout
  // and its signature of the file still matches. What fails is the second signature, which covers
  // the trusted comment.
  std::string forged_comment = prehashed;
  forged_comment.replace(forged_comment.find("trusted comment: release file"),
                         std::string_view("trusted comment: release file").size(), "trusted comment: other words!");
  struct Case {
    std::string name;
    std::string content;
    std::string signature;
    std::optional<std::string> error;
  };
  // The exact messages keep the causes apart. The "other key" row signs the right content, so it
  // must be reported as a wrong key and not as a file that does not match.
  const Case cases[] = {
      {"prehashed", content, prehashed, std::nullopt},
      {"legacy", content, legacy, std::nullopt},
      {"other content", content + "x", prehashed, "the signature does not match the file"},
      {"legacy, other content", "x" + content, legacy, "the signature does not match the file"},
      {"truncated content", content.substr(0, 10), prehashed, "the signature does not match the file"},
      {"other key", content, other.sign(content), "the signature was made with another key"},
      {"trusted comment changed", content, forged_comment, "the signature's trusted comment does not verify"},
      {"not a signature", content, "hello", "the signature is not in minisign's format"},
  };
  for (const auto& c : cases) {
    auto verified = app_framework::updater::verify_signature(bytes_of(c.content), c.signature, *public_key);
    // No expected error means that the row must verify. The failing branch asserts first, because
    // error() may be read only after verification has been refused.
    if (c.error) {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
    }
  }
}

TEST(UpdateFiles, ReplacingKeepsTheModeAndFollowsALink) {
  desktop_test::TempDir dir;
  fs::path app = dir.path() / "Ormel.AppImage";
  write_text(app, "old program");
  // 0751 is an unusual mode on purpose: a replacement that created its file with a common default
  // such as 0644 or 0755 would be noticed below.
  ASSERT_EQ(::chmod(app.c_str(), 0751), 0);
  fs::create_symlink(app, dir.path() / "link.AppImage");

  // The replacement goes through the link, so the content must change in the file it points to
  // while the link stays a link. The two entries counted below are that file and the link.
  ASSERT_TRUE(app_framework::updater::replace_file(dir.path() / "link.AppImage", bytes_of("new program")).has_value());
  EXPECT_EQ(read_text(app), "new program");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.AppImage"));
  struct stat info {};
  ASSERT_EQ(::stat(app.c_str(), &info), 0);
  // The mask drops the file type bits that stat puts in the same field and leaves the permission
  // and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0751u);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);

  // Replacing needs an existing target: with none it fails and does not create the file.
  auto missing = app_framework::updater::replace_file(dir.path() / "gone.AppImage", bytes_of("x"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "gone.AppImage"));
}

// ---- the updater against a release server ----

// Everything the updater reached the world through, in order.
struct Recorder {
  // A check may run on another thread than the test, so builds, events and notifications are
  // recorded under this lock. The tests read the lists directly once the check has ended.
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  std::vector<std::pair<std::string, std::string>> notifications;
  std::vector<std::string> opened;
  int restarts = 0;
  int refreshes = 0;
  int builds = 0;

  // Joins a run of progress events into one name, because their number depends on how the transfer
  // was cut into chunks. available, progress, progress, ready becomes available, progress, ready;
  // another event repeated in a row would still be listed twice.
  std::vector<std::string> event_names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events) {
      if (names.empty() || name != names.back() || name != std::string(progress_event)) names.push_back(name);
    }
    return names;
  }
};

// The settings below are read by the host's callbacks at the time of each call, so a test can
// change them between two checks without asking for a new host. Those callbacks point back at this
// object, which must therefore stay in place and outlive the host and any check still running.
struct Fixture {
  desktop_test::TempDir dir;
  test_support::LoopbackServer server;
  std::unique_ptr<SigningKey> key;
  std::string current = "2026.3.14";
  std::vector<std::string> endpoints;
  // Stands in for the process environment, so an APPIMAGE variable set where the tests run has no
  // influence on them.
  std::map<std::string, std::string> env;
  bool local_page = true;
  bool focused = true;
  // Default-constructed, this means success; a test assigns an error to make opening the page
  // fail.
  std::expected<void, std::string> open_result;
  UpdaterState state;
  // Shared with the callbacks that only record, so those keep a valid recorder of their own.
  std::shared_ptr<Recorder> record = std::make_shared<Recorder>();
  // Called at the start of each build, for tests that hold a check there.
  std::function<void()> on_build;

  Fixture() {
    // The key gets a subdirectory so that the files written while signing do not appear beside the
    // AppImage, where one test counts the entries.
    fs::create_directories(dir.path() / "key");
    key = std::make_unique<SigningKey>(dir.path() / "key");
    endpoints = {server.url("/release.json")};
  }

  // A release description for `version` whose file is `served` and whose signature is that of `signed_content`.
  void publish(const std::string& version, const std::string& served, const std::string& signed_content,
               std::optional<std::string> notes = "Fixes") {
    // The paths are the same for each release, so publishing again changes what the next check
    // finds. Passing different texts as served and signed content makes a release whose
    // description is well formed but whose file fails verification.
    server.add("/file.AppImage", "application/octet-stream", served);
    Json release = Json::object();
    release["version"] = version;
    release["notes"] = notes ? Json(*notes) : Json(nullptr);
    release["pub_date"] = "2026-03-15T10:00:00Z";
    release["url"] = server.url("/file.AppImage");
    release["signature"] = key->sign(signed_content);
    server.add("/release.json", "application/json", release.dump());
  }

  // Besides returning the callbacks, this registers the refresh action on the fixture's state, so
  // it has to be called before a check whose refreshes are to be counted.
  UpdaterHost host() {
    UpdaterHost host;
    host.build = [this]() -> std::expected<app_framework::updater::Updater, std::string> {
      {
        std::lock_guard lock(record->mutex);
        ++record->builds;
      }
      // Called after the lock is released: a test may block here for a while, and another thread
      // must still be able to record events in the meantime.
      if (on_build) on_build();
      // Built from the current settings on each call, so changed endpoints or a changed running
      // version count from the next check on.
      return builder::updater_builder({endpoints, key->public_key_setting()}, version(current)).build();
    };
    host.shows_local_page = [this] { return local_page; };
    host.main_focused = [this] { return focused; };
    host.emit = [record = record](std::string_view event, const Json& payload) {
      std::lock_guard lock(record->mutex);
      record->events.emplace_back(std::string(event), payload);
    };
    host.notify = [record = record](std::string title, std::string body) {
      std::lock_guard lock(record->mutex);
      record->notifications.emplace_back(std::move(title), std::move(body));
    };
    host.open_url = [this](std::string_view url) {
      record->opened.emplace_back(url);
      return open_result;
    };
    host.restart = [record = record] { ++record->restarts; };
    host.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    state.set_refresh_action([record = record] { ++record->refreshes; });
    return host;
  }

  // Writes the program file and names it in APPIMAGE. That variable decides the path a newer
  // release takes: with it the file is downloaded and replaced, without it the user is sent to the
  // release page.
  fs::path appimage(std::string_view content) {
    fs::path path = dir.path() / "Ormel.AppImage";
    write_text(path, content);
    ::chmod(path.c_str(), 0755);
    env["APPIMAGE"] = path.string();
    return path;
  }
};

using Notes = std::vector<std::pair<std::string, std::string>>;

TEST(Updater, WithoutEndpointsOnlyAUserSeesTheFailedCheck) {
  Fixture f;
  f.endpoints.clear();
  auto host = f.host();
  run_check(f.state, host, false);
  EXPECT_TRUE(f.record->events.empty());
  EXPECT_TRUE(f.record->notifications.empty());

  run_check(f.state, host, true);
  const std::string message = "Update check failed: Updater does not have any endpoints set.";
  ASSERT_EQ(f.record->events.size(), 1u);
  EXPECT_EQ(f.record->events[0].first, "updater://error");
  // Comparing the dumped text also pins the order of the members, since this JSON type keeps them
  // in insertion order.
  EXPECT_EQ(f.record->events[0].second.dump(), Json({{"message", message}}).dump());
  // Away from the local page the same message is a notification.
  f.local_page = false;
  run_check(f.state, host, true);
  EXPECT_EQ(f.record->events.size(), 1u);
  EXPECT_EQ(f.record->notifications, (Notes{{"Tarnwick", message}}));
  EXPECT_EQ(current_action(f.state), UpdateAction::NoAction);
  // Both flags must be down again after a failed check. A checking flag left up would make later
  // requests join a check that no longer runs, and an interactive flag left up would make the next
  // automatic one show its outcome.
  EXPECT_FALSE(f.state.checking->load());
  EXPECT_FALSE(f.state.interactive->load());
}

TEST(Updater, ReleasesNotNewerAreUpToDateAndShownOnlyWhenAsked) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  Fixture f;
  ASSERT_TRUE(f.key->ok());
  auto host = f.host();
  // The three cover the same version, an earlier one and a pre-release of the running one. Their
  // files are correctly signed, so the version comparison alone makes them up to date.
  for (const char* older : {"2026.3.14", "2026.3.13", "2026.3.14-beta.3"}) {
    f.publish(older, "file", "file");
    run_check(f.state, host, false);
  }
  EXPECT_TRUE(f.record->events.empty());
  f.server.add("/release.json", "application/json", "not json");
  run_check(f.state, host, false);  // a failed automatic check says nothing either
  EXPECT_TRUE(f.record->events.empty());
  EXPECT_TRUE(f.record->notifications.empty());

  f.publish("2026.3.14", "file", "file");
  run_check(f.state, host, true);
  ASSERT_EQ(f.record->events.size(), 1u);
  EXPECT_EQ(f.record->events[0].first, "updater://not-available");
  EXPECT_TRUE(f.record->events[0].second.is_null());
  f.local_page = false;
  run_check(f.state, host, true);
  EXPECT_EQ(f.record->notifications, (Notes{{"Tarnwick", "Tarnwick is up to date — no update is available"}}));
}

TEST(Updater, WithoutAnAppImageANewerReleaseIsOfferedOnTheReleasePage) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  Fixture f;
  ASSERT_TRUE(f.key->ok());
  auto host = f.host();
  f.publish("2026.3.15", "new program", "new program", std::nullopt);
  // The local page is still showing, so the event is emitted as well; losing the focus adds the
  // notification and does not replace the event.
  f.focused = false;
  run_check(f.state, host, false);  // shown although nobody asked

  const std::string message = "Update available: v2026.3.15 — download from the release page";
  ASSERT_EQ(f.record->events.size(), 1u);
  EXPECT_EQ(f.record->events[0].first, "updater://available-manual");
  EXPECT_EQ(f.record->events[0].second.dump(),
            R"({"version":"2026.3.15","notes":null,"releaseUrl":"https://github.com/tarnwick/tarnwick/releases/latest"})");
  // The window is not in front, so the desktop hears of it too.
  EXPECT_EQ(f.record->notifications, (Notes{{"Tarnwick", message}}));
  EXPECT_EQ(current_action(f.state), UpdateAction::OpenDownloadPage);
  EXPECT_EQ(action_text(current_action(f.state)), "Open download page");
  EXPECT_GE(f.record->refreshes, 1);

  // The tray's item opens the page; a failure to open it becomes a notification.
  activate(f.state, host, false);
  EXPECT_EQ(f.record->opened, std::vector<std::string>{std::string(release_page)});
  f.open_result = std::unexpected("no handler");
  activate(f.state, host, false);
  EXPECT_EQ(f.record->notifications.back(),
            (std::pair<std::string, std::string>{"Tarnwick", "Could not open release page: no handler"}));
  EXPECT_EQ(f.record->restarts, 0);

  // Back to the running version's own release: the offer is gone.
  f.publish("2026.3.14", "file", "file");
  // The offer belongs to the last check's result: one that finds nothing newer must withdraw it,
  // or the tray would keep pointing to a release that no longer applies.
  run_check(f.state, host, false);
  EXPECT_EQ(current_action(f.state), UpdateAction::NoAction);
}

TEST(Updater, UnderAnAppImageAVerifiedReleaseReplacesTheFileAndWaitsForARestart) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  Fixture f;
  ASSERT_TRUE(f.key->ok());
  auto host = f.host();
  fs::path app = f.appimage("old program");
  // 200 * 1024 is 204800 bytes, the number expected in both fields of the last progress event.
  const std::string program(200 * 1024, 'p');
  f.publish("2026.3.15", program, program);
  run_check(f.state, host, true);

  EXPECT_EQ(f.record->event_names(),
            (std::vector<std::string>{"updater://available", "updater://progress", "updater://ready"}));
  EXPECT_EQ(f.record->events.front().second.dump(), R"({"version":"2026.3.15","notes":"Fixes"})");
  // One progress event per chunk, counting up to the announced length.
  const auto& last_progress = f.record->events[f.record->events.size() - 2].second;
  EXPECT_EQ(last_progress.dump(), R"({"downloaded":204800,"total":204800})");
  EXPECT_EQ(f.record->events.back().second.dump(), R"({"version":"2026.3.15","notes":"Fixes"})");
  EXPECT_TRUE(f.record->notifications.empty());  // the focused local page shows it
  EXPECT_EQ(read_text(app), program);
  struct stat info {};
  ASSERT_EQ(::stat(app.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(current_action(f.state), UpdateAction::RestartToUpdate);

  // A later check that finds the update again keeps the restart on offer.
  f.record->events.clear();
  // Without APPIMAGE this check takes the release page path, which by itself would offer the
  // download page. The program has already been replaced on disk, so the pending restart must win.
  f.env.erase("APPIMAGE");
  run_check(f.state, host, false);
  EXPECT_EQ(current_action(f.state), UpdateAction::RestartToUpdate);

  // The restart begins once; the tray has nothing to offer while it runs, and a second activation does nothing.
  activate(f.state, host, false);
  EXPECT_EQ(f.record->restarts, 1);
  EXPECT_EQ(current_action(f.state), UpdateAction::NoAction);
  // Even a direct relaunch request, which needs no offer, is refused once a restart has begun.
  activate(f.state, host, true);
  EXPECT_EQ(f.record->restarts, 1);
}

TEST(Updater, AFileThatDoesNotVerifyIsNeverInstalled) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  Fixture f;
  ASSERT_TRUE(f.key->ok());
  auto host = f.host();
  fs::path app = f.appimage("old program");
  struct Case {
    std::string name;
    std::string served;
    std::string signed_content;
    std::string error;
  };
  // The truncated file arrives as a complete response with a matching length, so the transfer
  // succeeds and the signature check has to catch it. A transfer that breaks off is a separate
  // test below.
  const Case cases[] = {
      {"bad signature", "evil program", "new program",
       "Update failed: Signature verification failed: the signature does not match the file"},
      {"truncated file", "new prog", "new program",
       "Update failed: Signature verification failed: the signature does not match the file"},
  };
  for (const auto& c : cases) {
    // Cleared for each row so that the last event checked below comes from this row's check.
    f.record->events.clear();
    f.publish("2026.3.15", c.served, c.signed_content);
    // Nobody asked for this check, yet its error is shown: a failure while looking for a release
    // stays silent, but one after an update was found does not.
    run_check(f.state, host, false);
    ASSERT_FALSE(f.record->events.empty()) << c.name;
    EXPECT_EQ(f.record->events.back().first, "updater://error") << c.name;
    EXPECT_EQ(f.record->events.back().second.dump(), Json({{"message", c.error}}).dump()) << c.name;
    EXPECT_EQ(read_text(app), "old program") << c.name;
    // The release page is offered instead.
    EXPECT_EQ(current_action(f.state), UpdateAction::OpenDownloadPage) << c.name;
  }
  // With the AppImage and the key directory as the only entries, no partial download was left
  // behind by the failed updates.
  EXPECT_EQ(std::distance(fs::directory_iterator(app.parent_path()), fs::directory_iterator()), 2);  // file, key
}

// Answers every connection with a response announcing `announced` bytes, sends `sent` of them and hangs up.
class CutShortServer {
 public:
  CutShortServer(std::size_t announced, std::string sent) : announced_(announced), sent_(std::move(sent)) {
    // Close-on-exec keeps the socket out of the minisign process that the test starts while this
    // server is up.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // The address was zeroed, so port 0 let the system pick a free port, which is read back here.
    // This and the listening are done before the constructor returns, so url() is usable at once
    // and a client can connect before the thread reaches accept.
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listener_, 4);
    // The thread serves one connection and ends. It starts in the constructor's body, when the
    // members it reads are already set.
    thread_ = std::thread([this] {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      char buffer[4096];
      std::string request;
      // The request is read up to its blank line before answering. Closing a socket with unread
      // input can reset the connection, and the client might then lose the bytes it was meant to
      // receive.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      // The length is the announced one, not that of the body. With 4096 announced and 1000 sent,
      // the client sees the connection close 3096 bytes early.
      std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                             std::to_string(announced_) + "\r\nConnection: close\r\n\r\n" + sent_;
      (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~CutShortServer() {
    ::shutdown(listener_, SHUT_RDWR);
    // The shutdown before this wakes an accept that is still waiting, so the join ends even if no
    // client ever came. The descriptor is closed only afterwards, when the thread can no longer
    // use it.
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file.AppImage"; }

 private:
  std::size_t announced_;
  std::string sent_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Updater, ADownloadCutShortFailsAndLeavesTheProgramAlone) {
  if (!have_minisign()) GTEST_SKIP() << "minisign is not installed";
  Fixture f;
  ASSERT_TRUE(f.key->ok());
  auto host = f.host();
  fs::path app = f.appimage("old program");
  const std::string program(4096, 'p');
  CutShortServer cut(program.size(), program.substr(0, 1000));
  // The signature is that of the whole program, so the failure has to come from the transfer
  // itself. The description has no notes member at all, which must be shown as null just like an
  // explicit null.
  Json release = {{"version", "2026.3.15"}, {"url", cut.url()}, {"signature", f.key->sign(program)}};
  f.server.add("/release.json", "application/json", release.dump());
  run_check(f.state, host, true);

  ASSERT_FALSE(f.record->events.empty());
  EXPECT_EQ(f.record->events.front().second.dump(), R"({"version":"2026.3.15","notes":null})");
  EXPECT_EQ(f.record->events.back().first, "updater://error");
  std::string message = f.record->events.back().second.value("message", "");
  // A search limited to position 0 tests for the prefix. It tells a failed download from a failed
  // signature check and leaves the transfer's own wording open.
  EXPECT_EQ(message.rfind("Update failed: Download", 0), 0u) << message;
  EXPECT_EQ(read_text(app), "old program");
  EXPECT_EQ(current_action(f.state), UpdateAction::OpenDownloadPage);
}

TEST(Updater, ARequestDuringARunningCheckStartsNoOtherAndGetsItsOutcomeShown) {
  Fixture f;
  f.endpoints.clear();
  std::promise<void> entered;
  std::promise<void> release;
  // A shared future can be copied, which the callback needs because std::function stores copyable
  // callables only.
  auto released = release.get_future().share();
  f.on_build = [&entered, released] {
    // From here the check is known to be running, and it stays so until the test releases it. A
    // second build would throw, since a promise can be set once.
    entered.set_value();
    released.wait();
  };
  auto host = f.host();
  std::thread automatic([&] { run_check(f.state, host, false); });
  entered.get_future().wait();
  run_check(f.state, host, true);  // returns at once: the running check is claimed
  release.set_value();
  automatic.join();
  EXPECT_EQ(f.record->builds, 1);
  ASSERT_EQ(f.record->events.size(), 1u);
  // The running check was automatic, and its failure alone would have been silent. The single
  // event shows that the request made meanwhile turned it into one whose outcome is shown.
  EXPECT_EQ(f.record->events[0].first, "updater://error");
}

TEST(Updater, ReadyStartsOneAutomaticCheckHoweverOftenThePageReloads) {
  Fixture f;
  f.endpoints.clear();
  std::promise<void> built;
  f.on_build = [&built] { built.set_value(); };
  // Shared ownership, because the check runs on in the background after updater_ready has
  // returned.
  auto host = std::make_shared<UpdaterHost>(f.host());
  EXPECT_TRUE(updater_ready(f.state, host, std::chrono::milliseconds(0)));
  // Waits until the check has really started, so the repeated calls below meet a check that is
  // under way or already over.
  built.get_future().wait();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(updater_ready(f.state, host, std::chrono::milliseconds(0)));
  // The check ends with its guard: wait for that, then nothing was shown.
  while (f.state.checking->load()) std::this_thread::yield();
  EXPECT_EQ(f.record->builds, 1);
  EXPECT_TRUE(f.record->events.empty());
}

TEST(Updater, RelaunchRestartsWithNothingInstalledButNotDuringAnInstall) {
  Fixture f;
  auto host = f.host();
  // The flag is set by hand in place of a real install. While it is up even a direct relaunch must
  // not restart, since the program file may be half replaced.
  f.state.with_lifecycle([](UpdateLifecycle& lifecycle) { lifecycle.installing = true; });
  activate(f.state, host, true);
  EXPECT_EQ(f.record->restarts, 0);
  f.state.with_lifecycle([](UpdateLifecycle& lifecycle) { lifecycle.installing = false; });
  activate(f.state, host, false);  // nothing to offer: the tray item does nothing
  EXPECT_EQ(f.record->restarts, 0);
  // The last argument marks a direct relaunch request. It restarts without anything on offer,
  // whereas the same call with false follows the tray's current action.
  activate(f.state, host, true);
  EXPECT_EQ(f.record->restarts, 1);
}

}  // namespace
}  // namespace desktop::updater

namespace desktop::notify {
namespace {

// What a markup-reading notification server shows for a body.
std::string visible_text(std::string body) {
  // The ampersand comes last so that escaped text is decoded once. "&amp;lt;" becomes "&lt;"; with
  // the ampersand first it would go on to become "<".
  const std::pair<std::string, std::string> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, text] : entities) {
    // The search resumes after the inserted text, so a decoded "&" cannot form a new entity with
    // what follows: "&amp;amp;" becomes "&amp;" and stays that way.
    for (auto at = body.find(entity); at != std::string::npos; at = body.find(entity, at + text.size())) {
      body.replace(at, entity.size(), text);
    }
  }
  return body;
}

// The notification client keeps one bus connection per process, so this runs in a child of its own with a private
// session bus: first with no notification service on it, then with one that reads markup in bodies. The exit
// status says which step failed.
int show_notifications_on_a_private_bus() {
  desktop_test::TempDir tmp;
  const std::string bus = "unix:path=" + (tmp.path() / "bus").string();
  // The daemon writes its process id to descriptor 3, which the shell sends to a file; the kill
  // command reads it from there later. With --fork the command returns and leaves the daemon
  // running.
  const std::string start = "dbus-daemon --session --fork --address=" + bus + " --print-pid=3 3>'" +
                            (tmp.path() / "bus.pid").string() + "' 2>/dev/null";
  if (std::system(start.c_str()) != 0) return 3;
  const std::string stop = "kill $(cat '" + (tmp.path() / "bus.pid").string() + "')";
  desktop_test::ScopedEnv env;
  // Must come before the first notification: the connection is made once per process, and a later
  // change of address would not reach it.
  env.set("DBUS_SESSION_BUS_ADDRESS", bus);
  auto notifications = make_notifications("Ormel Desktop");
  {
    // The scope makes the first attempt finish, and fail, before the fake service appears on the
    // bus. Otherwise "nobody listens" could be delivered and counted among the notifications.
    app_framework::Runtime runtime(1);
    show(runtime, notifications.notifier, "Tarnwick", "nobody listens");
  }  // the runtime joins its blocking job

  platform_test::FakeNotificationServer service({"body", "body-markup"});
  if (!service.ok()) return 4;
  // The title carries angle brackets too but must arrive unchanged, since markup applies to the
  // body alone.
  const std::string title = "Chrome setup <needs> attention";
  const std::string body = "Node pairing request from <Bob & \"Co\"> — it's <b>bold</b>";
  {
    app_framework::Runtime runtime(1);
    show(runtime, notifications.notifier, title, body);
    show(runtime, notifications.notifier, "Tarnwick", "second");
  }
  (void)std::system(stop.c_str());
  // Each as {application, title, body}.
  auto shown = service.shown();
  // The two run as separate blocking jobs, so they may arrive in either order.
  if (shown.size() == 2 && shown[0][1] != title) std::swap(shown[0], shown[1]);
  // A markup reader gets the body escaped, and shows exactly the text that was given.
  bool arrived = shown.size() == 2 && shown[0][1] == title && shown[0][2].find('<') == std::string::npos &&
                 visible_text(shown[0][2]) == body && shown[1][1] == "Tarnwick" && shown[1][2] == "second";
  std::fprintf(stderr, "arrived: %s\n", arrived ? "yes" : "no");
  return arrived ? 0 : 5;
}

TEST(Notify, TitleAndBodyArriveAsTheirVisibleTextAndAMissingServiceIsOneLine) {
  if (std::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "dbus-daemon missing";
  // In this style the child starts the test program afresh instead of continuing from a fork, so
  // it inherits no threads and no bus connection from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern allows a single line for the missing service, followed directly by the result
  // line, so a second warning would fail the test. _Exit ends the child without running static
  // destructors or exit handlers.
  EXPECT_EXIT(std::_Exit(show_notifications_on_a_private_bus()), ::testing::ExitedWithCode(0),
              "^Could not show notification: [^\n]+\narrived: yes\n$");
}

}  // namespace
}  // namespace desktop::notify
