// Build step: compresses every page file into one raw Brotli stream and writes a C++ source holding the
// perfect-hash asset table, the script hashes and the page-hash table.
//
// Usage: ormel_embed_assets --root DIR --out FILE.cpp FILE...
// Each FILE lies under DIR; its key is its path relative to DIR with "/" separators and one leading "/".
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <app_context/phf.hpp>
#include <base/encoding.hpp>

namespace fs = std::filesystem;

namespace {

struct Asset {
    std::string key;
    std::string bytes;
    std::string brotli;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "embed_assets: %s\n", message.c_str());
    return 1;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_script(std::string_view key) { return ends_with(key, ".js") || ends_with(key, ".mjs"); }
bool is_page(std::string_view key) { return ends_with(key, ".html"); }

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        return std::nullopt;
    }
    return bytes;
}

BrotliEncoderMode mode_for(std::string_view key) {
    if (ends_with(key, ".woff2") || ends_with(key, ".woff") || ends_with(key, ".ttf")) {
        return BROTLI_MODE_FONT;
    }
    if (ends_with(key, ".html") || ends_with(key, ".js") || ends_with(key, ".mjs") || ends_with(key, ".css") ||
        ends_with(key, ".svg") || ends_with(key, ".json") || ends_with(key, ".txt")) {
        return BROTLI_MODE_TEXT;
    }
    return BROTLI_MODE_GENERIC;
}

std::optional<std::string> compress(std::string_view bytes, BrotliEncoderMode mode) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() ||
        BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

// The stream must give back exactly the file, or the program would serve something else. The spare byte
// of the buffer reveals a stream that decodes to more than the file.
bool round_trips(std::string_view brotli, std::string_view bytes) {
    std::string back(bytes.size() + 1, '\0');
    std::size_t size = back.size();
    if (BrotliDecoderDecompress(brotli.size(), reinterpret_cast<const std::uint8_t*>(brotli.data()), &size,
                                reinterpret_cast<std::uint8_t*>(back.data())) != BROTLI_DECODER_RESULT_SUCCESS) {
        return false;
    }
    back.resize(size);
    return back == bytes;
}

std::string script_hash(std::string_view bytes) {
    const base::Sha256Digest digest = base::sha256(bytes);
    return "'sha256-" + base::base64_standard_padded(base::ByteView(digest)) + "'";
}

// A C++ string literal of arbitrary bytes. Every byte is a hex escape, and an escape is always followed by
// another escape or the closing quote, so no escape can swallow the next character.
void write_literal(std::ostream& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    constexpr std::size_t per_line = 64;
    if (bytes.empty()) {
        out << "\"\"";
        return;
    }
    for (std::size_t i = 0; i < bytes.size(); i += per_line) {
        out << "\n    \"";
        const std::size_t end = std::min(bytes.size(), i + per_line);
        for (std::size_t j = i; j < end; ++j) {
            const auto b = static_cast<unsigned char>(bytes[j]);
            out << "\\x" << digits[b >> 4] << digits[b & 15];
        }
        out << '"';
    }
}

// A short text as one literal: printable ASCII as is, every other byte as a three-digit octal escape (which
// never takes in the next character).
std::string literal_of(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += c;
        } else {
            out += '\\';
            out += static_cast<char>('0' + ((b >> 6) & 7));
            out += static_cast<char>('0' + ((b >> 3) & 7));
            out += static_cast<char>('0' + (b & 7));
        }
    }
    out += '"';
    return out;
}

void write_displacements(std::ostream& out, std::string_view name, const app_context::phf::Layout& layout) {
    out << "constexpr app_context::phf::Displacement " << name << "[] = {";
    if (layout.displacements.empty()) {
        out << "{0, 0}";
    }
    for (const auto& d : layout.displacements) {
        out << "{" << d.d1 << "U, " << d.d2 << "U}, ";
    }
    out << "};\n";
}

std::string generate(const std::vector<Asset>& assets, const app_context::phf::Layout& asset_layout,
                     const std::vector<std::string>& script_hashes, const std::vector<std::string>& pages,
                     const app_context::phf::Layout& page_layout) {
    std::ostringstream out;
    std::size_t compressed = 0;
    std::size_t plain = 0;
    for (const Asset& a : assets) {
        compressed += a.brotli.size();
        plain += a.bytes.size();
    }
    out << "// Generated by ormel_embed_assets from pages/assets; do not edit.\n"
        << "// " << assets.size() << " entries, " << compressed << " bytes compressed, " << plain
        << " bytes decompressed.\n"
        << "#include <app_context/asset_table.hpp>\n\n"
        << "namespace app_context {\n\nnamespace {\n\n"
        << "using namespace std::string_view_literals;\n\n";

    for (std::size_t slot = 0; slot < asset_layout.slot_keys.size(); ++slot) {
        const Asset& a = assets[asset_layout.slot_keys[slot]];
        out << "// " << literal_of(a.key) << ": " << a.brotli.size() << " of " << a.bytes.size() << " bytes\n"
            << "constexpr char k_stream_" << slot << "[] =";
        write_literal(out, a.brotli);
        out << ";\n\n";
    }

    // Zero-length arrays are not C++: an empty table keeps one unused element and a span of none.
    write_displacements(out, "k_asset_displacements", asset_layout);
    out << "constexpr AssetEntry k_assets[] = {\n";
    for (std::size_t slot = 0; slot < asset_layout.slot_keys.size(); ++slot) {
        const Asset& a = assets[asset_layout.slot_keys[slot]];
        out << "    {" << literal_of(a.key) << "sv, std::string_view(k_stream_" << slot << ", sizeof(k_stream_" << slot
            << ") - 1)},\n";
    }
    if (assets.empty()) {
        out << "    {\"\"sv, \"\"sv},\n";
    }
    out << "};\n\n";

    out << "constexpr std::string_view k_script_hashes[] = {\n";
    for (const std::string& h : script_hashes) {
        out << "    " << literal_of(h) << "sv,\n";
    }
    if (script_hashes.empty()) {
        out << "    \"\"sv,\n";
    }
    out << "};\n\n";

    // No page carries inline scripts or styles, so every page's own list is empty.
    write_displacements(out, "k_page_displacements", page_layout);
    out << "constexpr PageHashEntry k_pages[] = {\n";
    for (std::size_t slot = 0; slot < page_layout.slot_keys.size(); ++slot) {
        out << "    {" << literal_of(pages[page_layout.slot_keys[slot]]) << "sv, {}},\n";
    }
    if (pages.empty()) {
        out << "    {\"\"sv, {}},\n";
    }
    out << "};\n\n";

    out << "constexpr AssetTableData k_data{\n"
        << "    {" << asset_layout.seed << "ULL, std::span(k_asset_displacements, "
        << asset_layout.displacements.size() << "), std::span(k_assets, " << assets.size() << ")},\n"
        << "    std::span(k_script_hashes, " << script_hashes.size() << "),\n"
        << "    {" << page_layout.seed << "ULL, std::span(k_page_displacements, " << page_layout.displacements.size()
        << "), std::span(k_pages, " << pages.size() << ")},\n"
        << "};\n\n"
        << "}  // namespace\n\n"
        << "const AssetTableData& embedded_asset_data() noexcept { return k_data; }\n\n"
        << "}  // namespace app_context\n";
    return out.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<fs::path> root;
    std::optional<fs::path> output;
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--out" && i + 1 < argc) {
            output = argv[++i];
        } else {
            files.emplace_back(arg);
        }
    }
    if (!root || !output) {
        return fail("usage: ormel_embed_assets --root DIR --out FILE.cpp FILE...");
    }
    std::error_code ec;
    const fs::path base_dir = fs::weakly_canonical(*root, ec);
    if (ec) {
        return fail("cannot resolve " + root->string() + ": " + ec.message());
    }

    std::vector<Asset> assets;
    for (const fs::path& file : files) {
        const fs::path full = fs::weakly_canonical(file, ec);
        if (ec) {
            return fail("cannot resolve " + file.string() + ": " + ec.message());
        }
        const fs::path relative = full.lexically_relative(base_dir);
        if (relative.empty() || *relative.begin() == "..") {
            return fail(file.string() + " lies outside " + base_dir.string());
        }
        Asset asset;
        asset.key = "/" + relative.generic_string();
        auto bytes = read_file(full);
        if (!bytes) {
            return fail("cannot read " + full.string());
        }
        asset.bytes = std::move(*bytes);
        auto stream = compress(asset.bytes, mode_for(asset.key));
        if (!stream || !round_trips(*stream, asset.bytes)) {
            return fail("cannot compress " + full.string());
        }
        asset.brotli = std::move(*stream);
        assets.push_back(std::move(asset));
    }
    std::sort(assets.begin(), assets.end(), [](const Asset& a, const Asset& b) { return a.key < b.key; });

    std::vector<std::string_view> keys;
    std::vector<std::string> script_hashes;
    std::vector<std::string> pages;
    for (const Asset& a : assets) {
        keys.push_back(a.key);
        if (is_script(a.key)) {
            script_hashes.push_back(script_hash(a.bytes));
        }
        if (is_page(a.key)) {
            pages.push_back(a.key);
        }
    }
    const auto asset_layout = app_context::phf::build(keys);
    if (!asset_layout) {
        return fail("two files share a key, or no perfect hash was found");
    }
    const std::vector<std::string_view> page_keys(pages.begin(), pages.end());
    const auto page_layout = app_context::phf::build(page_keys);
    if (!page_layout) {
        return fail("no perfect hash was found for the pages");
    }

    const std::string source = generate(assets, *asset_layout, script_hashes, pages, *page_layout);
    const fs::path temporary = fs::path(output->string() + ".tmp");
    fs::create_directories(output->parent_path(), ec);
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << source;
        out.close();
        if (!out) {
            return fail("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, *output, ec);
    if (ec) {
        return fail("cannot write " + output->string() + ": " + ec.message());
    }
    return 0;
}
