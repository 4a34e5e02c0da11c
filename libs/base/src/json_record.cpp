/*
 * Turns JSON text into values and values into typed fields, with an error text for each way either
 * can fail. parse first tries QuickReader, a single pass over the common forms, and when that
 * gives up it reads the text again from the start through the library's parser, whose events
 * StrictBuilder turns into a value. A refused text goes to syntax_error, which scans it again to
 * find the offending token and words the fault. On top of the values, BasicRecordReader looks up a
 * record's fields in an object or an array, and the read_ functions check kind and range. The
 * templates are instantiated here for Json and OrderedJson.
 */
#include "base/json_record.hpp"

#include "base/text.hpp"
#include "json_plain.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <exception>
#include <optional>
#include <limits>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

namespace base::json {

namespace {

// ---- value descriptions -----------------------------------------------------------------------------

// Shortest round-trip digits, written plainly for ordinary magnitudes and with an exponent for very
// large or small ones, always with a fraction part or an exponent: 1.0, 1.5, 1e-7, 1e16, -0.0.
std::string format_float(double v) {
  // These three cases have no digits and exponent to lay out, so they leave before the text is
  // split at its 'e' below. Zero needs signbit, since -0.0 < 0 is false and the sign would be
  // lost.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // sign is taken off here and put back when `out` is started, so the digits can be cut by
  // position.
  auto res = std::to_chars(buf, buf + sizeof buf, std::abs(v), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars takes a minus sign but no plus sign, and to_chars writes exponents such as e+03.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int length = static_cast<int>(digits.size());
  // Worked example: 1500 is written as 1.5e+03, so digits is "15", exponent 3, length 2, k = 2 and
  // kk = 4.
  const int k = exponent - length + 1;  // value = digits * 10^k
  const int kk = exponent + 1;          // place of the decimal point counted from the first digit
  std::string out = v < 0 ? "-" : "";
  // A whole number: 1500 becomes "15", then k = 2 zeros, then ".0". At 1e16 kk is 17, so that
  // value goes on to the exponent form, while 1e15 is still written out.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 1.5 has kk = 1 and splits into "1" and "5".
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small values get -kk zeros after the point: 0.00001 has exponent -5 and kk = -4, giving "0."
    // + "0000" + "1". One power lower, kk is -5 and the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (length == 1) {
    // A lone digit takes no point, so 1e-7 stays "1e-7", while 1.5e-7 goes through the last
    // branch.
    out += digits;
    out += fmt::format("e{}", kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come out as U+FFFD, one byte at a time.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The caller must ensure i < s.size(). Each path moves i forward by at least one, which is what
  // ends the loop in quote_debug.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. It is checked after decoding, to refuse a
  // character spelled with more bytes than necessary.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  // A sequence cut off by the end of the string uses up its lead byte alone. The continuation
  // bytes left behind then fail the lead-byte tests one by one, each giving its own U+FFFD.
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int n = 1; n < len; ++n) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(n)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past the Unicode range and surrogates are refused even though their
  // bytes have the right pattern. C0 80 decodes to 0, which is below min 0x80, so it gives two
  // U+FFFD rather than a NUL.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

// Characters that would be invisible or reshape the message when printed raw.
bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// The string in double quotes with the quote, the backslash and invisible characters escaped.
std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = next_code_point(s, i);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (needs_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

// Names a value for the "invalid type" and "invalid value" messages: scalars with their content,
// containers and binary values by kind alone, so a large array or object doesn't flood the
// message.
template <class J>
std::string describe(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return "null";
    case nlohmann::json::value_t::boolean: return v.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(v.template get<double>()));
    case nlohmann::json::value_t::string: return "string " + quote_debug(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
  }
  return "null";
}

// Builds the expectation of a length error; only a count of exactly 1 drops the plural "s".
std::string with_elements(std::string_view expecting, std::size_t count) {
  return fmt::format("{} with {} element{}", expecting, count, count == 1 ? "" : "s");
}

bool contains(std::span<const std::string_view> names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- syntax errors ----------------------------------------------------------------------------------

// Line and column the way the reader reports them: the column counts the bytes before `index` on its line.
JsonError at(std::string_view text, std::size_t index, std::string message) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = index - line_start;
  return JsonError{fmt::format("{} at line {} column {}", message, line, column), line, column};
}

// Where a token begins and its first byte. The byte is enough to tell brackets, commas, colons and
// strings apart, which is all that the callers ask of it.
struct Token {
  std::size_t start;
  char first;
};

// Splits the accepted start of a text into tokens the way the parser does. Only used on the part the
// parser has already read, to find where the offending token begins.
std::vector<Token> tokens_before(std::string_view text, std::size_t end) {
  std::vector<Token> out;
  std::size_t i = 0;
  // `end` limits where a token may begin, not where it stops: the scans below run on to the end of
  // the text. The token that holds byte end - 1 is therefore the last one in the list.
  end = std::min(end, text.size());
  auto is_digit = [&](std::size_t j) { return j < text.size() && text[j] >= '0' && text[j] <= '9'; };
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  while (i < end) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    out.push_back({i, c});
    // A whole string is one token, so brackets and commas inside it aren't taken for structure. A
    // backslash skips the next byte as well, which keeps \" from ending the string; i may pass the
    // end of the text here, and the outer loop then stops.
    if (c == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '-' || is_digit(i)) {
      if (c == '-') ++i;
      // A leading zero ends the integer part, so "01" splits into the tokens "0" and "1".
      // syntax_error relies on that split to recognise a malformed number.
      if (i < text.size() && text[i] == '0') {
        ++i;
      } else {
        while (is_digit(i)) ++i;
      }
      if (i < text.size() && text[i] == '.') {
        ++i;
        while (is_digit(i)) ++i;
      }
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        while (is_digit(i)) ++i;
      }
    } else if (text.substr(i).starts_with("true") || text.substr(i).starts_with("null")) {
      i += 4;
    } else if (text.substr(i).starts_with("false")) {
      i += 5;
    } else if (is_letter(c)) {
      while (i < text.size() && is_letter(text[i])) ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The kind of an open container. StrictBuilder keeps one per nesting level, innermost last, and
// syntax_error uses the list to say what was cut short.
enum class Open { array, object };

// The part of `s` after the first `before` and up to the next `after`. It is empty when `before`
// is missing, and runs to the end of `s` when only `after` is.
std::string_view between(std::string_view s, std::string_view before, std::string_view after) {
  auto b = s.find(before);
  if (b == std::string_view::npos) return {};
  b += before.size();
  auto e = s.find(after, b);
  return s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
}

// Turns the parser's report into the reader's wording and place.
JsonError syntax_error(std::string_view text, std::size_t chars_read, const nlohmann::detail::exception& ex,
                       const std::vector<Open>& open) {
  // The library reports a fault as one line of prose, so the cases below are told apart by phrases
  // in it. A library release that words its messages differently would send them to the wrong
  // branch.
  const std::string_view what = ex.what();
  const std::size_t index = chars_read == 0 ? 0 : chars_read - 1;  // the byte the parser stopped at
  // The parser also counts its attempt to read past the last byte, so at the end of the text
  // chars_read is size + 1 and index equals size.
  const bool at_eof = index >= text.size();
  const auto tokens = tokens_before(text, at_eof ? text.size() : index + 1);
  const std::size_t token_start = tokens.empty() ? index : tokens.back().start;
  // One past the first byte of the offending token, which makes `at` report that byte's own
  // column.
  const std::size_t peek = std::min(token_start + 1, text.size());

  // What ran out when the text ended early.
  auto eof_error = [&](bool inside_value = false) {
    std::string_view kind = "value";
    const char last = tokens.empty() ? '\0' : tokens.back().first;
    // After a colon, or after a comma in an array, a value was due; elsewhere in an open container
    // it is the container that is unfinished. So "[1" gives "a list", "[1," gives "a value", and
    // an object cut off after a comma gives "an object".
    if (!inside_value && !open.empty() && last != ':' && !(last == ',' && open.back() == Open::array)) {
      kind = open.back() == Open::array ? "list" : "object";
    }
    const std::string_view article = kind == "object" ? "an" : "a";
    return at(text, text.size(), fmt::format("EOF while parsing {} {}", article, kind));
  };

  // 406 is the library's id for a number too large for a double. That report isn't a syntax error
  // and has none of the phrases searched for below, so it is handled first.
  if (ex.id == 406) return at(text, index + 1, "number out of range");
  auto char_at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };

  const std::string_view context = between(what, "syntax error while parsing ", " - ");
  std::string_view detail = between(what, " - ", "; last read");
  const bool trailing = what.ends_with("expected end of input");

  if (trailing) {
    // A second number glued to a leading zero ("01") is a malformed number, not a second value.
    if (tokens.size() >= 2) {
      const auto& prev = tokens[tokens.size() - 2];
      const std::string_view prev_text = text.substr(prev.start, token_start - prev.start);
      // The previous token's text runs up to the start of this one, blanks included. "01" gives
      // exactly "0" and counts as one bad number, reported at column 2, while "0 1" gives "0 " and
      // falls through to "trailing characters".
      if ((prev_text == "0" || prev_text == "-0") && char_at(token_start) >= '0' && char_at(token_start) <= '9') {
        return at(text, token_start + 1, "invalid number");
      }
    }
    return at(text, peek, "trailing characters");
  }

  // Marks faults inside a token, as opposed to a sound token in the wrong place. At the end of the
  // text the two differ: a sound token there means that the text simply ran out.
  const bool lexer_fault = detail.starts_with("invalid string") || detail.starts_with("invalid number") ||
                           detail.starts_with("invalid literal") || detail.starts_with("invalid BOM");
  const bool eof_token = detail.starts_with("unexpected end of input");

  // A broken string is worded the same way whether it stands as a value or as a key, so both come
  // here; other faults at a key are handled further down.
  if (context == "value" || (context == "object key" && detail.starts_with("invalid string"))) {
    if (eof_token) return eof_error();
    if (detail.starts_with("invalid string")) {
      if (detail.find("missing closing quote") != std::string_view::npos) {
        return at(text, text.size(), "EOF while parsing a string");
      }
      if (detail.find("control character") != std::string_view::npos) {
        return at(text, index + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (detail.find("after backslash") != std::string_view::npos) return at(text, index + 1, "invalid escape");
      // This test must come before the one for "must be followed by", because the library's
      // message about the four hex digits contains that phrase too and would be reported as a lone
      // surrogate.
      if (detail.find("4 hex digits") != std::string_view::npos) {
        return at_eof ? at(text, text.size(), "EOF while parsing a string") : at(text, index + 1, "invalid escape");
      }
      if (detail.find("must be followed by") != std::string_view::npos) {
        return at(text, index + 1, "lone leading surrogate in hex escape");
      }
      return at(text, index + 1, "invalid unicode code point");
    }
    if (detail.starts_with("invalid number")) {
      // The flag forces "a value": for "[-" the last token is the minus sign, and without the flag
      // the open array would make it "a list".
      return at_eof ? eof_error(true) : at(text, index + 1, "invalid number");
    }
    if (detail.starts_with("invalid literal")) {
      if (at_eof) return eof_error(true);
      // Inside a misspelt true, false or null the fault is the first wrong letter.
      std::size_t word = index;
      while (word > 0 && std::isalpha(static_cast<unsigned char>(text[word - 1]))) --word;
      // For "nxll" the parser stops at index 1, the walk back reaches the 'n' at 0, and the fault
      // is "expected ident" at column 2. For "xyz" it stops at index 0, so there is no earlier
      // letter and the fault is "expected value".
      const bool in_word = word < index && std::string_view("tfn").find(text[word]) != std::string_view::npos;
      return at(text, index + 1, in_word ? "expected ident" : "expected value");
    }
    // A closing bracket where a value was due is a trailing comma only if a comma comes right
    // before it: "[1,]" is reported at column 4, the bracket's own.
    if (char_at(token_start) == ']' && tokens.size() >= 2 && tokens[tokens.size() - 2].first == ',') {
      return at(text, peek, "trailing comma");
    }
    return at(text, peek, "expected value");
  }

  // Past this point the text still had a token that didn't fit, so the context alone decides which
  // one was expected.
  if (eof_token || (at_eof && !lexer_fault)) return eof_error();
  if (context == "object key") {
    if (char_at(token_start) == '}') return at(text, peek, "trailing comma");
    return at(text, peek, "key must be a string");
  }
  if (context == "object separator") return at(text, peek, "expected `:`");
  if (context == "object") return at(text, peek, "expected `,` or `}`");
  if (context == "array") return at(text, peek, "expected `,` or `]`");
  return at(text, peek, "expected value");
}

// Where the first container beyond the depth limit opens.
std::size_t too_deep_at(std::string_view text, std::size_t max_depth) {
  // Scans the text afresh, because the parser's start events carry no position. Brackets within
  // strings don't count, as a string is a single token. With a limit of 2, "[[[" gives index 2.
  std::size_t depth = 0;
  for (const auto& t : tokens_before(text, text.size())) {
    if (t.first == '[' || t.first == '{') {
      if (++depth > max_depth) return t.start;
    } else if (t.first == ']' || t.first == '}') {
      if (depth > 0) --depth;
    }
  }
  return text.size();
}

// Builds the value while refusing repeated keys and excessive nesting.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  // `text` must be the same text that the parser reads and must outlive the builder, since error
  // positions are worked out from it.
  explicit StrictBuilder(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

  // The parser calls these members in text order, and a false return stops it. The scalar events
  // accept what they get; refusals come from key, open and parse_error.
  bool null() { return add(J(nullptr)); }
  bool boolean(bool v) { return add(J(v)); }
  bool number_integer(number_integer_t v) { return add(J(v)); }
  bool number_unsigned(number_unsigned_t v) { return add(J(v)); }
  bool number_float(number_float_t v, const string_t&) { return add(J(v)); }
  bool string(string_t& v) { return add(J(std::move(v))); }
  bool binary(binary_t& v) { return add(J::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(J::value_t::object, Open::object); }
  bool start_array(std::size_t) { return open(J::value_t::array, Open::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    // A key arrives only while an object is the innermost open container, so the top of the stack
    // is that object. The call leaves slot_ at the place where the next value goes.
    J& object = *stack_.back();
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // insert copies the key into the set, so `k` is still intact and can be moved into the
      // member below.
      if (seen_.back().insert(k).second) {
        // A new key: append without the ordered map's linear search, which would make a large
        // object quadratic.
        auto& members = *object.template get_ptr<typename J::object_t*>();
        members.emplace_back(std::move(k), J());
        slot_ = &members.back().second;
        return true;
      }
      if (options_.refuse_duplicate_keys) {
        error_ = duplicate_field(k);
        return false;
      }
    } else {
      if (options_.refuse_duplicate_keys && object.contains(k)) {
        error_ = duplicate_field(k);
        return false;
      }
    }
    // Reached by a repeated key that is allowed, and by each accepted key of a plain Json. An
    // allowed repeat finds the existing member, so the later value replaces the earlier one and,
    // in an ordered object, keeps the earlier one's position.
    slot_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t chars_read, const std::string&, const nlohmann::detail::exception& ex) {
    // kinds_ still shows the containers open at the fault, which is what the wording for an early
    // end depends on.
    error_ = syntax_error(text_, chars_read, ex, kinds_);
    return false;
  }

  // Moves the value out, so call it once, after a successful parse.
  J take() { return std::move(root_); }
  std::optional<JsonError>& error() { return error_; }

 private:
  // Stores a value where the parse stands and returns its final address: the root, the end of the
  // open array, or the member that key() prepared.
  J* place(J&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool add(J&& v) {
    place(std::move(v));
    return true;
  }

  bool open(typename J::value_t type, Open kind) {
    // The limit is the number of containers open at once: with max_depth 128 the 129th nested one
    // is refused, and with 0 even a single array is.
    if (stack_.size() >= options_.max_depth) {
      error_ = at(text_, too_deep_at(text_, options_.max_depth) + 1, "recursion limit exceeded");
      return false;
    }
    // place runs before the push, so the new container is stored in its parent and not in itself.
    // The saved pointer stays valid because the parent gets no further elements until this
    // container has been closed.
    stack_.push_back(place(J(type)));
    kinds_.push_back(kind);
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // Sets are added for objects alone, not for arrays, so seen_.back() belongs to the innermost
      // open object even when arrays lie between.
      if (kind == Open::object) seen_.emplace_back();
    }
    return true;
  }

  bool close() {
    if constexpr (std::is_same_v<J, OrderedJson>) {
      // The kind has to be read before kinds_ is popped, or the set of an outer object would be
      // dropped.
      if (kinds_.back() == Open::object) seen_.pop_back();
    }
    stack_.pop_back();
    kinds_.pop_back();
    return true;
  }

  std::string_view text_;
  ParseOptions options_;
  J root_;
  // Pointers into root_, from the outermost open container to the innermost, level with kinds_.
  // They own nothing.
  std::vector<J*> stack_;
  std::vector<Open> kinds_;
  std::vector<std::unordered_set<std::string>> seen_;  // keys per open object (ordered objects scan slowly)
  J* slot_ = nullptr;
  std::optional<JsonError> error_;
};

template <class J>
std::expected<J, JsonError> parse_strict(std::string_view text, const ParseOptions& options) {
  // A byte order mark is not JSON; the parser would skip it silently.
  if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
    return std::unexpected(at(text, 1, "expected value"));
  }
  // The parser takes a NUL byte for the end of the input and would accept "1\0junk". Every NUL is an
  // error anyway (a control character in a string, a stray byte elsewhere), so a byte the parser refuses
  // in both places stands in for it.
  std::string without_nul;
  if (text.find('\0') != std::string_view::npos) {
    without_nul.assign(text);
    std::replace(without_nul.begin(), without_nul.end(), '\0', '\x01');
    // The copy has the same length, so positions in errors still fit the caller's text. It is
    // declared before the builder, which keeps a view of it.
    text = without_nul;
  }
  StrictBuilder<J> builder(text, options);
  bool ok = false;
  try {
    // The last two arguments ask that the whole text be used up and that comments be refused.
    ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    // Faults in the text arrive through parse_error; what is thrown past the parser is passed on
    // with its own message and no position.
    return std::unexpected(JsonError{e.what()});
  }
  if (!ok) {
    if (auto& err = builder.error()) return std::unexpected(std::move(*err));
    return std::unexpected(at(text, text.size(), "expected value"));
  }
  return builder.take();
}

// Reads the common case of a record's text straight into a value: ASCII strings with the short escapes, integers,
// no repeated key, nesting within the limit. At anything else (a fraction or exponent, a \u escape, text beyond
// ASCII, or any fault) it gives up, and the full reader, which names faults and knows every form, reads the text
// from the start; so a text gives the same value, or the same error, either way. Frames are almost always of the
// common kind, and are read here without the library's lexer.
class QuickReader {
 public:
  // Deeper texts are left to the full reader, which keeps its own stack; this one recurses.
  static constexpr std::size_t kMaxDepth = 128;

  // The smaller limit wins. A text nested deeper than 128 but within the caller's limit is not
  // refused, only handed on to the full reader.
  QuickReader(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(std::min(max_depth, kMaxDepth)) {}

  std::optional<Json> read() {
    skip_space();
    Json value;
    // A failure may leave `value` half filled; it is dropped here, so nothing of a failed attempt
    // reaches the caller.
    if (!value_into(value, 0)) return std::nullopt;
    skip_space();
    // Anything left after the value, such as the 1 in "0 1", makes the full reader take over and
    // word the fault.
    if (at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  bool more() const { return at_ < text_.size(); }
  // Needs more() to be true; each caller checks that first.
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\n' || peek() == '\r' || peek() == '\t')) ++at_;
  }

  bool value_into(Json& out, std::size_t depth) {
    // Starts at the first byte of a value and, on success, leaves at_ just past its last. The
    // readers for each kind keep the same contract, so they can be chained without looking back.
    if (!more()) return false;
    switch (peek()) {
      case '{': return object_into(out, depth + 1);
      case '[': return array_into(out, depth + 1);
      case '"': {
        std::string text;
        if (!string_into(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal_into(out, "true", true);
      case 'f': return literal_into(out, "false", false);
      case 'n': return literal_into(out, "null", nullptr);
      default: return number_into(out);
    }
  }

  template <class T>
  bool literal_into(Json& out, std::string_view word, T value) {
    // A prefix match is enough: in "truex" the word is taken, and the x then fails where a comma,
    // a closing bracket or the end is expected.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    out = value;
    return true;
  }

  // `depth` counts the containers open with this one, as the full reader's limit does.
  bool object_into(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    return items_into('}', [&] {
      std::string key;
      if (!more() || peek() != '"' || !string_into(key)) return false;
      skip_space();
      if (!more() || peek() != ':') return false;
      ++at_;
      skip_space();
      // The member is added with a null value, which value_into then fills in place. If the key is
      // there already, `added` is false and the quick read gives up; the full reader then refuses
      // the text or lets the last value win, as the options say.
      auto [member, added] = members.try_emplace(std::move(key));
      return added && value_into(member->second, depth);
    });
  }

  bool array_into(Json& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    // The reference from emplace_back holds until the array next grows, and that happens only
    // after this element is completely read.
    return items_into(']', [&] { return value_into(items.emplace_back(), depth); });
  }

  // From the opening bracket to `close`: the members or elements, each read by `item`, between commas.
  template <class Item>
  bool items_into(char close, Item item) {
    ++at_;
    skip_space();
    // An empty container is accepted here and nowhere else. After a comma the loop requires
    // another item, so "[1,]" fails when the bracket is tried as a value.
    if (more() && peek() == close) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!item()) return false;
      skip_space();
      if (!more()) return false;
      if (peek() == close) {
        ++at_;
        return true;
      }
      if (peek() != ',') return false;
      ++at_;
      skip_space();
    }
  }

  bool string_into(std::string& out) {
    // at_ stands on the opening quote. Text is appended to `out`, so it must be empty on entry, as
    // it is in both callers.
    ++at_;
    std::size_t run = at_;
    for (;;) {
      // Bytes that need no decoding are copied a run at a time: in "a\nb", written with the
      // escape, "a" is appended, then a line feed, then "b" once the run restarts after the
      // escape.
      at_ += detail::plain_run(text_.substr(at_));
      if (!more()) return false;
      out.append(text_.substr(run, at_ - run));
      if (peek() == '"') {
        ++at_;
        return true;
      }
      // A control character or a byte beyond ASCII.
      if (peek() != '\\' || at_ + 1 >= text_.size()) return false;
      switch (text_[at_ + 1]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return false;
      }
      at_ += 2;
      run = at_;
    }
  }

  // Integers only: non-negative ones are unsigned and negative ones signed, as the full reader has them; one
  // beyond 64 bits is a floating number there, and left to it.
  bool number_into(Json& out) {
    // Also the landing place for any byte that starts no other kind of value; such a byte fails
    // the first digit test.
    const bool negative = peek() == '-';
    if (negative) ++at_;
    const auto is_digit = [this] { return more() && peek() >= '0' && peek() <= '9'; };
    if (!is_digit()) return false;
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (is_digit()) {
      const auto digit = static_cast<unsigned>(peek() - '0');
      // Tests before multiplying, so value can't wrap. With 1844674407370955161 read so far, a
      // next digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the bound to
      // 1844674407370955160 and is left to the full reader.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++at_;
    }
    // A zero may stand alone but not lead other digits: "0" and "-0" pass, "01" does not.
    if (text_[start] == '0' && at_ - start > 1) return false;
    if (more() && (peek() == '.' || peek() == 'e' || peek() == 'E')) return false;
    if (!negative) {
      out = value;
      return true;
    }
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;
    // Negative numbers reach one further than positive signed ones, down to -2^63.
    if (value > kMostNegative) return false;
    // The magnitude 2^63 doesn't fit in a signed 64-bit integer, so negating it after the cast
    // would overflow; the minimum is named directly instead.
    out = value == kMostNegative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
};

}  // namespace

// ---- public functions -------------------------------------------------------------------------------

std::expected<Json, JsonError> parse(std::string_view text, const ParseOptions& options) {
  // A quick failure says nothing about whether the text is faulty, so it is never reported. The
  // full reader starts from the untouched text and decides.
  if (auto value = QuickReader(text, options.max_depth).read()) return std::move(*value);
  return parse_strict<Json>(text, options);
}

std::expected<OrderedJson, JsonError> parse_ordered(std::string_view text, const ParseOptions& options) {
  // QuickReader builds plain Json values, whose objects don't keep the order of the text, so
  // ordered values go straight to the full reader.
  return parse_strict<OrderedJson>(text, options);
}

std::string describe_unexpected(const Json& value) { return describe(value); }
std::string describe_unexpected(const OrderedJson& value) { return describe(value); }

std::string one_of(std::span<const std::string_view> names) {
  // Gives "`a`", "`a` or `b`", and from three names on "one of `a`, `b`, `c`". No names give an
  // empty text, which the callers in this file avoid by wording that case themselves.
  switch (names.size()) {
    case 0: return "";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

// The errors from here on are about values rather than text, so they set a message and leave line
// and column at their defaults.
JsonError missing_field(std::string_view key) { return {fmt::format("missing field `{}`", key)}; }
JsonError duplicate_field(std::string_view key) { return {fmt::format("duplicate field `{}`", key)}; }

JsonError invalid_type(const Json& got, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}
JsonError invalid_type(const OrderedJson& got, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(got), expected)};
}
JsonError invalid_value(const Json& got, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(got), expected)};
}
JsonError invalid_value(const OrderedJson& got, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", describe(got), expected)};
}
JsonError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

JsonError unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown variant `{}`, there are no variants", got)};
  return {fmt::format("unknown variant `{}`, expected {}", got, one_of(expected))};
}

JsonError unknown_field(std::string_view got, std::span<const std::string_view> expected) {
  if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", got)};
  return {fmt::format("unknown field `{}`, expected {}", got, one_of(expected))};
}

// ---- keys given twice -------------------------------------------------------------------------------

namespace {

// Whether `repeat` lies in an object that is read as the record `keys`, or as one nested in it, and gives one of
// that record's keys twice.
bool repeats_a_record_key(const RepeatedKey& repeat, const RecordKeys& keys) {
  // Follows the path down through the record descriptions. For the path "items", 3 and the key
  // "id", the first step moves to the nested record of "items" and marks a sequence, the second
  // picks an element, and "id" is then looked up in that element's fields.
  const RecordKeys* record = &keys;
  bool sequence = false;  // at a sequence of `record`s rather than at one
  for (const PathStep& step : repeat.path) {
    if (sequence) {
      // Any element of the sequence is one of its records; a sequence given as an object is no record at all.
      if (!std::holds_alternative<std::size_t>(step)) return false;
      // The index chooses an element, not a field, so `record` stays as it is.
      sequence = false;
      continue;
    }
    std::string_view field;
    if (const auto* name = std::get_if<std::string>(&step)) {
      field = *name;
    } else {
      // An index at this point means that the record itself is given as an array, where position n
      // stands for the n-th entry of `fields`.
      const std::size_t position = std::get<std::size_t>(step);
      if (position >= record->fields.size()) return false;
      field = record->fields[position];
    }
    const auto nested = std::ranges::find(record->nested, field, &NestedRecordKeys::field);
    // A field the record does not read, or one whose value it carries as it came.
    if (nested == record->nested.end() || nested->keys == nullptr) return false;
    record = nested->keys;
    sequence = nested->sequence;
  }
  // A path that ends at the sequence itself has reached no record, so a key repeated there doesn't
  // count.
  return !sequence && std::ranges::find(record->fields, repeat.key) != record->fields.end();
}

}  // namespace

std::optional<JsonError> repeated_record_key(std::span<const RepeatedKey> repeats, const RecordKeys& keys) {
  for (const RepeatedKey& repeat : repeats) {
    // The first match in the order given decides the error; later repeats aren't reported.
    if (repeats_a_record_key(repeat, keys)) return duplicate_field(repeat.key);
  }
  return std::nullopt;
}

// ---- typed values -----------------------------------------------------------------------------------

namespace detail {

template <class J>
std::expected<std::string, JsonError> read_string(const J& value) {
  // Nothing is converted: a number or a boolean is a type error here, not a string.
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.template get<std::string>();
}

template <class J>
std::expected<bool, JsonError> read_bool(const J& value) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
  return value.template get<bool>();
}

// Values built in code may hold a non-negative number as number_integer; the sign decides, not the kind.
template <class J>
std::expected<std::uint64_t, JsonError> read_unsigned(const J& value, std::uint64_t max, std::string_view name) {
  // This must be tested before is_number_integer, which in this library is true for unsigned
  // numbers as well; the other way round, a value above 2^63 - 1 would be read as signed.
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    if (v <= max) return v;
    return std::unexpected(invalid_value(value, name));
  }
  if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    // The sign is checked before the cast, since -1 would turn into 2^64 - 1 and could pass a
    // large max. An integer out of range is an invalid value; anything that isn't an integer, 1.0
    // included, is an invalid type.
    if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    return std::unexpected(invalid_value(value, name));
  }
  return std::unexpected(invalid_type(value, name));
}

template <class J>
std::expected<std::int64_t, JsonError> read_signed(const J& value, std::int64_t min, std::int64_t max,
                                                   std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto v = value.template get<std::uint64_t>();
    // Only the upper bound is compared here, so the range must reach down to zero or below, and
    // max must not be negative, or the cast would make it huge.
    if (v <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(v);
    return std::unexpected(invalid_value(value, name));
  }
  if (value.is_number_integer()) {
    const auto v = value.template get<std::int64_t>();
    if (v >= min && v <= max) return v;
    return std::unexpected(invalid_value(value, name));
  }
  return std::unexpected(invalid_type(value, name));
}

template <class J>
std::expected<double, JsonError> read_f64(const J& value) {
  if (value.is_number_float()) return value.template get<double>();
  // Integers are accepted as floating numbers, so 1 reads as 1.0. Beyond 2^53 the result may be
  // rounded to the nearest double.
  if (value.is_number_unsigned()) return static_cast<double>(value.template get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.template get<std::int64_t>());
  return std::unexpected(invalid_type(value, "f64"));
}

// The template bodies are visible in this source file alone, so each form that other code links
// against is instantiated here. A new value type needs its own set of lines.
template std::expected<std::string, JsonError> read_string(const Json&);
template std::expected<std::string, JsonError> read_string(const OrderedJson&);
template std::expected<bool, JsonError> read_bool(const Json&);
template std::expected<bool, JsonError> read_bool(const OrderedJson&);
template std::expected<std::uint64_t, JsonError> read_unsigned(const Json&, std::uint64_t, std::string_view);
template std::expected<std::uint64_t, JsonError> read_unsigned(const OrderedJson&, std::uint64_t, std::string_view);
template std::expected<std::int64_t, JsonError> read_signed(const Json&, std::int64_t, std::int64_t,
                                                            std::string_view);
template std::expected<std::int64_t, JsonError> read_signed(const OrderedJson&, std::int64_t, std::int64_t,
                                                            std::string_view);
template std::expected<double, JsonError> read_f64(const Json&);
template std::expected<double, JsonError> read_f64(const OrderedJson&);

}  // namespace detail

template <class J>
std::expected<std::size_t, JsonError> read_variant(const J& value, std::span<const std::string_view> variants) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "string or map"));
  const auto& name = value.template get_ref<const std::string&>();
  // The result is the position in `variants`, so a caller that maps it to an enum must list the
  // names in the enum's order. The comparison is exact, including case.
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return std::unexpected(unknown_variant(name, variants));
}

template std::expected<std::size_t, JsonError> read_variant(const Json&, std::span<const std::string_view>);
template std::expected<std::size_t, JsonError> read_variant(const OrderedJson&, std::span<const std::string_view>);

// ---- records ----------------------------------------------------------------------------------------

namespace {
template <class J>
std::size_t positional_count(const J& array, const RecordShape& shape) {
  // In an array, a tagged record has its tag as element 0, which isn't a field: with a tag, ["t",
  // 1, 2] counts 2. An empty array counts 0 instead of wrapping below zero.
  const std::size_t skip = shape.tag.empty() ? 0 : 1;
  return array.size() > skip ? array.size() - skip : 0;
}
}  // namespace

template <class J>
std::expected<BasicRecordReader<J>, JsonError> BasicRecordReader<J>::open(const J& value, const RecordShape& shape) {
  if (value.is_object()) {
    // Checked up front, so an unknown key is reported before any missing or malformed field. The
    // tag is let through because it isn't listed among the fields.
    if (shape.deny_unknown_fields) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (it.key() != shape.tag && !contains(shape.fields, it.key())) {
          return std::unexpected(unknown_field(it.key(), shape.fields));
        }
      }
    }
    return BasicRecordReader(value, shape);
  }
  if (value.is_array() && shape.positional != Positional::refused) {
    const std::size_t n = positional_count(value, shape);
    const std::size_t m = shape.fields.size();
    // Too many elements are refused in either mode, too few only when the shape asks for an exact
    // count. With 3 fields, 2 elements can pass and leave the last field absent, while 4 give
    // "invalid length 4".
    if (n > m || (shape.positional == Positional::exact && n != m)) {
      return std::unexpected(invalid_length(n, with_elements(shape.expecting, m)));
    }
    return BasicRecordReader(value, shape);
  }
  return std::unexpected(invalid_type(value, shape.expecting));
}

template <class J>
const J* BasicRecordReader<J>::find(std::string_view key) const {
  // Returns a pointer into the value being read, or null when the field is absent. A field given
  // as JSON null is present and yields a pointer, so the optional readers test for both.
  if (value_->is_object()) {
    auto it = value_->find(key);
    return it == value_->end() ? nullptr : &*it;
  }
  const auto field = std::find(shape_.fields.begin(), shape_.fields.end(), key);
  if (field == shape_.fields.end()) return nullptr;
  // Position in the shape, moved by one when element 0 is the tag: with a tag and the fields a and
  // b, "b" is element 2. The order of shape.fields is thus part of the format of positional
  // records.
  const std::size_t index =
      static_cast<std::size_t>(field - shape_.fields.begin()) + (shape_.tag.empty() ? 0 : 1);
  return index < value_->size() ? &(*value_)[index] : nullptr;
}

template <class J>
std::vector<std::string> BasicRecordReader<J>::unknown_keys() const {
  std::vector<std::string> out;
  // Array elements carry no names, so nothing can be unknown there; open has already limited their
  // number.
  if (!value_->is_object()) return out;
  for (auto it = value_->begin(); it != value_->end(); ++it) {
    if (it.key() != shape_.tag && !contains(shape_.fields, it.key())) out.push_back(it.key());
  }
  return out;
}

template <class J>
JsonError BasicRecordReader<J>::absent_error(std::string_view key) const {
  // A field absent from an array means that the array was too short, so the error speaks of its
  // length instead of a key the sender never wrote.
  if (value_->is_object()) return missing_field(key);
  return invalid_length(positional_count(*value_, shape_), with_elements(shape_.expecting, shape_.fields.size()));
}

template <class J>
std::expected<std::size_t, JsonError> BasicRecordReader<J>::required_variant(
    std::string_view key, std::span<const std::string_view> variants) const {
  const J* v = find(key);
  if (v == nullptr) return std::unexpected(absent_error(key));
  // A JSON null isn't treated as absent here: it is passed on and refused as an invalid type.
  return read_variant(*v, variants);
}

template <class J>
std::expected<std::optional<std::size_t>, JsonError> BasicRecordReader<J>::optional_variant(
    std::string_view key, std::span<const std::string_view> variants) const {
  const J* v = find(key);
  // Absent and null both give an empty result, but a value that is present and wrong is still an
  // error.
  if (v == nullptr || v->is_null()) return std::optional<std::size_t>{};
  auto index = read_variant(*v, variants);
  if (!index) return std::unexpected(std::move(index.error()));
  return std::optional<std::size_t>{*index};
}

template <class J>
std::expected<BasicRecordReader<J>, JsonError> BasicRecordReader<J>::required_record(std::string_view key,
                                                                                     const RecordShape& shape) const {
  const J* v = find(key);
  if (v == nullptr) return std::unexpected(absent_error(key));
  // A nested record passes the same checks as an outer one, against its own shape, before any of
  // its fields is read.
  return open(*v, shape);
}

template <class J>
std::expected<std::optional<BasicRecordReader<J>>, JsonError> BasicRecordReader<J>::optional_record(
    std::string_view key, const RecordShape& shape) const {
  const J* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<BasicRecordReader>{};
  auto reader = open(*v, shape);
  if (!reader) return std::unexpected(std::move(reader.error()));
  return std::optional<BasicRecordReader>{std::move(*reader)};
}

// Instantiates the members defined above for both value types, so callers can link to them.
template class BasicRecordReader<Json>;
template class BasicRecordReader<OrderedJson>;

template <class J>
std::expected<std::size_t, JsonError> read_tag(const J& value, const TagShape& shape) {
  const J* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find(shape.key);
    if (it != value.end()) tag = &*it;
  } else if (value.is_array()) {
    // Element 0 matches the offset that find and positional_count allow for a tagged record.
    if (!value.empty()) tag = &value[0];
  } else {
    return std::unexpected(invalid_type(value, shape.expecting));
  }
  // Covers an object without the key and an empty array alike; both are reported as the missing
  // tag field.
  if (tag == nullptr) return std::unexpected(missing_field(shape.key));
  // read_variant would refuse a tag that isn't a string too, but with the words "string or map";
  // checking here gives the message meant for tags.
  if (!tag->is_string()) return std::unexpected(invalid_type(*tag, "variant identifier"));
  return read_variant(*tag, shape.variants);
}

template std::expected<std::size_t, JsonError> read_tag(const Json&, const TagShape&);
template std::expected<std::size_t, JsonError> read_tag(const OrderedJson&, const TagShape&);

}  // namespace base::json
