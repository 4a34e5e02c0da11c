/*
 * Checks the build-time hash layout, the page files embedded with it and the Brotli decoder under
 * both. The first tests drive the layout builder directly. The next group opens the default table
 * and compares it with the page folder read at run time, so that folder must still hold the files
 * that were embedded. The last tests hand-build a table, through the same layout builder, to reach
 * cases the embedded data cannot show, such as damaged streams and a page with hashes of its own.
 */
#include <app_context/asset_table.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <app_context/phf.hpp>
#include <base/encoding.hpp>

namespace {

namespace fs = std::filesystem;
using app_context::AssetEntry;
using app_context::AssetTable;
using app_context::AssetTableData;
using app_context::PageHashEntry;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The output buffer starts at Brotli's worst-case size; size goes in as that capacity and comes
// back as the stream's real length, hence the final resize. The check is an EXPECT because ASSERT
// macros return without a value and cannot stand in a function that returns a string.
std::string compress(std::string_view text) {
    std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

// The page files as they lie on disk, by table key.
std::map<std::string, std::string> files_on_disk() {
    std::map<std::string, std::string> files;
    const fs::path root = ORMEL_PAGE_ASSETS_DIR;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (!item.is_regular_file()) {
            continue;
        }
        // Binary mode keeps line endings as they are; text mode on Windows would alter them and
        // the byte comparison with the table would fail.
        std::ifstream in(item.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Table keys start with a slash and use forward slashes on every platform: fonts/a.woff2
        // below the root becomes /fonts/a.woff2. Without generic_string, Windows would give
        // backslashes and no nested file would be found.
        files["/" + item.path().lexically_relative(root).generic_string()] = bytes;
    }
    return files;
}

// Gives the quoted source expression that a content-security policy expects, single quotes
// included.
std::string script_hash_of(std::span<const std::uint8_t> script) {
    const auto digest = base::sha256(script);
    return "'sha256-" + base::base64_standard_padded(base::ByteView(digest)) + "'";
}

// Both endings are needed, since a name ending in .mjs does not end in .js. The match is
// case-sensitive.
bool is_script(std::string_view key) { return key.ends_with(".js") || key.ends_with(".mjs"); }

// ---- perfect hash ----

TEST(PerfectHash, PlacesEveryKeyInItsOwnSlot) {
    std::vector<std::string> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back("/fonts/face-" + std::to_string(i) + ".woff2");
    }
    // The sets cover a single key, two keys, a realistic page folder of 29 names, odd keys (the
    // empty string, bare slashes, a space, non-ASCII bytes) and 300 names that differ only in a
    // number.
    const std::vector<std::vector<std::string>> cases = {
        {"/index.html"},
        {"/a", "/b"},
        {"/index.html", "/pair.html", "/gateways.html", "/quickchat.html", "/main.js", "/pair.js", "/consent.js",
         "/gateways.js", "/quickchat.js", "/qrcode-lib.js", "/gateway-notice.js", "/gateway-switch.js",
         "/native-control-auth.js", "/window-chrome.js", "/styles.css", "/theme.css", "/ormel-fonts.css",
         "/pair.css", "/consent.css", "/gateways.css", "/quickchat.css", "/window-chrome.css", "/fonts/a.woff2",
         "/fonts/b.woff2", "/fonts/c.woff2", "/ormel-icon.png", "/ormel-icon-32.png", "/ormel-logo.webp",
         "/mascot.svg"},
        {"", "/", "//", "/a b", "/\xc3\xa9.html"},
        many,
    };
    for (const auto& keys : cases) {
        SCOPED_TRACE(keys.size());
        const std::vector<std::string_view> views(keys.begin(), keys.end());
        const auto layout = app_context::phf::build(views);
        ASSERT_TRUE(layout.has_value());
        ASSERT_EQ(layout->slot_keys.size(), keys.size());
        // One displacement per bucket, at five keys a bucket rounded up: 1 key gives 1, 29 keys
        // give 33 / 5 = 6, and 300 keys give 60.
        EXPECT_EQ(layout->displacements.size(), (keys.size() + 4) / 5);
        std::set<std::size_t> seen(layout->slot_keys.begin(), layout->slot_keys.end());
        EXPECT_EQ(seen.size(), keys.size()) << "each key in exactly one slot";
        // Goes from slot to key and back: the key recorded for a slot must hash to that same slot,
        // which ties the builder's arithmetic to the lookup's.
        for (std::size_t slot = 0; slot < keys.size(); ++slot) {
            const auto found = app_context::phf::slot_of(views[layout->slot_keys[slot]], layout->seed,
                                                         layout->displacements, keys.size());
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(*found, slot);
        }
    }
}

TEST(PerfectHash, EmptyAndDuplicateKeySets) {
    const auto empty = app_context::phf::build({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->slot_keys.empty());
    // With zero slots the lookup must return before it takes a remainder, as dividing by zero
    // would be undefined.
    EXPECT_FALSE(app_context::phf::slot_of("/index.html", empty->seed, empty->displacements, 0).has_value());

    // The equal keys are kept apart on purpose: the builder only sees them as neighbours after it
    // has sorted its copy.
    const std::vector<std::string_view> twice = {"/a", "/b", "/a"};
    EXPECT_FALSE(app_context::phf::build(twice).has_value());
}

// The embedded table is reproducible only if the builder has no random or address-dependent input,
// so two runs over equal keys must agree on seed and slot order.
TEST(PerfectHash, SameKeysGiveTheSameLayout) {
    const std::vector<std::string_view> keys = {"/index.html", "/main.js", "/styles.css"};
    const auto first = app_context::phf::build(keys);
    const auto second = app_context::phf::build(keys);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->seed, second->seed);
    EXPECT_EQ(first->slot_keys, second->slot_keys);
}

// ---- the embedded table ----

TEST(EmbeddedAssets, EveryFileUnderThePageFolderRoundTrips) {
    const AssetTable table;
    const auto files = files_on_disk();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(table.size(), files.size());
    for (const auto& [key, bytes] : files) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(table.contains(key));
        const auto got = table.get(key);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, bytes_of(bytes));
    }
    // The opposite direction: a key without a file behind it is named here, where the size
    // comparison alone would only show that the counts differ.
    for (std::string_view key : table.keys()) {
        EXPECT_TRUE(files.contains(std::string(key))) << key;
    }
}

// A caller may change the bytes it receives without touching later reads. The last check relies on
// the page itself not starting with the character written into the first buffer.
TEST(EmbeddedAssets, EachGetIsAFreshBuffer) {
    const AssetTable table;
    auto first = table.get("/index.html");
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->empty());
    (*first)[0] = '#';
    const auto second = table.get("/index.html");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE((*second)[0], '#');
}

TEST(EmbeddedAssets, StoredValuesAreRawBrotliStreams) {
    const AssetTable table;
    for (std::string_view key : table.keys()) {
        const auto stream = table.compressed(key);
        ASSERT_TRUE(stream.has_value()) << key;
        const auto decoded = app_context::brotli_decompress(*stream);
        ASSERT_TRUE(decoded.has_value()) << key;
        EXPECT_EQ(decoded, table.get(key));
    }
}

TEST(EmbeddedAssets, ScriptHashesAreTheDigestsOfTheDecompressedScripts) {
    const AssetTable table;
    // A multiset leaves the order open but keeps repeats, so two scripts with the same content
    // must contribute the same hash twice.
    std::multiset<std::string> expected;
    for (std::string_view key : table.keys()) {
        if (is_script(key)) {
            const auto script = table.get(key);
            ASSERT_TRUE(script.has_value()) << key;
            expected.insert(script_hash_of(*script));
        }
    }
    ASSERT_FALSE(expected.empty());
    const auto hashes = table.script_hashes();
    EXPECT_EQ(std::multiset<std::string>(hashes.begin(), hashes.end()), expected);
    for (std::string_view hash : hashes) {
        // The prefix takes 8 characters, the 32-byte digest 44 in padded base64 and the closing
        // quote 1, which makes 53. As 32 leaves a remainder of 2 when divided by 3, exactly one
        // padding sign precedes the quote.
        EXPECT_EQ(hash.size(), 53U) << hash;
        EXPECT_TRUE(hash.starts_with("'sha256-")) << hash;
        EXPECT_TRUE(hash.ends_with("='")) << hash;
    }
}

TEST(EmbeddedAssets, EveryKeyGetsTheScriptHashesAndPagesAddNone) {
    const AssetTable table;
    const auto hashes = table.script_hashes();
    const std::vector<std::string> global(hashes.begin(), hashes.end());
    for (std::string_view key : table.keys()) {
        EXPECT_EQ(table.csp_hashes(key), global) << key;
    }
    // A key outside the table still gets the global hashes, so the result does not tell whether an
    // asset exists.
    EXPECT_EQ(table.csp_hashes("/not-there.html"), global);
    EXPECT_EQ(table.csp_hashes(""), global);
}

TEST(EmbeddedAssets, UnknownKeysGiveNothing) {
    const AssetTable table;
    // Proves that the genuine key is present, so the refusals below come from the altered
    // spelling. A lookup is an exact match: no case folding, no slash clean-up and no removal of a
    // query.
    ASSERT_TRUE(table.contains("/index.html"));
    for (std::string_view key : {"", "/", "index.html", "/index.html/", "/INDEX.HTML", "/index", "/index.html ",
                                 "/index.html?mode=error", "/nope.js", "//index.html", "/index.htm"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(table.contains(key));
        EXPECT_FALSE(table.get(key).has_value());
        EXPECT_FALSE(table.compressed(key).has_value());
    }
}

// ---- a table built in the test, with broken streams ----

struct TestTable {
    std::vector<std::string> keys;
    std::vector<std::string> streams;
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> script_hashes;
    std::vector<std::string_view> page_hash_texts;
    std::vector<PageHashEntry> pages;
    app_context::phf::Layout layout;
    app_context::phf::Layout page_layout;
    AssetTableData data;

    // Takes the assets as key and stream pairs, the global script hashes, and one page with its
    // own hashes. Asset keys must be distinct, because the builder gives no layout for duplicates
    // and its result is dereferenced unchecked.
    TestTable(std::vector<std::pair<std::string, std::string>> items, std::vector<std::string_view> globals,
              std::string page, std::vector<std::string_view> page_hashes)
        : script_hashes(std::move(globals)), page_hash_texts(std::move(page_hashes)) {
        for (auto& [key, stream] : items) {
            keys.push_back(key);
            streams.push_back(stream);
        }
        const std::vector<std::string_view> views(keys.begin(), keys.end());
        layout = *app_context::phf::build(views);
        // Entries go in by slot, not in the order given, because a lookup uses the computed slot
        // directly as the index.
        for (std::size_t slot = 0; slot < keys.size(); ++slot) {
            entries.push_back({keys[layout.slot_keys[slot]], streams[layout.slot_keys[slot]]});
        }
        keys.push_back(std::move(page));
        const std::vector<std::string_view> page_keys = {keys.back()};
        // A layout of one key has one slot, so any key looked up in the page table lands on this
        // page.
        page_layout = *app_context::phf::build(page_keys);
        pages.push_back({keys.back(), page_hash_texts});
        data = {{layout.seed, layout.displacements, entries}, script_hashes,
                {page_layout.seed, page_layout.displacements, pages}};
    }
};

TEST(AssetTableData, CorruptedStreamsGiveNothing) {
    const std::string text(5000, 'x');
    const std::string good = compress("hello, page" + text);
    std::string flipped = good;
    // XOR with a non-zero mask is certain to change the byte, whatever the encoder wrote there.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
    std::string truncated = good.substr(0, good.size() - 1);
    std::string trailing = good + "X";
    TestTable t({{"/good.html", good},
                 {"/flipped.js", flipped},
                 {"/truncated.css", truncated},
                 {"/trailing.js", trailing},
                 {"/empty.png", ""},
                 {"/garbage.svg", "not brotli at all"}},
                {}, "/good.html", {});
    const AssetTable table(t.data);
    EXPECT_EQ(table.get("/good.html"), bytes_of("hello, page" + text));
    for (std::string_view key : {"/flipped.js", "/truncated.css", "/trailing.js", "/empty.png", "/garbage.svg"}) {
        SCOPED_TRACE(key);
        // Presence is decided by the key alone, so a damaged asset is still contained; only
        // reading it fails, and then without partial output.
        EXPECT_TRUE(table.contains(key));
        EXPECT_FALSE(table.get(key).has_value());
    }
}

TEST(AssetTableData, PageHashesFollowTheGlobalOnes) {
    const std::string stream = compress("<p>hi</p>");
    TestTable t({{"/a.html", stream}, {"/b.html", stream}}, {"'sha256-one'", "'sha256-two'"}, "/a.html",
                {"'sha256-inline'"});
    const AssetTable table(t.data);
    EXPECT_EQ(table.csp_hashes("/a.html"),
              (std::vector<std::string>{"'sha256-one'", "'sha256-two'", "'sha256-inline'"}));
    // This key falls on the page table's single slot, which belongs to /a.html. Only the
    // comparison with the stored key keeps the inline hash from leaking to the wrong page.
    EXPECT_EQ(table.csp_hashes("/b.html"), (std::vector<std::string>{"'sha256-one'", "'sha256-two'"}));
}

TEST(AssetTableData, AnEmptyTableHasNoEntries) {
    const AssetTableData empty{};
    const AssetTable table(empty);
    EXPECT_EQ(table.size(), 0U);
    EXPECT_FALSE(table.get("/index.html").has_value());
    EXPECT_TRUE(table.csp_hashes("/index.html").empty());
}

// A few compressed bytes expand to 3,145,735, so a buffer sized from the input would be far too
// small. The odd 7 keeps the length off a round block boundary.
TEST(BrotliDecompress, GrowsItsBufferForHighlyCompressibleInput) {
    const std::string big(3 * 1024 * 1024 + 7, 'z');
    const auto decoded = app_context::brotli_decompress(compress(big));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->size(), big.size());
    EXPECT_TRUE(std::all_of(decoded->begin(), decoded->end(), [](std::uint8_t b) { return b == 'z'; }));
}

// Even no content compresses to a non-empty stream. That separates a valid empty file from a
// stream of zero bytes, which the corrupted-stream test expects to fail.
TEST(BrotliDecompress, AnEmptyFileHasAStreamOfItsOwn) {
    const auto decoded = app_context::brotli_decompress(compress(""));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->empty());
}

}  // namespace
