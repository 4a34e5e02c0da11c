// Page calls: the message a page posts, the call as a command handler receives it, argument binding and replies.
//
// A page posts one JSON string {cmd, args | bytes, key, origin}. The bridge checks the view's key and the claimed
// origin, asks the gate, then hands an `Invocation` to the command handler. The handler answers exactly once
// through it, from any thread; the reply travels to the page on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <base/json_record.hpp>

#include "app_framework/state.hpp"

namespace app_framework {

using Json = nlohmann::json;
// Objects keep their keys in insertion order: records with a fixed key order reach pages as written.
using OrderedJson = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// ---- fixed texts ----
std::string not_allowed_text(std::string_view command);  // "Command {} not allowed by ACL"
std::string not_found_text(std::string_view command);    // "Command {} not found"
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_text(std::string_view command, std::string_view key);
// "state not managed for field `{field}` on command `{command}`. You must call `.manage()` before using this command"
std::string state_not_managed_text(std::string_view field, std::string_view command);

// The arguments of a call: a JSON object, or raw bytes.
using Payload = std::variant<Json, Bytes>;

// One message as a page posted it.
struct PageMessage {
  std::string cmd;
  Payload payload;
  std::string key;
  std::string origin;
};

// Reads the posted text strictly: a JSON object with string `cmd`, `key` and `origin`, and either an object
// `args` (absent or null: {}) or a standard base64 string `bytes`. Unknown members are ignored. The error is
// meant for logs; the page only ever learns the fixed refusal.
std::expected<PageMessage, std::string> parse_page_message(std::string_view text);

// Who called.
struct Caller {
  std::string webview;  // the calling view's label
  std::string window;   // its window's label
  std::string url;      // the view's current URL as the native side knows it
  std::string origin;   // web origin of that URL
  bool local = false;   // the application's own origin
};

// A reply value as it goes to the page: its keys stay in the order the value was built with.
// Both conversions are implicit on purpose: any ordered value is a reply, and code that reads a reply as a `Json`
// (keys sorted) still can. A `Json` becomes a reply only through `OrderedJson`, so in a mixed expression such as
// `reply ? *reply : Json()` the conversion goes one way only.
class ReplyValue {
 public:
  ReplyValue(OrderedJson value) : value_(std::move(value)) {}
  const OrderedJson& json() const noexcept { return value_; }
  // The text the page receives: compact, invalid UTF-8 in strings replaced (never thrown on).
  std::string dump() const;
  operator Json() const { return Json(value_); }

 private:
  OrderedJson value_;
};

// The answer to one call.
using Reply = std::expected<ReplyValue, std::string>;

// Delivers a reply to the page; called at most once.
using ReplySink = std::move_only_function<void(Reply)>;

class Invocation {
 public:
  // A call whose reply goes to `sink`. `state` may be null (no managed state reachable).
  Invocation(std::string command, Payload payload, Caller caller, ReplySink sink, const StateRegistry* state = nullptr);
  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  // A call dropped without an answer is rejected with "Command {} was dropped without a reply", so the page's
  // promise always settles.
  ~Invocation();

  const std::string& command() const noexcept { return command_; }
  const Payload& payload() const noexcept { return payload_; }
  const Caller& caller() const noexcept { return caller_; }
  bool replied() const noexcept { return !sink_; }

  // ---- binding: errors are the whole "invalid args ..." text ----

  // A required page argument; absent is "missing required key", a bytes payload the bytes text, a wrong type or
  // range the reader's message.
  template <typename T>
  std::expected<T, std::string> arg(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::unexpected(invalid_args_text(key, command_, missing_key_text(command_, key)));
    return wrap(key, base::json::read_as<T>(**value));
  }
  // An optional page argument; absent or null gives none.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
    auto read = base::json::read_as<T>(**value);
    if (!read) return std::unexpected(invalid_args_text(key, command_, read.error().message));
    return std::optional<T>{std::move(*read)};
  }
  // A required enumeration argument given by name: the index into `variants`.
  std::expected<std::size_t, std::string> variant_arg(std::string_view key,
                                                      std::span<const std::string_view> variants) const;
  std::expected<std::optional<std::size_t>, std::string> optional_variant_arg(
      std::string_view key, std::span<const std::string_view> variants) const;
  // The raw bytes of a bytes payload; a JSON payload gives "invalid args" with the reader's type message.
  std::expected<Bytes, std::string> bytes_arg(std::string_view key) const;

  // Managed state for a command parameter named `field`; missing state gives the "state not managed" text.
  template <typename T>
  std::expected<T*, std::string> managed(std::string_view field) const {
    T* found = state_ ? state_->try_state<T>() : nullptr;
    if (!found) return std::unexpected(state_not_managed_text(field, command_));
    return found;
  }

  // ---- replies (first one wins; later ones are ignored) ----
  // An ordered value keeps its key order on the wire; a `Json` argument converts (its keys stay sorted), and a
  // braced list keeps the order it is written in.
  void resolve(OrderedJson value);
  void reject(std::string error);
  void reply(Reply reply);

 private:
  // The member under `key` (null pointer when absent), or the bytes-payload error.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;
  template <typename T>
  std::expected<T, std::string> wrap(std::string_view key, std::expected<T, base::json::JsonError> read) const {
    if (!read) return std::unexpected(invalid_args_text(key, command_, read.error().message));
    return std::move(*read);
  }

  std::string command_;
  Payload payload_;
  Caller caller_;
  ReplySink sink_;
  const StateRegistry* state_ = nullptr;
};

// The program's command handler: true when it took the call (it then replies itself, now or later); false for a
// name it does not know, and the bridge rejects with "Command {} not found".
using CommandHandler = std::function<bool(Invocation&)>;

}  // namespace app_framework
