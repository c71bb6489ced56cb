#!/usr/bin/python3
"""Every system call the collector and the check make, failed once and
signalled once, by Debian's strace: each run must end within its time limit
and grace, leave a whole file or none and nothing running, and the check must
print at most one line, whose state is its exit status.

    tests/inject.py COLLECTOR CHECK PROBE [--full] [--record FILE]

The collector is run with a previous file, as the timer runs it; --full also
runs it without one, when it asks the loader and dpkg.

The calls are each program's own (strace -c without -f: the probe's are the
library's). A case that strace cannot run here is skipped (exit 77)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# The errno each call fails with: what a real host can give it.
ERRNO = {"mmap": "ENOMEM", "brk": "ENOMEM", "mprotect": "ENOMEM", "clone": "EAGAIN", "clone3": "EAGAIN",
         "pipe2": "EMFILE", "openat": "EACCES", "write": "ENOSPC", "flock": "ENOLCK", "ppoll": "EINTR",
         "signalfd4": "ENOMEM", "renameat": "EXDEV", "renameat2": "EXDEV", "fchmod": "EPERM",
         "unlinkat": "EBUSY", "kill": "EPERM", "prctl": "EINVAL", "execve": "ENOEXEC"}
LIMIT = 2
STATES = ["OK", "WARNING", "CRITICAL", "UNKNOWN"]


def calls(argv, env):
    """The calls ARGV makes itself once its main has begun (strace without -f:
    the probe's are the library's), each with the number of the first such
    call among all of its kind: what fails before main is the loader's or the
    C library's start-up, not ours. fcntl(0, F_GETFD) is the runner's first
    call in main."""
    with tempfile.NamedTemporaryFile("r", errors="replace") as trace:
        subprocess.run(["strace", "-o", trace.name] + argv, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60, check=False)
        seen = {}
        first = {}
        in_main = False
        for line in trace:
            m = re.match(r"([a-z_0-9]+)\(", line)
            if not m:
                continue
            name = m.group(1)
            in_main = in_main or line.startswith("fcntl(0, F_GETFD")
            seen[name] = seen.get(name, 0) + 1
            # Leaving cannot fail, and a failed exit_group would run on.
            if in_main and name not in first and name not in ("exit_group", "exit"):
                first[name] = seen[name]
        return dict(sorted(first.items()))


def left_running(mark):
    pids = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"MARK={mark}".encode() in f.read().split(b"\0"):
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def run(argv, injects, env, bound, mark):
    """ARGV under strace with INJECTS; what it printed and how it ended."""
    started = time.monotonic()
    env = dict(env, MARK=mark)
    trace = tempfile.NamedTemporaryFile("r", errors="replace")
    # fcntl(0, F_GETFD) is the runner's first call in main: what fails
    # before it is the loader's or the C library's start-up, not ours.
    options = ["-e", "trace=" + ",".join(["fcntl"] + [i.split(":")[0] for i in injects])]
    for inject in injects:
        options += ["-e", "inject=" + inject]
    proc = subprocess.Popen(["strace", "-o", trace.name] + options + argv, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=bound)
        hung = False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        hung = True
    took = time.monotonic() - started
    code = proc.returncode
    ended = f"signal {signal.Signals(-code).name}" if code < 0 else f"exit {code}"
    # What the run started ends with it: KILL comes at once, each dies when
    # next scheduled.
    deadline = time.monotonic() + 5
    while left_running(mark) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = left_running(mark)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    lines = trace.read().splitlines()
    trace.close()
    fired = next((i for i, line in enumerate(lines) if "(INJECTED" in line or line.startswith("--- SIGTERM")), None)
    main = next((i for i, line in enumerate(lines) if line.startswith("fcntl(0, F_GETFD")), len(lines))
    where = "not reached" if fired is None else "start-up" if fired < main else "ours"
    return {"out": out.decode(errors="replace"), "err": err.decode(errors="replace"), "ended": ended,
            "hung": hung, "took": took, "left": left, "where": where}


def first_line(text):
    line = text.strip().split("\n")[0] if text.strip() else ""
    return line if len(line) <= 90 else line[:87] + "..."


def judge_collector(r, directory, promtool):
    problems = []
    names = sorted(os.listdir(directory))
    if any(n != "cephfs_probe.prom" for n in names):
        problems.append("left " + " ".join(names))
    if "cephfs_probe.prom" in names and promtool:
        with open(os.path.join(directory, "cephfs_probe.prom"), "rb") as f:
            checked = subprocess.run([promtool, "check", "metrics"], stdin=f, capture_output=True, check=False)
        # promtool's lint says more than a validity verdict: only an error
        # to parse is a broken file.
        if b"error while linting" in checked.stderr or b"text format parsing error" in checked.stderr:
            problems.append("a file promtool cannot parse")
    said = first_line(r["err"])
    state = "file" if "cephfs_probe.prom" in names else "no file"
    return problems, f"{r['ended']}, {state}" + (f": {said}" if said else "")


def judge_check(r, call, kind):
    problems = []
    lines = r["out"].splitlines()
    if not lines and call == "write" and kind == "fails" and r["ended"] in ("exit 0", "exit 1", "exit 2", "exit 3"):
        # The line could not be written; the exit status is still the
        # state's, as with a reader gone.
        return problems, f"{r['ended']}, no line: the write failed"
    if len(lines) > 1:
        problems.append(f"{len(lines)} lines")
    code = int(r["ended"].split()[1]) if r["ended"].startswith("exit") else None
    if lines:
        m = re.match(r"CEPHFS CLIENT (OK|WARNING|CRITICAL|UNKNOWN) - ", lines[0])
        if not m:
            problems.append("not a state's line")
        elif code is not None and STATES[code if code <= 3 else 3] != m.group(1):
            problems.append(f"{r['ended']} with {m.group(1)}")
        elif code is not None and code > 3:
            problems.append(f"{r['ended']}")
    elif code is not None and code < 127:
        # The loader's own failures, before the check's code runs, print
        # nothing and exit 127; anything else must say its state.
        problems.append(f"{r['ended']} and no line")
    return problems, f"{r['ended']}" + (f": {first_line(r['out'])}" if lines else
                                         (f", no line: {first_line(r['err'])}" if r["err"].strip() else ", no line"))


def main():
    args = sys.argv[1:]
    record = None
    if "--record" in args:
        at = args.index("--record")
        record = args[at + 1]
        del args[at:at + 2]
    full = "--full" in args
    if full:
        args.remove("--full")
    collector, check, probe = args
    if shutil.which("strace") is None or subprocess.run(["strace", "-o", "/dev/null", "true"],
                                                         capture_output=True, check=False).returncode != 0:
        print("inject: skipped: strace cannot trace here")
        return 77
    promtool = shutil.which("promtool")
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LC_ALL": "C"}
    rows = []
    failures = 0
    with tempfile.TemporaryDirectory() as scratch:
        directory = os.path.join(scratch, "textfile")
        programs = [
            ("collector", [collector, "-d", directory, "-p", probe, "-t", str(LIMIT)], 5),
            ("check", [check, "-p", probe, "-t", str(LIMIT)], 1),
        ]
        os.mkdir(directory)
        cases = []
        for name, argv, grace in programs:
            # The collector with no previous file (it asks the loader and
            # dpkg) and with one (it asks nothing).
            for before in (((False, True) if full else (True,)) if name == "collector" else (False,)):
                if before:
                    subprocess.run(argv, env=env, capture_output=True, check=False, timeout=60)
                else:
                    shutil.rmtree(directory)
                    os.mkdir(directory)
                for call, when in calls(argv, env).items():
                    for kind in ("fails", "TERM"):
                        cases.append((name, argv, grace, before, call, kind, when))
        # Two at once: with no signal descriptor, a later TERM must still
        # end the run.
        cases.append(("collector", programs[0][1], 5, True, "signalfd4", "fails, then TERM at the rename", 1))
        cases.append(("check", programs[1][1], 1, False, "signalfd4", "fails, then TERM at the probe's wait", 1))
        for name, argv, grace, before, call, kind, when in cases:
            bound = LIMIT + grace + 10
            errno = ERRNO.get(call, "EIO")
            if kind == "fails":
                injects = [f"{call}:error={errno}:when={when}"]
            elif kind == "TERM":
                injects = [f"{call}:signal=TERM:when={when}"]
            else:
                then = "renameat" if name == "collector" else "waitid"
                injects = [f"{call}:error={errno}:when={when}", f"{then}:signal=TERM:when=1"]
            mark = f"inject-{os.getpid()}-{name}-{call}-{kind.split()[0]}"
            if name == "collector":
                shutil.rmtree(directory)
                os.mkdir(directory)
                if before:
                    # A whole previous file, as a host has between runs.
                    subprocess.run(argv, env=env, capture_output=True, check=False, timeout=60)
            r = run(argv, injects, env, bound, mark)
            if r["where"] == "not reached":
                continue
            if name == "collector":
                problems, said = judge_collector(r, directory, promtool)
            else:
                problems, said = judge_check(r, call, kind)
            if r["hung"]:
                problems.append(f"still running after {bound} s")
            if r["left"]:
                problems.append(f"left running: {r['left']}")
            if kind != "fails" and r["ended"] == "exit 0" and name == "collector":
                problems.append("the TERM was lost")
            if kind.startswith("fails, then") and not r["ended"] == "signal SIGTERM":
                problems.append("the TERM was lost")
            verdict = "; ".join(problems) or "pass"
            failures += bool(problems)
            label = {"fails": f"{errno} once", "TERM": "TERM there"}.get(kind, f"{errno} once, {kind[7:]}")
            who = name + (", with a previous file" if before else "")
            rows.append((who, f"{call} (call {when})", label, said, f"{r['took']:.2f}", verdict))
            print(f"{who:32} {call:16} {when:3} {label:14} {r['took']:5.2f} s  {verdict:6}  {said}", flush=True)
    print(f"{len(rows)} runs, {failures} failed")
    if record:
        here = os.path.dirname(os.path.abspath(__file__))
        commit = subprocess.run(["git", "-C", here, "describe", "--always", "--dirty"], capture_output=True,
                                text=True, check=False).stdout.strip() or "unknown"
        strace = subprocess.run(["strace", "-V"], capture_output=True, text=True, check=False).stdout.split("\n")[0]
        with open(record, "w", encoding="utf-8") as f:
            f.write("# Every system call of the collector and the check, failed once and signalled once\n\n"
                    f"Made by `tests/inject.py COLLECTOR CHECK PROBE{' --full' if full else ''} --record {record}` "
                    "(the installed programs of "
                    f"`./build.sh test`) on {time.strftime('%Y-%m-%d', time.gmtime())} at commit {commit}, with "
                    f"{strace}, kernel {os.uname().release}. Each program's own calls after main, each at its "
                    "first call there (`--inject=CALL:error=ERRNO:when=N`, `--inject=CALL:signal=TERM:when=N`), "
                    f"with `-t {LIMIT}`; a run passes when it ended within its limit, grace and 10 s, left no "
                    "temporary file and no file promtool cannot parse, left nothing running, and (the check) "
                    "printed at most one line, whose state is its exit status. "
                    f"{len(rows)} runs, {failures} failed.\n\n")
            f.write("| program | call | made to | what it did | seconds | verdict |\n"
                    "|---|---|---|---|---:|---|\n")
            for row in rows:
                f.write("| " + " | ".join(c.replace("|", "\\|") for c in row) + " |\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
