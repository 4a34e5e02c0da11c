// Writes arbitrary bytes as "consent.json" and reads them the way admission does. The file is one JSON object:
// anything that reads as consent must be one, every other text is the default state (nothing granted), and
// admission must agree with the state that was read. A state that was read must survive a save and a load.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "node_core/consent.hpp"
#include "node_state_dir.hpp"
#include "fail.hpp"

namespace {

using fuzz::fail;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)fuzz::node_state_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view file = node_core::kConsentFileName;
    fuzz::write_state_file(file, input);

    const node_core::ConsentState state = node_core::load_consent();
    const auto parsed = node_core::parse_consent_state(input);
    const node_core::ConsentState expected =
        (parsed && base::is_valid_utf8(input) && input.size() <= (std::size_t{1} << 20)) ? *parsed : node_core::ConsentState{};
    if (state != expected) fail("file and text readers differ", input);

    if (state != node_core::ConsentState{}) {
        auto value = base::json::parse(input);
        if (!value || !value->is_object()) fail("consent read from something other than one object", input);
    }
    for (std::string_view command : node_core::consent_commands()) {
        if (node_core::command_admitted(command) != node_core::command_admitted_with(state, command)) {
            fail("admission disagrees with the state", input);
        }
        if (node_core::command_admitted(command) && !state.accepted) fail("admitted without acceptance", input);
    }
    if (!state.accepted && !node_core::admitted_commands().empty()) fail("commands admitted without acceptance", input);

    // A state that read is written back and reads the same (the old file goes first, so none is set aside).
    fuzz::remove_state_file(file);
    if (!node_core::save_consent(state)) fail("save failed", input);
    if (node_core::load_consent() != state) fail("save and load differ", input);
    return 0;
}
