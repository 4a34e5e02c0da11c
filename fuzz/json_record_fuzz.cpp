// Feeds arbitrary bytes to the strict JSON reader and reads a few typed fields out of whatever parses.
// Any outcome is fine except a crash, a sanitizer report or an error without a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_compact.hpp"
#include "base/json_record.hpp"

namespace {

using base::json::Json;
using base::json::Positional;
using base::json::RecordReader;
using base::json::RecordShape;

constexpr std::string_view kFields[] = {"type", "id", "ok", "payload", "error", "seq", "port", "args", "env"};
constexpr std::string_view kErrorFields[] = {"code", "message", "details", "retryable", "retryAfterMs"};
constexpr std::string_view kVariants[] = {"event", "res"};
constexpr std::string_view kEventFields[] = {"event", "payload"};

void check(const base::json::JsonError& e) {
  if (e.message.empty()) std::abort();
}

template <class R>
void touch(const R& result) {
  if (!result) check(result.error());
}

void read_record(const Json& value, Positional positional, bool deny_unknown) {
  const RecordShape shape{.expecting = "struct Fuzz", .fields = kFields, .positional = positional,
                          .deny_unknown_fields = deny_unknown};
  auto r = RecordReader::open(value, shape);
  if (!r) return check(r.error());
  touch(r->required<std::string>("id"));
  touch(r->optional<bool>("ok"));
  touch(r->or_default<Json>("payload", nullptr));
  touch(r->if_present<std::uint64_t>("seq"));
  touch(r->or_default<std::uint16_t>("port", 443));
  touch(r->optional<std::vector<std::string>>("args"));
  touch(r->optional<std::map<std::string, std::string>>("env"));
  touch(r->required_variant("type", kVariants));
  (void)r->unknown_keys();
  auto nested = r->optional_record("error", {.expecting = "struct GatewayErrorShape", .fields = kErrorFields,
                                             .positional = Positional::up_to});
  if (!nested) return check(nested.error());
  if (*nested) {
    touch((*nested)->or_default<std::string>("code", ""));
    touch((*nested)->optional<std::int64_t>("retryAfterMs"));
    touch((*nested)->optional<double>("retryable"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = base::json::parse(text);
  if (!parsed) {
    check(parsed.error());
    // Syntax errors have a place; only a repeated key has none.
    if (parsed.error().line == 0 && !parsed.error().message.starts_with("duplicate field")) std::abort();
    if (base::json::parse_ordered(text)) std::abort();
    return 0;
  }
  (void)base::json::describe_unexpected(*parsed);
  read_record(*parsed, Positional::up_to, false);
  read_record(*parsed, Positional::exact, true);

  auto tag = base::json::read_tag(*parsed, {.key = "type", .expecting = "internally tagged enum IncomingFrame",
                                            .variants = kVariants});
  if (tag && *tag == 0) {
    auto ev = RecordReader::open(*parsed, {.expecting = "struct variant IncomingFrame::Event", .fields = kEventFields,
                                           .positional = Positional::up_to, .tag = "type"});
    if (ev) touch(ev->required<std::string>("event"));
  }

  // The ordered form must accept exactly what the plain form accepts, and what was read must survive a
  // round trip through the writer.
  if (!base::json::parse_ordered(text)) std::abort();
  auto again = base::json::parse(parsed->dump());
  if (!again || *again != *parsed) std::abort();

  // The compact writer says what the library's writer says, and counts what it writes.
  const std::string compact = parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (base::json::write_compact(*parsed) != compact) std::abort();
  if (!base::json::compact_size_at_most(*parsed, compact.size())) std::abort();
  if (base::json::compact_size_at_most(*parsed, compact.size() - 1)) std::abort();
  return 0;
}
