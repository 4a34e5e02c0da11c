// A gateway-side chat session for operator tests: "chat.send" appends the user turn and the agent's reply to one
// transcript, acknowledges the run and streams it as "chat" events; "chat.history" serves that transcript in
// bounded pages, newest last, counted back from the newest record. And a Canvas surface whose capability address
// "plugin.surface.refresh" renews.
//
//   test_gateway::ChatTranscript chat(gateway, {.ack_status = "ok"});
//   chat.set_reply("Hello there");
//   ... a client sends "chat.send" and reads "chat.history" ...
//   test_gateway::CanvasSurface canvas(gateway);   // before the client connects: its hello carries the address
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "test_gateway/test_gateway.hpp"

namespace test_gateway {

struct ChatTranscriptOptions {
    std::string session_id = "test-session";
    std::string source = "transcript-1";
    std::string ack_status = "ok";
    bool stream = true;             // send "delta" and "final" chat events after the acknowledgement
    bool drop_after_ack = false;    // reset the connection right behind the acknowledgement (no events)
    std::size_t page_limit = 200;   // at most this many records per page, whatever "limit" asks
};

class ChatTranscript {
public:
    using Options = ChatTranscriptOptions;

    // Installs the two methods' handlers on `gateway`, which must outlive this object's use.
    explicit ChatTranscript(TestGateway& gateway, Options options = {});

    // The agent's answer to the messages that follow.
    void set_reply(std::string text);
    // Every record so far, oldest first.
    Json records() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

class CanvasSurface {
public:
    // Publishes "<origin>/__tarnwick__/cap/<token>" in the operator hello (from the next connect on).
    explicit CanvasSurface(TestGateway& gateway, std::string origin = "http://127.0.0.1:9");
    // The capability address handed out last.
    std::string current() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace test_gateway
