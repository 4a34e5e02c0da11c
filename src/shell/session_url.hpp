// The dashboard address of one chat session of the selected gateway, as a desktop panel asks to see it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <base/url.hpp>

namespace desktop_bridge {

inline constexpr std::string_view no_path_text = "Gateway URL has no path";
inline constexpr std::string_view global_agent_text = "Choose the global session's agent.";

// The gateway's dashboard (https for wss, http otherwise) without query and fragment, its path followed by "chat":
// the session key "global" adds the agent id as one more segment, any other key is the query pair "session".
// Fails with the URL parser's text, the dashboard address's sentence, `no_path_text` or `global_agent_text`.
std::expected<base::Url, std::string> session_url(std::string_view gateway_address, std::string_view session_key,
                                                  std::string_view agent_id);

}  // namespace desktop_bridge
