#include "base/process.hpp"

#include "base/files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace base {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::atomic<bool> g_pidfd_disabled{false};

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

ProcessError nul_error() { return ProcessError::invalid_input("nul byte found in provided data"); }

// A pipe whose both ends lie above the standard descriptors, so that dup2 onto 0, 1 or 2 in the child always
// makes a fresh, inheritable copy (a dup2 of a descriptor onto itself would keep its close-on-exec flag).
std::expected<std::pair<UniqueFd, UniqueFd>, ProcessError> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(ProcessError::from_errno(errno));
    UniqueFd ends[2] = {UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (auto& end : ends) {
        if (end.get() < 3) {
            int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) return std::unexpected(ProcessError::from_errno(errno));
            end = UniqueFd(moved);
        }
    }
    return std::pair{std::move(ends[0]), std::move(ends[1])};
}

std::string_view env_key(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The child's environment, or nothing when it is ours unchanged: the child then gets our own list as it stands,
// without a copy of every entry on each spawn.
std::expected<std::optional<std::vector<std::string>>, ProcessError> build_environment(const Command& command) {
    if (!command.env_clear && command.env_changes.empty()) return std::nullopt;
    std::vector<std::string> env;
    if (!command.env_clear && environ != nullptr) {
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    }
    for (const auto& [key, value] : command.env_changes) {
        if (has_nul(key) || (value && has_nul(*value))) return std::unexpected(nul_error());
        if (key.empty() || key.find('=') != std::string::npos) {
            auto text = fmt::format("invalid environment variable name \"{}\"", key);
            return std::unexpected(ProcessError::invalid_input(std::move(text)));
        }
        std::erase_if(env, [&key](const std::string& entry) { return env_key(entry) == key; });
        if (value) env.push_back(key + "=" + *value);
    }
    return env;
}

std::optional<std::string> env_lookup(const std::vector<std::string>& env, std::string_view key) {
    for (const auto& entry : env) {
        if (env_key(entry) == key) return entry.substr(key.size() + 1);
    }
    return std::nullopt;
}

// Finds a program named without a slash the way execvp does: the first regular, executable file in the PATH
// folders; EACCES when only unusable candidates were seen, ENOENT when none.
std::expected<std::string, int> resolve_program(const std::string& program,
                                                const std::optional<std::vector<std::string>>& env,
                                                const std::optional<std::filesystem::path>& cwd) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    std::string path;
    if (auto p = env ? env_lookup(*env, "PATH") : std::nullopt) {
        path = *p;
    } else if (const char* own = std::getenv("PATH")) {
        path = own;
    } else {
        path = "/bin:/usr/bin";
    }
    bool saw_eacces = false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        std::string dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        // A relative folder is relative to the folder the child will run in.
        std::string probe = (cwd && candidate.front() != '/') ? (*cwd / candidate).string() : candidate;
        struct stat st {};
        if (::stat(probe.c_str(), &st) != 0) {
            if (errno == EACCES) saw_eacces = true;
            continue;
        }
        if (!S_ISREG(st.st_mode) || ::access(probe.c_str(), X_OK) != 0) {
            saw_eacces = true;
            continue;
        }
        return candidate;
    }
    return std::unexpected(saw_eacces ? EACCES : ENOENT);
}

// What the child does between its start and the exec, prepared by the parent beforehand: it runs on a stack of its
// own, in our memory, while the parent waits, so it may only make system calls.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    // Per standard stream: -1 leaves ours, -2 opens the null device, any other value is duplicated onto it.
    int sources[3] = {-1, -1, -1};
    int error = 0;  // set by the child when it could not get as far as the exec
    const cpu_set_t* allowed = nullptr;  // the processors the child takes back, when it was started pinned
};

constexpr int kNullDevice = -2;

// Reads the hexadecimal mask after `label` in the text of /proc/self/status.
__attribute__((no_sanitize("address", "undefined"))) bool status_mask(const char* text, std::size_t size,
                                                                     const char* label, unsigned long long& mask) {
    std::size_t label_size = 0;
    while (label[label_size] != '\0') ++label_size;
    for (std::size_t at = 0; at + label_size <= size; ++at) {
        if (at > 0 && text[at - 1] != '\n') continue;
        std::size_t k = 0;
        while (k < label_size && text[at + k] == label[k]) ++k;
        if (k < label_size) continue;
        std::size_t i = at + label_size;
        while (i < size && (text[i] == ' ' || text[i] == '\t')) ++i;
        unsigned long long value = 0;
        std::size_t digits = 0;
        for (; i < size; ++i, ++digits) {
            char c = text[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) break;
            value = (value << 4) | static_cast<unsigned>(d);
        }
        if (digits == 0 || i >= size || text[i] != '\n') return false;
        mask = value;
        return true;
    }
    return false;
}

// The signals whose disposition is not the default (ignored or caught), bit n-1 for signal n, as the kernel reports
// them for the calling process; every signal when that cannot be read. One read of a proc file costs far less than
// the 62 system calls of setting every signal blindly.
__attribute__((no_sanitize("address", "undefined"))) unsigned long long signals_not_default() {
    char text[8192];
    std::size_t size = 0;
    long fd = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/status", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return ~0ull;
    while (size < sizeof text) {
        long n = ::syscall(SYS_read, fd, text + size, sizeof text - size);
        if (n <= 0) break;
        size += static_cast<std::size_t>(n);
    }
    ::syscall(SYS_close, fd);
    unsigned long long ignored = 0;
    unsigned long long caught = 0;
    if (!status_mask(text, size, "SigIgn:", ignored) || !status_mask(text, size, "SigCgt:", caught)) return ~0ull;
    return ignored | caught;
}

// The child's side of `launch`. Not instrumented by the sanitizers: it runs on a stack they do not know about, and
// it must call nothing that could take a lock the parent's other threads hold.
__attribute__((no_sanitize("address", "undefined"), noinline)) int child_main(void* arg) {
    auto& plan = *static_cast<ChildPlan*>(arg);
    // Default dispositions for every signal (a handler of ours must never run here, and an ignored signal must not
    // stay ignored in the program), then a group of its own. This process has its own copy of the dispositions,
    // taken at its start, so what it reads of them is exact.
    // All zeros, as SIG_DFL is, so the layout of the kernel's structure does not matter.
    struct kernel_sigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } dfl{SIG_DFL, 0, nullptr, 0};
    int fail = 0;
    // First, so that the scheduler may move the child again should this processor be wanted by other work. Should
    // those processors have been taken away meanwhile, every processor its group allows, as `unpin` does.
    if (plan.allowed != nullptr && ::syscall(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), plan.allowed) != 0) {
        unsigned long every[sizeof(cpu_set_t) / sizeof(unsigned long)];
        for (auto& word : every) word = ~0ul;
        if (::syscall(SYS_sched_setaffinity, 0, sizeof every, every) != 0) fail = errno;
    }
    const unsigned long long to_reset = signals_not_default();
    for (int sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP || (to_reset & (1ull << (sig - 1))) == 0) continue;
        ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
    if (fail == 0 && ::syscall(SYS_setpgid, 0, 0) != 0) fail = errno;
    for (int target = 0; target < 3 && fail == 0; ++target) {
        int source = plan.sources[target];
        if (source == -1) continue;
        if (source == kNullDevice) {
            // Close-on-exec: should it land on a standard number we leave closed, it goes at the exec.
            source = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/dev/null",
                                                (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC, 0));
            if (source < 0) {
                fail = errno;
                break;
            }
        }
        if (source == target) {
            // The descriptor is already in place: only its close-on-exec flag has to go.
            long flags = ::syscall(SYS_fcntl, target, F_GETFD);
            if (flags < 0 || ::syscall(SYS_fcntl, target, F_SETFD, flags & ~FD_CLOEXEC) != 0) fail = errno;
        } else if (::syscall(SYS_dup3, source, target, 0) < 0) {
            fail = errno;
        }
    }
    if (fail == 0 && plan.cwd != nullptr && ::syscall(SYS_chdir, plan.cwd) != 0) fail = errno;
    if (fail == 0 && ::syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
        // Kernels before close_range: close every descriptor the limit allows above the standard three.
        struct rlimit limit {};
        unsigned long top = ::syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        for (unsigned long fd = 3; fd < top && fd < (1ul << 20); ++fd) ::syscall(SYS_close, fd);
    }
    if (fail == 0) {
        unsigned long empty = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
        ::syscall(SYS_execve, plan.path, plan.argv, plan.envp);
        fail = errno;
    }
    plan.error = fail;
    ::syscall(SYS_exit_group, 127);
    return 127;
}

// The stack the child of `launch` runs on until its exec, one per spawning thread, made once and kept: mapping and
// unmapping one per spawn costs a TLB flush on every processor the child ran on.
struct LaunchStack {
    static constexpr std::size_t kSize = 64 * 1024;
    void* base = MAP_FAILED;
    std::size_t guard = 0;

    void* top() {
        if (base == MAP_FAILED) {
            guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            void* mem = ::mmap(nullptr, kSize + guard, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            if (mem == MAP_FAILED) return nullptr;
            // The lowest page stays unusable, so an overflow faults instead of writing over other memory.
            ::mprotect(mem, guard, PROT_NONE);
            base = mem;
        }
        return static_cast<char*>(base) + kSize + guard;
    }
    ~LaunchStack() {
        if (base != MAP_FAILED) ::munmap(base, kSize + guard);
    }
};

// Pins the calling thread to the processor it runs on, keeping in `allowed` the processors it may use. A new child
// is placed by the scheduler as if its parent went on running, so it is often started on another, idle processor,
// which a virtual machine has to wake first; a vfork parent is held until the exec, so its own processor is the one
// that is free. False when the thread may use one processor only or its processors cannot be read.
bool pin_here(cpu_set_t& allowed) {
    const int cpu = ::sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        CPU_COUNT(&allowed) < 2)
        return false;
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    return ::sched_setaffinity(0, sizeof here, &here) == 0;
}

// Gives the thread back the processors `pin_here` kept; should they have been taken away meanwhile, every processor
// its group allows.
void unpin(const cpu_set_t& allowed) {
    if (::sched_setaffinity(0, sizeof allowed, &allowed) == 0) return;
    cpu_set_t every;
    std::memset(&every, 0xff, sizeof every);
    ::sched_setaffinity(0, sizeof every, &every);
}

// Starts the child as vfork does (our memory shared, this thread held until the child has called exec or given
// up), on the calling thread's kept stack. Returns the pid or the errno of the failure, in the child or before it.
std::expected<pid_t, int> launch(ChildPlan& plan) {
    thread_local LaunchStack stack;
    void* top = stack.top();
    if (top == nullptr) return std::unexpected(errno);
    // Every signal blocked until the child has reset its dispositions: a handler of ours run by the child would act
    // on our memory.
    unsigned long all = ~0ul;
    unsigned long old = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, sizeof all);
    cpu_set_t allowed;
    const bool pinned = pin_here(allowed);
    plan.allowed = pinned ? &allowed : nullptr;
    pid_t pid = ::clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    int clone_error = errno;
    if (pinned) unpin(allowed);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, sizeof old);
    if (pid < 0) return std::unexpected(clone_error);
    if (plan.error != 0) {
        // It gave up before the exec and has exited: reap it here, nobody else will see it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(plan.error);
    }
    return pid;
}

void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
            old.sa_handler == SIG_DFL) {
            struct sigaction ign {};
            ign.sa_handler = SIG_IGN;
            sigemptyset(&ign.sa_mask);
            ::sigaction(SIGPIPE, &ign, nullptr);
        }
    });
}

ExitStatus status_from_siginfo(const siginfo_t& info) {
    ExitStatus s;
    switch (info.si_code) {
    case CLD_EXITED:
        s.code = info.si_status;
        break;
    case CLD_DUMPED:
        s.signal = info.si_status;
        s.core_dumped = true;
        break;
    default:
        s.signal = info.si_status;
        break;
    }
    return s;
}

// Looks at the child's state without reaping it. Returns the status once it has exited.
std::expected<std::optional<ExitStatus>, int> peek_exit(pid_t pid, bool block) {
    for (;;) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (info.si_pid == 0) return std::nullopt;
        return status_from_siginfo(info);
    }
}

void reap_blocking(pid_t pid) noexcept {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

namespace process_detail {
void set_pidfd_disabled(bool disabled) noexcept { g_pidfd_disabled.store(disabled); }
}  // namespace process_detail

ProcessError ProcessError::from_errno(int errnum) {
    return ProcessError{std::error_code(errnum, std::system_category()), os_error_text(errnum)};
}

ProcessError ProcessError::from_code(const std::error_code& code) {
    if (code.category() == std::system_category() || code.category() == std::generic_category()) {
        return from_errno(code.value());
    }
    return ProcessError{code, code.message()};
}

ProcessError ProcessError::from_code(const boost::system::error_code& code) {
    if (code.category() == boost::system::system_category() || code.category() == boost::system::generic_category()) {
        return from_errno(code.value());
    }
    return ProcessError{std::error_code(code), code.message()};
}

ProcessError ProcessError::invalid_input(std::string message) {
    return ProcessError{std::error_code(EINVAL, std::system_category()), std::move(message)};
}

std::string ExitStatus::to_string() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        std::string text = fmt::format("signal: {}", *signal);
        if (const char* name = ::sigabbrev_np(*signal)) text += fmt::format(" (SIG{})", name);
        if (core_dumped) text += " (core dumped)";
        return text;
    }
    return "unknown exit status";
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

struct Child::Impl {
    asio::any_io_executor executor;
    pid_t pid = -1;
    // Shared so that the wait's initiation can still cancel on it if the handle goes away meanwhile.
    std::shared_ptr<asio::posix::stream_descriptor> pidfd;
    std::optional<Pipe> in, out, err;

    std::mutex mutex;
    std::optional<ExitStatus> status;  // set once the owner has observed the exit
    // The pause between looks of `watch_exit` without a pidfd.
    std::optional<asio::steady_timer> poll;
    bool pidfd_tried = false;

    // The pidfd is opened the first time the exit has to be waited for, not at the spawn: most runs find the child
    // gone once its output has ended, and never need one. The child is not reaped before this handle goes, so its
    // pid still names it here.
    void open_pidfd() {
        if (pidfd_tried) return;
        pidfd_tried = true;
        if (g_pidfd_disabled.load()) return;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return;
        try {
            // pidfd_open gives close-on-exec by definition.
            pidfd = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
        } catch (const boost::system::system_error&) {
            // Waited for by polling instead.
            ::close(fd);
        }
    }

    std::expected<std::optional<ExitStatus>, ProcessError> observe() {
        std::lock_guard lock(mutex);
        if (status) return status;
        auto r = peek_exit(pid, false);
        if (!r) return std::unexpected(ProcessError::from_errno(r.error()));
        if (*r) status = *r;
        return *r;
    }

    std::expected<void, ProcessError> send(int signo) {
        // The leader is not reaped before this handle goes, so neither its pid nor its group id can have been
        // reused. The leader is signalled on its own too, in case it left its group.
        if (::kill(pid, signo) != 0 && errno != ESRCH) return std::unexpected(ProcessError::from_errno(errno));
        if (::kill(-pid, signo) != 0 && errno != ESRCH) return std::unexpected(ProcessError::from_errno(errno));
        return {};
    }
};

namespace {

// Completes when the pidfd is readable, or at once (as operation_aborted) when the child has already exited.
// The wait is queued before the exit is looked at: the reactor is edge-triggered and does not replay a readiness
// edge that came while no wait was queued, so looking first could miss the exit forever.
template <class Token>
auto async_pidfd_ready(std::shared_ptr<asio::posix::stream_descriptor> pidfd, pid_t pid, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<asio::posix::stream_descriptor> fd, pid_t child) {
            fd->async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
            auto r = peek_exit(child, false);
            if (!r || *r) {
                error_code ignored;
                fd->cancel(ignored);
            }
        },
        token, std::move(pidfd), pid);
}

}  // namespace

Child::Child(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        destroy();
        impl_ = std::move(other.impl_);
    }
    return *this;
}
Child::~Child() { destroy(); }

void Child::destroy() noexcept {
    if (!impl_) return;
    std::unique_ptr<Impl> impl = std::move(impl_);
    impl->in.reset();
    impl->out.reset();
    impl->err.reset();
    bool observed;
    {
        std::lock_guard lock(impl->mutex);
        observed = impl->status.has_value();
    }
    if (!observed) (void)impl->send(SIGKILL);
    impl->pidfd.reset();
    pid_t pid = impl->pid;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
        // Just killed: it is gone within moments, but not necessarily yet; do not hold this thread for it.
        try {
            std::thread([pid] { reap_blocking(pid); }).detach();
        } catch (...) {
            reap_blocking(pid);
        }
    }
}

pid_t Child::pid() const noexcept { return impl_ ? impl_->pid : -1; }

Child::Pipe* Child::stdin_pipe() noexcept { return impl_ && impl_->in ? &*impl_->in : nullptr; }
Child::Pipe* Child::stdout_pipe() noexcept { return impl_ && impl_->out ? &*impl_->out : nullptr; }
Child::Pipe* Child::stderr_pipe() noexcept { return impl_ && impl_->err ? &*impl_->err : nullptr; }

namespace {
std::optional<Child::Pipe> take(std::optional<Child::Pipe>& slot) noexcept {
    std::optional<Child::Pipe> taken;
    if (slot) {
        taken.emplace(std::move(*slot));
        slot.reset();
    }
    return taken;
}
}  // namespace

std::optional<Child::Pipe> Child::take_stdin() noexcept { return impl_ ? take(impl_->in) : std::nullopt; }
std::optional<Child::Pipe> Child::take_stdout() noexcept { return impl_ ? take(impl_->out) : std::nullopt; }
std::optional<Child::Pipe> Child::take_stderr() noexcept { return impl_ ? take(impl_->err) : std::nullopt; }
void Child::close_stdin() noexcept {
    if (impl_) impl_->in.reset();
}

asio::awaitable<std::expected<ExitStatus, ProcessError>> Child::wait() {
    if (!impl_) co_return std::unexpected(ProcessError::from_errno(ECHILD));
    Impl& impl = *impl_;
    // Without a pidfd the exit is polled with a growing pause. A thread blocked in waitid would be simpler but
    // cannot be cancelled, and a caller's time limit must be able to abandon the wait.
    std::optional<asio::steady_timer> poll;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto seen = impl.observe();
        if (!seen) co_return std::unexpected(seen.error());
        if (*seen) co_return **seen;
        impl.open_pidfd();
        error_code ec;
        if (impl.pidfd) {
            std::tie(ec) = co_await async_pidfd_ready(impl.pidfd, impl.pid, use_tuple);
        } else {
            if (!poll) poll.emplace(impl.executor);
            poll->expires_after(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
            std::tie(ec) = co_await poll->async_wait(use_tuple);
        }
        // An abort may be our own signal that the child had already exited; look before reporting it.
        seen = impl.observe();
        if (!seen) co_return std::unexpected(seen.error());
        if (*seen) co_return **seen;
        if (ec) co_return std::unexpected(ProcessError::from_code(ec));
    }
}

namespace {

// One look of `watch_exit` after each wake-up, as `wait()` looks after each of its waits.
struct ExitWatch : std::enable_shared_from_this<ExitWatch> {
    Child::Impl* impl;
    std::move_only_function<void(std::expected<ExitStatus, ProcessError>)> done;
    std::chrono::milliseconds pause{1};

    void arm() {
        auto self = shared_from_this();
        impl->open_pidfd();
        if (impl->pidfd) {
            async_pidfd_ready(impl->pidfd, impl->pid, [self](error_code ec) { self->woken(ec); });
            return;
        }
        if (!impl->poll) impl->poll.emplace(impl->executor);
        impl->poll->expires_after(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
        impl->poll->async_wait([self](error_code ec) { self->woken(ec); });
    }

    void woken(error_code ec) {
        auto seen = impl->observe();
        if (!seen) return done(std::unexpected(seen.error()));
        if (*seen) return done(**seen);
        if (ec) return done(std::unexpected(ProcessError::from_code(ec)));
        arm();
    }
};

}  // namespace

void Child::watch_exit(std::move_only_function<void(std::expected<ExitStatus, ProcessError>)> done) {
    if (!impl_) {
        std::fputs("base::Child::watch_exit: the handle has no child\n", stderr);
        std::abort();
    }
    // The wait is queued before the first look (see async_pidfd_ready), and a child that has already exited ends
    // it at once.
    auto watch = std::make_shared<ExitWatch>();
    watch->impl = impl_.get();
    watch->done = std::move(done);
    watch->arm();
}

void Child::stop_watching_exit() noexcept {
    if (!impl_) return;
    error_code ignored;
    if (impl_->pidfd) impl_->pidfd->cancel(ignored);
    if (impl_->poll) impl_->poll->cancel();
}

std::expected<ExitStatus, ProcessError> Child::wait_blocking() {
    if (!impl_) return std::unexpected(ProcessError::from_errno(ECHILD));
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->status) return *impl_->status;
    }
    // Not under the lock: kill() from another thread must stay possible while this waits.
    auto r = peek_exit(impl_->pid, true);
    if (!r) return std::unexpected(ProcessError::from_errno(r.error()));
    std::lock_guard lock(impl_->mutex);
    if (!impl_->status) impl_->status = *r;
    return *impl_->status;
}

std::expected<std::optional<ExitStatus>, ProcessError> Child::try_wait() {
    if (!impl_) return std::unexpected(ProcessError::from_errno(ECHILD));
    return impl_->observe();
}

std::expected<void, ProcessError> Child::kill() { return signal(SIGKILL); }

std::expected<void, ProcessError> Child::signal(int signo) {
    if (!impl_) return std::unexpected(ProcessError::from_errno(ESRCH));
    return impl_->send(signo);
}

std::expected<Child, ProcessError> spawn(const asio::any_io_executor& executor, const Command& command) {
    if (has_nul(command.program)) return std::unexpected(nul_error());
    for (const auto& a : command.args) {
        if (has_nul(a)) return std::unexpected(nul_error());
    }
    if (command.cwd && has_nul(command.cwd->native())) return std::unexpected(nul_error());

    auto env = build_environment(command);
    if (!env) return std::unexpected(env.error());
    auto path = resolve_program(command.program, *env, command.cwd);
    if (!path) return std::unexpected(ProcessError::from_errno(path.error()));

    ChildPlan plan;
    // Our ends of the pipes, and the child's ends that we close once it has its copies.
    UniqueFd ours[3];
    UniqueFd theirs[3];
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int target = 0; target < 3; ++target) {
        switch (modes[target]) {
        case Stdio::Inherit:
            break;
        case Stdio::Null:
            plan.sources[target] = kNullDevice;
            break;
        case Stdio::Fd:
            if (command.stdio_fds[target] < 0) return std::unexpected(ProcessError::from_errno(EBADF));
            plan.sources[target] = command.stdio_fds[target];
            break;
        case Stdio::Pipe: {
            auto p = make_pipe();
            if (!p) return std::unexpected(p.error());
            if (target == 0) {
                theirs[0] = std::move(p->first);
                ours[0] = std::move(p->second);
            } else {
                ours[target] = std::move(p->first);
                theirs[target] = std::move(p->second);
            }
            plan.sources[target] = theirs[target].get();
            break;
        }
        }
    }
    if (command.stdin_mode == Stdio::Pipe) ignore_sigpipe_once();

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (*env) {
        envp.reserve((*env)->size() + 1);
        for (auto& e : **env) envp.push_back(e.data());
        envp.push_back(nullptr);
    }

    plan.path = path->c_str();
    plan.argv = argv.data();
    static char* no_environment[] = {nullptr};
    plan.envp = *env ? envp.data() : environ != nullptr ? environ : no_environment;
    if (command.cwd) plan.cwd = command.cwd->c_str();
    auto launched = launch(plan);
    if (!launched) return std::unexpected(ProcessError::from_errno(launched.error()));
    const pid_t pid = *launched;
    for (auto& fd : theirs) fd.reset();

    auto impl = std::make_unique<Child::Impl>();
    impl->executor = executor;
    impl->pid = pid;
    // From here on the Child owns the process: any failure below still kills and reaps it.
    Child child(std::move(impl));
    Child::Impl& ci = *child.impl_;
    try {
        for (int target = 0; target < 3; ++target) {
            if (ours[target].get() < 0) continue;
            auto& slot = target == 0 ? ci.in : target == 1 ? ci.out : ci.err;
            slot.emplace(executor, ours[target].get());
            ours[target].release();
        }
    } catch (const boost::system::system_error& e) {
        return std::unexpected(ProcessError::from_errno(e.code().value()));
    }
    return child;
}

}  // namespace base
