// Parses arbitrary bytes as a URL, alone and against a fixed base; whatever parses must serialise to a
// text that parses back to the same serialisation, with the same host kind.
#include "base/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

void check_round_trip(const base::Url& url) {
  auto again = base::Url::parse(url.href());
  if (!again) {
    std::fprintf(stderr, "href \"%s\" does not parse again: %s\n", url.href().c_str(),
                 std::string(again.error().message()).c_str());
    std::abort();
  }
  if (again->href() != url.href() || again->host_kind() != url.host_kind() ||
      again->pathname() != url.pathname() || again->origin() != url.origin()) {
    std::fprintf(stderr, "href \"%s\" re-serialises as \"%s\"\n", url.href().c_str(), again->href().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = base::Url::parse(input)) check_round_trip(*url);

  static const auto bases = [] {
    std::array<base::Url, 3> b{*base::Url::parse("http://user:pass@example.com:8080/a/b/c?q#f"),
                               *base::Url::parse("file:///C:/dir/file"), *base::Url::parse("ormel://pair/x/y")};
    return b;
  }();
  for (const auto& b : bases)
    if (auto url = base::Url::parse(input, b)) check_round_trip(*url);
  return 0;
}
