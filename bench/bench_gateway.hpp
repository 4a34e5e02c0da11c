// A gateway that does only what a bench exchange needs: the challenge, a fixed hello for "connect", and a fixed
// answer per method, one connection per coroutine on its own thread, TCP_NODELAY on every socket, no recordings.
// So the figures measure the clients rather than the harness.
#pragma once

#include <map>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace bench {

// Listens on loopback and answers JSON requests over WebSocket with canned payloads. The
// constructor binds, queues accept_loop and starts the thread; accept_loop spawns one serve per
// connection, which sends the challenge and then alternates between reading and answering. The
// payload members stay unchanged after construction and the coroutines run only on that one
// thread, so nothing is locked.
class BenchGateway {
 public:
  // `answers` by method; any other method gets `fallback`.
  BenchGateway(nlohmann::json hello, std::map<std::string, nlohmann::json> answers, nlohmann::json fallback)
      : hello_(std::move(hello)),
        answers_(std::move(answers)),
        fallback_(std::move(fallback)),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    // Binding to port 0 lets the system choose a free one, so the real number is read back here
    // for url().
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, since run() returns at once when the context has no work.
    boost::asio::co_spawn(io_, accept_loop(), [](std::exception_ptr) {});
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BenchGateway() {
    // Makes run() return even with reads pending; the join must follow before the members the
    // coroutines use are destroyed.
    io_.stop();
    thread_.join();
  }
  BenchGateway(const BenchGateway&) = delete;
  BenchGateway& operator=(const BenchGateway&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      boost::asio::co_spawn(io_, serve(std::move(socket)), [](std::exception_ptr) {});
    }
  }

  boost::asio::awaitable<void> serve(tcp::socket socket) {
    namespace beast = boost::beast;
    using nlohmann::json;
    auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    if (auto [ec] = co_await ws.async_accept(token); ec) co_return;
    ws.text(true);
    const std::string challenge =
        json{{"type", "event"}, {"event", "connect.challenge"}, {"payload", {{"nonce", "n-1"}, {"ts", 1}}}}.dump();
    if (auto [ec, n] = co_await ws.async_write(boost::asio::buffer(challenge), token); ec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      if (auto [ec, n] = co_await ws.async_read(buffer, token); ec) co_return;
      // With exceptions off, malformed text gives a discarded value, which fails the is_object
      // test and is skipped without a reply.
      const json frame = json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      // async_read appends to the buffer, so an unconsumed message would be parsed again together
      // with the next.
      buffer.consume(buffer.size());
      if (!frame.is_object()) continue;
      const std::string method = frame.value("method", "");
      const auto found = answers_.find(method);
      // "connect" gets the hello even if answers_ has an entry for it.
      const json& payload = method == "connect" ? hello_ : found != answers_.end() ? found->second : fallback_;
      // Echoes the id so the client can match the reply; a missing one becomes "".
      const std::string answer =
          json{{"type", "res"}, {"id", frame.value("id", "")}, {"ok", true}, {"payload", payload}}.dump();
      if (auto [ec, n] = co_await ws.async_write(boost::asio::buffer(answer), token); ec) co_return;
    }
  }

  nlohmann::json hello_;
  std::map<std::string, nlohmann::json> answers_;
  nlohmann::json fallback_;
  // Declared before acceptor_, which is constructed from it and must be destroyed first.
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace bench
