// Feeds arbitrary bytes to the JSON5 reader and writes back whatever it reads.
// Any outcome is fine except a crash, a sanitizer report, an error without a message or place, and a written
// document that does not read back as the value it was written from.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json5.hpp"
#include "fail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = base::json5::parse(text);
    if (!parsed) {
        if (parsed.error().message.empty() || parsed.error().line == 0) fuzz::fail("error without a place", text);
        return 0;
    }
    auto written = base::json5::write(*parsed);
    if (!written) {
        if (written.error().empty()) fuzz::fail("write error without a message", text);
        return 0;
    }
    // Standard JSON is JSON5, and the writer refuses every value it could not write exactly.
    auto again = base::json5::parse(*written);
    if (!again || *again != *parsed) fuzz::fail("written document reads back differently", text);
    return 0;
}
