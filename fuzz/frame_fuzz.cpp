// Feeds arbitrary text to the gateway client's incoming-frame reader and the rules applied to what it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway_client/event_hub.hpp"
#include "gateway_client/frames.hpp"
#include "gateway_client/tls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace gateway_client::session;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto frame = parse_incoming_frame(text);
  if (frame) {
    (void)challenge_from_frame(*frame);
    if (const auto* response = std::get_if<ResponseFrame>(&*frame)) {
      auto result = response_from_frame(*frame, response->id, "connect");
      if (result && !*result) {
        (void)result->error().to_string();
        (void)is_expected_protocol_mismatch(result->error(), 3);
        if (const auto* rejection = result->error().rejection()) {
          (void)gateway_client::ConnectErrorDetails::from_value(rejection->details);
        }
      }
    }
  }

  // The session's event store keeps the text and parses it when it is read.
  if (auto event = parse_retained_event(text); !event) (void)event.error().to_string();
  EventHub hub(2, 64);
  hub.publish(std::make_shared<const std::string>(text));
  (void)hub.snapshot();
  return 0;
}
