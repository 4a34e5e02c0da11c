// The test side of WebDriver automation: WebKitWebDriver started on a loopback port in a process group of its own,
// W3C WebDriver requests to it over HTTP, and the check that nothing the driver started outlives the test (the test
// process adopts orphaned descendants, so a program or WebKit helper left behind is still seen).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace webdriver {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr std::string_view element_key = "element-6066-11e4-a52e-4f735466cecf";

inline std::optional<std::filesystem::path> find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// A port nothing listens on right now; the driver binds it a moment later.
inline std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

struct Response {
  int status = 0;
  json body;
};

// One HTTP/1.0 exchange (no chunked bodies, the server closes when done) with the driver on 127.0.0.1. None when
// no whole answer came within `timeout` (the driver may still be busy with the request).
inline std::optional<Response> request(std::uint16_t port, const std::string& method, const std::string& path,
                                       const std::optional<json>& body = std::nullopt,
                                       std::chrono::milliseconds timeout = 60s) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval wait{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string payload = body ? body->dump() : "";
  std::string text = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (body) text += "Content-Type: application/json; charset=utf-8\r\n";
  text += "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload;
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      // Timed out: whatever came so far is not the whole answer.
      close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos || reply.size() < 12) return std::nullopt;
  Response response;
  response.status = std::atoi(reply.c_str() + 9);
  response.body = json::parse(reply.substr(head_end + 4), nullptr, false);
  return response;
}

// The W3C error code of an answer ("" for a success, "no answer" when none came).
inline std::string error_of(const std::optional<Response>& response) {
  if (!response) return "no answer";
  if (response->status == 200) return "";
  const json& body = response->body;
  if (body.is_object() && body.contains("value") && body["value"].is_object()) {
    return body["value"].value("error", "status " + std::to_string(response->status));
  }
  return "status " + std::to_string(response->status);
}

// The processes whose parent is `parent`, with their command names.
inline std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) continue;
    auto open_paren = text.find('(');
    auto close_paren = text.rfind(')');
    if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren + 4 >= text.size()) continue;
    // After the name: state, then the parent's id.
    pid_t ppid = static_cast<pid_t>(std::atoi(text.c_str() + close_paren + 4));
    if (ppid == parent) found.emplace_back(pid, text.substr(open_paren + 1, close_paren - open_paren - 1));
  }
  closedir(proc);
  return found;
}

// WebKitWebDriver on a free loopback port. The test process becomes a subreaper first, so whatever the driver and
// the programs it starts leave behind is re-parented here, where `stop` finds it.
class Driver {
 public:
  // Skips the test (GTEST_SKIP in the caller) when the driver is missing or there is no display.
  static std::optional<std::string> unavailable() {
    if (!find_in_path("WebKitWebDriver")) return "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') return "no display (run inside testing/headless-env)";
    return std::nullopt;
  }

  // Starts the driver (with this process's environment, which it hands on to the program) and waits until it
  // answers; false with the reason in `error` otherwise.
  bool start(std::string& error) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    auto driver = find_in_path("WebKitWebDriver");
    if (!driver) {
      error = "WebKitWebDriver is not installed";
      return false;
    }
    port_ = free_port();
    std::string port_arg = "--port=" + std::to_string(port_);
    const char* args[] = {driver->c_str(), port_arg.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int spawned = posix_spawn(&pid_, driver->c_str(), nullptr, &attr, const_cast<char**>(args), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
      pid_ = -1;
      error = "could not start WebKitWebDriver";
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = request(port_, "GET", "/status"); status && status->status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    error = "WebKitWebDriver did not answer on port " + std::to_string(port_);
    return false;
  }

  // Ends the driver's process group, then waits for every process this test adopted or started to end; the ones
  // still there after `grace` are killed and returned (the test fails on them).
  std::vector<std::string> stop(std::chrono::milliseconds grace = 20s) {
    if (pid_ > 0) kill(-pid_, SIGTERM);
    pid_ = -1;
    std::vector<std::string> left;
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      auto children = children_of(getpid());
      if (children.empty()) return left;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (const auto& [pid, name] : children) {
          left.push_back(name + " (" + std::to_string(pid) + ")");
          kill(pid, SIGKILL);
        }
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        return left;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  ~Driver() {
    if (pid_ > 0) stop(5s);
  }

  std::uint16_t port() const { return port_; }
  // A request with the wait for its answer that `set_call_timeout` chose, unless `timeout` says otherwise.
  std::optional<Response> call(const std::string& method, const std::string& path,
                               const std::optional<json>& body = std::nullopt,
                               std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
    return request(port_, method, path, body, timeout.value_or(call_timeout_));
  }
  // How long `call` waits for an answer. A test that polls keeps it well inside the poll's limit, so that one
  // request the driver sits on cannot use the whole poll up.
  void set_call_timeout(std::chrono::milliseconds timeout) { call_timeout_ = timeout; }

 private:
  std::chrono::milliseconds call_timeout_ = 60s;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A session's element id for a CSS selector; empty when not found.
inline std::string find_element(const Driver& driver, const std::string& session, const std::string& css) {
  auto found = driver.call("POST", session + "/element", json{{"using", "css selector"}, {"value", css}});
  if (!found || found->status != 200) return "";
  return found->body.at("value").value(std::string(element_key), "");
}

// The element's rendered text (empty while it is hidden); none when the request failed.
inline std::optional<std::string> element_text(const Driver& driver, const std::string& session,
                                               const std::string& element) {
  auto text = driver.call("GET", session + "/element/" + element + "/text");
  if (!text || text->status != 200 || !text->body.at("value").is_string()) return std::nullopt;
  return text->body.at("value").get<std::string>();
}

// Asks `read` again until it answers `expected` or `limit` passes; returns the last answer.
inline std::string poll_until(const std::function<std::string()>& read, const std::string& expected,
                              std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = read();
  while (last != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    last = read();
  }
  return last;
}

}  // namespace webdriver
