// Gateway discovery: the record rules as tables (names, TXT flags, hosts, JSON, order, dashboard addresses and
// window ids), the browse's state through a scripted browser where only a script can time a race, and the whole
// browse against a real avahi-daemon in a private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>

#include <test_support/avahi.hpp>
#include <test_support/env.hpp>

#include "remote/discovery.hpp"

namespace {

using namespace discovery;

// Builds a resolved record with usable defaults, a private address, port 18789 and a host with the
// trailing dot of a full DNS name, so a case spells out just the part it is about. The addresses
// come in as a set, so duplicates collapse and the order is by text before the code under test
// sees them.
ResolvedService service(std::string full_name, std::vector<TxtProperty> txt = {}, std::string host = "gw.local.",
                        std::set<std::string> addresses = {"192.168.1.20"}, std::uint16_t port = 18789) {
    // Designated initializers have to follow the declaration order of the struct, so reordering
    // its fields means reordering these.
    return ResolvedService{.full_name = std::move(full_name),
                           .host_name = std::move(host),
                           .port = port,
                           .addresses = std::move(addresses),
                           .txt = std::move(txt)};
}

// A value of none stands for a key sent without a value, which is distinct from a key with an
// empty value.
TxtProperty txt(std::string key, std::optional<std::string> value) { return TxtProperty{std::move(key), std::move(value)}; }

// Each row feeds one full service name, and perhaps a displayName property, through display_name.
// The expected results fix the order of choice: a display name that is not blank, then the
// instance label, then the fixed fallback "Tarnwick Gateway".
TEST(DiscoveryRules, DisplayNames) {
    struct Case {
        const char* what;
        std::string full_name;
        // None leaves the property out altogether; a blank string still sends it, which is how the
        // fallback to the label is reached.
        std::optional<std::string> display;
        std::string name;
    };
    // In the names a doubled backslash is one backslash in C++, so the code sees DNS escapes of
    // three decimal digits: \032 is byte 32, a space, and \046 is a dot. \233 is the single byte
    // E9, which is not valid UTF-8 by itself and becomes U+FFFD, the bytes EF BF BD. \999 exceeds
    // a byte and \03 has too few digits, so both stay as they were typed.
    const std::vector<Case> cases = {
        {"instance label with a copy number", "Lab (2)._tarnwick-gw._tcp.local.", std::nullopt, "Lab"},
        {"empty parentheses", "Lab ()._tarnwick-gw._tcp.local.", std::nullopt, "Lab"},
        {"words in parentheses stay", "Lab (version 2)._tarnwick-gw._tcp.local.", std::nullopt, "Lab (version 2)"},
        {"display name collapsed and product suffix cut", "x._tarnwick-gw._tcp.local.", "  Home   Gateway (Tarnwick) ",
         "Home Gateway"},
        {"product suffix in any case", "Desk (TARNWICK)._tarnwick-gw._tcp.local.", std::nullopt, "Desk"},
        {"blank display name falls back to the label", "Studio._tarnwick-gw._tcp.local.", "   ", "Studio"},
        {"display name wins over the label", "Studio._tarnwick-gw._tcp.local.", "Loft (4)", "Loft"},
        {"only the service type", "_tarnwick-gw._tcp.local.", std::nullopt, "Tarnwick Gateway"},
        {"service type in other case", "Loft._TARNWICK-GW._TCP.LOCAL.", std::nullopt, "Loft"},
        {"decimal escapes", "Lab\\032Two\\046x._tarnwick-gw._tcp.local.", std::nullopt, "Lab Two.x"},
        {"escape over 255 and a lone backslash stay", "A\\999\\b._tarnwick-gw._tcp.local.", std::nullopt,
         "A\\999\\b"},
        {"escape cut short at the end", "A\\03", std::nullopt, "A\\03"},
        {"invalid UTF-8 replaced", "Caf\\233._tarnwick-gw._tcp.local.", std::nullopt, "Caf\xEF\xBF\xBD"},
        {"only a copy number", "(3)._tarnwick-gw._tcp.local.", std::nullopt, "(3)"},
        {"nothing but white space", "\\032\\032._tarnwick-gw._tcp.local.", std::nullopt, "Tarnwick Gateway"},
        {"markup is kept as text", "<b>Lab</b>._tarnwick-gw._tcp.local.", std::nullopt, "<b>Lab</b>"},
    };
    for (const auto& c : cases) {
        std::vector<TxtProperty> properties;
        if (c.display) properties.push_back(txt("displayName", *c.display));
        EXPECT_EQ(display_name(service(c.full_name, properties)), c.name) << c.what;
    }
    // Tabs and line breaks count as white space: the text first reads as "a b (12)", and then the
    // copy number goes.
    EXPECT_EQ(prettify_instance_name(" a \t b\n(12) "), "a b");
    // Just the last suffix is cut. Once the product suffix is gone, the "(1)" before it stays.
    EXPECT_EQ(prettify_instance_name("x (1) (tarnwick)"), "x (1)");
    // An empty name stays empty here; the fallback name appears in the results of display_name,
    // not of this function.
    EXPECT_EQ(prettify_instance_name(""), "");
}

// A flag is true for "1", "true" and "yes", in any case and with white space around them. The
// other values tried, a missing value and a missing key all read as false.
TEST(DiscoveryRules, TxtFlagsAndValues) {
    struct Case {
        std::optional<std::optional<std::string>> value;  // none: key missing; inner none: key without value
        bool flag;
    };
    // The inner optional is written out on purpose: a bare std::nullopt would empty the outer one
    // and mean a missing key, so the row for a key without a value needs
    // std::optional<std::string>(std::nullopt).
    const std::vector<Case> cases = {
        {std::optional<std::string>(" YES "), true}, {std::optional<std::string>("1"), true},
        {std::optional<std::string>("True"), true},  {std::optional<std::string>("on"), false},
        {std::optional<std::string>("2"), false},    {std::optional<std::string>("t"), false},
        {std::optional<std::string>(""), false},     {std::optional<std::string>(std::nullopt), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::vector<TxtProperty> properties;
        // One dereference removes just the outer optional, so a key without a value reaches the
        // record as such.
        if (c.value) properties.push_back(txt("gatewayTls", *c.value));
        EXPECT_EQ(txt_bool(service("a", properties), "gatewayTls"), c.flag)
            << (c.value ? c.value->value_or("<no value>") : "<missing>");
    }
    // Keys are matched without regard to case, the first one counts, and values are read as UTF-8 text.
    auto s = service("a", {txt("GATEWAYTLS", "yes"), txt("gatewayTls", "no"), txt("tailnetDns", "n\xFF")});
    // "yes" under the upper-case key comes first in the list and wins over the later "no" under
    // the exact spelling.
    EXPECT_TRUE(txt_bool(s, "gatewayTls"));
    // The lookup uses yet another case, and the stray byte FF comes back as the three bytes of
    // U+FFFD.
    EXPECT_EQ(s.txt_value("tailnetdns"), "n\xEF\xBF\xBD");
}

// validated_service_host either returns the host with one trailing dot removed and its case kept,
// or none. It does not trim: a space at either end refuses the host.
TEST(DiscoveryRules, ServiceHosts) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases = {
        {"gw.local.", "gw.local"},
        {"GW.Local", "GW.Local"},
        {"192.168.1.20", "192.168.1.20"},
        {"a-b.c1", "a-b.c1"},
        {"gw..local", std::nullopt},
        {"-gw.local", std::nullopt},
        {"gw-.local", std::nullopt},
        {" gw.local", std::nullopt},
        {"gw.local ", std::nullopt},
        {"fe80::1", std::nullopt},
        {"gw_1.local", std::nullopt},
        {"g\xC3\xA9.local", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {".gw.local", std::nullopt},
        {"gw.local..", std::nullopt},
        {"1.2.3", std::nullopt},
        {"0x7f.1", std::nullopt},
        {"1.2.3.04", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"xn--a.local", std::nullopt},
        {std::string(63, 'a') + ".local", std::string(63, 'a') + ".local"},
        {std::string(64, 'a') + ".local", std::nullopt},
        {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
         std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd')},
        {std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'),
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validated_service_host(c.text), c.host) << "'" << c.text << "'";
}

// Runs one table through a sequence of events, so each step relies on the entries the steps before
// it left. apply_event returns whether the loop should go on, not whether the table changed.
TEST(DiscoveryRules, ResolvedRecordsInTheTable) {
    GatewayTable table;
    const std::string key = "Lab._tarnwick-gw._tcp.local.";
    EXPECT_TRUE(apply_event(table, SearchStarted{"_tarnwick-gw._tcp.local."}));
    EXPECT_TRUE(apply_event(table, ServiceFound{"_tarnwick-gw._tcp.local.", key}));
    // A found service is just a name; an entry needs the resolved record with host, port and
    // addresses.
    EXPECT_TRUE(table.gateways.empty());

    EXPECT_TRUE(apply_event(table, service(key, {txt("gatewayTls", "1")}, "gw.local.",
                                           {"192.168.1.20", "10.0.0.2", "192.168.1.20", "fe80::1%2"}, 8443)));
    // Stops the test here if the entry is missing, since at() below would throw.
    ASSERT_EQ(table.gateways.count(key), 1u);
    // A reference into the map, read just before the next event replaces or removes the entry.
    const DiscoveredGateway& lab = table.gateways.at(key);
    // Comparing the dumped text also fixes the order of the keys. The fingerprint and the tailnet
    // name were not sent, so their keys are left out and six remain.
    EXPECT_EQ(lab.to_json().dump(),
              R"({"name":"Lab","host":"gw.local","port":8443,"addresses":["10.0.0.2","192.168.1.20","fe80::1%2"],)"
              R"("tls":true,"directReachable":false})");

    // Resolved again with other TXT values: the entry is replaced, with all eight keys now.
    EXPECT_TRUE(apply_event(table, service(key,
                                           {txt("gatewayTlsSha256", "  AB:CD  "), txt("tailnetDns", " lab.tail.ts.net "),
                                            txt("gatewayDirectReachable", "yes"), txt("displayName", "Main")},
                                           "gw.local", {"192.168.1.20"}, 18789)));
    // "tls" is false again because this record has no gatewayTls: nothing is merged from the
    // earlier one. The fingerprint and the tailnet name arrive trimmed.
    EXPECT_EQ(table.gateways.at(key).to_json().dump(),
              R"({"name":"Main","host":"gw.local","port":18789,"addresses":["192.168.1.20"],"tls":false,)"
              R"("tlsFingerprintSha256":"AB:CD","directReachable":true,"tailnetDns":"lab.tail.ts.net"})");
    // Blank optional values are absent, not empty.
    EXPECT_TRUE(apply_event(table, service(key, {txt("gatewayTlsSha256", " "), txt("tailnetDns", std::nullopt)})));
    // Six keys are the eight above less the two optional ones, one sent as a space and one without
    // a value.
    EXPECT_EQ(table.gateways.at(key).to_json().size(), 6u);

    // Removal of an unknown name changes nothing; an unacceptable host or no address removes the entry.
    EXPECT_TRUE(apply_event(table, ServiceRemoved{"_tarnwick-gw._tcp.local.", "Other._tarnwick-gw._tcp.local."}));
    EXPECT_EQ(table.gateways.size(), 1u);
    // The underscore makes the host unacceptable, so the record under the same key takes the
    // existing entry away instead of leaving the old data listed.
    EXPECT_TRUE(apply_event(table, service(key, {}, "gw_1.local")));
    EXPECT_TRUE(table.gateways.empty());
    // Puts the entry back, so that the next event has something to remove; the same is done before
    // the removal below.
    EXPECT_TRUE(apply_event(table, service(key)));
    EXPECT_TRUE(apply_event(table, service(key, {}, "gw.local", {})));
    EXPECT_TRUE(table.gateways.empty());
    EXPECT_TRUE(apply_event(table, service(key)));
    EXPECT_TRUE(apply_event(table, ServiceRemoved{"_tarnwick-gw._tcp.local.", key}));
    EXPECT_TRUE(table.gateways.empty());

    // The end of the search ends the thread's loop.
    EXPECT_FALSE(apply_event(table, SearchStopped{"_tarnwick-gw._tcp.local."}));

    // A thread that ends after a newer browse began leaves that browse's table alone.
    EXPECT_TRUE(apply_event(table, service(key)));
    // Generation 2 plays the current browse. A thread that belongs to generation 1 must not clear
    // the table; the thread of generation 2 may.
    std::atomic<std::uint64_t> generation{2};
    clear_gateways_if_current(table, generation, 1);
    EXPECT_EQ(table.gateways.size(), 1u);
    clear_gateways_if_current(table, generation, 2);
    EXPECT_TRUE(table.gateways.empty());
}

// Gateways sort by name without regard to case, then by host, then by port. The map keys differ
// from the expected order, so a plain walk through the map would fail.
TEST(DiscoveryRules, SnapshotOrder) {
    std::map<std::string, DiscoveredGateway> table;
    const auto add = [&](std::string key, std::string name, std::string host, std::uint16_t port) {
        DiscoveredGateway& gateway = table[key];
        gateway.name = name;
        gateway.host = host;
        gateway.port = port;
        gateway.addresses = {"10.0.0.1"};
    };
    // The four rows named "same" separate the later sort keys: "a.local" comes first despite port
    // 9, and on "b.local" port 1 comes before port 2.
    add("1", "Beta", "b.local", 1);
    add("2", "alpha", "z.local", 1);
    add("3", "same", "b.local", 2);
    add("4", "same", "a.local", 9);
    add("5", "same", "b.local", 1);
    add("6", "Same", "b.local", 1);
    add("7", "Zeta", "B.local", 1);
    std::vector<std::string> order;
    for (const auto& g : sorted_gateways(table)) order.push_back(g.name + "@" + g.host + ":" + std::to_string(g.port));
    // Entries 5 and 6 are equal but for the case of the name and stay in the order of their keys.
    // A comparison by bytes would put "Same" before "same" and also "Beta" before "alpha".
    EXPECT_EQ(order, (std::vector<std::string>{"alpha@z.local:1", "Beta@b.local:1", "same@a.local:9",
                                               "same@b.local:1", "Same@b.local:1", "same@b.local:2",
                                               "Zeta@B.local:1"}));
}

// Covers the choice of the address to open, the address ranges behind it, and the window id
// derived from the resulting URL.
TEST(DiscoveryRules, DashboardAddressesAndWindowIds) {
    struct Case {
        const char* what;
        DiscoveredGateway gateway;
        std::string answer;  // the address, or the sentence
    };
    // Fills the gateway directly, past the record rules, so a row can hold addresses and hosts
    // that a resolved record would present differently, such as a list that is not sorted.
    const auto gw = [](std::string host, std::vector<std::string> addresses, bool tls, bool direct,
                       std::uint16_t port = 18789) {
        DiscoveredGateway gateway;
        gateway.name = "x";
        gateway.host = host;
        gateway.port = port;
        gateway.addresses = addresses;
        gateway.tls = tls;
        gateway.direct_reachable = direct;
        return gateway;
    };
    const std::string unsafe(unsafe_address_sentence);
    const std::string no_direct(no_direct_sentence);
    const std::vector<Case> cases = {
        {"TLS on public addresses opens the advertised name", gw("Lab.example", {"8.8.8.8"}, true, false, 443),
         "https://lab.example/"},
        {"TLS keeps its port", gw("lab.local", {"203.0.113.9"}, true, false), "https://lab.local:18789/"},
        {"TLS on a dotted IPv4 host", gw("192.168.1.20", {"192.168.1.20"}, true, false, 8443),
         "https://192.168.1.20:8443/"},
        {"plain and direct opens the address, not the name", gw("gw.local", {"192.168.1.20"}, false, true),
         "http://192.168.1.20:18789/"},
        {"plain on port 80", gw("gw.local", {"192.168.1.20"}, false, true, 80), "http://192.168.1.20/"},
        {"plain with a public address too", gw("gw.local", {"192.168.1.20", "8.8.8.8"}, false, true), unsafe},
        {"plain on a public name", gw("gw.example", {"192.168.1.20"}, false, true), unsafe},
        {"plain link-local IPv6 loses its zone", gw("gw.local", {"fe80::1%2"}, false, true),
         "http://[fe80::1]:18789/"},
        {"plain without direct reach", gw("gw.local", {"192.168.1.20"}, false, false), no_direct},
        {"no direct reach refused before the addresses", gw("gw.local", {"garbage"}, false, false), no_direct},
        {"mesh VPN name needs no direct reach", gw("Box.Tail1.TS.NET", {"100.101.102.103"}, false, false),
         "http://100.101.102.103:18789/"},
        {"no address parses", gw("gw.local", {"not-an-address", "%1"}, false, true), unsafe},
        {"no address parses, even with TLS", gw("gw.local", {"nothing"}, true, false), unsafe},
        {"unparsable ones are skipped", gw("gw.local", {"junk", "10.1.2.3"}, false, true), "http://10.1.2.3:18789/"},
        {"IPv4 in IPv6 form is not safe", gw("gw.local", {"::ffff:192.168.1.20"}, false, true), unsafe},
        {"the first address in list order", gw("gw.local", {"172.16.0.1", "10.0.0.1"}, false, true),
         "http://172.16.0.1:18789/"},
    };
    for (const auto& c : cases) {
        auto url = dashboard_url_for(c.gateway);
        // One string holds either outcome, so a row that should be refused also fails when it
        // yields a URL.
        EXPECT_EQ(url ? url->href() : url.error(), c.answer) << c.what;
    }
    const auto addresses = [](std::vector<std::string> list) {
        DiscoveredGateway gateway;
        gateway.addresses = std::move(list);
        return gateway;
    };
    // Text that is not an address is passed over, but one address outside the ranges spoils the
    // whole list, and at least one must parse: junk alone or an empty list gives false.
    EXPECT_TRUE(addresses({"192.168.1.20", "junk", "fe80::1%2"}).has_safe_resolved_address());
    EXPECT_FALSE(addresses({"192.168.1.20", "8.8.8.8"}).has_safe_resolved_address());
    EXPECT_FALSE(addresses({"junk"}).has_safe_resolved_address());
    EXPECT_FALSE(addresses({}).has_safe_resolved_address());

    struct Range {
        const char* address;
        bool safe;
    };
    const std::vector<Range> ranges = {
        {"10.255.255.255", true},   {"11.0.0.0", false},        {"127.0.0.1", true},    {"100.64.0.0", true},
        {"100.127.255.255", true},  {"100.128.0.0", false},     {"100.63.255.255", false}, {"169.254.1.1", true},
        {"169.255.0.0", false},     {"172.16.0.0", true},       {"172.31.255.255", true}, {"172.32.0.0", false},
        {"192.168.0.1", true},      {"192.169.0.1", false},     {"::1", true},          {"::2", false},
        {"fc00::1", true},          {"fdff::1", true},          {"fe00::1", false},     {"fe80::1%eth0", true},
        {"febf::1", true},          {"fec0::1", false},         {"::ffff:10.0.0.1", false}, {"2001:db8::1", false},
        {"0.0.0.0", false},
    };
    for (const auto& r : ranges) EXPECT_EQ(is_safe_address(r.address), r.safe) << r.address;

    // The parse result is dereferenced unchecked, so pass just addresses that parse.
    const auto label = [](const char* text) { return gateway_window_label(*base::Url::parse(text)); };
    // Literal ids catch a change in how the id is derived, which comparing two computed labels
    // would miss.
    EXPECT_EQ(label("https://gw.local/"), "gateway-17f6c445b9f20abaca88892589bbcb1ee75c3faff9ee3d031ca7f93dbb945152");
    EXPECT_EQ(label("http://[fe80::1]:18789/"), "gateway-251a1877a718a15d098a6d7080cf77ca6240ac60f17798844e59eec1a64641a2");
    // Upper case and a trailing dot in the host do not make a second id for the same gateway.
    EXPECT_EQ(label("https://GW.Local/"), label("https://gw.local/"));
    EXPECT_EQ(label("https://gw.local./"), label("https://gw.local/"));
    EXPECT_NE(label("https://gw.local/"), label("https://gw.local:8443/"));
    // Both URLs use port 80, one written out and one by default, so the scheme has to be part of
    // the id as well.
    EXPECT_NE(label("https://gw.local:80/"), label("http://gw.local/"));
    // The prefix "gateway-" has 8 characters and is followed by 64 hex digits.
    EXPECT_EQ(label("https://gw.local/").size(), 72u);
}

// A browser whose events the test writes.
struct Script {
    // Taken by push, by the stream's receive, by the browser and by the factory, because the test
    // and the discovery thread share this one object.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<BrowseEvent> events;
    // Set by a shutdown and cleared by the next successful browse, since successive browsers share
    // the same script.
    bool closed = false;
    // Counts browsers that were created; a creation refused through create_error does not add to
    // it.
    int browsers = 0;
    int shutdowns = 0;
    // While set, each creation fails with this text, until the test resets it; browse_error does
    // the same for the browse call.
    std::optional<std::string> create_error;
    std::optional<std::string> browse_error;

    // Plays the network: the event waits in the queue until a stream receives it.
    void push(BrowseEvent event) {
        {
            // The inner block releases the lock before the notification, so the woken thread can
            // take it at once.
            std::lock_guard lock(mutex);
            events.push_back(std::move(event));
        }
        changed.notify_all();
    }
};

class ScriptedStream : public EventStream {
 public:
    explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    // Blocks until an event is queued or the script is closed. Events still queued at the close
    // are handed out first; none comes after them and marks the end of the stream.
    std::optional<BrowseEvent> receive() override {
        std::unique_lock lock(script_->mutex);
        script_->changed.wait(lock, [&] { return script_->closed || !script_->events.empty(); });
        // The wait ended with nothing queued, so the script must be closed.
        if (script_->events.empty()) return std::nullopt;
        auto event = std::move(script_->events.front());
        script_->events.pop_front();
        return event;
    }

 private:
    std::shared_ptr<Script> script_;
};

class ScriptedBrowser : public MdnsBrowser {
 public:
    explicit ScriptedBrowser(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    // A refusal returns before anything is changed. Otherwise the script is opened again and a
    // SearchStarted is queued as the first event of the new browse.
    std::expected<std::shared_ptr<EventStream>, std::string> browse(std::string_view type) override {
        std::lock_guard lock(script_->mutex);
        if (script_->browse_error) return std::unexpected(*script_->browse_error);
        // Without this, a browse after an earlier shutdown would end as soon as the queue was
        // empty.
        script_->closed = false;
        script_->events.push_back(SearchStarted{std::string(type)});
        return std::make_shared<ScriptedStream>(script_);
    }
    // Wakes a receive that is waiting; with an empty queue it then returns none, which lets the
    // thread reading the stream finish.
    void shutdown() override {
        {
            std::lock_guard lock(script_->mutex);
            ++script_->shutdowns;
            script_->closed = true;
        }
        script_->changed.notify_all();
    }

 private:
    std::shared_ptr<Script> script_;
};

BrowserFactory scripted(const std::shared_ptr<Script>& script) {
    // The return type is spelled out because the two returns have different types, an unexpected
    // and a pointer to the derived browser, and nothing could be deduced from them.
    return [script]() -> std::expected<std::shared_ptr<MdnsBrowser>, std::string> {
        std::lock_guard lock(script->mutex);
        if (script->create_error) return std::unexpected(*script->create_error);
        ++script->browsers;
        return std::make_shared<ScriptedBrowser>(script);
    };
}

// Waits for something the discovery thread does; the limit only stops a broken run.
bool eventually(const std::function<bool()>& done) {
    // 1500 rounds of 20 ms give about 30 seconds; a condition that already holds returns without
    // sleeping.
    for (int i = 0; i < 1500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look after the final sleep, so that a change during it still counts.
    return done();
}

// Follows three counters through the life of a browse: browsers created, shutdowns, and the
// generation, which grows just when a browse really starts.
TEST(DiscoveryState, StartsOnceRestartsAfterTheSearchEndsAndReportsFailures) {
    auto script = std::make_shared<Script>();
    GatewayDiscovery discovery(scripted(script));
    // Constructing the object starts nothing; the first discover does.
    EXPECT_EQ(discovery.generation(), 0u);
    EXPECT_FALSE(discovery.running());

    // The first call starts the browse and answers at once with nothing.
    auto first = discovery.discover();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->dump(), "[]");
    EXPECT_EQ(discovery.generation(), 1u);
    script->push(service("Lab._tarnwick-gw._tcp.local."));
    // The event is applied on another thread, so the test has to wait before it can expect the
    // entry.
    ASSERT_TRUE(eventually([&] { return discovery.snapshot().size() == 1; }));
    auto listed = discovery.discover();
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0]["name"], "Lab");
    EXPECT_EQ(script->browsers, 1) << "calls while the browse runs start nothing";
    EXPECT_EQ(discovery.generation(), 1u);

    // The search stops: the thread empties the table; the next call shuts the old browser and starts a new browse.
    script->push(SearchStopped{"_tarnwick-gw._tcp.local."});
    // Waits for both conditions, as a call made while the old browse still counts as running would
    // start nothing.
    ASSERT_TRUE(eventually([&] { return !discovery.running() && discovery.snapshot().empty(); }));
    auto again = discovery.discover();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->dump(), "[]");
    EXPECT_EQ(script->browsers, 2);
    EXPECT_EQ(script->shutdowns, 1);
    EXPECT_EQ(discovery.generation(), 2u);

    // A browser that cannot be created, or cannot browse, leaves nothing running; the generation stays.
    script->push(SearchStopped{"_tarnwick-gw._tcp.local."});
    ASSERT_TRUE(eventually([&] { return !discovery.running(); }));
    script->create_error = "Daemon not running";
    auto refused = discovery.discover();
    ASSERT_FALSE(refused);
    // The browser's own text follows a fixed prefix that tells a failed creation from a failed
    // browse.
    EXPECT_EQ(refused.error(), "Could not start gateway discovery: Daemon not running");
    script->create_error.reset();
    script->browse_error = "Bad state";
    auto unbrowsed = discovery.discover();
    ASSERT_FALSE(unbrowsed);
    EXPECT_EQ(unbrowsed.error(), "Could not browse for gateways: Bad state");
    // One shutdown came from the first restart. The other two belong to the second browser, whose
    // search had ended, and to the one that was created but refused to browse.
    EXPECT_EQ(script->shutdowns, 3) << "the refused browser is shut down as well";
    EXPECT_EQ(discovery.generation(), 2u);
    EXPECT_FALSE(discovery.running());

    // And the next poll tries again.
    script->browse_error.reset();
    // The failures left no state that blocks a restart, and this success brings the generation
    // from 2 to 3.
    ASSERT_TRUE(discovery.discover());
    EXPECT_TRUE(discovery.running());
    EXPECT_EQ(discovery.generation(), 3u);
}

// Both gateways share host and port and differ in TLS, so a lookup has to match all three values
// to tell them apart.
TEST(DiscoveryState, LookupsOfListedGateways) {
    auto script = std::make_shared<Script>();
    GatewayDiscovery discovery(scripted(script));
    ASSERT_TRUE(discovery.discover());
    script->push(service("A._tarnwick-gw._tcp.local.", {txt("gatewayDirectReachable", "1")}, "Gw.local.",
                         {"192.168.1.20"}, 18789));
    script->push(service("B._tarnwick-gw._tcp.local.", {txt("gatewayTls", "1")}, "Gw.local.", {"8.8.8.8"}, 18789));
    // Two entries, because the table is keyed by the full service name and not by host and port.
    ASSERT_TRUE(eventually([&] { return discovery.snapshot().size() == 2; }));

    struct Case {
        std::string host;
        std::uint16_t port;
        bool tls;
        std::string answer;
    };
    // The request's trailing dot is dropped as it was for the stored host, but the comparison
    // keeps case: "gw.local" is well formed and yet counts as gone, while an underscore or a
    // leading space is refused as invalid. The URL shows the host in lower case regardless.
    const std::vector<Case> cases = {
        {"Gw.local", 18789, false, "http://192.168.1.20:18789/"},
        {"Gw.local.", 18789, false, "http://192.168.1.20:18789/"},
        {"Gw.local", 18789, true, "https://gw.local:18789/"},
        {"gw.local", 18789, false, std::string(gone_sentence)},
        {"Gw.local", 18790, false, std::string(gone_sentence)},
        {"gw_1.local", 18789, false, std::string(invalid_host_sentence)},
        {" Gw.local", 18789, false, std::string(invalid_host_sentence)},
    };
    for (const auto& c : cases) {
        auto url = discovery.dashboard_url(c.host, c.port, c.tls);
        EXPECT_EQ(url ? url->href() : url.error(), c.answer) << c.host << " " << c.port << " " << c.tls;
    }
    // The callback gets the matching entry and its result is handed back; "B" shows that the TLS
    // value picked the right one of the two.
    auto name = discovery.with_gateway("Gw.local", 18789, true, [](const DiscoveredGateway& g) { return g.name; });
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "B");

    // Gone from the table: gone for the lookups too.
    script->push(ServiceRemoved{"_tarnwick-gw._tcp.local.", "B._tarnwick-gw._tcp.local."});
    ASSERT_TRUE(eventually([&] { return discovery.snapshot().size() == 1; }));
    auto removed = discovery.dashboard_url("Gw.local", 18789, true);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), gone_sentence);
}

// ---- against a real avahi-daemon ----

TEST(AvahiDiscovery, ServicesAppearChangeAndGoAndTheBrowseEndsWithTheDaemon) {
    test_support::AvahiNamespace avahi;
    // Where the namespace cannot be set up the test is skipped, not failed.
    if (!avahi.unavailable().empty()) GTEST_SKIP() << avahi.unavailable();
    test_support::ScopedEnv env;
    // Has to be set before the first discover, so that the browse reaches the private bus and not
    // the machine's own. Locals are destroyed in reverse order, so the discovery object goes
    // before the variable and the namespace.
    env.set("DBUS_SYSTEM_BUS_ADDRESS", avahi.bus_address());
    const std::string type = "_tarnwick-gw._tcp";

    GatewayDiscovery discovery;
    auto first = discovery.discover();
    ASSERT_TRUE(first) << first.error() << "\n" << avahi.log();
    EXPECT_EQ(first->dump(), "[]");

    // A service appears and resolves to the namespace's host and its loopback address.
    auto lab = avahi.publish("Lab (2)", type, 18789, {"gatewayDirectReachable=1", "tailnetDns=lab.tail.ts.net"});
    ASSERT_TRUE(lab) << avahi.log();
    ASSERT_TRUE(eventually([&] { return discovery.snapshot().size() == 1; })) << avahi.log();
    auto listed = discovery.discover();
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->dump(),
              R"([{"name":"Lab","host":"testhost.local","port":18789,"addresses":["127.0.0.1"],"tls":false,)"
              R"("directReachable":true,"tailnetDns":"lab.tail.ts.net"}])");
    auto url = discovery.dashboard_url("testhost.local", 18789, false);
    ASSERT_TRUE(url) << url.error();
    // Plain HTTP is accepted here because the name is local, the loopback address is in the
    // accepted ranges and the record claims direct reach.
    EXPECT_EQ(url->href(), "http://127.0.0.1:18789/");

    // A second one, with a name that needs escaping and markup, sorts before it and keeps its text.
    auto other = avahi.publish("<b>A.b</b>", type, 9, {"gatewayTls=yes"});
    ASSERT_TRUE(other);
    ASSERT_TRUE(eventually([&] { return discovery.snapshot().size() == 2; }));
    auto both = discovery.snapshot();
    EXPECT_EQ(both[0].name, "<b>A.b</b>");
    EXPECT_TRUE(both[0].tls);
    EXPECT_EQ(both[1].name, "Lab");

    // The TXT record changes: the entry follows.
    lab.reset();
    auto changed = avahi.publish("Lab (2)", type, 18789, {"gatewayTls=1", "displayName=Lab Desk"});
    ASSERT_TRUE(changed);
    ASSERT_TRUE(eventually([&] {
        auto now = discovery.snapshot();
        // The size is checked first, which keeps now[1] in range. The fields are checked too,
        // since two entries alone could still mean the old record. The missing tailnet name and
        // direct reach show that the earlier values did not linger.
        return now.size() == 2 && now[1].name == "Lab Desk" && now[1].tls && !now[1].direct_reachable &&
               !now[1].tailnet_dns;
    })) << discovery.discover()->dump();

    // It disappears.
    changed.reset();
    ASSERT_TRUE(eventually([&] { return discovery.snapshot().size() == 1; }));
    EXPECT_EQ(discovery.snapshot()[0].name, "<b>A.b</b>");
    // The remaining gateway has the same host and also uses TLS, but its port is 9, so the lookup
    // for 18789 must not settle for it.
    auto gone = discovery.dashboard_url("testhost.local", 18789, true);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), gone_sentence);
    EXPECT_TRUE(discovery.running());

    // The daemon goes away: the browse ends and its table empties; the next poll finds no daemon to browse with.
    ASSERT_TRUE(avahi.stop_daemon());
    // Nobody called shutdown: the loss of the daemon alone has to end the thread and clear the
    // table.
    ASSERT_TRUE(eventually([&] { return !discovery.running() && discovery.snapshot().empty(); }));
    auto after = discovery.discover();
    ASSERT_FALSE(after);
    // Just the prefix is compared, because the rest of the message comes from the layers below.
    EXPECT_TRUE(after.error().starts_with("Could not start gateway discovery: ")) << after.error();
    EXPECT_FALSE(discovery.running());
    // Still the first browse's number, as the failed attempt started none.
    EXPECT_EQ(discovery.generation(), 1u);
}

}  // namespace
