// Reads arbitrary text as the payload of the three invocation events ("node.invoke.request", "node.invoke.input",
// "node.invoke.cancel") and hands what reads to the result builder and to the node's own parameter readers.
// A refusal must be an invalid-frame error with a text; what reads must keep the readers' promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_record.hpp"
#include "node_core/exec.hpp"
#include "node_core/files_cmds.hpp"
#include "node_host/node.hpp"
#include "fail.hpp"

namespace {

using node_host::node::ClientError;
using node_host::node::InvocationResult;
using node_host::node::Json;

using fuzz::fail;

void check_refusal(const ClientError& error, std::string_view input) {
    if (error.kind() != ClientError::Kind::InvalidFrame || error.text().empty()) fail("refusal kind", input);
    if (!error.to_string().starts_with("Gateway frame was invalid: ")) fail("refusal text", input);
}

// The node command host's readers of the parameter object; none of them may fail on any JSON value.
void read_params(const Json& params) {
    if (auto argv = node_core::exec::argv_from_params(params)) {
        (void)node_core::exec::format_exec_command(*argv);
    }
    (void)node_core::exec::run_limit_from_params(params);
    if (params.is_object()) {
        if (auto name = params.find("name"); name != params.end() && name->is_string()) {
            const auto safe = node_core::files::sanitize_upload_name(name->get_ref<const std::string&>());
            // The stored name is one harmless path component: never empty, no separator, no NUL, no leading dot.
            if (safe.empty() || safe.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
                safe.front() == '.' || safe.size() > 180) {
                std::abort();
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Event payloads come as the gateway wrote them: a repeated key keeps its last value.
    base::json::ParseOptions options;
    options.refuse_duplicate_keys = false;
    auto payload = base::json::parse(input, options);
    if (!payload) return 0;

    if (auto invocation = node_host::node::parse_invocation(*payload, std::nullopt)) {
        if (invocation->id.empty() || invocation->node_id.empty() || invocation->command.empty()) {
            fail("empty invocation field", input);
        }
        if (payload->contains("params")) fail("direct params accepted", input);
        const std::size_t raw_size = invocation->raw_params ? invocation->raw_params->size() : 0;
        if (invocation->raw_params_size != raw_size) fail("raw parameter size", input);
        if (!invocation->raw_params && !invocation->params.is_null()) fail("params without paramsJSON", input);
        if (invocation->timeout_ms.has_value() != payload->contains("timeoutMs")) fail("timeoutMs", input);
        if ((invocation->idempotency_key && invocation->idempotency_key->empty()) ||
            (invocation->session_key && invocation->session_key->empty())) {
            fail("empty optional key", input);
        }
        read_params(invocation->params);

        auto success = node_host::node::invocation_result_params(*invocation, InvocationResult::success(invocation->params));
        if (!success || (*success)["id"] != invocation->id || (*success)["nodeId"] != invocation->node_id ||
            (*success)["ok"] != true || (*success)["payload"] != invocation->params) {
            fail("success result", input);
        }
        auto refused = node_host::node::invocation_result_params(*invocation, InvocationResult::failure("X", ""));
        if (refused || refused.error().text() != "error message must not be empty") fail("empty message", input);
    } else {
        check_refusal(invocation.error(), input);
    }

    if (auto event = node_host::node::parse_invocation_input(*payload)) {
        if (event->payload.size() > node_host::node::kMaxInputPayloadBytes) fail("input payload size", input);
        if (event->id.empty() || event->node_id.empty()) fail("empty input field", input);
        if (payload->is_object() && payload->size() != 4) fail("input members", input);
        if (payload->is_array() && payload->size() != 4) fail("input elements", input);
    } else {
        check_refusal(event.error(), input);
    }

    if (auto cancel = node_host::node::parse_invocation_cancel(*payload)) {
        if (cancel->invoke_id.empty() || cancel->node_id.empty()) fail("empty cancel field", input);
        if (payload->is_array() && payload->size() != 2) fail("cancel elements", input);
    } else {
        check_refusal(cancel.error(), input);
    }
    return 0;
}
