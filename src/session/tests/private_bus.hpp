// A private dbus-daemon for one test, with a configuration of its own: anyone may own any name and talk to anyone,
// so fake services can take the real names of the desktop's services. The daemon ends with the object.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <test_support/files.hpp>

namespace session_test {

class PrivateBus {
 public:
  // `type` is "session" or "system".
  explicit PrivateBus(const std::string& type) : dir_("private-bus-" + type) {
    auto socket = dir_.path() / "bus_socket";
    auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>"
                          << type << "</type><listen>unix:path=" << socket.string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    address_ = "unix:path=" + socket.string();
    int ready[2];
    if (pipe(ready) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      std::string fd = std::to_string(ready[1]);
      std::string config_arg = "--config-file=" + config.string();
      execlp("dbus-daemon", "dbus-daemon", config_arg.c_str(), "--nofork", "--nopidfile", ("--print-address=" + fd).c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(ready[1]);
    // The daemon prints its address once it listens.
    char buffer[512];
    ok_ = read(ready[0], buffer, sizeof buffer) > 0;
    close(ready[0]);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }

 private:
  test_support::TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The descriptors this process has open.
// The open descriptors, each with what it refers to ("pipe:[…]", "socket:[…]", …): a descriptor number closed and
// opened again on another object counts as new.
inline std::map<int, std::string> open_fds() {
  std::map<int, std::string> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd == dirfd(dir)) continue;  // the listing's own
    std::error_code error;
    auto target = std::filesystem::read_symlink(std::filesystem::path("/proc/self/fd") / entry->d_name, error);
    if (!error) fds.emplace(fd, target.string());
  }
  closedir(dir);
  return fds;
}

// The descriptors open now that were not open in `before`; ones closed since do not matter.
inline std::vector<int> opened_since(const std::map<int, std::string>& before) {
  std::vector<int> opened;
  for (const auto& [fd, target] : open_fds()) {
    auto was = before.find(fd);
    if (was == before.end() || was->second != target) opened.push_back(fd);
  }
  return opened;
}

inline int open_fd_count() { return static_cast<int>(open_fds().size()); }

// Waits on a condition that other threads change, with a generous bound (some 20 s) so a fault fails instead of
// hanging.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace session_test
