#!/usr/bin/python3
"""What one run of the textfile collector and one of the check cost beside one
run of the probe they run and one of the smallest wrapper that forks, execs
the probe and waits, in the same run of this script: instructions from
callgrind over every process, and wall and CPU time from pairs of runs, the
order swapped each pair, every kind's pairs interleaved with the others', and
a second pass held against the first's intervals. The collector runs as the timer runs it (the
libcephfs2 version kept from its last run), with no file from a last run (as
after an upgrade of the library, when it asks dpkg-query), and with 100,000
unrelated files in its directory.

    monitoring.py BUILD_DIR FIGURES_DIR    (writes FIGURES_DIR/monitoring-RELEASE.md)
"""

import datetime
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench
import report

UNRELATED_FILES = 100_000
# The smallest program that forks, execs the probe and waits: what running
# the probe at all costs, which the collector and the check are held to.
WRAPPER = "wrapper (fork, exec the probe, wait)"


def callgrind_total(argv, scratch, before=None):
    """Instructions of one run and of every process it starts, each counted
    once: a process dumps its counts before it forks (so a child starts from
    none, not its parent's) and before it execs (so an image replaced by exec
    is not lost), and at its end. Returns the sum and the processes seen."""
    out = os.path.join(scratch, "cg")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    if before:
        before()
    subprocess.run(["valgrind", "--tool=callgrind", "--vgdb=no", "--trace-children=yes",
                    "--dump-before=fork", "--dump-before=_Fork", "--dump-before=execve",
                    f"--callgrind-out-file={out}/cg.%p"] + argv,
                   check=True, capture_output=True, env=bench.ENV)
    total, pids = 0, set()
    for path in glob.glob(os.path.join(out, "cg.*")):
        pids.add(os.path.basename(path).split(".")[1])
        with open(path) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total += int(line.split()[1])
                    break
    return total, len(pids)


def run_once(argv):
    """Wall and CPU milliseconds (user and system, with every process it
    waited for) of one run."""
    started = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, bench.ENV,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    wall = (time.perf_counter() - started) * 1000
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"bench: {argv[0]} exited with {code}")
    return wall, (usage.ru_utime + usage.ru_stime) * 1000


def interleaved(runs, probe):
    """Every kind's pairs spread over the whole run: each round runs one pair
    of each kind beside the probe, the kinds in turn first and each pair's
    order swapped every round, after the warm-up. A slow change of the machine
    then weighs on every kind alike, and on each kind's interval (below).
    Returns each kind's wall and CPU milliseconds, its own and its probe's."""
    names = list(runs)
    measured = {name: {"wall": ([], []), "cpu": ([], [])} for name in names}
    for round_ in range(-bench.WARMUP, bench.ROUNDS):
        turn = names[round_ % len(names):] + names[:round_ % len(names)]
        for name in turn:
            argv, before = runs[name]
            for i in ((0, 1) if round_ % 2 == 0 else (1, 0)):
                if i == 0 and before:
                    before()
                wall, cpu = run_once((argv, probe)[i])
                if round_ >= 0:
                    measured[name]["wall"][i].append(wall)
                    measured[name]["cpu"][i].append(cpu)
    return measured


# Blocks of consecutive rounds that the interval resamples: pairs close in
# time share the machine's state, so resampling them one by one, as if each
# were independent, gives an interval narrower than a second run can hold.
BLOCKS = 20


def pairing(first_ms, second_ms):
    """The median of the pairs' own ratios, with a 95% interval from a block
    bootstrap: BLOCKS runs of consecutive rounds, drawn with replacement, a
    fixed seed, so that the same runs give the same interval."""
    ratios = [a / b for a, b in zip(first_ms, second_ms)]
    size = max(1, len(ratios) // BLOCKS)
    blocks = [ratios[k:k + size] for k in range(0, len(ratios), size)]
    rng = random.Random(0)
    medians = sorted(statistics.median([r for block in rng.choices(blocks, k=len(blocks)) for r in block])
                     for _ in range(bench.BOOTSTRAP))
    return {
        "pairs": len(ratios), "first_ms": statistics.median(first_ms),
        "median": statistics.median(ratios),
        "low": medians[int(0.025 * bench.BOOTSTRAP)], "high": medians[int(0.975 * bench.BOOTSTRAP) - 1],
    }


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    build, figures_dir = sys.argv[1:]
    with tempfile.TemporaryDirectory() as scratch:
        paths = {}
        for name, built in (("cephfs-probe", "cephfs-probe"), ("textfile-collector", "textfile-collector"),
                            ("check_cephfs_client", "check_cephfs_client"), ("wrapper", "bench/wrapper")):
            os.makedirs(os.path.join(scratch, name), exist_ok=True)
            paths[name] = os.path.join(scratch, name, name)
            shutil.copy2(os.path.join(build, built), paths[name])
        probe = paths["cephfs-probe"]
        textfile = os.path.join(scratch, "textfile")
        crowded = os.path.join(scratch, "crowded")
        os.mkdir(textfile)
        os.mkdir(crowded)
        for n in range(UNRELATED_FILES):
            with open(os.path.join(crowded, f"other-{n}.txt"), "w"):
                pass
        prom = os.path.join(textfile, "cephfs_probe.prom")

        def forget():
            os.unlink(prom)

        runs = {
            WRAPPER: ([paths["wrapper"], probe], None),
            "collector": ([paths["textfile-collector"], "-d", textfile, "-p", probe], None),
            "collector, dpkg asked": ([paths["textfile-collector"], "-d", textfile, "-p", probe], forget),
            f"collector, {UNRELATED_FILES:,} unrelated files": (
                [paths["textfile-collector"], "-d", crowded, "-p", probe], None),
            "check": ([paths["check_cephfs_client"], "-p", probe], None),
        }
        if bench.printed("cephfs-probe", [probe]) != b"0":
            sys.exit("bench: cephfs-probe did not print 0")
        for directory in (textfile, crowded):
            bench.printed("textfile-collector", [paths["textfile-collector"], "-d", directory, "-p", probe])
            with open(os.path.join(directory, "cephfs_probe.prom")) as f:
                if "cephfs_probe_library_usable 1\n" not in f.read():
                    sys.exit("bench: the collector did not record a usable library")
        if not bench.printed("check_cephfs_client", runs["check"][0]).startswith(b"CEPHFS CLIENT OK - "):
            sys.exit("bench: the check was not OK")

        counts = {"probe": []}
        counts.update({name: [] for name in runs})
        for _ in range(bench.CALLGRIND_RUNS):
            counts["probe"].append(callgrind_total([probe], scratch))
            for name, (argv, before) in runs.items():
                counts[name].append(callgrind_total(argv, scratch, before))
        median = {name: sorted(c)[(len(c) - 1) // 2] for name, c in counts.items()}
        bench.printed("textfile-collector", runs["collector"][0])

        # Two passes: the table is the first's, and the second, at once on
        # the same machine, says whether its medians land in those intervals.
        passes = []
        probe_runs = {"wall": [], "cpu": []}
        for _ in range(2):
            timing = {}
            for name, measured in interleaved(runs, [probe]).items():
                timing[name] = {kind: pairing(*measured[kind]) for kind in ("wall", "cpu")}
                if not passes:
                    for kind in probe_runs:
                        probe_runs[kind] += measured[kind][1]
            passes.append(timing)
        timing, again = passes

    probe_total, _ = median["probe"]
    any_timing = next(iter(timing.values()))["wall"]
    lines = [
        f"### One collector run and one check run beside one probe run ({report.release()}, "
        f"{datetime.date.today().isoformat()}, commit {report.commit()})",
        "",
        f"`./build.sh bench`, `bench/monitoring.py`: {bench.CALLGRIND_RUNS} callgrind runs of each "
        f"(`--trace-children=yes`, each process's counts dumped before it forks and before it execs, so that "
        f"each is counted once; the median), then {any_timing['pairs']} rounds of timed runs, each round one "
        f"pair of every kind beside the probe, the kinds in turn first and the order in a pair swapped each "
        f"round, after {bench.WARMUP} warm-up rounds; wall and CPU time from the same runs; the 95% interval "
        f"a bootstrap of {BLOCKS} blocks of consecutive rounds; then a second pass the same way; "
        f"`PATH` only in the environment; {bench.cpu_model()}, "
        f"{len(os.sched_getaffinity(0))} cores to run on.",
        "",
        "| run | processes | instructions | against the probe | wall ms, median | wall, ratio of pairs: median "
        "| 95% interval | CPU ms, median | CPU, ratio of pairs: median | 95% interval |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    probe_wall = statistics.median(probe_runs["wall"])
    probe_cpu = statistics.median(probe_runs["cpu"])
    lines.append(f"| probe | {median['probe'][1]} | {probe_total:,} | 1.000× | {probe_wall:.2f} | | "
                 f"| {probe_cpu:.2f} | | |")
    for name in runs:
        total, processes = median[name]
        wall, cpu = timing[name]["wall"], timing[name]["cpu"]
        lines.append(f"| {name} | {processes} | {total:,} | {total / probe_total:.3f}× | {wall['first_ms']:.2f} | "
                     f"{wall['median']:.3f}× | {wall['low']:.3f}–{wall['high']:.3f}× | {cpu['first_ms']:.2f} | "
                     f"{cpu['median']:.3f}× | {cpu['low']:.3f}–{cpu['high']:.3f}× |")
    lines.append("")
    held = []
    for name in runs:
        for kind in ("wall", "cpu"):
            first, second = timing[name][kind], again[name][kind]
            inside = first["low"] <= second["median"] <= first["high"]
            held.append(inside)
            lines.append(f"- second pass, {name}, {'CPU' if kind == 'cpu' else kind}: {second['median']:.3f}× "
                         f"({second['low']:.3f}–{second['high']:.3f}×), "
                         f"{'within' if inside else 'outside'} the first's interval")
    lines.append("")
    lines.append(f"The second pass's medians: {sum(held)} of {len(held)} within the first pass's intervals.")
    lines.append("")
    # Against the wrapper: each pass's median ratio to the probe, divided by
    # the wrapper's of the same pass; the excess is the difference of those
    # two ratios in the probe's median time, as the pairs measured it (the
    # kinds' own medians drift with the machine between their rounds).
    probe_ms = {"wall": probe_wall, "cpu": probe_cpu}
    for name in ("collector", "check"):
        parts = []
        for kind in ("wall", "cpu"):
            ratios = [p[name][kind]["median"] / p[WRAPPER][kind]["median"] for p in (timing, again)]
            excess = [(p[name][kind]["median"] - p[WRAPPER][kind]["median"]) * probe_ms[kind] for p in (timing, again)]
            parts.append(f"{'CPU' if kind == 'cpu' else kind} {ratios[0]:.3f}× ({excess[0]:+.2f} ms), second pass "
                         f"{ratios[1]:.3f}× ({excess[1]:+.2f} ms)")
        total = median[name][0]
        lines.append(f"- {name} against the wrapper: {'; '.join(parts)}; instructions "
                     f"{total / median[WRAPPER][0]:.4f}× the wrapper's, {total / probe_total:.4f}× the probe's")
    lines.append("")
    lines.append("")
    report.write_atomically(os.path.join(figures_dir, f"monitoring-{report.release()}.md"), "\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
