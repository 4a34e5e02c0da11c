// The desktop panel service on a private session bus: panels played by `gdbus call` and by connections of the test
// itself, the operator connection against the loopback test gateway, the main thread played by a thread of the
// test, and the clock moved by the test instead of waited for.
#include <gio/gio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <test_gateway/test_gateway.hpp>
#include <test_support/files.hpp>

#include "connection/tests/connection_host.hpp"
#include "fake_bus.hpp"
#include "session/desktop_bridge.hpp"
#include "session/tests/private_bus.hpp"

namespace desktop_bridge {
namespace {

using namespace std::chrono_literals;
using session_test::eventually;
using session_test::PrivateBus;
using Json = nlohmann::json;

// Panel strips the D-Bus prefix from error messages, so the tests compare whole sentences with ==.
// This one answers a stale route id, and also a Snapshot overtaken by a configuration change.
const std::string kChanged = "Desktop Gateway changed; refresh before trying again.";
const std::string kFailedName = "org.freedesktop.DBus.Error.Failed";
const std::string kInvalidName = "org.freedesktop.DBus.Error.InvalidArgs";

// The GTK main thread's part: one thread that runs posted jobs in order until it is closed.
class FakeMain {
 public:
  // The thread enters loop() at once, while the constructor is still finishing, so loop() may
  // touch only members declared before thread_.
  FakeMain() : thread_([this] { loop(); }) {}
  ~FakeMain() {
    // Closing comes before the join, because loop() returns only once closed_ is set. Without it
    // the join would wait forever.
    close();
    thread_.join();
  }
  // Returns false after close() and drops the job without running it. The service under test
  // learns from this result that the event loop has ended.
  bool post(std::move_only_function<void()> job) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    return true;
  }
  // Refuses new jobs but keeps those already queued, which loop() still runs before it returns.
  // Calling it twice is harmless, and that happens whenever a test closes the loop itself before
  // the fixture does.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (true) {
      // The predicate is checked before sleeping, so a job posted before the thread got here is
      // not missed.
      changed_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
      // An empty queue after the wait means closed_ is set. With jobs left and closed_ set the
      // loop carries on, so whatever post() accepted is run.
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      // The job runs without the lock, so it can call post() or close() itself, and other threads
      // can post while it runs.
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::move_only_function<void()>> jobs_;
  bool closed_ = false;
  // Declared last so that the mutex, the condition variable, the queue and the flag exist before
  // the thread starts using them.
  std::thread thread_;
};

// What the program's side of the service was asked to do.
struct Record {
  // Guards actions, tray and lines, which the service's callbacks fill while the test thread reads
  // them. It is not recursive, so a caller that already holds it must not use the accessors below.
  std::mutex mutex;
  std::vector<std::string> actions;
  // One entry per set_tray_visible call, repeated values included. Its length therefore serves
  // passes() as a counter of loop passes.
  std::vector<bool> tray;
  std::vector<std::string> lines;
  std::atomic<bool> quitting{false};
  // What show_session answers. It starts as success, and a test replaces it between two calls to
  // play a session view that refuses.
  std::expected<void, std::string> session_result;

  void add(std::string action) {
    std::lock_guard lock(mutex);
    actions.push_back(std::move(action));
  }
  // Empties the list as it reads it, so a check sees just the actions since the previous taken().
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(actions, {});
  }
  // Empty until the first presence step. An empty optional equals neither true nor false, so a
  // comparison with false cannot pass merely because nothing has been recorded yet.
  std::optional<bool> last_tray() {
    std::lock_guard lock(mutex);
    if (tray.empty()) return std::nullopt;
    return tray.back();
  }
  std::vector<std::string> all_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

// One panel: its own connection to the bus, so its unique name stays until it closes.
class Panel {
 public:
  // Both flags are needed: the first authenticates as a client, the second makes GIO say Hello to
  // the bus, which is what assigns the unique name. No error is collected, so a failure shows as
  // ok() being false.
  explicit Panel(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Panel() { close(); }
  // Closing takes the unique name off the bus, which is how a test plays a panel that goes away.
  // The pointer is cleared so that the destructor's second call does nothing.
  void close() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  bool ok() const { return connection_ != nullptr; }

  struct Answer {
    std::optional<std::string> text;  // the out string, when the method has one
    std::string error_name;           // empty on success
    std::string error_message;
    bool ok() const { return error_name.empty(); }
  };
  // Blocks until the reply, an error or 20 seconds. A floating args value is consumed by the call,
  // so callers pass g_variant_new directly and free nothing. The interface can be replaced to
  // address another one on the same object.
  Answer call(const std::string& method, GVariant* args,
              const std::string& interface = std::string(kInterface)) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, std::string(kBusName).c_str(),
                                                  std::string(kObjectPath).c_str(), interface.c_str(), method.c_str(),
                                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
    Answer answer;
    if (reply == nullptr) {
      // An error raised locally by GIO has no remote name, which gives "?" here. That keeps
      // error_name non-empty, so ok() is still false.
      gchar* remote = g_dbus_error_get_remote_error(error);
      answer.error_name = remote != nullptr ? remote : "?";
      g_free(remote);
      // GIO puts the remote error name in front of the message. Stripping it leaves the service's
      // own sentence, but the name has to be read first because it is taken from that same prefix.
      g_dbus_error_strip_remote_error(error);
      answer.error_message = error->message;
      g_error_free(error);
      return answer;
    }
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(s)"))) {
      const gchar* text = nullptr;
      // With &s the string still belongs to the reply, so it is copied into the answer before the
      // reply is released.
      g_variant_get(reply, "(&s)", &text);
      answer.text = text;
    } else {
      // A reply that is not a single string is kept in printed form, so a method without an out
      // argument gives "()" and text is set on success in either case.
      gchar* printed = g_variant_print(reply, FALSE);
      answer.text = printed;
      g_free(printed);
    }
    g_variant_unref(reply);
    return answer;
  }
  Answer get_state() { return call("GetState", nullptr); }
  // Asks GetState afresh, so the route carries the current generation, and like any GetState call
  // it also makes the connection wanted. A failed call has no text and is read as an empty object,
  // which gives an empty route.
  std::string route() {
    auto state = get_state();
    return Json::parse(state.text.value_or("{}")).value("routeId", "");
  }
  Answer claim(const std::string& route) { return call("ClaimPresenter", g_variant_new("(s)", route.c_str())); }
  // On the wire the session key comes before the agent id, the opposite of SendPrompt. Both are
  // strings, so a swap would still match the signature.
  Answer activate(const std::string& route, const std::string& action, const std::string& key = "",
                  const std::string& agent = "") {
    return call("Activate", g_variant_new("(ssss)", route.c_str(), action.c_str(), key.c_str(), agent.c_str()));
  }
  Answer snapshot(const std::string& route) { return call("Snapshot", g_variant_new("(s)", route.c_str())); }
  // The wire order is route, agent, session key, message, idempotency key. An empty key asks for a
  // new session.
  Answer prompt(const std::string& route, const std::string& agent, const std::string& key, const std::string& message,
                const std::string& idempotency) {
    return call("SendPrompt", g_variant_new("(sssss)", route.c_str(), agent.c_str(), key.c_str(), message.c_str(),
                                            idempotency.c_str()));
  }
  std::string unique_name() const { return g_dbus_connection_get_unique_name(connection_); }

 private:
  GDBusConnection* connection_ = nullptr;
};

// `gdbus` as a person or a panel script would run it; its standard output and error together.
std::string gdbus(const std::string& arguments) {
  // The shell parses this command, so arguments with special characters need quotes from the
  // caller. Sending standard error to the same pipe lets tests look for D-Bus errors in the
  // returned text.
  std::string command = "gdbus " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// Name, path and interface are spelled out here, while Panel uses the service's constants, so
// these calls also pin the published names. --session finds the private bus through the
// environment variable set by the fixture.
std::string gdbus_call(const std::string& method, const std::string& args = "") {
  return gdbus("call --session --dest example.tarnwick.Desktop --object-path /example/tarnwick/Desktop --method "
               "example.tarnwick.Desktop1." + method + " " + args);
}

// Runs the real service against a private bus, with the program's side replaced by callbacks that
// write to record. A test calls serve() first, then acts as a panel through Panel or gdbus and
// reads record. Time comes from clock_seconds added to the real clock, and the loop runs every 20
// ms, so expiry is tested without waiting for it. Members that panel_host() copies, such as
// period, have to be set before serve().
class PanelService : public ::testing::Test {
 protected:
  PanelService() {
    EXPECT_TRUE(bus.ok());
    // Replaces any inherited address, so that the service and the gdbus child processes use the
    // private bus and not the desktop's own. It has to happen before either of them connects.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    gateway_ws::ConnectionTimings t;
    t.idle_poll = 20ms;
    t.backoff_second = 10ms;
    t.serve_poll = 20ms;
    // Built here and not in the member list because the shortened timings have to be filled in
    // first. With them, idle waits and retries take milliseconds.
    client.emplace(host, t);
  }
  ~PanelService() override {
    // The panel callbacks capture this, so the work that can call them is wound down here, while
    // record and the other members still exist. Closing the main thread first makes further posts
    // fail.
    main.close();
    client->shutdown();
    // Waits for the client's tasks before the runtime goes, at most 2000 times 5 ms, about ten
    // seconds, so that a stuck task cannot hang the test run.
    for (int i = 0; i < 2000 && client->running_tasks() > 0; ++i) std::this_thread::sleep_for(5ms);
    runtime.shutdown();
  }

  // Builds the host the service is started with. Its callbacks refer to the fixture, so later
  // changes to record or clock_seconds take effect at once, whereas period is copied as it stands
  // now.
  PanelHost panel_host() {
    PanelHost h(*client, runtime.executor());
    h.post_main = [this](std::move_only_function<void()> job) { return main.post(std::move(job)); };
    h.show_session = [this](const std::string& key, const std::string& agent,
                            GatewayGeneration generation) -> std::expected<void, std::string> {
      // Key, agent and generation are joined by single spaces, so an empty agent leaves two spaces
      // in a row, as in "session agent:main:abc  0".
      record.add("session " + key + " " + agent + " " + std::to_string(generation));
      return record.session_result;
    };
    h.show_window = [this] { record.add("show"); };
    h.toggle_quickchat = [this] { record.add("quickchat"); };
    h.check_updates = [this] { record.add("updates"); };
    // exchange returns the old value, so the first call gives true and later ones give false. That
    // is the once-only rule the quit action relies on.
    h.begin_quit = [this] { return !record.quitting.exchange(true); };
    h.finish_quit = [this] { record.add("finish quit"); };
    h.set_tray_visible = [this](bool visible) {
      std::lock_guard lock(record.mutex);
      record.tray.push_back(visible);
    };
    h.period = period;
    // The offset is added to the running clock, so real time counts too. A test that stops one
    // second short of a limit has just under a second of real time to make its check.
    h.now = [this] { return Clock::now() + std::chrono::seconds(clock_seconds.load()); };
    h.on_line = [this](const std::string& text) {
      std::lock_guard lock(record.mutex);
      record.lines.push_back(text);
    };
    return h;
  }

  // Starts the service and waits until it owns its name.
  void serve() {
    start(panel_host());
    // The name may be taken some time after start() returns, and a panel calling before that would
    // find nobody there.
    ASSERT_TRUE(eventually([&] { return name_owned(); }));
  }
  // Asks the bus itself and not the service, so it leaves the connection demand untouched. It
  // tells whether anyone owns the name, not who does.
  bool name_owned() {
    return gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                 "org.freedesktop.DBus.NameHasOwner example.tarnwick.Desktop")
               .find("true") != std::string::npos;
  }
  // A new configuration: the generation moves on.
  void configure(const std::string& url) {
    // Even the same URL counts as a new configuration, and routes handed out before it are refused
    // from then on.
    client->set_configuration(gateway_ws::GatewayWsConfig(url, std::nullopt, std::nullopt, std::nullopt, false));
  }
  bool demand() const { return client->inner()->desktop_demand.load(); }
  // Waits for the loop to have made the given number of passes more than now (each pass ends in a presence step).
  void passes(std::size_t n) {
    // The lock is confined to the block below because the predicate further down takes the same
    // mutex on this thread.
    std::size_t seen;
    {
      std::lock_guard lock(record.mutex);
      seen = record.tray.size();
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(record.mutex);
      // With 3 entries seen and n = 2 this waits for 5. After a change of the clock a test asks
      // for two passes, since the first may already have been under way when the clock moved.
      return record.tray.size() >= seen + n;
    }));
  }

  // Declared first, so it starts before everything that connects to it and is destroyed last.
  PrivateBus bus{"session"};
  app_framework::Runtime runtime{2};
  test_support::TempDir dir{"desktop-panel"};
  std::shared_ptr<gateway_ws::testing::RecordingHost> host =
      std::make_shared<gateway_ws::testing::RecordingHost>(dir.path(), runtime.executor());
  std::optional<gateway_ws::GatewayClient> client;
  FakeMain main;
  Record record;
  std::atomic<int> clock_seconds{0};
  // The time between loop passes. Because panel_host() copies it, a test that wants another value
  // sets it before serve().
  Clock::duration period = 20ms;
};

TEST_F(PanelService, ServesItsInterfaceAndTheLibrarysStandardAnswers) {
  serve();
  std::string introspection = gdbus("introspect --xml --session --dest example.tarnwick.Desktop --object-path "
                                    "/example/tarnwick/Desktop");
  auto from = introspection.find("<interface name=\"example.tarnwick.Desktop1\">");
  ASSERT_NE(from, std::string::npos) << introspection;
  // Cut down to the service's own interface, since the standard ones in the same document have
  // methods, arguments, properties and signals that would upset the counts below.
  const std::string own = introspection.substr(from, introspection.find("</interface>", from) - from);
  // The methods in order, each argument a string with its name, the out arguments unnamed; no properties or
  // signals.
  std::size_t at = 0;
  for (const char* method : {"GetState", "Snapshot", "SendPrompt", "ClaimPresenter", "Activate"}) {
    // The search starts from the previous match, so a method that is present but out of order is
    // reported as missing.
    auto found = own.find("<method name=\"" + std::string(method) + "\">", at);
    EXPECT_NE(found, std::string::npos) << method << " in " << own;
    at = found == std::string::npos ? at : found;
  }
  std::smatch arg;
  std::vector<std::string> in_names;
  int outs = 0;
  for (auto it = own.cbegin(); std::regex_search(it, own.cend(), arg, std::regex("<arg [^>]*>")); it = arg[0].second) {
    // A copy that outlives the inner search, because named holds iterators into the string it was
    // matched against.
    const std::string text = arg[0];
    EXPECT_NE(text.find("type=\"s\""), std::string::npos) << text;
    std::smatch named;
    if (text.find("direction=\"out\"") != std::string::npos) {
      ++outs;
      EXPECT_EQ(text.find("name="), std::string::npos) << text;
    } else if (std::regex_search(text, named, std::regex("name=\"([a-z_]+)\""))) {
      in_names.push_back(named[1]);
    }
  }
  // The out strings belong to GetState, Snapshot and SendPrompt. ClaimPresenter and Activate
  // return nothing.
  EXPECT_EQ(outs, 3) << own;
  EXPECT_EQ(in_names, (std::vector<std::string>{"route_id", "route_id", "agent_id", "session_key", "message",
                                                "idempotency_key", "route_id", "route_id", "action", "session_key",
                                                "agent_id"}));
  EXPECT_EQ(own.find("<property"), std::string::npos);
  EXPECT_EQ(own.find("<signal"), std::string::npos);
  EXPECT_NE(introspection.find("org.freedesktop.DBus.Properties"), std::string::npos);
  EXPECT_NE(introspection.find("org.freedesktop.DBus.Peer"), std::string::npos);

  EXPECT_EQ(gdbus("call --session --dest example.tarnwick.Desktop --object-path /example/tarnwick/Desktop --method "
                  "org.freedesktop.DBus.Properties.GetAll example.tarnwick.Desktop1"),
            "(@a{sv} {},)\n");
  EXPECT_NE(gdbus("call --session --dest example.tarnwick.Desktop --object-path /example/tarnwick/Desktop --method "
                  "org.freedesktop.DBus.Properties.Get example.tarnwick.Desktop1 routeId")
                .find("org.freedesktop.DBus.Error.InvalidArgs"),
            std::string::npos);

  Panel panel(bus.address());
  ASSERT_TRUE(panel.ok());
  // Quitting is an action of Activate, not a method of its own.
  EXPECT_EQ(panel.call("Quit", nullptr).error_name, "org.freedesktop.DBus.Error.UnknownMethod");
  // Arguments that do not match the signature change nothing.
  std::string route = panel.route();
  // The route is valid and the action is quit, so the two missing strings are the sole reason for
  // refusal. The flag checked below shows that the arguments never reached the action.
  auto wrong = panel.call("Activate", g_variant_new("(ss)", route.c_str(), "quit"));
  EXPECT_EQ(wrong.error_name, kInvalidName);
  EXPECT_FALSE(record.quitting.load());
  auto typed = panel.call("ClaimPresenter", g_variant_new("(u)", 7u));
  EXPECT_EQ(typed.error_name, kInvalidName);
  // No entry yet and a visible icon are both fine here. A hidden icon would mean that the mistyped
  // claim had been accepted.
  EXPECT_FALSE(record.last_tray().has_value() && !*record.last_tray());
}

TEST_F(PanelService, GetStateHandsOutTheRouteIdThatEveryOtherMethodChecks) {
  serve();
  // Owning the name does not by itself make the connection wanted. That takes a call from a panel.
  EXPECT_FALSE(demand());
  std::string printed = gdbus_call("GetState");
  std::smatch match;
  // The route is a version 4 UUID followed by a colon and the generation, which is 0 while nothing
  // has been configured. gdbus prints the reply as a tuple, hence the trailing comma.
  ASSERT_TRUE(std::regex_match(printed, match,
                               std::regex("\\('\\{\"ready\":false,\"routeId\":\"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                          "[89ab][0-9a-f]{3}-[0-9a-f]{12}):0\",\"version\":1\\}',\\)\n")))
      << printed;
  const std::string id = match[1];
  // The call itself wants the connection and starts its driver.
  EXPECT_TRUE(demand());
  EXPECT_TRUE(client->inner()->activated.load());

  Panel panel(bus.address());
  const std::string old_route = id + ":0";
  EXPECT_EQ(panel.route(), old_route);
  configure("ws://127.0.0.1:9");
  const std::string new_route = id + ":" + std::to_string(client->generation());
  // The UUID part stays the same for the running service, and the configuration change moves just
  // the number after the colon.
  EXPECT_EQ(panel.route(), new_route);

  struct Case {
    const char* name;
    std::function<Panel::Answer(const std::string&)> call;
  };
  // The other arguments are acceptable, so the route alone can be what gets a call refused. Quit
  // is the chosen action because acting on it would leave a lasting trace in record.
  const std::vector<Case> cases = {
      {"Snapshot", [&](const std::string& r) { return panel.snapshot(r); }},
      {"SendPrompt", [&](const std::string& r) { return panel.prompt(r, "main", "", "hello", "key-1"); }},
      {"ClaimPresenter", [&](const std::string& r) { return panel.claim(r); }},
      {"Activate", [&](const std::string& r) { return panel.activate(r, "quit"); }},
  };
  for (const auto& c : cases) {
    // The current route with a space added is among them, which shows that the whole string is
    // compared without trimming.
    for (const std::string& stale : {old_route, std::string("not-a-route"), new_route + " ", std::string()}) {
      SCOPED_TRACE(std::string(c.name) + " with " + stale);
      auto answer = c.call(stale);
      EXPECT_EQ(answer.error_name, kFailedName);
      EXPECT_EQ(answer.error_message, kChanged);
    }
  }
  // Nothing was acted on, nothing claimed.
  EXPECT_TRUE(record.taken().empty());
  EXPECT_FALSE(record.quitting.load());
  // The claim comes from another connection than panel's, so it would be refused if one of the
  // stale claims above had taken the place.
  EXPECT_EQ(gdbus_call("ClaimPresenter", "'" + new_route + "'"), "()\n");
}

TEST_F(PanelService, OnePanelPresentsAtATime) {
  serve();
  Panel first(bus.address());
  Panel second(bus.address());
  const std::string route = first.route();

  EXPECT_TRUE(first.claim(route).ok());
  auto refused = second.claim(route);
  EXPECT_EQ(refused.error_name, kFailedName);
  EXPECT_EQ(refused.error_message, "Another panel is presenting Tarnwick.");
  // The presenter's own renewal always passes and moves its time on.
  clock_seconds = 6;
  // Renewed at 6, so the claim now lasts until 16 and no longer until 10.
  EXPECT_TRUE(first.claim(route).ok());
  // Nine seconds after the renewal but fifteen after the first claim. The refusal shows that the
  // latest claim counts.
  clock_seconds = 15;
  EXPECT_EQ(second.claim(route).error_message, "Another panel is presenting Tarnwick.");
  // Ten seconds after the latest claim it is free.
  clock_seconds = 16;
  EXPECT_TRUE(second.claim(route).ok());
  // The places are now swapped, and the former presenter has no priority over the new one.
  EXPECT_EQ(first.claim(route).error_message, "Another panel is presenting Tarnwick.");

  // A claim under an older generation does not hold the place: the first panel, refreshed, claims at once.
  configure("ws://127.0.0.1:9");
  const std::string fresh = first.route();
  // The route is checked before the claim, so even the current presenter is told to refresh.
  EXPECT_EQ(second.claim(route).error_message, kChanged);
  EXPECT_TRUE(first.claim(fresh).ok());
  EXPECT_EQ(second.claim(fresh).error_message, "Another panel is presenting Tarnwick.");
}

TEST_F(PanelService, ThePresenceLoopFollowsThePresentersLifeOnTheBus) {
  serve();
  passes(1);
  EXPECT_EQ(record.last_tray(), true);

  // A panel claims: the icon goes; it stays gone while the panel keeps claiming.
  auto panel = std::make_unique<Panel>(bus.address());
  const std::string route = panel->route();
  ASSERT_TRUE(panel->claim(route).ok());
  ASSERT_TRUE(eventually([&] { return record.last_tray() == false; }));
  clock_seconds = 8;
  ASSERT_TRUE(panel->claim(route).ok());
  // Sixteen seconds after the first claim but eight after the renewal, so the icon has to stay
  // hidden.
  clock_seconds = 16;
  passes(2);
  EXPECT_EQ(record.last_tray(), false);

  // The panel's connection goes: its name has no owner any more, the icon comes back.
  panel->close();
  ASSERT_TRUE(eventually([&] { return record.last_tray() == true; }));
  passes(1);

  // Another panel appears and claims: hidden again; it stops claiming and its claim runs out.
  Panel again(bus.address());
  ASSERT_TRUE(again.claim(again.route()).ok());
  ASSERT_TRUE(eventually([&] { return record.last_tray() == false; }));
  // Ten seconds after the claim made at 16. This panel stays connected, so here expiry alone ends
  // the claim.
  clock_seconds = 26;
  ASSERT_TRUE(eventually([&] { return record.last_tray() == true; }));
  // Its claim was dropped, so anyone may claim now.
  Panel third(bus.address());
  EXPECT_TRUE(third.claim(third.route()).ok());
  ASSERT_TRUE(eventually([&] { return record.last_tray() == false; }));

  // A configuration change ends the claim at the next pass.
  configure("ws://127.0.0.1:9");
  // The third panel is still connected and its claim is fresh, which leaves the new generation as
  // the reason for the icon's return.
  ASSERT_TRUE(eventually([&] { return record.last_tray() == true; }));
  EXPECT_TRUE(again.claim(again.route()).ok());
}

TEST_F(PanelService, GetStateKeepsTheConnectionWantedForTenSeconds) {
  serve();
  Panel panel(bus.address());
  (void)panel.get_state();
  EXPECT_TRUE(demand());
  clock_seconds = 9;
  // Dropping the demand is the loop's work, so the check means something only after passes that
  // saw the new time.
  passes(2);
  EXPECT_TRUE(demand());
  clock_seconds = 10;
  ASSERT_TRUE(eventually([&] { return !demand(); }));
  (void)panel.get_state();
  EXPECT_TRUE(demand());
  // The second GetState came at 10 and starts a new period of ten seconds. The passes show that
  // the loop does not go on counting from the first call.
  passes(2);
  EXPECT_TRUE(demand());
}

TEST_F(PanelService, ActivateChecksItsArgumentsAndRunsEachActionOnTheMainThread) {
  serve();
  Panel panel(bus.address());
  const std::string route = panel.route();
  // The number after the colon, which show_session is expected to receive together with the key
  // and the agent.
  const std::string generation = route.substr(route.find(':') + 1);

  struct Refused {
    const char* name;
    std::string action;
    std::string key;
    std::string agent;
  };
  // The route is valid throughout, so these are refusals of the arguments. The length limits hold
  // for actions that do not use the key or the agent as well.
  const std::vector<Refused> refused = {
      {"capitalised", "Quit", "", ""},
      {"unknown word", "restart", "", ""},
      {"empty action", "", "", ""},
      {"session without key", "session", "", "main"},
      {"global session with a blank agent", "session", "global", "  \t"},
      {"agent id over 256 bytes, even to quit", "quit", "", std::string(257, 'a')},
      {"session key over 2048 bytes", "dashboard", std::string(2049, 'k'), ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto answer = panel.activate(route, c.action, c.key, c.agent);
    EXPECT_EQ(answer.error_name, kInvalidName);
    EXPECT_EQ(answer.error_message, "Unknown desktop action or invalid session.");
  }
  EXPECT_TRUE(record.taken().empty());
  EXPECT_FALSE(record.quitting.load());

  // Exactly 2048 and 256 bytes are accepted, so both limits are inclusive.
  EXPECT_TRUE(panel.activate(route, "dashboard", std::string(2048, 'k'), std::string(256, 'a')).ok());
  EXPECT_TRUE(panel.activate(route, "quickchat").ok());
  EXPECT_TRUE(panel.activate(route, "updates").ok());
  EXPECT_TRUE(panel.activate(route, "session", "agent:main:abc", "").ok());
  EXPECT_TRUE(panel.activate(route, "session", "global", "main").ok());
  // dashboard shows the window, quickchat does not, and updates shows it before checking. The list
  // is read without waiting, so an action has to have run by the time its call returns.
  EXPECT_EQ(record.taken(), (std::vector<std::string>{"show", "quickchat", "show", "updates",
                                                      "session agent:main:abc  " + generation,
                                                      "session global main " + generation}));
  // The session view's own sentence comes back as it is.
  record.session_result = std::unexpected(std::string("Select a Gateway in the desktop app first."));
  auto failed = panel.activate(route, "session", "abc", "");
  EXPECT_EQ(failed.error_name, kFailedName);
  EXPECT_EQ(failed.error_message, "Select a Gateway in the desktop app first.");
  (void)record.taken();

  // Quit starts once; a second quit succeeds without starting it again.
  EXPECT_TRUE(panel.activate(route, "quit").ok());
  EXPECT_TRUE(panel.activate(route, "quit").ok());
  // The second quit finds begin_quit returning false and still answers with success, so
  // finish_quit is recorded once.
  EXPECT_EQ(record.taken(), (std::vector<std::string>{"finish quit"}));
}

TEST_F(PanelService, AnEventLoopThatIsGoneEndsActionsAndThenTheService) {
  // A loop that never comes round: the action's own post is the first to find the event loop gone.
  period = std::chrono::hours(1);
  serve();
  Panel panel(bus.address());
  const std::string route = panel.route();
  // From here on post() returns false, and the action has to report that to the panel instead of
  // waiting for a job that will not run.
  main.close();
  auto answer = panel.activate(route, "dashboard");
  EXPECT_EQ(answer.error_name, kFailedName);
  EXPECT_EQ(answer.error_message, "the event loop has ended");
  EXPECT_TRUE(record.taken().empty());
}

TEST_F(PanelService, TheLoopEndsTheServiceWhenItCannotReachTheMainThread) {
  serve();
  Panel panel(bus.address());
  (void)panel.get_state();
  ASSERT_TRUE(panel.claim(panel.route()).ok());
  // The icon has to be hidden first, otherwise its being visible at the end would prove nothing.
  ASSERT_TRUE(eventually([&] { return record.last_tray() == false; }));
  main.close();
  // The service ends: one line, the panel's demand given back, the icon visible, the name released.
  ASSERT_TRUE(eventually([&] { return !record.all_lines().empty(); }));
  EXPECT_EQ(record.all_lines(),
            (std::vector<std::string>{"Desktop panel bridge unavailable: the event loop has ended"}));
  // The line comes first; the demand and the icon follow it on the same task.
  EXPECT_TRUE(eventually([&] { return record.last_tray() == true; }));
  // Checked without waiting, so the demand has to be given back before the icon is shown. Only the
  // release of the name below may come later.
  EXPECT_FALSE(demand());
  EXPECT_TRUE(eventually([&] { return !name_owned(); }));
}

TEST_F(PanelService, ANameHeldWithoutReplacementKeepsTheServiceFromStarting) {
  // Another program owns the name and does not allow replacement.
  platform_test::FakeBusService holder(
      std::string(kBusName), "/other", "<node><interface name=\"org.example.Other\"/></node>",
      [](const std::string&, const std::string&, GVariant*, std::string&) -> GVariant* { return nullptr; });
  ASSERT_TRUE(holder.ok());
  // Not serve(), because its wait asks merely whether the name is owned, which is already true
  // through the holder.
  start(panel_host());
  ASSERT_TRUE(eventually([&] { return !record.all_lines().empty(); }));
  auto lines = record.all_lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches at the very start or not at all, so this tests the prefix. The
  // rest of the line is left open apart from the name checked next.
  EXPECT_EQ(lines[0].rfind("Desktop panel bridge unavailable: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("example.tarnwick.Desktop"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return record.last_tray() == true; }));
  EXPECT_FALSE(demand());
  // The name leads to the holder, which has no such object, and gdbus reports the error on the
  // standard error that gdbus() captures.
  EXPECT_NE(gdbus_call("GetState").find("Error"), std::string::npos);
}

// ---- Snapshot and SendPrompt against the test gateway ----

class PanelRequests : public PanelService {
 protected:
  void SetUp() override {
    serve();
    // The address is set before GetState asks for the connection, and the route is read after both
    // so that it carries the final generation. A route taken before configure() would be refused
    // in the tests.
    configure(gateway.url());
    (void)panel.get_state();
    ASSERT_TRUE(eventually([&] { return client->connection_state() == gateway_ws::ConnectionState::Up; }));
    route = panel.route();
  }
  test_gateway::TestGateway gateway;
  Panel panel{bus.address()};
  std::string route;
};

TEST_F(PanelRequests, SnapshotAsksThreeListsInOrderAndPassesThemThrough) {
  gateway.reply("agents.list", test_gateway::Reply::ok({{"agents", {{{"id", "main"}, {"name", "Mäin"}}}}}));
  gateway.on_request("sessions.list", [](const test_gateway::Request& request) {
    // One method serves both session lists, told apart by activeOnly. The different answers, live
    // and old, show which list ended up under which name.
    bool active = request.params.value("activeOnly", false);
    return test_gateway::Reply::ok({{"sessions", Json::array({active ? "live" : "old"})}, {"z", 1}, {"a", 2}});
  });
  // The connection asks for agents of its own once it is up; only what follows is the panel's.
  const std::size_t before = gateway.requests().size();
  auto answer = panel.snapshot(route);
  ASSERT_TRUE(answer.ok()) << answer.error_message;
  // The members come out sorted by name at each level, so active is first although it was asked
  // for last, and z follows a. The umlaut stays as UTF-8 and is not escaped.
  EXPECT_EQ(*answer.text,
            "{\"active\":{\"a\":2,\"sessions\":[\"live\"],\"z\":1},\"agents\":{\"agents\":[{\"id\":\"main\","
            "\"name\":\"Mäin\"}]},\"recent\":{\"a\":2,\"sessions\":[\"old\"],\"z\":1}}");
  std::vector<test_gateway::Request> panel_requests;
  for (auto& r : gateway.requests()) {
    if (r.index >= before && (r.method == "agents.list" || r.method == "sessions.list")) panel_requests.push_back(r);
  }
  ASSERT_EQ(panel_requests.size(), 3u);
  EXPECT_EQ(panel_requests[0].method, "agents.list");
  EXPECT_EQ(panel_requests[0].params, Json::object());
  const Json recent = {{"includeDerivedTitles", true}, {"includeGlobal", true}, {"includeLastMessage", true},
                       {"limit", 40}};
  Json active = recent;
  // The active list is asked for with the same options plus this one. The recent request leaves
  // the member out instead of sending false.
  active["activeOnly"] = true;
  EXPECT_EQ(panel_requests[1].params, recent);
  EXPECT_EQ(panel_requests[2].params, active);

  // The first failure ends it: no later request is made.
  gateway.reply("agents.list", test_gateway::Reply::error({.code = "UNAVAILABLE", .message = "agents are resting"}));
  auto refused = panel.snapshot(route);
  EXPECT_EQ(refused.error_name, kFailedName);
  EXPECT_NE(refused.error_message.find("agents are resting"), std::string::npos) << refused.error_message;
  std::size_t lists = 0;
  for (auto& r : gateway.requests("sessions.list")) lists += r.index >= before ? 1 : 0;
  // Both come from the first snapshot. The second one stopped at the agents list.
  EXPECT_EQ(lists, 2u);
}

TEST_F(PanelRequests, AConfigurationChangeDuringSnapshotDiscardsTheAnswers) {
  gateway.reply("agents.list", test_gateway::Reply::ok({{"agents", Json::array()}}));
  gateway.on_request("sessions.list", [this](const test_gateway::Request& request) {
    // The third answer arrives after the gateway configuration changed.
    if (request.params.value("activeOnly", false)) configure(gateway.url());
    return test_gateway::Reply::ok({{"sessions", Json::array()}});
  });
  auto answer = panel.snapshot(route);
  EXPECT_EQ(answer.error_name, kFailedName);
  EXPECT_EQ(answer.error_message, kChanged);
}

TEST_F(PanelRequests, SendPromptChecksItsArgumentsAndChoosesTheRequestByTheSessionKey) {
  gateway.reply("sessions.create", test_gateway::Reply::ok({{"key", "agent:main:new"}}));
  gateway.reply("chat.send", test_gateway::Reply::ok({{"runId", "key-1"}, {"status", "started"}}));
  // The surrounding white space has to reach the gateway unchanged. Trimming may decide whether a
  // message is blank, but must not alter what is sent.
  const std::string message = "  hello\n";

  auto created = panel.prompt(route, "main", "", message, "key-1");
  ASSERT_TRUE(created.ok()) << created.error_message;
  EXPECT_EQ(*created.text, "{\"key\":\"agent:main:new\"}");
  auto global = panel.prompt(route, "main", "global", message, "key-2");
  ASSERT_TRUE(global.ok()) << global.error_message;
  // The gateway's answer is handed on as it is: the fixed reply names key-1 although this prompt
  // was sent with key-2.
  EXPECT_EQ(*global.text, "{\"runId\":\"key-1\",\"status\":\"started\"}");
  ASSERT_TRUE(panel.prompt(route, "main", "agent:main:abc", message, "key-3").ok());

  auto creates = gateway.requests("sessions.create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].params, (Json{{"agentId", "main"}, {"idempotencyKey", "key-1"}, {"message", message}}));
  auto sends = gateway.requests("chat.send");
  ASSERT_EQ(sends.size(), 2u);
  // The global session is shared by no particular agent's key, so agentId goes along. The request
  // after it names its agent within the session key and leaves agentId out.
  EXPECT_EQ(sends[0].params, (Json{{"agentId", "main"}, {"deliver", false}, {"idempotencyKey", "key-2"},
                                   {"message", message}, {"sessionKey", "global"}}));
  EXPECT_EQ(sends[1].params, (Json{{"deliver", false}, {"idempotencyKey", "key-3"}, {"message", message},
                                   {"sessionKey", "agent:main:abc"}}));

  struct Refused {
    const char* name;
    std::string agent, key, message, idempotency;
  };
  // The 32001-byte message would fit if its last space were trimmed, so the limit applies to the
  // bytes as given. The other rows each spoil one argument and keep the rest acceptable.
  const std::vector<Refused> refused = {
      {"blank message", "main", "s", " \n\t ", "k"},
      {"32001 bytes, the last a space", "main", "s", std::string(32000, 'x') + " ", "k"},
      {"empty agent, even for a specific session", "", "s", "hi", "k"},
      {"agent over 256 bytes", std::string(257, 'a'), "s", "hi", "k"},
      {"session key over 2048 bytes", "main", std::string(2049, 's'), "hi", "k"},
      {"empty idempotency key", "main", "s", "hi", ""},
      {"idempotency key over 256 bytes", "main", "s", "hi", std::string(257, 'k')},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto answer = panel.prompt(route, c.agent, c.key, c.message, c.idempotency);
    EXPECT_EQ(answer.error_name, kInvalidName);
    EXPECT_EQ(answer.error_message, "Choose an agent and enter a prompt (up to 32,000 bytes).");
  }
  // Still the two from the accepted prompts, so no refused one reached the gateway.
  EXPECT_EQ(gateway.requests("chat.send").size(), 2u);
  // Each length stands exactly at its limit and is accepted.
  EXPECT_TRUE(panel.prompt(route, std::string(256, 'a'), "s", std::string(32000, 'x'), std::string(256, 'k')).ok());

  // A failed acknowledgement is the connection's sentence.
  gateway.reply("chat.send", test_gateway::Reply::ok({{"runId", "k"}, {"status", "error"}}));
  auto failed = panel.prompt(route, "main", "s", "hi", "k");
  EXPECT_EQ(failed.error_name, kFailedName);
  EXPECT_EQ(failed.error_message, "Gateway chat.send error.");
}

// The route is checked before the connection: with no gateway selected the panel is told to select one; with one
// selected that the driver is not yet connected to (the panel's first call is the demand itself), that it is not
// reachable.
TEST_F(PanelService, SnapshotAndPromptWithoutAConnectionMakeNoRequest) {
  test_gateway::TestGateway gateway;
  serve();
  Panel panel(bus.address());
  // Refusing connects keeps the client from coming up in the second case, however often it
  // retries.
  gateway.reject_connects(test_gateway::TestGateway::kEvery, {.code = "UNAVAILABLE", .message = "not now"});
  struct Case {
    const char* name;
    bool configured;
    std::string sentence;
  };
  // The order matters: a configuration is not taken back, so the case without one has to run
  // first.
  const std::vector<Case> cases{
      {"no gateway selected", false, "Select a Gateway in the desktop app first."},
      {"configured, not connected", true, "Gateway unreachable — retrying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.configured) configure(gateway.url());
    // Read anew for each case, since configure() makes the earlier route stale and the answer
    // would then be about the changed gateway.
    const std::string route = panel.route();
    auto answer = panel.snapshot(route);
    EXPECT_EQ(answer.error_name, kFailedName);
    EXPECT_EQ(answer.error_message, c.sentence);
    // The empty key stands for a new session and the other two for chat.send, so both kinds of
    // request are covered.
    for (const std::string key : {"", "global", "agent:main:s"}) {
      auto prompt = panel.prompt(route, "main", key, "hi", "k");
      EXPECT_EQ(prompt.error_name, kFailedName);
      EXPECT_EQ(prompt.error_message, c.sentence);
    }
  }
  EXPECT_TRUE(gateway.requests("agents.list").empty());
  EXPECT_TRUE(gateway.requests("sessions.create").empty());
  EXPECT_TRUE(gateway.requests("chat.send").empty());
}

// The gateway's own text, a key given twice in it: the panel's lists and a new session are its format and pass through
// as the last of each repeated member; a chat.send acknowledgement is read as a record, and a repeat of one of its
// keys makes it unreadable. None of it ends the operator session.
TEST_F(PanelRequests, AnswersThatRepeatAKeyPassThroughAndLeaveTheSessionUp) {
  const auto answering = [](std::string payload) {
    return [payload = std::move(payload)](const test_gateway::Request& request) {
      // Written as raw text because a Json object cannot hold the same key twice. The request id
      // is dumped as JSON so that it is quoted, and the payload goes in untouched.
      return test_gateway::Reply::raw(R"({"type":"res","id":)" + Json(request.id).dump() + R"(,"ok":true,"payload":)" +
                                      payload + "}");
    };
  };
  const auto session_before = gateway.open_sessions("operator");
  // Noted before the unusual answers, so that the end of the test can tell the same session from
  // one that was reopened.
  ASSERT_EQ(session_before.size(), 1u);
  gateway.on_request("agents.list", answering(R"({"agents":[],"agents":[{"id":"main","id":"helper"}]})"));
  gateway.on_request("sessions.list", answering(R"({"sessions":["a"],"sessions":["b"],"count":{"n":1,"n":2}})"));
  auto snapshot = panel.snapshot(route);
  ASSERT_TRUE(snapshot.ok()) << snapshot.error_message;
  // The last value wins at every depth shown: sessions becomes b, n becomes 2 and the agent's id
  // becomes helper.
  EXPECT_EQ(*snapshot.text,
            R"({"active":{"count":{"n":2},"sessions":["b"]},"agents":{"agents":[{"id":"helper"}]},)"
            R"("recent":{"count":{"n":2},"sessions":["b"]}})");

  struct Case {
    const char* name;
    std::string session_key;  // empty: sessions.create
    std::string payload;
    std::optional<std::string> answer;  // none: refused
    std::string sentence;
  };
  // In the second row the repeats are in error's content and in seq, and the last value is taken.
  // In the third, status goes from error to ok, and the prompt is refused instead of trusting the
  // later value.
  const std::vector<Case> cases{
      {"sessions.create", "", R"({"key":"x","key":"agent:main:new"})", R"({"key":"agent:main:new"})", ""},
      {"chat.send, repeats inside what the acknowledgement carries and beside it", "global",
       R"({"runId":"k","status":"started","error":{"code":1,"code":2},"seq":1,"seq":2})",
       R"({"error":{"code":2},"runId":"k","seq":2,"status":"started"})", ""},
      {"chat.send, a repeated status", "agent:main:s", R"({"runId":"k","status":"error","status":"ok"})",
       std::nullopt, "Invalid chat.send response: duplicate field `status`"},
      {"chat.send, a repeated run id", "global", R"({"runId":"a","status":"ok","runId":"k"})", std::nullopt,
       "Invalid chat.send response: duplicate field `runId`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.on_request(c.session_key.empty() ? "sessions.create" : "chat.send", answering(c.payload));
    auto answer = panel.prompt(route, "main", c.session_key, "hi", "k");
    if (c.answer) {
      ASSERT_TRUE(answer.ok()) << answer.error_message;
      EXPECT_EQ(*answer.text, *c.answer);
    } else {
      EXPECT_EQ(answer.error_name, kFailedName);
      EXPECT_EQ(answer.error_message, c.sentence);
    }
  }

  // The same session served every request, and still does.
  gateway.on_request("sessions.list", answering(R"({"sessions":[]})"));
  auto again = panel.snapshot(route);
  ASSERT_TRUE(again.ok()) << again.error_message;
  // Comparing with the earlier list shows that the session was not replaced, and the total of one
  // below rules out a reconnect in between.
  EXPECT_EQ(gateway.open_sessions("operator"), session_before);
  EXPECT_EQ(gateway.counts().sessions, 1u);
  EXPECT_EQ(client->connection_state(), gateway_ws::ConnectionState::Up);
}

}  // namespace
}  // namespace desktop_bridge
