/*
 * Drives WebKitGTK views from coroutines: work is wrapped in a job that receives the view, and the
 * coroutine awaits the result. WebKit calls that finish later carry a heap-held ReplySender to a C
 * callback, which takes it back and answers. For layout, prepare_surface wraps the main view in an
 * overlay with a fixed layer, set_bounds places child views in such a layer, and detach_surface
 * undoes the wrapping before the main view closes. A download's signal handlers share one
 * DownloadSession, and the handler that takes its reply first gives the only answer. Navigation
 * observers connect to view signals, with LoadTracker reducing load signals to reportable events.
 */
#include "browser/native_browser_platform.hpp"

#include <cmath>
#include <system_error>
#include <limits>

#include <app_framework/app.hpp>
#include <app_framework/gtk_access.hpp>
#include <base/encoding.hpp>
#include <base/text.hpp>
#include <fmt/core.h>

namespace native_browser_platform {

namespace detail {

// The view is looked up by label when the job runs, not when it is posted, so no raw view pointer
// waits in the queue. The returned flag comes from posting alone and cannot tell whether the view
// was found. The app is captured by reference and must outlive the queued job.
bool post_view_job(app_framework::App& app, std::string label, std::move_only_function<void(WebKitWebView*)> job) {
  return app.post_main([&app, label = std::move(label), job = std::move(job)]() mutable {
    // A view gone by now drops the job, and with it the reply's sending end.
    WebKitWebView* view = app_framework::native_webview(app, label);
    if (view != nullptr) job(view);
  });
}

}  // namespace detail

namespace {

// Converts the completion value of a script into JSON; a throw or a value without JSON form gives the reader's
// message for empty input.
Result<nlohmann::json> parse_value(const std::string& text) {
  try {
    // The text "2" becomes the number 2 and "null" a valid JSON null, while an empty string throws
    // and ends up as the error below.
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

// Completion callback for evaluate. A script error, an undefined result and a value that cannot be
// serialised all leave the text empty, so parse_value turns each of them into an error instead of
// a JSON value.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the sender that evaluate allocated, so it is freed on return.
  std::unique_ptr<ReplySender<nlohmann::json>> tx(static_cast<ReplySender<nlohmann::json>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  std::string json;
  if (error != nullptr) {
    g_error_free(error);
  } else if (value != nullptr) {
    if (!jsc_value_is_undefined(value)) {
      // The returned string belongs to the caller and may be null; it is copied before g_free
      // releases it.
      if (char* text = jsc_value_to_json(value, 0)) {
        json = text;
        g_free(text);
      }
    }
    g_object_unref(value);
  }
  tx->send(parse_value(json));
}

// Gives a snapshot of the children, so a caller can move widgets out of the container while
// looping over the result. The pointers carry no references of their own.
std::vector<GtkWidget*> children_of(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* item = list; item != nullptr; item = item->next) out.push_back(GTK_WIDGET(item->data));
  // Frees only the list cells; the widgets still belong to the container.
  g_list_free(list);
  return out;
}

// Moves `widget` from its container into `target`, keeping it alive across the move.
void repack(GtkWidget* widget, GtkWidget* target, bool into_box) {
  // The container may hold the only reference, in which case removing the widget would destroy it
  // before it reaches the target. The widget must have a parent when this is called.
  g_object_ref(widget);
  gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(widget)), widget);
  // In a box the widget is packed to expand and fill; otherwise the generic add is used, which for
  // an overlay makes it the main child.
  if (into_box) {
    gtk_box_pack_start(GTK_BOX(target), widget, TRUE, TRUE, 0);
  } else {
    gtk_container_add(GTK_CONTAINER(target), widget);
  }
  g_object_unref(widget);
}

// Finds the window that hosts a web view. A label with no registered view is taken as the window's
// own label.
std::string window_of(const app_framework::App& app, const std::string& label) {
  auto info = app.webviews().find(label);
  return info ? info->window : std::string(label);
}

}  // namespace

// Runs a script in the view and gives its completion value as JSON. The job only starts the
// evaluation; on_evaluated sends the reply later, and the coroutine waits for it.
base::Awaitable<Result<nlohmann::json>> evaluate(app_framework::App& app, std::string label, std::string script) {
  auto rx = native_reply<nlohmann::json>(
      app, std::move(label), [script = std::move(script)](WebKitWebView* view, ReplySender<nlohmann::json> tx) {
        // The sender must outlive this job, because WebKit calls back after it has returned.
        // Ownership passes through the raw pointer to on_evaluated.
        auto* held = new ReplySender<nlohmann::json>(std::move(tx));
        // The length is passed explicitly, so the script's end is not found by searching for a
        // null byte.
        webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, on_evaluated, held);
      });
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  auto waiting = response<nlohmann::json>(std::move(*rx));
  auto result = co_await std::move(waiting);
  co_return result;
}

base::Awaitable<Result<void>> navigate(app_framework::App& app, std::string label, NavigationAction action) {
  auto job = native<void>(app, std::move(label), [action](WebKitWebView* view) -> Result<void> {
    // Chosen by the enum's numeric value: 0 goes back, 1 goes forward and every other value stops
    // loading. Reordering the enumerators would therefore change what this does.
    switch (static_cast<std::uint8_t>(action)) {
      case 0:
        webkit_web_view_go_back(view);
        break;
      case 1:
        webkit_web_view_go_forward(view);
        break;
      default:
        webkit_web_view_stop_loading(view);
        break;
    }
    return {};
  });
  auto result = co_await std::move(job);
  co_return result;
}

// Rounds to the nearest integer, halves away from zero, and clamps to the 32-bit range: 10.5 gives
// 11, -2.5 gives -3 and 3e9 gives 2147483647. Infinities clamp too, and not-a-number gives 0.
std::int32_t round_bound(double value) noexcept {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  // The limits are checked before the cast, since converting an out-of-range double to an integer
  // is undefined behaviour.
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(rounded);
}

// Places a widget at pixel bounds in a fixed layer. A widget already in a fixed container stays
// there; one packed in a box is first moved to the layer inside that box's overlay, the tree built
// by prepare_surface. With any other parent, or with part of that tree absent, it returns the
// matching message and moves nothing.
Result<void> set_gtk_child_bounds(GtkWidget* widget, const ChildBoundsMessages& messages, double x, double y,
                                  double width, double height) {
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (parent == nullptr) return std::unexpected(std::string(messages.no_container));
  GtkWidget* layer = nullptr;
  if (GTK_IS_FIXED(parent)) {
    layer = parent;
  } else if (GTK_IS_BOX(parent)) {
    GtkWidget* overlay = nullptr;
    for (GtkWidget* child : children_of(parent)) {
      if (GTK_IS_OVERLAY(child)) {
        overlay = child;
        break;
      }
    }
    if (overlay == nullptr) return std::unexpected(std::string(messages.surface_unavailable));
    for (GtkWidget* child : children_of(overlay)) {
      if (GTK_IS_FIXED(child)) {
        layer = child;
        break;
      }
    }
    if (layer == nullptr) return std::unexpected(std::string(messages.layout_unavailable));
    // A temporary reference keeps the widget alive between leaving the box and entering the layer.
    // The position 0,0 is provisional, as the move below sets the real one.
    g_object_ref(widget);
    gtk_container_remove(GTK_CONTAINER(parent), widget);
    gtk_fixed_put(GTK_FIXED(layer), widget, 0, 0);
    g_object_unref(widget);
  } else {
    return std::unexpected(std::string(messages.container_unavailable));
  }
  // Each edge is rounded by itself: x 10.4, y 20.5, width 300.6 and height 200 become 10, 21, 301
  // and 200.
  std::int32_t left = round_bound(x), top = round_bound(y), w = round_bound(width), h = round_bound(height);
  gtk_widget_set_size_request(widget, w, h);
  gtk_fixed_move(GTK_FIXED(layer), widget, left, top);
  GtkAllocation allocation{left, top, w, h};
  // Applies the size at once instead of waiting for the next layout pass.
  gtk_widget_size_allocate(widget, &allocation);
  // GTK forgets a size request made while the widget is hidden (a tab is placed before it is shown): its cached
  // size would stay that of its creation, and the layer would lay it out at 1x1 once shown.
  gtk_widget_queue_resize(widget);
  return {};
}

// The rectangle is captured by value, so the caller's copy need not outlive the wait. The parent
// checks and rounding happen in set_gtk_child_bounds.
base::Awaitable<Result<void>> set_bounds(app_framework::App& app, std::string label, native_browser::Rect rect) {
  auto job = native<void>(app, std::move(label), [rect](WebKitWebView* view) {
    return set_gtk_child_bounds(GTK_WIDGET(view), browser_bounds_messages, rect.x, rect.y, rect.width, rect.height);
  });
  auto result = co_await std::move(job);
  co_return result;
}

// Turns box > main view into box > overlay > main view plus a fixed layer, then registers the
// layer as the window's container for child views. Calling it again is harmless: a view whose
// parent is already an overlay is not wrapped twice, and the layer found there is registered
// again.
base::Awaitable<Result<void>> prepare_surface(app_framework::App& app, std::string main_label) {
  // Must be worked out before main_label is moved into the call below.
  std::string window = window_of(app, main_label);
  auto job = native<void>(app, std::move(main_label), [&app, window](WebKitWebView* view) -> Result<void> {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (parent == nullptr) return std::unexpected(std::string("The browser has no layout container."));
    if (GTK_IS_OVERLAY(parent)) {
      // Already in place; the layer stays where the window's child views go.
      for (GtkWidget* child : children_of(parent)) {
        if (GTK_IS_FIXED(child)) {
          app_framework::set_child_container(app, window, GTK_FIXED(child));
          break;
        }
      }
      return {};
    }
    if (!GTK_IS_BOX(parent)) return std::unexpected(std::string("The browser layout container is unavailable."));
    GtkWidget* overlay = gtk_overlay_new();
    // detach_surface compares this name and leaves overlays with another name alone.
    gtk_widget_set_name(overlay, std::string(overlay_name).c_str());
    GtkWidget* layer = gtk_fixed_new();
    // The view leaves the box here, before the overlay is packed into that box. The box was saved
    // in parent earlier, because the view's parent is the overlay from now on.
    repack(widget, overlay, false);
    gtk_widget_set_halign(layer, GTK_ALIGN_FILL);
    gtk_widget_set_valign(layer, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), layer);
    // Lets input on the empty parts of the layer reach the main view underneath; without it the
    // layer, which fills the overlay, would take the clicks.
    gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), layer, TRUE);
    gtk_box_pack_start(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
    // GTK 3 widgets start hidden, so the new layer and overlay have to be shown explicitly.
    gtk_widget_show(layer);
    gtk_widget_show(overlay);
    app_framework::set_child_container(app, window, GTK_FIXED(layer));
    return {};
  });
  auto result = co_await std::move(job);
  co_return result;
}

// The job is empty and changes no widget, so the result only tells whether a job could be run
// against the view.
base::Awaitable<Result<void>> release(app_framework::App& app, std::string label) {
  auto job = native<void>(app, std::move(label), [](WebKitWebView*) -> Result<void> { return {}; });
  auto result = co_await std::move(job);
  co_return result;
}

// Reverses prepare_surface: tabs and main view go back into the box and the overlay is removed. On
// the main thread it works before returning; elsewhere it only queues the job, so success there
// does not mean the tree has changed yet. A missing view or a tree of another shape also counts as
// success, with nothing to undo.
Result<void> detach_surface(app_framework::App& app, std::string main_label) {
  std::string window = window_of(app, main_label);
  auto job = [&app, window](WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* overlay = gtk_widget_get_parent(widget);
    if (overlay == nullptr || !GTK_IS_OVERLAY(overlay)) return;
    if (std::string_view(gtk_widget_get_name(overlay)) != overlay_name) return;
    GtkWidget* box = gtk_widget_get_parent(overlay);
    if (box == nullptr || !GTK_IS_BOX(box)) return;
    // New child views must not go into a layer that is about to be destroyed.
    app_framework::set_child_container(app, window, nullptr);
    for (GtkWidget* child : children_of(overlay)) {
      if (!GTK_IS_FIXED(child)) continue;
      // Tabs are hidden first so that they do not show up beside the main view in the box. A later
      // set_gtk_child_bounds finds them there and moves them into the new overlay's layer, if one
      // has been prepared.
      for (GtkWidget* tab : children_of(child)) {
        gtk_widget_hide(tab);
        repack(tab, box, true);
      }
    }
    repack(widget, box, true);
    // Comes last: the box drops its reference to the overlay here, and whatever is still inside
    // would go with it.
    gtk_container_remove(GTK_CONTAINER(box), overlay);
  };
  if (app.is_main_thread()) {
    // The caller's close of the view runs at once on this thread; a posted job would find the view gone and
    // leave the overlay, with the tabs in it, beside the next main web view.
    if (WebKitWebView* view = app_framework::native_webview(app, main_label)) job(view);
    return {};
  }
  bool posted = detail::post_view_job(app, std::move(main_label), std::move(job));
  if (!posted) return std::unexpected(fmt::format(fmt::runtime(detach_failed_text), "the event loop has ended"));
  return {};
}

// Passes the options through a job on the existing view and returns them with related_view filled
// in. They are moved into the job and out again, so the job can hand them over only once.
base::Awaitable<Result<app_framework::WebViewOptions>> configure_browser(app_framework::App& app,
                                                                        std::string existing,
                                                                        app_framework::WebViewOptions builder) {
  auto job = native<app_framework::WebViewOptions>(
      app, existing,
      [existing, builder = std::move(builder)](WebKitWebView*) mutable -> Result<app_framework::WebViewOptions> {
        // The view exists now, on the main thread, which is where the new one will be built right after.
        builder.related_view = existing;
        return std::move(builder);
      });
  auto result = co_await std::move(job);
  co_return result;
}

// ---- snapshots and downloads ----

Result<std::pair<double, double>> viewport_size(const nlohmann::json& value) {
  auto member = [&value](const char* name) -> std::optional<double> {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_number()) return std::nullopt;
    double number = it->get<double>();
    // Not-a-number fails the comparison as well.
    if (!(number > 0)) return std::nullopt;
    return number;
  };
  auto width = member("width");
  auto height = member("height");
  if (!width || !height) return std::unexpected(std::string(viewport_empty_text));
  return std::pair{*width, *height};
}

// The CSS size travels beside the image, so a reader need not assume that one image pixel equals
// one CSS pixel.
nlohmann::json snapshot_answer(double css_width, double css_height, std::string_view png_base64) {
  return nlohmann::json{{"ok", true},
                        {"dataUrl", fmt::format("data:image/png;base64,{}", png_base64)},
                        {"cssWidth", css_width},
                        {"cssHeight", css_height}};
}

namespace {

// Cairo delivers the PNG in chunks, each of which is appended by length because the binary data
// may contain zero bytes. The closure is the string owned by on_snapshot.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// Completion callback for snapshot_png. It owns the sender from its first line, and each path
// releases the surface and sends exactly one reply: the WebKit message, the cairo status text or
// the base64 image.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReplySender<std::string>> tx(static_cast<ReplySender<std::string>*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error != nullptr) {
    std::string message = error->message != nullptr ? error->message : "";
    g_error_free(error);
    if (surface != nullptr) cairo_surface_destroy(surface);
    tx->send(std::unexpected(std::move(message)));
    return;
  }
  std::string png;
  // Encoding runs synchronously, so the local string behind the closure stays valid throughout.
  cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    tx->send(std::unexpected(std::string(cairo_status_to_string(status))));
    return;
  }
  tx->send(base::base64_standard_padded(std::string_view(png)));
}

}  // namespace

// Starts a capture of the visible region and returns the receiving end without waiting. The sender
// goes to on_snapshot as a raw pointer, just as evaluate does with on_evaluated.
Result<ReplyReceiver<std::string>> snapshot_png(app_framework::App& app, std::string label) {
  return native_reply<std::string>(app, std::move(label), [](WebKitWebView* view, ReplySender<std::string> tx) {
    auto* held = new ReplySender<std::string>(std::move(tx));
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, held);
  });
}

base::Awaitable<Result<nlohmann::json>> snapshot(app_framework::App& app, std::string label) {
  // The parentheses make this an object literal; a leading brace would start a block and the
  // script would fail to parse. The label is copied here because the capture below still needs it.
  auto op = evaluate(app, label, "({width:innerWidth,height:innerHeight})");
  auto measured = co_await std::move(op);
  if (!measured) co_return std::unexpected(std::move(measured.error()));
  // An unusable viewport ends the call before any image is requested.
  auto size = viewport_size(*measured);
  if (!size) co_return std::unexpected(std::move(size.error()));
  auto rx = snapshot_png(app, std::move(label));
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  auto waiting = response<std::string>(std::move(*rx));
  auto png = co_await std::move(waiting);
  if (!png) co_return std::unexpected(std::move(png.error()));
  co_return snapshot_answer(size->first, size->second, *png);
}

// Gives the page's current address for a download, but only for http and https. An address such as
// about:blank, or one that does not parse, yields the same not-an-http-page text.
Result<base::Url> download_url(const app_framework::App& app, std::string_view label) {
  auto current = app.webview_url(label);
  if (!current) return std::unexpected(current.error().message);
  auto url = base::Url::parse(*current);
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) {
    return std::unexpected(std::string(not_http_page_text));
  }
  return std::move(*url);
}

// The temporary file sits in the chosen file's own folder, so the final step can be a rename and
// not a copy between file systems. The random part keeps parallel downloads to one folder apart.
std::filesystem::path temporary_download_path(const std::filesystem::path& chosen) {
  return chosen.parent_path() / fmt::format(".tarnwick-download-{}", base::uuid_v4());
}

// Reduces a server's suggestion to a bare file name: "a/b\c.txt" becomes "c.txt", and "docs/"
// leaves nothing and so becomes "download". The names "." and ".." are replaced as well, since
// they denote folders.
std::string safe_file_name(std::string_view suggested) {
  // Only the last part of a path counts, whichever separator the server used.
  auto cut = suggested.find_last_of("/\\");
  if (cut != std::string_view::npos) suggested.remove_prefix(cut + 1);
  std::string name;
  for (char c : suggested) {
    // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative,
    // compare below 0x20 and be dropped, which would break UTF-8 names.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) continue;
    name.push_back(c);
  }
  if (name.empty() || name == "." || name == "..") return "download";
  return name;
}

namespace {

// Uses the error-code overload, so a file that is already gone or cannot be deleted does not throw
// or hide the error being reported.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

// Moves a finished download to the chosen path. A missing destination is reported first, then a
// changed document, then a failed rename; the last two delete the temporary file if
// remove_on_failure is set. On Linux the rename replaces an existing file, for which the save
// dialog has already asked.
Result<nlohmann::json> save_download(std::optional<DownloadDestination> destination, std::string_view missing,
                                     bool remove_on_failure, bool document_current) {
  if (!destination) return std::unexpected(std::string(missing));
  if (!document_current) {
    if (remove_on_failure) remove_quietly(destination->temporary);
    return std::unexpected(std::string(native_browser::document_changed_text));
  }
  std::error_code error;
  std::filesystem::rename(destination->temporary, destination->chosen, error);
  if (error) {
    if (remove_on_failure) remove_quietly(destination->temporary);
    return std::unexpected(fmt::format(fmt::runtime(save_failed_text), error.message()));
  }
  return nlohmann::json{{"ok", true}, {"cancelled", false}};
}

// An authority without an app is never current; otherwise the stored generation must still match
// the app's.
bool DownloadAuthority::current() const {
  return app != nullptr && native_browser_bridge::generation_is_current(*app, generation);
}

Result<nlohmann::json> DownloadAuthority::save(std::optional<DownloadDestination> destination,
                                               std::string_view missing, bool remove_on_failure) const {
  // Without a destination the currency check is skipped. The false value does not matter then, as
  // save_download reports the missing destination first.
  bool document_current = destination.has_value() && current();
  return save_download(std::move(destination), missing, remove_on_failure, document_current);
}

namespace {

nlohmann::json cancelled_answer() { return nlohmann::json{{"ok", true}, {"cancelled", true}}; }

// The cells one download's handlers share; main thread only.
struct DownloadSession {
  DownloadAuthority authority;
  // Empty once answered. Handlers send only what take_reply gives them, so a second handler finds
  // nothing and cannot answer twice.
  std::optional<ReplySender<nlohmann::json>> reply;
  GtkFileChooserNative* dialog = nullptr;  // not owned: the destination handler holds it while it runs
  // Set once the user has picked a file; it also names the temporary file that has to be deleted
  // if the download does not complete.
  std::optional<DownloadDestination> destination;
  std::optional<gulong> destroy_handler;
  // Weak, so that the session does not prolong the life of the download, view or window; each use
  // takes a strong reference and drops it afterwards.
  GWeakRef download;
  GWeakRef view;
  GWeakRef parent;

  DownloadSession() {
    g_weak_ref_init(&download, nullptr);
    g_weak_ref_init(&view, nullptr);
    g_weak_ref_init(&parent, nullptr);
  }
  ~DownloadSession() {
    g_weak_ref_clear(&download);
    g_weak_ref_clear(&view);
    g_weak_ref_clear(&parent);
  }
  // GLib tracks a GWeakRef by its address, so the session must not be copied or relocated; it is
  // shared through a shared_ptr instead.
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  std::optional<ReplySender<nlohmann::json>> take_reply() { return std::exchange(reply, std::nullopt); }

  // Still waiting for an answer, for a document that is still current. A stale document is answered here.
  bool pending() {
    if (!reply) return false;
    if (authority.current()) return true;
    if (auto tx = take_reply()) tx->send(std::unexpected(std::string(native_browser::document_changed_text)));
    return false;
  }

  void close_dialog() {
    // The field is cleared before the dialog is destroyed, so a nested call finds nothing to
    // close. Destroying a native dialog does not release the object; on_decide_destination still
    // drops its own reference.
    if (GtkFileChooserNative* open = std::exchange(dialog, nullptr)) gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(open));
  }

  void remove_temporary() {
    // Emptying the field first makes a repeated call harmless.
    if (auto pair = std::exchange(destination, std::nullopt)) remove_quietly(pair->temporary);
  }

  // Ends the session's interest in the view once the download is over. The closure behind the
  // handler holds a shared_ptr to the session, which would otherwise stay alive as long as the
  // view does.
  void disconnect_destroy() {
    auto handler = std::exchange(destroy_handler, std::nullopt);
    if (!handler) return;
    // Null when the view is already gone, and its handlers with it; otherwise a strong reference
    // that must be released.
    if (gpointer widget = g_weak_ref_get(&view)) {
      g_signal_handler_disconnect(widget, *handler);
      g_object_unref(widget);
    }
  }
};

using SharedSession = std::shared_ptr<DownloadSession>;

// Returns a reference into the closure's data. Handlers copy it at once, so the session survives
// even if a disconnect frees the closure's pointer while they run.
SharedSession& session_of(gpointer data) { return *static_cast<SharedSession*>(data); }
void free_session(gpointer data, GClosure*) { delete static_cast<SharedSession*>(data); }

void cancel(WebKitDownload* download) { webkit_download_cancel(download); }

// Checks that the download is still wanted, asks the user for a file and points WebKit at a
// temporary name beside it. TRUE tells WebKit that the signal has been handled. Wherever it gives
// up, the reply is taken before the cancel, so the failure that the cancel causes has nothing left
// to answer.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  SharedSession session = session_of(data);
  if (!session->pending()) {
    cancel(download);
    return TRUE;
  }
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    guint status = webkit_uri_response_get_status_code(response);
    // Only 2xx answers are saved: a 404 page is refused here, before any dialog opens.
    if (status < 200 || status > 299) {
      if (auto tx = session->take_reply()) tx->send(std::unexpected(std::string(not_downloadable_text)));
      cancel(download);
      return TRUE;
    }
  }
  GtkWindow* parent = nullptr;
  gpointer kept = g_weak_ref_get(&session->parent);
  if (kept != nullptr) parent = GTK_WINDOW(kept);
  // The parent may be null if the window is gone, and the dialog then opens without one. The call
  // returns a reference that this handler owns and releases after the run.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(std::string(save_dialog_title).c_str(), parent,
                                                              GTK_FILE_CHOOSER_ACTION_SAVE, "Save", "Cancel");
  if (kept != nullptr) g_object_unref(kept);
  // The server names the file; it never picks the folder, and an existing file is replaced only when the user
  // confirms it.
  std::string name = safe_file_name(suggested != nullptr ? suggested : "");
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  session->close_dialog();
  session->dialog = chooser;
  // Runs a nested main loop, during which on_failed or on_view_destroyed can answer the caller and
  // close this dialog. State read before this line has to be checked again afterwards.
  gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
  char* chosen = answer == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser)) : nullptr;
  // The field may have been cleared, or point to another dialog, by the time the run returns; only
  // this handler's own entry is reset.
  if (session->dialog == chooser) session->dialog = nullptr;
  g_object_unref(chooser);
  std::optional<std::filesystem::path> path;
  if (chosen != nullptr) {
    path = std::filesystem::path(chosen);
    g_free(chosen);
  }
  // Repeats the check from the start, since the reply may have been used or the document replaced
  // while the dialog was open.
  if (!session->pending()) {
    cancel(download);
    return TRUE;
  }
  if (path) {
    DownloadDestination pair{temporary_download_path(*path), *path};
    GFile* file = g_file_new_for_path(pair.temporary.c_str());
    // Builds an escaped file URI, in which a space in the path becomes %20.
    char* uri = g_file_get_uri(file);
    // Recorded before WebKit learns the destination, so the finish and failure handlers know which
    // temporary file is theirs.
    session->destination = std::move(pair);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    g_object_unref(file);
    return TRUE;
  }
  // Reached when no file was chosen. That is a success with cancelled set to true, not an error.
  if (auto tx = session->take_reply()) tx->send(cancelled_answer());
  cancel(download);
  return TRUE;
}

// Saves the file only if no one has answered yet; after a failure or cancel the reply is gone and
// nothing is renamed. The document is checked once more inside save, as it may have changed during
// the transfer.
void on_finished(WebKitDownload*, gpointer data) {
  SharedSession session = session_of(data);
  if (auto tx = session->take_reply()) {
    tx->send(session->authority.save(std::exchange(session->destination, std::nullopt), no_destination_text, true));
  }
  session->disconnect_destroy();
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  SharedSession session = session_of(data);
  // Taken before the cleanup and sent after it, so no other handler can answer in between and the
  // temporary file has been dealt with when the caller hears of the failure.
  auto tx = session->take_reply();
  session->close_dialog();
  session->remove_temporary();
  session->disconnect_destroy();
  if (tx) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "";
    tx->send(std::unexpected(fmt::format(fmt::runtime(download_failed_text), message)));
  }
}

// Closing the view counts as a cancelled download. The answer goes out before the cancel, so the
// failure handler that the cancel triggers stays silent.
void on_view_destroyed(GtkWidget*, gpointer data) {
  SharedSession session = session_of(data);
  if (auto tx = session->take_reply()) tx->send(cancelled_answer());
  session->close_dialog();
  if (gpointer download = g_weak_ref_get(&session->download)) {
    cancel(WEBKIT_DOWNLOAD(download));
    g_object_unref(download);
  }
  session->remove_temporary();
}

// Each connection owns its own heap-held shared_ptr, which free_session deletes when GLib drops
// the closure. The session therefore lives until its last handler is gone.
void connect(gpointer instance, const char* signal, GCallback callback, const SharedSession& session,
             gulong* id = nullptr) {
  gulong handler = g_signal_connect_data(instance, signal, callback, new SharedSession(session), free_session,
                                         GConnectFlags(0));
  if (id != nullptr) *id = handler;
}

}  // namespace

// Starts the download on the main thread and waits for whichever signal handler answers. The job
// itself replies only when the document is stale or WebKit gives no download.
base::Awaitable<Result<nlohmann::json>> download(app_framework::App& app, std::string label,
                                                 DownloadAuthority authority, base::Url address) {
  auto rx = native_reply<nlohmann::json>(
      app, std::move(label),
      [authority, uri = address.href()](WebKitWebView* view, ReplySender<nlohmann::json> tx) mutable {
        // Time may have passed between the request and this job, so the document is checked again
        // before anything is fetched.
        if (!authority.current()) {
          tx.send(std::unexpected(std::string(native_browser::document_changed_text)));
          return;
        }
        WebKitDownload* download = webkit_web_view_download_uri(view, uri.c_str());
        if (download == nullptr) {
          tx.send(std::unexpected(std::string(download_not_started_text)));
          return;
        }
        auto session = std::make_shared<DownloadSession>();
        session->authority = authority;
        session->reply = std::move(tx);
        g_weak_ref_set(&session->download, download);
        g_weak_ref_set(&session->view, view);
        gulong destroy = 0;
        connect(view, "destroy", G_CALLBACK(on_view_destroyed), session, &destroy);
        // Kept so that the handler can be disconnected when the download ends before the view
        // does.
        session->destroy_handler = destroy;
        connect(download, "finished", G_CALLBACK(on_finished), session);
        connect(download, "failed", G_CALLBACK(on_failed), session);
        GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
        // GTK returns the topmost ancestor even if it is no window, hence the type check before it
        // is used as the dialog's parent.
        if (toplevel != nullptr && GTK_IS_WINDOW(toplevel)) g_weak_ref_set(&session->parent, toplevel);
        connect(download, "decide-destination", G_CALLBACK(on_decide_destination), session);
        // WebKit keeps a running download alive; the reference it handed us is not needed.
        g_object_unref(download);
      });
  if (!rx) co_return std::unexpected(std::move(rx.error()));
  auto receiving = rx->receive();
  auto got = co_await std::move(receiving);
  // No value means that the sending end vanished without an answer; the value itself may still be
  // an error, which is passed on as it is.
  if (!got) co_return std::unexpected(std::string(download_closed_text));
  co_return std::move(*got);
}

// ---- navigation observers ----

base::Awaitable<Result<NavigationState>> navigation_state(app_framework::App& app, std::string label) {
  auto job = native<NavigationState>(app, std::move(label), [](WebKitWebView* view) -> Result<NavigationState> {
    // Both strings belong to the view and may be null, for example before a first load; they are
    // copied into the state here, with null becoming empty text.
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = webkit_web_view_get_title(view);
    NavigationState state;
    state.address = uri ? uri : "";
    state.title = title ? title : "";
    state.can_go_back = webkit_web_view_can_go_back(view) != FALSE;
    state.can_go_forward = webkit_web_view_can_go_forward(view) != FALSE;
    return state;
  });
  auto result = co_await std::move(job);
  co_return result;
}

namespace {

using SharedCallback = std::shared_ptr<std::function<void()>>;

// Deletes one connection's shared pointer; the function itself goes with the last of them.
void free_callback(gpointer data, GClosure*) { delete static_cast<SharedCallback*>(data); }

void on_property(GObject*, GParamSpec*, gpointer data) { (**static_cast<SharedCallback*>(data))(); }

void on_history(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
  (**static_cast<SharedCallback*>(data))();
}

// Shared by the load-changed and load-failed handlers, so that a failure seen by one silences the
// finish seen by the other.
struct LoadWatch {
  LoadTracker tracker;
  std::function<void(NavigationEvent)> callback;
};
using SharedWatch = std::shared_ptr<LoadWatch>;

void free_watch(gpointer data, GClosure*) { delete static_cast<SharedWatch*>(data); }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // An event not listed below keeps this value, for which the tracker reports nothing.
  LoadTracker::Load load = LoadTracker::Load::Committed;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      load = LoadTracker::Load::Started;
      break;
    case WEBKIT_LOAD_REDIRECTED:
      load = LoadTracker::Load::Redirected;
      break;
    case WEBKIT_LOAD_COMMITTED:
      load = LoadTracker::Load::Committed;
      break;
    case WEBKIT_LOAD_FINISHED:
      load = LoadTracker::Load::Finished;
      break;
  }
  // Copied: the callback may end the view and with it this watch.
  SharedWatch keep = *static_cast<SharedWatch*>(data);
  if (auto report = keep->tracker.on_load(load)) keep->callback(*report);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  SharedWatch keep = *static_cast<SharedWatch*>(data);
  // The error domain is passed as text because the tracker compares names and not GLib quarks.
  if (auto report = keep->tracker.on_failed(g_quark_to_string(error->domain), error->code)) keep->callback(*report);
  // FALSE lets WebKit go on with its own handling of the failure, such as its error page.
  return FALSE;
}

}  // namespace

// Calls back when the address, title, loading flag or history list changes. The callback gets no
// details, so a listener has to read the state itself, as navigation_state does. A second call
// adds another set of handlers and does not replace the first.
base::Awaitable<Result<void>> observe_navigation(app_framework::App& app, std::string label,
                                                 std::function<void()> callback) {
  auto shared = std::make_shared<std::function<void()>>(std::move(callback));
  auto job = native<void>(app, std::move(label), [shared](WebKitWebView* view) -> Result<void> {
    for (const char* property : {"uri", "title", "is-loading"}) {
      std::string signal = fmt::format("notify::{}", property);
      g_signal_connect_data(view, signal.c_str(), G_CALLBACK(on_property), new SharedCallback(shared), free_callback,
                            GConnectFlags(0));
    }
    // History changes are signalled by the list and not by the view, so going back or forward may
    // become possible without a property notification.
    if (WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view)) {
      g_signal_connect_data(list, "changed", G_CALLBACK(on_history), new SharedCallback(shared), free_callback,
                            GConnectFlags(0));
    }
    return {};
  });
  auto result = co_await std::move(job);
  co_return result;
}

// Reports started, finished and failed loads. Each call creates its own watch with its own
// tracker, so observers do not disturb each other's state.
base::Awaitable<Result<void>> observe_navigation_events(app_framework::App& app, std::string label,
                                                        std::function<void(NavigationEvent)> callback) {
  auto job = native<void>(app, std::move(label),
                                      [callback = std::move(callback)](WebKitWebView* view) mutable -> Result<void> {
                                        auto watch = std::make_shared<LoadWatch>();
                                        watch->callback = std::move(callback);
                                        g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed),
                                                              new SharedWatch(watch), free_watch, GConnectFlags(0));
                                        g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed),
                                                              new SharedWatch(watch), free_watch, GConnectFlags(0));
                                        return {};
                                      });
  auto result = co_await std::move(job);
  co_return result;
}

// Turns raw load steps into events. Started, Redirected, Committed, Finished reports Started
// twice, then nothing, then Finished. A Finished without a load in progress reports nothing.
std::optional<NavigationEvent> LoadTracker::on_load(Load event) {
  switch (event) {
    case Load::Started:
      state_ = State::Loading;
      return NavigationEvent::Started;
    case Load::Redirected:
      if (state_ == State::Loading) return NavigationEvent::Started;
      return std::nullopt;
    case Load::Committed:
      return std::nullopt;
    case Load::Finished: {
      // The old state is read before the reset to Idle: only Loading leads to a report, so a load
      // already marked Failed ends silently.
      State previous = state_;
      state_ = State::Idle;
      if (previous == State::Loading) return NavigationEvent::Finished;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Started followed by a network error with code 302 and then Finished reports only Started: this
// returns nothing, and the Failed state mutes the finish. Other errors report Failed once.
std::optional<NavigationEvent> LoadTracker::on_failed(std::string_view domain, int code) {
  // Marked failed also when ignored, so the FINISHED that follows reports nothing.
  state_ = State::Failed;
  if (domain == "WebKitNetworkError" && code == 302) return std::nullopt;  // cancelled
  if (domain == "WebKitPolicyError" && code == 102) return std::nullopt;   // interrupted by a policy change
  return NavigationEvent::Failed;
}

}  // namespace native_browser_platform
