/*
 * Starts a child process with posix_spawn, collects its output and wait status, and returns both
 * as an Outcome. Each stream first gets a pipe if its sink needs one, then adds its spawn file
 * action. After the spawn, this process closes its write ends so that reading can reach end of
 * file. Pipes are drained before the child is waited for, while file sinks are read back only
 * after it has ended. A failed spawn, poll or wait throws, but a child that exits badly is an
 * ordinary result.
 */
#include "run.hpp"

#include <fcntl.h>
#include <sys/poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace probe_test {

namespace {

// The default argument reads errno at the call site, so call this straight after the failing call.
// posix_spawn returns its error instead, which is why that caller passes one explicitly.
[[noreturn]] void fail(const char *what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

// The pointers borrow from the given strings, so that vector must stay alive and unchanged until
// the spawn is done. The closing null marks the end of the array, as argv and envp require.
std::vector<char *> c_strings(const std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    pointers.reserve(strings.size() + 1);
    for (const std::string &s : strings)
        pointers.push_back(const_cast<char *>(s.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Reads both pipes together so that neither can fill up and stall the child.
void drain(int out_fd, std::string &out, int err_fd, std::string &err)
{
    // poll skips negative descriptors and reports no events for them, so a stream without a pipe
    // can be passed as -1.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *const sinks[2] = {&out, &err};
    int open_count = (out_fd >= 0 ? 1 : 0) + (err_fd >= 0 ? 1 : 0);
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            // Any event counts, not just POLLIN: a hangup with no data left must still reach read,
            // whose 0 then retires the stream.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file or a real error retires the stream, and -1 keeps poll from looking
                // at it again. An interrupted read leaves it open for the next round.
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

bool Outcome::exited_zero() const
{
    return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::string Outcome::status_text() const
{
    // The exit code and the signal number are meaningful only after their matching test. On Linux
    // a raw status of 256 gives "exit 1", and 6 gives "signal 6".
    if (WIFEXITED(wait_status))
        return "exit " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status))
        return "signal " + std::to_string(WTERMSIG(wait_status));
    return "wait status " + std::to_string(wait_status);
}

namespace {

// One of the child's output streams: the pipe this process reads, if any, and
// what the child's descriptor is made into.
struct Stream {
    int fd;  // STDOUT_FILENO or STDERR_FILENO
    Sink sink;
    // Borrowed from the Options given to run, which must outlive this object.
    const std::string &file;
    int pipe_ends[2] = {-1, -1};

    void prepare()
    {
        if (sink != Sink::pipe && sink != Sink::reader_gone)
            return;
        // Close-on-exec keeps these descriptors out of children that other threads spawn at the
        // same time. A stray copy of the write end would delay end of file until that other child
        // ended. The dup2 made in the child clears the flag on its copy.
        if (pipe2(pipe_ends, O_CLOEXEC) != 0)
            fail("pipe2");
        if (sink == Sink::reader_gone) {
            // With no reader left, the child's writes raise SIGPIPE or fail with EPIPE. The -1
            // tells drain there is nothing to read.
            close(pipe_ends[0]);
            pipe_ends[0] = -1;
        }
    }

    // Only records the action; it is carried out in the child during posix_spawn, so a file sink
    // is opened there and not here.
    void add_to(posix_spawn_file_actions_t &actions) const
    {
        switch (sink) {
        case Sink::pipe:
        case Sink::reader_gone:
            posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], fd);
            break;
        case Sink::file:
            posix_spawn_file_actions_addopen(&actions, fd, file.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            break;
        case Sink::dev_full:
            posix_spawn_file_actions_addopen(&actions, fd, "/dev/full", O_WRONLY, 0);
            break;
        case Sink::closed:
            posix_spawn_file_actions_addclose(&actions, fd);
            break;
        }
    }

    // The child has its copy now.
    void close_write_end()
    {
        // While this process holds a write end, drain would never see end of file.
        if (pipe_ends[1] >= 0)
            close(pipe_ends[1]);
        pipe_ends[1] = -1;
    }
};

}  // namespace

Outcome run(const std::vector<std::string> &argv, const Options &options)
{
    Stream out{STDOUT_FILENO, options.out, options.out_file};
    Stream err{STDERR_FILENO, options.err, options.err_file};
    out.prepare();
    err.prepare();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    out.add_to(actions);
    err.add_to(actions);

    // A caller's shell starts programs with every signal at its default and
    // none blocked, whatever this test process inherited; so does the child.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // glibc declares sigset_t in a bits/ header meant to be reached through <signal.h>.
    sigset_t all;   // NOLINT(misc-include-cleaner)
    sigset_t none;  // NOLINT(misc-include-cleaner)
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Without these flags posix_spawn ignores the two signal sets above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> command;
    // prlimit sets the limits and then executes the command in its own process, so the pid and
    // wait status are still the target's. For example: /usr/bin/prlimit --fsize=0 -- PROGRAM.
    if (!options.limits.empty()) {
        command.emplace_back("/usr/bin/prlimit");
        command.insert(command.end(), options.limits.begin(), options.limits.end());
        command.emplace_back("--");
    }
    command.insert(command.end(), argv.begin(), argv.end());
    std::vector<char *> child_argv = c_strings(command);
    std::vector<char *> child_env = c_strings(options.env);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first word must be a path to the executable.
    const int spawn_error = posix_spawn(&pid, command.at(0).c_str(), &actions, &attributes,
                                        child_argv.data(), child_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    out.close_write_end();
    err.close_write_end();
    if (spawn_error != 0)
        fail("posix_spawn", spawn_error);

    Outcome outcome;
    // Drain before waiting: a child that fills a pipe blocks until someone reads it, and would
    // never exit.
    drain(out.pipe_ends[0], outcome.out, err.pipe_ends[0], outcome.err);
    while (waitpid(pid, &outcome.wait_status, 0) < 0) {
        if (errno != EINTR)
            fail("waitpid");
    }
    if (options.out == Sink::file)
        outcome.out = read_file(options.out_file);
    if (options.err == Sink::file)
        outcome.err = read_file(options.err_file);
    return outcome;
}

std::vector<std::string> target_command(const std::string &program)
{
    // Splitting on whitespace means no emulator word can itself contain a space. "emu -L /root"
    // becomes three words followed by the program; a blank setting leaves the program alone.
    std::vector<std::string> command;
    std::istringstream words(CEPHFS_TARGET_EMULATOR);
    for (std::string word; words >> word;)
        command.push_back(word);
    command.push_back(program);
    return command;
}

bool emulated()
{
    return std::string_view(CEPHFS_TARGET_EMULATOR).find_first_not_of(' ') != std::string_view::npos;
}

std::vector<std::string> clean_env()
{
    return {"PATH=/usr/bin:/bin"};
}

ScratchDir::ScratchDir()
{
    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces the six X characters in place, so path_ then holds the real name.
    path_ = std::string(base != nullptr ? base : "/tmp") + "/cephfs-probe-test.XXXXXX";
    if (mkdtemp(path_.data()) == nullptr)
        fail("mkdtemp");
}

ScratchDir::~ScratchDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path)
{
    const std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

}  // namespace probe_test
