/*
 * Turns the JSON text of a page message into a command with its payload, and carries one command
 * call from its arguments to its reply. parse_page_message checks the text and picks the payload:
 * a JSON object or decoded bytes. An Invocation owns that payload and the reply sink; its argument
 * readers word their failures with the text helpers at the top. The first resolve or reject uses
 * up the sink, and later ones do nothing. Destroying or overwriting an Invocation that still holds
 * its sink rejects the call, so a dropped command is still answered.
 */
#include "app_framework/invoke.hpp"

#include <base/encoding.hpp>
#include <fmt/core.h>

namespace app_framework {

std::string not_allowed_text(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_not_managed_text(std::string_view field, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", field,
      command);
}

std::expected<PageMessage, std::string> parse_page_message(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) return std::unexpected("message is not JSON: " + parsed.error().message);
  const Json& value = *parsed;
  if (!value.is_object()) return std::unexpected("message is not an object");
  // A member of the wrong type gives the same error as an absent one. The string is copied out,
  // which leaves the parsed value whole for the later reads.
  auto string_member = [&](const char* name) -> std::expected<std::string, std::string> {
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::unexpected(fmt::format("message has no string {}", name));
    return it->get<std::string>();
  };
  PageMessage message;
  auto cmd = string_member("cmd");
  if (!cmd) return std::unexpected(cmd.error());
  message.cmd = std::move(*cmd);
  auto key = string_member("key");
  if (!key) return std::unexpected(key.error());
  message.key = std::move(*key);
  auto origin = string_member("origin");
  if (!origin) return std::unexpected(origin.error());
  message.origin = std::move(*origin);

  auto bytes = value.find("bytes");
  auto args = value.find("args");
  // An explicit null counts as absent, so a message with "bytes": null and an args object is read
  // as args. Two non-null members are refused rather than one being preferred.
  bool has_bytes = bytes != value.end() && !bytes->is_null();
  bool has_args = args != value.end() && !args->is_null();
  if (has_bytes && has_args) return std::unexpected("message has both args and bytes");
  if (has_bytes) {
    if (!bytes->is_string()) return std::unexpected("message bytes are not a string");
    auto decoded = base::base64_decode_standard_strict(bytes->get_ref<const std::string&>());
    if (!decoded) return std::unexpected("message bytes are not base64: " + decoded.error().message());
    message.payload = std::move(*decoded);
  } else if (has_args) {
    if (!args->is_object()) return std::unexpected("message args are not an object");
    message.payload = *args;
  } else {
    // With neither member the payload is an empty object, so a later lookup reports a missing key
    // and not a wrong kind of payload.
    message.payload = Json::object();
  }
  return message;
}

Invocation::Invocation(std::string command, Payload payload, Caller caller, ReplySink sink, const StateRegistry* state)
    : command_(std::move(command)),
      payload_(std::move(payload)),
      caller_(std::move(caller)),
      sink_(std::move(sink)),
      state_(state) {}

Invocation::Invocation(Invocation&& other) noexcept
    : command_(std::move(other.command_)),
      payload_(std::move(other.payload_)),
      caller_(std::move(other.caller_)),
      sink_(std::move(other.sink_)),
      state_(other.state_) {
  // Moving a callable need not leave the source empty. Without this reset the source's destructor
  // could still see a sink and send a rejection for a call that now belongs to the new object.
  other.sink_ = nullptr;
}

Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this != &other) {
    // The call being overwritten is answered first, while command_ still holds its own name.
    if (sink_) reject(fmt::format("Command {} was dropped without a reply", command_));
    command_ = std::move(other.command_);
    payload_ = std::move(other.payload_);
    caller_ = std::move(other.caller_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
    state_ = other.state_;
  }
  return *this;
}

Invocation::~Invocation() {
  if (sink_) reject(fmt::format("Command {} was dropped without a reply", command_));
}

// The indent of -1 gives compact output on one line. The replace handler puts U+FFFD in place of
// invalid UTF-8, where the default handler would throw.
std::string ReplyValue::dump() const { return value_.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

void Invocation::resolve(OrderedJson value) { reply(Reply(std::move(value))); }

void Invocation::reject(std::string error) { reply(std::unexpected(std::move(error))); }

void Invocation::reply(Reply reply) {
  if (!sink_) return;
  // The sink leaves the member before it is called, so a sink that calls back into this Invocation
  // finds it already answered. The local also keeps the callable alive during its own call.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(reply));
}

// Has three outcomes: an error for a bytes payload, a null pointer for an absent key or a payload
// that is not an object, and otherwise a pointer into payload_. That pointer is good only while
// this Invocation keeps its payload.
std::expected<const Json*, std::string> Invocation::lookup(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    return std::unexpected(invalid_args_text(key, command_, bytes_payload_text(command_, key)));
  }
  const Json& args = std::get<Json>(payload_);
  if (!args.is_object()) return static_cast<const Json*>(nullptr);
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::expected<std::size_t, std::string> Invocation::variant_arg(std::string_view key,
                                                                std::span<const std::string_view> variants) const {
  auto value = lookup(key);
  if (!value) return std::unexpected(std::move(value.error()));
  // The texts nest: for key mode of command open this gives "invalid args `mode` for command
  // `open`: command open missing required key mode".
  if (*value == nullptr) return std::unexpected(invalid_args_text(key, command_, missing_key_text(command_, key)));
  return wrap(key, base::json::read_variant(**value, variants));
}

std::expected<std::optional<std::size_t>, std::string> Invocation::optional_variant_arg(
    std::string_view key, std::span<const std::string_view> variants) const {
  auto value = lookup(key);
  if (!value) return std::unexpected(std::move(value.error()));
  // Absent and null both become an empty optional, but a present value that cannot be read is
  // still an error. variant_arg differs: it passes a null on to read_variant.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::size_t>{};
  auto read = base::json::read_variant(**value, variants);
  if (!read) return std::unexpected(invalid_args_text(key, command_, read.error().message));
  return std::optional<std::size_t>{*read};
}

std::expected<Bytes, std::string> Invocation::bytes_arg(std::string_view key) const {
  // Copies the whole payload. A bytes payload has no keys, so key serves only the error text.
  if (const auto* bytes = std::get_if<Bytes>(&payload_)) return *bytes;
  return std::unexpected(
      invalid_args_text(key, command_, base::json::invalid_type(std::get<Json>(payload_), "a byte payload").message));
}

}  // namespace app_framework
