// The inline browser's request handling and page command over a fake port: every request type with its refusals,
// the long operations that give the lock up and find their tab closed or replaced, the reset, the inspection call,
// the page command's link and document rules, and the pieces of snapshots and downloads that need no display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <app_framework/runtime.hpp>
#include <fmt/core.h>

#include "browser/native_browser.hpp"
#include "browser/native_browser_platform.hpp"
#include "browser/native_browser_request_command.hpp"
#include "browser/native_browser_requests.hpp"

namespace native_browser {
namespace {

using nlohmann::json;
using native_browser_platform::NavigationAction;
// The error side is the sentence the page gets as its rejection, so the tests compare it word for
// word.
template <typename T>
using Result = std::expected<T, std::string>;

// A gate a fake long operation waits at: the test learns when it got there and decides when it goes on.
struct Gate {
  // Signalled by the fake from `gated()` once the operation has really begun; the test blocks on
  // the receiving half before it closes tabs or sends further requests.
  std::pair<base::OneShotSender<bool>, base::OneShotReceiver<bool>> entered = base::make_oneshot<bool>();
  // Runs the other way: the test sends the value or the error with which the waiting operation is
  // to end. Both channels are one-shot, so each long operation needs a gate of its own.
  std::pair<base::OneShotSender<Result<json>>, base::OneShotReceiver<Result<json>>> release =
      base::make_oneshot<Result<json>>();
};

// Web views are labels; everything the handling asks of them is noted in `calls`.
class FakePort : public RequestPort {
 public:
  // The port works on the very host the handling changes: `create` appends to its tabs, `publish`
  // and `layout` read them. The host therefore has to outlive the port.
  explicit FakePort(BrowserHost& host) : host_(host) {}

  bool request_is_current(std::uint64_t generation) override { return generation == current_generation; }
  // Stricter than `request_is_current`: it also needs `selected_ready`. Clearing that flag makes
  // the two answers differ for the same generation, which the download test uses to have a
  // download refused although its request is not stale.
  bool generation_is_current(std::uint64_t generation) override {
    return selected_ready && generation == current_generation;
  }
  bool view_exists(std::string_view label) override { return views.contains(std::string(label)); }
  // Plays the creation as far as the handling can see it: refuse an identifier in use, add the
  // tab, publish. The note is made before the refusal, so a refused creation still shows up in
  // `calls`.
  base::Awaitable<Result<std::string>> create(std::string tab_id, base::Url address, std::string session_key,
                                              std::uint64_t) override {
    note("create " + tab_id + " " + address.href());
    for (const auto& tab : host_.tabs) {
      if (tab.id == tab_id) co_return std::unexpected(std::string(tab_exists_text));
    }
    Tab tab;
    tab.id = tab_id;
    tab.session_key = session_key;
    tab.url = address.href();
    // Filled in so that a test can see a later "navigate" clear it again.
    tab.requested_url = address.href();
    tab.opened_by = "web";
    // The counter makes each label new even when an identifier comes back: "a" opened, closed and
    // opened again gives view-a-1 and then view-a-2. That difference is how a replaced tab can be
    // told from the original.
    tab.label = fmt::format("view-{}-{}", tab_id, ++made_);
    views.insert(tab.label);
    host_.tabs.push_back(tab);
    // Publishing belongs to the creation here, which is why a successful "open" leaves a "create"
    // note followed by a "publish" note.
    publish();
    co_return tab_id;
  }
  Result<void> load(std::string_view label, std::string address) override {
    return answer("load " + std::string(label) + " " + address);
  }
  Result<void> reload(std::string_view label) override { return answer("reload " + std::string(label)); }
  Result<void> close(std::string_view label) override {
    // The label goes only after a successful answer, so with a failure set up by `fail` the view
    // still exists and the close can be tried again.
    auto out = answer("close " + std::string(label));
    if (out) views.erase(std::string(label));
    return out;
  }
  base::Awaitable<Result<void>> navigate(std::string label, NavigationAction action) override {
    // Indexed by the numeric value of the action, so the order must match the enumerators: 0 is
    // back, 1 is forward, 2 is stop.
    static const char* names[] = {"back", "forward", "stop"};
    co_return answer(std::string(names[static_cast<int>(action)]) + " " + label);
  }
  base::Awaitable<Result<void>> release(std::string label) override { co_return answer("release " + label); }
  base::Awaitable<Result<void>> layout() override {
    // Each scope is written as " scope=tab" in the container's own order, so a test sees which
    // presentations were in force when the layout ran. With none left the note is a bare "layout".
    std::string scopes;
    for (const auto& [scope, shown] : host_.presentations) scopes += " " + scope + "=" + shown.tab_id;
    co_return answer("layout" + scopes);
  }
  // The note carries the tab identifiers at the moment of the call, which shows whether a tab was
  // removed before or after publishing. An empty list gives just "publish".
  void publish() override {
    std::string ids;
    for (const auto& tab : host_.tabs) ids += " " + tab.id;
    note("publish" + ids);
  }
  // Scripts are kept apart from the notes because of their length. The answer in `evaluation` is
  // not used up; it stays until the test sets another.
  base::Awaitable<Result<json>> evaluate(std::string label, std::string script) override {
    note("evaluate " + label);
    scripts.push_back(script);
    co_return evaluation;
  }
  // Noted before it waits, so the call is visible to the test while the operation is still held at
  // its gate.
  base::Awaitable<Result<json>> snapshot(std::string label) override {
    note("snapshot " + label);
    auto out = co_await gated();
    co_return out;
  }
  Result<base::Url> download_url(std::string_view label) override {
    note("download_url " + std::string(label));
    if (download_address) return *download_address;
    return std::unexpected(std::string(native_browser_platform::not_http_page_text));
  }
  // The generation is part of the note, so a test can check that the request's own number was
  // handed on.
  base::Awaitable<Result<json>> download(std::string label, std::uint64_t generation, base::Url address) override {
    note(fmt::format("download {} {} {}", label, generation, address.href()));
    auto out = co_await gated();
    co_return out;
  }

  // Fails the next call whose note begins with `prefix`.
  void fail(std::string prefix, std::string error) { failures[std::move(prefix)] = std::move(error); }
  // Empties the list as it returns it, so each check sees just the calls since the last one. It
  // takes the mutex because requests started on the runtime may be adding notes at the same time.
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls, {});
  }
  // Has to be called before the request is sent: an operation that finds no gate answers at once.
  // The test and the waiting operation share ownership, so the gate lives until both are done with
  // it.
  std::shared_ptr<Gate> gate() {
    auto made = std::make_shared<Gate>();
    std::lock_guard lock(mutex_);
    gates_.push_back(made);
    return made;
  }

  // Equals the generation the fixture sends by default, so requests count as current unless a test
  // passes another number, such as 6.
  std::uint64_t current_generation = 7;
  bool selected_ready = true;
  // Labels with a live web view. Erasing one while its tab stays in the host plays a view that
  // went away on its own.
  std::set<std::string> views;
  std::vector<std::string> scripts;
  Result<json> evaluation = json(nullptr);
  std::optional<base::Url> download_address;
  std::vector<std::string> calls;
  // Keyed by the start of the note, so "release" hits any tab's release while "release " plus a
  // label hits one tab's. An entry is dropped once it has been used.
  std::map<std::string, std::string> failures;

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls.push_back(std::move(call));
  }
  // Notes the call before looking for a failure, so failed calls appear in the expected lists too.
  // When several prefixes match, the first in map order is used and the others stay.
  Result<void> answer(std::string call) {
    note(call);
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (call.starts_with(it->first)) {
        std::string error = it->second;
        failures.erase(it);
        return std::unexpected(error);
      }
    }
    return {};
  }
  // Waits at the oldest gate the test set up, or answers ok at once without one.
  base::Awaitable<Result<json>> gated() {
    std::shared_ptr<Gate> gate;
    {
      // The mutex is held just to take the gate and is free again before the wait below. Held
      // across the `co_await`, it would block the notes of every other request, and those requests
      // are what the gated tests send meanwhile.
      std::lock_guard lock(mutex_);
      if (!gates_.empty()) {
        gate = gates_.front();
        gates_.erase(gates_.begin());
      }
    }
    if (!gate) co_return json{{"ok", true}};
    // Sent before waiting, so once the test's wait returns, the handling has done its checks and
    // is inside the port's operation.
    gate->entered.first.send(true);
    auto waiting = gate->release.second.receive();
    auto got = co_await std::move(waiting);
    if (!got) co_return std::unexpected(std::string("gate dropped"));
    co_return std::move(*got);
  }

  // Declared in the fixture before the port, as this reference needs.
  BrowserHost& host_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Gate>> gates_;
  int made_ = 0;
};

// Drives `handle_request` and `reset_tabs` with one host, one lock and one fake port per test.
// `send` is for requests that finish by themselves, `start` and `wait` for those held at a gate
// while others run.
class RequestHandling : public ::testing::Test {
 protected:
  // Blocks the test thread until the answer is there. A request that would have to wait for a gate
  // released later in the same test must go through `start` instead, or the test would hang.
  Result<json> send(const json& message, std::uint64_t generation = 7) {
    return runtime.block_on(handle_request(port, lock, host, message, generation));
  }
  // Sends without waiting; the answer arrives on the receiver.
  base::OneShotReceiver<Result<json>> start(const json& message) {
    auto [tx, rx] = base::make_oneshot<Result<json>>();
    // The task keeps its own copy of the message but reaches port, lock and host through `this`,
    // so a test has to collect the answer before the fixture is destroyed.
    runtime.spawn([this, message, tx = std::move(tx)]() mutable -> base::Awaitable<void> {
      auto op = handle_request(port, lock, host, message, 7);
      auto reply = co_await std::move(op);
      tx.send(std::move(reply));
    });
    // The explicit move is needed: a name from a structured binding is not moved implicitly on
    // return.
    return std::move(rx);
  }
  // A sender that goes away without answering becomes an ordinary error, so the comparison fails
  // with readable text.
  static Result<json> wait(base::OneShotReceiver<Result<json>>& rx) {
    auto got = rx.wait_blocking();
    if (!got) return std::unexpected(std::string("no answer"));
    return std::move(*got);
  }
  // Returns the web view's label and not the identifier, because the port's notes and the download
  // marks use labels. A second open with the default address and session would reuse the first
  // tab, so tests that need several tabs at once pass different addresses.
  std::string open(const std::string& id, const std::string& url = "https://a.test/", const std::string& session = "s") {
    auto opened = send({{"type", "open"}, {"tabId", id}, {"url", url}, {"sessionKey", session}});
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return (*host.tab(id))->label;
  }
  // The "<ok> " prefix keeps an unexpected success from matching an expected sentence and shows
  // its content in the failure message.
  static std::string error_of(const Result<json>& reply) { return reply ? "<ok> " + reply->dump() : reply.error(); }

  app_framework::Runtime runtime{2};
  // Passed to every request and to the reset. A test can also take it itself to see which steps
  // come before locking.
  base::AsyncMutex lock;
  // Must stay above `port`, which binds a reference to it: members are constructed in this order
  // and destroyed in reverse.
  BrowserHost host;
  FakePort port{host};
  const json ok = json{{"ok", true}};
};

// One tab is opened first so that there is something a wrongly accepted request could change.
TEST_F(RequestHandling, UndecodableAndStaleRequestsChangeNothing) {
  open("a");
  port.take_calls();
  // A known type without its tab identifier already fails in decoding, before any tab is looked
  // up.
  EXPECT_EQ(error_of(send(json{{"type", "back"}})), "Invalid native browser request.");
  // Type names are compared with their letter case: "Open" is not "open", although the other
  // fields are complete.
  EXPECT_EQ(error_of(send(json{{"type", "Open"}, {"tabId", "b"}, {"url", "https://b.test/"}, {"sessionKey", ""}})),
            "Invalid native browser request.");
  EXPECT_EQ(error_of(send(json::array({"close", "a", "extra"}))), "Invalid native browser request.");
  // A decoding failure does not even wait for the lock.
  auto held = runtime.block_on(lock.lock());
  // The test holds the lock itself, so if decoding came after locking this call would not return.
  EXPECT_EQ(error_of(send(json("close"))), "Invalid native browser request.");
  held.unlock();
  // The dashboard reloaded while the request waited: nothing happens.
  for (const json& message : {json{{"type", "close"}, {"tabId", "a"}},
                              json{{"type", "open"}, {"tabId", "b"}, {"url", "https://b.test/"}, {"sessionKey", ""}},
                              json{{"type", "present"}, {"scope", "side"}, {"visible", false}}}) {
    // Each of these messages is well formed; sending them as generation 6 while the port is at 7
    // is the only thing that refuses them.
    EXPECT_EQ(error_of(send(message, 6)), "The native browser document changed.") << message;
  }
  EXPECT_TRUE(port.take_calls().empty());
  EXPECT_EQ(host.tabs.size(), 1u);
}

TEST_F(RequestHandling, OpenCreatesOrReusesAndChecksIdentifierBeforeAddress) {
  EXPECT_EQ(send({{"type", "open"}, {"tabId", "t1"}, {"url", "https://a.test"}, {"sessionKey", "s"}}),
            (json{{"ok", true}, {"tabId", "t1"}}));
  EXPECT_EQ(port.take_calls(), (std::vector<std::string>{"create t1 https://a.test/", "publish t1"}));
  // The same page of the same session is reused, whatever identifier the page asks for now.
  for (const char* id : {"t1", "t2"}) {
    // The answer names the tab that exists, not the one asked for: a request for t2 gets t1 back.
    // The page has to go on with the identifier from the answer.
    EXPECT_EQ(send({{"type", "open"}, {"tabId", id}, {"url", "https://a.test/"}, {"sessionKey", "s"}}),
              (json{{"ok", true}, {"tabId", "t1"}}));
  }
  EXPECT_TRUE(port.take_calls().empty());
  // Another session, or a blank page, makes a new tab; an identifier in use is refused by the creation.
  EXPECT_TRUE(send({{"type", "open"}, {"tabId", "t2"}, {"url", "https://a.test/"}, {"sessionKey", "other"}}));
  EXPECT_TRUE(send({{"type", "open"}, {"tabId", "b1"}, {"url", "about:blank"}, {"sessionKey", "s"}}));
  EXPECT_TRUE(send({{"type", "open"}, {"tabId", "b2"}, {"url", "about:blank"}, {"sessionKey", "s"}}));
  EXPECT_EQ(error_of(send({{"type", "open"}, {"tabId", "b1"}, {"url", "https://c.test/"}, {"sessionKey", "s"}})),
            "This browser tab already exists.");
  // These are t1, t2, b1 and b2; the refused second b1 added nothing.
  EXPECT_EQ(host.tabs.size(), 4u);
  port.take_calls();

  struct Case {
    const char* id;
    const char* url;
    const char* error;
  };
  // The last three rows pair a bad identifier with bad and good addresses alike and get the
  // identifier's sentence each time, so that check comes first. Surrounding whitespace is refused,
  // not trimmed.
  const Case refused[] = {
      {"n1", "ftp://a.test/", "The inline browser supports HTTP and HTTPS pages."},
      {"n1", "file:///etc/passwd", "The inline browser supports HTTP and HTTPS pages."},
      {"n1", "not a url", "Enter a valid browser URL."},
      {"", "ftp://a.test/", "Invalid browser identifier."},
      {" n1", "not a url", "Invalid browser identifier."},
      {"n1\n", "https://a.test/", "Invalid browser identifier."},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of(send({{"type", "open"}, {"tabId", c.id}, {"url", c.url}, {"sessionKey", "s"}})), c.error)
        << c.id << " " << c.url;
  }
  // No "create" note: all of these are refused before the port is asked for anything.
  EXPECT_TRUE(port.take_calls().empty());
  EXPECT_EQ(host.tabs.size(), 4u);
}

TEST_F(RequestHandling, HistoryLoadingAndReloadReachTheTabWebView) {
  std::string a = open("a");
  // Set by hand so that "stop" has something to clear.
  host.tabs[0].loading = true;
  port.take_calls();

  EXPECT_EQ(send({{"type", "navigate"}, {"tabId", "a"}, {"url", "https://b.test/x"}}), ok);
  EXPECT_FALSE(host.tabs[0].requested_url.has_value());
  EXPECT_EQ(send({{"type", "back"}, {"tabId", "a"}}), ok);
  EXPECT_EQ(send({{"type", "forward"}, {"tabId", "a"}}), ok);
  EXPECT_EQ(send({{"type", "reload"}, {"tabId", "a"}}), ok);
  // Only "stop" publishes: the others wait for the web view to report.
  EXPECT_EQ(port.take_calls(), (std::vector<std::string>{"load " + a + " https://b.test/x", "back " + a,
                                                         "forward " + a, "reload " + a}));
  // Stopping changes the tab's own loading flag, so the list has to be published here and does not
  // wait for a report.
  EXPECT_EQ(send({{"type", "stop"}, {"tabId", "a"}}), ok);
  EXPECT_EQ(port.take_calls(), (std::vector<std::string>{"stop " + a, "publish a"}));
  EXPECT_FALSE(host.tabs[0].loading);

  struct Case {
    json message;
    const char* error;
  };
  const Case refused[] = {
      // The address is looked at before the tab.
      {{{"type", "navigate"}, {"tabId", "nope"}, {"url", "ftp://x/"}}, "The inline browser supports HTTP and HTTPS pages."},
      {{{"type", "navigate"}, {"tabId", "nope"}, {"url", "https://x/"}}, "This browser tab has closed."},
      {{{"type", "back"}, {"tabId", " a"}}, "Invalid browser identifier."},
      {{{"type", "forward"}, {"tabId", "nope"}}, "This browser tab has closed."},
      {{{"type", "reload"}, {"tabId", "nope"}}, "This browser tab has closed."},
      {{{"type", "stop"}, {"tabId", "nope"}}, "This browser tab has closed."},
  };
  for (const auto& c : refused) EXPECT_EQ(error_of(send(c.message)), c.error) << c.message;
  EXPECT_TRUE(port.take_calls().empty());

  // The framework's and the main thread's failures pass through; a web view gone answers its own sentence.
  port.fail("load", "view gone");
  // Each injected failure is used up by the request right after it, so the following ones start
  // clean.
  EXPECT_EQ(error_of(send({{"type", "navigate"}, {"tabId", "a"}, {"url", "https://c.test/"}})), "view gone");
  port.fail("back", "The browser did not respond. Try again after the page loads.");
  EXPECT_EQ(error_of(send({{"type", "back"}, {"tabId", "a"}})),
            "The browser did not respond. Try again after the page loads.");
  port.fail("stop", "The browser tab closed before the operation completed.");
  EXPECT_EQ(error_of(send({{"type", "stop"}, {"tabId", "a"}})), "The browser tab closed before the operation completed.");
  // The tab stays in the host while its view is gone, which is a different state from a closed tab
  // and has its own sentence.
  port.views.erase(a);
  port.take_calls();
  for (const char* type : {"back", "forward", "reload", "stop", "close", "snapshot", "download"}) {
    EXPECT_EQ(error_of(send({{"type", type}, {"tabId", "a"}})), "This browser tab is unavailable.") << type;
  }
  // The missing view is noticed before the port is called, so a close does not try to release it
  // and a download does not ask for its address.
  EXPECT_TRUE(port.take_calls().empty());
}

TEST_F(RequestHandling, CloseRemovesTheTabFromEveryScope) {
  std::string a = open("a");
  open("b", "https://b.test/");
  auto rect = json{{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}};
  // The tab is shown in two scopes and b in a third, so the close has to drop two presentations
  // and keep one.
  for (const char* scope : {"side", "main"}) {
    ASSERT_EQ(send({{"type", "present"}, {"scope", scope}, {"tabId", "a"}, {"rect", rect}, {"visible", true}}), ok);
  }
  ASSERT_EQ(send({{"type", "present"}, {"scope", "other"}, {"tabId", "b"}, {"rect", rect}, {"visible", true}}), ok);
  // Download marks are kept under the web view's label, not the tab identifier.
  host.downloads.insert(a);
  port.take_calls();

  // A failed release or close leaves the tab as it was.
  port.fail("release", "The browser did not respond. Try again after the page loads.");
  EXPECT_EQ(error_of(send({{"type", "close"}, {"tabId", "a"}})),
            "The browser did not respond. Try again after the page loads.");
  // The release failure above was used up, so this time the release succeeds and the close itself
  // fails. Between them the two cases cover both steps that come before any change to the host.
  port.fail("close", "no such view");
  EXPECT_EQ(error_of(send({{"type", "close"}, {"tabId", "a"}})), "no such view");
  EXPECT_EQ(host.tabs.size(), 2u);
  EXPECT_EQ(host.presentations.size(), 3u);
  port.take_calls();

  EXPECT_EQ(send({{"type", "close"}, {"tabId", "a"}}), ok);
  // The order matters: the view is released and closed first, and the layout already runs without
  // a's scopes, hence "other=b" alone. The published list no longer holds a either.
  EXPECT_EQ(port.take_calls(),
            (std::vector<std::string>{"release " + a, "close " + a, "layout other=b", "publish b"}));
  EXPECT_FALSE(host.downloads.contains(a));
  EXPECT_EQ(host.presentations.size(), 1u);
  EXPECT_EQ(error_of(send({{"type", "present"}, {"scope", "side"}, {"tabId", "a"}, {"rect", rect}, {"visible", true}})),
            "This browser tab has closed.");
  EXPECT_EQ(error_of(send({{"type", "close"}, {"tabId", "a"}})), "This browser tab has closed.");

  // A layout that fails after the close keeps the tab removed but does not publish.
  port.take_calls();
  port.fail("layout", "The dashboard window is unavailable.");
  EXPECT_EQ(error_of(send({{"type", "close"}, {"tabId", "b"}})), "The dashboard window is unavailable.");
  // The web view is already closed when the layout fails, so putting the tab back would leave it
  // without a view.
  EXPECT_TRUE(host.tabs.empty());
  auto calls = port.take_calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("publish"); }), 0);
}

TEST_F(RequestHandling, PresentAndReleaseScopePlaceTabsWithoutPublishing) {
  open("a");
  open("b", "https://b.test/");
  port.take_calls();
  auto rect = [](double x, double y, double w, double h) { return json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; };
  // A null tab or rectangle leaves the key out of the message altogether, so these cases test
  // absent fields and not null ones.
  auto present = [&](const char* scope, json tab, json r, bool visible) {
    json message{{"type", "present"}, {"scope", scope}, {"visible", visible}};
    if (!tab.is_null()) message["tabId"] = tab;
    if (!r.is_null()) message["rect"] = r;
    return send(message);
  };

  // A negative position is the layout's to clip; the sequence decides which scope places a tab shown twice.
  EXPECT_EQ(present("side", "a", rect(-5, -5, 100, 50), true), ok);
  EXPECT_EQ(present("main", "a", rect(10, 20, 30, 40), true), ok);
  // The tab is in both scopes. Main was presented later, has the higher sequence and wins; when it
  // is released, the older presentation in side decides again without being sent a second time.
  EXPECT_EQ(host.presentation("a")->rect, (Rect{10, 20, 30, 40}));
  EXPECT_EQ(send({{"type", "release-scope"}, {"scope", "main"}}), ok);
  EXPECT_EQ(host.presentation("a")->rect, (Rect{-5, -5, 100, 50}));
  // One layout per change and no "publish", since placing a tab does not alter the list. The
  // scopes appear in name order, main before side, although side was presented first.
  EXPECT_EQ(port.take_calls(), (std::vector<std::string>{"layout side=a", "layout main=a side=a", "layout side=a"}));

  // Hidden, or without a rectangle: the scope's presentation goes, and the tab is not even looked up.
  EXPECT_EQ(present("side", "gone", nullptr, true), ok);
  EXPECT_FALSE(host.presentation("a"));
  EXPECT_EQ(present("main", "b", rect(1, 2, 3, 4), true), ok);
  EXPECT_EQ(present("main", "gone", rect(1, 2, 3, 4), false), ok);
  EXPECT_FALSE(host.presentation("b"));
  // Releasing a scope without a presentation is a success, so the page may release without knowing
  // whether anything was shown.
  EXPECT_EQ(send({{"type", "release-scope"}, {"scope", "never-used"}}), ok);

  struct Case {
    json message;
    const char* error;
  };
  // The second row is hidden and still refused, so the rectangle is checked before visibility. The
  // infinite position arrives because the message is handed over as an object; JSON text could not
  // carry it.
  const Case refused[] = {
      {{{"type", "present"}, {"scope", "main"}, {"tabId", "a"}, {"rect", rect(0, 0, -1, 5)}, {"visible", true}},
       "Invalid browser panel bounds."},
      {{{"type", "present"}, {"scope", "main"}, {"tabId", "a"}, {"rect", rect(0, 0, 5, -0.5)}, {"visible", false}},
       "Invalid browser panel bounds."},
      {{{"type", "present"},
        {"scope", "main"},
        {"rect", rect(std::numeric_limits<double>::infinity(), 0, 5, 5)},
        {"visible", true}},
       "Invalid browser panel bounds."},
      {{{"type", "present"}, {"scope", "main"}, {"tabId", "nope"}, {"rect", rect(0, 0, 5, 5)}, {"visible", true}},
       "This browser tab has closed."},
      {{{"type", "present"}, {"scope", ""}, {"visible", false}}, "Invalid browser identifier."},
      {{{"type", "release-scope"}, {"scope", "main "}}, "Invalid browser identifier."},
  };
  port.take_calls();
  for (const auto& c : refused) EXPECT_EQ(error_of(send(c.message)), c.error) << c.message;
  EXPECT_TRUE(port.take_calls().empty());

  // A failed layout keeps the presentation change.
  port.fail("layout", "The browser layout is unavailable.");
  EXPECT_EQ(error_of(present("side", "b", rect(0, 0, 5, 5), true)), "The browser layout is unavailable.");
  // The change is made before the layout is tried and is not rolled back when that fails.
  EXPECT_EQ(host.presentation("b")->rect, (Rect{0, 0, 5, 5}));
  auto calls = port.take_calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("publish"); }), 0);
}

TEST_F(RequestHandling, InspectChecksTheTabThenThePointAndAnswersTheNode) {
  std::string a = open("a");
  port.take_calls();
  // Both the tab and the point are wrong here, and the tab's sentence is the one returned. The
  // next request has a good tab and so reaches the point check.
  EXPECT_EQ(error_of(send({{"type", "inspect"}, {"tabId", "nope"}, {"x", -1}, {"y", 0}})),
            "This browser tab has closed.");
  EXPECT_EQ(error_of(send({{"type", "inspect"}, {"tabId", "a"}, {"x", -1}, {"y", 0}})),
            "Invalid browser inspection coordinates.");
  EXPECT_TRUE(port.take_calls().empty());

  // The fake's default evaluation is null, which is passed on as a null node in a successful
  // answer and not as an error.
  EXPECT_EQ(send({{"type", "inspect"}, {"tabId", "a"}, {"x", 10}, {"y", 12.5}}), (json{{"node", nullptr}, {"ok", true}}));
  ASSERT_EQ(port.scripts.size(), 1u);
  EXPECT_TRUE(port.scripts[0].starts_with("(function tarnwickInspectBrowserElement(x, y) {")) << port.scripts[0];
  // The whole function is wrapped in parentheses and called at once with the two numbers, so the
  // script leaves no name behind in the page.
  EXPECT_TRUE(port.scripts[0].ends_with("})(10,12.5)")) << port.scripts[0];
  port.evaluation = json{{"tag", "button"}};
  EXPECT_EQ(send({{"type", "inspect"}, {"tabId", "a"}, {"x", 0}, {"y", 0}}),
            (json{{"node", {{"tag", "button"}}}, {"ok", true}}));
  port.evaluation = std::unexpected(std::string("The browser did not respond. Try again after the page loads."));
  EXPECT_EQ(error_of(send({{"type", "inspect"}, {"tabId", "a"}, {"x", 0}, {"y", 0}})),
            "The browser did not respond. Try again after the page loads.");
}

TEST_F(RequestHandling, LongOperationsLetOthersInAndFindTheirTabClosedOrReplaced) {
  std::string a = open("a");
  port.take_calls();
  // The snapshot's answer comes back as the port gave it.
  EXPECT_EQ(send({{"type", "snapshot"}, {"tabId", "a"}}), ok);

  // Closed while the snapshot is taken; the close got the lock meanwhile.
  auto gate = port.gate();
  auto snapshot = start({{"type", "snapshot"}, {"tabId", "a"}});
  // Closing before this signal would race with the snapshot's own checks, and the refusal could
  // then come from the start of the request instead of its end.
  ASSERT_TRUE(gate->entered.second.wait_blocking());
  // That this returns at all shows the snapshot gave up the lock: the snapshot is still held at
  // its gate, so otherwise both would wait forever.
  EXPECT_EQ(send({{"type", "close"}, {"tabId", "a"}}), ok);
  gate->release.first.send(json{{"ok", true}, {"dataUrl", "data:image/png;base64,"}});
  EXPECT_EQ(error_of(wait(snapshot)), "This browser tab has closed.");

  // Closed and opened again under the same identifier: a new web view, so the answer is refused too.
  open("a");
  // The first gate was taken out of the queue and its channels are spent, so the second snapshot
  // needs a new one.
  gate = port.gate();
  snapshot = start({{"type", "snapshot"}, {"tabId", "a"}});
  ASSERT_TRUE(gate->entered.second.wait_blocking());
  ASSERT_EQ(send({{"type", "close"}, {"tabId", "a"}}), ok);
  // The identifier is the same but the label has moved on from view-a-2 to view-a-3. Looking the
  // tab up by identifier alone would find it and hand the old view's picture to the page.
  open("a");
  gate->release.first.send(json{{"ok", true}});
  EXPECT_EQ(error_of(wait(snapshot)), "This browser tab has changed.");
}

TEST_F(RequestHandling, DownloadsAreOnePerTabAndOnlyForTheCurrentDocument) {
  std::string a = open("a");
  port.download_address = *base::Url::parse("https://a.test/file.txt");
  port.take_calls();

  auto gate = port.gate();
  auto first = start({{"type", "download"}, {"tabId", "a"}});
  ASSERT_TRUE(gate->entered.second.wait_blocking());
  // The mark is set before the operation waits, which is what lets the next request be refused.
  EXPECT_TRUE(host.downloads.contains(a));
  // The dialog is open: a second download of the tab is refused at once, other requests go on.
  EXPECT_EQ(error_of(send({{"type", "download"}, {"tabId", "a"}})),
            "This browser tab already has a download in progress.");
  EXPECT_EQ(send({{"type", "reload"}, {"tabId", "a"}}), ok);
  gate->release.first.send(json{{"cancelled", false}, {"ok", true}});
  EXPECT_EQ(wait(first), (json{{"cancelled", false}, {"ok", true}}));
  EXPECT_FALSE(host.downloads.contains(a));
  // There is one "download_url" and one "download" although two downloads were sent, so the
  // refused one stopped at the mark. The 7 is the request's generation.
  EXPECT_EQ(port.take_calls(), (std::vector<std::string>{"download_url " + a,
                                                         "download " + a + " 7 https://a.test/file.txt",
                                                         "reload " + a}));
  // Once it ended, the next one is accepted; its failure passes through and clears the mark.
  gate = port.gate();
  auto second = start({{"type", "download"}, {"tabId", "a"}});
  ASSERT_TRUE(gate->entered.second.wait_blocking());
  gate->release.first.send(std::unexpected(std::string("The server did not return a downloadable asset.")));
  EXPECT_EQ(error_of(wait(second)), "The server did not return a downloadable asset.");
  // The mark has to go on failure as well, or the tab could not download again until it was
  // closed.
  EXPECT_TRUE(host.downloads.empty());

  // The tab closes while the dialog is open: the operation's cancelled answer does not reach the page.
  gate = port.gate();
  auto third = start({{"type", "download"}, {"tabId", "a"}});
  ASSERT_TRUE(gate->entered.second.wait_blocking());
  ASSERT_EQ(send({{"type", "close"}, {"tabId", "a"}}), ok);
  gate->release.first.send(json{{"cancelled", true}, {"ok", true}});
  // The port did answer, with a cancelled result, but the tab is looked up again afterwards and
  // its absence takes precedence.
  EXPECT_EQ(error_of(wait(third)), "This browser tab has closed.");
  EXPECT_TRUE(host.downloads.empty());

  // A page that is not http or https, or a document no longer selected and ready, starts nothing.
  a = open("b");
  port.download_address.reset();
  port.take_calls();
  EXPECT_EQ(error_of(send({{"type", "download"}, {"tabId", "b"}})),
            "Open an HTTP or HTTPS page before downloading an asset.");
  // The generation still matches, so the request itself is not stale; it is
  // `generation_is_current` that now says no.
  port.selected_ready = false;
  EXPECT_EQ(error_of(send({{"type", "download"}, {"tabId", "b"}})), "The native browser document changed.");
  // This single note comes from the first attempt. The second was refused before the page's
  // address was even asked for.
  EXPECT_EQ(port.take_calls(), std::vector<std::string>{"download_url " + a});
  EXPECT_TRUE(host.downloads.empty());
}

TEST_F(RequestHandling, ResetClosesEveryTabAndPublishesAnEmptyList) {
  // The addresses differ because all three share a session and would otherwise become a single
  // tab.
  std::string a = open("a"), b = open("b", "https://b.test/"), c = open("c", "https://c.test/");
  host.presentations["side"] = {"a", Rect{0, 0, 1, 1}, ++host.sequence_counter};
  host.downloads.insert(b);
  port.views.erase(b);  // its web view went away on its own
  // In a close request a failed release ends the operation; here the reset has to carry on
  // regardless.
  port.fail("release " + c, "The browser did not respond. Try again after the page loads.");
  port.take_calls();
  runtime.block_on(reset_tabs(port, lock, host));
  EXPECT_TRUE(host.tabs.empty());
  EXPECT_TRUE(host.presentations.empty());
  EXPECT_TRUE(host.downloads.empty());
  // Tab b is skipped because its view is gone, and c is closed although its release failed. The
  // list is published once at the end, when it is empty, and no layout is asked for.
  EXPECT_EQ(port.take_calls(), (std::vector<std::string>{"release " + a, "close " + a, "release " + c, "close " + c,
                                                         "publish"}));
}

TEST(Inspection, TheSharedFunctionIsCutOutAndCalledWithPlainNumbers) {
  auto function = inspection_function(inspection_text);
  ASSERT_TRUE(function);
  EXPECT_TRUE(function->starts_with("function tarnwickInspectBrowserElement(x, y) {"));
  EXPECT_TRUE(function->ends_with("}"));
  EXPECT_TRUE(inspection_text.starts_with("// Shared page function for Gateway Chromium and native WebKit inspection.\n"));
  // A backtick alone is not enough: the text is found by "String.raw" with the backtick directly
  // after it, and it must also be closed.
  EXPECT_FALSE(inspection_function("export const browserInspectScript = `f`;"));
  EXPECT_FALSE(inspection_function("String.raw no backtick after it"));
  EXPECT_FALSE(inspection_function("String.raw`unterminated"));
  // The cut runs to the last backtick and not to the next one, so backticks inside the function
  // survive: the inner pair around x is kept and " b" is dropped.
  EXPECT_EQ(*inspection_function("a String.raw`f(`x`)` b"), "f(`x`)");

  struct Case {
    double value;
    const char* text;
  };
  // No value may come out with an exponent, whatever its size, and negative zero keeps its sign.
  const Case numbers[] = {{10, "10"}, {12.5, "12.5"}, {0.1, "0.1"}, {-0.0, "-0"}, {1e21, "1000000000000000000000"},
                          {1e-7, "0.0000001"}};
  for (const auto& c : numbers) EXPECT_EQ(plain_decimal(c.value), c.text) << c.value;

  EXPECT_EQ(*inspection_call("String.raw`f`", 3, 4.25), "(f)(3,4.25)");
  // Negative zero is accepted, since it does not compare as less than zero.
  EXPECT_EQ(*inspection_call("String.raw`f`", -0.0, 0), "(f)(-0,0)");
  const double inf = std::numeric_limits<double>::infinity();
  // Each bad value stands in one coordinate while the other is good, so both are checked. NaN
  // needs a test for finiteness, as a plain comparison with zero is false for it.
  for (auto [x, y] : {std::pair{-1.0, 0.0}, {0.0, -0.5}, {inf, 0.0}, {0.0, std::nan("")}}) {
    EXPECT_EQ(inspection_call(inspection_text, x, y).error(), "Invalid browser inspection coordinates.");
  }
  // The point is valid here, so the sentence is about the script text that lacks the function.
  EXPECT_EQ(inspection_call("no script", 1, 1).error(), "Browser inspection script is unavailable.");
}

// ---- the page command ----

struct CommandCase {
  const char* name;
  json message;
  const char* reply;  // the reply's JSON text, or the rejection
  // Empty means the opener must not have been called; otherwise it is the exact address it was
  // given.
  const char* opened = "";
  // The message as it reached the inline browser, or empty when it must not get there.
  const char* handled = "";
};

TEST(PageCommand, OpenLinksAndRequestsFollowTheDocumentRules) {
  const json link = {{"type", "open-link"}, {"target", "external"}};
  auto with_url = [&](const char* url) {
    json out = link;
    out["url"] = url;
    return out;
  };
  // The first row shows that the opener gets the parsed address and not the text sent: the host is
  // lowered and the space becomes %20. Refused rows leave both `opened` and `handled` empty, so a
  // bad link is not passed on to the inline browser either.
  const CommandCase cases[] = {
      {"https link", with_url("https://Example.test/a b"), R"({"ok":true})", "https://example.test/a%20b"},
      {"mailto", with_url("mailto:someone@example.test"), R"({"ok":true})", "mailto:someone@example.test"},
      {"tel", with_url("tel:+4930123"), R"({"ok":true})", "tel:+4930123"},
      {"file", with_url("file:///etc/passwd"), "Invalid external browser link."},
      {"javascript", with_url("javascript:alert(1)"), "Invalid external browser link."},
      {"credentials", with_url("https://user:pw@example.test/"), "Invalid external browser link."},
      {"user only", with_url("https://user@example.test/"), "Invalid external browser link."},
      {"relative", with_url("/relative"), "Invalid external browser link."},
      {"not text", json{{"type", "open-link"}, {"url", 5}, {"target", "external"}}, "Invalid external browser link."},
      {"no target", json{{"type", "open-link"}, {"url", "https://example.test/"}}, "Invalid external browser link."},
      {"other target",
       json{{"type", "open-link"}, {"url", "https://example.test/"}, {"target", "_blank"}},
       "Invalid external browser link."},
      // Anything that is not exactly an open-link object belongs to the inline browser.
      {"letter case", json{{"type", "Open-Link"}, {"url", "https://example.test/"}, {"target", "external"}},
       R"({"handled":true})", "", R"({"target":"external","type":"Open-Link","url":"https://example.test/"})"},
      {"array", json::array({"open-link", "https://example.test/"}), R"({"handled":true})", "",
       R"(["open-link","https://example.test/"])"},
  };
  app_framework::Runtime runtime{1};
  for (const auto& c : cases) {
    // Fresh for each case, and captured by reference below; that holds because `block_on` finishes
    // the request before they go out of scope.
    std::string opened, handled;
    native_browser_bridge::RequestContext context;
    context.authorize = [] { return std::optional<std::uint64_t>(4); };
    context.request_is_current = [](std::uint64_t generation) { return generation == 4; };
    context.handle = [&handled](json message, std::uint64_t generation) -> base::Awaitable<Result<json>> {
      EXPECT_EQ(generation, 4u);
      // Dumping sorts the keys of an object, which is why the expected text has target, type, url
      // while the message was written in another order.
      handled = message.dump();
      co_return json{{"handled", true}};
    };
    context.open_url = [&opened](const std::string& address) -> std::expected<void, std::string> {
      opened = address;
      return {};
    };
    auto reply = runtime.block_on(native_browser_bridge::run_request(std::move(context), c.message));
    EXPECT_EQ(reply ? reply->dump() : reply.error(), c.reply) << c.name;
    EXPECT_EQ(opened, c.opened) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
  }
}

TEST(PageCommand, CallsOfAnotherDocumentAndChangesMeanwhileAreRefused) {
  app_framework::Runtime runtime{1};
  const json link = {{"type", "open-link"}, {"url", "https://example.test/"}, {"target", "external"}};
  const json request = {{"type", "close"}, {"tabId", "a"}};
  struct Run {
    std::vector<std::optional<std::uint64_t>> authorizations;  // one per call of `authorize`, in order
    bool current = true;
    std::expected<void, std::string> open_result = {};
  };
  auto run = [&](Run setup, const json& message, int& opened, int& handled) {
    // Held through a shared pointer so that copies of the callback draw from one list and do not
    // each start again at the first answer.
    auto answers = std::make_shared<std::vector<std::optional<std::uint64_t>>>(setup.authorizations);
    native_browser_bridge::RequestContext context;
    context.authorize = [answers]() -> std::optional<std::uint64_t> {
      // A call beyond the listed ones counts as refused, so an unexpected extra authorization
      // shows up as an error.
      if (answers->empty()) return std::nullopt;
      auto next = answers->front();
      answers->erase(answers->begin());
      return next;
    };
    context.request_is_current = [current = setup.current](std::uint64_t) { return current; };
    context.handle = [&handled](json, std::uint64_t) -> base::Awaitable<Result<json>> {
      ++handled;
      co_return json{{"ok", true}};
    };
    context.open_url = [&opened, result = setup.open_result](const std::string&) {
      ++opened;
      return result;
    };
    auto reply = runtime.block_on(native_browser_bridge::run_request(std::move(context), message));
    return reply ? reply->dump() : reply.error();
  };
  int opened = 0, handled = 0;
  // Refused at the door: neither the opener nor the handling is reached.
  EXPECT_EQ(run({{std::nullopt}}, link, opened, handled), "The native browser is no longer available.");
  EXPECT_EQ(run({{std::nullopt}}, request, opened, handled), "The native browser is no longer available.");
  // Authorization succeeds twice with the same number, so the refusal can come only from
  // `request_is_current`, and it comes before the opener runs.
  EXPECT_EQ(run({{3, 3}, false}, link, opened, handled), "The native browser document changed.");
  EXPECT_EQ(opened + handled, 0);
  // The document was reloaded or cleared while the work ran: it took effect, but is not reported as a success.
  EXPECT_EQ(run({{3, 4}}, request, opened, handled), "The native browser document changed.");
  EXPECT_EQ(run({{3, std::nullopt}}, link, opened, handled), "The native browser document changed.");
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(handled, 1);
  // The document is unchanged, so the opener's own reason gets through, behind a fixed
  // introduction.
  EXPECT_EQ(run({{3, 3}, true, std::unexpected(std::string("no handler for tel"))}, link, opened, handled),
            "Could not open the external link: no handler for tel");
  EXPECT_EQ(run({{3, 3}}, request, opened, handled), R"({"ok":true})");
}

// ---- snapshots and downloads without a display ----

TEST(Snapshots, ViewportMustBeTwoPositiveNumbers) {
  auto size = native_browser_platform::viewport_size(json{{"width", 800}, {"height", 600.5}});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (std::pair{800.0, 600.5}));
  // Zero and negative sizes, a missing or null side, a number given as text and values that are
  // not objects share one sentence.
  for (const char* value : {R"({"width":0,"height":600})", R"({"width":800})", R"({"width":"800","height":600})",
                            R"({"width":-1,"height":600})", R"({"width":800,"height":null})", "null", "[800,600]"}) {
    EXPECT_EQ(native_browser_platform::viewport_size(json::parse(value)).error(), "The browser viewport is empty.")
        << value;
  }
  // Whole numbers keep their fraction in the text the page gets.
  EXPECT_EQ(native_browser_platform::snapshot_answer(800, 600, "iVBORw0KGgo=").dump(),
            R"({"cssHeight":600.0,"cssWidth":800.0,"dataUrl":"data:image/png;base64,iVBORw0KGgo=","ok":true})");
}

// A directory of its own for each test, removed with its contents at the end, even when an
// assertion leaves the test early.
class Folder {
 public:
  Folder() {
    // A modifiable string is needed because `mkdtemp` writes the final name over the X characters
    // in place.
    std::string pattern = (std::filesystem::temp_directory_path() / "browser-downloads-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    // With an error code the removal reports trouble there instead of throwing out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The stream is a temporary that closes at the end of this statement, so the text is on disk
// before the next line reads or renames the file.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Downloads, FinishedTransfersAreRenamedOnlyForTheCurrentDocument) {
  using native_browser_platform::DownloadDestination;
  using native_browser_platform::save_download;
  Folder folder;
  const auto chosen = folder.path() / "report.pdf";
  auto temporary = native_browser_platform::temporary_download_path(chosen);
  // The temporary file sits beside the chosen one, so finishing the download is a rename within
  // one directory and not a copy between file systems.
  EXPECT_EQ(temporary.parent_path(), folder.path());
  EXPECT_TRUE(temporary.filename().string().starts_with(".tarnwick-download-"));
  EXPECT_EQ(temporary.filename().string().size(), std::string(".tarnwick-download-").size() + 36);
  // Two calls for the same target differ, so two downloads to one file do not write into each
  // other's data.
  EXPECT_NE(temporary, native_browser_platform::temporary_download_path(chosen));

  // An existing file stays as it was until the whole transfer is there, then is replaced.
  write(chosen, "old");
  write(temporary, "new");
  // The second argument is the error to give when there is no destination, and the last says
  // whether the document is still current. With a destination and a current document, "missing"
  // plays no part.
  EXPECT_EQ(save_download(DownloadDestination{temporary, chosen}, "missing", true, true),
            (json{{"cancelled", false}, {"ok", true}}));
  EXPECT_EQ(read(chosen), "new");
  EXPECT_FALSE(std::filesystem::exists(temporary));

  // Without a destination there is nothing to rename, and the caller's sentence is returned
  // unchanged.
  EXPECT_EQ(save_download(std::nullopt, "The browser did not select a download destination.", true, true).error(),
            "The browser did not select a download destination.");
  // The document changed: the transfer is thrown away, the chosen file untouched.
  write(temporary, "stale");
  EXPECT_EQ(save_download(DownloadDestination{temporary, chosen}, "missing", true, false).error(),
            "The native browser document changed.");
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(read(chosen), "new");
  // The rename fails: the system's reason, and no file left behind.
  write(temporary, "data");
  // The folder "gone" does not exist, which makes the rename fail.
  auto failed = save_download(DownloadDestination{temporary, folder.path() / "gone" / "x.pdf"}, "missing", true, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Could not save this asset: ")) << failed.error();
  // Only the presence of a reason is checked, since its wording comes from the system.
  EXPECT_GT(failed.error().size(), std::string("Could not save this asset: ").size());
  EXPECT_FALSE(std::filesystem::exists(temporary));
}

TEST(Downloads, SuggestedNamesAreReducedToAPlainFileName) {
  struct Case {
    const char* suggested;
    const char* name;
  };
  // Both kinds of slash separate, and the last part is kept: "..\\..\\evil.exe" gives "evil.exe".
  // Line breaks and tabs are dropped, leading dots and accented letters stay. Where the last part
  // is empty or "..", as in "dir/", the name falls back to "download".
  const Case cases[] = {
      {"report.pdf", "report.pdf"},
      {"../../.bashrc", ".bashrc"},
      {"/etc/passwd", "passwd"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"a\nb\tc.txt", "abc.txt"},
      {"..", "download"},
      {"dir/", "download"},
      {"", "download"},
      {"rapport d'été.pdf", "rapport d'été.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(native_browser_platform::safe_file_name(c.suggested), c.name) << c.suggested;
}

}  // namespace
}  // namespace native_browser
