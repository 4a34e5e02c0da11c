// The kinds of credential an operator connect can present, shared by the identity store that chooses one and the
// failure classification that reads which one was sent.
#pragma once

#include <cstdint>

namespace gateway_ws {

enum class CredentialKind : std::uint8_t { DeviceToken, Token, Password, None };

}  // namespace gateway_ws
