// What decides whether a widget placed by the Quick Chat page may be shown: one layout's key, sandbox, bounds and
// address, whether an address lies under the gateway's Canvas surface, whether a navigation stays on the same
// widget document, and the view label of a widget. Pure functions: no window, lock or network.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <base/url.hpp>
#include <nlohmann/json.hpp>

namespace quickchat_widgets {

// One widget as the page places it. Read from an object with all eight keys, or from an array of the eight values
// in this order.
struct QuickChatWidgetLayout {
  std::string key;
  std::string url;
  std::string sandbox;  // "strict" or "scripts"
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool visible = false;

  friend bool operator==(const QuickChatWidgetLayout&, const QuickChatWidgetLayout&) = default;
};

// The JSON reader's message for a missing, repeated or mistyped field.
std::expected<QuickChatWidgetLayout, std::string> read_widget_layout(const nlohmann::json& value);

// The parsed widget address, or the sentence that refuses the layout (key, sandbox, bounds, then address).
std::expected<base::Url, std::string> validate_widget_layout(const QuickChatWidgetLayout& layout);
// The parsed address (trimmed, normalised by the URL parser), or the sentence that refuses it.
std::expected<base::Url, std::string> validate_widget_url(std::string_view address);
// Whether a serialised URL carries user information: an "@" after the first "://" and before the first "/", "?"
// or "#" that follows it.
bool has_url_userinfo(std::string_view text);
// Whether the widget lies under the Canvas surface's document folder, on the same origin. A surface address that
// does not parse, or carries user information, a query or a fragment, owns no widget.
bool widget_belongs_to_surface(const base::Url& widget, std::string_view surface);
// Whether `candidate` is the widget's own document (the fragment may differ).
bool same_widget_document(const base::Url& candidate, const base::Url& widget);
// "quickchat-widget-" and 16 hex digits of a digest over the generation, key, address and sandbox: any change of
// these gives a new view.
std::string widget_view_label(const QuickChatWidgetLayout& layout, std::uint64_t gateway_generation);

}  // namespace quickchat_widgets
