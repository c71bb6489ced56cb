// One run of a program, for the textfile collector and the check alike: in a
// process group of its own, with a deadline on the monotonic clock, its output
// read through pipes with a bound, and the caller's signals read in the same
// loop, so that no signal falls between two steps.
#pragma once

#include "text.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace runner {

// Blocks the signals that end a run (HUP, INT, TERM, QUIT, USR1, USR2, ALRM)
// and SIGCHLD, and ignores SIGPIPE and SIGXFSZ, so that a write that cannot
// land fails with an error. SIGCHLD goes back to its default, which the
// runner needs to see its program end; one of the others that the caller set
// to be ignored stays ignored, as nohup means it. The children this process
// already has, the caller's from before it exec'd us, are never ended. Opens
// /dev/null on any of fds 0 to 2 that is closed, so that no file of ours
// takes their place. Call first in main.
void start();

// The signal that has arrived since start(), if one has; 0 if none. Once one
// is taken, the same one is returned.
int caught();

// Waits up to NS for a signal of those start() blocks; the one taken, or 0.
int wait_for_signal(std::int64_t ns);

// Ends this process by SIGNAL, as its default action does, so that the caller
// (systemd, a shell) sees that signal; called once everything is cleaned up.
[[noreturn]] void end_by(int signal);

// What to do with the program's stderr.
enum class Errors : std::uint8_t {
    pass,  // on to ours, at most `errors_kept` bytes
    keep,  // kept in Result::errors, at most `errors_kept` bytes
};

struct Run {
    const char *const *argv = nullptr;  // argv[0] is the program, looked up in PATH without a slash;
                                        // run by execve only, never by /bin/sh: a file the kernel
                                        // cannot run is 126, one not found 127
    std::size_t output_kept = 12;    // bytes of stdout kept; the rest is read and dropped
    std::int64_t limit_ns = 0;       // TERM after this long
    std::int64_t grace_ns = 0;       // then KILL after this long more
    Errors errors = Errors::pass;
    std::size_t errors_kept = 0;
    const char *name = nullptr;      // ours, for what we say on stderr
};

struct Result {
    int status = 0;          // exit status, 128+N when signal N ended it
    int killed_by = 0;       // N when signal N ended it: an exit status above 128 is not
    bool timed_out = false;  // the runner ended it at its limit
    int signal = 0;          // a signal to us ended the run early
    Text output;             // the first bytes of stdout, at most Run::output_kept
    std::size_t output_size = 0;  // all the bytes it wrote to stdout
    Text errors;             // with Errors::keep
    std::size_t errors_dropped = 0;
    std::int64_t duration_ns = 0;  // on CLOCK_MONOTONIC
    std::int64_t finished_ns = 0;  // CLOCK_REALTIME, since the epoch
};

// The run of the probe that both programs make: ARGV (which must outlive
// the Run), a time limit of SECONDS (which seconds_ok() has read), then
// TERM, and KILL GRACE_NS later; its stderr as ERRORS says, at most
// ERRORS_KEPT bytes; NAME for what we say.
Run probe_run(const char *const *argv, const char *seconds, std::int64_t grace_ns, Errors errors,
              std::size_t errors_kept, const char *name);

// Runs RUN.argv once, into RESULT. Whatever it started ends with it, also
// what left its process group. If this process dies, even by KILL, the
// program gets KILL. False only when the run could not be set up (errno says
// why).
bool run(const Run &run, Result &result);

// The libcephfs.so.2 the loader gives a probe, found as the loader's list
// mode (`ld.so --list`, which runs none of the probe) names it, and the
// package that owns that file, as dpkg-query says.
struct Library {
    Text named;    // as the loader names it; empty when it finds none
    Text path;     // the file itself, with no symbolic link
    Text package;  // its owner, empty when no package owns it
    Text version;  // the owner's version
    bool answered = true;  // false when a helper gave no whole answer
};
// Told of each helper once it has run: its program, and why it gave no
// answer (it could not start, ran out of time, exited with a status that is
// no answer, said too much), or nothing when it answered.
using Asked = void (*)(const char *helper, std::string_view why);
// Asks the loader and dpkg-query about PROBE's libcephfs.so.2, each helper
// ended LIMIT_NS after it starts (then KILL GRACE_NS later), or, with a
// DEADLINE_NS on CLOCK_MONOTONIC, at that moment, after which none starts.
Library find_library(const char *probe, std::int64_t limit_ns, std::int64_t grace_ns, std::int64_t deadline_ns,
                     const char *name, Asked asked);

// Now on CLOCK_MONOTONIC, the clock every limit and deadline here is on.
std::int64_t monotonic_ns();

// Whether TEXT is a time limit a run takes: a whole number of seconds from 1
// to 999999.
bool seconds_ok(const char *text);

// Writes TEXT to stderr within a bound: what a reader that has stalled (a
// journal that does not read) cannot take within 1 s is dropped, and from
// then on all that does not go at once; a signal of those start() blocks
// stops it. False when not all of it went.
bool say(std::string_view text);

// Writes all of DATA to FD, through EINTR and short writes; false, with
// errno, when a write fails.
bool write_all(int fd, std::string_view data);

// The canonical int in OUTPUT, as the probe prints its result: at most 11
// bytes, an optional minus, digits, no leading zero, no "-0", within int.
std::optional<int> canonical_int(std::string_view output, std::size_t size);

// Seconds to the microsecond (or fewer digits), with a decimal point in any
// locale: "0.012345".
Text seconds(std::int64_t ns, int digits);

}  // namespace runner
