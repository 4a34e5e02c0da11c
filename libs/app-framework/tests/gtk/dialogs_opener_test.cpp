/*
 * Drives the GTK message dialogs and the system URL opener through their real platform paths. The
 * dialog tests ask for a dialog, find it among GTK's toplevel windows, press its buttons or
 * destroy it, and check the answer given to the callback. Requests come from the main thread and
 * from others, so the loop has to be turned before a dialog asked for elsewhere appears. The
 * opener test runs in a helper process whose environment points to a private handler, which
 * records the URL it is given.
 */
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <optional>

#include <app_framework/dialogs.hpp>
#include <app_framework/opener.hpp>

#include "platform_support.hpp"

namespace {

using namespace app_framework;
using namespace platform_test;

// Returns null if no message dialog is visible. GTK hands over the list but not the windows in it,
// so only the list is freed. If several dialogs are visible, the last one in the list is returned.
GtkWidget* open_dialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
  }
  g_list_free(windows);
  return found;
}

// Walks the widget tree depth first, so buttons come out in the order their containers list them.
// The label checks rely on that order. Widgets that are not containers end the descent.
void collect_buttons(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  if (GTK_IS_BUTTON(widget)) out.push_back(widget);
  if (!GTK_IS_CONTAINER(widget)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) collect_buttons(GTK_WIDGET(it->data), out);
  g_list_free(children);
}

std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<GtkWidget*> buttons;
  collect_buttons(dialog, buttons);
  std::vector<std::string> labels;
  for (GtkWidget* button : buttons) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  return labels;
}

// Needs the exact label and returns null if no button has it.
GtkWidget* button_labelled(GtkWidget* dialog, const std::string& label) {
  std::vector<GtkWidget*> buttons;
  collect_buttons(dialog, buttons);
  for (GtkWidget* button : buttons) {
    if (label == gtk_button_get_label(GTK_BUTTON(button))) return button;
  }
  return nullptr;
}

// Leaves the button choice at its default, which the tests expect to be a single OK button.
MessageDialog plain(std::string title, std::string message, MessageKind kind = MessageKind::Info) {
  MessageDialog dialog;
  dialog.title = std::move(title);
  dialog.message = std::move(message);
  dialog.kind = kind;
  return dialog;
}

class Dialogs : public testing::Test {
 protected:
  // gtk_init_check returns false when there is no display, where gtk_init would end the process.
  // These tests then fail; they do not skip.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
  // Declared before dialogs_, which is built from it, and so destroyed after it.
  GlibMainThread main_;
  std::shared_ptr<app_framework::Dialogs> dialogs_ = make_gtk_dialogs(main_);
};

TEST_F(Dialogs, ShowPlainTextAndAnswerOnceForEachWayOfClosing) {
  enum class Close { Ok, Cancel, Destroy };
  struct Case {
    Close close;
    DialogAnswer answer;
  };
  const Case cases[] = {{Close::Ok, DialogAnswer::Accepted},
                        {Close::Cancel, DialogAnswer::Rejected},
                        {Close::Destroy, DialogAnswer::ClosedWithoutAnswer}};
  for (const auto& c : cases) {
    std::atomic<int> answers{0};
    std::optional<DialogAnswer> answer;
    MessageDialog request{"Use bundled runtime", "Current runtime: <b>/usr/bin/bun</b>\n\nUse this app's _bundled_ runtime?",
                       MessageKind::Warning, DialogButtons::OkCancel, "Use bundled runtime", std::nullopt};
    // Asked from another thread, answered on the main thread.
    std::thread([&] {
      // The thread is joined at once while the main thread stands still, so show_message has to
      // return without waiting for the dialog. The dialog appears only when the loop turns below.
      dialogs_->show_message(request, [&](DialogAnswer a) {
        answer = a;
        ++answers;
      });
    }).join();
    ASSERT_TRUE(iterate_until([] { return open_dialog() != nullptr; }));
    GtkWidget* dialog = open_dialog();
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Use bundled runtime");
    gchar* text = nullptr;
    // Starts as TRUE so that the later check passes only if the property was really read as off.
    // With markup on, the <b> in the text would be interpreted instead of shown.
    gboolean markup = TRUE;
    g_object_get(dialog, "text", &text, "use-markup", &markup, nullptr);
    EXPECT_STREQ(text, "Current runtime: <b>/usr/bin/bun</b>\n\nUse this app's _bundled_ runtime?");
    EXPECT_FALSE(markup);
    g_free(text);
    EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Cancel", "Use bundled runtime"}));
    EXPECT_EQ(answers.load(), 0);

    if (c.close == Close::Ok) gtk_button_clicked(GTK_BUTTON(button_labelled(dialog, "Use bundled runtime")));
    if (c.close == Close::Cancel) gtk_button_clicked(GTK_BUTTON(button_labelled(dialog, "Cancel")));
    if (c.close == Close::Destroy) gtk_widget_destroy(dialog);
    ASSERT_TRUE(iterate_until([&] { return answers.load() > 0 && open_dialog() == nullptr; }));
    // Keeps the loop turning for 50 ms after the first answer. Closing by a button also destroys
    // the dialog, and a second answer from that step would show up here.
    iterate_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(answers.load(), 1);
    EXPECT_EQ(answer, c.answer);
  }
}

TEST_F(Dialogs, SingleDefaultButtonAndTheEndedLoop) {
  std::optional<DialogAnswer> answer;
  dialogs_->show_message(plain("Keep computer awake", "Idle-sleep control is unavailable.", MessageKind::Error),
                         [&](DialogAnswer a) { answer = a; });
  // Asked on the main thread, the dialog is already open when show_message returns, so no loop
  // turn is needed.
  GtkWidget* dialog = open_dialog();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(button_labels(dialog), std::vector<std::string>{"OK"});
  // This is the response GTK sends when the window manager closes a dialog, so it must not count
  // as a rejection.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(answer, DialogAnswer::ClosedWithoutAnswer);

  main_.end_loop();
  std::optional<DialogAnswer> late;
  std::thread([&] { dialogs_->show_message(plain("Late", "never shown"), [&](DialogAnswer a) { late = a; }); }).join();
  // No loop runs between the request and this check, so the answer was given before the join
  // returned. A caller is not left waiting once the loop has ended.
  EXPECT_EQ(late, DialogAnswer::ClosedWithoutAnswer);
}

// Opens a URL with the system opener and reports failure through its exit code and standard error.
const RegisterHelper open_url_helper("open-url", [](const std::vector<std::string>& arguments) {
  auto opener = make_system_opener();
  // Takes the last argument as the URL, so the helper must be started with at least one.
  auto opened = opener->open_url(arguments.back());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message.c_str());
    return 1;
  }
  return 0;
});

TEST(Opener, HandsTheUrlToTheDefaultHandler) {
  TempDir root;
  auto record = root.path() / "opened.txt";
  auto script = root.path() / "record-url";
  // The script writes to a temporary name and then renames it, so the record exists only once it
  // is complete. One line per argument would also reveal a URL split at its space.
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" + record.string() +
                         ".tmp' '" + record.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  write_text(root.path() / "data" / "applications" / "recorder.desktop",
             "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + script.string() +
                 " %u\nMimeType=x-scheme-handler/https;\n");
  write_text(root.path() / "config" / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=recorder.desktop\n");
  // The system directories point to a path that is not created, so handlers installed on the
  // machine cannot take part.
  std::vector<std::pair<std::string, std::string>> env{{"XDG_DATA_HOME", (root.path() / "data").string()},
                                                       {"XDG_CONFIG_HOME", (root.path() / "config").string()},
                                                       {"XDG_DATA_DIRS", (root.path() / "none").string()},
                                                       {"XDG_CONFIG_DIRS", (root.path() / "none").string()}};

  auto opened = start_helper("open-url", {"https://example.org/sign-in?a=1&b=two words"}, env);
  ASSERT_TRUE(iterate_until([&] { return opened->done; }));
  EXPECT_EQ(opened->exit_code, 0);
  // The opener may finish before the handler it launched has written anything, so the record is
  // waited for separately.
  ASSERT_TRUE(iterate_until([&] { return std::filesystem::exists(record); }));
  EXPECT_EQ(read_text(record), "https://example.org/sign-in?a=1&b=two words\n");

  // No desktop entry claims this scheme, so the opener must report an error, which the helper
  // turns into exit code 1.
  auto refused = start_helper("open-url", {"ormel-unhandled://nothing"}, env);
  ASSERT_TRUE(iterate_until([&] { return refused->done; }));
  EXPECT_EQ(refused->exit_code, 1);
}

}  // namespace
