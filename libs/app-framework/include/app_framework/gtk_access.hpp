// Native access for adapters that must touch the widgets themselves (window chrome, inline browser overlays).
// Main thread only. Including this pulls in GTK and WebKit: keep it to adapter sources.
#pragma once

#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app_framework/app.hpp"

namespace app_framework {

struct NativeView {
  WebKitWebView* view = nullptr;
  GtkWidget* window = nullptr;
};

// The toplevel of a window and its vertical box (which holds the page view), or null when unknown.
GtkWindow* native_window(App& app, std::string_view label);
GtkBox* native_box(App& app, std::string_view label);
// The web view under a label, or null.
WebKitWebView* native_webview(App& app, std::string_view label);
// Makes `container` the place where child views (ChildPlacement) of the window go, at their logical rectangle.
// The container must belong to the window (typically a pass-through GtkFixed in an overlay over the page view).
void set_child_container(App& app, std::string_view window, GtkFixed* container);

}  // namespace app_framework
