#include "connection/hello.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include <base/json_record.hpp>
#include <base/text.hpp>
#include <fmt/format.h>

#include "connection/reply_records.hpp"

namespace gateway_ws {
namespace {

namespace bj = base::json;
using nlohmann::json;

constexpr std::uint32_t kProtocol = 4;
constexpr std::uint64_t kDefaultTickIntervalMs = 30000;
constexpr std::array<std::string_view, 2> kRequiredMethods{"agents.list", "chat.send"};

constexpr std::array<std::string_view, 6> kHelloFields{"type", "protocol", "features", "auth", "policy",
                                                       "pluginSurfaceUrls"};
constexpr bj::RecordShape kHelloShape{"struct HelloOk", kHelloFields};
constexpr std::array<std::string_view, 1> kFeaturesFields{"methods"};
constexpr bj::RecordShape kFeaturesShape{"struct HelloFeatures", kFeaturesFields};
constexpr std::array<std::string_view, 4> kAuthFields{"deviceToken", "method", "role", "scopes"};
constexpr bj::RecordShape kAuthShape{"struct HelloAuth", kAuthFields};
constexpr std::array<std::string_view, 1> kPolicyFields{"tickIntervalMs"};
constexpr bj::RecordShape kPolicyShape{"struct HelloPolicy", kPolicyFields};
// "pluginSurfaceUrls" is a map the hello carries, not a record.
constexpr bj::RecordKeys kFeaturesKeys{kFeaturesFields};
constexpr bj::RecordKeys kAuthKeys{kAuthFields};
constexpr bj::RecordKeys kPolicyKeys{kPolicyFields};
constexpr bj::NestedRecordKeys kHelloNested[] = {
    {"features", &kFeaturesKeys}, {"auth", &kAuthKeys}, {"policy", &kPolicyKeys}};
constexpr bj::RecordKeys kHelloKeys{kHelloFields, kHelloNested};

struct HelloFeatures {
  std::vector<std::string> methods;
};

struct HelloAuth {
  std::optional<std::string> device_token;
  std::optional<std::string> method;
  std::optional<std::string> role;
  std::optional<std::vector<std::string>> scopes;
};

struct HelloPolicy {
  std::optional<std::uint64_t> tick_interval_ms;
};

struct HelloOk {
  std::string type;
  std::uint32_t protocol = 0;
  HelloFeatures features;
  HelloAuth auth;
  std::optional<HelloPolicy> policy;
  std::optional<std::map<std::string, std::string>> plugin_surface_urls;
};

std::expected<HelloFeatures, std::string> read_features(const json& value) {
  return read_record<HelloFeatures>(value, kFeaturesShape,
                                    [](RecordFields& f, HelloFeatures& r) { f.required("methods", r.methods); });
}

std::expected<HelloAuth, std::string> read_auth(const json& value) {
  return read_record<HelloAuth>(value, kAuthShape, [](RecordFields& f, HelloAuth& r) {
    f.optional("deviceToken", r.device_token);
    f.optional("method", r.method);
    f.optional("role", r.role);
    f.optional("scopes", r.scopes);
  });
}

std::expected<HelloPolicy, std::string> read_policy(const json& value) {
  return read_record<HelloPolicy>(value, kPolicyShape, [](RecordFields& f, HelloPolicy& r) {
    f.optional("tickIntervalMs", r.tick_interval_ms);
  });
}

std::expected<HelloOk, std::string> read_hello(const json& payload) {
  return read_record<HelloOk>(payload, kHelloShape, [](RecordFields& f, HelloOk& r) {
    f.required("type", r.type);
    f.required("protocol", r.protocol);
    f.required_with("features", r.features, read_features);
    f.required_with("auth", r.auth, read_auth);
    f.optional_with("policy", r.policy, read_policy);
    f.optional("pluginSurfaceUrls", r.plugin_surface_urls);
  });
}

// Twice the interval, a zero interval counting as 1 ms, in the unit of the clock the session measures silence with.
// The interval is the gateway's unchecked number: a deadline beyond what that clock can hold would wrap when
// converted, into one that has already passed, so it stops at the clock's largest duration, which never passes.
std::chrono::steady_clock::duration tick_deadline(std::optional<std::uint64_t> interval_ms) {
  using Duration = std::chrono::steady_clock::duration;
  const std::uint64_t interval = std::max<std::uint64_t>(interval_ms.value_or(kDefaultTickIntervalMs), 1);
  constexpr auto kLargestMs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  if (interval > kLargestMs / 2) return Duration::max();
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(interval * 2));
}

}  // namespace

std::expected<ValidatedHello, std::string> validate_hello(const json& payload,
                                                          std::span<const bj::RepeatedKey> repeats) {
  std::expected<HelloOk, std::string> hello;
  if (auto repeated = bj::repeated_record_key(repeats, kHelloKeys)) {
    hello = std::unexpected(std::move(repeated->message));
  } else {
    hello = read_hello(payload);
  }
  if (!hello) return std::unexpected(fmt::format("Invalid Gateway hello response: {}", hello.error()));
  if (hello->type != "hello-ok" || hello->protocol != kProtocol) {
    return std::unexpected(std::string("Gateway negotiated an unsupported protocol."));
  }
  for (std::string_view method : kRequiredMethods) {
    if (std::ranges::find(hello->features.methods, method) == hello->features.methods.end()) {
      return std::unexpected(fmt::format("Gateway does not advertise required method {}.", method));
    }
  }

  ValidatedHello out;
  out.tick_deadline = tick_deadline(hello->policy ? hello->policy->tick_interval_ms : std::nullopt);
  if (hello->plugin_surface_urls) {
    const auto canvas = hello->plugin_surface_urls->find("canvas");
    if (canvas != hello->plugin_surface_urls->end()) {
      const std::string_view trimmed = base::trim_white_space(canvas->second);
      if (!trimmed.empty()) out.canvas_surface_url = std::string(trimmed);
    }
  }
  HelloAuth& auth = hello->auth;
  if (auth.role == std::optional<std::string>("operator")) out.granted_scopes = std::move(auth.scopes);
  out.device_token = std::move(auth.device_token);
  out.auth_method = std::move(auth.method);
  return out;
}

}  // namespace gateway_ws
