/*
 * Runs a WebSocket connection over plain TCP or TLS and makes each asynchronous Beast operation
 * look like a blocking call. Connecting goes through TCP, an optional TLS handshake and the
 * WebSocket upgrade, and each failure comes back as a string prefixed with its stage. Reads,
 * writes and closes then pick the live stream and drive the shared io_context until the operation
 * finishes or its limit passes. Nothing runs between calls, so incoming data is handled only while
 * a call is in progress.
 */
#include "bare_client.hpp"

#include <stdexcept>

#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace bare {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Exactly one of plain and tls is set once connecting succeeds. The streams refer to io and ssl,
// which are declared first so that they are destroyed last.
struct Client::Impl {
    net::io_context io;
    net::ssl::context ssl{net::ssl::context::tls_client};
    std::unique_ptr<PlainWs> plain;
    std::unique_ptr<TlsWs> tls;

    // Runs one asynchronous step to completion or until the time is up.
    template <class Start>
    boost::system::error_code run(Start start, std::chrono::milliseconds timeout) {
        boost::system::error_code result = net::error::timed_out;
        bool done = false;
        // An io_context that ran out of work stays stopped, and the next run_for would return at
        // once without this restart.
        io.restart();
        // The extra parameters absorb the byte count that reads and writes pass and handshakes do
        // not.
        start([&](boost::system::error_code ec, auto&&...) {
            result = ec;
            done = true;
        });
        io.run_for(timeout);
        if (!done) {
            boost::system::error_code ignored;
            // The pending handler refers to result and done in this frame, so the operation is
            // cancelled and given up to 500 ms to finish before returning. Whatever it reports,
            // the caller gets timed_out.
            lowest().socket().cancel(ignored);
            io.restart();
            io.run_for(std::chrono::milliseconds(500));
            return net::error::timed_out;
        }
        return result;
    }

    beast::tcp_stream& lowest() { return plain ? beast::get_lowest_layer(*plain) : beast::get_lowest_layer(*tls); }

    // Both calls must return the same type, since decltype(auto) deduces a single one.
    template <class F>
    decltype(auto) with_ws(F&& f) {
        if (plain) return f(*plain);
        return f(*tls);
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, std::string> Client::connect(const ClientOptions& options) {
    auto impl = std::make_unique<Impl>();
    tcp::socket socket(impl->io);
    boost::system::error_code ec;
    // The host must be a numeric address: make_address throws for a name instead of setting ec.
    socket.connect(tcp::endpoint(net::ip::make_address(options.host), options.port), ec);
    if (ec) return std::unexpected("connect: " + ec.message());

    if (options.tls) {
        impl->ssl.set_verify_mode(net::ssl::verify_peer);
        impl->ssl.add_certificate_authority(net::buffer(options.trusted_pem), ec);
        if (ec) return std::unexpected("trust: " + ec.message());
        impl->ssl.set_verify_callback(net::ssl::host_name_verification(options.verify_host));
        impl->tls = std::make_unique<TlsWs>(beast::tcp_stream(std::move(socket)), impl->ssl);
        // The limit applies per step, so with 20 s the TLS handshake and the upgrade may take up
        // to 40 s together.
        ec = impl->run([&](auto handler) { impl->tls->next_layer().async_handshake(net::ssl::stream_base::client, handler); },
                       options.timeout);
        if (ec) return std::unexpected("tls: " + ec.message());
    } else {
        impl->plain = std::make_unique<PlainWs>(beast::tcp_stream(std::move(socket)));
    }
    const std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    ec = impl->with_ws([&](auto& ws) {
        ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
            // Since set replaces a field, the last of several entries with the same name wins.
            for (const auto& [name, value] : options.headers) request.set(name, value);
        }));
        return impl->run([&](auto handler) { ws.async_handshake(host + ":" + std::to_string(options.port), "/", handler); },
                         options.timeout);
    });
    if (ec) return std::unexpected("upgrade: " + ec.message());
    return Client(std::move(impl));
}

Message Client::read(std::chrono::milliseconds timeout) {
    beast::flat_buffer buffer;
    Message message;
    auto ec = impl_->with_ws([&](auto& ws) {
        auto result = impl_->run([&](auto handler) { ws.async_read(buffer, handler); }, timeout);
        // The close code and reason are copied here, where the concrete stream type is at hand.
        if (result == websocket::error::closed) {
            message.close_code = static_cast<std::uint16_t>(ws.reason().code);
            message.close_reason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
        }
        if (!result) message.kind = ws.got_text() ? Message::Kind::Text : Message::Kind::Binary;
        return result;
    });
    if (ec == websocket::error::closed) {
        message.kind = Message::Kind::Closed;
    } else if (ec) {
        message.kind = Message::Kind::Error;
        message.text = ec == net::error::timed_out ? "timeout" : ec.message();
        message.close_code = 0;
    } else {
        message.text = beast::buffers_to_string(buffer.data());
    }
    return message;
}

bool Client::write(const std::string& text, std::chrono::milliseconds timeout) {
    return !impl_->with_ws([&](auto& ws) {
        ws.text(true);
        return impl_->run([&](auto handler) { ws.async_write(net::buffer(text), handler); }, timeout);
    });
}

void Client::close(std::uint16_t code) {
    impl_->with_ws([&](auto& ws) {
        // The result is dropped, so a failed or unanswered close goes unreported after at most
        // about 2.5 s.
        return impl_->run([&](auto handler) { ws.async_close(websocket::close_reason(code), handler); },
                          std::chrono::milliseconds(2000));
    });
}

Client connect_or_throw(const ClientOptions& options) {
    auto client = Client::connect(options);
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

nlohmann::json read_json(Client& client) {
    auto message = client.read();
    // A closed connection leaves text empty, so the exception then ends after "got: ".
    if (message.kind != Message::Kind::Text)
        throw std::runtime_error("expected a text message, got: " + message.text);
    return nlohmann::json::parse(message.text);
}

}  // namespace bare
