#include "harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <base/encoding.hpp>
#include <gtest/gtest.h>

namespace appfw_test {

std::optional<std::vector<std::uint8_t>> MemoryAssets::get(std::string_view key) const {
  ++requests;
  auto it = files.find(key);
  if (it == files.end()) return std::nullopt;
  return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
}

std::vector<std::string> MemoryAssets::csp_hashes(std::string_view) const {
  std::vector<std::string> out;
  for (const auto& [key, body] : files) {
    if (key.ends_with(".js")) out.push_back("'sha256-" + base::base64_standard_padded(base::sha256(body)) + "'");
  }
  return out;
}

LoopbackServer::LoopbackServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listener_, 16);
  thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void LoopbackServer::add(std::string path, std::string content_type, std::string body) {
  std::lock_guard lock(mutex_);
  routes_[std::move(path)] = {std::move(content_type), std::move(body)};
}

void LoopbackServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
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

bool TestApp::start(app_framework::App::Builder builder, app_framework::AppConfig config) {
  if (std::getenv("DISPLAY") == nullptr) return false;
  config.exit_process = false;
  config.assets = assets;
  if (config.content_security_policy.empty()) config.content_security_policy = std::string(test_policy);
  config.runtime_threads = 2;
  auto built = builder.build(std::move(config));
  if (!built) {
    ADD_FAILURE() << built.error();
    return false;
  }
  app = std::move(*built);
  auto started = app->start();
  EXPECT_TRUE(started) << (started ? "" : started.error());
  return started.has_value();
}

void TestApp::open(const std::string& window, const std::string& view, const std::string& url, bool bridge,
                   app_framework::Storage storage) {
  if (!app->window_exists(window)) {
    app_framework::WindowOptions options;
    options.label = window;
    options.title = window;
    ASSERT_TRUE(app->create_window(options));
  }
  app_framework::WebViewOptions options;
  options.label = view;
  options.url = url;
  options.bridge = bridge;
  options.storage = std::move(storage);
  auto created = app->create_webview(window, std::move(options));
  ASSERT_TRUE(created) << created.error().message;
  expected_[view] = finished_[view] + 1;
  ASSERT_TRUE(app->webviews_host().observe_loads(view, [this](const std::string& label, const app_framework::LoadEvent& e) {
    if (std::holds_alternative<app_framework::LoadFinished>(e)) ++finished_[label];
  }));
}

void TestApp::navigate(const std::string& view, const std::string& url) {
  expected_[view] = finished_[view] + 1;
  ASSERT_TRUE(app->navigate(view, url));
}

bool TestApp::wait_loaded(const std::string& view) {
  return spin_until([&] { return finished_[view] >= expected_[view]; });
}

std::string TestApp::eval(const std::string& view, const std::string& script) {
  std::optional<std::string> result;
  app->webviews_host().evaluate_with_result(view, script, [&](app_framework::WebViewResult<std::string> r) {
    result = r ? *r : std::string("<error: " + r.error().message + ">");
  });
  EXPECT_TRUE(spin_until([&] { return result.has_value(); })) << script;
  return result.value_or("<no answer>");
}

std::string TestApp::eval_until(const std::string& view, const std::string& script) {
  std::string last;
  spin_until([&] {
    last = eval(view, script);
    if (!last.empty() && last != "null") return true;
    app->iterate_until([] { return false; }, 50ms);
    return false;
  });
  return last;
}

}  // namespace appfw_test
