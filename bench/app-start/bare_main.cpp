// Start-up benchmark, baseline: plain GTK and WebKitGTK showing the same page from a custom scheme. Prints
// "loaded" once the page has finished loading, then idles until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "page.hpp"

namespace {

// Builds a GTK window around one WebKit view by hand and feeds it a page held in memory. main
// registers the scheme on its own context, creates the view from that context and only then loads
// a URI of the scheme. WebKit calls serve for the bytes and on_load_changed for the progress, both
// from the GTK main loop, which ends when the window is destroyed.
void serve(WebKitURISchemeRequest* request, gpointer) {
  // The stream reads the literal in place; it has static storage, so no destroy function is
  // passed.
  GInputStream* stream = g_memory_input_stream_new_from_data(app_start::page_html,
                                                             static_cast<gssize>(std::strlen(app_start::page_html)),
                                                             nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(app_start::page_html)),
                                   "text/html");
  // Drops only the creation reference; the request holds its own while it reads.
  g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::puts("loaded");
  // Into a pipe stdout is fully buffered, so without the flush the line would sit unseen while the
  // program idles.
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "bare-app", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare-app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "start");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare-app://localhost/index.html");
  gtk_main();
  g_object_unref(context);
  return 0;
}
