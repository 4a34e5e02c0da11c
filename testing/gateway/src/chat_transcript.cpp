/*
 * Serves chat and canvas address requests for a test gateway from state held in memory. A
 * "chat.send" appends a user record and a preset assistant answer, and may stream that answer or
 * drop the connection; "chat.history" pages through the same records from the newest end. The
 * canvas part hands out numbered addresses and renews them on request. Handlers share ownership of
 * their state, so it outlives the object that registered them, but they hold the gateway as a
 * plain pointer. Handlers and accessors take the state's mutex before they touch it.
 */
#include "test_gateway/chat_transcript.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace test_gateway {

namespace {

// A missing key, a value that is not a string and params that are not an object all give an empty
// string, so callers can't tell these from a text sent empty.
std::string text_param(const Json& params, const char* key) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_string()) return {};
    return params[key].get<std::string>();
}

// Values such as -1, 2.5 or "5" count as absent, and the caller's default then applies.
std::optional<std::uint64_t> count_param(const Json& params, const char* key) {
    if (!params.is_object() || !params.contains(key) || !params[key].is_number_unsigned()) return std::nullopt;
    return params[key].get<std::uint64_t>();
}

}  // namespace

struct ChatTranscript::State {
    mutable std::mutex mutex;
    Options options;
    std::string reply = "Hello from the test gateway.";
    // Records are only ever appended, so the record with number seq sits at index seq - 1;
    // "chat.history" relies on this.
    Json records = Json::array();

    // Under the lock.
    Json record(const std::string& role, Json content, const Json& meta_extra, const Json& extra) {
        // Numbering starts at 1: the third record gets id "rec-3", seq 3 and rawSeq 6.
        const std::uint64_t seq = records.size() + 1;
        Json meta{{"id", fmt::format("rec-{}", seq)},
                  {"seq", seq},
                  {"transcriptPosition", {{"source", options.source}, {"rawSeq", seq * 2}}}};
        // The two extras land in different places: meta_extra goes into the nested metadata, extra
        // into the top level of the message. In both, an extra key replaces a default of the same
        // name.
        meta.update(meta_extra);
        Json message{{"role", role}, {"content", std::move(content)}, {"__tarnwick", std::move(meta)}};
        message.update(extra);
        records.push_back(message);
        return message;
    }
};

ChatTranscript::ChatTranscript(TestGateway& gateway, Options options) : state_(std::make_shared<State>()) {
    state_->options = std::move(options);
    auto* gw = &gateway;
    gateway.on_request("chat.send", [state = state_, gw](const Request& request) {
        const std::string key = text_param(request.params, "idempotencyKey");
        const std::string session_key = text_param(request.params, "sessionKey");
        Json answer;
        bool stream = false;
        bool drop = false;
        {
            // Both records are added under one lock, so a question and its answer stay next to
            // each other when sends overlap.
            std::lock_guard lock(state->mutex);
            state->record("user", text_param(request.params, "message"), Json{{"idempotencyKey", key + ":user"}},
                          Json{{"idempotencyKey", key + ":user"}});
            answer = state->record("assistant", Json::array({Json{{"type", "text"}, {"text", state->reply}}}),
                                   Json{{"runId", key}}, Json{{"stopReason", "stop"}});
            // Dropping wins over streaming: with both options set, no chat events are sent.
            stream = state->options.stream && !state->options.drop_after_ack;
            drop = state->options.drop_after_ack;
        }
        // Posted to the gateway's thread, so it follows the acknowledgement written below.
        if (drop) gw->drop(request.connection);
        if (stream) {
            // The lock is released by now; answer is this call's own copy, so a later set_reply
            // can't change what is streamed. The delta already carries the full text, and the
            // final event repeats it with a stop reason. The seq values 1 and 2 number the events
            // of this run, not the transcript records.
            const Json text = answer["content"];
            gw->send_chat(Json{{"runId", key}, {"sessionKey", session_key}, {"seq", 1}, {"state", "delta"},
                               {"message", {{"role", "assistant"}, {"content", text}}}},
                          std::nullopt, request.connection);
            gw->send_chat(Json{{"runId", key}, {"sessionKey", session_key}, {"seq", 2}, {"state", "final"},
                               {"message", {{"role", "assistant"}, {"content", text}, {"stopReason", "stop"}}}},
                          std::nullopt, request.connection);
        }
        std::lock_guard lock(state->mutex);
        return Reply::ok(Json{{"runId", key}, {"status", state->options.ack_status}});
    });
    gateway.on_request("chat.history", [state = state_](const Request& request) {
        std::lock_guard lock(state->mutex);
        const std::uint64_t total = state->records.size();
        const auto offset = count_param(request.params, "offset");
        const std::uint64_t from_end = offset.value_or(0);
        // An offset equal to the total is accepted and gives an empty page: end is 0, first is 1,
        // and the loop doesn't run.
        if (from_end > total) return Reply::error(ErrorShape::invalid_request("offset beyond the transcript"));
        // Without a limit the client gets 200 records at most, and page_limit caps either value.
        const std::uint64_t limit =
            std::min<std::uint64_t>(count_param(request.params, "limit").value_or(200), state->options.page_limit);
        const std::uint64_t end = total - from_end;  // seq of the newest record on the page
        // With 10 records, offset 3 and limit 4, end is 7 and first is 4, so the page holds
        // records 4 to 7, oldest first. The comparison comes before the subtraction because the
        // values are unsigned and end - limit would wrap on a short transcript.
        const std::uint64_t first = end > limit ? end - limit + 1 : 1;
        Json messages = Json::array();
        for (std::uint64_t seq = first; seq <= end; ++seq) messages.push_back(state->records[seq - 1]);
        Json page{{"sessionKey", text_param(request.params, "sessionKey")},
                  {"sessionId", state->options.session_id},
                  {"messages", std::move(messages)},
                  {"hasMore", first > 1},
                  {"totalMessages", total}};
        if (offset) page["offset"] = *offset;
        // This counts the records from the newest down to the oldest on this page. In the example
        // above it is 10 - 4 + 1 = 7, and offset 7 makes the next page end at record 3.
        if (first > 1) page["nextOffset"] = total - first + 1;
        return Reply::ok(std::move(page));
    });
}

// Affects later sends only; answers already recorded keep their text.
void ChatTranscript::set_reply(std::string text) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(text);
}

Json ChatTranscript::records() const {
    std::lock_guard lock(state_->mutex);
    return state_->records;
}

struct CanvasSurface::State {
    mutable std::mutex mutex;
    std::string origin;
    std::uint64_t issued = 0;
    std::string current;

    // Under the lock.
    void issue(TestGateway& gateway) {
        // The counter goes up on each issue, so no address repeats: the first ends in token-1, the
        // next in token-2. The hello fields are updated in the same step, so they carry the
        // address that refresh requests are compared with.
        current = fmt::format("{}/__tarnwick__/cap/token-{}", origin, ++issued);
        gateway.set_hello_fields(Json{{"pluginSurfaceUrls", {{"canvas", current}}}});
    }
};

CanvasSurface::CanvasSurface(TestGateway& gateway, std::string origin) : state_(std::make_shared<State>()) {
    state_->origin = std::move(origin);
    {
        // The first address is issued before the handler is registered, so a refresh request
        // always has a current address to compare with.
        std::lock_guard lock(state_->mutex);
        state_->issue(gateway);
    }
    auto* gw = &gateway;
    gateway.on_request("plugin.surface.refresh", [state = state_, gw](const Request& request) {
        std::lock_guard lock(state->mutex);
        if (text_param(request.params, "surface") != "canvas") {
            return Reply::error(ErrorShape::invalid_request("unknown plugin surface"));
        }
        // Only the holder of the address handed out last may renew it.
        if (text_param(request.params, "observedUrl") != state->current) {
            return Reply::error(ErrorShape::invalid_request("stale canvas capability"));
        }
        // The address just presented is stale from here on, so sending the same refresh request
        // twice fails the second time.
        state->issue(*gw);
        return Reply::ok(Json{{"pluginSurfaceUrls", {{"canvas", state->current}}}});
    });
}

std::string CanvasSurface::current() const {
    std::lock_guard lock(state_->mutex);
    return state_->current;
}

}  // namespace test_gateway
