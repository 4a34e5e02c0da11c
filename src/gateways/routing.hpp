// The window router: which gateway each desktop window shows, the document it has loaded, the selection it waits
// for and the SSH tunnel it owns. `Routing` is the pure state, changed only under the one lock of `GatewayWindows`;
// nothing here touches a window or a web view, so stale work is recognised and refused by generation counters
// alone, and the rules can be tested without GTK.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <app_framework/webviews.hpp>
#include <base/encoding.hpp>
#include <base/url.hpp>
#include <nlohmann/json.hpp>

#include "connection/poison_lock.hpp"
#include "gateways/documents.hpp"
#include "gateways/registry_access.hpp"
#include "remote/ssh_tunnel.hpp"

namespace app_framework {
class App;
class Menu;
class Runtime;
}

namespace gateway_windows {

// Every piece of window work that finds the router closing, its lock poisoned or its intent stale ends with this.
inline constexpr std::string_view cancelled_sentence =
    "This Gateway action was cancelled because the window or connection changed.";
// That sentence as the error of a result.
inline std::unexpected<std::string> cancelled() { return std::unexpected(std::string(cancelled_sentence)); }
inline constexpr std::string_view primary_target = "primary";
// Holds the main window while the remembered selection is looked up; never reaches a dashboard.
inline constexpr std::string_view initial_selection_target = "initial-selection";
inline constexpr std::string_view main_label = "main";

// The Primary Gateway route, as the desktop connection published it.
struct Route {
    base::Url url;
    // The native-auth bootstrap script injected into the primary dashboard document.
    std::optional<std::string> bootstrap;

    friend bool operator==(const Route&, const Route&) = default;
};

// A request to show one target in one window, pinned to the route's instance and generation so that any later
// begin, cancel or finish in that window, or a new window under the same label, makes it stale.
struct Intent {
    std::string label;
    std::string instance;
    std::string target;
    // The page request it came from; absent for selections the program made itself.
    std::optional<DocumentAuthority> authority;
    // What the window showed when the intent began (refreshes and the initial selection).
    std::optional<base::Url> return_address;
    // Opened inside the new dashboard instead of its start page (primary refreshes keep the user's place).
    std::optional<base::Url> address;
    std::uint64_t generation = 0;

    friend bool operator==(const Intent&, const Intent&) = default;
};

struct PendingSelection {
    SelectionMark mark;
    Intent intent;
    // Raised from inside a dashboard: never upgraded in place and left alone by primary refreshes.
    bool page_initiated = false;
};

// One window's route.
struct WindowRoute {
    // The router's primary generation the shown Primary Gateway document was prepared under.
    std::optional<std::uint64_t> primary_generation;
    // The script the shown Primary Gateway document was loaded with, as its digest: which credentials the page holds
    // is told by it without a second copy of them.
    base::Sha256Digest primary_script{};
    // The primary generation for which a finished load of the window's document already asked for the credentials it
    // lacked; one refresh per route, whatever its load finds.
    std::optional<std::uint64_t> primary_catch_up;
    std::optional<Document> document;
    std::optional<PendingSelection> pending;
    // Kept while the recovery page replaces a failed saved-gateway document, so that choosing the same target
    // again inherits how it was chosen.
    std::optional<SelectionMark> recovery_mark;
    // Tells this route apart from a later one under the same label.
    std::string instance;
    std::string target{primary_target};
    // An error sentence waiting for the window's next document.
    std::optional<std::string> notice;
    std::uint64_t generation = 0;
    remote_gateway::OwnedTunnel tunnel;

    WindowRoute();
};

// The main window's first selection: the remembered gateway is restored once, after the native bootstrap, and only
// while the user has chosen nothing else.
struct InitialSelection {
    enum class Phase : std::uint8_t { Waiting, Ready, Reserved, Finished };

    Phase phase = Phase::Waiting;
    // The reserving intent's route instance and generation, while Reserved.
    std::string instance;
    std::uint64_t generation = 0;

    [[nodiscard]] bool reserved(std::string_view instance, std::uint64_t generation) const {
        return phase == Phase::Reserved && this->instance == instance && this->generation == generation;
    }
};

// The identity of one load of one document.
struct DocumentEvent {
    std::string label;
    std::string instance;
    std::string token;
    std::uint64_t generation = 0;

    friend bool operator==(const DocumentEvent&, const DocumentEvent&) = default;
};

struct DiscoveredGateway {
    std::string name;
    base::Url dashboard;
};

// Whether a selection asked for a window must start.
enum class Admission : std::uint8_t {
    UnderWay = 0,  // a selection of that target is already on its way; nothing to start
    Shown = 1,     // the window already shows the target
    Start = 2,     // a new selection must start
};

struct PrimaryPublication {
    // The main window had no route or showed the Primary Gateway with neither a pending selection nor a recovery
    // mark, when the route was published.
    bool main_idle = false;
    std::vector<Intent> refreshes;
};

struct NavigationDecision {
    bool admit = false;
    // A primary window that must be rebuilt for the current primary route before it may load the address.
    std::optional<Intent> refresh;
};

enum class LoadPhase : std::uint8_t { Started = 0, Finished = 1, Failed = 2 };

struct RecoveryStart {
    Intent intent;
    // The failed document came from the latest explicit choice.
    bool latest_explicit = false;
};

// The desktop connection's native control bootstrap: the script that lets a native-auth Primary Gateway dashboard
// authenticate. Called with the router lock held; it takes the connection's configuration lock (router lock first,
// never the reverse).
class NativeControlBootstrap {
 public:
    // `up`: the script was built while the connection is up, so it carries the credentials it came up with (a
    // connection that is not up gives none).
    using Continuation = std::function<std::expected<void, std::string>(const base::Url& dashboard,
                                                                        const std::string& script, bool up)>;
    virtual ~NativeControlBootstrap() = default;
    // The connection's current configuration generation.
    virtual std::uint64_t generation() = 0;
    // Under the configuration lock: for the configuration of `generation`, derives the dashboard address and its
    // script and runs `continuation` with them; or a sentence ("Gateway configuration unavailable.", "Native
    // Gateway connection changed.", "Invalid native Gateway address.").
    virtual std::expected<void, std::string> with_bootstrap(std::uint64_t generation,
                                                            const Continuation& continuation) = 0;

    // The script for the current generation, whatever its dashboard address.
    std::expected<std::string, std::string> bootstrap_script();
};

// What a window route keeps of the script its Primary Gateway document was loaded with (none counts as empty).
base::Sha256Digest primary_script_digest(const std::optional<std::string>& script);

// The router state. Every operation expects the caller to hold the `GatewayWindows` lock and changes nothing
// outside this record.
struct Routing {
    std::optional<Route> primary;
    std::optional<std::string> explicit_target;
    InitialSelection initial;
    // (window label, origin) pairs granted the dashboard page capability.
    std::set<std::pair<std::string, std::string>> granted;
    std::uint64_t primary_generation = 0;
    std::map<std::string, WindowRoute, std::less<>> windows;
    std::map<std::string, DiscoveredGateway, std::less<>> discovered;
    // Background work in flight: selections and tunnel retirements.
    std::uint64_t work = 0;
    std::uint64_t selection_serial = 0;
    bool closing = false;
    std::optional<bool> primary_native;
    // The primary route's script was built while the desktop connection was up: it carries the credentials the
    // connection came up with (possibly none), which a page loaded without them lacks.
    bool primary_credentials = false;
    // A local page (a status or recovery page of the local gateway) that the desktop asked the main window for
    // while its start-up selection was still choosing the window's gateway; shown once that choice settles on the
    // Primary Gateway, dropped when a later request for the main window overtakes it.
    std::optional<base::Url> waiting_local_page;

    // Whether work started for the intent may still act.
    [[nodiscard]] bool current(const Intent& intent) const;
    // Starts an intent in the window, creating its route; any earlier intent of the window turns stale.
    PendingSelection begin(std::string_view label, std::string_view target,
                           std::optional<DocumentAuthority> authority);
    // Drops the intent's selection if it is still the window's pending one.
    void cancel_intent(const Intent& intent);
    // Drops the main window's selection, whatever it is.
    void cancel();
    // Drops the window's selection, whatever it is.
    void drop_selection(std::string_view label);
    // Replaces the pending intent by `intent` if it is current; an explicit upgrade numbers a new explicit choice.
    void upgrade_selection(const Intent& intent, bool explicit_choice);
    Admission admit_selection(std::string_view label, std::string_view target, bool force, bool explicit_choice);
    // Any explicit choice ends the main window's initial selection.
    void explicit_selection();
    // The window that shows or is selecting the target, in label order.
    [[nodiscard]] std::optional<std::string> window_for_target(std::string_view target) const;
    // The published primary route, with a fresh bootstrap script when it needs native authentication.
    [[nodiscard]] std::expected<Route, std::string> primary_route(NativeControlBootstrap* connection) const;
    // `credentials`: the bootstrap was built while the desktop connection was up.
    PrimaryPublication publish_primary(const base::Url& url, std::optional<std::string> bootstrap, bool native,
                                       bool include_main, bool credentials = false);
    // The desktop connection's native script for the primary route at `url` is now `script`, built while it was `up`
    // or not. A script that only takes credentials away reloads nothing: the documents shown keep what they loaded
    // and move onto the new route. A document is refreshed only when the route changed and the connection is `up`
    // with credentials it was loaded without, or with other ones; one whose page has not come in yet is left to its
    // finished load (`catch_up_primary`). Returns the refresh intents.
    std::vector<Intent> renew_primary_script(const base::Url& url, const std::string& script, bool up);
    // The route's script carries credentials of a connection that is up, and the window's document was loaded with
    // another script.
    [[nodiscard]] bool primary_document_lacks(const WindowRoute& route) const;
    // The window's Primary Gateway document may not go on as it is: it lacks the route's credentials, or it was made
    // for another dashboard address. A document behind the route on its own address lacks nothing the route brings.
    [[nodiscard]] bool primary_document_stale(const WindowRoute& route) const;
    // A load of the window's native Primary Gateway document finished at `address` while it lacks the route's
    // credentials (the connection came up before the page's first commit, say): begins its refresh, at most once per
    // primary generation, so that a refresh whose load again finds it lacking ends there. None for a window that
    // is selecting, in recovery, or whose page left the primary route.
    std::optional<Intent> catch_up_primary(const DocumentEvent& event, const base::Url& address);
    // The window's new Primary Gateway document was loaded with `script`.
    void primary_document_loaded(std::string_view label, const std::optional<std::string>& script);
    // Begins a selection of the Primary Gateway that keeps the window's mark, source and, where it still lies
    // within the primary route, the user's place.
    PendingSelection refresh_primary(std::string_view label);
    // A saved gateway was edited or removed: its selections end and its documents lose their page's trust.
    // Returns the windows that showed it.
    std::vector<std::string> invalidate_profile(std::string_view id);
    // Whether the latest explicit choice concerns the saved gateway.
    [[nodiscard]] bool remembers_edited_target(std::string_view id) const;
    // The Primary Gateway route is going away (the desktop leaves the gateway behind it): no new document is built
    // on it, and the documents shown from it turn stale, so that neither their loads (a failure above all) nor
    // their pages count any more, and the selections their pages asked for end. The next publication brings the
    // windows to the new route.
    void withdraw_primary();

    std::optional<Intent> reserve_initial_selection(std::optional<base::Url> return_address);
    std::optional<Intent> resolve_initial_selection(const Intent& intent, std::optional<std::string> remembered);
    void finish_initial_selection(const Intent& intent);
    // The main document a reservation relied on is gone; a later start-up pass may reserve again.
    void retire_initial_document(std::string_view label);
    void settings_page_load(bool cancel_main);
    // Keeps `page` as the main window's waiting local page while the start-up selection holds the window; false
    // (nothing kept) when it does not, and the caller shows the page itself or leaves the window to the gateway it
    // follows.
    bool wait_local_page(const base::Url& page);
    // The waiting local page, once the start-up selection no longer holds the main window and left it with the
    // Primary Gateway; while the selection goes on it stays, otherwise it is dropped.
    std::optional<base::Url> take_waiting_local_page();

    // Whether a dashboard web view may navigate to `url`, and the primary refresh that must run instead.
    NavigationDecision admit_document_navigation(std::string_view label, std::string_view token,
                                                 const base::Url& url);
    // Whether `url` belongs to the window's current native-auth Primary Gateway document.
    [[nodiscard]] bool native_document(std::string_view label, std::string_view token, const base::Url& url) const;
    [[nodiscard]] std::optional<DocumentEvent> document_event(std::string_view label, std::string_view token) const;
    // The document the event belongs to, while it is still the window's current one. Valid while the lock is held.
    [[nodiscard]] const Document* current_document(const DocumentEvent& event) const;
    Document* current_document(const DocumentEvent& event);
    // A load event of a live document; the event to act on when it finished or failed and is still current.
    // A start is a new load of the page (a new generation); `address` is where it goes.
    std::optional<DocumentEvent> native_document_event(std::string_view label, std::string_view token,
                                                       LoadPhase phase,
                                                       std::optional<base::Url> address = std::nullopt);
    std::optional<DocumentEvent> document_failed(std::string_view label, std::string_view token);
    // Begins the selection that follows a failed document (the recovery page, or the primary fallback).
    std::optional<RecoveryStart> begin_document_recovery(const DocumentEvent& event);

    [[nodiscard]] const WindowRoute* route(std::string_view label) const;
    WindowRoute* route(std::string_view label);

 private:
    // Ends whatever selection the route is in: later work of its intents turns stale.
    static void reset_selection(WindowRoute& route);
};

class GatewayWindows;

struct MainHandOff;

// What the main window needs to show a newly selected Primary Gateway.
struct PrimarySelection {
    std::optional<std::string> bootstrap;
    // The main window had no route or idled on the Primary Gateway when the route was published.
    bool main_idle = false;

    // Main thread (selection.cpp): shows the Primary Gateway at `url` in the main window while it idles on it;
    // false when the main window keeps what it shows.
    std::expected<bool, std::string> install(app_framework::App& app, const base::Url& url,
                                             const MainHandOff& hand_off) const;
};

// One unit of background window work. While a token lives the router's work count includes it, so that quitting
// waits for it.
class WindowWork {
 public:
    // Refused with the cancellation sentence when the router is closing or its lock poisoned.
    static std::expected<WindowWork, std::string> begin(std::shared_ptr<GatewayWindows> windows);

    WindowWork(WindowWork&& other) noexcept = default;
    WindowWork& operator=(WindowWork&& other) noexcept;
    WindowWork(const WindowWork&) = delete;
    WindowWork& operator=(const WindowWork&) = delete;
    ~WindowWork();

 private:
    friend class GatewayWindows;
    friend void retire_tunnel(const std::shared_ptr<GatewayWindows>&, const app_framework::Runtime&,
                              remote_gateway::OwnedTunnel);
    // Takes over a unit the caller has already counted.
    explicit WindowWork(std::shared_ptr<GatewayWindows> windows) : windows_(std::move(windows)) {}
    void release() noexcept;

    std::shared_ptr<GatewayWindows> windows_;
};

// Drops a tunnel a window gave up on the blocking pool (killing and reaping ssh can block), counted as background
// work. The caller does not wait.
void retire_tunnel(const std::shared_ptr<GatewayWindows>& windows, const app_framework::Runtime& runtime,
                   remote_gateway::OwnedTunnel tunnel);

// The window router, held as application state. Always owned by a shared pointer (`create`): background work and
// tunnel retirements keep it alive until they end.
class GatewayWindows : public std::enable_shared_from_this<GatewayWindows> {
 public:
    // The router lock. Also a lockable for `work_done`, which must release it while waiting.
    class Lock {
     public:
        explicit Lock(GatewayWindows& windows) : windows_(&windows) { lock(); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        // Whether an earlier holder left by an exception, so the state may be half-changed.
        [[nodiscard]] bool poisoned() const { return guard_->poisoned(); }
        Routing& routing() { return windows_->routing_; }
        Routing* operator->() { return &windows_->routing_; }

        void lock() { guard_.emplace(windows_->mutex_); }
        void unlock() { guard_.reset(); }

     private:
        GatewayWindows* windows_;
        std::optional<gateway_ws::PoisonMutex::Guard> guard_;
    };

    explicit GatewayWindows(std::shared_ptr<RegistryAccess> profiles) : profiles_(std::move(profiles)) {}
    GatewayWindows(const GatewayWindows&) = delete;
    GatewayWindows& operator=(const GatewayWindows&) = delete;

    static std::shared_ptr<GatewayWindows> create(std::shared_ptr<RegistryAccess> profiles) {
        return std::make_shared<GatewayWindows>(std::move(profiles));
    }

    [[nodiscard]] Lock lock() { return Lock(*this); }
    RegistryAccess& profiles() { return *profiles_; }

    // Called with the sentence of a remembered-selection write that failed, on the blocking pool.
    using RememberFailure = std::move_only_function<void(std::string)>;
    // Numbers a new explicit choice and queues it as the remembered selection (none: the Primary Gateway); refused
    // with the cancellation sentence when the lock is poisoned.
    std::expected<void, std::string> remember_now(const app_framework::Runtime& runtime, std::optional<std::string> id,
                                                  RememberFailure on_failure);
    // Queues a write of the remembered selection (none: the Primary Gateway). The writes run on the blocking pool,
    // never on the caller's thread (the credential store may wait on the user unlocking it), one at a time in the
    // order they were queued, so the latest choice is the one that stays. Quitting waits for them.
    void remember(const app_framework::Runtime& runtime, std::optional<std::string> id, RememberFailure on_failure);
    // Hands the window its tunnel and retires the one it had; a window that is gone gets nothing and the tunnel is
    // retired instead. The caller has just checked that its intent is current.
    std::expected<void, std::string> commit_tunnel(const app_framework::Runtime& runtime, std::string_view label,
                                                   remote_gateway::OwnedTunnel tunnel);
    bool main_is_primary();
    bool main_has_selected_gateway();
    // Whether the main window is leaving `page`: a selection under way began from it, and installs its document in
    // its place.
    bool main_leaves(const base::Url& page);
    std::expected<bool, std::string> has_saved_profiles();
    // Returns once no background work is in flight (at once when the lock is poisoned).
    void wait_closed();

    // Page-request checks (authorization.cpp). They take the lock themselves and read web-view addresses from the
    // framework's thread-safe registry, never from GTK.
    std::expected<DocumentAuthority, std::string> authorize(const app_framework::WebViewRegistry& webviews,
                                                            std::string_view webview, std::string_view load_id);
    bool ready_document(const app_framework::WebViewRegistry& webviews, std::string_view label);
    bool authorized_source(std::string_view label, const base::Url& url);

    // Dashboard documents and their page bridge (page_bridge.cpp). Main thread, except `publish` and `snapshot`.
    // Grants the window the page capability for the address's origin, installs a fresh document in its route and
    // returns what the new web view and its observers need.
    std::expected<DocumentRegistration, std::string> prepare_document(app_framework::App& app, std::string_view label,
                                                                      std::string_view target,
                                                                      const base::Url& address);
    // The gateways the window can switch to, with the one it shows: {"currentId", "gateways"}.
    nlohmann::json snapshot(std::string_view label);
    // Pushes each window's gateway list into its ready dashboard page and refills the Gateways submenus.
    void publish_current(app_framework::App& app);
    // Posts `publish_current` to the main thread; a refused post is dropped.
    void publish(app_framework::App& app);

    // Documents (document_ops.cpp), main thread.
    // Whether the web view's window has a document (navigated now, or on its first load); false: build one.
    std::expected<bool, std::string> navigate_document(app_framework::App& app, std::string_view webview,
                                                       const base::Url& address);
    // The main window stops showing a gateway document.
    void suspend_document(app_framework::App& app, std::string_view label);

    // The windows (gateway_windows.cpp), main thread.
    // Whether the main window needs nothing more to show the remote Primary Gateway (true), or the caller must load
    // the remote dashboard itself (false).
    std::expected<bool, std::string> present_main_dashboard(app_framework::App& app);
    // A window is gone: its route is forgotten and its tunnel retired.
    void closed(app_framework::App& app, std::string_view label);
    // Quitting: no window work starts any more, every route goes and every tunnel is retired.
    void shutdown(app_framework::App& app);
    // Whether the web view shows the saved-gateways page in a window allowed to change saved gateways.
    bool profile_source(app_framework::App& app, std::string_view webview);
    // The Gateways submenus, behind their own lock, which may be held while the router's is taken (never the
    // reverse).
    void register_menu(std::shared_ptr<app_framework::Menu> menu);
    // Refills every registered submenu from a fresh list of the main window. Main thread.
    void refill_menus();

    // The selection flow (selection.cpp).
    // A window is closing or its selection is abandoned: whatever it was selecting turns stale.
    void cancel_pending(app_framework::App& app, std::string_view label);
    // The desktop connection's gateway became the Primary Gateway.
    std::expected<PrimarySelection, std::string> primary_selected(app_framework::App& app, const base::Url& url,
                                                                   std::optional<std::string> bootstrap,
                                                                   bool native);
    // The desktop connection's native control credentials changed for its current generation: the route takes its
    // new script, and only the pages that lack the credentials of a connection that is up are refreshed.
    std::expected<void, std::string> refresh_primary_native_auth(app_framework::App& app,
                                                                 NativeControlBootstrap& connection,
                                                                 std::uint64_t generation);

 private:
    friend class WindowWork;
    friend void retire_tunnel(const std::shared_ptr<GatewayWindows>&, const app_framework::Runtime&,
                              remote_gateway::OwnedTunnel);

    struct RememberWrite {
        std::optional<std::string> id;
        RememberFailure on_failure;
    };
    // On the blocking pool: writes the queued selections until the queue is empty.
    void write_remembered();

    // Counts one more unit of work unless the lock is poisoned.
    void count_work();
    // Ends one unit of work and wakes the quit thread.
    void work_ended() noexcept;

    std::shared_ptr<RegistryAccess> profiles_;
    // The remembered-selection writes not yet made, and whether a job on the pool is making them. A leaf lock.
    std::mutex remember_mutex_;
    std::deque<RememberWrite> remember_queue_;
    bool remembering_ = false;
    std::mutex menus_mutex_;
    std::vector<std::shared_ptr<app_framework::Menu>> menus_;
    gateway_ws::PoisonMutex mutex_;
    Routing routing_;
    std::condition_variable_any work_done_;
};

}  // namespace gateway_windows
