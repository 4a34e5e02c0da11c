/*
 * Decides which commands the node may run, from a record of one accepted flag and a grant per
 * capability that is kept in the state directory. A command is admitted when it belongs to a
 * capability, consent as a whole is accepted and that capability's grant is true; a command in no
 * list is refused. Questions are answered from a shared cache that looks at the file's status on
 * each call, so changes made by another process count as well. The setters go through
 * update_consent, which reads, changes and writes the whole record under the node files mutex and
 * returns the resulting view.
 */
#include "node_core/consent.hpp"

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>

#include <fmt/format.h>

#include "base/json_record.hpp"
#include "base/text.hpp"
#include "node_core/config.hpp"
#include "node_files.hpp"

namespace node_core {

namespace json = base::json;

namespace {

struct CapabilityRow {
    Capability capability;
    std::string_view id;
    std::string_view label;
    std::string_view detail;
    bool implemented;
};

// row() uses the capability's numeric value as the index, so the rows must stay in the order of
// the enum. The implemented flag is only reported to callers; the admission check does not look at
// it.
constexpr std::array<CapabilityRow, 6> kRows = {{
    {Capability::Files, "files", "Files & folders", "List directories and save files Ormel sends to this Mac.", true},
    {Capability::Shell, "shell", "Shell inspection",
     "Look up programs and read Ormel's local command-approval policy.", true},
    {Capability::Exec, "exec", "Run commands", "Run commands on this Mac on Ormel's behalf (full local shell).", true},
    {Capability::Mcp, "mcp", "Plugin tools", "Call plugin tools hosted by this Mac's Ormel Desktop.", true},
    {Capability::Calendar, "calendar", "Calendar", "Read and manage your calendar (coming soon).", false},
    {Capability::Email, "email", "Email", "Read and send email on your behalf (coming soon).", false},
}};

// Sets the order in which granted_capability_ids lists its result and capability_for_command
// searches.
constexpr std::array<Capability, 6> kAll = {Capability::Files, Capability::Shell,    Capability::Exec,
                                            Capability::Mcp,   Capability::Calendar, Capability::Email};

constexpr std::array<std::string_view, 2> kFilesCommands = {"fs.listDir", "terminal.upload"};
constexpr std::array<std::string_view, 3> kShellCommands = {"system.execApprovals.get", "system.execApprovals.set",
                                                            "system.which"};
constexpr std::array<std::string_view, 2> kExecCommands = {"system.run", "system.run.prepare"};
constexpr std::array<std::string_view, 1> kMcpCommands = {"mcp.tools.call.v1"};

// The four lists above joined (2 + 3 + 2 + 1 = 8) and sorted by bytes. A command added to a
// capability's list but not here would be admitted when asked for by name, yet be missing from
// admitted_commands.
constexpr std::array<std::string_view, 8> kConsentCommands = {
    "fs.listDir",  "mcp.tools.call.v1",  "system.execApprovals.get", "system.execApprovals.set",
    "system.run",  "system.run.prepare", "system.which",             "terminal.upload"};

constexpr std::array<std::string_view, 2> kConsentFields = {"accepted", "granted"};
// The file is one JSON object; an array of field values is not a consent record.
const json::RecordShape kConsentShape{"struct ConsentState", kConsentFields, json::Positional::refused};

// The index is not checked: a value cast from outside the enum would read past the table.
const CapabilityRow& row(Capability capability) { return kRows[static_cast<std::size_t>(capability)]; }

std::filesystem::path consent_path() { return state_dir() / kConsentFileName; }

// A capability without an entry counts as not granted. The accepted flag is not considered here,
// so each caller has to test it too.
bool granted_in(const ConsentState& state, Capability capability) {
    const auto it = state.granted.find(std::string(capability_id(capability)));
    return it != state.granted.end() && it->second;
}

// The caller must already hold the node files mutex. It is not taken here, so that update_consent
// can keep it from its read to this write.
std::expected<void, std::string> save_consent_locked(const ConsentState& state) {
    const std::filesystem::path dir = state_dir();
    if (auto created = detail::ensure_dir(dir); !created) return created;
    const std::filesystem::path path = dir / kConsentFileName;
    // An unparsable file loads as an empty state, so a single change would overwrite its contents
    // with almost nothing. It is therefore set aside first, and if that fails nothing is written.
    auto aside =
        detail::set_aside_if_unusable(path, [](std::string_view text) { return parse_consent_state(text).has_value(); });
    if (!aside) return aside;
    return detail::write_node_file(path, consent_state_to_pretty_text(state));
}

// One read-change-write cycle under the process-wide lock.
template <class Change>
std::expected<ConsentView, std::string> update_consent(Change&& change) {
    // Taken before the read. If two threads granted "files" and "exec" from the same old state,
    // the later write would drop the other's grant.
    std::lock_guard lock(detail::node_files_mutex());
    // A copy, so the change does not reach the cached state that other threads may be reading. If
    // the save fails, the copy is dropped and the old consent stays in force.
    ConsentState state = load_consent();
    change(state);
    if (auto saved = save_consent_locked(state); !saved) return std::unexpected(saved.error());
    return consent_view_of(state);
}

}  // namespace

std::span<const Capability> all_capabilities() { return kAll; }
std::string_view capability_id(Capability capability) { return row(capability).id; }
std::string_view capability_label(Capability capability) { return row(capability).label; }
std::string_view capability_detail(Capability capability) { return row(capability).detail; }
bool capability_implemented(Capability capability) { return row(capability).implemented; }

// Calendar and Email give an empty span, so no command ever leads to them. Without a default
// label, a compiler can warn when a new capability is not handled here.
std::span<const std::string_view> capability_commands(Capability capability) {
    switch (capability) {
    case Capability::Files: return kFilesCommands;
    case Capability::Shell: return kShellCommands;
    case Capability::Exec: return kExecCommands;
    case Capability::Mcp: return kMcpCommands;
    case Capability::Calendar:
    case Capability::Email: break;
    }
    return {};
}

std::span<const std::string_view> consent_commands() { return kConsentCommands; }

// Matches the id and not the label: " Files " is found, "Files & folders" is not.
std::optional<Capability> parse_capability(std::string_view text) {
    const std::string id = base::ascii_lowercase(base::trim_white_space(text));
    for (const auto& r : kRows) {
        if (r.id == id) return r.capability;
    }
    return std::nullopt;
}

// Compares exactly, with no trimming or change of case, unlike parse_capability.
std::optional<Capability> capability_for_command(std::string_view command) {
    for (Capability capability : kAll) {
        for (std::string_view name : capability_commands(capability)) {
            if (name == command) return capability;
        }
    }
    return std::nullopt;
}

// Both fields may be missing: "{}" is a valid record with nothing accepted or granted. Names in
// "granted" that match no capability are kept and written back on the next save, but have no
// effect.
std::expected<ConsentState, std::string> parse_consent_state(std::string_view json_text) {
    auto value = json::parse(json_text);
    if (!value) return std::unexpected(value.error().message);
    auto reader = json::RecordReader::open(*value, kConsentShape);
    if (!reader) return std::unexpected(reader.error().message);
    auto accepted = reader->or_default<bool>("accepted", false);
    if (!accepted) return std::unexpected(accepted.error().message);
    auto granted = reader->or_default<std::map<std::string, bool>>("granted", {});
    if (!granted) return std::unexpected(granted.error().message);
    return ConsentState{*accepted, std::move(*granted)};
}

// The text that save_consent_locked writes and parse_consent_state reads back.
std::string consent_state_to_pretty_text(const ConsentState& state) {
    nlohmann::ordered_json granted = nlohmann::ordered_json::object();
    for (const auto& [key, value] : state.granted) granted[key] = value;  // the map is already in byte order
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accepted"] = state.accepted;
    out["granted"] = std::move(granted);
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::ordered_json CapabilityView::to_json() const {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = id;
    out["label"] = label;
    out["detail"] = detail;
    out["implemented"] = implemented;
    out["granted"] = granted;
    return out;
}

nlohmann::ordered_json ConsentView::to_json() const {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& view : capabilities) rows.push_back(view.to_json());
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accepted"] = accepted;
    out["capabilities"] = std::move(rows);
    return out;
}

namespace {

// What a file was when it was looked at: any write to it, in place or by a rename over it, changes one of these.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    // The status change time also moves when a writer sets the modification time back, since
    // ordinary file calls cannot choose it.
    timespec changed{};

    static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }
    // timespec has no comparison of its own, so both parts are compared by hand.
    bool operator==(const FileStamp& other) const {
        const auto same = [](const timespec& a, const timespec& b) {
            return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
        };
        return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
               same(changed, other.changed);
    }
};

// The consent file is asked for every invocation, so that a withdrawn grant counts at once. Reading and parsing it
// each time costs several system calls; a look at its status costs one. The state read last is kept with the file's
// stamp and used while the stamp is unchanged. A stamp is trusted only once the file's last change lies well in
// the past when it is read: file times advance in steps of a scheduler tick (at most 10 ms), so a same-size rewrite
// within the step of the last change would leave the stamp as it was, while any later one moves it.
class ConsentCache {
public:
    // Returns the kept state if the stamp still matches, and otherwise reads the file anew.
    // Callers get shared ownership, so a state in use stays valid when another thread replaces the
    // cached one.
    std::shared_ptr<const ConsentState> load() {
        const std::string path = current_path();
        struct stat before {};
        // If the status cannot be read, for instance because there is no file, the cache is
        // neither used nor filled, and a file created later counts on the next call.
        const bool looked = ::stat(path.c_str(), &before) == 0;
        if (looked) {
            std::lock_guard lock(mutex_);
            if (state_ && path_ == path && stamp_ == FileStamp::of(before)) return state_;
        }
        // Read without the mutex, so a slow disk does not hold up other threads. Two threads may
        // then read the file at once, which costs time but does no harm.
        auto state = std::make_shared<const ConsentState>(read(std::filesystem::path(path)));
        struct stat after {};
        // Equal stamps before and after show that the file did not change while it was read.
        // Otherwise the state might belong to neither stamp, so it is returned for this call but
        // not kept.
        if (looked && ::stat(path.c_str(), &after) == 0 && FileStamp::of(after) == FileStamp::of(before) &&
            settled(after)) {
            std::lock_guard lock(mutex_);
            path_ = path;
            stamp_ = FileStamp::of(after);
            state_ = state;
        }
        return state;
    }

private:
    // The file's path follows the two variables it is made from, which may change while the node runs. It is made
    // again only when one of them has: making it splits it into its parts, which costs more than the look above.
    std::string current_path() {
        // Takes the mutex itself and lets it go on return, so load() must call this before its own
        // lock; std::mutex cannot be taken twice by one thread.
        const char* dir = std::getenv(kStateDirVar.data());
        const char* home = std::getenv("HOME");
        const auto same = [](const char* now, const std::optional<std::string>& before) {
            // An unset variable and an empty one count as different, because state_dir treats them
            // differently.
            return now == nullptr ? !before.has_value() : before.has_value() && *before == now;
        };
        const auto copy = [](const char* value) {
            return value == nullptr ? std::nullopt : std::optional<std::string>(value);
        };
        std::lock_guard lock(mutex_);
        if (!made_ || !same(dir, dir_var_) || !same(home, home_var_)) {
            dir_var_ = copy(dir);
            home_var_ = copy(home);
            // consent_path reads the variables again through state_dir; the copies above serve
            // only to notice the next change.
            made_ = consent_path().native();
        }
        // The string is copied while the mutex is held, so another thread can remake the path
        // without affecting this caller.
        return *made_;
    }

    // A file that cannot be read or parsed gives a default ConsentState, the same state that
    // consent_reset stores.
    static ConsentState read(const std::filesystem::path& path) {
        auto text = detail::read_node_text(path);
        if (!text) return {};
        auto state = parse_consent_state(*text);
        if (!state) return {};
        return std::move(*state);
    }
    // True once the last change is at least 50 ms old. Until then load() reads the file on each
    // call, which is slower but not stale.
    static bool settled(const struct stat& st) {
        constexpr long long kMargin = 50'000'000;  // nanoseconds, five ticks at the coarsest
        timespec now{};
        // Without a clock the age is unknown, so the state is not kept.
        if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
        // The nanosecond difference may be negative and corrects the seconds: a change at 10 s 990
        // ms seen at 11 s 20 ms gives 1000 - 970 = 30 ms, still too recent. A change time in the
        // future gives a negative age and is refused as well.
        const long long age = (static_cast<long long>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000LL +
                              (now.tv_nsec - st.st_ctim.tv_nsec);
        return age >= kMargin;
    }

    // Guards all members below. It is not held during the status calls or the read of the file.
    std::mutex mutex_;
    std::optional<std::string> dir_var_;
    std::optional<std::string> home_var_;
    std::optional<std::string> made_;
    std::string path_;
    FileStamp stamp_;
    std::shared_ptr<const ConsentState> state_;
};

std::shared_ptr<const ConsentState> current_consent() {
    // Never destroyed: a thread still running at exit may ask.
    static auto* cache = new ConsentCache;
    return cache->load();
}

}  // namespace

ConsentState load_consent() { return *current_consent(); }

// The mutex covers the save alone. A caller that loads, edits and then saves can overwrite a
// change made in between; update_consent avoids this. Do not call this from a change passed to
// update_consent, which already holds the mutex.
std::expected<void, std::string> save_consent(const ConsentState& state) {
    std::lock_guard lock(detail::node_files_mutex());
    return save_consent_locked(state);
}

// The granted flag shown is the effective one. A grant stored before consent was accepted appears
// as false, yet stays in the record.
ConsentView consent_view_of(const ConsentState& state) {
    ConsentView view;
    view.accepted = state.accepted;
    for (const auto& r : kRows) {
        view.capabilities.push_back(CapabilityView{std::string(r.id), std::string(r.label), std::string(r.detail),
                                                   r.implemented, state.accepted && granted_in(state, r.capability)});
    }
    return view;
}

ConsentView consent_view() { return consent_view_of(*current_consent()); }

bool consent_accepted() { return current_consent()->accepted; }

// Clears the grants along with the accepted flag, so a later consent_accept does not bring them
// back.
std::expected<ConsentView, std::string> consent_reset() {
    return update_consent([](ConsentState& state) { state = ConsentState{}; });
}

// A withdrawn grant is stored as false instead of being erased. The accepted flag is left alone,
// so a grant may be recorded before it takes effect.
std::expected<ConsentView, std::string> consent_set_capability(Capability capability, bool granted) {
    return update_consent(
        [&](ConsentState& state) { state.granted.insert_or_assign(std::string(capability_id(capability)), granted); });
}

// Sets only the flag; grants already recorded take effect with it.
std::expected<ConsentView, std::string> consent_accept() {
    return update_consent([](ConsentState& state) { state.accepted = true; });
}

std::vector<std::string> granted_capability_ids(const ConsentState& state) {
    std::vector<std::string> out;
    if (!state.accepted) return out;
    for (Capability capability : kAll) {
        if (granted_in(state, capability)) out.emplace_back(capability_id(capability));
    }
    return out;
}

bool command_admitted_with(const ConsentState& state, std::string_view command) {
    const auto capability = capability_for_command(command);
    // The optional is tested first, so it is not dereferenced for a command that belongs to no
    // capability.
    return capability && state.accepted && granted_in(state, *capability);
}

// Each command passes through command_admitted_with, so this list agrees with the answer for a
// single command on the same state.
std::vector<std::string> admitted_commands_with(const ConsentState& state) {
    std::vector<std::string> out;
    if (!state.accepted) return out;
    for (std::string_view command : kConsentCommands) {
        if (command_admitted_with(state, command)) out.emplace_back(command);
    }
    return out;
}

// One state serves the whole list, so a change of consent midway cannot mix old and new grants.
std::vector<std::string> admitted_commands() { return admitted_commands_with(*current_consent()); }

bool command_admitted(std::string_view command) { return command_admitted_with(*current_consent(), command); }

// Both refusals carry the same code and differ in text. The first is also used when the
// capability's grant is stored as true but consent as a whole has not been accepted.
std::expected<void, ConsentRefusal> admit_by_consent(std::string_view command) {
    if (command_admitted(command)) return {};
    if (const auto capability = capability_for_command(command)) {
        return std::unexpected(ConsentRefusal{
            std::string(kConsentRequiredCode),
            fmt::format("the \"{}\" capability has not been granted in Ormel Desktop; the user must consent before "
                        "this command can run",
                        capability_id(*capability))});
    }
    return std::unexpected(ConsentRefusal{std::string(kConsentRequiredCode),
                                          fmt::format("\"{}\" is not covered by any granted capability", command)});
}

}  // namespace node_core
