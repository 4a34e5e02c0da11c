// A loopback HTTP server with fixed bodies, one per origin, for tests that load pages in real web views.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace test_support {

// Serves fixed bodies on 127.0.0.1 until destroyed.
class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  void add(std::string path, std::string content_type, std::string body);
  // Stops listening: connections to the port are refused until `resume`, which listens on the same port again.
  void refuse();
  void resume();
  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

 private:
  void listen_on(std::uint16_t port);
  void serve();
  void answer(int client);
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, std::string>> routes_;
  std::thread thread_;
};

// A port on which nothing listens.
std::uint16_t closed_port();

}  // namespace test_support
