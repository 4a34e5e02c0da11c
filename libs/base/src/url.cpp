/*
 * Parses URL text into a Url by the rules browsers use, resolves relative input against an
 * optional base, and gives out the parts and the origin. Url::parse checks the size and hands the
 * text to a UrlParser, whose run() walks it with a state machine and fills a Url in place. Host
 * text goes through parse_host, which picks IPv6, opaque, IPv4 or domain and stores the normalised
 * spelling. Path segments are gathered in the parser and joined at the end, and serialize() then
 * builds href_ from the finished parts. The accessors read those parts, and several return views
 * that borrow from the Url.
 */
#include "base/url.hpp"

#include "base/encoding.hpp"
#include "base/text.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

namespace base {

std::string_view to_string(UrlErrorKind kind) noexcept {
  switch (kind) {
    case UrlErrorKind::EmptyHost: return "empty host";
    case UrlErrorKind::IdnaError: return "invalid international domain name";
    case UrlErrorKind::InvalidPort: return "invalid port number";
    case UrlErrorKind::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlErrorKind::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlErrorKind::InvalidDomainCharacter: return "invalid domain character";
    case UrlErrorKind::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlErrorKind::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case UrlErrorKind::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn't have a host to set";
    case UrlErrorKind::Overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached when the value is none of the enumerators above, which a cast can produce.
  return "invalid URL";
}

std::string_view UrlError::message() const noexcept { return to_string(kind); }

// A '%' without two hex digits after it is copied as it stands, so malformed escapes are no error:
// "%41" gives 4 * 16 + 1 = 65, 'A', while "%4" stays "%4". The result can hold arbitrary bytes,
// including NUL and broken UTF-8, so callers must check it themselves.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// End-of-input marker, kept apart from real bytes by reading those as unsigned values 0..255.
constexpr int kEof = -1;

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(int c) { return hex_digit_value(c) >= 0; }

// Percent-encode sets, tested on single bytes: every byte of a non-ASCII code point is above 0x7E and
// belongs to every set, so encoding byte by byte equals encoding the UTF-8 form of each code point.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// The larger sets build on smaller ones: special query and path extend query, and userinfo extends
// path. '%' belongs to none of them, so escapes already in the input pass through unchanged and
// are not encoded twice.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery: return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

// The byte must arrive as unsigned: the high nibble indexes kHex directly, and a negative value
// would index outside it. A space becomes "%20".
void percent_encode_append(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_encode(std::string_view s, EncodeSet set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) percent_encode_append(out, static_cast<unsigned char>(c), set);
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Domains are stricter than opaque hosts: '%' is refused here because the text has already been
// percent-decoded, so one that remains was itself escaped as "%25".
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Accepts the '|' spelling as well; the path state rewrites it to ':' when it stores the segment.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && s[1] == ':';
}
// The letter pair must be a whole segment, so "C:/x" and "C|" count but "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Path text is compared after percent-encoding. Since that leaves '%' alone, a dot written as
// "%2e" is still spelled that way here and has to be matched explicitly.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// ---- Hosts -------------------------------------------------------------------------------------------

struct Host {
  // Tells which of the other fields has meaning: ipv4 and ipv6 stay zero unless the kind names
  // them.
  HostKind kind = HostKind::None;
  // For IPv6 this includes the square brackets, so it can be placed in a URL as it is.
  std::string text;  // serialised
  std::uint32_t ipv4 = 0;
  Ipv6Address ipv6{};
};

std::string serialize_ipv4(std::uint32_t a) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((a >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

// Writes lower-case hex pieces without leading zeros, in brackets. For 2001:db8:0:0:1:0:0:1 both
// zero runs have length 2, so the first one is compressed and the result is "[2001:db8::1:0:0:1]".
std::string serialize_ipv6(const Ipv6Address& a) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // The strict comparison keeps the earlier of two equal runs, and starting best at 1 leaves a
    // lone zero piece uncompressed.
    if (j - i > best) { best = j - i; compress = i; }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // The piece before the run has already written its own colon, so one more completes "::"; a
      // run at the very start has no such piece and needs both.
      out += i == 0 ? "::" : ":";
      // Together with the loop's own increment this lands on the first piece after the run.
      i += best - 1;
      continue;
    }
    std::uint16_t v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      // Skips leading zeros, but the last digit is written regardless so that a zero piece shows
      // as "0".
      if (d != 0 || started || shift == 0) { out += kHex[d]; started = true; }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Expects the text without brackets. Pieces are stored from the left as they are read; when "::"
// occurs, its position is remembered and the pieces after it are moved to the right end once their
// number is known.
std::expected<Ipv6Address, UrlError> parse_ipv6(std::string_view in) {
  const UrlError fail{UrlErrorKind::InvalidIpv6Address};
  Ipv6Address address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading colon is valid only as part of "::". Piece 0 then stays zero and compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(fail);
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::unexpected(fail);
    if (at(p) == ':') {
      // A second "::" would leave the length of both gaps undefined.
      if (compress != -1) return std::unexpected(fail);
      ++p;
      ++piece;
      // Marks the index right after the one zero piece that "::" stands for at least; more zeros
      // appear when the later pieces are moved.
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(fail);
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // step back and read them again in base 10.
      p -= static_cast<std::size_t>(length);
      // The IPv4 tail fills two pieces, so it can start at piece 6 at the latest.
      if (piece > 6) return std::unexpected(fail);
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return std::unexpected(fail);
        }
        if (!is_ascii_digit(at(p))) return std::unexpected(fail);
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          // -1 means no digit yet. A value of 0 followed by another digit is a leading zero, so
          // "0" passes and "01" fails.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) return std::unexpected(fail);
          else ipv4_piece = ipv4_piece * 10 + number;
          // Checked after each digit, which also keeps the number far from integer overflow.
          if (ipv4_piece > 255) return std::unexpected(fail);
          ++p;
        }
        // Two decimal numbers share one 16-bit piece: "1.2" gives 1 * 0x100 + 2 = 0x0102. The
        // index therefore moves on after the second and fourth numbers.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(fail);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something; "1:" is refused, while the second colon of
      // "1::" is handled by the next round of the loop.
      if (at(p) == kEof) return std::unexpected(fail);
    } else if (at(p) != kEof) {
      return std::unexpected(fail);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first. For "1::2", piece is 3 and
    // compress is 2, so one swap exchanges address[2] with address[7] and leaves zeros between 1
    // and 2. A "::" at the end gives zero swaps.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    // Without "::" the text must supply the full eight pieces.
    return std::unexpected(fail);
  }
  return address;
}

// One part of an IPv4 address; values above 2^32 saturate, which is failure for every caller.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix selects the base: "0x10" is 16, "010" is 8, and a lone "0" stays decimal. A bare
  // "0x" leaves no digits and counts as 0.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : in) {
    int c = static_cast<unsigned char>(ch);
    unsigned d;
    if (radix == 16 && is_ascii_hex(c)) d = static_cast<unsigned>(hex_digit_value(c));
    else if (radix == 10 && is_ascii_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7') d = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    // The cap stops long digit strings from wrapping round to a small, valid-looking number. From
    // 2^33, multiplying by 16 still fits in 64 bits.
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 33);
  }
  return value;
}

// Returns at least one part, so back() may be used on the result: an empty string gives one empty
// part and "a." gives "a" and an empty part. The parts are views into s and need its storage to
// live on.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Decides whether a host must be an IPv4 address; if so, a parse failure rejects the host instead
// of falling back to a domain. One trailing dot is ignored.
bool ends_in_a_number(std::string_view in) {
  auto parts = split(in, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // Catches digits that are no valid number, such as "09", where the leading zero selects octal.
  // The call below adds hex forms such as "0x1f".
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts; the last one fills the bytes the others leave over. "1.2" gives 2 +
// (1 << 24), which is 1.0.0.2.
std::expected<std::uint32_t, UrlError> parse_ipv4(std::string_view in) {
  const UrlError fail{UrlErrorKind::InvalidIpv4Address};
  auto parts = split(in, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(fail);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::unexpected(fail);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(fail);
  // With n parts the last may use 5 - n bytes: below 2^32 for one part, below 256 for four. The
  // shift needs the 64-bit constant, since it can reach 32.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::unexpected(fail);
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// UTS #46 ToASCII as the URL rules ask for it (non-transitional, no STD3 rules, no hyphen or DNS length
// checks). Labels that are plain ASCII and not A-labels only need lower-casing; only the others go through
// libidn2, so its DNS length and hyphen limits do not refuse long or hyphenated ASCII names.
std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
  std::string out;
  bool first = true;
  for (auto label : split(domain, '.')) {
    if (!first) out += '.';
    first = false;
    bool ascii = std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A label that already starts with "xn--" is sent through libidn2 even though it is ASCII, so
    // that its encoded form gets checked.
    if (ascii && !starts_with_ignore_ascii_case(label, "xn--")) {
      out += ascii_lowercase(label);
      continue;
    }
    // The library takes a C string and would stop at an embedded NUL, converting just the front of
    // the label.
    if (label.find('\0') != std::string_view::npos) return std::unexpected(UrlError{UrlErrorKind::InvalidDomainCharacter});
    std::string z(label);
    char* converted = nullptr;
    int rc = idn2_to_ascii_8z(z.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    // Takes ownership before the result is tested, so the early error return frees the string too.
    std::unique_ptr<char, decltype(&idn2_free)> guard(converted, &idn2_free);
    if (rc != IDN2_OK || converted == nullptr) return std::unexpected(UrlError{UrlErrorKind::IdnaError});
    out += converted;
  }
  // Covers an empty input as well, which splits into one empty label.
  if (out.empty()) return std::unexpected(UrlError{UrlErrorKind::IdnaError});
  // Runs on the converted text, after percent-decoding, so an escaped delimiter is caught: "a%2Fb"
  // arrives as "a/b" and is refused.
  for (char c : out)
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c)))
      return std::unexpected(UrlError{UrlErrorKind::InvalidDomainCharacter});
  return out;
}

// is_opaque is set for schemes that are not special. Their hosts keep their case and escapes, and
// a dotted number stays plain text; a bracketed host is parsed as IPv6 under either kind of
// scheme.
std::expected<Host, UrlError> parse_host(std::string_view in, bool is_opaque) {
  Host host;
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return std::unexpected(UrlError{UrlErrorKind::InvalidIpv6Address});
    auto a = parse_ipv6(in.substr(1, in.size() - 2));
    if (!a) return std::unexpected(a.error());
    host.kind = HostKind::Ipv6;
    host.ipv6 = *a;
    host.text = serialize_ipv6(*a);
    return host;
  }
  // The forbidden characters are tested before encoding. '%' is not among them, so escapes are
  // allowed and kept.
  if (is_opaque) {
    for (char c : in)
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c)))
        return std::unexpected(UrlError{UrlErrorKind::InvalidDomainCharacter});
    host.text = percent_encode(in, EncodeSet::C0Control);
    host.kind = host.text.empty() ? HostKind::Empty : HostKind::Opaque;
    return host;
  }
  std::string domain = percent_decode(in);
  // Decoding a malformed host would give U+FFFD, which IDNA never accepts, so refusing malformed input up front
  // gives the same outcome without handing it to libidn2.
  if (!is_valid_utf8(domain)) return std::unexpected(UrlError{UrlErrorKind::IdnaError});
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    host.kind = HostKind::Ipv4;
    host.ipv4 = *v4;
    host.text = serialize_ipv4(*v4);
    return host;
  }
  host.kind = HostKind::Domain;
  host.text = std::move(*ascii);
  return host;
}

}  // namespace

// ---- The parser -------------------------------------------------------------------------------------

class UrlParser {
 public:
  // Keeps its own cleaned copy of the input, but just a pointer to the base, which may be null and
  // must otherwise outlive the call to run().
  UrlParser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    in_.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
      if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') in_ += input[i];
  }

  // Call once per parser: it moves the finished Url out and does not reset the working state.
  std::expected<Url, UrlError> run();

 private:
  enum class State {
    SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative, RelativeSlash,
    SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File, FileSlash,
    FileHost, PathStart, Path, OpaquePath, Query, Fragment,
  };

  // The unsigned cast keeps byte 0xFF from turning into -1 and looking like the end of input.
  int at(std::size_t i) const { return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof; }
  std::string_view remaining_from(std::size_t i) const {
    return i < in_.size() ? std::string_view(in_).substr(i) : std::string_view{};
  }
  // Sets the scheme and its special flag together, because many states choose their delimiters by
  // that flag.
  void set_scheme(std::string s) {
    url_.scheme_ = std::move(s);
    url_.special_ = is_special_scheme(url_.scheme_);
  }
  void set_host(Host h) {
    url_.host_kind_ = h.kind;
    url_.host_ = std::move(h.text);
    url_.ipv4_ = h.ipv4;
    url_.ipv6_ = h.ipv6;
  }
  // This and the two copy helpers below require a base; the states that call them are entered, or
  // the call is made, after a check for one.
  void copy_host_from_base() {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.ipv4_ = base_->ipv4_;
    url_.ipv6_ = base_->ipv6_;
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    copy_host_from_base();
    url_.port_ = base_->port_;
  }
  // The pieces come without slashes: "/a/b/" gives "a", "b" and an empty last segment, which run()
  // turns back into the same path.
  void copy_path_from_base() {
    path_.clear();
    for (auto seg : base_->path_segments()) path_.emplace_back(seg);
  }
  void shorten_path() {
    if (url_.scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) return;
    if (!path_.empty()) path_.pop_back();
  }

  std::string in_;
  const Url* base_;
  Url url_;
  // Segments already encoded but without slashes; used when the path is not opaque.
  std::vector<std::string> path_;
  std::string opaque_path_;
};

// Each round handles one byte in one state. Setting `state` hands over to the next byte, and
// adding --p makes the new state read the same byte again. Errors return at once, so a partly
// filled Url does not leave the parser.
std::expected<Url, UrlError> UrlParser::run() {
  State state = State::SchemeStart;
  // Text of the current token. A state that finishes a token must clear it before leaving, or the
  // text leaks into the next one; the drive-letter case in FileHost relies on exactly that.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const std::size_t n = in_.size();

  // `p` runs one past the end so that every state sees the end of input; states that re-read the
  // current character step back first. Using a signed index keeps "step back from 0" well defined.
  for (std::ptrdiff_t p = 0; p <= static_cast<std::ptrdiff_t>(n); ++p) {
    const auto up = static_cast<std::size_t>(p);
    const int c = at(up);
    // Read before the state runs, so a state that sets the scheme itself has to look at
    // url_.special_ afterwards.
    const bool special = url_.special_;
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(c)) {
          buffer += ascii_lower(static_cast<char>(c));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url_.scheme_ == "file") {
            state = State::File;
          } else if (url_.special_ && base_ && base_->scheme_ == url_.scheme_) {
            // With a matching special scheme the text may still be relative: "http:x" against an
            // http base resolves like "x".
            state = State::SpecialRelativeOrAuthority;
          } else if (url_.special_) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(up + 1) == '/') {
            state = State::PathOrAuthority;
            // Skips the slash just seen, so the next state looks at the character after it.
            ++p;
          } else {
            url_.opaque_path_ = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          state = State::NoScheme;
          // What looked like a scheme was none, as in "a/b". The loop increment turns -1 into 0
          // and reading starts over from the first byte.
          p = -1;
        }
        break;

      case State::NoScheme:
        if (!base_) return std::unexpected(UrlError{UrlErrorKind::RelativeUrlWithoutBase});
        // A base with an opaque path has no segments to resolve against, so just a fragment may be
        // changed on it.
        if (base_->opaque_path_ && c != '#')
          return std::unexpected(UrlError{UrlErrorKind::RelativeUrlWithCannotBeABaseBase});
        if (base_->opaque_path_) {
          set_scheme(base_->scheme_);
          url_.opaque_path_ = true;
          opaque_path_ = base_->path_;
          url_.query_ = base_->query_;
          // The Fragment and Query states write through the optional, so it must hold a string
          // before they are entered. The same assignment precedes the other switches to them.
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (base_->scheme_ != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && at(up + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        set_scheme(base_->scheme_);
        if (c == '/' || (url_.special_ && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          copy_authority_from_base();
          copy_path_from_base();
          // Empty input ends here and keeps the base's path and query but not its fragment. A new
          // query replaces the old one, and a new path drops it.
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // Drops the base's last segment so that the new text replaces it: "c" against "/a/b"
            // gives "/a/c".
            shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (special && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          // A single slash keeps the base's host, credentials and port; path_ is still empty, so
          // the path starts anew.
          copy_authority_from_base();
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && at(up + 1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Extra slashes and backslashes are skipped in any number before the authority begins.
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char ch : buffer) {
            // The first colon separates user name and password. Later ones are part of the
            // password and get encoded; the flag survives further '@' signs for that reason.
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_append(password_token_seen ? url_.password_ : url_.username_,
                                  static_cast<unsigned char>(ch), EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // Credentials need a host after them, under special and other schemes alike.
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError{UrlErrorKind::EmptyHost});
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError{UrlErrorKind::EmptyHost});
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::unexpected(UrlError{UrlErrorKind::EmptyHost});
          auto host = parse_host(buffer, !special);
          if (!host) return std::unexpected(host.error());
          set_host(std::move(*host));
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::Port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // A colon without digits is accepted and leaves the port unset.
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              // Tested inside the loop so that a long digit string fails before the 32-bit value
              // can wrap. Leading zeros do no harm.
              if (port > 65535) return std::unexpected(UrlError{UrlErrorKind::InvalidPort});
            }
            auto def = default_port_for_scheme(url_.scheme_);
            if (def && *def == port) url_.port_.reset();
            else url_.port_ = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(UrlError{UrlErrorKind::InvalidPort});
        }
        break;

      case State::File:
        // Needed because this state is also reached from NoScheme, where the input had no scheme
        // of its own.
        set_scheme("file");
        set_host(Host{HostKind::Empty, {}, 0, {}});
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base_ && base_->scheme_ == "file") {
          copy_host_from_base();
          copy_path_from_base();
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          } else if (c != kEof) {
            url_.query_.reset();
            if (!starts_with_windows_drive_letter(remaining_from(up))) shorten_path();
            else path_.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          if (base_ && base_->scheme_ == "file") {
            copy_host_from_base();
            auto base_segments = base_->path_segments();
            if (!starts_with_windows_drive_letter(remaining_from(up)) && !base_segments.empty() &&
                is_normalized_windows_drive_letter(base_segments[0]))
              path_.emplace_back(base_segments[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          // Hands the delimiter back to the following state in each of the three cases below.
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            set_host(Host{HostKind::Empty, {}, 0, {}});
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, !special);
            if (!host) return std::unexpected(host.error());
            if (host->text == "localhost") host = Host{HostKind::Empty, {}, 0, {}};
            set_host(std::move(*host));
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // Dot segments are resolved as they are met. When one ends the path, an empty segment is
          // added to keep the trailing slash: "/a/b/.." removes "b" and gives "/a/".
          if (is_double_dot(buffer)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            path_.emplace_back();
          } else if (!is_single_dot(buffer)) {
            // Just the first segment of a file path can be a drive letter, and its '|' is
            // normalised here so that later checks need to know one spelling.
            if (url_.scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            path_.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url_.query_ = std::string();
            state = State::Query;
          } else if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          // Encoding while collecting means the stored segments need no further treatment.
          percent_encode_append(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;

      case State::OpaquePath:
        if (c == '?') {
          url_.query_ = std::string();
          state = State::Query;
        } else if (c == '#') {
          url_.fragment_ = std::string();
          state = State::Fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded so that it survives re-serialisation.
          int next = at(up + 1);
          opaque_path_ += (next == '?' || next == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode_append(opaque_path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;

      case State::Query:
        // The query is kept raw until its end, then encoded in one go; special schemes also encode
        // the apostrophe, as "%27".
        if (c == '#' || c == kEof) {
          *url_.query_ += percent_encode(buffer, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url_.fragment_ = std::string();
            state = State::Fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::Fragment:
        // A further '#' is ordinary text here and is not encoded.
        if (c != kEof) percent_encode_append(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
  }

  if (url_.opaque_path_) {
    url_.path_ = std::move(opaque_path_);
  } else {
    url_.path_.clear();
    // A slash goes before each segment, so "a" and an empty segment give "/a/". No segments give
    // an empty path.
    for (const auto& seg : path_) {
      url_.path_ += '/';
      url_.path_ += seg;
    }
  }
  // Must come after path_ is final, since href_ is built from it.
  url_.serialize();
  return std::move(url_);
}

// ---- Url ------------------------------------------------------------------------------------------

std::expected<Url, UrlError> Url::parse(std::string_view input, const Url* base) {
  // Tested before the parser makes its copy. The limit applies to the raw input, including spaces
  // and newlines that would be stripped.
  if (input.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(UrlError{UrlErrorKind::Overflow});
  return UrlParser(input, base).run();
}

// Rebuilds href_ from scratch. The parts are already encoded and are joined as they are, so this
// has to run again whenever one of them changes.
void Url::serialize() {
  href_ = scheme_;
  href_ += ':';
  if (host_kind_ != HostKind::None) {
    href_ += "//";
    if (has_credentials()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without this, a path starting with an empty segment would read back as an authority.
    href_ += "/.";
  }
  href_ += path_;
  // Tests presence, not content, so "a?" keeps its question mark; the fragment is treated
  // likewise.
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::optional<std::string_view> Url::host() const noexcept {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return std::string_view(host_);
}

std::optional<std::uint32_t> Url::ipv4() const noexcept {
  if (host_kind_ != HostKind::Ipv4) return std::nullopt;
  return ipv4_;
}

std::optional<Ipv6Address> Url::ipv6() const noexcept {
  if (host_kind_ != HostKind::Ipv6) return std::nullopt;
  return ipv6_;
}

// The parser drops default ports, so an unset port may mean that the scheme's own applies. The
// result is empty for schemes without a known default.
std::optional<std::uint16_t> Url::port_or_known_default() const noexcept {
  if (port_) return port_;
  return default_port_for_scheme(scheme_);
}

// Views into path_, with the leading slash left out: "/" gives one empty segment, while an opaque
// or empty path gives none.
std::vector<std::string_view> Url::path_segments() const {
  if (opaque_path_ || path_.empty()) return {};
  return split(std::string_view(path_).substr(1), '/');
}

std::optional<std::string_view> Url::query() const noexcept {
  if (!query_) return std::nullopt;
  return std::string_view(*query_);
}

// Unlike query(), this does not tell an empty query from a missing one; hash() does the same for
// fragments.
std::string Url::search() const { return query_ && !query_->empty() ? "?" + *query_ : std::string(); }

std::optional<std::string_view> Url::fragment() const noexcept {
  if (!fragment_) return std::nullopt;
  return std::string_view(*fragment_);
}

std::string Url::hash() const { return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string(); }

// "file" is missing although it is a special scheme; its origin is reported as "null".
bool Url::has_tuple_origin() const noexcept {
  return scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" || scheme_ == "ftp";
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the URL in its path when that is an http(s) URL.
    auto inner = Url::parse(path_);
    // The inner scheme is limited to http and https, so the nested call cannot reach the blob
    // branch again.
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!has_tuple_origin()) return "null";
  std::string out = scheme_ + "://" + host_;
  // A port appears just when it differs from the default, so origins can be compared as strings.
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

// Compares exactly, so the scheme must be in lower case, as the parser stores it.
std::optional<std::uint16_t> default_port_for_scheme(std::string_view scheme) noexcept {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// "file" counts as special but has no default port above, so the two lists are not
// interchangeable.
bool is_special_scheme(std::string_view scheme) noexcept {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

}  // namespace base
