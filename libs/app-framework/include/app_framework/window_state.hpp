// Saved window state: size, position, maximized, visible, decorations and fullscreen of every window except the
// excluded labels and labels made fresh for each window, kept in one JSON file (window-state.json in the
// configuration folder) and written atomically.
//
// Main thread: the store reads and changes windows through the WindowHost port. Wiring: `restore` on the options
// before a window is created, `after_create` right after, `on_window_event` from the window-event handler (saves
// on each close request) and `save_all` on the Exit run event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_framework/desktop_entry.hpp"
#include "app_framework/windows.hpp"

namespace app_framework {

namespace window_state {
inline constexpr std::uint32_t size = 1;
inline constexpr std::uint32_t position = 2;
inline constexpr std::uint32_t maximized = 4;
inline constexpr std::uint32_t visible = 8;
inline constexpr std::uint32_t decorations = 16;
inline constexpr std::uint32_t fullscreen = 32;
inline constexpr std::uint32_t all = 63;
inline constexpr const char* file_name = "window-state.json";
}  // namespace window_state

// One window as saved. Size and position are physical pixels; size and position are those of the window when it
// was last neither maximized nor fullscreen.
struct SavedWindow {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const SavedWindow&, const SavedWindow&) = default;
};

// Which windows are saved, and what of them.
struct WindowStateRules {
  // Labels never saved.
  std::vector<std::string> excluded{"quickchat"};
  // Whether a label was made fresh for its window (a random suffix): no later window has it, so such a window is
  // never saved and entries under such labels are dropped when the file is read. None: every label can come back.
  std::function<bool(std::string_view)> made_fresh;
  std::uint32_t flags = window_state::all;
};

class WindowStateStore {
 public:
  // Reads `file`; a missing or unreadable file means no saved state.
  explicit WindowStateStore(std::filesystem::path file, WindowStateRules rules = {});

  // Before creation: puts the saved size, position, decorations and visibility into the options. A position on no
  // current monitor is dropped and the window centred. A window to be shown maximized or fullscreen is created
  // hidden and shown by `after_create`. Answers whether anything was saved for the label.
  bool restore(WindowOptions& options, const WindowHost& host) const;
  // Right after creation: maximizes or makes fullscreen (and shows) a window saved so.
  void after_create(WindowHost& host, std::string_view label) const;

  // Records the window as it is now and writes the file.
  PlatformResult<void> save(const WindowHost& host, std::string_view label);
  // Records every window and writes the file; a failed write is logged.
  void save_all(const WindowHost& host);
  // Saves the window on its close request; a failed write is logged.
  void on_window_event(const WindowHost& host, const WindowEvent& event);

  std::optional<SavedWindow> saved(std::string_view label) const;

  // The file's text for these windows, and the windows of a file's text (entries of the wrong shape are skipped;
  // text that is not a JSON object gives none).
  static std::string to_json(const std::map<std::string, SavedWindow, std::less<>>& windows);
  static std::map<std::string, SavedWindow, std::less<>> from_json(std::string_view text);

 private:
  // Whether the window under `label` is neither saved nor restored.
  bool excluded(std::string_view label) const;
  bool record(const WindowHost& host, std::string_view label);
  PlatformResult<void> write();

  std::filesystem::path file_;
  std::vector<std::string> excluded_;
  std::function<bool(std::string_view)> made_fresh_;
  std::uint32_t flags_;
  mutable std::mutex mutex_;
  std::map<std::string, SavedWindow, std::less<>> windows_;
};

}  // namespace app_framework
