#include "gateways/documents.hpp"

#include <utility>

#include <app_framework/capabilities.hpp>
#include <base/text.hpp>

#include "connection/gateway_control_auth.hpp"

namespace gateway_windows {

namespace {

base::Url about_blank() {
    static const base::Url blank = *base::Url::parse("about:blank");
    return blank;
}

}  // namespace

Document Document::prepared(base::Url address, bool native, std::optional<std::string> storage_id) {
    std::optional<base::Url> pending = address;
    return Document{
        .load_started = std::nullopt,
        .selection_mark = std::nullopt,
        .token = base::uuid_v4(),
        .address = std::move(address),
        .loaded_address = about_blank(),
        .load_id = std::nullopt,
        .pending_address = std::move(pending),
        .storage_id = std::move(storage_id),
        .generation = 0,
        .native = native,
        .load_state = LoadState::Blank,
    };
}

bool matches_route(const base::Url& url, const base::Url& route_address) {
    // The operator connection scopes the dashboards it signs for by the same rule.
    return gateway_control_auth::document_at_dashboard(url, route_address);
}

bool local_settings_url(const base::Url& url) {
    // The framework's own origin only: http(s)://localhost is whatever happens to listen there.
    return app_framework::is_app_origin(url) && url.pathname() == "/gateways.html";
}

}  // namespace gateway_windows
