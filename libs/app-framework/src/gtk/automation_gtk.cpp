/*
 * Lets a WebKit automation driver control the application's own page. The context announces a
 * session, the session is told the application's name and version, and its request for a view is
 * answered with the existing main view instead of a new one. One Automation record serves these
 * handlers, and the session's end exits the application with code 0.
 */
#include "app_framework/automation_gtk.hpp"

#include "app_framework/gtk_access.hpp"

#include <cstdio>

namespace app_framework {

namespace {

struct Automation {
  App& app;
  AutomationInfo info;
};

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* automation = static_cast<Automation*>(data);
  WebKitWebView* view = native_webview(automation->app, automation->info.main_view);
  // WebKit fixes automation control when a view is created, so a view made without it cannot be
  // handed over.
  if (view == nullptr || !webkit_web_view_is_controlled_by_automation(view)) {
    std::fprintf(stderr, "Automation: the page view %s is not ready for a driver\n",
                 automation->info.main_view.c_str());
    return nullptr;
  }
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* automation = static_cast<Automation*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, automation->info.name.c_str());
  webkit_application_info_set_version(info, automation->info.major, automation->info.minor, automation->info.micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), automation);
  g_signal_connect(session, "will-close", G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) {
                     static_cast<Automation*>(data)->app.exit(0);
                   }),
                   automation);
}

}  // namespace

void close_window_with_view(WebKitWebView* view) {
  g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView* closing, gpointer) {
                     GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(closing));
                     // For a widget outside any window GTK returns the topmost ancestor, or the
                     // widget itself, hence the type check.
                     if (GTK_IS_WINDOW(window)) gtk_widget_destroy(window);
                   }),
                   nullptr);
}

void allow_automation(App& app, WebKitWebContext* context, AutomationInfo info) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  // The connection owns the record and deletes it when the handler is disconnected. The record
  // refers to the App, which must therefore outlive the connection.
  g_signal_connect_data(context, "automation-started", G_CALLBACK(on_automation_started),
                        new Automation{app, std::move(info)},
                        [](gpointer data, GClosure*) { delete static_cast<Automation*>(data); }, GConnectFlags{});
}

}  // namespace app_framework
