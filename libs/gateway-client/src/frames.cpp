#include "gateway_client/frames.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>
#include <vector>

#include <base/json_compact.hpp>
#include <base/json_record.hpp>
#include <base/text.hpp>

namespace gateway_client::session {
namespace {

namespace bj = base::json;
using nlohmann::json;

constexpr std::array<std::string_view, 2> kFrameVariants{"event", "res"};
constexpr bj::TagShape kFrameTag{"type", "internally tagged enum IncomingFrame", kFrameVariants};

constexpr std::array<std::string_view, 4> kResponseFields{"id", "ok", "payload", "error"};
constexpr bj::RecordShape kResponseShape{
    "struct variant IncomingFrame::Response", kResponseFields, bj::Positional::up_to, false, "type"};

constexpr std::array<std::string_view, 2> kEventFrameFields{"event", "payload"};
constexpr bj::RecordShape kEventFrameShape{
    "struct variant IncomingFrame::Event", kEventFrameFields, bj::Positional::up_to, false, "type"};

constexpr std::array<std::string_view, 5> kErrorFields{"code", "message", "details", "retryable", "retryAfterMs"};
constexpr bj::RecordShape kErrorShape{"struct GatewayErrorShape", kErrorFields, bj::Positional::up_to, false, {}};

constexpr std::array<std::string_view, 3> kEventFields{"event", "payload", "seq"};
constexpr bj::RecordShape kEventShape{"struct Event", kEventFields, bj::Positional::up_to, false, {}};

// The keys of a record (a frame, a response's error object, a retained event) must each appear once. Keys
// repeated inside the values a record carries (a payload, details) or under keys the record does not read
// keep their last value, as in any JSON value the gateway sends: such a frame is still delivered. A response's
// payload is what its caller reads records out of, so the keys repeated inside it are noted with their places, for
// that caller to judge by the record it reads.
class RepeatedRecordKey final : public nlohmann::json_sax<json> {
 public:
  // `nested_fields` are the keys of the record found under `nested_key` of an object, or at
  // `nested_index` of an array, at the top; empty when there is none. The payload is the value under
  // `payload_key`, or at `payload_index`, at the top; none is looked at when `payload_key` is empty.
  RepeatedRecordKey(std::span<const std::string_view> fields, std::string_view tag,
                    std::span<const std::string_view> nested_fields = {}, std::string_view nested_key = {},
                    std::size_t nested_index = 0, std::string_view payload_key = {}, std::size_t payload_index = 0)
      : fields_(fields), tag_(tag), nested_fields_(nested_fields), nested_key_(nested_key),
        nested_index_(nested_index), payload_key_(payload_key), payload_index_(payload_index) {}

  // A key of the record itself given twice: reading stops there.
  std::optional<std::string> repeated;
  // The keys given twice in the objects of the payload, each object's repeat of a key once; reading goes on.
  std::vector<bj::RepeatedKey> repeated_in_payload;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  bool key(string_t& name) override {
    Level& level = levels_.back();
    level.key = name;
    if (!level.checked) return true;
    if (level.in_payload) {
      if (!level.seen.insert(name).second && level.noted.insert(name).second) {
        repeated_in_payload.push_back({payload_path(), name});
      }
      return true;
    }
    const bool known =
        (!level.tag.empty() && name == level.tag) || std::ranges::find(level.fields, name) != level.fields.end();
    if (known && !level.seen.insert(name).second) {
      repeated = name;
      return false;
    }
    return true;
  }

 private:
  struct Level {
    bool object = false;
    bool checked = false;
    bool in_payload = false;  // every key of an object counts
    std::span<const std::string_view> fields;
    std::string_view tag;
    std::set<std::string, std::less<>> seen;
    std::set<std::string, std::less<>> noted;  // payload keys already noted as repeated
    std::string key;
    std::size_t index = 0;
  };

  bool value() {
    if (!levels_.empty() && !levels_.back().object) ++levels_.back().index;
    return true;
  }
  bool open(bool object) {
    Level level;
    level.object = object;
    if (levels_.empty()) {
      level.checked = object;
      level.fields = fields_;
      level.tag = tag_;
    } else if (levels_.back().in_payload ||
               (levels_.size() == 1 && !payload_key_.empty() && at_top(payload_key_, payload_index_))) {
      level.in_payload = true;
      level.checked = object;
    } else if (object && levels_.size() == 1 && !nested_fields_.empty() && at_top(nested_key_, nested_index_)) {
      level.checked = true;
      level.fields = nested_fields_;
    }
    levels_.push_back(std::move(level));
    return true;
  }
  bool close() {
    levels_.pop_back();
    return value();
  }
  // The steps from the payload (the value at the second level) to the object being read.
  std::vector<bj::PathStep> payload_path() const {
    std::vector<bj::PathStep> path;
    for (std::size_t depth = 1; depth + 1 < levels_.size(); ++depth) {
      const Level& level = levels_[depth];
      if (level.object) {
        path.emplace_back(level.key);
      } else {
        path.emplace_back(level.index);
      }
    }
    return path;
  }
  // Whether the value being opened stands under `key` of the top object, or at `index` of the top array.
  bool at_top(std::string_view key, std::size_t index) const {
    const Level& top = levels_.front();
    return top.object ? top.key == key : top.index == index;
  }

  std::span<const std::string_view> fields_;
  std::string_view tag_;
  std::span<const std::string_view> nested_fields_;
  std::string_view nested_key_;
  std::size_t nested_index_;
  std::string_view payload_key_;
  std::size_t payload_index_;
  std::vector<Level> levels_;
};

// The strict reader's message for a key repeated in the record itself, and the keys repeated in the payload.
struct Repeats {
  std::optional<std::string> record;
  std::vector<bj::RepeatedKey> payload;
};

Repeats repeated_keys(std::string_view text, RepeatedRecordKey sax) {
  json::sax_parse(text, &sax);
  Repeats repeats;
  if (sax.repeated) repeats.record = bj::duplicate_field(*sax.repeated).message;
  repeats.payload = std::move(sax.repeated_in_payload);
  return repeats;
}

std::optional<std::string> repeated_key(std::string_view text, RepeatedRecordKey sax) {
  return repeated_keys(text, std::move(sax)).record;
}

// Duplicate keys are judged per record above, not for the whole text.
std::expected<json, bj::JsonError> parse_lenient(std::string_view text) {
  bj::ParseOptions options;
  options.refuse_duplicate_keys = false;
  return bj::parse(text, options);
}

// A text that repeats no key anywhere, the usual case, is read in one pass. Only a text with a repeated key
// somewhere is read again leniently, and `repeats_a_key` tells the caller to look whether a record's own key
// was the one repeated.
std::expected<json, bj::JsonError> parse_frame_text(std::string_view text, bool& repeats_a_key) {
  auto value = bj::parse(text);
  repeats_a_key = !value && value.error().line == 0 && value.error().message.starts_with("duplicate field ");
  if (repeats_a_key) return parse_lenient(text);
  return value;
}

template <class T>
std::string message_of(const std::expected<T, bj::JsonError>& result) {
  return result.error().message;
}

std::expected<GatewayErrorShape, std::string> read_error_shape(const bj::RecordReader& reader) {
  GatewayErrorShape shape;
  auto code = reader.or_default<std::string>("code", {});
  if (!code) return std::unexpected(message_of(code));
  auto message = reader.or_default<std::string>("message", {});
  if (!message) return std::unexpected(message_of(message));
  auto details = reader.optional<json>("details");
  if (!details) return std::unexpected(message_of(details));
  auto retryable = reader.optional<bool>("retryable");
  if (!retryable) return std::unexpected(message_of(retryable));
  auto retry_after = reader.optional<std::uint64_t>("retryAfterMs");
  if (!retry_after) return std::unexpected(message_of(retry_after));
  shape.code = std::move(*code);
  shape.message = std::move(*message);
  shape.details = std::move(*details);
  shape.retryable = *retryable;
  shape.retry_after_ms = *retry_after;
  return shape;
}

// The payload of a frame in its object form, moved out of the value (which is the caller's and read no more for
// it); the positional form reads it as the record reader does.
std::expected<json, bj::JsonError> take_payload(json& value, const bj::RecordReader& reader) {
  if (!value.is_object()) return reader.or_default<json>("payload", nullptr);
  const auto found = value.find("payload");
  if (found == value.end()) return json(nullptr);
  return std::move(*found);
}

std::expected<IncomingFrame, std::string> read_response(json& value) {
  auto reader = bj::RecordReader::open(value, kResponseShape);
  if (!reader) return std::unexpected(message_of(reader));
  auto id = reader->required<std::string>("id");
  if (!id) return std::unexpected(message_of(id));
  auto ok = reader->required<bool>("ok");
  if (!ok) return std::unexpected(message_of(ok));
  auto payload = take_payload(value, *reader);
  if (!payload) return std::unexpected(message_of(payload));
  auto error_reader = reader->optional_record("error", kErrorShape);
  if (!error_reader) return std::unexpected(message_of(error_reader));
  ResponseFrame frame{std::move(*id), *ok, std::move(*payload), std::nullopt};
  if (*error_reader) {
    auto shape = read_error_shape(**error_reader);
    if (!shape) return std::unexpected(std::move(shape.error()));
    frame.error = std::move(*shape);
  }
  return frame;
}

std::expected<IncomingFrame, std::string> read_event_frame(json& value) {
  auto reader = bj::RecordReader::open(value, kEventFrameShape);
  if (!reader) return std::unexpected(message_of(reader));
  auto event = reader->required<std::string>("event");
  if (!event) return std::unexpected(message_of(event));
  auto payload = take_payload(value, *reader);
  if (!payload) return std::unexpected(message_of(payload));
  return EventFrame{std::move(*event), std::move(*payload)};
}

// A JSON integer that is not negative (no fraction, no sign, not a string).
std::optional<std::uint64_t> non_negative_integer(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::string connect_request_id() { return std::string(kRequestIdPrefix) + "connect-1"; }

std::string request_id(std::uint64_t counter) { return std::string(kRequestIdPrefix) + std::to_string(counter); }

namespace {

// The frame of a text already read as `value`; `repeats_a_key` as `parse_frame_text` set it. The object form's
// payload moves out of `value` into the frame.
std::expected<IncomingFrame, std::string> incoming_frame_of(json& value, bool repeats_a_key,
                                                            std::string_view text) {
  auto tag = bj::read_tag(value, kFrameTag);
  if (!tag) {
    if (repeats_a_key) {
      if (auto repeated = repeated_key(text, RepeatedRecordKey({}, kFrameTag.key))) {
        return std::unexpected(std::move(*repeated));
      }
    }
    return std::unexpected(std::move(tag.error().message));
  }
  if (*tag == 0) {
    if (repeats_a_key) {
      if (auto repeated = repeated_key(text, RepeatedRecordKey(kEventFrameFields, kFrameTag.key))) {
        return std::unexpected(std::move(*repeated));
      }
    }
    return read_event_frame(value);
  }
  // The positional form holds the tag first, so the payload is its fourth element and the error object its fifth.
  Repeats repeats;
  if (repeats_a_key) {
    repeats = repeated_keys(text, RepeatedRecordKey(kResponseFields, kFrameTag.key, kErrorFields, "error", 4,
                                                    "payload", 3));
    if (repeats.record) return std::unexpected(std::move(*repeats.record));
  }
  auto response = read_response(value);
  if (response) std::get<ResponseFrame>(*response).payload_repeats = std::move(repeats.payload);
  return response;
}

// The event, as consumers read it, of a text already read as `value`. With `payload` given (the payload already
// read from the same object), that is taken instead of a second copy out of `value`.
std::expected<Event, ClientError> retained_event_of(const json& value, bool repeats_a_key, std::string_view text,
                                                   json* payload = nullptr) {
  const auto invalid = [](std::string message) { return std::unexpected(ClientError::invalid_frame(std::move(message))); };
  if (repeats_a_key) {
    if (auto repeated = repeated_key(text, RepeatedRecordKey(kEventFields, {}))) return invalid(std::move(*repeated));
  }
  auto reader = bj::RecordReader::open(value, kEventShape);
  if (!reader) return invalid(message_of(reader));
  auto event = reader->required<std::string>("event");
  if (!event) return invalid(message_of(event));
  json taken;
  if (payload != nullptr) {
    taken = std::move(*payload);
  } else {
    auto read_payload = reader->or_default<json>("payload", nullptr);
    if (!read_payload) return invalid(message_of(read_payload));
    taken = std::move(*read_payload);
  }
  auto seq = reader->optional<std::uint64_t>("seq");
  if (!seq) return invalid(message_of(seq));
  return Event{std::move(*event), std::move(taken), *seq};
}

}  // namespace

std::expected<IncomingFrame, std::string> parse_incoming_frame(std::string_view text) {
  bool repeats_a_key = false;
  auto value = parse_frame_text(text, repeats_a_key);
  if (!value) return std::unexpected(std::move(value.error().message));
  return incoming_frame_of(*value, repeats_a_key, text);
}

std::expected<Event, ClientError> parse_retained_event(std::string_view text) {
  bool repeats_a_key = false;
  auto value = parse_frame_text(text, repeats_a_key);
  if (!value) return std::unexpected(ClientError::invalid_frame(std::move(value.error().message)));
  return retained_event_of(*value, repeats_a_key, text);
}

std::expected<ReadFrame, std::string> read_incoming_frame(std::string_view text) {
  bool repeats_a_key = false;
  auto value = parse_frame_text(text, repeats_a_key);
  if (!value) return std::unexpected(std::move(value.error().message));
  auto frame = incoming_frame_of(*value, repeats_a_key, text);
  if (!frame) return std::unexpected(std::move(frame.error()));
  ReadFrame read{std::move(*frame), std::nullopt};
  if (auto* event = std::get_if<EventFrame>(&read.frame)) {
    // An object names its payload by key, so the frame's payload is the event's: it moves over instead of being
    // copied out of the text's value a second time (the positional forms place it apart, so they read it again).
    read.event = retained_event_of(*value, repeats_a_key, text, value->is_object() ? &event->payload : nullptr);
  }
  return read;
}

namespace {

// The frame's keys in ascending order, as every object goes out (nlohmann::json keeps keys sorted), written
// around the params instead of building the frame as an object and writing that.
template <class WriteParams>
std::string frame_around(std::string_view id, std::string_view method, std::size_t params_size,
                         WriteParams&& write_params) {
  std::string text;
  text.reserve(id.size() + method.size() + params_size + 48);
  text = "{\"id\":";
  base::json::append_compact_string(text, id);
  text += ",\"method\":";
  base::json::append_compact_string(text, method);
  text += ",\"params\":";
  write_params(text);
  text += ",\"type\":\"req\"}";
  return text;
}

}  // namespace

std::string request_frame_text(std::string_view id, std::string_view method, const json& params) {
  // The size of params is not known before they are written: room for most frames at once, instead of regrowing
  // from a few bytes.
  return frame_around(id, method, 900, [&](std::string& text) { base::json::append_compact(text, params); });
}

std::string request_frame_text(std::string_view id, std::string_view method, const ParamsText& params) {
  return frame_around(id, method, params.text.size(), [&](std::string& text) { text += params.text; });
}

std::string request_frame_text(std::string_view id, std::string_view method, const RequestParams& params) {
  return std::visit([&](const auto& value) { return request_frame_text(id, method, value); }, params);
}

std::expected<json, ClientError> response_result(std::string_view method, bool ok, json payload,
                                                 const std::optional<GatewayErrorShape>& error) {
  if (ok) return payload;
  Rejection rejection;
  rejection.method = std::string(method);
  rejection.code = error && !error->code.empty() ? error->code : "UNKNOWN";
  rejection.message = error && !error->message.empty() ? error->message : "Gateway rejected the request";
  if (error) {
    rejection.details = error->details;
    rejection.retryable = error->retryable;
    rejection.retry_after_ms = error->retry_after_ms;
  }
  return std::unexpected(ClientError::rejected(std::move(rejection)));
}

std::expected<Payload, ClientError> response_payload(std::string_view method, ResponseFrame response) {
  auto result = response_result(method, response.ok, std::move(response.payload), response.error);
  if (!result) return std::unexpected(std::move(result.error()));
  return Payload{std::move(*result), std::move(response.payload_repeats)};
}

std::string format_close(const std::optional<CloseFrame>& frame) {
  if (!frame) return "Gateway closed the WebSocket";
  return fmt::format("Gateway closed the WebSocket ({}): {}", frame->code, frame->reason);
}

bool is_expected_protocol_mismatch(const ClientError& error, std::uint32_t protocol) {
  const Rejection* rejection = error.rejection();
  if (rejection == nullptr || rejection->method != "connect" || !rejection->details) return false;
  const json& details = *rejection->details;
  if (!details.is_object()) return false;
  const auto expected = details.find("expectedProtocol");
  if (expected == details.end() || non_negative_integer(*expected) != std::optional<std::uint64_t>(protocol)) {
    return false;
  }
  const auto code = details.find("code");
  if (code != details.end() && code->is_string() && code->get_ref<const std::string&>() == "PROTOCOL_MISMATCH") {
    return true;
  }
  const std::string message = base::ascii_lowercase(base::trim_white_space(rejection->message));
  return message.find("protocol mismatch") != std::string::npos;
}

std::optional<std::expected<ConnectChallenge, ClientError>> challenge_from_frame(const IncomingFrame& frame) {
  const auto* event = std::get_if<EventFrame>(&frame);
  if (event == nullptr || event->event != "connect.challenge") return std::nullopt;
  const json& payload = event->payload;
  const auto member = [&](const char* key) -> const json* {
    if (!payload.is_object()) return nullptr;
    const auto found = payload.find(key);
    return found == payload.end() ? nullptr : &*found;
  };
  const json* nonce = member("nonce");
  std::string_view trimmed;
  if (nonce != nullptr && nonce->is_string()) trimmed = base::trim_white_space(nonce->get_ref<const std::string&>());
  if (trimmed.empty()) return std::unexpected(ClientError::invalid_challenge("missing nonce"));
  const json* ts = member("ts");
  const auto timestamp = ts == nullptr ? std::nullopt : non_negative_integer(*ts);
  if (!timestamp) return std::unexpected(ClientError::invalid_challenge("missing timestamp"));
  return ConnectChallenge{std::string(trimmed), *timestamp};
}

std::optional<std::expected<Payload, ClientError>> response_from_frame(IncomingFrame frame, std::string_view id,
                                                                       std::string_view method) {
  auto* response = std::get_if<ResponseFrame>(&frame);
  if (response == nullptr || response->id != id) return std::nullopt;
  return response_payload(method, std::move(*response));
}

}  // namespace gateway_client::session
