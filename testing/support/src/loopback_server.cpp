#include "test_support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

namespace test_support {

LoopbackServer::LoopbackServer() { listen_on(0); }

LoopbackServer::~LoopbackServer() { refuse(); }

void LoopbackServer::listen_on(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // The port of a server that refused for a while is taken again while its old connections wait out TIME_WAIT.
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listener_, 16);
  stop_ = false;
  thread_ = std::thread([this] { serve(); });
}

void LoopbackServer::refuse() {
  if (listener_ < 0) return;
  stop_ = true;
  thread_.join();
  ::close(listener_);
  listener_ = -1;
}

void LoopbackServer::resume() {
  if (listener_ >= 0) return;
  listen_on(port_);
}

void LoopbackServer::add(std::string path, std::string content_type, std::string body) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = {std::move(content_type), std::move(body)};
}

// Each connection is answered on a thread of its own: a browser opens connections ahead of its requests and may
// leave one unused, and answering in turn would hold every later request behind that idle connection.
void LoopbackServer::serve() {
  std::vector<std::thread> clients;
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    clients.emplace_back([this, client] { answer(client); });
  }
  for (auto& thread : clients) thread.join();
}

void LoopbackServer::answer(int client) {
  std::string request;
  char buffer[4096];
  // A browser opens connections ahead of its requests, and on a busy machine the request can come seconds later.
  // The head is awaited for as long as the server runs; a connection closed or stopped before its head is whole gets
  // no answer at all, for an answer sent ahead of the request would be taken as the answer to it.
  while (!stop_ && request.find("\r\n\r\n") == std::string::npos) {
    pollfd c{client, POLLIN, 0};
    const int ready = ::poll(&c, 1, 50);
    if (ready < 0) break;
    if (ready == 0) continue;
    ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  if (request.find("\r\n\r\n") == std::string::npos) {
    ::close(client);
    return;
  }
  std::string path = "/";
  if (auto sp = request.find(' '); sp != std::string::npos) {
    auto end = request.find(' ', sp + 1);
    path = request.substr(sp + 1, end - sp - 1);
    if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  }
  std::string response;
  {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      response = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    } else {
      response = "HTTP/1.1 200 OK\r\nContent-Type: " + it->second.first +
                 "\r\nContent-Length: " + std::to_string(it->second.second.size()) +
                 "\r\nConnection: close\r\n\r\n" + it->second.second;
    }
  }
  std::size_t sent = 0;
  while (sent < response.size()) {
    ssize_t n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(client);
}

std::uint16_t closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);  // bound but never listening, then closed: connections are refused
  return ntohs(addr.sin_port);
}

}  // namespace test_support
