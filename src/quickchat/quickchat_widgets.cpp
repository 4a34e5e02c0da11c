/*
 * Checks the layout and address of a Quick Chat widget and derives the label of its view.
 * read_widget_layout settles which fields are present and their types, and leaves the values to
 * validate_widget_layout, which ends by handing the address to validate_widget_url. The parsed URL
 * that comes out is the form widget_belongs_to_surface and same_widget_document compare. A refused
 * layout or address gets one of the fixed sentences below, chosen by the first test that fails. No
 * state is kept between calls.
 */
#include "quickchat/quickchat_widgets.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <base/encoding.hpp>
#include <base/text.hpp>

#include "connection/reply_records.hpp"

namespace quickchat_widgets {
namespace {

namespace bj = base::json;

constexpr std::array<std::string_view, 8> kLayoutFields{"key", "url", "sandbox", "x", "y", "width", "height",
                                                        "visible"};
constexpr bj::RecordShape kLayoutShape{"struct QuickChatWidgetLayout", kLayoutFields};

constexpr std::string_view kKeyInvalid = "Quick Chat widget key is invalid.";
constexpr std::string_view kSandboxInvalid = "Quick Chat widget sandbox is invalid.";
constexpr std::string_view kBoundsInvalid = "Quick Chat widget bounds are invalid.";
constexpr std::string_view kTooLong = "Quick Chat widget URL is too long.";
constexpr std::string_view kUrlInvalid = "Quick Chat widget URL is invalid.";
constexpr std::string_view kNotSecure = "Quick Chat widget URL is not a secure HTTP capability URL.";
constexpr std::string_view kInvalidPath = "Quick Chat widget URL has an invalid path.";
constexpr std::string_view kInvalidEncoding = "Quick Chat widget URL has invalid encoding.";
constexpr std::string_view kUnsafePath = "Quick Chat widget URL has an unsafe path.";
constexpr std::string_view kNoCapability = "Quick Chat widget URL is missing its capability scope.";
constexpr std::string_view kOutsideDocuments = "Quick Chat widget URL is outside the Canvas document scope.";

// Counted in bytes, so a key with multi-byte characters reaches the limit before 256 characters.
constexpr std::size_t kMaxKeyBytes = 256;
// Compared with the address before trimming, so surrounding white space counts towards it.
constexpr std::size_t kMaxUrlBytes = 4096;
// The last pass has to find nothing left to decode, so eight passes accept at most seven layers of
// encoding.
constexpr int kMaxDecodePasses = 8;

std::unexpected<std::string> fail(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

// Decides where plain http is acceptable: "localhost", a name ending in ".localhost", an IPv4
// address starting with 127, or the IPv6 address ::1.
bool is_loopback_host(const base::Url& url) {
  auto host = url.host();
  if (!host) return false;
  std::string_view text = *host;
  // The brackets are dropped for the name comparison only; ipv6() reads the address from the URL
  // itself.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  const std::string lower = base::ascii_lowercase(text);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  if (auto v4 = url.ipv4()) return (*v4 >> 24) == 127;
  if (auto v6 = url.ipv6()) return *v6 == base::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

// One pass: every "%" must start exactly two hex digits; the bytes must stay UTF-8.
std::optional<std::string> decode_pass(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out.push_back(piece[i]);
      continue;
    }
    // Two more characters must follow the percent sign, so a piece ending in "%4" is refused
    // before it is read past its end.
    if (i + 2 >= piece.size()) return std::nullopt;
    const int high = base::hex_digit_value(static_cast<unsigned char>(piece[i + 1]));
    const int low = base::hex_digit_value(static_cast<unsigned char>(piece[i + 2]));
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  // Tested on the whole output because one character may span several escapes: "%C3%A9" is valid
  // together, while neither byte is valid alone.
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Decodes until a pass changes nothing; a piece still changing after the last allowed pass is refused, so layered
// encodings cannot smuggle a separator past the checks.
std::optional<std::string> decode_piece(std::string_view piece) {
  std::string current(piece);
  for (int pass = 0; pass < kMaxDecodePasses; ++pass) {
    auto next = decode_pass(current);
    if (!next) return std::nullopt;
    // "%252e" becomes "%2e", then ".", and the third pass returns it unchanged. "%25" becomes a
    // bare "%", which the next pass refuses.
    if (*next == current) return current;
    current = std::move(*next);
  }
  return std::nullopt;
}

bool finite_all(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

std::expected<QuickChatWidgetLayout, std::string> read_widget_layout(const nlohmann::json& value) {
  return gateway_ws::read_record<QuickChatWidgetLayout>(
      value, kLayoutShape, [](gateway_ws::RecordFields& f, QuickChatWidgetLayout& r) {
        // The names and their order follow kLayoutFields and the struct; change all three
        // together.
        f.required("key", r.key);
        f.required("url", r.url);
        f.required("sandbox", r.sandbox);
        f.required("x", r.x);
        f.required("y", r.y);
        f.required("width", r.width);
        f.required("height", r.height);
        f.required("visible", r.visible);
      });
}

std::expected<base::Url, std::string> validate_widget_layout(const QuickChatWidgetLayout& layout) {
  if (base::trim_white_space(layout.key).empty() || layout.key.size() > kMaxKeyBytes) return fail(kKeyInvalid);
  if (layout.sandbox != "strict" && layout.sandbox != "scripts") return fail(kSandboxInvalid);
  const auto& l = layout;
  // With a height of 160, y can reach 401, and the minimum width of 1 keeps x at 640 or below. The
  // height may differ from 160 by half a unit, which leaves room for fractional layout values.
  const bool bounds = finite_all({l.x, l.y, l.width, l.height}) && l.x >= 0 && l.y >= 0 && l.width >= 1 &&
                      l.x + l.width <= 641 && l.y + l.height <= 561 && std::fabs(l.height - 160) <= 0.5;
  if (!bounds) return fail(kBoundsInvalid);
  return validate_widget_url(layout.url);
}

std::expected<base::Url, std::string> validate_widget_url(std::string_view address) {
  if (address.size() > kMaxUrlBytes) return fail(kTooLong);
  auto parsed = base::Url::parse(base::trim_white_space(address));
  if (!parsed) return fail(kUrlInvalid);
  const base::Url& url = *parsed;
  const bool secure = url.scheme() == "https" || (url.scheme() == "http" && is_loopback_host(url));
  if (!secure) return fail(kNotSecure);
  if (has_url_userinfo(url.href()) || !url.host() || url.host()->empty()) return fail(kNotSecure);

  const std::string& path = url.pathname();
  if (path.empty() || path.front() != '/') return fail(kInvalidPath);
  std::vector<std::string_view> raw;
  // Splits after the leading slash: "/a/b" gives "a" and "b", "/a/" gives "a" and an empty piece,
  // and "/" gives one empty piece. The next loop refuses empty pieces, so a trailing slash is
  // refused too.
  for (std::size_t start = 1;;) {
    const std::size_t slash = path.find('/', start);
    raw.push_back(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (auto piece : raw) {
    if (piece.empty()) return fail(kInvalidPath);
  }
  std::vector<std::string> pieces;
  for (auto piece : raw) {
    auto decoded = decode_piece(piece);
    if (!decoded) return fail(kInvalidEncoding);
    // Tested after decoding, because "%2F" or "%2e%2e" shows its effect on the path structure only
    // then. The position checks below rely on one piece being one path segment.
    if (*decoded == "." || *decoded == ".." || decoded->find('/') != std::string::npos ||
        decoded->find('\\') != std::string::npos) {
      return fail(kUnsafePath);
    }
    pieces.push_back(std::move(*decoded));
  }

  // The loop runs on after a match, so the last "__tarnwick__", "cap" pair sets the scope and the
  // positions below count from it.
  std::optional<std::size_t> scope;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i] == "__tarnwick__" && pieces[i + 1] == "cap") scope = i;
  }
  if (!scope) return fail(kNoCapability);
  const std::size_t i = *scope;
  // Eight pieces are the pair, the capability, three fixed names and at least two more, as in
  // "/__tarnwick__/cap/abc/__tarnwick__/canvas/documents/d1/index.html". The size test must stay
  // first, since it guards the indexing after it.
  const bool inside = pieces.size() >= i + 8 && !pieces[i + 2].empty() && pieces[i + 3] == "__tarnwick__" &&
                      pieces[i + 4] == "canvas" && pieces[i + 5] == "documents";
  if (!inside) return fail(kOutsideDocuments);
  // The URL goes back with its path still encoded; the decoded pieces served the checks only.
  return url;
}

bool has_url_userinfo(std::string_view text) {
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  return rest.substr(0, authority_end).find('@') != std::string_view::npos;
}

bool widget_belongs_to_surface(const base::Url& widget, std::string_view surface_text) {
  auto surface = base::Url::parse(surface_text);
  if (!surface) return false;
  if (has_url_userinfo(surface->href()) || surface->query() || surface->fragment()) return false;
  // An opaque origin equals only itself, never the origin of another parsed address.
  if (!surface->has_tuple_origin() || !widget.has_tuple_origin()) return false;
  if (surface->scheme() != widget.scheme() || surface->host() != widget.host() ||
      surface->port_or_known_default() != widget.port_or_known_default()) {
    return false;
  }
  // Trailing slashes go first so that the join has exactly one: "/base/" becomes "/base", and "/"
  // becomes empty.
  std::string prefix = surface->pathname();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps a sibling folder such as "documents-old" from matching.
  prefix += "/__tarnwick__/canvas/documents/";
  return widget.pathname().starts_with(prefix);
}

bool same_widget_document(const base::Url& candidate, const base::Url& widget) {
  // User information needs its own test, since none of the compared parts would reveal it.
  return candidate.scheme() == widget.scheme() && !has_url_userinfo(candidate.href()) &&
         candidate.host() == widget.host() && candidate.port_or_known_default() == widget.port_or_known_default() &&
         candidate.pathname() == widget.pathname() && candidate.query() == widget.query();
}

std::string widget_view_label(const QuickChatWidgetLayout& layout, std::uint64_t gateway_generation) {
  std::string input = std::to_string(gateway_generation);
  // The zero bytes keep neighbouring fields apart: generation 1 with key "2x" and generation 12
  // with key "x" would otherwise give the same input.
  input.push_back('\0');
  input += layout.key;
  input.push_back('\0');
  input += layout.url;
  input.push_back('\0');
  input += layout.sandbox;
  const auto digest = base::sha256(std::string_view(input));
  // Position, size and visibility are not part of the input, so moving or hiding a widget keeps
  // its label.
  return "quickchat-widget-" + base::hex_encode(base::ByteView(digest.data(), 8));
}

}  // namespace quickchat_widgets
