// The GTK side of the widget views: the compact content box, the overlay with its pass-through widget layer, the
// placing of one view on that layer and the Escape key inside a widget view. Main thread only.
#include <gtk/gtk.h>

#include <app_framework/gtk_access.hpp>
#include <fmt/core.h>

#include "browser/native_browser_platform.hpp"
#include "quickchat/window/quickchat_window.hpp"
#include "quickchat/window/widget_views.hpp"

extern "C" {
// A vertical box that always asks for exactly the compact window size, whatever its children want, so the window
// can shrink back to 640 by 152 with widget views on it.
struct TarnwickQuickChatContent {
  // GObject requires the parent instance as the first member, so that a pointer to this struct is
  // also a valid GtkBox pointer.
  GtkBox parent;
};
struct TarnwickQuickChatContentClass {
  GtkBoxClass parent_class;
};
}

// Defines the type's registration function and expects class_init and init functions with exactly
// this name prefix, which is why those two stand outside the namespaces.
G_DEFINE_TYPE(TarnwickQuickChatContent, tarnwick_quick_chat_content, GTK_TYPE_BOX)

namespace {

// Replaces the box's own request, which would be worked out from its children. The value matches
// kWidth and has to change together with it.
void content_width(GtkWidget*, gint* minimum, gint* natural) {
  *minimum = 640;
  *natural = 640;
}
// The counterpart of kCollapsedHeight, with the same duty to stay in step. It is a request, not a
// cap: the window can still give the box more, as it does when expanded.
void content_height(GtkWidget*, gint* minimum, gint* natural) {
  *minimum = 152;
  *natural = 152;
}

}  // namespace

// Just the two size requests are overridden. Sharing out the space remains GtkBox's work, so the
// page packed inside still stretches with the window.
static void tarnwick_quick_chat_content_class_init(TarnwickQuickChatContentClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = content_width;
  widget->get_preferred_height = content_height;
}
// Nothing to set up per instance, but the type definition needs the function to exist.
static void tarnwick_quick_chat_content_init(TarnwickQuickChatContent*) {}

namespace quickchat {

namespace {

using app_framework::App;

struct EscapeHandler {
  // Weak, because the layer can be destroyed while the handler is still connected to the window;
  // the reference then yields null.
  GWeakRef layer;
  // Not owned, so the App has to outlive the window's signal connection.
  App* app = nullptr;
};

// Returning FALSE lets GTK go on with the key as usual, TRUE ends its handling. Keys other than
// Escape, and an Escape while the focus is outside the widget layer, take the first way.
gboolean on_key_press(GtkWidget* toplevel, GdkEventKey* event, gpointer data) {
  auto* handler = static_cast<EscapeHandler*>(data);
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  // Getting a weak reference returns a strong one, which is released below before any later
  // return.
  auto* layer = static_cast<GtkWidget*>(g_weak_ref_get(&handler->layer));
  if (layer == nullptr) return FALSE;
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(toplevel));
  bool inside = focus != nullptr && gtk_widget_is_ancestor(focus, layer);
  g_object_unref(layer);
  // The page handles its own Escape.
  if (!inside) return FALSE;
  // The focused widget view gets the key first, and the window hides only if the view does not use
  // it. TRUE is returned in both cases, since GTK's default handler would otherwise deliver the
  // same key to the view a second time.
  if (gtk_window_propagate_key_event(GTK_WINDOW(toplevel), event)) return TRUE;
  request_hide(*handler->app);
  return TRUE;
}

// Run by GLib when the signal connection goes away. The weak reference must be cleared before the
// memory is freed, because GLib keeps track of its address.
void free_handler(gpointer data, GClosure*) {
  auto* handler = static_cast<EscapeHandler*>(data);
  g_weak_ref_clear(&handler->layer);
  delete handler;
}

// Turns parent > page into parent > overlay, where the overlay holds the content box with the page
// and, above it, the fixed layer for widget views. The checks come before the first change, so a
// failure leaves the widget tree as it was.
std::expected<void, std::string> prepare(App& app, WebKitWebView* view, const std::string& window) {
  GtkWidget* page = GTK_WIDGET(view);
  GtkWidget* parent = gtk_widget_get_parent(page);
  if (parent == nullptr) return std::unexpected(std::string("Quick Chat native view has no layout container."));
  // The page already sits in a content box, so the surface is ready. Without this return, a second
  // call would nest another overlay and connect a second Escape handler.
  if (G_TYPE_CHECK_INSTANCE_TYPE(parent, tarnwick_quick_chat_content_get_type())) return {};
  if (!GTK_IS_BOX(parent)) return std::unexpected(std::string("Quick Chat native layout container is unavailable."));
  GtkWidget* toplevel = gtk_widget_get_toplevel(page);
  if (toplevel == nullptr || !GTK_IS_WINDOW(toplevel)) {
    return std::unexpected(std::string("Quick Chat native window is unavailable."));
  }
  GtkWidget* overlay = gtk_overlay_new();
  GtkWidget* layer = gtk_fixed_new();
  auto* content = GTK_WIDGET(g_object_new(tarnwick_quick_chat_content_get_type(), "orientation",
                                          GTK_ORIENTATION_VERTICAL, nullptr));
  // Removing the page drops the container's reference, which may be the last one. The extra
  // reference keeps the view alive until the content box holds it.
  g_object_ref(page);
  gtk_container_remove(GTK_CONTAINER(parent), page);
  gtk_box_pack_start(GTK_BOX(content), page, TRUE, TRUE, 0);
  g_object_unref(page);
  gtk_container_add(GTK_CONTAINER(overlay), content);
  gtk_widget_set_halign(layer, GTK_ALIGN_FILL);
  gtk_widget_set_valign(layer, GTK_ALIGN_FILL);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
  // The layer covers the whole page. Without pass-through, clicks on its empty areas would not
  // reach the page underneath.
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
  gtk_box_pack_start(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
  gtk_widget_show(content);
  gtk_widget_show(layer);
  gtk_widget_show(overlay);
  // New widget views of this window go straight onto the layer.
  app_framework::set_child_container(app, window, GTK_FIXED(layer));
  // Owned by the signal connection below and deleted by free_handler.
  auto* handler = new EscapeHandler{};
  g_weak_ref_init(&handler->layer, layer);
  handler->app = &app;
  // Connected on the window, where key events arrive before the focused widget gets them, and run
  // ahead of the default handler.
  g_signal_connect_data(toplevel, "key-press-event", G_CALLBACK(on_key_press), handler, free_handler,
                        static_cast<GConnectFlags>(0));
  return {};
}

// The placing rule is the inline browser's (its layer has the same shape); only the sentences are the widget's.
constexpr native_browser_platform::ChildBoundsMessages kWidgetBoundsMessages{
    "Quick Chat widget has no layout container.", "Quick Chat widget layout container is unavailable.",
    "Quick Chat widget surface is unavailable.", "Quick Chat widget layout is unavailable."};

// Runs `step(WebKitWebView*)` on the main thread with the view's widget; the answer comes back through a one-shot.
template <typename F>
base::Awaitable<std::expected<void, std::string>> with_gtk_widget(App& app, std::string webview, F step) {
  auto pending0 = app.with_webview(std::move(webview), [step = std::move(step)](app_framework::WebViewRef& ref) {
    return step(ref.native.view, ref.window);
  });
  auto done = co_await std::move(pending0);
  if (!done) {
    // A main loop that is gone is reported with the framework's text. Other failures mean that the
    // step never ran on a live view, so they read as a view closed too early.
    if (done.error() == app_framework::MainError::LoopGone) {
      co_return std::unexpected(fmt::format("Could not access the Quick Chat native view: {}",
                                            app_framework::to_string(done.error())));
    }
    co_return std::unexpected(std::string("Quick Chat native view closed before layout completed."));
  }
  // The step itself ran, and its own result, success or sentence, is handed on.
  co_return std::move(*done);
}

}  // namespace

base::Awaitable<std::expected<void, std::string>> prepare_widget_surface(App& app, std::string webview) {
  auto pending1 = with_gtk_widget(app, std::move(webview), [&app](WebKitWebView* view, const std::string& window) {
    return prepare(app, view, window);
  });
  co_return co_await std::move(pending1);
}

// The direct form for code already on the main thread, such as toggle_steps, which must have the
// surface in place before it shows the window and cannot await. The window name comes from the
// webview registry, since prepare needs it to register the layer for later views.
std::expected<void, std::string> prepare_widget_surface_now(App& app, std::string_view webview) {
  WebKitWebView* view = app_framework::native_webview(app, webview);
  auto info = app.webviews().find(webview);
  if (view == nullptr || !info) return std::unexpected(std::string("Quick Chat native view has no layout container."));
  return prepare(app, view, info->window);
}

base::Awaitable<std::expected<void, std::string>> set_widget_bounds(App& app, std::string webview, double x,
                                                                    double y, double width, double height) {
  // The numbers are captured by value because the step runs later on the main thread.
  auto pending2 = with_gtk_widget(app, std::move(webview),
                                     [x, y, width, height](WebKitWebView* view, const std::string&) {
                                       return native_browser_platform::set_gtk_child_bounds(
                                           GTK_WIDGET(view), kWidgetBoundsMessages, x, y, width, height);
                                     });
  co_return co_await std::move(pending2);
}

// Reads the position from the fixed layer's child properties and the size from the size request,
// so it reports what was asked for even before GTK has laid the view out. A view not directly on a
// fixed layer, such as the page itself, gives false and leaves the outputs untouched.
bool widget_allocation_for_test(App& app, std::string_view label, int* x, int* y, int* width, int* height) {
  WebKitWebView* view = app_framework::native_webview(app, label);
  if (view == nullptr) return false;
  GtkWidget* widget = GTK_WIDGET(view);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (parent == nullptr || !GTK_IS_FIXED(parent)) return false;
  gtk_container_child_get(GTK_CONTAINER(parent), widget, "x", x, "y", y, nullptr);
  gtk_widget_get_size_request(widget, width, height);
  return true;
}

}  // namespace quickchat
