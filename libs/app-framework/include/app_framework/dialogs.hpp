// Message dialogs: a title, a plain message, a kind, and Ok or Ok/Cancel buttons with optional labels.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_framework/main_thread.hpp"

namespace app_framework {

enum class MessageKind { Info, Warning, Error };
enum class DialogButtons { Ok, OkCancel };

struct MessageDialog {
  std::string title;
  std::string message;  // plain text: no markup, no mnemonics
  MessageKind kind = MessageKind::Info;
  DialogButtons buttons = DialogButtons::Ok;
  std::optional<std::string> ok_label;      // "OK" when absent
  std::optional<std::string> cancel_label;  // "Cancel" when absent
};

enum class DialogAnswer {
  Accepted,             // the Ok button
  Rejected,             // the Cancel button
  ClosedWithoutAnswer,  // closed or destroyed without a button, or never shown because the loop had ended
};

// Gets exactly one answer: on the main thread, or on the calling thread when the dialog could not be shown.
using DialogCallback = std::move_only_function<void(DialogAnswer)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Any thread; returns at once, the dialog does not block the loop.
  virtual void show_message(MessageDialog dialog, DialogCallback done) = 0;
};

std::shared_ptr<Dialogs> make_gtk_dialogs(MainThread& main);

}  // namespace app_framework
