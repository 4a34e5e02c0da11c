/*
 * Starts a private bus and avahi-daemon through a shell script run under unshare, and lets tests
 * announce services on them. The constructor writes both configuration files, starts the script
 * and reads its standard error for the word that the daemon answers. That line also carries the
 * daemon's process id, which stop_daemon later signals. The test's folder ties the parts together:
 * the socket path in the bus configuration, the script and bus_address must stay the same.
 */
#include "test_support/avahi.hpp"

#include <csignal>

#include <chrono>

namespace test_support {

namespace {

// Also limits each publish call. The script's two polling loops give up by themselves after 199
// sleeps of 50 ms, just under 10 s of sleeping each.
constexpr Duration kStartLimit{20000};

// Runs as `sh -c SCRIPT avahi-ns FOLDER` inside `unshare -n -m`. /run is replaced inside the mount namespace only,
// so the daemon's pid file is the namespace's own. Both daemons stay children of this shell (no forking), so the
// runner's group kill ends them all.
constexpr const char* kScript = R"SH(
set -e
trap 'echo "<ended>" >&2' EXIT
D="$1"
mount --make-rprivate /
mount -t tmpfs tmpfs /run
ip link set lo up
dbus-daemon --config-file="$D/system-bus.conf" --nofork --nopidfile 2>"$D/bus.log" &
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$D/system_bus_socket"
n=0
until [ -S "$D/system_bus_socket" ]; do n=$((n+1)); [ $n -lt 200 ] || { echo "no system bus" >&2; exit 1; }; sleep 0.05; done
avahi-daemon -f "$D/avahi-daemon.conf" --no-drop-root --no-chroot --no-rlimits >"$D/daemon.log" 2>&1 &
daemon=$!
n=0
until avahi-daemon -c -f "$D/avahi-daemon.conf"; do
  n=$((n+1)); [ $n -lt 200 ] || { echo "avahi-daemon did not start" >&2; exit 1; }
  kill -0 "$daemon" 2>/dev/null || { echo "avahi-daemon ended" >&2; cat "$D/daemon.log" >&2; exit 1; }
  sleep 0.05
done
echo "ready $daemon" >&2
set +e
wait
)SH";

// The open policy lets the daemon own its name on this bus and lets clients of any user call it.
std::string bus_config(const std::filesystem::path& dir) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           (dir / "system_bus_socket").string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/> <allow own="*"/> <allow send_destination="*"/> <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
}

// The host name here and avahi's default domain "local" together give what host_name() returns, so
// change both together.
constexpr const char* kDaemonConfig = R"([server]
host-name=testhost
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)";

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace

AvahiNamespace::AvahiNamespace() {
    // Both files must exist before the script starts, because it hands their paths to the daemons.
    write_file(dir_.path() / "system-bus.conf", bus_config(dir_.path()));
    write_file(dir_.path() / "avahi-daemon.conf", kDaemonConfig);
    for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish",
                             "/usr/bin/dbus-daemon", "/usr/sbin/ip"}) {
        if (!std::filesystem::exists(tool)) {
            unavailable_ = std::string(tool) + " is not installed";
            return;
        }
    }
    // After `-c SCRIPT`, sh takes "avahi-ns" as $0 and the folder as $1.
    shell_ = std::make_unique<ChildRunner>(
        "/usr/bin/unshare", std::vector<std::string>{"-n", "-m", "sh", "-c", kScript, "avahi-ns", dir_.path().string()},
        EnvChanges{});
    if (!shell_->spawn_error().empty()) {
        unavailable_ = shell_->spawn_error();
        return;
    }
    // The script's last word, or unshare's own complaint when it could not even start it.
    bool started = shell_->wait_for_err(
        [](const std::string& line) {
            // The script's EXIT trap prints "<ended>", so a failed start ends this wait early
            // instead of using up the whole limit.
            return line.starts_with("ready ") || line == "<ended>" || line.starts_with("unshare: ");
        },
        kStartLimit);
    auto lines = shell_->err_lines_starting_with("ready ");
    // A true `started` may also mean one of the failure lines, so only a "ready " line proves
    // success.
    if (!started || lines.empty()) {
        unavailable_ = "no avahi-daemon in a private network namespace here: " + joined(shell_->err_lines());
        shell_.reset();
        return;
    }
    // "ready 4242" gives 4242. The script gets no process namespace of its own, so this id is
    // valid for kill() in the test process too.
    daemon_ = static_cast<pid_t>(std::stol(lines.front().substr(6)));
}

// The processes must end before dir_ is removed, since their socket and logs lie in it.
AvahiNamespace::~AvahiNamespace() { shell_.reset(); }

std::string AvahiNamespace::bus_address() const { return "unix:path=" + (dir_.path() / "system_bus_socket").string(); }

std::unique_ptr<ChildRunner> AvahiNamespace::publish(const std::string& name, const std::string& type, int port,
                                                     const std::vector<std::string>& txt) {
    std::vector<std::string> args{"-s", name, type, std::to_string(port)};
    args.insert(args.end(), txt.begin(), txt.end());
    auto publisher = std::make_unique<ChildRunner>("/usr/bin/avahi-publish", args,
                                                   EnvChanges{{"DBUS_SYSTEM_BUS_ADDRESS", bus_address()}});
    // The whole line must match, so a service established under a different name gives null, and
    // the publisher ends with the local pointer.
    const std::string established = "Established under name '" + name + "'";
    if (!publisher->wait_for_err([&](const std::string& line) { return line == established; }, kStartLimit)) {
        return nullptr;
    }
    return publisher;
}

bool AvahiNamespace::stop_daemon() {
    if (!daemon_) return false;
    if (::kill(*daemon_, SIGTERM) != 0) return false;
    const bool gone = wait_gone(*daemon_);
    // Forgetting the id makes a second call return false rather than signal a process that may
    // have reused it.
    daemon_.reset();
    return gone;
}

std::string AvahiNamespace::log() const { return read_file(dir_.path() / "daemon.log"); }

}  // namespace test_support
