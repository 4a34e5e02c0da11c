/*
 * Checks how an address of the app's own scheme becomes a served page: the host is checked, the
 * path turns into a list of candidate keys, and the first key the asset source can deliver wins.
 * HTML answers also carry the content security policy, extended with the hashes of the scripts. An
 * in-memory table stands in for the asset source, so tests can remove entries or mark them
 * undecodable. Request origins and MIME types are tested on their own.
 */
#include <app_framework/local_pages.hpp>

#include <base/encoding.hpp>
#include <gtest/gtest.h>

#include <map>

namespace {

using namespace app_framework;

// A small table in memory; keys marked broken stand for streams that do not decode.
class MemoryAssets : public AssetSource {
 public:
  std::map<std::string, std::string, std::less<>> files;
  std::vector<std::string> broken;
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override {
    // Tested before the table, so a key that is both present and broken yields nothing.
    if (std::find(broken.begin(), broken.end(), key) != broken.end()) return std::nullopt;
    auto it = files.find(key);
    if (it == files.end()) return std::nullopt;
    return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
  }
  std::vector<std::string> csp_hashes(std::string_view) const override {
    std::vector<std::string> out;
    // The map iterates in key order, so /main.js is hashed before /pair.js; the policy test relies
    // on that order.
    for (const auto& [key, body] : files) {
      if (key.ends_with(".js")) out.push_back("'sha256-" + base::base64_standard_padded(base::sha256(body)) + "'");
    }
    return out;
  }
};

MemoryAssets sample_assets() {
  MemoryAssets assets;
  assets.files = {{"/index.html", "<p>start</p>"},   {"/pair.html", "<p>pair</p>"},
                  {"/quickchat.html", "<p>qc</p>"},  {"/main.js", "console.log(1)"},
                  {"/pair.js", "console.log(2)"},   {"/styles.css", "p{}"},
                  {"/docs/index.html", "<p>docs</p>"}, {"/ormel-icon-32.png", "PNG"},
                  {"/ormel-logo.webp", "WEBP"}};
  return assets;
}

constexpr std::string_view policy = "default-src 'self'; script-src 'self'; connect-src ipc: http://ipc.localhost";

TEST(LocalPages, CandidateKeys) {
  using V = std::vector<std::string>;
  // The order is the path itself, then with ".html", then with "/index.html", and last the start
  // page. An empty path becomes /index.html before the endings are added, which is why that key
  // appears twice.
  EXPECT_EQ(asset_candidates("/"), (V{"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}));
  EXPECT_EQ(asset_candidates(""), asset_candidates("/"));
  EXPECT_EQ(asset_candidates("/quickchat"), (V{"/quickchat", "/quickchat.html", "/quickchat/index.html", "/index.html"}));
  EXPECT_EQ(asset_candidates("/pair%2Ehtml"), (V{"/pair.html", "/pair.html.html", "/pair.html/index.html", "/index.html"}));
  EXPECT_EQ(asset_candidates("/docs/")[2], "/docs/index.html");
  // Only one trailing slash goes; invalid UTF-8 is replaced; broken escapes stay as they are.
  EXPECT_EQ(asset_candidates("/docs//")[0], "/docs/");
  // %FF decodes to a single byte that is not valid UTF-8, hence the three bytes of U+FFFD.
  EXPECT_EQ(asset_candidates("/%FF")[0], "/\xEF\xBF\xBD");
  EXPECT_EQ(asset_candidates("/a%2")[0], "/a%2");
  // Dots are decoded but not resolved: the result is a key to look up in the table, not a file
  // path.
  EXPECT_EQ(asset_candidates("/%2e%2e/secret")[0], "/../secret");
}

TEST(LocalPages, ServedAssetsTable) {
  auto assets = sample_assets();
  struct Case {
    const char* uri;
    const char* key;
    const char* mime;
    bool policy;
  };
  // Query and fragment play no part in the lookup. An unmatched path gets the start page, even
  // when it ends in .js, and then has that page's key, type and policy.
  const Case cases[] = {
      {"ormel-app://localhost/", "/index.html", "text/html", true},
      {"ormel-app://localhost/?mode=local", "/index.html", "text/html", true},
      {"ormel-app://localhost", "/index.html", "text/html", true},
      {"ormel-app://localhost/quickchat", "/quickchat.html", "text/html", true},
      {"ormel-app://localhost/quickchat/", "/quickchat.html", "text/html", true},
      {"ormel-app://localhost/pair%2Ehtml#top", "/pair.html", "text/html", true},
      {"ormel-app://localhost/docs", "/docs/index.html", "text/html", true},
      {"ormel-app://localhost/main.js", "/main.js", "text/javascript", false},
      {"ormel-app://localhost/unknown.js", "/index.html", "text/html", true},
      {"ormel-app://localhost/styles.css?v=2", "/styles.css", "text/css", false},
      {"ormel-app://localhost/ormel-icon-32.png", "/ormel-icon-32.png", "image/png", false},
      {"ormel-app://localhost/ormel-logo.webp", "/ormel-logo.webp", "image/webp", false},
      {"ormel-app://localhost/../../etc/passwd", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto r = serve_local(assets, policy, c.uri);
    ASSERT_TRUE(r) << to_string(r.error());
    // The key that matched, not the path asked for: /quickchat is answered by /quickchat.html.
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->mime_type, c.mime);
    EXPECT_EQ(r->content_security_policy.has_value(), c.policy);
    auto expected = assets.get(c.key);
    EXPECT_EQ(r->body, *expected);
  }
}

TEST(LocalPages, PolicyCarriesTheScriptHashes) {
  auto assets = sample_assets();
  auto r = serve_local(assets, policy, "ormel-app://localhost/");
  ASSERT_TRUE(r && r->content_security_policy);
  const std::string main_hash = "'sha256-" + base::base64_standard_padded(base::sha256(std::string("console.log(1)"))) + "'";
  const std::string pair_hash = "'sha256-" + base::base64_standard_padded(base::sha256(std::string("console.log(2)"))) + "'";
  // The prefix 'sha256- with its quote is 8 characters, 32 hash bytes make 44 in padded base64,
  // and the closing quote adds 1: 53.
  EXPECT_EQ(main_hash.size(), 53u);
  EXPECT_EQ(*r->content_security_policy, "default-src 'self'; script-src 'self' " + main_hash + " " + pair_hash +
                                             "; connect-src ipc: http://ipc.localhost");
  // Without a script-src the hashes join default-src's sources, which scripts followed before.
  EXPECT_EQ(policy_with_hashes("default-src 'self' data:", {"'sha256-x'"}),
            "default-src 'self' data:; script-src 'self' data: 'sha256-x'");
  // With no hashes the sources stay the same; just the spacing around the directives is evened
  // out.
  EXPECT_EQ(policy_with_hashes(" script-src 'self' ;img-src *", {}), "script-src 'self'; img-src *");
}

TEST(LocalPages, FailuresAndFallbacks) {
  auto assets = sample_assets();
  assets.broken = {"/pair.html"};
  // An undecodable stream counts as missing: the lookup goes on to the start page.
  auto r = serve_local(assets, policy, "ormel-app://localhost/pair.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "/index.html");

  // With the start page gone, the last candidate fails too, which is the one way to get
  // AssetNotFound.
  assets.files.erase("/index.html");
  auto none = serve_local(assets, policy, "ormel-app://localhost/nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), LocalPageError::AssetNotFound);

  // Another host, an explicit port, another scheme and an address without a host. The start page
  // is still missing here, so WrongHost also shows that the host is checked before any lookup.
  for (const char* uri : {"ormel-app://other/", "ormel-app://localhost:81/", "http://localhost/", "ormel-app:index.html"}) {
    auto wrong = serve_local(assets, policy, uri);
    ASSERT_FALSE(wrong) << uri;
    EXPECT_EQ(wrong.error(), LocalPageError::WrongHost) << uri;
  }
}

TEST(LocalPages, RequestsFromOtherOriginsAreRefused) {
  // A request that names neither an origin nor a referring page is allowed; a foreign value in
  // either place is enough to refuse.
  EXPECT_TRUE(local_request_allowed(std::nullopt, std::nullopt));
  EXPECT_TRUE(local_request_allowed("ormel-app://localhost", "ormel-app://localhost/index.html"));
  EXPECT_FALSE(local_request_allowed("http://127.0.0.1:4001", std::nullopt));
  // Browsers send the word "null" for an opaque origin, so it is a foreign origin and not an
  // absent one.
  EXPECT_FALSE(local_request_allowed("null", std::nullopt));
  EXPECT_FALSE(local_request_allowed(std::nullopt, "http://127.0.0.1:4001/page.html"));
  EXPECT_FALSE(local_request_allowed(std::nullopt, "not a url"));
}

TEST(LocalPages, MimeTypes) {
  EXPECT_EQ(mime_type_for("/fonts/body-latin.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/mascot.svg"), "image/svg+xml");
  // The extension is compared without regard to case.
  EXPECT_EQ(mime_type_for("/INDEX.HTML"), "text/html");
  EXPECT_EQ(mime_type_for("/no-extension"), "application/octet-stream");
  // A dot in a folder name does not start an extension; only the last path segment counts.
  EXPECT_EQ(mime_type_for("/dir.d/file"), "application/octet-stream");
}

}  // namespace
