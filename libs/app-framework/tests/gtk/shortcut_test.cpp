/*
 * Registers global shortcuts on a private X server and checks the events they produce. The fixture
 * starts the server first, then opens a second X connection that types keys or holds grabs as a
 * foreign program would, and records each callback as a short text in `events_`. Callbacks arrive
 * while iterate_until runs the main loop, so the tests type first, iterate, then compare the
 * recorded list. Registering and unregistering are also tried from worker threads while the main
 * thread keeps iterating.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <app_framework/shortcut.hpp>

#include "platform_support.hpp"

namespace {

using namespace app_framework;
using namespace platform_test;

// Key grabs and synthetic key presses are global to an X server, so each shortcut test gets an Xvfb of its
// own: tests running side by side on the shared display would steal each other's grabs and keys.
class PrivateDisplay {
 public:
  // Blocks until Xvfb has written its display number, which it does once it accepts connections,
  // then points DISPLAY at it. For a reported "99" the variable becomes ":99". If Xvfb cannot be
  // started, the pipe closes without data and DISPLAY stays as it was.
  PrivateDisplay() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // When the pipe's write end already is descriptor 3, dup2 would change nothing and the close
      // would shut the very descriptor Xvfb needs.
      if (fds[1] != 3) {
        dup2(fds[1], 3);
        close(fds[1]);
      }
      execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // process.
      _exit(127);
    }
    // The parent's copy must go, or the read below would never see end of file when Xvfb dies
    // early.
    close(fds[1]);
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  ~PrivateDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Collects the ended child so that no zombie remains.
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

 private:
  pid_t pid_ = -1;
};

// Key presses as another client types them, through the XTEST extension (loaded at run time).
class Keyboard {
 public:
  Keyboard() : display_(XOpenDisplay(nullptr)) {
    void* xtest = dlopen("libXtst.so.6", RTLD_NOW);
    // A missing library or symbol leaves `fake_` null, which ok() reports; key() must not be
    // called then.
    if (xtest != nullptr) fake_ = reinterpret_cast<Fake>(dlsym(xtest, "XTestFakeKeyEvent"));
  }
  ~Keyboard() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr && fake_ != nullptr; }
  Display* display() const { return display_; }
  void key(KeySym keysym, bool press) {
    fake_(display_, XKeysymToKeycode(display_, keysym), press ? True : False, 0);
    // Waits until the server has handled the key, so successive calls take effect in order.
    XSync(display_, False);
  }

 private:
  using Fake = int (*)(Display*, unsigned int, Bool, unsigned long);
  Display* display_;
  Fake fake_ = nullptr;
};

class Shortcuts : public testing::Test {
 protected:
  void SetUp() override {
    // GTK reads DISPLAY here, after the constructor of `display_` has set it.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_TRUE(keyboard_.ok());
    shortcut_ = make_x11_shortcut(main_, [this](const Hotkey& hotkey, ShortcutState state) {
      events_.push_back((hotkey == quickchat_ ? std::string("quickchat ") : std::string("other ")) +
                        (state == ShortcutState::Pressed ? "pressed" : "released"));
    });
  }
  // Being first also means being destroyed last, so the server outlives its clients.
  PrivateDisplay display_;  // first: the members below connect to it
  GlibMainThread main_;
  Keyboard keyboard_;
  Hotkey quickchat_ = parse_accelerator("CmdOrCtrl+Shift+Space").value();
  std::vector<std::string> events_;
  std::shared_ptr<Shortcut> shortcut_;
};

TEST_F(Shortcuts, ARegisteredShortcutIsPressedOnceAndReleasedOnce) {
  ASSERT_TRUE(shortcut_->register_hotkey(quickchat_).has_value());
  EXPECT_TRUE(shortcut_->is_registered(quickchat_));
  keyboard_.key(XK_Control_L, true);
  keyboard_.key(XK_Shift_L, true);
  keyboard_.key(XK_space, true);
  keyboard_.key(XK_space, true);  // auto-repeat
  keyboard_.key(XK_Shift_L, false);  // modifiers may go first
  keyboard_.key(XK_space, false);
  keyboard_.key(XK_Control_L, false);
  ASSERT_TRUE(iterate_until([&] { return events_.size() >= 2; }));
  // The predicate never holds, so this just runs the loop for 100 ms to let a surplus third event
  // show up.
  iterate_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(events_, (std::vector<std::string>{"quickchat pressed", "quickchat released"}));

  // Without the modifiers, or once unregistered, the key is nobody's.
  keyboard_.key(XK_space, true);
  keyboard_.key(XK_space, false);
  std::atomic<bool> unregistered{false};
  std::thread worker([&] { unregistered = shortcut_->unregister_hotkey(quickchat_).has_value(); });
  // The main loop has to run before the join: the worker's call waits for the main thread, and
  // joining first would block both.
  ASSERT_TRUE(iterate_until([&] { return unregistered.load(); }));
  worker.join();
  EXPECT_FALSE(shortcut_->is_registered(quickchat_));
  keyboard_.key(XK_Control_L, true);
  keyboard_.key(XK_Shift_L, true);
  keyboard_.key(XK_space, true);
  keyboard_.key(XK_space, false);
  keyboard_.key(XK_Shift_L, false);
  keyboard_.key(XK_Control_L, false);
  iterate_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(Shortcuts, RegisteringFromAnotherThreadWaitsForTheMainThread) {
  std::atomic<bool> done{false};
  PlatformResult<void> result;
  std::thread worker([&] {
    result = shortcut_->register_hotkey(quickchat_);
    done = true;
  });
  ASSERT_TRUE(iterate_until([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_TRUE(shortcut_->is_registered(quickchat_));
}

TEST_F(Shortcuts, AShortcutHeldByAnotherProgramIsRefused) {
  Hotkey taken = parse_accelerator("Ctrl+Alt+K").value();
  Display* other = keyboard_.display();
  // Holds only the exact Ctrl+Alt+K combination, on a connection of its own, so the server sees
  // another client as the owner.
  XGrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  // The grab must have reached the server before registration is tried.
  XSync(other, False);
  auto registered = shortcut_->register_hotkey(taken);
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error().message, "the shortcut is held by another program");
  EXPECT_FALSE(shortcut_->is_registered(taken));
  // Its other variants were given back: once the other program lets go, it can be had.
  XUngrabKey(other, XKeysymToKeycode(other, XK_k), ControlMask | Mod1Mask, DefaultRootWindow(other));
  XSync(other, False);
  EXPECT_TRUE(shortcut_->register_hotkey(taken).has_value());
}

}  // namespace
