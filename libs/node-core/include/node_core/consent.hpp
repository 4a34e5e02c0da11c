// The user's consent: which capabilities the node may offer and run, stored as "consent.json" in the node
// state directory, and admission of each invocation against the file as it stands at that moment.
//
// Every operation reads the file afresh (nothing is cached) and blocks on file access. Writes replace the
// file atomically (mode 0600, folder 0700) and are serialised within the process, so two concurrent
// read-change-write cycles cannot lose a change. A file that cannot be parsed reads as the default state
// (not accepted, nothing granted) and is set aside as "consent.json.corrupt-<ms>" by the next write.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace node_core {

inline constexpr std::string_view kConsentFileName = "consent.json";
inline constexpr std::string_view kConsentRequiredCode = "CONSENT_REQUIRED";

// In the order of every list made here.
enum class Capability { Files, Shell, Exec, Mcp, Calendar, Email };

std::span<const Capability> all_capabilities();
std::string_view capability_id(Capability capability);      // "files", "shell", ...
std::string_view capability_label(Capability capability);    // "Files & folders", ...
std::string_view capability_detail(Capability capability);   // the consent screen's sentence
bool capability_implemented(Capability capability);          // the first four
// The node commands the capability grants, in ascending order; none for calendar and email.
std::span<const std::string_view> capability_commands(Capability capability);

// Trims, lower-cases ASCII and accepts exactly one of the six ids: " Exec " gives exec.
std::optional<Capability> parse_capability(std::string_view text);
// Exact, case-sensitive command name.
std::optional<Capability> capability_for_command(std::string_view command);
// The eight node commands covered by a capability, in ascending order.
std::span<const std::string_view> consent_commands();

struct ConsentState {
    bool accepted = false;
    // Keys are capability ids, compared exactly; other keys are kept and written back unchanged.
    std::map<std::string, bool> granted;

    friend bool operator==(const ConsentState&, const ConsentState&) = default;
};

// {"accepted": bool (optional), "granted": {id: bool} (optional)}; other top-level keys are ignored.
// Errors use the JSON reader's wording ("... expected struct ConsentState").
std::expected<ConsentState, std::string> parse_consent_state(std::string_view json_text);
// Pretty, two-space indentation, "accepted" then "granted", no newline after the closing brace.
std::string consent_state_to_pretty_text(const ConsentState& state);

struct CapabilityView {
    std::string id;
    std::string label;
    std::string detail;
    bool implemented = false;
    bool granted = false;  // only when the state is accepted and grants the id

    nlohmann::ordered_json to_json() const;
    friend bool operator==(const CapabilityView&, const CapabilityView&) = default;
};

struct ConsentView {
    bool accepted = false;
    std::vector<CapabilityView> capabilities;  // six rows, in capability order

    // {"accepted", "capabilities": [{"id", "label", "detail", "implemented", "granted"}, ...]}
    nlohmann::ordered_json to_json() const;
    friend bool operator==(const ConsentView&, const ConsentView&) = default;
};

// The refusal of an invocation; the command registry turns it into the runtime's handler error.
struct ConsentRefusal {
    std::string code;  // "CONSENT_REQUIRED"
    std::string message;
    friend bool operator==(const ConsentRefusal&, const ConsentRefusal&) = default;
};

ConsentState load_consent();
// The operating system's text of a failed folder creation, set-aside or write.
std::expected<void, std::string> save_consent(const ConsentState& state);

ConsentView consent_view_of(const ConsentState& state);
ConsentView consent_view();
bool consent_accepted();

// Saves the default state and returns its view.
std::expected<ConsentView, std::string> consent_reset();
// Loads, sets the capability's entry (accepted flag untouched), saves, returns the view.
std::expected<ConsentView, std::string> consent_set_capability(Capability capability, bool granted);
// Loads, sets accepted (grants untouched), saves, returns the view.
std::expected<ConsentView, std::string> consent_accept();

// Empty unless accepted; else the ids granted true, in capability order (unimplemented ones included).
std::vector<std::string> granted_capability_ids(const ConsentState& state);
// Empty unless accepted; else the commands whose capability is granted, in the order of consent_commands().
std::vector<std::string> admitted_commands_with(const ConsentState& state);
std::vector<std::string> admitted_commands();

bool command_admitted_with(const ConsentState& state, std::string_view command);
bool command_admitted(std::string_view command);
// Nothing when admitted; otherwise "CONSENT_REQUIRED" with the message naming the capability id, or
// quoting the command when no capability covers it.
std::expected<void, ConsentRefusal> admit_by_consent(std::string_view command);

}  // namespace node_core
