// The records a window's dashboard document is known by (to the router, to the web view's observers and to the
// checks that admit page requests), and the two address rules they rely on: the scope of a document and the
// application's own saved-gateways page. Plain values and pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <base/url.hpp>

namespace app_framework {
class App;
struct WebViewOptions;
}

namespace gateway_windows {

// How the selection that produced a document was made. The serial is the router's selection serial of that
// selection, so that only the latest explicit choice is remembered and brought forward.
struct SelectionMark {
    enum class Kind : std::uint8_t { Plain, Explicit, Carried };

    Kind kind = Kind::Plain;
    std::uint64_t serial = 0;  // meaningless for Plain

    static SelectionMark plain() { return {}; }
    static SelectionMark explicit_choice(std::uint64_t serial) { return {Kind::Explicit, serial}; }
    // An explicit choice that went through the recovery page.
    static SelectionMark carried(std::uint64_t serial) { return {Kind::Carried, serial}; }

    // Whether this mark stands for the explicit choice numbered `serial` (directly or through recovery).
    [[nodiscard]] bool chosen_with(std::uint64_t serial) const {
        return kind != Kind::Plain && this->serial == serial;
    }

    friend bool operator==(const SelectionMark&, const SelectionMark&) = default;
};

// Stored as a number by the observers, so the values are fixed.
enum class LoadState : std::uint8_t {
    Blank = 0,   // only "about:blank" may load
    Live = 1,    // the dashboard may load and its load events count
    Failed = 2,  // nothing counts any more
};

// The dashboard document of a window route.
struct Document {
    // The document generation under which the last load started; taken by the matching finish or failure.
    std::optional<std::uint64_t> load_started;
    // Taken at the first finished load, which decides from it whether the choice is remembered.
    std::optional<SelectionMark> selection_mark;
    // Names this preparation of the document; never shown to the page.
    std::string token;
    // The target's dashboard address; its origin and path are the document's scope.
    base::Url address;
    // What the web view was last admitted to load.
    base::Url loaded_address;
    // Given to the page when a load finishes and still matches; the page proves itself with it.
    std::optional<std::string> load_id;
    // Still to be loaded once the document turns live.
    std::optional<base::Url> pending_address;
    std::optional<std::string> storage_id;
    std::uint64_t generation = 0;
    // A Primary Gateway document carrying the native-auth bootstrap.
    bool native = false;
    LoadState load_state = LoadState::Blank;

    // A freshly prepared document: a new token, blank on "about:blank", waiting to load `address`.
    static Document prepared(base::Url address, bool native, std::optional<std::string> storage_id);
};

// What a dashboard web view and its observers know of the document they serve.
struct DocumentRegistration {
    app_framework::App* app = nullptr;
    std::string label;
    std::string script;
    std::string token;
    // No folder: the web view keeps no browsing data on disk.
    std::optional<std::filesystem::path> storage;

    // The rest runs against the framework and the router (dashboard_documents.cpp).
    // The address every dashboard web view starts on.
    static base::Url initial_url();
    // Installs the navigation handler on the web view's options, and the storage folder when there is one.
    void configure(app_framework::WebViewOptions& options) const;
    // Page-load hook of a dashboard web view: a load that starts on a live document ends its page's trust.
    void page_load(std::string_view url, bool started) const;
    // Spawns the document's load observer task; `on_ready` runs on the main thread once the document is ready,
    // with the web view's label.
    void start(std::function<void(const std::string&)> on_ready) const;
};

// Proof that a page request came from the current load of the current document of a window.
struct DocumentAuthority {
    std::string label;
    std::string token;
    std::string load_id;

    friend bool operator==(const DocumentAuthority&, const DocumentAuthority&) = default;
};

// Whether `url` (an address the system browser may be given) lies within the scope of a document whose dashboard address is `route_address`: the same origin
// and, below the route's path (trailing "/" ignored), at a segment boundary.
bool matches_route(const base::Url& url, const base::Url& route_address);

// Whether `url` is the application's own saved-gateways page, served from the embedded pages' origin. A page
// with that path on any web origin is remote content and never counts.
bool local_settings_url(const base::Url& url);

}  // namespace gateway_windows
