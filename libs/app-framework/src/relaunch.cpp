/*
 * Restarts the program in place: execv swaps the process image and keeps the process id. restart
 * only sets a flag and asks for an exit; exec_if_requested does the work when called later. Once a
 * restart is requested that call does not return, as it ends in the new program or in _exit.
 */
#include "app_framework/relaunch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <base/files.hpp>

namespace app_framework {

namespace {

// Descriptors this process holds (bus connections, sockets, pipes) must not live on in the new program.
void close_on_exec_above_stderr() {
  // Marking instead of closing keeps the descriptors usable until execv succeeds. Where the kernel
  // lacks the call or its flag, the walk through /proc below does the same.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return;
  int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    int fd = std::atoi(entry->d_name);
    // The entries "." and ".." become 0 in atoi, so this test skips them too.
    if (fd <= 2 || fd == own) continue;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(folder);
}

}  // namespace

std::vector<std::string> own_arguments() {
  // The arguments are separated by NUL bytes, so an empty argument survives as an empty string.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  std::string argument;
  while (std::getline(in, argument, '\0')) arguments.push_back(argument);
  return arguments;
}

Relaunch::Relaunch(std::vector<std::string> arguments, EnvLookup env)
    : arguments_(std::move(arguments)), env_(std::move(env)) {}

void Relaunch::restart(const std::function<void()>& request_exit) {
  requested_.store(true);
  if (request_exit) request_exit();
}

RelaunchTarget Relaunch::target() const {
  RelaunchTarget target{"/proc/self/exe", arguments_};
  // Inside an AppImage /proc/self/exe names the program in the mounted image, while APPIMAGE names
  // the image file itself.
  if (auto appimage = env_("APPIMAGE"); appimage && !appimage->empty()) target.program = *appimage;
  if (target.arguments.empty()) target.arguments.push_back(target.program.string());
  return target;
}

void Relaunch::exec_if_requested(const std::function<PlatformResult<void>()>& release_instance) {
  if (!requested()) return;
  // Released before execv so that the new program can claim the instance. A failure is logged and
  // the restart goes on.
  if (release_instance) {
    if (auto released = release_instance(); !released) {
      std::fprintf(stderr, "Could not release the single instance: %s\n", released.error().message.c_str());
    }
  }
  RelaunchTarget next = target();
  std::vector<char*> argv;
  // The pointers refer to strings in next, which must stay unchanged until execv.
  for (auto& argument : next.arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Buffered output would be lost when execv replaces the process.
  std::fflush(nullptr);
  close_on_exec_above_stderr();
  execv(next.program.c_str(), argv.data());
  int failure = errno;
  std::fprintf(stderr, "Could not restart %s: %s\n", next.program.c_str(), base::os_error_text(failure).c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace app_framework
