// The runner on its own, with shell scripts as the programs it runs: what it
// reads, how it ends a run, and what it leaves. Built for every architecture,
// so a cross build runs it under the emulator too.

#include "runner.hpp"
#include "text.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ios>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

// Nanoseconds in a millisecond, since Run takes its times in nanoseconds: 200 * ms is 200000000.
constexpr std::int64_t ms = 1000000;

// A script in a file of its own, run by the runner as the probe is.
class Script {
public:
    explicit Script(const std::string &body)
    {
        // An array and not a literal, because mkstemp writes the name it picks over the X's; path_
        // is copied only after that.
        char name[] = "/tmp/runner-test.XXXXXX";
        const int fd = mkstemp(name);
        path_ = name;
        const std::string text = "#!/bin/sh\n" + body + "\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // mkstemp creates the file without execute permission, and execvp needs it.
        fchmod(fd, 0755);
        // Closed before the run: the kernel refuses to execute a file that is still open for
        // writing.
        close(fd);
    }
    ~Script() { unlink(path_.c_str()); }
    // A copy would hold the same path, and the first of the two to go would unlink the other's
    // file.
    Script(const Script &) = delete;
    Script &operator=(const Script &) = delete;
    [[nodiscard]] const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

runner::Result run_argv(const char *const *argv, std::int64_t limit_ns = 10000 * ms,
                        std::int64_t grace_ns = 1000 * ms, std::size_t errors_kept = 64)
{
    runner::Run run;
    run.argv = argv;
    run.limit_ns = limit_ns;
    run.grace_ns = grace_ns;
    run.errors = runner::Errors::keep;
    run.errors_kept = errors_kept;
    run.name = "runner_test";
    runner::Result result;
    EXPECT_TRUE(runner::run(run, result));
    return result;
}

runner::Result run(const Script &script, std::int64_t limit_ns = 10000 * ms, std::int64_t grace_ns = 1000 * ms)
{
    const char *const argv[] = {script.path(), nullptr};
    return run_argv(argv, limit_ns, grace_ns);
}

// Whether any process holds MARK=mark in its environment, as the tests'
// scripts mark what they start.
bool marked_left(const std::string &mark)
{
    const std::string wanted = "MARK=" + mark;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Only the names made of digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process that has ended since the listing, or that may not be read, gives no variables
        // and is passed over.
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        std::string variable;
        while (std::getline(environ, variable, '\0')) {
            if (variable == wanted) {
                return true;
            }
        }
    }
    return false;
}

// The size is given apart from the text because a case may hold a NUL, as "0\0" with 2 does, where
// strlen would say 1. An empty number means the text must be refused.
struct Case {
    const char *output;
    std::size_t size;
    std::optional<int> number;
};
class CanonicalInt : public ::testing::TestWithParam<Case> {};

TEST_P(CanonicalInt, OnlyTheCanonicalFormIsANumber)
{
    const Case &c = GetParam();
    EXPECT_EQ(runner::canonical_int(std::string_view(c.output, c.size), c.size), c.number) << c.output;
}
// The least int is written as -2147483647 - 1 because 2147483648 does not fit in an int before the
// minus applies. "12345678901" passes the limit of 11 bytes and fails on its 11 digits; with a
// minus it is 12 bytes and fails at once.
INSTANTIATE_TEST_SUITE_P(Answers, CanonicalInt,
                         ::testing::Values(Case{"0", 1, 0}, Case{"-12", 3, -12}, Case{"2147483647", 10, 2147483647},
                                           Case{"-2147483648", 11, -2147483647 - 1}, Case{"2147483648", 10, {}},
                                           Case{"-0", 2, {}}, Case{"00", 2, {}}, Case{"+1", 2, {}}, Case{"", 0, {}},
                                           Case{"-", 1, {}}, Case{"1 ", 2, {}}, Case{"0\n", 2, {}},
                                           Case{"0\0", 2, {}}, Case{"12345678901", 11, {}},
                                           Case{"-12345678901", 12, {}}));

TEST(Seconds, RoundToTheDigitsAsked)
{
    // Six digits make the unit 1000 ns: (12345678 + 500) / 1000 is 12346, padded to six places.
    EXPECT_EQ(std::string(runner::seconds(12345678, 6).view()), "0.012346");
    // Rounding comes before the split at the point, so it carries into the seconds: 2000
    // thousandths give 2 and 000.
    EXPECT_EQ(std::string(runner::seconds(1999999999, 3).view()), "2.000");
    EXPECT_EQ(std::string(runner::seconds(0, 6).view()), "0.000000");
    EXPECT_EQ(std::string(runner::seconds(1798194699574000000, 3).view()), "1798194699.574");
}

TEST(Run, ReadsTheExitStatusAndTheFirstBytes)
{
    const Script script("printf 0123456789abcdefgh; printf 'oops\\nsecond' >&2; exit 3");
    const auto result = run(script);
    EXPECT_EQ(result.status, 3);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(std::string(result.output.view()), "0123456789ab");
    EXPECT_EQ(result.output_size, 18U);
    EXPECT_EQ(std::string(result.errors.view()), "oops\nsecond");
    EXPECT_GT(result.duration_ns, 0);
}

TEST(Run, ASignalIs128PlusItsNumber)
{
    const Script script("kill -ABRT $$");
    const auto result = run(script);
    EXPECT_EQ(result.status, 128 + SIGABRT);
    EXPECT_EQ(result.killed_by, SIGABRT);
    const Script exits("exit 134");
    const auto own = run(exits);
    EXPECT_EQ(own.status, 134);
    EXPECT_EQ(own.killed_by, 0) << "an exit status above 128 is no signal";
}

TEST(Run, MegabytesOnBothPipesAreDrainedAndBounded)
{
    // Far more than a pipe holds by default, so the script would block if either pipe were left
    // unread. The last x reaches stdout only after all of stderr is written, hence 3000001.
    const Script script("head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; printf x");
    const auto result = run(script);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output_size, 3000001U);
    EXPECT_EQ(result.errors.size(), 64U);
    EXPECT_EQ(result.errors_dropped, 3000000U - 64U);
}

TEST(Run, ATimeOutIsTheRunnersOnly)
{
    // With exec, sleep takes the shell's place and TERM ends it, with no need of KILL.
    const Script hangs("exec sleep 100");
    const auto started = std::chrono::steady_clock::now();
    const auto ended = run(hangs, 200 * ms);
    EXPECT_TRUE(ended.timed_out);
    EXPECT_EQ(ended.status, 124);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The same status from the program itself: only timed_out tells the two apart.
    const Script exits("exit 124");
    const auto own = run(exits);
    EXPECT_FALSE(own.timed_out);
    EXPECT_EQ(own.status, 124);
}

// The limit is far past the shell's start-up, however loaded the machine:
// a TERM that came before the trap would end it at once and test nothing.
// The script says on stderr that it ignores TERM, so that a start slower
// still fails as that, not as a runner that killed too soon.
TEST(Run, IgnoringTermEndsByKillAfterTheGrace)
{
    const Script stubborn("trap '' TERM; printf ignoring >&2; sleep 100 & sleep 100");
    const auto started = std::chrono::steady_clock::now();
    const auto result = run(stubborn, 3000 * ms, 300 * ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(std::string(result.errors.view()), "ignoring") << "the shell had not set its trap within 3 s";
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.status, 124);
    EXPECT_GE(took, std::chrono::milliseconds(3300));
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(Run, ChildrenInSessionsOfTheirOwnEndWithTheRun)
{
    int subreaper = 0;
    if (prctl(PR_GET_CHILD_SUBREAPER, &subreaper) != 0 || subreaper != 1) {
        GTEST_SKIP() << "no subreaper here (qemu-user does not pass PR_SET_CHILD_SUBREAPER on), so what leaves "
                        "the group comes back to no one";
    }
    // The process id keeps test programs running side by side from finding each other's processes.
    const std::string mark = "runner-test-" + std::to_string(getpid());
    setenv("MARK", mark.c_str(), 1);
    // Three sleeps in two new sessions are left when the script ends, out of reach of a KILL to
    // its group. As orphans they come to this process, where end_children finds them.
    const Script script("setsid sleep 100 & setsid sh -c 'sleep 100 & exec sleep 100' & printf 0");
    const auto result = run(script);
    unsetenv("MARK");
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(marked_left(mark));
}

TEST(Run, AProgramThatCannotRunIs127)
{
    const char *const argv[] = {"/nonexistent/probe", nullptr};
    const auto result = run_argv(argv, 1000 * ms, 100 * ms, 256);
    EXPECT_EQ(result.status, 127);
    EXPECT_NE(std::string(result.errors.view()).find("cannot run /nonexistent/probe"), std::string::npos);
}

// A file the kernel cannot run is not handed to /bin/sh, as execvp would: a
// damaged probe, its first bytes only, or text without a #! line.
TEST(Run, AFileTheKernelCannotRunIs126WithTheReason)
{
    char name[] = "/tmp/runner-test.XXXXXX";
    const int fd = mkstemp(name);
    const std::string text = "exit 0\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    fchmod(fd, 0755);
    close(fd);
    const char *const argv[] = {name, nullptr};
    const auto result = run_argv(argv, 5000 * ms, 100 * ms, 256);
    unlink(name);
    EXPECT_EQ(result.status, 126);
    EXPECT_NE(std::string(result.errors.view()).find("Exec format error"), std::string::npos)
        << std::string(result.errors.view());
}

// A name without a slash is looked up in PATH, as execvp would.
TEST(Run, ANameIsLookedUpInPath)
{
    const char *const argv[] = {"true", nullptr};
    const auto found = run_argv(argv, 5000 * ms, 100 * ms, 256);
    EXPECT_EQ(found.status, 0) << std::string(found.errors.view());
    const char *const missing[] = {"no-such-program-here", nullptr};
    EXPECT_EQ(run_argv(missing, 5000 * ms, 100 * ms, 256).status, 127);
}

// What the caller leaves a program it execs: SIGCHLD ignored (the kernel
// would reap the program unseen), and children of its own, which are not
// the run's to end. Each in a process of its own, which start()s as the
// programs do.
TEST(Run, TheCallersDispositionsAndChildrenChangeNothing)
{
    const pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
        // The caller's child, from before the exec.
        const pid_t theirs = fork();
        if (theirs == 0) {
            // Never outlives the test, whatever ends it.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pause();
            _exit(0);
        }
        (void)signal(SIGCHLD, SIG_IGN);
        runner::start();
        const Script script("exit 3");
        const auto result = run(script, 20000 * ms, 100 * ms);
        int code = 0;
        if (result.status != 3 || result.timed_out) {
            code |= 1;
        }
        if (kill(theirs, 0) != 0) {
            code |= 2;
        }
        kill(theirs, SIGKILL);
        _exit(code);
    }
    // Bounded: a run that never sees its program end waits for ever.
    int status = 0;
    const auto started = std::chrono::steady_clock::now();
    while (waitpid(own, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() - started > std::chrono::seconds(30)) {
            kill(own, SIGKILL);
            waitpid(own, &status, 0);
            FAIL() << "the run had not ended 30 s after a program that exits at once";
        }
        usleep(10000);
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "with SIGCHLD ignored, the run did not see its program end";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the caller's own child was ended";
}

TEST(Text, GrowsAndCuts)
{
    runner::Text text("a");
    for (int i = 0; i < 1000; ++i) {
        text += "bc";
    }
    // One byte and 1000 times two; the number is then appended from offset 2001.
    EXPECT_EQ(text.size(), 2001U);
    text.number(-42);
    EXPECT_EQ(std::string(runner::part(text.view(), 2001)), "-42");
    // A start past the end gives an empty part, and a length past the end is cut to what is there.
    EXPECT_EQ(std::string(runner::part("abc", 5)), "");
    EXPECT_EQ(std::string(runner::part("abc", 1, 100)), "bc");
}

}  // namespace

void runner::out_of_memory()
{
    std::abort();
}

// start() comes before any test: without it a run has no signal descriptor for SIGCHLD to wake,
// and orphans do not come to this process.
int main(int argc, char **argv)
{
    // As the programs do: signals blocked and read by the runner.
    runner::start();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
