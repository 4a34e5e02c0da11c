// A dbus-daemon of one test alone, set as the session bus for what the test starts after it: a name a fake owns
// there is seen by no other test, and the absence of a service is not spoiled by another test's. It starts no
// services: activating the Secret Service here would find the keyring daemon of the outer test bus running, exit,
// and leave every credential read waiting for a name that never appears.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

#include <test_support/env.hpp>
#include <test_support/files.hpp>

namespace desktop_test {

class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    const std::string address = "unix:path=" + (dir_.path() / "bus").string();
    std::ofstream(dir_.path() / "bus.conf")
        << "<busconfig><type>session</type><listen>" << address
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
    const std::string start = "dbus-daemon --config-file='" + (dir_.path() / "bus.conf").string() +
                              "' --fork --print-pid=3 3>'" + (dir_.path() / "bus.pid").string() + "' 2>/dev/null";
    started_ = std::system(start.c_str()) == 0;
    if (started_) env_.set("DBUS_SESSION_BUS_ADDRESS", address);
  }
  ~PrivateSessionBus() {
    if (started_) (void)std::system(("kill $(cat '" + (dir_.path() / "bus.pid").string() + "')").c_str());
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;
  bool started() const { return started_; }

 private:
  test_support::TempDir dir_{"session-bus"};
  test_support::ScopedEnv env_;
  bool started_ = false;
};

}  // namespace desktop_test
