/*
 * Admits page loads as renderer sessions, shows and hides the window, and brings its child web
 * views in line with the page's layout list. Session start, visibility change and sync each take
 * the lock in the shared cell, compare the caller's epoch and, where they have one, generation
 * with the stored session, and then send short steps to the main thread and wait for them. A
 * session must be started and then shown before a sync has any effect. The label set in the shared
 * state records which views still have to be closed, so it is rewritten only when a step's outcome
 * is known.
 */
#include "quickchat/window/widget_views.hpp"

#include <cmath>
#include <set>
#include <utility>

#include <base/text.hpp>
#include <fmt/core.h>

#include "quickchat/window/quickchat_window.hpp"

namespace quickchat {

namespace {

using app_framework::App;
using app_framework::MainError;
using quickchat_widgets::QuickChatWidgetLayout;

std::string main_text(MainError error) { return std::string(app_framework::to_string(error)); }

// A main-thread step of the widget update, in that update's words.
template <typename T>
std::expected<T, std::string> settle_step(app_framework::MainResult<std::expected<T, std::string>> done) {
  // Two layers can fail: the main thread may not have run the step at all, or the step ran and
  // answered with its own error. Only the first is put into words here; the second passes through
  // unchanged.
  if (!done) {
    if (done.error() == MainError::Dropped) return std::unexpected(std::string("Quick Chat closed before its widget update."));
    return std::unexpected(fmt::format("Could not schedule Quick Chat widget update: {}", main_text(done.error())));
  }
  return std::move(*done);
}

}  // namespace

// The untrimmed length counts: 127 spaces and a letter pass, 128 spaces and a letter do not.
bool valid_session_id(std::string_view id) { return id.size() <= 128 && !base::trim_white_space(id).empty(); }

// Does all views in one main-thread step, then replaces the label set with those that still need
// attention. With `ignore_errors` the call succeeds whatever happens, and leftovers stay recorded
// for a later pass.
base::Awaitable<std::expected<void, std::string>> close_views(App& app, WidgetState& state, bool ignore_errors) {
  // The step works on a copy of the labels, so the main thread never reads the state that the
  // widget lock guards.
  std::vector<std::string> labels(state.views.begin(), state.views.end());
  auto pending0 = app.on_main([&app, labels, ignore_errors]() {
    auto& views = app.webviews_host();
    std::set<std::string> kept;
    std::optional<std::string> first;
    for (const auto& label : labels) {
      // A view that is already gone drops out of the record.
      if (!views.exists(label)) continue;
      // A view that could not be hidden stays recorded even if the close below works; the next
      // pass then finds it gone and drops it.
      if (auto hidden = views.set_visible(label, false); !hidden) {
        kept.insert(label);
        if (!ignore_errors && !first) {
          first = fmt::format("Could not hide stale Quick Chat widget {}: {}", label, hidden.error().message);
        }
      }
      // A failed close is not reported as an error, only remembered through the kept label.
      if (!views.close(label)) kept.insert(label);
    }
    return std::pair{kept, first};
  });
  auto done = co_await std::move(pending0);
  if (!done) {
    // The step did not run, so the label set stays as it was. With no labels there was nothing to
    // close, which counts as success.
    if (ignore_errors || labels.empty()) co_return std::expected<void, std::string>{};
    co_return std::unexpected(fmt::format("Could not hide stale Quick Chat widget {}: {}", labels.front(),
                                          main_text(done.error())));
  }
  // Stored before any error is returned, so the record is right even when the call fails.
  state.views = std::move(done->first);
  if (done->second) co_return std::unexpected(std::move(*done->second));
  co_return std::expected<void, std::string>{};
}

// Hides the window, clears the old load's views, prepares the widget layer and only then replaces
// the session. An error on the way leaves the old session in place, so the page can ask again with
// the same epoch.
base::Awaitable<std::expected<bool, std::string>> start_session(App& app, const QuickChatWidgetState& widgets,
                                                                std::string webview, std::string session_id,
                                                                std::uint64_t epoch) {
  if (!valid_session_id(session_id)) co_return std::unexpected(std::string(kSessionInvalid));
  if (epoch == 0) co_return std::unexpected(std::string(kEpochInvalid));
  auto cell = widgets.cell;
  auto pending1 = cell->lock.lock();
  auto guard = co_await std::move(pending1);
  WidgetState& state = cell->state;
  // A repeated call from the current page load changes nothing; in particular its generations are
  // kept.
  if (state.session && state.session->session_id == session_id && state.session->renderer_epoch == epoch) {
    co_return true;
  }
  // Epochs must rise. With epoch 5 stored, 4 is refused, and so is 5 under another id, while 6
  // takes over.
  if (state.session && state.session->renderer_epoch >= epoch) co_return false;
  // Views of the old load may still be on screen, so the window goes out of sight before they are
  // torn down.
  if (!state.views.empty()) {
    auto pending2 = app.on_main([&app] { return app.windows_host().hide(kQuickChatLabel); });
    auto hidden = co_await std::move(pending2);
    std::string failure;
    if (!hidden) failure = main_text(hidden.error());
    else if (!*hidden) failure = hidden->error().message;
    if (!failure.empty()) {
      co_return std::unexpected(fmt::format("Could not hide Quick Chat before renderer cleanup: {}", failure));
    }
  }
  // Views that refuse to close do not block the new load. Their labels stay in the state, and a
  // later sync retires them as obsolete.
  auto pending3 = close_views(app, state, true);
  (void)co_await std::move(pending3);
  auto pending4 = prepare_widget_surface(app, std::move(webview));
  auto prepared = co_await std::move(pending4);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The new session starts hidden with both generations at zero, so syncs are ignored until
  // set_visible has shown the window.
  state.session = RendererSession{std::move(session_id), epoch, 0, 0, true};
  co_return true;
}

// The order of steps depends on the direction: hiding takes the window away first and then closes
// the views, showing closes leftover views first and then brings up the window. The new generation
// is stored only after the required steps have worked, so a failed request can be repeated with
// the same number.
base::Awaitable<std::expected<bool, std::string>> set_visible(App& app, const QuickChatState& qc,
                                                              std::string session_id, std::uint64_t epoch,
                                                              std::uint64_t generation, bool visible,
                                                              std::string window) {
  if (!valid_session_id(session_id)) co_return std::unexpected(std::string(kSessionInvalid));
  auto cell = qc.widgets().cell;
  auto pending5 = cell->lock.lock();
  auto guard = co_await std::move(pending5);
  WidgetState& state = cell->state;
  // An equal generation is accepted, so a request may be repeated; only a smaller one is stale.
  if (!state.session || state.session->session_id != session_id || state.session->renderer_epoch != epoch ||
      generation < state.session->visibility_generation) {
    co_return false;
  }
  auto window_step = [&app, window, visible]() -> std::expected<void, std::string> {
    auto& windows = app.windows_host();
    auto done = visible ? windows.show(window) : windows.hide(window);
    if (!done) return std::unexpected(done.error().message);
    return {};
  };
  if (!visible) {
    auto pending6 = app.on_main(window_step);
    auto hidden = co_await std::move(pending6);
    if (!hidden || !*hidden) {
      std::string why = !hidden ? main_text(hidden.error()) : hidden->error();
      co_return std::unexpected(fmt::format("Could not hide Quick Chat: {}", why));
    }
    auto pending7 = close_views(app, state, true);
    (void)co_await std::move(pending7);
  } else {
    // Errors count here, unlike when hiding: a leftover view that cannot be hidden would appear
    // together with the window.
    auto pending8 = close_views(app, state, false);
    auto closed = co_await std::move(pending8);
    if (!closed) co_return std::unexpected(std::move(closed.error()));
    auto pending9 = app.on_main(window_step);
    auto shown = co_await std::move(pending9);
    if (!shown || !*shown) {
      std::string why = !shown ? main_text(shown.error()) : shown->error();
      co_return std::unexpected(fmt::format("Could not show Quick Chat: {}", why));
    }
  }
  // Still the session checked above: the lock was held across all waits, and close_views changes
  // only the label set.
  auto& session = *state.session;
  session.visibility_generation = generation;
  session.hidden = !visible;
  // This is the bar for syncs. After a hide at generation 7 and a show at 8 it stays at 7, so a
  // late sync of 7 is dropped and one of 8 is applied.
  if (!visible) session.hidden_generation = std::max(session.hidden_generation, generation);
  (void)qc.exchange_hide_requested(!visible);
  // The window is shrunk while out of sight. The result is ignored, because the hide itself has
  // already succeeded.
  if (!visible) {
    (void)app.set_inner_size(window, app_framework::LogicalSize{kWidth, kCollapsedHeight});
  }
  co_return true;
}

app_framework::WebViewOptions widget_view_options(const std::string& label, const base::Url& address,
                                                  const QuickChatWidgetLayout& layout) {
  app_framework::WebViewOptions view;
  view.label = label;
  view.url = address.href();
  view.placement = app_framework::ChildPlacement{
      app_framework::LogicalRect{{layout.x, layout.y}, {layout.width, layout.height}}};
  // A context of its own that never touches the disk: no cookies or storage shared with anything else.
  view.storage = app_framework::EphemeralStorage{};
  view.transparent = true;
  // Scripts run only for this exact sandbox value; with any other the document stays static.
  view.javascript = layout.sandbox == "scripts";
  view.bridge = false;
  // The address is copied into the callback, which is called long after the caller's plan is gone.
  // A target that does not parse is refused.
  view.on_navigation = [own = address](const std::string& target) {
    auto parsed = base::Url::parse(target);
    return parsed && quickchat_widgets::same_widget_document(*parsed, own);
  };
  view.on_new_window = [](const std::string&) {};
  return view;
}

std::expected<bool, std::string> resize_window_if_needed(app_framework::WindowHost& windows, double target_height) {
  auto scale = windows.scale_factor(kQuickChatLabel);
  if (!scale) return std::unexpected(fmt::format("Could not read Quick Chat scale: {}", scale.error().message));
  auto size = windows.inner_size(kQuickChatLabel);
  if (!size) return std::unexpected(fmt::format("Could not read Quick Chat size: {}", size.error().message));
  // The host reports physical pixels while the target is logical: 450 at scale 1.5 is 300. Half a
  // logical pixel of slack keeps rounding at fractional scales from causing a resize on each sync.
  // Only the height is compared, though a resize sets the width too.
  if (std::abs(static_cast<double>(size->height) / *scale - target_height) <= 0.5) return false;
  if (auto sized = windows.set_inner_size(kQuickChatLabel, app_framework::LogicalSize{kWidth, target_height});
      !sized) {
    return std::unexpected(fmt::format("Could not resize Quick Chat for widgets: {}", sized.error().message));
  }
  return true;
}

struct Planned {
  // Points into the request's widget list, which must outlive the plan and stay unchanged.
  const QuickChatWidgetLayout* layout;
  base::Url address;
  std::string label;
};

// Steps that touch views and the window; the labels of views it created go to `created`, the new label set is the
// answer.
base::Awaitable<std::expected<std::set<std::string>, std::string>> apply_views(
    App& app, const gateway_ws::GatewayClient& gateway, const SyncRequest& request, const std::string& window,
    const std::vector<Planned>& plan, const std::set<std::string>& labels, const WidgetState& state,
    std::vector<std::string>& created) {
  const std::string surface = request.surface_url.value_or(std::string());
  std::vector<std::pair<bool, std::string>> remembered;
  for (const auto& planned : plan) {
    // A label counts as known only if an earlier update recorded it; a view that merely exists
    // under that name is not reused.
    bool known = state.views.contains(planned.label);
    auto pending10 = app.on_main([&app, &gateway, &planned, &request, &surface, &window, known]()
                                         -> std::expected<bool, std::string> {
      auto& views = app.webviews_host();
      if (known && views.exists(planned.label)) return false;
      // A view under this name without a record is a leftover, so it makes room for a fresh one
      // with the right settings.
      if (views.exists(planned.label)) (void)views.close(planned.label);
      return gateway.with_canvas_surface(request.gateway_generation, surface, [&]() -> std::expected<bool, std::string> {
        auto done = views.create(window, widget_view_options(planned.label, planned.address, *planned.layout));
        if (!done) return std::unexpected(fmt::format("Could not create Quick Chat widget: {}", done.error().message));
        return true;
      });
    });
    auto made = co_await std::move(pending10);
    auto settled = settle_step(std::move(made));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // Noted before the bounds are set, so that a failure there still lets the caller close the new
    // view.
    if (*settled) created.push_back(planned.label);
    const auto& l = *planned.layout;
    // Reused views are placed as well, since their layout may have moved since the last update.
    auto pending11 = set_widget_bounds(app, planned.label, l.x, l.y, l.width, l.height);
    auto placed = co_await std::move(pending11);
    if (!placed) co_return std::unexpected(std::move(placed.error()));
    remembered.emplace_back(l.visible, planned.label);
  }
  std::set<std::string> next = labels;
  for (const auto& label : state.views) {
    // Obsolete views go after the new ones are placed but before any is shown, so old and new
    // widgets are not seen together.
    if (labels.contains(label)) continue;
    auto pending12 = app.on_main([&app, label]() -> std::expected<bool, std::string> {
      auto& views = app.webviews_host();
      if (!views.exists(label)) return true;
      if (auto hidden = views.set_visible(label, false); !hidden) {
        return std::unexpected(fmt::format("Could not hide obsolete Quick Chat widget: {}", hidden.error().message));
      }
      return views.close(label).has_value();
    });
    auto retired = co_await std::move(pending12);
    auto settled = settle_step(std::move(retired));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    // A view that would not close stays in the answer, so the next update tries it again.
    if (!*settled) next.insert(label);
  }
  for (const auto& [visible, label] : remembered) {
    auto pending13 = app.on_main([&app, &gateway, &request, &surface, label = label,
                                       visible = visible]() -> std::expected<void, std::string> {
      auto& views = app.webviews_host();
      if (!visible) {
        if (auto hidden = views.set_visible(label, false); !hidden) {
          return std::unexpected(fmt::format("Could not hide Quick Chat widget: {}", hidden.error().message));
        }
        return {};
      }
      // Showing passes through the gateway check again, because the connection may have changed
      // during the waits since creation. Hiding needs no such check.
      return gateway.with_canvas_surface(request.gateway_generation, surface, [&]() -> std::expected<void, std::string> {
        if (auto done = views.set_visible(label, true); !done) {
          return std::unexpected(fmt::format("Could not show Quick Chat widget: {}", done.error().message));
        }
        return {};
      });
    });
    auto shown = co_await std::move(pending13);
    auto settled = settle_step(std::move(shown));
    if (!settled) co_return std::unexpected(std::move(settled.error()));
  }
  double target = request.expanded ? (request.has_widgets ? kWidgetHeight : kExpandedHeight) : kCollapsedHeight;
  auto pending14 = app.on_main([&app, target]() -> std::expected<void, std::string> {
    auto resized = resize_window_if_needed(app.windows_host(), target);
    if (!resized) return std::unexpected(std::move(resized.error()));
    // A new height moves the window's edges, so it is positioned again, but only when a resize was
    // asked for.
    if (*resized) return position_quickchat(app.windows_host());
    return {};
  });
  auto fitted = co_await std::move(pending14);
  if (!fitted) co_return std::unexpected(fmt::format("Could not schedule Quick Chat widget update: {}", main_text(fitted.error())));
  if (!*fitted) co_return std::unexpected(std::move(fitted->error()));
  co_return next;
}

// Checks the whole request before it touches any view, so a refused list leaves the screen as it
// was. Stale requests end in success without an effect.
base::Awaitable<std::expected<void, std::string>> sync(App& app, const QuickChatWidgetState& widgets,
                                                       const gateway_ws::GatewayClient& gateway,
                                                       SyncRequest request) {
  if (!valid_session_id(request.session_id)) co_return std::unexpected(std::string(kSessionInvalid));
  auto cell = widgets.cell;
  auto pending15 = cell->lock.lock();
  auto guard = co_await std::move(pending15);
  WidgetState& state = cell->state;
  const auto& session = state.session;
  if (!session || session->session_id != request.session_id || session->renderer_epoch != request.renderer_epoch ||
      session->hidden || request.generation <= session->hidden_generation) {
    co_return std::expected<void, std::string>{};
  }
  auto info = app.webviews().find(request.webview);
  std::string window = info ? info->window : std::string(kQuickChatLabel);
  const auto& layouts = request.widgets;
  if (!request.has_widgets && !layouts.empty()) {
    co_return std::unexpected(std::string("Quick Chat received widget layouts without widget content."));
  }
  if (request.has_widgets && layouts.size() > 32) {
    co_return std::unexpected(std::string("Quick Chat received too many widgets."));
  }
  // The empty callback makes this a mere check that fails early, before the plan is built. The
  // steps in apply_views check again at the moment they act.
  if (auto current = gateway.with_generation(request.gateway_generation, [] { return std::expected<void, std::string>{}; });
      !current) {
    co_return std::unexpected(std::move(current.error()));
  }
  std::vector<Planned> plan;
  std::set<std::string> keys;
  for (const auto& layout : layouts) {
    if (!keys.insert(layout.key).second) co_return std::unexpected(std::string("Quick Chat widget keys must be unique."));
    auto address = quickchat_widgets::validate_widget_layout(layout);
    if (!address) co_return std::unexpected(std::move(address.error()));
    if (!request.surface_url) co_return std::unexpected(std::string("Quick Chat widget has no current Canvas capability."));
    if (!quickchat_widgets::widget_belongs_to_surface(*address, *request.surface_url)) {
      co_return std::unexpected(std::string("Quick Chat widget belongs to a different Canvas capability."));
    }
    plan.push_back({&layout, std::move(*address),
                    quickchat_widgets::widget_view_label(layout, request.gateway_generation)});
  }
  std::size_t visible_count = 0;
  for (const auto& layout : layouts) visible_count += layout.visible ? 1 : 0;
  if (visible_count >= 2) co_return std::unexpected(std::string("Quick Chat can show only one widget at a time."));
  std::set<std::string> labels;
  for (const auto& planned : plan) {
    // Different keys do not prove different labels. With two equal ones, the second plan entry
    // would close the view just created for the first.
    if (!labels.insert(planned.label).second) {
      co_return std::unexpected(std::string("Quick Chat widget identities must be unique."));
    }
  }

  std::vector<std::string> created;
  auto pending16 = apply_views(app, gateway, request, window, plan, labels, state, created);
  auto applied = co_await std::move(pending16);
  if (!applied) {
    // What this update created goes again; everything else stays as it is.
    auto cleanup = app.on_main([&app, created] {
      for (const auto& label : created) (void)app.webviews_host().close(label);
    });
    (void)co_await std::move(cleanup);
    co_return std::unexpected(std::move(applied.error()));
  }
  // Replaced only after full success. After a failure the old set stays, and labels in it whose
  // views are already gone do no harm, as each use asks whether the view exists.
  state.views = std::move(*applied);
  co_return std::expected<void, std::string>{};
}

}  // namespace quickchat
