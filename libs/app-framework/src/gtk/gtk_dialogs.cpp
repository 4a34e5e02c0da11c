#include <gtk/gtk.h>

#include "app_framework/dialogs.hpp"

namespace app_framework {

namespace {

// Delivers the one answer; a dialog or job that goes away unanswered counts as closed without an answer.
class Answer {
 public:
  explicit Answer(DialogCallback done) : done_(std::move(done)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() { give(DialogAnswer::ClosedWithoutAnswer); }
  void give(DialogAnswer answer) {
    if (!done_) return;
    auto done = std::move(done_);
    done_ = nullptr;
    done(answer);
  }

 private:
  DialogCallback done_;
};

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::Warning: return GTK_MESSAGE_WARNING;
    case MessageKind::Error: return GTK_MESSAGE_ERROR;
    case MessageKind::Info: break;
  }
  return GTK_MESSAGE_INFO;
}

// Buttons from plain labels: gtk_dialog_add_button would read "_" as a mnemonic.
void add_button(GtkWidget* dialog, const std::string& label, GtkResponseType response) {
  GtkWidget* button = gtk_button_new_with_label(label.c_str());
  gtk_widget_set_can_default(button, TRUE);
  gtk_widget_show(button);
  gtk_dialog_add_action_widget(GTK_DIALOG(dialog), button, response);
}

void present(const MessageDialog& request, std::unique_ptr<Answer> answer) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, message_type(request.kind),
                                             GTK_BUTTONS_NONE, "%s", request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  if (request.buttons == DialogButtons::OkCancel) {
    add_button(dialog, request.cancel_label.value_or("Cancel"), GTK_RESPONSE_CANCEL);
  }
  add_button(dialog, request.ok_label.value_or("OK"), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  // Freed with the dialog; if no button answered by then, the answer is "closed".
  g_object_set_data_full(G_OBJECT(dialog), "ormel-answer", answer.release(),
                         [](gpointer data) { delete static_cast<Answer*>(data); });
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer) {
                     auto* pending = static_cast<Answer*>(g_object_get_data(G_OBJECT(self), "ormel-answer"));
                     if (response == GTK_RESPONSE_OK) pending->give(DialogAnswer::Accepted);
                     if (response == GTK_RESPONSE_CANCEL) pending->give(DialogAnswer::Rejected);
                     gtk_widget_destroy(GTK_WIDGET(self));
                   }),
                   nullptr);
  // Destroyed by anything else (the program, the window manager): answer before GTK lets go of it.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* self, gpointer) {
                     static_cast<Answer*>(g_object_get_data(G_OBJECT(self), "ormel-answer"))
                         ->give(DialogAnswer::ClosedWithoutAnswer);
                   }),
                   nullptr);
  gtk_widget_show(dialog);
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(MainThread& main) : main_(main) {}

  void show_message(MessageDialog dialog, DialogCallback done) override {
    auto answer = std::make_unique<Answer>(std::move(done));
    if (main_.is_main_thread()) {
      present(dialog, std::move(answer));
      return;
    }
    // When the loop has ended the job is destroyed unrun, and so is the answer: "closed without an answer".
    main_.post([dialog = std::move(dialog), answer = std::move(answer)]() mutable { present(dialog, std::move(answer)); });
  }

 private:
  MainThread& main_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(MainThread& main) { return std::make_shared<GtkDialogs>(main); }

}  // namespace app_framework
