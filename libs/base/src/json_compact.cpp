#include "base/json_compact.hpp"

#include "base/text.hpp"
#include "json_plain.hpp"

#include <charconv>
#include <cstdint>
#include <memory>

namespace base::json {

namespace {

using detail::plain_run;

bool is_ascii(std::string_view text) { return base::detail::ascii_run_end(text, 0) == text.size(); }

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

struct LimitReached {};

// The library's writer into `adapter`; false when the adapter stopped it at its limit (by throwing LimitReached).
bool dump_by_library(nlohmann::detail::output_adapter_t<char> adapter, const Json& value) {
  nlohmann::detail::serializer<Json> writer(std::move(adapter), ' ', Json::error_handler_t::replace);
  try {
    writer.dump(value, false, false, 0);
  } catch (const LimitReached&) {
    return false;
  }
  return true;
}

// Writes into a string.
struct TextSink {
  std::string& out;

  // Every text goes out, UTF-8 or not (the library's writer mends what is not).
  bool accepts(std::string_view) const { return true; }

  bool put(std::string_view text) {
    out.append(text);
    return true;
  }
  bool put(char c) {
    out.push_back(c);
    return true;
  }
  // What is not copied in runs (text beyond ASCII, floating numbers, binary values) goes through the library's
  // writer, so that it comes out as that writer has it.
  bool put_by_library(const Json& value) { return dump_by_library(nlohmann::detail::output_adapter<char>(out), value); }
};

// Adds up the bytes the library's writer would write and stops it at the first byte past the limit.
class CountingAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  CountingAdapter(std::size_t& count, std::size_t limit) : count_(count), limit_(limit) {}
  void write_character(char) override { add(1); }
  void write_characters(const char*, std::size_t length) override { add(length); }

 private:
  void add(std::size_t length) {
    if (length > limit_ - count_) throw LimitReached{};
    count_ += length;
  }
  std::size_t& count_;
  std::size_t limit_;
};

// Appends what the library's writer writes, and stops it at the first byte past `limit` bytes since `start`.
class LimitedAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  LimitedAdapter(std::string& out, std::size_t start, std::size_t limit) : out_(out), start_(start), limit_(limit) {}
  void write_character(char c) override {
    room(1);
    out_.push_back(c);
  }
  void write_characters(const char* text, std::size_t length) override {
    room(length);
    out_.append(text, length);
  }

 private:
  void room(std::size_t length) {
    if (length > limit_ - (out_.size() - start_)) throw LimitReached{};
  }
  std::string& out_;
  std::size_t start_;
  std::size_t limit_;
};

// Counts, and says stop at the first byte past the limit (so `count` never passes it).
struct CountSink {
  std::size_t limit;
  std::size_t count = 0;

  bool accepts(std::string_view) const { return true; }

  bool put(std::string_view text) {
    if (text.size() > limit - count) return false;
    count += text.size();
    return true;
  }
  bool put(char) {
    if (count == limit) return false;
    ++count;
    return true;
  }
  bool put_by_library(const Json& value) {
    return dump_by_library(std::make_shared<CountingAdapter>(count, limit), value);
  }
};

// Writes into a string, and says stop past `limit` bytes of its own or at a text that is not UTF-8.
struct CheckedSink {
  std::string& out;
  std::size_t start;
  std::size_t limit;
  CompactOutcome refusal = CompactOutcome::Written;

  bool accepts(std::string_view text) {
    if (base::is_valid_utf8(text)) return true;
    refusal = CompactOutcome::NotUtf8;
    return false;
  }
  bool fits(std::size_t more) {
    if (more <= limit - (out.size() - start)) return true;
    refusal = CompactOutcome::TooLarge;
    return false;
  }
  bool put(std::string_view text) {
    if (!fits(text.size())) return false;
    out.append(text);
    return true;
  }
  bool put(char c) {
    if (!fits(1)) return false;
    out.push_back(c);
    return true;
  }
  // The library's writer, stopped at the first byte past the limit as when counting.
  bool put_by_library(const Json& value) {
    if (dump_by_library(std::make_shared<LimitedAdapter>(out, start, limit), value)) return true;
    refusal = CompactOutcome::TooLarge;
    return false;
  }
};

template <class Sink>
bool put_escape(Sink& sink, unsigned char c) {
  switch (c) {
    case '"': return sink.put("\\\"");
    case '\\': return sink.put("\\\\");
    case '\b': return sink.put("\\b");
    case '\f': return sink.put("\\f");
    case '\n': return sink.put("\\n");
    case '\r': return sink.put("\\r");
    case '\t': return sink.put("\\t");
    default: {
      constexpr char hex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
      return sink.put(std::string_view(escape, sizeof escape));
    }
  }
}

// `value`, when given, is the JSON string holding `text`, handed to the library as it is.
template <class Sink>
bool put_string(Sink& sink, std::string_view text, const Json* value) {
  std::size_t run = plain_run(text);
  if (run == text.size()) return sink.put('"') && sink.put(text) && sink.put('"');
  if (!is_ascii(text.substr(run))) {
    if (!sink.accepts(text)) return false;
    return value ? sink.put_by_library(*value) : sink.put_by_library(Json(std::string(text)));
  }
  if (!sink.put('"') || !sink.put(text.substr(0, run))) return false;
  for (std::size_t i = run; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    if (!sink.put(text.substr(run, i - run)) || !put_escape(sink, c)) return false;
    run = i + 1;
  }
  return sink.put(text.substr(run)) && sink.put('"');
}

template <class Sink, class Integer>
bool put_integer(Sink& sink, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return sink.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <class Sink>
bool put_value(Sink& sink, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return sink.put("null");
    case Json::value_t::boolean: return sink.put(value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer: return put_integer(sink, value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return put_integer(sink, value.get<std::uint64_t>());
    case Json::value_t::string: return put_string(sink, value.get_ref<const std::string&>(), &value);
    case Json::value_t::array: {
      if (!sink.put('[')) return false;
      bool first = true;
      for (const auto& element : value) {
        if (!first && !sink.put(',')) return false;
        first = false;
        if (!put_value(sink, element)) return false;
      }
      return sink.put(']');
    }
    case Json::value_t::object: {
      if (!sink.put('{')) return false;
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first && !sink.put(',')) return false;
        first = false;
        if (!put_string(sink, it.key(), nullptr) || !sink.put(':') || !put_value(sink, it.value())) return false;
      }
      return sink.put('}');
    }
    default: return sink.put_by_library(value);
  }
}

}  // namespace

void append_compact(std::string& out, const Json& value) {
  TextSink sink{out};
  put_value(sink, value);
}

std::string write_compact(const Json& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

void append_compact_string(std::string& out, std::string_view text) {
  TextSink sink{out};
  put_string(sink, text, nullptr);
}

CompactOutcome append_compact_within(std::string& out, const Json& value, std::size_t limit) {
  CheckedSink sink{out, out.size(), limit};
  put_value(sink, value);
  return sink.refusal;
}

bool compact_size_at_most(const Json& value, std::size_t limit) {
  CountSink sink{limit};
  return put_value(sink, value);
}

}  // namespace base::json
