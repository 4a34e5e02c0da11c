/*
 * Decides whether a page, an address or an intent still belongs to what the router holds for its
 * window. The shown address comes from the web view registry and the expected one from the route's
 * document, and matches_route compares them. authorize is the core check: ready_document and
 * source_current both go through it, and PromotionGuard reaches it through source_current.
 * Refusals share one cancelled result, so a caller cannot tell which check failed.
 */
#include "gateways/authorization.hpp"

#include <optional>

namespace gateway_windows {

// An unknown label and an address that does not parse both give an empty result, which callers
// treat alike.
std::optional<base::Url> current_address(const app_framework::WebViewRegistry& webviews, std::string_view label) {
    std::optional<app_framework::WebViewInfo> info = webviews.find(label);
    if (!info) return std::nullopt;
    auto parsed = base::Url::parse(info->url);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::expected<DocumentAuthority, std::string> GatewayWindows::authorize(
    const app_framework::WebViewRegistry& webviews, std::string_view webview, std::string_view load_id) {
    std::optional<base::Url> address = current_address(webviews, webview);
    if (!address) return cancelled();
    Lock locked = lock();
    if (locked.poisoned()) return cancelled();
    const WindowRoute* own = locked->route(webview);
    if (own == nullptr || !own->document) return cancelled();
    const Document& document = *own->document;
    if (!document.load_id || *document.load_id != load_id) return cancelled();
    if (!matches_route(*address, document.address)) return cancelled();
    // The token comes from the router, not from the caller, so a caller that holds an older one
    // has to compare them, as source_current does.
    return DocumentAuthority{.label = std::string(webview), .token = document.token, .load_id = std::string(load_id)};
}

bool GatewayWindows::ready_document(const app_framework::WebViewRegistry& webviews, std::string_view label) {
    std::string load_id;
    {
        Lock locked = lock();
        if (locked.poisoned()) return false;
        const WindowRoute* own = locked->route(label);
        if (own == nullptr || !own->document || !own->document->load_id) return false;
        // Copied out so that the lock is released before authorize, which takes it itself. If a
        // new load begins in between, the ids differ and authorize refuses.
        load_id = *own->document->load_id;
    }
    if (!webviews.exists(label)) return false;
    return authorize(webviews, label, load_id).has_value();
}

bool GatewayWindows::authorized_source(std::string_view label, const base::Url& url) {
    // The settings window is judged by the address alone and never gets as far as the document
    // check.
    if (label == "gateway-settings") return local_settings_url(url);
    if (local_settings_url(url)) {
        // Another window may run the saved-gateways page only as its recovery page.
        Lock locked = lock();
        if (!locked.poisoned()) {
            const WindowRoute* own = locked->route(label);
            if (own != nullptr && own->recovery_mark) return true;
        }
    }
    Lock locked = lock();
    if (locked.poisoned()) return false;
    const WindowRoute* own = locked->route(label);
    if (own == nullptr || !own->document) return false;
    // No load id is asked for, so a document that is still Blank passes too; a Failed one does
    // not.
    return own->document->load_state != LoadState::Failed && matches_route(url, own->document->address);
}

std::expected<void, std::string> authorize_control_auth(const Routing& routing, const DocumentAuthority& authority,
                                                        const base::Url& url) {
    const WindowRoute* own = routing.route(authority.label);
    if (own == nullptr || !own->document) return cancelled();
    if (routing.closing || routing.primary_native != true) return cancelled();
    // A document prepared under primary generation 3 is refused once the routing stands at 4, even
    // if its address is the same.
    if (own->target != primary_target || own->primary_generation != routing.primary_generation) return cancelled();
    const Document& document = *own->document;
    if (document.load_state != LoadState::Live || document.token != authority.token || !document.load_id ||
        *document.load_id != authority.load_id) {
        return cancelled();
    }
    if (!matches_route(url, document.address)) return cancelled();
    return {};
}

bool source_current(const app_framework::WebViewRegistry& webviews, GatewayWindows& windows, const Intent& intent) {
    // The two parts are checked independently, and an intent with neither passes. The return
    // address must match in full, so a move to another page of the same gateway already makes the
    // intent stale.
    if (intent.return_address) {
        std::optional<base::Url> address = current_address(webviews, intent.label);
        if (!address || address->href() != intent.return_address->href()) return false;
    }
    if (intent.authority) {
        const DocumentAuthority& authority = *intent.authority;
        if (!webviews.exists(authority.label)) return false;
        auto granted = windows.authorize(webviews, authority.label, authority.load_id);
        if (!granted || granted->token != authority.token) return false;
    }
    return true;
}

bool PromotionGuard::current(GatewayWindows& windows, const app_framework::WebViewRegistry& webviews) const {
    auto stored = windows.profiles().revision_of(id);
    if (!stored) return false;
    {
        // This scope must close before source_current runs, because that may take the router lock
        // again through authorize.
        GatewayWindows::Lock locked = windows.lock();
        if (locked.poisoned()) return false;
        if (stored->id != id || stored->revision != revision || !locked->current(intent)) return false;
    }
    return source_current(webviews, windows, intent);
}

}  // namespace gateway_windows
