/*
 * Serves assets stored as brotli streams in the table behind data_, along with script hashes and
 * the list of keys. A lookup either hands back a view of the stored bytes through compressed() or
 * inflates them into a fresh vector through get(), which caches nothing between calls. Both
 * brotli_decompress overloads share one streaming loop that grows its output until the decoder
 * reports the end.
 */
#include <app_context/asset_table.hpp>

#include <memory>

#include <brotli/decode.h>

namespace app_context {

namespace {

// Lets unique_ptr destroy the decoder instance on each return path of the loop below.
struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> out;
    // Text assets shrink to about a quarter; start there and let the decoder ask for more.
    out.resize(stream.size() * 4 + 64);
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t written = 0;
    for (;;) {
        // Both output values are rebuilt on each pass because resizing may move the buffer. The
        // input position carries over, so the decoder resumes where it stopped. A 100-byte stream
        // starts with 464 bytes of output and grows to 928 if that fills up.
        std::size_t available_out = out.size() - written;
        std::uint8_t* next_out = out.data() + written;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                                         &available_out, &next_out, nullptr);
        written = static_cast<std::size_t>(next_out - out.data());
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            // Bytes after the end of the stream mean the value is not the one stream it should be.
            if (available_in != 0) {
                return std::nullopt;
            }
            out.resize(written);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            out.resize(out.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it ended early
        case BROTLI_DECODER_RESULT_ERROR:
        default:
            return std::nullopt;
        }
    }
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::string_view stream) {
    return brotli_decompress(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
}

// An unknown key and a stream that does not decode both give nullopt, so the caller cannot tell
// them apart.
std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view key) const {
    const AssetEntry* entry = data_->assets.find(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return brotli_decompress(entry->brotli);
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view key) const {
    // The shared script hashes come first. A key without a page entry still gets these and is not
    // an error.
    std::vector<std::string> hashes(data_->script_hashes.begin(), data_->script_hashes.end());
    if (const PageHashEntry* page = data_->page_hashes.find(key)) {
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    }
    return hashes;
}

std::optional<std::string_view> AssetTable::compressed(std::string_view key) const noexcept {
    const AssetEntry* entry = data_->assets.find(key);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->brotli;
}

std::vector<std::string_view> AssetTable::keys() const {
    std::vector<std::string_view> out;
    out.reserve(data_->assets.entries.size());
    for (const AssetEntry& entry : data_->assets.entries) {
        out.push_back(entry.key);
    }
    return out;
}

}  // namespace app_context
