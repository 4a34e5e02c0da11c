/*
 * Runs WebKitGTK views inside the application's windows, serves the local pages and answers calls
 * from page scripts. create() picks a web context by storage, builds the view and keeps its
 * Record, whose raw pointer the signal handlers receive. Those handlers pass load events to
 * callbacks and observers and keep the registry's URL current. Page messages go through
 * handle_message, which checks key, origin and authority before a command runs; the answer returns
 * through a PendingReply on the main thread. A view ends with GTK's "destroy" signal, which leads
 * to forget().
 */
#include <cstring>

#include <base/encoding.hpp>
#include <base/url.hpp>
#include <fmt/core.h>
#include <libsoup/soup.h>
#include <sodium.h>

#include "app_framework/automation_gtk.hpp"
#include "app_framework/local_pages.hpp"
#include "bridge_script.hpp"
#include "internal.hpp"

namespace app_framework::gtk {

namespace {

using Record = GtkWebViewHost::Record;

// Sixteen random bytes become 32 hex digits, which can stand in script text without escaping.
std::string random_key() {
  base::ensure_sodium();
  std::uint8_t bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  return base::hex_encode(base::ByteView(bytes, sizeof bytes));
}

// ---- the local page scheme ----

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  // WebKit does not take over the error, so it is freed here.
  g_error_free(error);
}

// Answers one load of the local scheme. Each path must finish the request exactly once, or the
// page waits for it. The origin check comes first, so a foreign page gets the same refusal whether
// or not the asset exists.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  // A missing header stays nullopt, which differs from a header with an empty value. The views
  // point into the request's own headers and hold only while it lives.
  std::optional<std::string_view> origin, referer;
  if (headers != nullptr) {
    if (const char* v = soup_message_headers_get_one(headers, "Origin")) origin = v;
    if (const char* v = soup_message_headers_get_one(headers, "Referer")) referer = v;
  }
  if (!local_request_allowed(origin, referer)) {
    finish_error(request, G_IO_ERROR_PERMISSION_DENIED, fmt::format("{}: {}", to_string(LocalPageError::ForeignOrigin), uri));
    return;
  }
  if (!app->config.assets) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, fmt::format("{}: {}", to_string(LocalPageError::AssetNotFound), uri));
    return;
  }
  auto served = serve_local(*app->config.assets, app->config.content_security_policy, uri);
  if (!served) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, fmt::format("{}: {}", to_string(served.error()), uri));
    return;
  }
  auto size = static_cast<gint64>(served->body.size());
  // g_bytes_new copies the body, because WebKit reads the stream after this function has returned
  // and served is gone.
  GBytes* bytes = g_bytes_new(served->body.data(), served->body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  // The response holds its own reference to the stream.
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The application's own module and fetch loads need this; other origins are kept out by the local-scheme
  // registration and the Origin/Referer check above.
  soup_message_headers_append(out, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
  if (served->content_security_policy) {
    soup_message_headers_append(out, "Content-Security-Policy", served->content_security_policy->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- replies to page calls ----

// One pending reply: holds WebKit's reply object and the JavaScript context to build the value in. Used and
// released on the main thread only.
struct PendingReply {
  App::Impl* app;
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Set by the first send(); later answers are dropped, since WebKit takes one answer for each
  // reply object.
  bool sent = false;

  // WebKit only lends the reply and the context for the length of the signal handler. Own
  // references let a command answer long after that.
  PendingReply(App::Impl* a, WebKitScriptMessageReply* r, JSCContext* c)
      : app(a), reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // Off the main thread (a post that failed once the loop ended) the objects are left alone: the process is
    // ending and WebKit objects must not be touched there.
    if (!app->main->is_main_thread()) return;
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }

  void send(const Reply& answer) {
    if (sent) return;
    sent = true;
    // The value is written once, keys in their own order; invalid UTF-8 is replaced, so writing cannot fail.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // The page receives {"ok":true,"value":...} or {"ok":false,"error":...}, so its bridge needs
    // to look at one key to choose between resolve and reject.
    body["ok"] = answer.has_value();
    if (answer) {
      body["value"] = answer->json();
    } else {
      body["error"] = answer.error();
    }
    // An indent of -1 writes everything on one line, and the false keeps non-ASCII characters as
    // they are instead of escaping them.
    std::string text = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // Sent as text, parsed by the page's bridge: WebKit hands an object value over to the page without its key
    // order, and records with a fixed key order must arrive as written.
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Lets a command answer from any thread. On the main thread the answer goes out directly;
// elsewhere it is posted there. The post moves pending out of the sink, so that the last reference
// can be dropped on the main thread, and the sink must not be called again afterwards.
ReplySink make_sink(App::Impl* app, std::shared_ptr<PendingReply> pending) {
  return [app, pending = std::move(pending)](Reply answer) mutable {
    if (app->main->is_main_thread()) {
      pending->send(answer);
      return;
    }
    app->main->post([pending = std::move(pending), answer = std::move(answer)] { pending->send(answer); });
  };
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* record = static_cast<Record*>(data);
  record->host->handle_message(record, value, reply);
  // TRUE tells WebKit that the reply is taken care of, even if the answer comes later.
  return TRUE;
}

// ---- web view signals ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* record = static_cast<Record*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // Fires for every frame; the 4.1 API cannot tell the main frame apart here.
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Without a callback every navigation goes ahead. A callback that returns false stops it, and
    // TRUE then tells WebKit that the decision has been made.
    if (record->options.on_navigation && !record->options.on_navigation(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE hands the decision to WebKit's default handler, which lets the navigation go on.
    return FALSE;
  }
  // Links that ask for a new window end here: the URL is reported, then the request is dropped.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (record->options.on_new_window) record->options.on_new_window(uri ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open comes here without a policy decision; pages never get a new view.
  auto* record = static_cast<Record*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (record->options.on_new_window) record->options.on_new_window(uri ? uri : "");
  // Null means that no view was made, so the page's window.open gives it no window.
  return nullptr;
}

void notify_observers(Record* record, const LoadEvent& event) {
  // Copy: an observer may close the view.
  auto observers = record->observers;
  // The label is copied for the same reason: closing the view frees the Record, so the loop may
  // not read from it.
  std::string label = record->label;
  for (auto& observer : observers) observer(label, event);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer data) {
  auto* record = static_cast<Record*>(data);
  const char* raw = webkit_web_view_get_uri(view);
  std::string uri = raw ? raw : "";
  App::Impl& app = record->host->app();
  std::string label = record->label;
  switch (load_event) {
    case WEBKIT_LOAD_STARTED:
      if (record->options.on_page_load) record->options.on_page_load(label, uri, PageLoadEvent::Started);
      if (record->host->find(label) == record) notify_observers(record, LoadStarted{uri});
      break;
    case WEBKIT_LOAD_REDIRECTED:
      notify_observers(record, LoadRedirected{uri});
      break;
    case WEBKIT_LOAD_COMMITTED:
      // A new document: listeners of the old one are gone with it.
      app.listeners.clear(label);
      // handle_message compares the origin a page claims with this URL, so it has to follow each
      // committed document.
      app.registry.set_url(label, uri);
      notify_observers(record, LoadCommitted{uri});
      break;
    case WEBKIT_LOAD_FINISHED:
      if (record->options.on_page_load) record->options.on_page_load(label, uri, PageLoadEvent::Finished);
      if (record->host->find(label) == record) notify_observers(record, LoadFinished{uri});
      break;
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* record = static_cast<Record*>(data);
  // Null strings become empty ones here, because a std::string cannot be built from a null
  // pointer.
  LoadFailed failed{uri ? uri : "", g_quark_to_string(error->domain), error->code, error->message ? error->message : ""};
  notify_observers(record, failed);
  // FALSE leaves the failure to WebKit, which then shows its own error page.
  return FALSE;
}

// A page can change its URI without loading a new document, for example with history.pushState. No
// commit follows then, so the registry is updated from here as well.
void on_notify_uri(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* record = static_cast<Record*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  record->host->app().registry.set_url(record->label, uri ? uri : "");
}

void on_notify_title(WebKitWebView* view, GParamSpec*, gpointer data) {
  const char* title = webkit_web_view_get_title(view);
  notify_observers(static_cast<Record*>(data), TitleChanged{title ? title : ""});
}

void on_notify_loading(WebKitWebView* view, GParamSpec*, gpointer data) {
  // The comparison makes a true bool of the gboolean, which is an int and would be a narrowing
  // error inside the braces.
  notify_observers(static_cast<Record*>(data), LoadingChanged{webkit_web_view_is_loading(view) != FALSE});
}

// This signal comes from the back-forward list, not from the view, so forget() has to disconnect
// it separately.
void on_history_changed(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer data) {
  auto* record = static_cast<Record*>(data);
  notify_observers(record, HistoryChanged{webkit_web_view_can_go_back(record->view) != FALSE,
                                          webkit_web_view_can_go_forward(record->view) != FALSE});
}

// Runs whether close(), the host's destructor or the window takes the view down, so the
// bookkeeping is in one place. The Record is gone when forget() returns.
void on_view_destroy(GtkWidget*, gpointer data) {
  auto* record = static_cast<Record*>(data);
  record->host->forget(record);
}

}  // namespace

GtkWebViewHost::GtkWebViewHost(App::Impl& app) : app_(app) {}

// Destroying a view makes forget() erase its entry, so the loop ends and must take begin() afresh
// each time. The contexts are released only after the views that use them.
GtkWebViewHost::~GtkWebViewHost() {
  while (!records_.empty()) gtk_widget_destroy(GTK_WIDGET(records_.begin()->second->view));
  for (auto& [folder, context] : folder_contexts_) g_object_unref(context);
  if (local_context_) g_object_unref(local_context_);
  if (default_context_) g_object_unref(default_context_);
}

// Has to run on a new context before any view in it loads a local page. The request handler gets
// &app_ as its data, so the App::Impl must outlive the context's requests.
void GtkWebViewHost::prepare_context(WebKitWebContext* context) {
  // Every context serves the local scheme, and keeps it local: remote pages can neither frame nor fetch it.
  webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), on_scheme_request, &app_, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_local(security, std::string(app_scheme).c_str());
  // Local pages count as a secure context, so web features limited to such contexts work in them.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app_scheme).c_str());
  // Lets module and fetch loads of this scheme go through CORS checks, which the response header
  // in on_scheme_request then answers.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app_scheme).c_str());
}

namespace {
// Makes a context that stores its data and cookies on disk below the given folders. The caller
// owns the returned reference.
WebKitWebContext* persistent_context(const std::filesystem::path& data, const std::filesystem::path& cache) {
  WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
      nullptr));
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // Without a persistent cookie store WebKitGTK 4.1 keeps cookies in memory only.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context),
                                               (data / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The context keeps the manager alive from here on.
  g_object_unref(manager);
  return context;
}
}  // namespace

// Ownership depends on the storage: default, local-page and folder contexts are cached and belong
// to the host, while an ephemeral one is new on each call and its reference is the caller's to
// drop.
WebViewResult<WebKitWebContext*> GtkWebViewHost::context_for(const Storage& storage) {
  // Asked only when a context has to be made. On failure nothing is cached, so a later call tries
  // again.
  auto data_root = [this]() -> WebViewResult<std::filesystem::path> {
    auto dir = app_.paths->data_dir();
    if (!dir) return std::unexpected(WebViewError{dir.error().message});
    return *dir;
  };
  if (std::holds_alternative<EphemeralStorage>(storage)) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    prepare_context(context);
    return context;  // owned by the view's reference only
  }
  if (std::holds_alternative<DefaultStorage>(storage)) {
    // Made on first use and then shared, so all views with default storage see the same cookies
    // and site data.
    if (!default_context_) {
      auto root = data_root();
      if (!root) return std::unexpected(root.error());
      default_context_ = persistent_context(*root / "webview", *root / "webview-cache");
      prepare_context(default_context_);
    }
    return default_context_;
  }
  if (std::holds_alternative<LocalPageStorage>(storage)) {
    if (!local_context_) {
      auto root = data_root();
      if (!root) return std::unexpected(root.error());
      // Folders of their own keep the local pages' data apart from what the default context
      // stores.
      local_context_ = persistent_context(*root / "local-pages", *root / "local-pages-cache");
      prepare_context(local_context_);
      // WebKit automates one context: the one of our own pages.
      if (app_.config.automation) allow_automation(*app_.app, local_context_, app_.config.automation_info);
    }
    return local_context_;
  }
  const auto& folder = std::get<FolderStorage>(storage).folder;
  // Normalising gives one context for different spellings: "/a/b/../c" and "/a/c" both become
  // "/a/c". Otherwise two contexts would work on the same cookie file.
  auto key = folder.lexically_normal().string();
  if (auto it = folder_contexts_.find(key); it != folder_contexts_.end()) return it->second;
  WebKitWebContext* context = persistent_context(folder, folder / "cache");
  prepare_context(context);
  folder_contexts_.emplace(key, context);
  return context;
}

// The pointer belongs to records_ and holds until forget() erases the entry; an unknown label
// gives null.
GtkWebViewHost::Record* GtkWebViewHost::find(std::string_view label) const {
  auto it = records_.find(label);
  return it == records_.end() ? nullptr : it->second.get();
}

bool GtkWebViewHost::exists(std::string_view label) const { return find(label) != nullptr; }

// Checks that can fail come before the view is built, so an error leaves no view, record or
// registry entry behind. The registry and records_ are filled before the load starts, because the
// signal handlers and handle_message look there.
WebViewResult<void> GtkWebViewHost::create(std::string_view window, WebViewOptions options) {
  if (options.label.empty()) return std::unexpected(WebViewError{"a webview needs a label"});
  if (records_.contains(options.label)) {
    return std::unexpected(WebViewError{"a webview with the label " + options.label + " already exists"});
  }
  auto* window_record = app_.windows->find(window);
  if (window_record == nullptr) return std::unexpected(WebViewError{window_not_found(window).message});
  GtkFixed* child_container = nullptr;
  if (std::holds_alternative<ChildPlacement>(options.placement)) {
    // A child view is placed freely and needs the window's GtkFixed; any other view is packed into
    // the window's box.
    child_container = window_record->child_container;
    if (child_container == nullptr) {
      return std::unexpected(WebViewError{"window " + std::string(window) + " has no container for child webviews"});
    }
  }
  Record* related = nullptr;
  if (options.related_view) {
    related = find(*options.related_view);
    if (related == nullptr) return std::unexpected(webview_not_found(*options.related_view));
  }
  // WebKit automates one context, and lists only the views of that context as windows (a view of another context
  // stays invisible to the driver even when made as controlled by automation). So under a driver every view is
  // made in the local-page context: the local pages keep its storage, and any other view gets a private store of
  // its own (nothing on disk, nothing shared with the local pages or with other views), because WebKitGTK 4.1
  // gives a view no other store than its context's or an ephemeral one. A related view shares its view's store.
  const bool automated = app_.config.automation;
  // Under automation, default storage gives true, local-page storage gives false, and a related
  // view gives false whatever storage it asked for. Without automation it is false throughout.
  const bool own_store = automated && related == nullptr && !std::holds_alternative<LocalPageStorage>(options.storage);
  WebViewResult<WebKitWebContext*> context = related != nullptr ? webkit_web_view_get_context(related->view)
                                             : automated        ? context_for(LocalPageStorage{})
                                                                : context_for(options.storage);
  if (!context) return std::unexpected(context.error());

  auto record = std::make_unique<Record>();
  record->host = this;
  record->label = options.label;
  record->window = std::string(window);
  // This reference is ours until forget() releases it; the view takes its own.
  record->content = webkit_user_content_manager_new();
  // The signal handlers keep this address. It stays valid when the unique_ptr moves into records_,
  // because the Record itself does not move.
  Record* raw = record.get();
  if (options.bridge) {
    // Each view gets its own key, so a key learned from one view is refused by another. Without a
    // bridge there is neither a key nor a message handler.
    record->key = random_key();
    webkit_user_content_manager_register_script_message_handler_with_reply(
        record->content, std::string(ipc_handler_name).c_str(), nullptr);
    // The part after the double colon must equal ipc_handler_name, or the messages never reach
    // on_script_message.
    g_signal_connect(record->content, "script-message-with-reply-received::ormelDesktopIpc",
                     G_CALLBACK(on_script_message), raw);
    std::string script = bridge_script(record->key);
    // Top frame only, so that embedded frames never receive the key, and at document start, so
    // that the bridge is there before the page's own scripts. The two nulls mean no limit by URL.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content, user_script);
    webkit_user_script_unref(user_script);
  }
  // Added after the bridge, and scripts run in the order they were added, so these can already use
  // it.
  for (const auto& source : options.user_scripts) {
    WebKitUserScript* user_script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(record->content, user_script);
    webkit_user_script_unref(user_script);
  }

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, options.javascript);
  // A script may not open windows without a user action; requests that do come through still end
  // in on_create or on_decide_policy.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (options.user_agent) webkit_settings_set_user_agent(settings, options.user_agent->c_str());

  // A related view takes its context, store and web process from the view it is related to, and its automation
  // too (WebKit refuses the property beside "related-view"). Otherwise, construct-only: the driver can take only
  // views made as controlled by automation.
  auto* view = related != nullptr
                   ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related->view,
                                                  "user-content-manager", record->content, "settings", settings,
                                                  nullptr))
                   : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                                  "user-content-manager", record->content, "settings", settings,
                                                  "is-ephemeral", gboolean(own_store), "is-controlled-by-automation",
                                                  gboolean(automated), nullptr));
  g_object_unref(settings);
  // An ephemeral context lives as long as its view.
  if (!automated && related == nullptr && std::holds_alternative<EphemeralStorage>(options.storage)) {
    // Under automation *context is the cached local-page context even for ephemeral storage, and
    // dropping a reference here would take the host's own.
    g_object_unref(*context);
  }
  record->view = view;
  record->native = NativeView{view, window_record->window};
  if (options.transparent) {
    // With alpha 0 the window shows through wherever the page paints nothing.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // Dropped files must never navigate the page.
  gtk_drag_dest_unset(GTK_WIDGET(view));

  // Connected before the load below, so observers and the registry do not miss its first events.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(view, "notify::uri", G_CALLBACK(on_notify_uri), raw);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_notify_title), raw);
  g_signal_connect(view, "notify::is-loading", G_CALLBACK(on_notify_loading), raw);
  g_signal_connect(webkit_web_view_get_back_forward_list(view), "changed", G_CALLBACK(on_history_changed), raw);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroy), raw);

  if (child_container != nullptr) {
    const auto& bounds = std::get<ChildPlacement>(options.placement).bounds;
    // The casts cut off fractions: a width of 99.9 becomes 99.
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(bounds.size.width),
                                static_cast<int>(bounds.size.height));
    gtk_fixed_put(child_container, GTK_WIDGET(view), static_cast<int>(bounds.position.x),
                  static_cast<int>(bounds.position.y));
  } else {
    gtk_box_pack_start(GTK_BOX(window_record->box), GTK_WIDGET(view), TRUE, TRUE, 0);
    if (automated) close_window_with_view(view);
  }
  gtk_widget_show(GTK_WIDGET(view));

  // With an empty URL the view still loads a document, and the registry starts with the same
  // address as the view.
  std::string url = options.url.empty() ? "about:blank" : options.url;
  app_.registry.add(options.label, record->window, url, options.bridge);
  // Moved only now, since the lines above still read the label, placement and bridge flag from it.
  record->options = std::move(options);
  records_.emplace(record->label, std::move(record));
  webkit_web_view_load_uri(view, url.c_str());
  return {};
}

// Disconnects all handlers first, so that none can run with a freed Record. The label is copied
// because the erase at the end frees the string it came from.
void GtkWebViewHost::forget(Record* record) {
  std::string label = record->label;
  g_signal_handlers_disconnect_by_data(record->view, record);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(record->view), record);
  if (record->content) {
    // The page may still have messages under way, and their handler also holds this Record.
    g_signal_handlers_disconnect_by_data(record->content, record);
    g_object_unref(record->content);
  }
  app_.listeners.clear(label);
  // Only the registry entry of this very view goes; a replacement under the same label keeps its own.
  if (auto info = app_.registry.find(label); info && records_.find(label) != records_.end() &&
                                             records_.find(label)->second.get() == record) {
    app_.registry.remove(label);
  }
  records_.erase(label);
}

// The destroy signal runs inside the call, so the Record is already freed when gtk_widget_destroy
// returns and must not be used after it.
WebViewResult<void> GtkWebViewHost::close(std::string_view label) {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  gtk_widget_destroy(GTK_WIDGET(record->view));  // "destroy" forgets it
  return {};
}

WebViewResult<std::string> GtkWebViewHost::url(std::string_view label) const {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  // WebKit gives null while nothing has been loaded, which is reported as an empty string.
  const char* uri = webkit_web_view_get_uri(record->view);
  return std::string(uri ? uri : "");
}

WebViewResult<HistoryChanged> GtkWebViewHost::history(std::string_view label) const {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  return HistoryChanged{webkit_web_view_can_go_back(record->view) != FALSE,
                        webkit_web_view_can_go_forward(record->view) != FALSE};
}

// Success means only that the load was started; if it fails later, the observers get a LoadFailed.
// The copy supplies the closing NUL that a string_view may lack.
WebViewResult<void> GtkWebViewHost::navigate(std::string_view label, std::string_view url) {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  webkit_web_view_load_uri(record->view, std::string(url).c_str());
  return {};
}

WebViewResult<void> GtkWebViewHost::reload(std::string_view label) {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  webkit_web_view_reload(record->view);
  return {};
}

// Works only for child views, which sit in a GtkFixed. A view packed into the window's box gets
// its size from the box, so the call is refused.
WebViewResult<void> GtkWebViewHost::set_bounds(std::string_view label, LogicalRect bounds) {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  GtkWidget* widget = GTK_WIDGET(record->view);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (parent == nullptr || !GTK_IS_FIXED(parent)) {
    return std::unexpected(WebViewError{"webview " + record->label + " fills its window"});
  }
  gtk_fixed_move(GTK_FIXED(parent), widget, static_cast<int>(bounds.position.x), static_cast<int>(bounds.position.y));
  gtk_widget_set_size_request(widget, static_cast<int>(bounds.size.width), static_cast<int>(bounds.size.height));
  return {};
}

WebViewResult<void> GtkWebViewHost::set_visible(std::string_view label, bool visible) {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  gtk_widget_set_visible(GTK_WIDGET(record->view), visible);
  return {};
}

// Starts the script and does not wait: with no callback, neither its value nor an exception is
// reported. The length is passed along, so the text needs no closing NUL.
WebViewResult<void> GtkWebViewHost::evaluate(std::string_view label, std::string_view script) {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  webkit_web_view_evaluate_javascript(record->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  return {};
}

// An unknown label calls done before this returns; otherwise done runs later from the main loop,
// so callers must cope with both orders.
void GtkWebViewHost::evaluate_with_result(std::string_view label, std::string_view script, EvaluateCallback done) {
  Record* record = find(label);
  if (record == nullptr) {
    done(std::unexpected(webview_not_found(label)));
    return;
  }
  // The C callback can carry only a pointer, so the function goes on the heap. The unique_ptr in
  // the lambda takes it back and frees it on every path.
  auto* callback = new EvaluateCallback(std::move(done));
  webkit_web_view_evaluate_javascript(
      record->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<EvaluateCallback> cb(static_cast<EvaluateCallback*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string json;
        // A script that throws and one that yields undefined both give an empty string, while a
        // JavaScript null gives the text "null".
        if (error != nullptr) {
          g_error_free(error);
        } else if (value != nullptr) {
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) {
              json = text;
              g_free(text);
            }
          }
          g_object_unref(value);
        }
        (*cb)(std::move(json));
      },
      callback);
}

// Captures the visible part of the page and delivers it as PNG bytes held in memory. As with
// evaluate_with_result, an unknown label is reported at once and everything else later.
void GtkWebViewHost::snapshot(std::string_view label, SnapshotCallback done) {
  Record* record = find(label);
  if (record == nullptr) {
    done(std::unexpected(webview_not_found(label)));
    return;
  }
  auto* callback = new SnapshotCallback(std::move(done));
  webkit_web_view_get_snapshot(
      record->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<SnapshotCallback> cb(static_cast<SnapshotCallback*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string message = error && error->message ? error->message : "snapshot failed";
          if (error) g_error_free(error);
          (*cb)(std::unexpected(WebViewError{message}));
          return;
        }
        std::vector<std::uint8_t> png;
        // Cairo hands over the PNG in pieces, so the writer appends each one to the vector behind
        // closure.
        auto status = cairo_surface_write_to_png_stream(
            surface,
            [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
              auto* out = static_cast<std::vector<std::uint8_t>*>(closure);
              out->insert(out->end(), data, data + length);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        // Released before the status is checked, so that both outcomes free it; the PNG bytes are
        // already a copy.
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          (*cb)(std::unexpected(WebViewError{cairo_status_to_string(status)}));
          return;
        }
        (*cb)(std::move(png));
      },
      callback);
}

// Observers stay until the view ends. One added during a notification hears only the next event,
// as notify_observers walks a copy.
WebViewResult<void> GtkWebViewHost::observe_loads(std::string_view label, LoadObserver observer) {
  Record* record = find(label);
  if (record == nullptr) return std::unexpected(webview_not_found(label));
  record->observers.push_back(std::move(observer));
  return {};
}

// Each check can only refuse, and each refusal sends the same kind of text, so the page is not
// told which check failed. Nothing from the message reaches a command before all of them have
// passed.
void GtkWebViewHost::handle_message(Record* record, JSCValue* value, WebKitScriptMessageReply* reply) {
  // Shared between the refusals here and the sink given to the invocation, so the reply lives on
  // when a command answers after this function has returned.
  auto pending = std::make_shared<PendingReply>(&app_, reply, jsc_value_get_context(value));
  auto refuse = [&](std::string_view cmd) { pending->send(std::unexpected(not_allowed_text(cmd))); };

  // Only a JSON string is accepted: structured-clone objects lose keys and values on the way.
  if (!jsc_value_is_string(value)) return refuse("");
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  auto message = parse_page_message(text);
  if (!message) {
    // A malformed message names no command we could trust; the page still gets the fixed refusal.
    auto cmd = base::json::parse(text);
    std::string name;
    if (cmd && cmd->is_object() && cmd->contains("cmd") && (*cmd)["cmd"].is_string()) name = (*cmd)["cmd"];
    return refuse(name);
  }
  const std::string& cmd = message->cmd;
  // Other frames can post to the same handler but cannot read the top frame's key.
  if (!base::constant_time_equal(message->key, record->key)) return refuse(cmd);
  auto info = app_.registry.find(record->label);
  if (!info) return refuse(cmd);
  // This URL comes from WebKit through the registry, not from the message. The origin in the
  // message is accepted only if it matches.
  auto url = base::Url::parse(info->url);
  if (!url || web_origin(*url) != message->origin) return refuse(cmd);
  // The authority decides by command, window, label and URL together, so a command allowed in one
  // view can be refused in another.
  if (!app_.authority->admits({cmd, info->window, info->label, &*url})) return refuse(cmd);

  Caller caller{info->label, info->window, info->url, message->origin, is_app_origin(*url)};
  // Only the payload is moved out of the message; cmd still refers to its command name and is read
  // below.
  Invocation invocation(cmd, std::move(message->payload), std::move(caller), make_sink(&app_, pending), &app_.states);

  // The page picks the handler number and gets it back as the event id: listening with handler 7
  // resolves to 7, and unlisten later sends 7 as eventId.
  if (cmd == "plugin:event|listen") {
    auto event = invocation.arg<std::string>("event");
    if (!event) return invocation.reject(event.error());
    auto handler = invocation.arg<std::uint32_t>("handler");
    if (!handler) return invocation.reject(handler.error());
    // Stored under the view's label, so the next committed load or forget() clears it.
    app_.listeners.listen(info->label, info->window, *event, *handler);
    return invocation.resolve(*handler);
  }
  if (cmd == "plugin:event|unlisten") {
    auto event = invocation.arg<std::string>("event");
    if (!event) return invocation.reject(event.error());
    auto id = invocation.arg<std::uint32_t>("eventId");
    if (!id) return invocation.reject(id.error());
    app_.listeners.unlisten(info->label, *event, *id);
    return invocation.resolve(nullptr);
  }
  // A handler that returns true may still answer later through the sink. Without a command
  // handler, every command other than the two above counts as unhandled.
  bool handled = app_.commands ? app_.commands(invocation) : false;
  // An unhandled command must still be answered, or the page's call would stay pending; replied()
  // keeps an answer that was already given.
  if (!handled && !invocation.replied()) invocation.reject(not_found_text(cmd));
}

}  // namespace app_framework::gtk
