#!/usr/bin/python3
"""Start-up benchmark: the probe beside the yardstick, the smallest correct C
program that does its job.

Instructions from callgrind, which counts the same on every run, split by where
they ran; wall time from pairs of runs, the order swapped each pair, so that a
noisy machine's drift falls on both alike and each ratio compares runs made
side by side; peak memory from GNU time.
Beside them: the load floor (what binding the library costs), the probe linked
with the C++ runtime named, and the Python binding a user might reach for
instead. Writes the figures as JSON, for report.py to render.

    bench.py BUILD_DIR FIGURES_DIR    (writes FIGURES_DIR/bench-RELEASE.json)
"""

import datetime
import json
import os
import platform
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import report


def count(name, default, least):
    """A count from the environment, refused below what the figures need."""
    text = os.environ.get(name, str(default))
    if not text.isdigit() or int(text) < least:
        sys.exit(f"bench: {name} must be a whole number of at least {least}, not {text!r}")
    return int(text)


# Quartiles need two pairs at least.
ROUNDS = count("BENCH_ROUNDS", 1000, 2)
# The floor and the binding are context, not targets: fewer pairs do.
SIDE_ROUNDS = count("BENCH_SIDE_ROUNDS", 200, 2)
WARMUP = count("BENCH_WARMUP", 10, 0)
CALLGRIND_RUNS = count("BENCH_CALLGRIND_RUNS", 3, 1)
MEMORY_RUNS = count("BENCH_MEMORY_RUNS", 21, 1)

# Every measured program runs with this environment and nothing the caller
# has: the loader and the library read theirs, and a longer one moves the
# count.
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
# The method the figures come from; the renderer leaves out any other's.
METHOD = 3
# Resamples for the interval of a median ratio, from a fixed seed so that the
# same runs give the same interval.
BOOTSTRAP = 1000

# Debian's interpreter, where Debian's python3-cephfs is installed.
PYTHON = ["/usr/bin/python3", "-c", "import cephfs; cephfs.LibCephFS(auth_id='client.admin')"]


def sh(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def first_line(*argv):
    try:
        return sh(*argv).splitlines()[0].strip()
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "not found"


def package_version(name):
    try:
        return sh("dpkg-query", "-W", "-f=${Version}", name)
    except (OSError, subprocess.CalledProcessError):
        return "not installed"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def needed(binary):
    # readelf translates its labels; the pattern reads the C locale's.
    dynamic = sh("readelf", "-d", binary, env={**os.environ, "LC_ALL": "C"})
    found = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic)
    if not found:
        sys.exit(f"bench: readelf found no library that {binary} needs")
    return found


def printed(name, argv):
    result = subprocess.run(argv, capture_output=True, env=ENV)
    if result.returncode != 0:
        sys.exit(f"bench: {name} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


def group(obj, program):
    """Where an instruction ran, as the split reports it."""
    base = os.path.basename(obj)
    if obj == program:
        return "program"
    if base.startswith("ld-linux"):
        return "loader"
    if base == "libc.so.6":
        return "libc"
    return "library"


def callgrind_split(path, program):
    """Instructions by where they ran, from a callgrind file's own cost lines:
    the loader, the program, libc, and libcephfs with everything else it loads."""
    names, current, split, after_call, total = {}, None, {}, False, None
    with open(path) as f:
        for line in f:
            if line.startswith(("ob=", "cob=")):
                # Object names are compressed: "(3) /path" the first time, "(3)" after.
                field = line.split("=", 1)[1].strip()
                match = re.match(r"\((\d+)\)\s*(.*)", field)
                if match:
                    if match.group(2):
                        names[match.group(1)] = match.group(2)
                    field = names[match.group(1)]
                if line.startswith("ob="):
                    current = field
            elif line.startswith("calls="):
                after_call = True  # the next cost line is the callee's, not this function's
            elif line[:1].isdigit() or line[:1] in "+-*":
                if after_call:
                    after_call = False
                    continue
                key = group(current, program)
                split[key] = split.get(key, 0) + int(line.split()[-1])
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    if total is None or sum(split.values()) != total:
        sys.exit(f"bench: could not account for {path}'s total by object")
    return total, split


def instructions(programs, scratch):
    """Each program's callgrind runs, interleaved: totals, and the split of the first."""
    figures = {name: {"totals": []} for name in programs}
    for run in range(CALLGRIND_RUNS):
        for name, binary in programs.items():
            out = os.path.join(scratch, f"callgrind.{run}")
            subprocess.run(["valgrind", "--tool=callgrind", "--vgdb=no", f"--callgrind-out-file={out}", binary],
                           check=True, capture_output=True, env=ENV)
            total, split = callgrind_split(out, os.path.realpath(binary))
            figures[name]["totals"].append(total)
            figures[name].setdefault("split", split)
    for counts in figures.values():
        counts["median"] = statistics.median_low(counts["totals"])
    return figures


def timed(argv):
    """Wall milliseconds of one run, from just before the spawn to the reaping."""
    start = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, ENV,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    elapsed = time.perf_counter_ns() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {argv[0]} exited with {os.waitstatus_to_exitcode(status)}")
    return elapsed / 1e6


def paired_rounds(first, second, rounds):
    """Milliseconds of each command's runs, a pair a round, the order swapped
    each round so that neither runs after the other more often. Runs pair by
    index."""
    ms = ([], [])
    for round_ in range(-WARMUP, rounds):
        order = (0, 1) if round_ % 2 == 0 else (1, 0)
        for i in order:
            elapsed = timed((first, second)[i])
            if round_ >= 0:
                ms[i].append(elapsed)
    return ms


def peak_memory(commands, scratch):
    """Median peak resident set, in KiB. GNU time rather than this process's
    wait4: a child spawned from here inherits this interpreter's high-water mark
    until it execs, and the kernel reports the larger."""
    samples = {name: [] for name in commands}
    out = os.path.join(scratch, "time")
    for _ in range(MEMORY_RUNS):
        for name, argv in commands.items():
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + argv,
                           check=True, capture_output=True, env=ENV)
            with open(out) as f:
                samples[name].append(int(f.read().split()[-1]))
    return {name: statistics.median(values) for name, values in samples.items()}


def pairing(first, second, first_ms, second_ms):
    """One set of pairs: each command's median over these runs alone, and the
    median of the pairs' own ratios, with their quartiles and a 95% interval
    of that median (bootstrap), which is what the run can resolve."""
    ratios = [a / b for a, b in zip(first_ms, second_ms)]
    quartiles = statistics.quantiles(ratios, n=4)
    rng = random.Random(0)
    medians = sorted(statistics.median(rng.choices(ratios, k=len(ratios))) for _ in range(BOOTSTRAP))
    return {
        "first": first, "second": second, "pairs": len(ratios),
        "first_ms": statistics.median(first_ms), "second_ms": statistics.median(second_ms),
        "median": statistics.median(ratios), "q1": quartiles[0], "q3": quartiles[2],
        "low": medians[int(0.025 * BOOTSTRAP)], "high": medians[int(0.975 * BOOTSTRAP) - 1],
    }


def same_length_paths(built, scratch):
    """Each program copied to a path as long as the others': the start-up's
    own work (the loader's, the C library's) depends on the length of the
    program's name, and the comparison is of the programs, not of their names."""
    programs = {}
    for i, (name, binary) in enumerate(built.items()):
        os.mkdir(os.path.join(scratch, f"p{i}"))
        programs[name] = os.path.join(scratch, f"p{i}", "program")
        shutil.copy2(binary, programs[name])
    return programs


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, figures_dir = sys.argv[1:]
    built = {
        "yardstick": os.path.join(build, "bench", "yardstick"),
        "cephfs-probe": os.path.join(build, "cephfs-probe"),
        "runtime-named": os.path.join(build, "bench", "probe-runtime-named"),
        "runtime-after-libc": os.path.join(build, "bench", "probe-runtime-after-libc"),
        "floor": os.path.join(build, "bench", "floor"),
    }
    with tempfile.TemporaryDirectory() as scratch:
        measure(same_length_paths(built, scratch), figures_dir, scratch)


def measure(programs, figures_dir, scratch):
    for name in ("yardstick", "cephfs-probe", "runtime-named", "runtime-after-libc"):
        if printed(name, [programs[name]]) != b"0":
            sys.exit(f"bench: {name} did not print 0")
    printed("floor", [programs["floor"]])
    printed("python3-cephfs", PYTHON)
    bindings = {name: needed(binary) for name, binary in programs.items()}
    # The measure is fair only if the probe and the floor are bound as the
    # yardstick is; the variants with the runtime named differ in just that.
    for name in ("cephfs-probe", "floor"):
        if bindings[name] != bindings["yardstick"]:
            sys.exit(f"bench: {name} is bound to {bindings[name]}, "
                     f"the yardstick to {bindings['yardstick']}")

    commands = {name: [programs[name]] for name in ("yardstick", "cephfs-probe", "floor")}
    commands["python3-cephfs"] = PYTHON
    counts = instructions(programs, scratch)
    yardstick_ms, probe_ms = paired_rounds(commands["yardstick"], commands["cephfs-probe"], ROUNDS)
    floor_ms, floors_yardstick_ms = paired_rounds(commands["floor"], commands["yardstick"],
                                                  SIDE_ROUNDS)
    python_ms, pythons_probe_ms = paired_rounds(commands["python3-cephfs"],
                                                commands["cephfs-probe"], SIDE_ROUNDS)
    memory = peak_memory(commands, scratch)

    figures = {
        "release": report.release(),
        "date": datetime.date.today().isoformat(),
        "commit": report.commit(),
        "rounds": ROUNDS, "side_rounds": SIDE_ROUNDS, "warmup": WARMUP,
        "callgrind_runs": CALLGRIND_RUNS, "memory_runs": MEMORY_RUNS,
        "needed": bindings,
        "instructions": counts,
        "method": METHOD,
        "environment": ENV,
        "peak_rss_kib": memory,
        # Each pairing's figures come from its own runs alone.
        "pairings": {
            "probe/yardstick": pairing("cephfs-probe", "yardstick", probe_ms, yardstick_ms),
            "floor/yardstick": pairing("floor", "yardstick", floor_ms, floors_yardstick_ms),
            "python/probe": pairing("python3-cephfs", "cephfs-probe", python_ms, pythons_probe_ms),
        },
        "machine": {"cpu": cpu_model(), "cores": os.cpu_count(), "kernel": platform.release()},
        "versions": {
            "libcephfs2": package_version("libcephfs2"),
            "python3-cephfs": package_version("python3-cephfs"),
            "c++": first_line("c++", "--version"),
            "cc": first_line("cc", "--version"),
            "tools": f"{first_line('valgrind', '--version')}, GNU time {package_version('time')}, "
                     f"{first_line('/usr/bin/python3', '--version')}",
        },
    }
    figures_path = os.path.join(figures_dir, f"bench-{figures['release']}.json")
    report.write_atomically(figures_path, json.dumps(figures, indent=1) + "\n")
    print(report.release_section(figures), end="")


if __name__ == "__main__":
    main()
