// A WebDriver session against the real driver: WebKitWebDriver starts the automation page program with
// "--automation", and the test speaks W3C WebDriver to the driver over loopback HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view element_key = "element-6066-11e4-a52e-4f735466cecf";

std::optional<std::filesystem::path> find_in_path(const std::string& name) {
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
std::uint16_t free_port() {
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

// One HTTP/1.0 exchange (no chunked bodies, the server closes when done) with the driver on 127.0.0.1.
std::optional<Response> request(std::uint16_t port, const std::string& method, const std::string& path,
                                const std::optional<json>& body = std::nullopt) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  timeval timeout{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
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
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos || reply.size() < 12) return std::nullopt;
  Response response;
  response.status = std::atoi(reply.c_str() + 9);
  std::string content = reply.substr(head_end + 4);
  response.body = json::parse(content, nullptr, false);
  return response;
}

class WebDriverSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = find_in_path("WebKitWebDriver");
    if (!driver_) GTEST_SKIP() << "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)";
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run inside testing/headless-env)";
    char pattern[] = "/tmp/ormel-webdriver.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    trace_file_ = dir_ / "trace";
    // The driver hands its environment on to the program it starts.
    setenv("ORMEL_AUTOMATION_TRACE_FILE", trace_file_.c_str(), 1);

    port_ = free_port();
    std::string port_arg = "--port=" + std::to_string(port_);
    const char* args[] = {driver_->c_str(), port_arg.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int spawned = posix_spawn(&driver_pid_, driver_->c_str(), nullptr, &attr, const_cast<char**>(args), environ);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(spawned, 0) << "could not start WebKitWebDriver";

    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto status = request(port_, "GET", "/status"); status && status->status == 200) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "WebKitWebDriver did not answer on port " << port_;
  }

  void TearDown() override {
    if (driver_pid_ > 0) {
      // The driver and whatever it started share its process group.
      kill(-driver_pid_, SIGTERM);
      int status = 0;
      waitpid(driver_pid_, &status, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    unsetenv("ORMEL_AUTOMATION_TRACE_FILE");
  }

  std::vector<std::string> trace() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  pid_t program_pid() const {
    for (const auto& line : trace()) {
      if (line.starts_with("pid ")) return static_cast<pid_t>(std::atoi(line.c_str() + 4));
    }
    return -1;
  }

  std::optional<std::filesystem::path> driver_;
  std::filesystem::path dir_;
  std::filesystem::path trace_file_;
  std::uint16_t port_ = 0;
  pid_t driver_pid_ = -1;
};

TEST_F(WebDriverSmoke, ClicksAButtonOnTheLocalPageAndTheSessionEndEndsTheProgram) {
  json capabilities = {
      {"capabilities",
       {{"alwaysMatch",
         {{"webkitgtk:browserOptions", {{"binary", ORMEL_AUTOMATION_PAGE_PROGRAM}, {"args", {"--automation"}}}}}}}}};
  auto session = request(port_, "POST", "/session", capabilities);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->status, 200) << session->body.dump();
  const json& value = session->body.at("value");
  std::string id = value.at("sessionId");
  // The application info set when the session started.
  EXPECT_EQ(value.at("capabilities").value("browserName", ""), "ormel-desktop");
  EXPECT_EQ(value.at("capabilities").value("browserVersion", ""), "1.2.3");
  std::string base = "/session/" + id;

  auto url = request(port_, "GET", base + "/url");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->body.at("value"), "ormel-app://localhost/");

  auto find = [&](const std::string& css) -> std::string {
    auto found = request(port_, "POST", base + "/element", json{{"using", "css selector"}, {"value", css}});
    if (!found || found->status != 200) return "";
    return found->body.at("value").value(std::string(element_key), "");
  };
  std::string button = find("#go");
  std::string status = find("#status");
  ASSERT_FALSE(button.empty());
  ASSERT_FALSE(status.empty());

  auto before = request(port_, "GET", base + "/element/" + status + "/text");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body.at("value"), "waiting");

  auto click = request(port_, "POST", base + "/element/" + button + "/click", json::object());
  ASSERT_TRUE(click);
  ASSERT_EQ(click->status, 200) << click->body.dump();

  auto after = request(port_, "GET", base + "/element/" + status + "/text");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body.at("value"), "clicked");

  pid_t program = program_pid();
  ASSERT_GT(program, 0);
  auto deleted = request(port_, "DELETE", base);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body.dump();
  // Closing the session closes the view, which takes its window with it; the program then ends (the driver does
  // not wait for the session's will-close to reach it before ending the process).
  auto lines = trace();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "destroyed main"), lines.end());
  auto gone = [program] {
    std::ifstream stat("/proc/" + std::to_string(program) + "/stat");
    std::string text;
    if (!stat || !std::getline(stat, text)) return true;
    auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] == 'Z';
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone()) << "the program outlived its session";
}

}  // namespace
