// The mDNS browser over avahi-client: the client and its callbacks run on avahi's own poll thread, which turns them
// into browse events on a queue that the discovery thread reads.
#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <tuple>

#include <fmt/core.h>

#include "remote/discovery.hpp"

namespace discovery {

namespace {

// Carries events from avahi's thread to the one reader of a browse. The mutex covers both the
// events and the closed flag, and a browse ends by closing the queue, so a blocked reader needs no
// separate signal.
class Queue : public EventStream {
 public:
    // An event pushed after close is dropped, so nothing can follow the event that ended the
    // browse.
    void push(BrowseEvent event) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }
    std::optional<BrowseEvent> receive() override {
        std::unique_lock lock(mutex_);
        // The predicate is tested under the lock before sleeping, so a push or close that came
        // before the call is not missed.
        changed_.wait(lock, [this] { return closed_ || !events_.empty(); });
        // Events are checked before the closed flag matters: a closed queue still hands out what
        // it holds, and the reader gets none once it is drained.
        if (events_.empty()) return std::nullopt;
        BrowseEvent event = std::move(events_.front());
        events_.pop_front();
        return event;
    }

 private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<BrowseEvent> events_;
    bool closed_ = false;
};

// An instance label in the full name: bytes that would read as structure (dots, backslashes) or that are
// unprintable are written "\DDD", which the display name decodes back; everything else stays as advertised.
std::string escape_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        // The unsigned copy matters: where char is signed, UTF-8 bytes from 0x80 up would be
        // negative, compare as below 0x20 and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '.' || c == '\\' || byte < 0x20 || byte == 0x7F) {
            // The number is decimal and padded to three digits, so a dot (byte 46) becomes "\046"
            // and a digit after it cannot be mistaken for part of the escape.
            out += fmt::format("\\{:03}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

std::string address_text(const AvahiAddress& address, AvahiIfIndex interface) {
    char buffer[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(buffer, sizeof buffer, &address);
    std::string text(buffer);
    // A link-local IPv6 address means nothing without its interface.
    if (address.proto == AVAHI_PROTO_INET6 && address.data.ipv6.address[0] == 0xFE &&
        (address.data.ipv6.address[1] & 0xC0) == 0x80 && interface >= 0) {
        // The 0xFE byte and the top two bits of the next one select fe80::/10. For example,
        // fe80::1 seen on interface 2 becomes "fe80::1%2", while an IPv4 address keeps its plain
        // form.
        text += "%" + std::to_string(interface);
    }
    return text;
}

std::vector<TxtProperty> txt_properties(AvahiStringList* list) {
    std::vector<TxtProperty> properties;
    for (AvahiStringList* item = list; item != nullptr; item = avahi_string_list_get_next(item)) {
        const auto* bytes = reinterpret_cast<const char*>(avahi_string_list_get_text(item));
        // The length comes from avahi rather than from a terminator, as a TXT value may hold any
        // bytes, zero included.
        const std::string_view text(bytes, avahi_string_list_get_size(item));
        TxtProperty property;
        // Splits at the first "=", so "path=a=b" gives the key "path" and the value "a=b". "tls="
        // has an empty value, while "tls" has none at all.
        if (auto equals = text.find('='); equals != std::string_view::npos) {
            property.key = std::string(text.substr(0, equals));
            property.value = std::string(text.substr(equals + 1));
        } else {
            property.key = std::string(text);
        }
        // An item that starts with "=" has no key and could not be looked up, so it is left out.
        if (!property.key.empty()) properties.push_back(std::move(property));
    }
    return properties;
}

// What one resolver (one interface and protocol of an instance) last found.
struct Resolution {
    std::string host_name;
    std::uint16_t port = 0;
    // Already in text form, with the interface suffix where address_text adds one.
    std::string address;
    std::vector<TxtProperty> txt;
};

using Path = std::tuple<AvahiIfIndex, AvahiProtocol>;

// Everything known of one advertised instance, across interfaces and protocols.
struct Instance {
    std::string name;
    std::string type;
    std::string domain;
    // Owning handles, one for each reported path that got a resolver. They are freed in `removed`
    // or `shutdown`; erasing an entry without freeing it would leak the resolver.
    std::map<Path, AvahiServiceResolver*> resolvers;
    // The paths that currently have an answer. A path can have a resolver and no entry here,
    // before its first answer or after its records failed.
    std::map<Path, Resolution> found;
};

// Owns the avahi handles and turns callbacks into queue events. A browser callback adds or removes
// a path of an instance, each path gets a resolver, and each answer publishes the instance again
// with its merged addresses. Callbacks hold a bare pointer to this object, so the poll thread must
// be stopped before the object goes away. They never take `mutex_`, which lets `shutdown` hold it
// while it waits for that thread.
class AvahiBrowser : public MdnsBrowser {
 public:
    // Builds in the order poll loop, client, thread, so the client is made while no callback
    // thread exists yet. On an early return the last reference goes, and the destructor's
    // `shutdown` frees what was already made.
    static std::expected<std::shared_ptr<MdnsBrowser>, std::string> create() {
        auto browser = std::make_shared<AvahiBrowser>();
        browser->poll_ = avahi_threaded_poll_new();
        if (browser->poll_ == nullptr) return std::unexpected(std::string("could not create the mDNS poll loop"));
        int error = 0;
        browser->client_ =
            avahi_client_new(avahi_threaded_poll_get(browser->poll_), AvahiClientFlags(0), &AvahiBrowser::on_client,
                             browser.get(), &error);
        if (browser->client_ == nullptr) return std::unexpected(std::string(avahi_strerror(error)));
        if (avahi_threaded_poll_start(browser->poll_) < 0) {
            return std::unexpected(std::string("could not run the mDNS poll loop"));
        }
        // Set after the thread really runs, because `shutdown` must not stop a loop that never
        // started.
        browser->started_ = true;
        return browser;
    }

    ~AvahiBrowser() override { shutdown(); }

    std::expected<std::shared_ptr<EventStream>, std::string> browse(std::string_view type) override {
        std::string service(type);
        std::string domain;
        // "_name._tcp.local." is the service "_name._tcp" in the domain "local".
        while (service.ends_with('.')) service.pop_back();
        // For "_tarnwick-gw._tcp.local" the match is at 12: the domain starts at 18 ("local") and
        // the service is cut to 17 characters, "_tarnwick-gw._tcp". The 5 keeps "._tcp" and the 6
        // also skips the dot after it.
        if (auto protocol = service.find("._tcp."); protocol != std::string::npos) {
            domain = service.substr(protocol + 6);
            service.resize(protocol + 5);
        } else if (auto udp = service.find("._udp."); udp != std::string::npos) {
            domain = service.substr(udp + 6);
            service.resize(udp + 5);
        }
        std::lock_guard guard(mutex_);
        // After `shutdown` the client is gone for good, so a late browse gets an error instead of
        // using a freed handle.
        if (client_ == nullptr) return std::unexpected(std::string(avahi_strerror(AVAHI_ERR_BAD_STATE)));
        // Avahi objects may be touched from another thread only under this lock. It also holds
        // callbacks back until the queue is set and SearchStarted is in it, so that event comes
        // first.
        avahi_threaded_poll_lock(poll_);
        auto queue = std::make_shared<Queue>();
        queue_ = queue;
        service_type_ = std::string(type);
        // With interface and protocol unspecified, the same instance can be reported once per
        // interface and IP family; `instances_` merges those reports. A null domain means the
        // daemon's default one.
        AvahiServiceBrowser* browser =
            avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.c_str(),
                                      domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0),
                                      &AvahiBrowser::on_browse, this);
        if (browser == nullptr) {
            // The error text is copied before unlocking, since later client activity could change
            // the error number.
            std::string error(avahi_strerror(avahi_client_errno(client_)));
            queue_.reset();
            avahi_threaded_poll_unlock(poll_);
            return std::unexpected(std::move(error));
        }
        browser_ = browser;
        queue->push(SearchStarted{service_type_});
        avahi_threaded_poll_unlock(poll_);
        return std::shared_ptr<EventStream>(queue);
    }

    void shutdown() override {
        std::lock_guard guard(mutex_);
        // Stopping joins avahi's thread, so the callbacks below are over once it returns.
        if (poll_ != nullptr && started_) avahi_threaded_poll_stop(poll_);
        started_ = false;
        // Resolvers and the browser belong to the client, and the client uses the poll loop, so
        // they are freed in that order. Each handle is then nulled, which makes a second call do
        // nothing.
        for (auto& [key, instance] : instances_) {
            for (auto& [path, resolver] : instance.resolvers) avahi_service_resolver_free(resolver);
        }
        instances_.clear();
        if (browser_ != nullptr) avahi_service_browser_free(browser_);
        browser_ = nullptr;
        if (client_ != nullptr) avahi_client_free(client_);
        client_ = nullptr;
        if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
        poll_ = nullptr;
        // Wakes a reader blocked in `receive`; it keeps its own reference, so the queue outlives
        // this object if need be.
        if (queue_) queue_->close();
        queue_.reset();
    }

 private:
    // Avahi's thread from here on (or the creating thread, inside avahi_client_new).
    static void on_client(AvahiClient*, AvahiClientState state, void* data) {
        auto* self = static_cast<AvahiBrowser*>(data);
        // The daemon went away or the client broke: this browse is over.
        if (state == AVAHI_CLIENT_FAILURE) self->stop();
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                          AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                          AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<AvahiBrowser*>(data);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                self->added(interface, protocol, name, type, domain);
                break;
            case AVAHI_BROWSER_REMOVE:
                self->removed(interface, protocol, name, type, domain);
                break;
            case AVAHI_BROWSER_FAILURE:
                self->stop();
                break;
            // These mark progress of the first scan and do not end the browse; later arrivals
            // still come as new events.
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                           AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                           const char* host_name, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                           AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<AvahiBrowser*>(data);
        (void)resolver;
        // Built from the same three strings as in `added`, so the keys agree. An answer for an
        // instance no longer in the map is ignored.
        const std::string key = full_name(name, type, domain);
        auto found = self->instances_.find(key);
        if (found == self->instances_.end()) return;
        Instance& instance = found->second;
        const Path path{interface, protocol};
        if (event == AVAHI_RESOLVER_FOUND && host_name != nullptr && address != nullptr) {
            // Everything is copied, as avahi's pointers are valid only during the callback.
            instance.found[path] = Resolution{host_name, port, address_text(*address, interface), txt_properties(txt)};
            self->publish(key, instance, path);
        } else {
            // The records went stale; the browser reports the removal itself.
            instance.found.erase(path);
        }
    }

    static std::string full_name(const char* name, const char* type, const char* domain) {
        // The label alone is escaped, since the dots in type and domain are structure. "Lab 2.0"
        // of "_tarnwick-gw._tcp" in "local" gives "Lab 2\0460._tarnwick-gw._tcp.local.".
        return escape_label(name != nullptr ? name : "") + "." + (type != nullptr ? type : "") + "." +
               (domain != nullptr ? domain : "") + ".";
    }

    void added(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
               const char* domain) {
        const std::string key = full_name(name, type, domain);
        auto [it, inserted] = instances_.try_emplace(key);
        Instance& instance = it->second;
        // ServiceFound is sent for the first path alone; further interfaces or families just add
        // resolvers to the same instance.
        if (inserted) {
            instance.name = name;
            instance.type = type;
            instance.domain = domain;
            if (queue_) queue_->push(ServiceFound{service_type_, key});
        }
        const Path path{interface, protocol};
        // A repeated report must not make a second resolver: emplace would refuse it and nothing
        // would ever free it.
        if (instance.resolvers.contains(path)) return;
        // The address of the browsed protocol, so that every family the service is seen on contributes one.
        AvahiServiceResolver* resolver =
            avahi_service_resolver_new(client_, interface, protocol, name, type, domain, protocol,
                                       AvahiLookupFlags(0), &AvahiBrowser::on_resolve, this);
        if (resolver != nullptr) instance.resolvers.emplace(path, resolver);
    }

    void removed(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                 const char* domain) {
        const std::string key = full_name(name, type, domain);
        auto it = instances_.find(key);
        if (it == instances_.end()) return;
        Instance& instance = it->second;
        const Path path{interface, protocol};
        if (auto resolver = instance.resolvers.find(path); resolver != instance.resolvers.end()) {
            avahi_service_resolver_free(resolver->second);
            instance.resolvers.erase(resolver);
        }
        instance.found.erase(path);
        // The instance is gone once its last path is. `key` is a local copy and stays usable after
        // the erase, but `instance` does not, hence the return.
        if (instance.resolvers.empty()) {
            instances_.erase(it);
            if (queue_) queue_->push(ServiceRemoved{service_type_, key});
            return;
        }
        // Another path is still resolved, so the instance is published again without the lost
        // path's address. The first path in map order supplies host, port and TXT.
        if (!instance.found.empty()) publish(key, instance, instance.found.begin()->first);
    }

    // The instance as now resolved: the latest resolution's host, port and TXT with every path's address.
    void publish(const std::string& key, const Instance& instance, const Path& latest) {
        // `latest` must be in `found`, or `at` throws; both callers make sure of it.
        const Resolution& newest = instance.found.at(latest);
        ResolvedService service;
        service.full_name = key;
        service.host_name = newest.host_name;
        service.port = newest.port;
        service.txt = newest.txt;
        for (const auto& [path, resolution] : instance.found) {
            // A path that still reports another host or port is left out, so an address is not
            // paired with a port it was not advertised with. The set drops duplicates.
            if (resolution.host_name == newest.host_name && resolution.port == newest.port) {
                service.addresses.insert(resolution.address);
            }
        }
        if (queue_) queue_->push(std::move(service));
    }

    // Ends the event stream but frees nothing: it runs on avahi's thread, which cannot join
    // itself, so the handles wait for `shutdown`. The closed queue stays in place and swallows
    // later events, including a second SearchStopped.
    void stop() {
        if (!queue_) return;
        queue_->push(SearchStopped{service_type_});
        queue_->close();
    }

    // Guards the handles against a shutdown racing a browse; the callbacks run under avahi's own lock.
    std::mutex mutex_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    bool started_ = false;
    // The type exactly as passed to `browse`, final dot included, and repeated in the events.
    std::string service_type_;
    std::shared_ptr<Queue> queue_;
    // Keyed by the escaped full name. The callbacks change it, and `shutdown` does so after their
    // thread has ended, so it needs no lock of its own.
    std::map<std::string, Instance> instances_;
};

}  // namespace

// Each call of the factory makes a new client and thread, since a browser that was shut down
// cannot be used again.
BrowserFactory avahi_browser_factory() {
    return [] { return AvahiBrowser::create(); };
}

}  // namespace discovery
