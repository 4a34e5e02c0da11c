/*
 * Holds the shared record behind DesktopState and the parts of it that need no window: local page
 * addresses, guarded access to the state, the quit flags, the watchdog's timed wait and the JSON
 * replies. Copies of DesktopState share one Inner, which is why const methods can change it and
 * why on_main can carry a copy to another thread. Separate mutexes guard the separate parts, so a
 * caller that needs two of them must follow the lock order. The watchdog wait and its cancel work
 * as a pair through the navigation generation and a cancel count.
 */
#include "shell/desktop_state.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include <cstdio>
#include <cstdlib>

#include <base/encoding.hpp>

#include "remote/tunnel_manager.hpp"
#include "runtime/pending_approvals.hpp"
#include "runtime/tarnwick_cli.hpp"

namespace desktop {

base::Url local_page_url(const base::Url& base, std::string_view mode) {
  const std::string& href = base.href();
  // Cutting at the first "?" or "#" drops the old query and the fragment together, so the fragment
  // is added back below. With mode "stopped", "page?x=1#top" becomes "page?mode=stopped#top".
  std::string text = href.substr(0, href.find_first_of("?#")) + "?mode=" + base::form_urlencode(mode);
  if (auto fragment = base.fragment()) text += "#" + std::string(*fragment);
  // A serialised URL with a form-encoded query always parses again.
  return base::Url::parse(text).value();
}

// Lives as long as any copy of DesktopState. The references and Locked values handed out point
// into it, so they must not outlive the last copy.
struct DesktopState::Inner {
  explicit Inner(base::Url url) : local_base_url(std::move(url)) {}
  const base::Url local_base_url;
  mutable std::mutex operation_lock;
  mutable std::mutex tray_mutex;
  std::shared_ptr<TrayHandles> tray;
  mutable std::mutex navigation_mutex;
  NavigationState navigation;
  mutable std::mutex cli_mutex;
  std::optional<cli::TarnwickCli> cli;
  mutable std::mutex approvals_mutex;
  pending_approvals::PendingApprovalState approvals;
  mutable remote_gateway::TunnelManager tunnels;
  mutable std::atomic<bool> quitting{false};
  mutable std::atomic<bool> exit_ready{false};
  // Counts cancels of the local watchdog, so that its waits end at once (taken before the navigation lock).
  mutable std::mutex watchdog_mutex;
  std::condition_variable watchdog_cancelled;
  std::uint64_t watchdog_cancels = 0;
};

DesktopState::DesktopState(base::Url local_base_url) : inner_(std::make_shared<Inner>(std::move(local_base_url))) {}

const base::Url& DesktopState::local_base_url() const noexcept { return inner_->local_base_url; }

base::Url DesktopState::local_url(std::string_view mode) const { return local_page_url(inner_->local_base_url, mode); }

namespace {

std::string_view without_query(const std::string& href) { return std::string_view(href).substr(0, href.find_first_of("?#")); }

// One form-decoded query component ("+" is a space).
std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // Both hex digits are checked first, so std::stoi cannot throw here. "a%20b" gives "a b",
      // while an incomplete or malformed escape such as "%2" at the end is kept as it stands.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

bool DesktopState::main_window_has_local_url(const base::Url& url) const {
  return without_query(url.href()) == without_query(inner_->local_base_url.href());
}

bool DesktopState::main_window_has_connection_settings_url(const base::Url& url) const {
  if (!main_window_has_local_url(url)) return false;
  std::string_view query = url.query().value_or("");
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The extra 1 skips the "&"; the last pair has none, and the minimum keeps the prefix within
    // the view.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    std::string_view key = pair.substr(0, pair.find('='));
    std::string_view value = key.size() < pair.size() ? pair.substr(key.size() + 1) : std::string_view();
    // The first "mode" pair decides, so "mode=error&mode=connectionSettings" answers false. Key
    // and value are compared decoded, so an escaped spelling matches too.
    if (form_decode(key) == "mode") return form_decode(value) == "connectionSettings";
  }
  return false;
}

std::mutex& DesktopState::operation_lock() const noexcept { return inner_->operation_lock; }

// The lock lasts as long as the returned value. Keep that value in a narrow scope, and do not call
// this again on the same thread while it lives, since the mutex is not recursive.
Locked<NavigationState> DesktopState::navigation() const {
  return Locked<NavigationState>(inner_->navigation_mutex, inner_->navigation);
}

Locked<std::optional<cli::TarnwickCli>> DesktopState::cli_cache() const {
  return Locked<std::optional<cli::TarnwickCli>>(inner_->cli_mutex, inner_->cli);
}

remote_gateway::TunnelManager& DesktopState::tunnels() const noexcept { return inner_->tunnels; }

Locked<pending_approvals::PendingApprovalState> DesktopState::announced_approvals() const {
  return Locked<pending_approvals::PendingApprovalState>(inner_->approvals_mutex, inner_->approvals);
}
std::atomic<bool>& DesktopState::quitting() const noexcept { return inner_->quitting; }
std::atomic<bool>& DesktopState::exit_ready() const noexcept { return inner_->exit_ready; }

// The exchange yields the old value in one atomic step, so of two threads racing here just one
// sees false and gets true back.
bool DesktopState::begin_quit() const noexcept { return !inner_->quitting.exchange(true); }

void DesktopState::set_tray(std::shared_ptr<TrayHandles> handles) const {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old handles are torn down with the tray mutex already released.
  std::shared_ptr<TrayHandles> previous;
  std::lock_guard lock(inner_->tray_mutex);
  previous = std::exchange(inner_->tray, std::move(handles));
}

void DesktopState::with_tray(const std::function<void(TrayHandles&)>& step) const {
  // The shared pointer copy keeps the handles alive during the step even if set_tray replaces them
  // meanwhile, and the step may itself call tray functions without deadlock.
  if (auto handles = tray()) step(*handles);
}

std::shared_ptr<TrayHandles> DesktopState::tray() const {
  std::lock_guard lock(inner_->tray_mutex);
  return inner_->tray;
}

// Waiting would block the very thread that has to run the posted step, so the program stops with a
// message instead of hanging.
void DesktopState::fail_on_main_thread() {
  std::fputs("DesktopState::on_main called on the main thread\n", stderr);
  std::abort();
}

nlohmann::ordered_json BuildInfo::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["version"] = version;
  out["releaseBuild"] = release_build;
  out["platform"] = platform;
  return out;
}

BuildInfo build_info_for(std::string version) {
  BuildInfo info;
  // Compared before the move below, which leaves version with unspecified contents.
  info.release_build = version != "0.1.0";
  info.version = std::move(version);
  return info;
}

nlohmann::ordered_json bootstrap_reply_json(const BootstrapReply& reply) {
  if (const auto* snapshot = std::get_if<GatewaySnapshot>(&reply)) return snapshot->to_json();
  const auto& settings = std::get<ConnectionSettingsReply>(reply);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Missing values are written as null, which keeps both keys present.
  out["remote"] = settings.remote ? settings.remote->to_json() : nlohmann::ordered_json(nullptr);
  out["detail"] = settings.detail ? nlohmann::ordered_json(*settings.detail) : nlohmann::ordered_json(nullptr);
  return out;
}

bool DesktopState::watchdog_wait(std::uint64_t generation, std::chrono::milliseconds interval) const {
  std::unique_lock lock(inner_->watchdog_mutex);
  // The count is read before the check, so a cancel between the two still ends the wait.
  const std::uint64_t cancels = inner_->watchdog_cancels;
  if (!watchdog_is_current(generation)) return false;
  // The wait releases the mutex, which lets a cancel raise the count. The predicate ignores
  // spurious wake-ups, and a count raised before the wait begins ends it immediately.
  inner_->watchdog_cancelled.wait_for(lock, interval, [&] { return inner_->watchdog_cancels != cancels; });
  lock.unlock();
  // Checked again after either a timeout or a cancel, since the generation may have moved on
  // during the wait.
  return watchdog_is_current(generation);
}

void DesktopState::cancel_watchdog() const {
  {
    // This scope drops the navigation lock before the watchdog mutex is taken; holding both here
    // would reverse the lock order and could deadlock with watchdog_wait. The navigation change
    // comes before the count, so a woken waiter checks against the new state.
    auto navigation = this->navigation();
    navigation->advance();
    // Any deferred snapshot goes with the return record, so connection_settings_detail then looks
    // at remote_snapshot.
    navigation->settings_return.reset();
  }
  std::lock_guard lock(inner_->watchdog_mutex);
  ++inner_->watchdog_cancels;
  inner_->watchdog_cancelled.notify_all();
}

}  // namespace desktop
