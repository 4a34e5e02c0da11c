/*
 * Checks what a CommandRuntimeBuilder makes of its settings, without ever running a command.
 * Builders are filled through chained calls, and build() returns either a runtime or an error
 * whose text the tables compare. The built runtime is then asked for its names, limits and
 * deadlines, and it adds its names to the connect options. The last test calls the size checks for
 * results and errors directly. Two stub factories are all the tests share, so they can run in any
 * order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_host/runtime.hpp"

namespace node_host::runtime {
namespace {

using namespace std::chrono_literals;

// Fills the handler argument of a registration. The tests here only build and inspect, so its null
// result is never looked at.
Handler noop() {
    return [](InvocationContext) -> base::Awaitable<HandlerOutcome> { co_return Json(nullptr); };
}
// A default AdmissionOutcome holds no error, which means the command is admitted; a refusal would
// be an unexpected HandlerError.
AdmissionFunction admit() {
    return [](InvocationAdmissionContext) -> base::Awaitable<AdmissionOutcome> { co_return AdmissionOutcome{}; };
}

TEST(CommandRuntimeBuilder, BuildRefusalsInOrder) {
    // The builder comes from a function, so each one is made inside the loop, under the trace that
    // names its case.
    struct Case {
        std::string name;
        std::function<CommandRuntimeBuilder()> make;
        std::string error;  // empty: builds
    };
    // The second case shows that the checks have an order of their own: the blank command is
    // registered first, yet the capability error is the one reported. Names are trimmed before
    // they are checked, so tabs and spaces count as blank and the error text shows the trimmed
    // name.
    const std::vector<Case> cases = {
        {"empty builder", [] { return CommandRuntimeBuilder(); }, ""},
        {"blank capability wins over a bad command",
         [] { return CommandRuntimeBuilder().register_command(" ", noop(), false).capability("   "); },
         "capability name must not be empty"},
        {"blank command", [] { return CommandRuntimeBuilder().register_command("\t", noop(), false); },
         "command name must not be empty"},
        {"reserved word", [] { return CommandRuntimeBuilder().register_command("system", noop(), false); },
         "Tarnwick-owned system command namespace is reserved: system"},
        {"reserved namespace, trimmed",
         [] { return CommandRuntimeBuilder().register_command("  system.run ", noop(), true); },
         "Tarnwick-owned system command namespace is reserved: system.run"},
        {"system command through its own door",
         [] {
             // The reservation applies to register_command only: the same two names that fail
             // above are accepted here, where an admission function comes with them.
             return CommandRuntimeBuilder().system_duplex_command("system", admit(), noop()).system_duplex_command(
                 "system.run", admit(), noop());
         },
         ""},
        {"lookalike prefix", [] { return CommandRuntimeBuilder().register_command("systemd.units", noop(), false); },
         ""},
        {"duplicate after trimming",
         [] {
             // The duplex flag is not part of a command's identity, so two registrations that
             // differ only in it still collide.
             return CommandRuntimeBuilder()
                 .register_command(" fs.listDir ", noop(), true)
                 .register_command("fs.listDir", noop(), false);
         },
         "duplicate command registration: fs.listDir"},
        {"duplicate across kinds",
         [] {
             // Both kinds of registration share one set of names. The system door also takes a
             // name outside the system namespace, so the duplicate is the only thing wrong here.
             return CommandRuntimeBuilder()
                 .system_duplex_command("fs.listDir", admit(), noop())
                 .register_command("fs.listDir", noop(), true);
         },
         "duplicate command registration: fs.listDir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = c.make().build();
        if (c.error.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a runtime that was built.
            EXPECT_TRUE(built.has_value()) << built.error().to_string();
        } else {
            // This must be an ASSERT, since the next line reads error(), which exists only if the
            // build was refused.
            ASSERT_FALSE(built.has_value());
            EXPECT_EQ(built.error().to_string(), c.error);
        }
    }
}

// Follows the names from registration to the connect parameters, where they must arrive trimmed,
// sorted and without repeats.
TEST(CommandRuntimeBuilder, NamesAreTrimmedSortedAndActivatedInOrder) {
    auto runtime = CommandRuntimeBuilder()
                       .capability(" system ")
                       .capability("mcp")
                       .capability("system")
                       .register_command(" system.which.not ", noop(), false)
                       .build();
    ASSERT_FALSE(runtime.has_value());  // "system." prefix is reserved even with more after it

    auto built = CommandRuntimeBuilder()
                     .capability(" system ")
                     .capability("mcp")
                     .capability("system")
                     .system_duplex_command("system.run", admit(), noop())
                     .register_command(" fs.listDir ", noop(), true)
                     .register_command("echo", noop(), false)
                     .build();
    ASSERT_TRUE(built.has_value());
    // Three capability calls leave two entries, because " system " and "system" are the same after
    // trimming. A repeated capability is merged, while a repeated command is an error.
    EXPECT_EQ(built->capabilities(), (std::set<std::string>{"mcp", "system"}));
    // Registration went system.run, fs.listDir, echo, so this order can only come from sorting.
    EXPECT_EQ(built->command_names(), (std::vector<std::string>{"echo", "fs.listDir", "system.run"}));
    // system_duplex_command takes no flag and makes its command duplex; register_command goes by
    // its last argument. An unknown name answers false instead of failing.
    EXPECT_TRUE(built->is_duplex("system.run"));
    EXPECT_TRUE(built->is_duplex("fs.listDir"));
    EXPECT_FALSE(built->is_duplex("echo"));
    EXPECT_FALSE(built->is_duplex("missing"));

    // The options already hold a capability of their own, which activation must keep and merge
    // with those of the runtime.
    node::NodeConnectOptions options("0.1.0", "linux");
    options.capability("already");
    auto activated = built->activate(options);
    EXPECT_TRUE(activated.activated);
    EXPECT_EQ(activated.declared_caps, (std::vector<std::string>{"already", "mcp", "system"}));
    EXPECT_EQ(activated.declared_commands, (std::vector<std::string>{"echo", "fs.listDir", "system.run"}));
    // Checks the same lists once more in the outgoing parameters, so a loss between activation and
    // the final identity would show.
    auto params = activated.finalize_identity("n", 1)->to_params();
    EXPECT_EQ((*params)["caps"], Json::array({"already", "mcp", "system"}));
    EXPECT_EQ((*params)["commands"], Json::array({"echo", "fs.listDir", "system.run"}));
}

// Out-of-range settings are corrected by build() and not refused, so each case must give a
// runtime.
TEST(CommandRuntimeBuilder, LimitsAreClamped) {
    struct Case {
        std::string name;
        Duration default_timeout;
        Duration max_timeout;
        std::size_t concurrency;
        Duration effective_default;
        Duration effective_max;
        std::size_t permits;
    };
    // Zero becomes the smallest usable value, 1 ms or one permit. A default above the maximum is
    // lowered to it: 30 s with a maximum of 10 s gives 10 s.
    const std::vector<Case> cases = {
        {"defaults", 30s, 300s, 8, 30s, 300s, 8},
        {"zero durations", 0s, 0s, 0, 1ms, 1ms, 1},
        {"default above max", 30s, 10s, 4, 10s, 10s, 4},
        {"desktop settings", 30s, 120s, 4, 30s, 120s, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = CommandRuntimeBuilder()
                         .default_timeout(c.default_timeout)
                         .max_timeout(c.max_timeout)
                         .max_concurrency(c.concurrency)
                         .build();
        ASSERT_TRUE(built.has_value());
        EXPECT_EQ(built->effective_default_timeout(), c.effective_default);
        EXPECT_EQ(built->max_timeout(), c.effective_max);
        EXPECT_EQ(built->max_concurrency(), c.permits);
        // Nothing runs yet, so the free permits must equal the whole concurrency.
        EXPECT_EQ(built->available_permits(), c.permits);
        // These three have no setting in the table and must stay the same whatever the other
        // limits are.
        EXPECT_EQ(built->deadline_reserve(), 100ms);
        EXPECT_EQ(built->max_params_bytes(), 262144u);
        EXPECT_EQ(built->max_result_bytes(), 262144u);
    }
    // The "defaults" case sets its numbers explicitly, so an untouched builder is needed to check
    // the initial values themselves.
    EXPECT_EQ(CommandRuntimeBuilder().max_timeout_value, 300s);
    EXPECT_EQ(CommandRuntimeBuilder().max_concurrency_value, 8u);
}

// A given timeout is capped at the maximum, then loses the 100 ms reserve and the time already
// waited: 5000 - 100 - 400 leaves 4500 ms. An absent timeout uses the default and loses only the
// waiting time, so 30 s after 10 s leaves 20 s.
TEST(CommandRuntime, DeadlineResolution) {
    auto runtime = CommandRuntimeBuilder().default_timeout(30s).max_timeout(120s).build();
    ASSERT_TRUE(runtime.has_value());
    // One fixed instant serves both as the base of received_at and as the current time, which
    // makes the expected durations exact.
    const auto now = Clock::now();
    struct Case {
        std::string name;
        std::optional<std::uint64_t> timeout_ms;
        std::optional<Duration> elapsed;
        ResolvedTimeout expected;
    };
    using K = ResolvedTimeout::Kind;
    // A remainder of exactly zero counts as elapsed, as with 100 ms or after waiting 4900 of 5000.
    // The largest 64-bit value must reach the cap without overflowing a signed duration. Zero
    // means no deadline, even after an hour of waiting.
    const std::vector<Case> cases = {
        {"zero means none", 0, 1h, {K::NoDeadline, {}}},
        {"given, less the reserve", 5000, std::nullopt, {K::Remaining, 4900ms}},
        {"given and waited", 5000, 400ms, {K::Remaining, 4500ms}},
        {"capped", 600000, std::nullopt, {K::Remaining, 119900ms}},
        {"huge", std::numeric_limits<std::uint64_t>::max(), std::nullopt, {K::Remaining, 119900ms}},
        {"absent: default without reserve", std::nullopt, std::nullopt, {K::Remaining, 30s}},
        {"absent and waited", std::nullopt, 10s, {K::Remaining, 20s}},
        {"eaten by the reserve", 100, std::nullopt, {K::Elapsed, {}}},
        {"below the reserve", 50, std::nullopt, {K::Elapsed, {}}},
        {"just above the reserve", 101, std::nullopt, {K::Remaining, 1ms}},
        {"waited too long", 5000, 4900ms, {K::Elapsed, {}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node::NodeInvocation invocation;
        invocation.timeout_ms = c.timeout_ms;
        // The cast is needed where the clock ticks in another unit than Duration. Cases without a
        // wait leave received_at untouched, and their expected values contain no waiting time.
        if (c.elapsed) invocation.received_at = now - std::chrono::duration_cast<Clock::duration>(*c.elapsed);
        EXPECT_EQ(runtime->resolve_timeout(invocation, now), c.expected);
    }
}

// The limit is inclusive and counts the bytes of the text without spaces: {"a":1} is 7 bytes and
// passes at 7 but not at 6, and null needs 4.
TEST(ResultLimits, CountedCompactText) {
    const Json at_limit = std::string(262144 - 2, 'x');  // two quotes make 262144 bytes
    EXPECT_TRUE(serialized_json_within_limit(at_limit, 262144));
    EXPECT_FALSE(serialized_json_within_limit(Json(std::string(262144 - 1, 'x')), 262144));
    EXPECT_TRUE(serialized_json_within_limit(Json{{"a", 1}}, 7));
    EXPECT_FALSE(serialized_json_within_limit(Json{{"a", 1}}, 6));
    EXPECT_TRUE(serialized_json_within_limit(nullptr, 4));
    EXPECT_FALSE(serialized_json_within_limit(nullptr, 3));

    struct Case {
        std::string name;
        HandlerError error;
        std::size_t limit;
        std::string code;
        std::string message;
    };
    // An empty code and an empty message are replaced separately, so a refusal may keep its own
    // message under the default code. An error over the limit loses both its texts, since a
    // cut-off message could still be too long.
    const std::vector<Case> cases = {
        {"own texts", {"CONSENT_REQUIRED", "consent needed"}, 1000, "CONSENT_REQUIRED", "consent needed"},
        {"default code", {"", "nope"}, 1000, "ADMISSION_DENIED", "nope"},
        {"both defaults", {}, 1000, "ADMISSION_DENIED", "command denied by admission policy"},
        // {"code":"E","message":"m"} is 26 bytes.
        {"exactly at the limit", {"E", "m"}, 26, "E", "m"},
        {"one byte over", {"E", "m"}, 25, "OUTPUT_TOO_LARGE", "command error exceeds the runtime limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The caller passes the fallback texts, here those for admission, so one function can
        // serve refusals and handler errors alike.
        auto result = handler_failure(c.error, kAdmissionDenied, kAdmissionDeniedMessage, c.limit);
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.code(), c.code);
        EXPECT_EQ(result.message(), c.message);
    }
}

}  // namespace
}  // namespace node_host::runtime
