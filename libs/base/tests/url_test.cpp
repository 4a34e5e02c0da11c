#include "base/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using base::HostKind;
using base::Url;
using base::UrlErrorKind;

struct HrefCase {
  const char* input;
  const char* base;  // nullptr: no base
  const char* href;
};

std::string describe(const HrefCase& c) {
  return std::string("input \"") + c.input + "\" base \"" + (c.base ? c.base : "(none)") + "\"";
}

std::expected<Url, base::UrlError> parse_with(const char* input, const char* base_text) {
  if (base_text == nullptr) return Url::parse(input);
  auto b = Url::parse(base_text);
  EXPECT_TRUE(b.has_value()) << "base \"" << base_text << "\" must parse";
  if (!b) return std::unexpected(b.error());
  return Url::parse(input, *b);
}

void check_hrefs(const std::vector<HrefCase>& cases) {
  for (const auto& c : cases) {
    auto url = parse_with(c.input, c.base);
    ASSERT_TRUE(url.has_value()) << describe(c) << " failed with \"" << url.error().message() << "\"";
    EXPECT_EQ(url->href(), c.href) << describe(c);
    // A serialisation reads back as itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << "re-parsing \"" << url->href() << "\"";
    EXPECT_EQ(again->href(), url->href()) << describe(c);
  }
}

TEST(UrlParse, SchemeAndHostCaseFoldingAndDefaultPorts) {
  check_hrefs({
      {"HTTP://EXAMPLE.COM", nullptr, "http://example.com/"},
      {"HtTpS://Example.Org/Path/", nullptr, "https://example.org/Path/"},
      {"http://example.com:80/", nullptr, "http://example.com/"},
      {"https://example.com:443/x", nullptr, "https://example.com/x"},
      {"ws://example.com:80", nullptr, "ws://example.com/"},
      {"wss://example.com:443/", nullptr, "wss://example.com/"},
      {"ftp://example.com:21/", nullptr, "ftp://example.com/"},
      {"http://example.com:443/", nullptr, "http://example.com:443/"},
      {"https://example.com:80/", nullptr, "https://example.com:80/"},
      {"wss://example.com:80/", nullptr, "wss://example.com:80/"},
      {"http://example.com:0080/", nullptr, "http://example.com/"},
      {"http://example.com:/", nullptr, "http://example.com/"},
      {"http://example.com:65535", nullptr, "http://example.com:65535/"},
      {"http://example.com:0", nullptr, "http://example.com:0/"},
      {"foo://example.com:80/", nullptr, "foo://example.com:80/"},
      {"FOO://Example.COM/", nullptr, "foo://Example.COM/"},
  });
}

TEST(UrlParse, Ipv4Forms) {
  check_hrefs({
      {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
      {"http://127.1/", nullptr, "http://127.0.0.1/"},
      {"http://2130706433/", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1/", nullptr, "http://127.0.0.1/"},
      {"http://0x7F000001/", nullptr, "http://127.0.0.1/"},
      {"http://0X7f.0.0.0x1/", nullptr, "http://127.0.0.1/"},
      {"http://192.168.257/", nullptr, "http://192.168.1.1/"},
      {"http://1.0x100/", nullptr, "http://1.0.1.0/"},
      {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
      {"http://0/", nullptr, "http://0.0.0.0/"},
      {"http://0x/", nullptr, "http://0.0.0.0/"},
      {"http://00000000000000000001/", nullptr, "http://0.0.0.1/"},
      {"http://4294967295/", nullptr, "http://255.255.255.255/"},
      {"http://%30%78%37%66.1/", nullptr, "http://127.0.0.1/"},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", nullptr, "http://127.0.0.1/"},  // full-width digits
      {"ws://127.0.0.1:18789", nullptr, "ws://127.0.0.1:18789/"},
      // Not ending in a number: a domain.
      {"http://1.2.3.4.5.foo/", nullptr, "http://1.2.3.4.5.foo/"},
      {"http://09.foo/", nullptr, "http://09.foo/"},
      {"http://0x1.0x2.foo/", nullptr, "http://0x1.0x2.foo/"},
      {"http://1.2.3.0xg/", nullptr, "http://1.2.3.0xg/"},
      // Non-special schemes keep the text as an opaque host.
      {"foo://1.2.3.4.5/", nullptr, "foo://1.2.3.4.5/"},
      {"foo://0x7f.1/", nullptr, "foo://0x7f.1/"},
  });
}

TEST(UrlParse, Ipv6CompressionAndEmbeddedIpv4) {
  check_hrefs({
      {"http://[::1]/", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]/", nullptr, "http://[::1]/"},
      {"http://[::]/", nullptr, "http://[::]/"},
      {"http://[1::]/", nullptr, "http://[1::]/"},
      {"http://[2001:DB8::0:0:1]/", nullptr, "http://[2001:db8::1]/"},
      {"http://[2001:0db8:0000:0000:0000:ff00:0042:8329]/", nullptr, "http://[2001:db8::ff00:42:8329]/"},
      // Equal runs: the first is compressed.
      {"http://[1:0:0:2::3:0]/", nullptr, "http://[1::2:0:0:3:0]/"},
      {"http://[0::0:1:0:0:0:1]/", nullptr, "http://[::1:0:0:0:1]/"},
      // The longest run wins even when it comes later.
      {"http://[1:0:2:0:0:0:3:4]/", nullptr, "http://[1:0:2::3:4]/"},
      // A single zero piece is never compressed.
      {"http://[1:0:1:0:1:0:1:0]/", nullptr, "http://[1:0:1:0:1:0:1:0]/"},
      {"http://[1:2:3:4:5:6:7::]/", nullptr, "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::ffff:192.168.0.2]/", nullptr, "http://[::ffff:c0a8:2]/"},
      {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
      {"http://[0:0:0:0:0:0:13.1.68.3]/", nullptr, "http://[::d01:4403]/"},
      {"http://[::1]:8080/x", nullptr, "http://[::1]:8080/x"},
      {"http://[::1]:80/x", nullptr, "http://[::1]/x"},
      {"foo://[::1]/", nullptr, "foo://[::1]/"},
      {"ws://[fd12:3456::1]", nullptr, "ws://[fd12:3456::1]/"},
  });
}

TEST(UrlParse, PercentEncodedAndInternationalHosts) {
  check_hrefs({
      {"http://ex%41mple.com/", nullptr, "http://example.com/"},
      {"http://%65xample.com", nullptr, "http://example.com/"},
      {"http://b%C3%BCcher.de/", nullptr, "http://xn--bcher-kva.de/"},
      {"http://b\xC3\xBC" "cher.de/", nullptr, "http://xn--bcher-kva.de/"},
      {"http://B\xC3\x9C" "CHER.de", nullptr, "http://xn--bcher-kva.de/"},
      {"http://xn--bcher-kva.de/", nullptr, "http://xn--bcher-kva.de/"},
      {"http://XN--BCHER-KVA.DE/", nullptr, "http://xn--bcher-kva.de/"},
      {"http://fa\xC3\x9F.de/", nullptr, "http://xn--fa-hia.de/"},  // ß kept (non-transitional)
      {"http://\xEF\xBC\xA5\xEF\xBC\xB8.com/", nullptr, "http://ex.com/"},  // full-width letters
      {"http://a\xE3\x80\x82" "b/", nullptr, "http://a.b/"},  // ideographic full stop
      {"http://a\xC2\xAD" "b.com/", nullptr, "http://ab.com/"},  // soft hyphen is ignored
      {"http://a_b.com/", nullptr, "http://a_b.com/"},
      {"http://ab--c.com/", nullptr, "http://ab--c.com/"},
      {"http://-x.com/", nullptr, "http://-x.com/"},
      {"http://example.com./", nullptr, "http://example.com./"},
      {"http://a..b/", nullptr, "http://a..b/"},
      // No DNS length limit on labels.
      {"http://AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.com/", nullptr,
       "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"},
      // Opaque hosts are percent-encoded, not mapped.
      {"foo://b\xC3\xBC" "cher.de/", nullptr, "foo://b%C3%BCcher.de/"},
      {"foo://a%b/", nullptr, "foo://a%b/"},
      {"foo://Ex%41mple/", nullptr, "foo://Ex%41mple/"},
  });
}

TEST(UrlParse, Userinfo) {
  check_hrefs({
      {"http://user:pass@host/", nullptr, "http://user:pass@host/"},
      {"http://user@host/", nullptr, "http://user@host/"},
      {"http://:pass@host/", nullptr, "http://:pass@host/"},
      {"http://user:@host/", nullptr, "http://user@host/"},
      {"http://@host/", nullptr, "http://host/"},
      {"http://:@host/", nullptr, "http://host/"},
      {"http://a@b@host/", nullptr, "http://a%40b@host/"},
      {"http://us er:p@ss:w@host/", nullptr, "http://us%20er:p%40ss%3Aw@host/"},
      {"http://a;b=c[d]|e@host/", nullptr, "http://a%3Bb%3Dc%5Bd%5D%7Ce@host/"},
      {"http://\xC3\xBC:\xC3\x9F@host/", nullptr, "http://%C3%BC:%C3%9F@host/"},
      {"http://a%20b:c%3A@host/", nullptr, "http://a%20b:c%3A@host/"},
      {"http://user:pass@host:8080/p", nullptr, "http://user:pass@host:8080/p"},
      {"foo://user:pass@host/", nullptr, "foo://user:pass@host/"},
  });
}

TEST(UrlParse, DotSegmentsAndBackslashes) {
  check_hrefs({
      {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
      {"http://h/a/b/..", nullptr, "http://h/a/"},
      {"http://h/a/b/.", nullptr, "http://h/a/b/"},
      {"http://h/../../x", nullptr, "http://h/x"},
      {"http://h/.", nullptr, "http://h/"},
      {"http://h/..", nullptr, "http://h/"},
      {"http://h/a/%2e/b", nullptr, "http://h/a/b"},
      {"http://h/a/%2E%2e/b", nullptr, "http://h/b"},
      {"http://h/a/b/.%2E", nullptr, "http://h/a/"},
      {"http://h/a/b/%2e.?q", nullptr, "http://h/a/?q"},
      {"http://h/a/...", nullptr, "http://h/a/..."},
      {"http://h/a/..b/%2e%2ex", nullptr, "http://h/a/..b/%2e%2ex"},
      {"http://h/a%2fb/c", nullptr, "http://h/a%2fb/c"},
      {"http://h//a//", nullptr, "http://h//a//"},
      {"http:\\\\host\\a\\b", nullptr, "http://host/a/b"},
      {"http://host/a\\..\\b", nullptr, "http://host/b"},
      {"http:/\\/host/x", nullptr, "http://host/x"},
      {"http:host/x", nullptr, "http://host/x"},
      {"http:////host///x", nullptr, "http://host///x"},
      {"foo://h/a/../b", nullptr, "foo://h/b"},
      {"foo://host/a\\b", nullptr, "foo://host/a\\b"},
      {"foo://host/a\\..\\b", nullptr, "foo://host/a\\..\\b"},
      {"foo:/a/../../b", nullptr, "foo:/b"},
  });
}

TEST(UrlParse, WhitespaceAndControlCharacters) {
  check_hrefs({
      {"  http://example.com/  ", nullptr, "http://example.com/"},
      {"\t\nhttp://ex\tam\nple.com/p\ra\tth\n", nullptr, "http://example.com/path"},
      {"\x01\x1f http://example.com/\x1f\x0b", nullptr, "http://example.com/"},
      {"ht\ttp://h/", nullptr, "http://h/"},
      {"http://h/a\x01" "b", nullptr, "http://h/a%01b"},
      {"http://h/a b", nullptr, "http://h/a%20b"},
      {"http://h/a\x7f" "b", nullptr, "http://h/a%7Fb"},
      {"http://h/\xC3\xBC", nullptr, "http://h/%C3%BC"},
      {"http://h/{a}`\"<>", nullptr, "http://h/%7Ba%7D%60%22%3C%3E"},
      {"http://h/a^b", nullptr, "http://h/a%5Eb"},
      {"http://h/!$&'()*+,;=:@[]|~", nullptr, "http://h/!$&'()*+,;=:@[]|~"},
  });
}

TEST(UrlParse, QueryAndFragment) {
  check_hrefs({
      {"http://h/p?q=1 2#f g", nullptr, "http://h/p?q=1%202#f%20g"},
      {"http://h/?'", nullptr, "http://h/?%27"},
      {"foo://h/?'", nullptr, "foo://h/?'"},
      {"http://h/?#", nullptr, "http://h/?#"},
      {"http://h/#a#b", nullptr, "http://h/#a#b"},
      {"http://h/?a?b", nullptr, "http://h/?a?b"},
      {"http://h/?a`b#a`b", nullptr, "http://h/?a`b#a%60b"},
      {"http://h/?\"<>#\"<>", nullptr, "http://h/?%22%3C%3E#%22%3C%3E"},
      {"http://h/?\xC3\xBC#\xC3\xBC", nullptr, "http://h/?%C3%BC#%C3%BC"},
      {"http://h/?a\x01" "b#c\x7f", nullptr, "http://h/?a%01b#c%7F"},
      {"http://h?x", nullptr, "http://h/?x"},
      {"http://h#x", nullptr, "http://h/#x"},
      {"http://h/?%zz%41", nullptr, "http://h/?%zz%41"},
  });
}

TEST(UrlParse, NonSpecialSchemes) {
  check_hrefs({
      {"ormel://pair?code=ABC-123", nullptr, "ormel://pair?code=ABC-123"},
      {"tw-pair://Host.Name/x", nullptr, "tw-pair://Host.Name/x"},
      {"tarnwick://dashboard", nullptr, "tarnwick://dashboard"},
      {"ORMEL:pair?code=1", nullptr, "ormel:pair?code=1"},
      {"mailto:User@Example.com", nullptr, "mailto:User@Example.com"},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
      {"about:blank", nullptr, "about:blank"},
      {"data:text/plain,a b", nullptr, "data:text/plain,a b"},
      {"data:a ?b", nullptr, "data:a%20?b"},
      {"data:a  #b", nullptr, "data:a %20#b"},
      {"sc:\x01\xC3\xBC\x7f", nullptr, "sc:%01%C3%BC%7F"},
      {"sc:\\../", nullptr, "sc:\\../"},
      {"foo:", nullptr, "foo:"},
      {"foo:/a/b", nullptr, "foo:/a/b"},
      {"foo://", nullptr, "foo://"},
      {"foo:///x", nullptr, "foo:///x"},
      {"foo://h:8080/x", nullptr, "foo://h:8080/x"},
      {"foo://h:/x", nullptr, "foo://h/x"},
      {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
      {"foo:/..//x", nullptr, "foo:/.//x"},
      {"gateway.lan:443", nullptr, "gateway.lan:443"},
      {"a+b-c.d:x", nullptr, "a+b-c.d:x"},
  });
}

TEST(UrlParse, FileUrls) {
  check_hrefs({
      {"file:///tmp/x", nullptr, "file:///tmp/x"},
      {"file:///C:/x", nullptr, "file:///C:/x"},
      {"file:c:\\foo\\bar", nullptr, "file:///c:/foo/bar"},
      {"file:///C|/x", nullptr, "file:///C:/x"},
      {"file://C:/x", nullptr, "file:///C:/x"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file://host/C|/../x", nullptr, "file://host/C:/x"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"file://host/x", nullptr, "file://host/x"},
      {"file://[::1]/x", nullptr, "file://[::1]/x"},
      {"file:/x", nullptr, "file:///x"},
      {"file:x", nullptr, "file:///x"},
      {"file:", nullptr, "file:///"},
      {"file:?q#f", nullptr, "file:///?q#f"},
      // A file host never has a port: "h:" reads as a drive letter.
      {"FILE://h:/x", nullptr, "file:///h:/x"},
  });
}

TEST(UrlParse, RelativeReferences) {
  const char* b = "http://a/b/c/d;p?q";
  check_hrefs({
      {"g:h", b, "g:h"},
      {"g", b, "http://a/b/c/g"},
      {"./g", b, "http://a/b/c/g"},
      {"g/", b, "http://a/b/c/g/"},
      {"/g", b, "http://a/g"},
      {"//g", b, "http://g/"},
      {"?y", b, "http://a/b/c/d;p?y"},
      {"g?y", b, "http://a/b/c/g?y"},
      {"#s", b, "http://a/b/c/d;p?q#s"},
      {"g#s", b, "http://a/b/c/g#s"},
      {";x", b, "http://a/b/c/;x"},
      {"", b, "http://a/b/c/d;p?q"},
      {".", b, "http://a/b/c/"},
      {"./", b, "http://a/b/c/"},
      {"..", b, "http://a/b/"},
      {"../g", b, "http://a/b/g"},
      {"../..", b, "http://a/"},
      {"../../../g", b, "http://a/g"},
      {"/./g", b, "http://a/g"},
      {"g.", b, "http://a/b/c/g."},
      {"g;x=1/../y", b, "http://a/b/c/y"},
      {"\\\\g\\x", b, "http://g/x"},
      {"\\x", b, "http://a/x"},
      {"http:g", b, "http://a/b/c/g"},
      {"HTTP:g", b, "http://a/b/c/g"},
      {"http://x/y", b, "http://x/y"},
      {"https:g", b, "https://g/"},
      {"//user@h:81/x", b, "http://user@h:81/x"},
      {"  \tg  ", b, "http://a/b/c/g"},
      {"c", "http://u:p@h:8080/a/b", "http://u:p@h:8080/a/c"},
      {"?x", "http://u:p@h:8080/a/b#f", "http://u:p@h:8080/a/b?x"},
      {"y", "ormel://pair/x", "ormel://pair/y"},
      {"?a", "ormel://pair/x", "ormel://pair/x?a"},
      {"//other/z", "ormel://pair/x", "ormel://other/z"},
      {"//u:p@other#f", "ormel://pair/x", "ormel://u:p@other#f"},
      {"\\y", "ormel://pair/x/w", "ormel://pair/x/\\y"},
      {"#frag", "mailto:a?b", "mailto:a?b#frag"},
      {"x", "ftp://f/a/", "ftp://f/a/x"},
      // File bases keep the drive letter.
      {"/x", "file:///C:/a/b", "file:///C:/x"},
      {"..\\..\\y", "file:///C:/a", "file:///C:/y"},
      {"/D:/z", "file:///C:/a", "file:///D:/z"},
      // A drive letter alone reads as a scheme.
      {"D:/z", "file:///C:/a", "d:/z"},
      {"?q", "file:///C:/a", "file:///C:/a?q"},
      {"x", "file://host/a/b", "file://host/a/x"},
      {"//h2/y", "file://host/a/b", "file://h2/y"},
  });
}

struct FailureCase {
  const char* input;
  const char* base;
  UrlErrorKind kind;
};

TEST(UrlParse, Failures) {
  const std::vector<FailureCase> cases = {
      {"", nullptr, UrlErrorKind::RelativeUrlWithoutBase},
      {"gateway.lan", nullptr, UrlErrorKind::RelativeUrlWithoutBase},
      {"//host/x", nullptr, UrlErrorKind::RelativeUrlWithoutBase},
      {"1http://h/", nullptr, UrlErrorKind::RelativeUrlWithoutBase},
      {":foo", nullptr, UrlErrorKind::RelativeUrlWithoutBase},
      {"x", "mailto:a", UrlErrorKind::RelativeUrlWithCannotBeABaseBase},
      {"?x", "about:blank", UrlErrorKind::RelativeUrlWithCannotBeABaseBase},
      {"http://", nullptr, UrlErrorKind::EmptyHost},
      {"http:///", nullptr, UrlErrorKind::EmptyHost},
      {"https://?x", nullptr, UrlErrorKind::EmptyHost},
      {"http://:80/", nullptr, UrlErrorKind::EmptyHost},
      {"http://user@/", nullptr, UrlErrorKind::EmptyHost},
      {"http://a:b@/", nullptr, UrlErrorKind::EmptyHost},
      {"http://user:pass@:80/", nullptr, UrlErrorKind::EmptyHost},
      {"foo://user@/", nullptr, UrlErrorKind::EmptyHost},
      {"http://host:65536", nullptr, UrlErrorKind::InvalidPort},
      {"http://host:99999999999999999999/", nullptr, UrlErrorKind::InvalidPort},
      {"http://host:8a", nullptr, UrlErrorKind::InvalidPort},
      {"http://host:-1", nullptr, UrlErrorKind::InvalidPort},
      {"http://host: 1/", nullptr, UrlErrorKind::InvalidPort},
      {"http://a:b/", nullptr, UrlErrorKind::InvalidPort},
      {"foo://h:x/", nullptr, UrlErrorKind::InvalidPort},
      {"http://256.0.0.0/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://192.168.0.257/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://1.2.3.4.5/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://1.2.3.4.5./", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://4294967296/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://0x100000000/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://999999999999999999999999/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://1.2.3.09/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://foo.09/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://foo.0x/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://0..0x300/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"http://1.256.1/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"file://1.2.3.4.5/", nullptr, UrlErrorKind::InvalidIpv4Address},
      {"file://h:8/x", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://[::1/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[::1]x/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[1::2::3]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[:1]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[1:]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[12345::]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[::1.2.3]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[::1.2.3.4.5]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[::1.2.3.256]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[::1.2.3.04]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[fe80::1%25eth0]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://[g::1]/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"foo://[::1/", nullptr, UrlErrorKind::InvalidIpv6Address},
      {"http://a b/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://a<b/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://a^b/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://a|b/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://ex%2fample.com/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://%zz/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://a%00b/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://a%7Fb/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://\xEF\xBC\x85" "41.com/", nullptr, UrlErrorKind::InvalidDomainCharacter},  // full-width %
      {"foo://a b/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"foo://a^b/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"foo://a<b>/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"foo://host\\a/", nullptr, UrlErrorKind::InvalidDomainCharacter},
      {"http://xn--a.de/", nullptr, UrlErrorKind::IdnaError},
      {"http://xn--/", nullptr, UrlErrorKind::IdnaError},
      {"http://%ff/", nullptr, UrlErrorKind::IdnaError},
      {"http://\xff/", nullptr, UrlErrorKind::IdnaError},
      {"http://\xC2\xAD/", nullptr, UrlErrorKind::IdnaError},
      {"http://%C2%AD/", nullptr, UrlErrorKind::IdnaError},
      {"http://a\xE2\x80\x8C" "b.de/", nullptr, UrlErrorKind::IdnaError},  // ZWNJ outside its context
  };
  for (const auto& c : cases) {
    auto url = parse_with(c.input, c.base);
    ASSERT_FALSE(url.has_value()) << "input \"" << c.input << "\" parsed as \"" << url->href() << "\"";
    EXPECT_EQ(url.error().kind, c.kind) << "input \"" << c.input << "\" failed with \"" << url.error().message()
                                        << "\"";
  }
}

TEST(UrlError, MessagesAreFixedTexts) {
  const std::vector<std::pair<UrlErrorKind, const char*>> cases = {
      {UrlErrorKind::EmptyHost, "empty host"},
      {UrlErrorKind::IdnaError, "invalid international domain name"},
      {UrlErrorKind::InvalidPort, "invalid port number"},
      {UrlErrorKind::InvalidIpv4Address, "invalid IPv4 address"},
      {UrlErrorKind::InvalidIpv6Address, "invalid IPv6 address"},
      {UrlErrorKind::InvalidDomainCharacter, "invalid domain character"},
      {UrlErrorKind::RelativeUrlWithoutBase, "relative URL without a base"},
      {UrlErrorKind::RelativeUrlWithCannotBeABaseBase, "relative URL with a cannot-be-a-base base"},
      {UrlErrorKind::SetHostOnCannotBeABaseUrl, "a cannot-be-a-base URL doesn't have a host to set"},
      {UrlErrorKind::Overflow, "URLs more than 4 GB are not supported"},
  };
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(base::UrlError{kind}.message(), text);
    EXPECT_EQ(base::to_string(kind), text);
  }
  EXPECT_EQ(Url::parse("gateway.lan").error().message(), "relative URL without a base");
}

struct ComponentCase {
  const char* input;
  const char* scheme;
  const char* username;
  const char* password;
  std::optional<std::string> host;
  HostKind host_kind;
  std::optional<std::uint16_t> port;
  std::optional<std::uint16_t> port_or_default;
  const char* pathname;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
  const char* origin;
  bool special;
  bool opaque_path;
};

TEST(UrlParse, Components) {
  using std::nullopt;
  const std::vector<ComponentCase> cases = {
      {"http://example.com:8080/p?q#f", "http", "", "", "example.com", HostKind::Domain, 8080, 8080, "/p", "q", "f",
       "http://example.com:8080", true, false},
      {"HTTPS://u:p@EXAMPLE.com:443", "https", "u", "p", "example.com", HostKind::Domain, nullopt, 443, "/", nullopt,
       nullopt, "https://example.com", true, false},
      {"ws://127.0.0.1:18789", "ws", "", "", "127.0.0.1", HostKind::Ipv4, 18789, 18789, "/", nullopt, nullopt,
       "ws://127.0.0.1:18789", true, false},
      {"wss://[::1]/ws?", "wss", "", "", "[::1]", HostKind::Ipv6, nullopt, 443, "/ws", "", nullopt, "wss://[::1]",
       true, false},
      {"ftp://f:2121/", "ftp", "", "", "f", HostKind::Domain, 2121, 2121, "/", nullopt, nullopt, "ftp://f:2121", true,
       false},
      {"ormel://pair?code=x#", "ormel", "", "", "pair", HostKind::Opaque, nullopt, nullopt, "", "code=x", "", "null",
       false, false},
      {"tarnwick://dashboard:9/a", "tarnwick", "", "", "dashboard", HostKind::Opaque, 9, 9, "/a", nullopt, nullopt,
       "null", false, false},
      {"foo:///x", "foo", "", "", "", HostKind::Empty, nullopt, nullopt, "/x", nullopt, nullopt, "null", false, false},
      {"foo:/x", "foo", "", "", nullopt, HostKind::None, nullopt, nullopt, "/x", nullopt, nullopt, "null", false,
       false},
      {"web+demo:/.//not-a-host/", "web+demo", "", "", nullopt, HostKind::None, nullopt, nullopt, "//not-a-host/",
       nullopt, nullopt, "null", false, false},
      {"mailto:a@b?subject=hi", "mailto", "", "", nullopt, HostKind::None, nullopt, nullopt, "a@b", "subject=hi",
       nullopt, "null", false, true},
      {"file:///tmp/x", "file", "", "", "", HostKind::Empty, nullopt, nullopt, "/tmp/x", nullopt, nullopt, "null",
       true, false},
      {"file://server/share", "file", "", "", "server", HostKind::Domain, nullopt, nullopt, "/share", nullopt,
       nullopt, "null", true, false},
      {"blob:https://example.com:443/uuid", "blob", "", "", nullopt, HostKind::None, nullopt, nullopt,
       "https://example.com:443/uuid", nullopt, nullopt, "https://example.com", false, true},
      {"blob:ftp://x/", "blob", "", "", nullopt, HostKind::None, nullopt, nullopt, "ftp://x/", nullopt, nullopt,
       "null", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->username(), c.username);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->host_kind(), c.host_kind);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_or_known_default(), c.port_or_default);
    EXPECT_EQ(url->pathname(), c.pathname);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
    EXPECT_EQ(url->origin(), c.origin);
    EXPECT_EQ(url->is_special(), c.special);
    EXPECT_EQ(url->has_opaque_path(), c.opaque_path);
    EXPECT_EQ(url->has_credentials(), std::string(c.username) != "" || std::string(c.password) != "");
  }
}

TEST(UrlParse, AddressValues) {
  auto v4 = Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->ipv4(), 0x7f000001u);
  EXPECT_EQ(v4->ipv6(), std::nullopt);

  auto v6 = Url::parse("ws://[::ffff:192.168.0.2]:1/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->ipv6(), (base::Ipv6Address{0, 0, 0, 0, 0, 0xffff, 0xc0a8, 0x0002}));
  EXPECT_EQ(v6->ipv4(), std::nullopt);

  auto v6b = Url::parse("http://[2001:db8:0:1:2:3:4:5]/");
  ASSERT_TRUE(v6b);
  EXPECT_EQ(v6b->ipv6(), (base::Ipv6Address{0x2001, 0xdb8, 0, 1, 2, 3, 4, 5}));

  auto domain = Url::parse("http://example.com/");
  ASSERT_TRUE(domain);
  EXPECT_EQ(domain->ipv4(), std::nullopt);
  EXPECT_EQ(domain->ipv6(), std::nullopt);
}

TEST(UrlParse, SearchHashAndSegments) {
  auto url = Url::parse("http://h/a/b/?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->search(), "?x=1");
  EXPECT_EQ(url->hash(), "#top");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string_view>{"a", "b", ""}));

  auto bare = Url::parse("http://h?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->search(), "");
  EXPECT_EQ(bare->hash(), "");
  EXPECT_EQ(bare->query(), "");
  EXPECT_EQ(bare->fragment(), "");
  EXPECT_EQ(bare->path_segments(), (std::vector<std::string_view>{""}));

  auto none = Url::parse("ormel://pair");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->path_segments().empty());
  auto opaque = Url::parse("mailto:x/y");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->path_segments().empty());
}

TEST(UrlParse, EqualityComparesSerialisations) {
  EXPECT_EQ(*Url::parse("HTTP://Example.com:80"), *Url::parse("http://example.com/"));
  EXPECT_NE(*Url::parse("http://example.com/"), *Url::parse("http://example.com/#"));
}

TEST(UrlParse, HelperFunctions) {
  EXPECT_EQ(base::default_port_for_scheme("http"), 80);
  EXPECT_EQ(base::default_port_for_scheme("ws"), 80);
  EXPECT_EQ(base::default_port_for_scheme("https"), 443);
  EXPECT_EQ(base::default_port_for_scheme("wss"), 443);
  EXPECT_EQ(base::default_port_for_scheme("ftp"), 21);
  EXPECT_EQ(base::default_port_for_scheme("file"), std::nullopt);
  EXPECT_EQ(base::default_port_for_scheme("HTTP"), std::nullopt);
  EXPECT_TRUE(base::is_special_scheme("file"));
  EXPECT_FALSE(base::is_special_scheme("ormel"));
}

TEST(PercentDecode, EscapesBecomeBytesAndEverythingElseStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"%41%62", "Ab"},
      {"%2f%2F", "//"},
      {"a+b", "a+b"},                        // "+" is no space here
      {"%zz%4g", "%zz%4g"},                  // not hex
      {"a%", "a%"},                          // trailing "%"
      {"a%4", "a%4"},                        // trailing "%X"
      {"%%41", "%A"},                        // the first "%" has no escape after it
      {"%2541", "%41"},                      // decoded once
      {"x%00y", std::string("x\0y", 3)},
      {"%ff%C3", "\xFF\xC3"},              // bytes, no UTF-8 repair
      {"\xC3\xA9%C3%A9", "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::percent_decode(in), out) << in;
}

}  // namespace
