#include "runner.hpp"

#include "text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

namespace runner {
namespace {

int signal_fd = -1;
int taken = 0;
// The children this process had when start() ran: its caller's, from before
// it exec'd us (a shell's `cmd &`, the `tee` a wrapper logs through). They
// are not the run's to end. Kept as raw pid_t bytes.
Text inherited;

bool is_inherited(pid_t pid)
{
    const std::string_view all = inherited.view();
    for (std::size_t at = 0; at + sizeof(pid_t) <= all.size(); at += sizeof(pid_t)) {
        pid_t known = 0;
        std::memcpy(&known, all.data() + at, sizeof known);
        if (known == pid) {
            return true;
        }
    }
    return false;
}

// Once reaped, an inherited id may be given to a process of the run.
void forget_inherited(pid_t pid)
{
    const std::string_view all = inherited.view();
    Text kept;
    for (std::size_t at = 0; at + sizeof(pid_t) <= all.size(); at += sizeof(pid_t)) {
        pid_t known = 0;
        std::memcpy(&known, all.data() + at, sizeof known);
        if (known != pid) {
            kept.append(std::string_view(all.data() + at, sizeof(pid_t)));
        }
    }
    inherited = kept;
}

// What ends a run; SIGCHLD wakes the loop when the program ends.
sigset_t handled()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) {
        sigaddset(&set, signal);
    }
    return set;
}

std::int64_t now(clockid_t clock)
{
    timespec t{};
    // Cannot fail: the clocks asked for exist everywhere and t is writable.
    (void)clock_gettime(clock, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Reads what the signal descriptor holds; the first signal but SIGCHLD is
// the one taken.
void read_signals()
{
    signalfd_siginfo info{};
    while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD && taken == 0) {
            taken = static_cast<int>(info.ssi_signo);
        }
    }
}


// Calls EACH with every child that /proc lists in FILE.
template <typename Each> void for_listed(const char *file, Each each)
{
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    char buffer[4096];
    pid_t pid = 0;
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] >= '0' && buffer[i] <= '9') {
                pid = pid * 10 + (buffer[i] - '0');
            } else if (pid > 0) {
                each(pid);
                pid = 0;
            }
        }
    }
    if (pid > 0) {
        each(pid);
    }
    close(fd);
}

// Calls EACH with every child of this process, as every thread's list gives
// it. The kernel gives an orphan to one of the subreaper's threads, not always
// the first (an emulator has threads of its own).
template <typename Each> void for_children(Each each)
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return;
    }
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9') {
            continue;
        }
        char path[300];
        (void)std::snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
        for_listed(path, each);
    }
    closedir(tasks);
}

// KILLs the run's children, as the kernel lists them, and their groups; whether
// there were any. With this process a subreaper, whatever the program started
// and left behind comes here when its parent ends, whatever session or group
// it moved to. A child's id and its group's stay its own until it is reaped,
// so no other process can be hit; the caller's own children are left alone.
bool kill_children()
{
    bool any = false;
    for_children([&any](pid_t child) {
        if (!is_inherited(child)) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            any = true;
        }
    });
    return any;
}

// KILLs every child of the run left and its group, and reaps them, until
// none is left or the time is up. A killed child stays listed until it is
// reaped, and what it started is ours before that: none listed is none left.
void end_children(std::int64_t until)
{
    for (;;) {
        const bool listed = kill_children();
        pid_t reaped;
        bool any = false;
        while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {
            forget_inherited(reaped);
            any = true;
        }
        if ((reaped < 0 && errno == ECHILD) || (!listed && !any)) {
            return;
        }
        if (now(CLOCK_MONOTONIC) >= until) {
            return;
        }
        if (!any) {
            // A killed one is not yet a zombie.
            pollfd wake{signal_fd, POLLIN, 0};
            const timespec pause{0, 1000000};
            ppoll(&wake, 1, &pause, nullptr);
            read_signals();
        }
    }
}

// Reads what FD holds now into SINK; closes it at its end.
template <typename Sink> void drain(int &fd, char *buffer, std::size_t size, Sink sink)
{
    while (fd >= 0) {
        const ssize_t n = read(fd, buffer, size);
        if (n > 0) {
            sink(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            close(fd);
            fd = -1;
        } else if (errno == EAGAIN) {
            return;
        }
    }
}

struct Pipe {
    int read = -1;
    int write = -1;
};

bool open_pipe(Pipe &pipe)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read = fds[0];
    pipe.write = fds[1];
    return fcntl(pipe.read, F_SETFL, O_NONBLOCK) == 0;
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Runs ARGV by execve, on its path or looked up in PATH, as execvp does but
// never through /bin/sh: a file the kernel cannot run is an error, not a
// script. Returns the error that stopped it: EACCES if a file found could
// not be run and none could, else the last one.
int exec(const char *const *argv)
{
    // execve's prototype predates const; it changes nothing.
    char *const *const args = const_cast<char *const *>(argv);
    if (std::strchr(argv[0], '/') != nullptr) {
        execve(argv[0], args, environ);
        return errno;
    }
    const char *path = getenv("PATH");
    if (path == nullptr) {
        path = "/bin:/usr/bin";
    }
    int error = ENOENT;
    bool denied = false;
    for (const char *at = path;; ++at) {
        const char *end = std::strchr(at, ':');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
        char file[4096];
        const int n = std::snprintf(file, sizeof file, "%.*s%s%s", static_cast<int>(length), at, length > 0 ? "/" : "",
                                    argv[0]);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof file) {
            execve(file, args, environ);
            error = errno;
            denied = denied || error == EACCES;
            if (error != ENOENT && error != ENOTDIR && error != EACCES) {
                return error;
            }
        }
        if (end == nullptr) {
            break;
        }
        at = end;
    }
    return denied ? EACCES : error;
}

[[noreturn]] void child(const Run &run, pid_t parent, const Pipe &output, const Pipe &errors)
{
    // A session and group of its own, so that it and what it starts end
    // together; KILL when we die, even by KILL.
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) {
        _exit(127);
    }
    (void)signal(SIGPIPE, SIG_DFL);
    (void)signal(SIGXFSZ, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // As a shell runs a job in the background: stdin from /dev/null.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        dup2(null, 0);
        close(null);
    }
    dup2(output.write, 1);
    dup2(errors.write, 2);
    const int error = exec(run.argv);
    char message[512];
    const int n = std::snprintf(message, sizeof message, "%s: cannot run %s: %s\n", run.name, run.argv[0],
                                std::strerror(error));
    if (n > 0) {
        const std::size_t size = std::min(static_cast<std::size_t>(n), sizeof message - 1);
        (void)write_all(2, std::string_view(message, size));
    }
    _exit(error == ENOENT ? 127 : 126);
}

}  // namespace

void start()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free descriptor: this one.
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        }
    }
    // Ignored, the kernel would reap the program before waitid could see it.
    (void)signal(SIGCHLD, SIG_DFL);
    for_children([](pid_t child) {
        char bytes[sizeof child];
        std::memcpy(bytes, &child, sizeof child);
        inherited.append(std::string_view(bytes, sizeof bytes));
    });
    const sigset_t set = handled();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal_fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signal_fd < 0) {
        // Blocked and never read, a TERM would be lost: without the
        // descriptor, the signals keep their default action.
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
    }
    (void)signal(SIGPIPE, SIG_IGN);
    (void)signal(SIGXFSZ, SIG_IGN);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

int caught()
{
    if (signal_fd >= 0) {
        read_signals();
    }
    return taken;
}

bool say(std::string_view text)
{
    // Once a reader has stalled, nothing more waits for it.
    static bool stalled = false;
    const std::int64_t until = now(CLOCK_MONOTONIC) + (stalled ? 0 : 1000000000);
    while (!text.empty()) {
        if (taken != 0) {
            return false;
        }
        pollfd fds[2] = {{2, POLLOUT, 0}, {signal_fd, POLLIN, 0}};
        const std::int64_t at = now(CLOCK_MONOTONIC);
        const std::int64_t left = until > at ? until - at : 0;
        const timespec wait{static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        const int ready = ppoll(fds, signal_fd >= 0 ? 2 : 1, &wait, nullptr);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (signal_fd >= 0) {
            read_signals();
        }
        if ((fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
            if (left == 0) {
                stalled = true;
                return false;
            }
            continue;
        }
        // At most PIPE_BUF: once a pipe says it has room, that much goes
        // without blocking.
        const ssize_t n = write(2, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int wait_for_signal(std::int64_t ns)
{
    if (caught() == 0 && signal_fd >= 0) {
        pollfd wake{signal_fd, POLLIN, 0};
        const timespec pause{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        ppoll(&wake, 1, &pause, nullptr);
        read_signals();
    }
    return taken;
}

void end_by(int number)
{
    (void)signal(number, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, number);
    (void)raise(number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    _exit(128 + number);
}

bool run(const Run &run, Result &result)
{
    result = Result{};
    if (caught() != 0) {
        result.signal = taken;
        return true;
    }
    Pipe output;
    Pipe errors;
    if (!open_pipe(output) || !open_pipe(errors)) {
        const int error = errno;
        close_fd(output.read), close_fd(output.write), close_fd(errors.read), close_fd(errors.write);
        errno = error;
        return false;
    }
    const pid_t parent = getpid();
    const std::int64_t started = now(CLOCK_MONOTONIC);
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close_fd(output.read), close_fd(output.write), close_fd(errors.read), close_fd(errors.write);
        errno = error;
        return false;
    }
    if (pid == 0) {
        child(run, parent, output, errors);
    }
    close_fd(output.write);
    close_fd(errors.write);

    // Both the program and the group it heads: one not yet in a group of its
    // own is still ended. Until it is reaped, neither id can be another's.
    const auto end = [pid](int signal) {
        kill(-pid, signal);
        kill(pid, signal);
    };
    std::int64_t deadline = started + run.limit_ns;
    bool ended = false;
    std::int64_t drain_until = 0;
    char buffer[4096];
    std::size_t passed = 0;
    for (;;) {
        // Looked at before each wait, not only after one: say() reads the
        // signal descriptor while it forwards stderr, and the SIGCHLD it
        // takes would otherwise wake no one until the limit.
        if (!ended) {
            siginfo_t info{};
            // Looked at, not reaped: its group is killed while its id is still its own.
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                result.duration_ns = now(CLOCK_MONOTONIC) - started;
                result.finished_ns = now(CLOCK_REALTIME);
                result.status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
                result.killed_by = info.si_code == CLD_EXITED ? 0 : info.si_status;
                end(SIGKILL);
                waitpid(pid, nullptr, 0);
                ended = true;
                drain_until = now(CLOCK_MONOTONIC) + run.grace_ns;
                end_children(drain_until);
            }
        }
        const std::int64_t at = now(CLOCK_MONOTONIC);
        if (!ended && at >= deadline) {
            if (!result.timed_out) {
                result.timed_out = true;
                end(SIGTERM);
                deadline = at + run.grace_ns;
            } else {
                end(SIGKILL);
                deadline = INT64_MAX;
            }
        }
        if (ended && ((output.read < 0 && errors.read < 0) || at >= drain_until)) {
            break;
        }
        pollfd fds[3] = {{signal_fd, POLLIN, 0}, {output.read, POLLIN, 0}, {errors.read, POLLIN, 0}};
        const std::int64_t until = ended ? drain_until : deadline;
        timespec wait{};
        timespec *timeout = nullptr;
        if (until != INT64_MAX) {
            const std::int64_t left = until > at ? until - at : 0;
            wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
            timeout = &wait;
        }
        // A signal say() read while it forwarded stderr is acted on now.
        if (taken != 0) {
            wait = {0, 0};
            timeout = &wait;
        }
        // Without a signal descriptor no SIGCHLD wakes the loop: it looks
        // every 10 ms.
        if (signal_fd < 0 && !ended && (timeout == nullptr || wait.tv_sec > 0 || wait.tv_nsec > 10000000)) {
            wait = {0, 10000000};
            timeout = &wait;
        }
        if (ppoll(fds, 3, timeout, nullptr) < 0 && errno != EINTR) {
            break;
        }
        read_signals();
        if (taken != 0 && !ended) {
            // Ours to answer: the program goes at once, and what it started.
            result.signal = taken;
            end(SIGKILL);
            waitpid(pid, nullptr, 0);
            end_children(now(CLOCK_MONOTONIC) + run.grace_ns);
            break;
        }
        drain(output.read, buffer, sizeof buffer, [&](const char *data, std::size_t size) {
            if (result.output.size() < run.output_kept) {
                result.output.append(std::string_view(data, std::min(size, run.output_kept - result.output.size())));
            }
            result.output_size += size;
        });
        drain(errors.read, buffer, sizeof buffer, [&](const char *data, std::size_t size) {
            const std::size_t used = run.errors == Errors::keep ? result.errors.size() : passed;
            const std::size_t kept = std::min(size, run.errors_kept > used ? run.errors_kept - used : 0);
            if (run.errors == Errors::keep) {
                result.errors.append(std::string_view(data, kept));
            } else {
                (void)say(std::string_view(data, kept));
                passed += kept;
            }
            result.errors_dropped += size - kept;
        });
    }
    close_fd(output.read);
    close_fd(errors.read);
    if (result.timed_out && result.signal == 0) {
        result.status = 124;
    }
    return true;
}

Run probe_run(const char *const *argv, const char *seconds, std::int64_t grace_ns, Errors errors,
              std::size_t errors_kept, const char *name)
{
    Run run;
    run.argv = argv;
    // 1 to 6 digits: within range.
    run.limit_ns = std::strtoll(seconds, nullptr, 10) * 1000000000;
    run.grace_ns = grace_ns;
    run.errors = errors;
    run.errors_kept = errors_kept;
    run.name = name;
    return run;
}

bool seconds_ok(const char *text)
{
    const std::size_t length = std::strlen(text);
    if (length < 1 || length > 6 || text[0] < '1' || text[0] > '9') {
        return false;
    }
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<int> canonical_int(std::string_view output, std::size_t size)
{
    if (size < 1 || size > 11 || output.size() != size) {
        return std::nullopt;
    }
    const bool negative = output[0] == '-';
    std::string_view digits = output;
    if (negative) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 10 || (digits[0] == '0' && (digits.size() > 1 || negative))) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (negative) {
        value = -value;
    }
    if (value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int>(value);
}

Text seconds(std::int64_t ns, int digits)
{
    std::int64_t unit = 1;
    for (int i = digits; i < 9; ++i) {
        unit *= 10;
    }
    std::int64_t scale = 1;
    for (int i = 0; i < digits; ++i) {
        scale *= 10;
    }
    const bool negative = ns < 0;
    const std::int64_t magnitude = negative ? -ns : ns;
    const std::int64_t rounded = (magnitude + unit / 2) / unit;
    char text[48];
    if (digits == 0) {
        (void)std::snprintf(text, sizeof text, "%s%lld", negative ? "-" : "", static_cast<long long>(rounded));
    } else {
        (void)std::snprintf(text, sizeof text, "%s%lld.%0*lld", negative ? "-" : "",
                      static_cast<long long>(rounded / scale), digits, static_cast<long long>(rounded % scale));
    }
    return Text(std::string_view(text));
}

std::int64_t monotonic_ns()
{
    return now(CLOCK_MONOTONIC);
}

}  // namespace runner
