/*
 * Remembers window geometry and state in a JSON file and puts them back when a window with the
 * same label opens again. The constructor loads the file into a map; restore edits the options
 * before the window is made, and after_create finishes maximizing or fullscreen once it exists.
 * record takes a live window's state into the map and write stores the map. The mutex guards only
 * the map: host calls and file writes run without it.
 */
#include "app_framework/window_state.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <base/files.hpp>

namespace app_framework {

namespace {

constexpr std::size_t max_file_size = 1 << 20;

// Returns false only for a value of the wrong type or out of range, and leaves `out` alone then.
// For a 32-bit unsigned T, 4294967295 is taken, while 4294967296 and -1 are refused.
template <typename T>
bool read_field(const nlohmann::json& entry, const char* key, T& out) {
  auto it = entry.find(key);
  if (it == entry.end()) return true;  // absent: keep the default
  // bool comes first because it counts as an unsigned type too, and would otherwise be read as a
  // number.
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->template get<bool>();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned()) return false;
    auto value = it->template get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
  } else {
    if (!it->is_number_integer()) return false;
    auto value = it->template get<std::int64_t>();
    if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(value);
  }
  return true;
}

}  // namespace

WindowStateStore::WindowStateStore(std::filesystem::path file, WindowStateRules rules)
    : file_(std::move(file)),
      excluded_(std::move(rules.excluded)),
      made_fresh_(std::move(rules.made_fresh)),
      flags_(rules.flags) {
  // A failed read leaves the map empty, so windows open with the options they were given.
  if (auto text = base::read_file_at_most(file_, max_file_size)) windows_ = from_json(*text);
  // Entries of windows whose label no later window gets: they would only grow the file.
  if (made_fresh_) std::erase_if(windows_, [this](const auto& entry) { return made_fresh_(entry.first); });
}

std::string WindowStateStore::to_json(const std::map<std::string, SavedWindow, std::less<>>& windows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [label, w] : windows) {
    out[label] = {{"width", w.width},         {"height", w.height},   {"x", w.x},
                  {"y", w.y},                 {"maximized", w.maximized}, {"visible", w.visible},
                  {"decorations", w.decorated}, {"fullscreen", w.fullscreen}};
  }
  return out.dump(2) + "\n";
}

// Text that is not a JSON object gives an empty map, and one bad entry is dropped without losing
// the others.
std::map<std::string, SavedWindow, std::less<>> WindowStateStore::from_json(std::string_view text) {
  std::map<std::string, SavedWindow, std::less<>> windows;
  auto root = nlohmann::json::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return windows;
  for (const auto& [label, entry] : root.items()) {
    if (!entry.is_object()) continue;
    SavedWindow w;
    bool ok = read_field(entry, "width", w.width) && read_field(entry, "height", w.height) &&
              read_field(entry, "x", w.x) && read_field(entry, "y", w.y) &&
              read_field(entry, "maximized", w.maximized) && read_field(entry, "visible", w.visible) &&
              read_field(entry, "decorations", w.decorated) && read_field(entry, "fullscreen", w.fullscreen);
    if (ok) windows.emplace(label, w);
  }
  return windows;
}

bool WindowStateStore::excluded(std::string_view label) const {
  if (made_fresh_ && made_fresh_(label)) return true;
  return std::find(excluded_.begin(), excluded_.end(), label) != excluded_.end();
}

std::optional<SavedWindow> WindowStateStore::saved(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Must be followed by after_create once the window exists, since a window to be maximized or made
// fullscreen is left hidden here. False means the label is excluded or has nothing saved, and the
// options are unchanged.
bool WindowStateStore::restore(WindowOptions& options, const WindowHost& host) const {
  if (excluded(options.label)) return false;
  auto found = saved(options.label);
  if (!found) return false;
  const SavedWindow& w = *found;
  PhysicalPosition at{w.x, w.y};
  auto monitor = host.monitor_at(at);
  // Decided before the fallback to the primary monitor, which only supplies a scale. The other way
  // round, a position on a monitor that is gone would count as usable.
  bool placed = (flags_ & window_state::position) != 0 && monitor.has_value();
  if (!monitor) monitor = host.primary_monitor();
  double scale = monitor && monitor->scale > 0 ? monitor->scale : 1.0;
  // Saved sizes are physical pixels and the options are logical: 1600 by 1200 at scale 2 becomes
  // 800 by 600. A zero width or height leaves the given size.
  if ((flags_ & window_state::size) != 0 && w.width > 0 && w.height > 0) {
    options.inner_size = {w.width / scale, w.height / scale};
  }
  if (placed) {
    options.position = LogicalPosition{w.x / scale, w.y / scale};
    options.centered = false;
  } else if ((flags_ & window_state::position) != 0) {
    // No monitor was found for the saved position, so a position the caller set is dropped as
    // well.
    options.position.reset();
    options.centered = true;
  }
  if ((flags_ & window_state::decorations) != 0) options.decorations = w.decorated;
  if ((flags_ & window_state::visible) != 0) options.visible = w.visible;
  // Shown by after_create, once maximized or fullscreen, so it never appears at its restored size first.
  if ((flags_ & window_state::maximized) != 0 && w.maximized) options.visible = false;
  if ((flags_ & window_state::fullscreen) != 0 && w.fullscreen) options.visible = false;
  return true;
}

void WindowStateStore::after_create(WindowHost& host, std::string_view label) const {
  if (excluded(label)) return;
  auto found = saved(label);
  if (!found) return;
  bool maximize = (flags_ & window_state::maximized) != 0 && found->maximized;
  bool fullscreen = (flags_ & window_state::fullscreen) != 0 && found->fullscreen;
  if (!maximize && !fullscreen) return;
  // Maximized too, so leaving fullscreen lands on the maximized window it was.
  if (maximize) (void)host.maximize(label);
  if (fullscreen) (void)host.set_fullscreen(label, true);
  // restore hid the window; it is shown now, even if a call above failed, unless visibility is
  // tracked and it was saved hidden.
  if ((flags_ & window_state::visible) == 0 || found->visible) (void)host.show(label);
}

bool WindowStateStore::record(const WindowHost& host, std::string_view label) {
  if (excluded(label) || !host.exists(label)) return false;
  auto maximized = host.is_maximized(label);
  auto fullscreen = host.is_fullscreen(label);
  auto visible = host.is_visible(label);
  auto decorated = host.is_decorated(label);
  auto size = host.inner_size(label);
  auto position = host.outer_position(label);
  // One missing answer gives up before the map is touched, so an entry is never half updated.
  if (!maximized || !fullscreen || !visible || !decorated || !size || !position) return false;
  std::lock_guard lock(mutex_);
  // `fresh` is true for a label not seen before, which has no earlier geometry to keep. An entry
  // of 800 by 600 stays so while the window is maximized at 1920 by 1080; only the state fields
  // change.
  auto [it, fresh] = windows_.try_emplace(std::string(label));
  SavedWindow& w = it->second;
  // A maximized or fullscreen window keeps the geometry it had before, so it comes back to that size.
  if (fresh || (!*maximized && !*fullscreen)) {
    w.width = size->width;
    w.height = size->height;
    w.x = position->x;
    w.y = position->y;
  }
  w.maximized = *maximized;
  w.fullscreen = *fullscreen;
  w.visible = *visible;
  w.decorated = *decorated;
  return true;
}

PlatformResult<void> WindowStateStore::write() {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = to_json(windows_);
  }
  if (auto made = base::create_private_dir(file_.parent_path()); !made) {
    return std::unexpected(PlatformError{made.error().describe()});
  }
  if (auto written = base::write_file_atomic(file_, text, 0600); !written) {
    return std::unexpected(PlatformError{written.error().describe()});
  }
  return {};
}

PlatformResult<void> WindowStateStore::save(const WindowHost& host, std::string_view label) {
  // Nothing recorded counts as success, without touching the file.
  if (!record(host, label)) return {};
  return write();
}

void WindowStateStore::save_all(const WindowHost& host) {
  for (const auto& label : host.labels()) record(host, label);
  if (auto written = write(); !written) {
    std::fprintf(stderr, "Could not save window state: %s\n", written.error().message.c_str());
  }
}

void WindowStateStore::on_window_event(const WindowHost& host, const WindowEvent& event) {
  // Acts on the request to close, because record refuses a window that no longer exists.
  if (!std::holds_alternative<CloseRequested>(event.kind())) return;
  if (auto written = save(host, event.label()); !written) {
    std::fprintf(stderr, "Could not save window state: %s\n", written.error().message.c_str());
  }
}

}  // namespace app_framework
