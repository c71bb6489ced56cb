#!/usr/bin/python3
"""What one run of the textfile collector costs beside one run of the probe it
runs, in the same run of this script: instructions from callgrind, following
every process the collector starts, and wall time from pairs of runs, the
order swapped each pair. The collector runs twice over: as the timer runs it,
with the libcephfs2 version kept from its last run, and with no file from a
last run, as after an upgrade of the library, when it asks dpkg-query again.

    collector.py BUILD_DIR SOURCE_DIR FIGURES_DIR    (writes FIGURES_DIR/collector-RELEASE.md)
"""

import datetime
import glob
import os
import shutil
import subprocess
import sys
import tempfile

import bench
import report


def callgrind_total(argv, scratch, before=None):
    """Instructions of one run and of every process it starts. The watchdog's
    shell and its sleep are killed when the probe ends, so callgrind writes
    nothing for them: they are left out."""
    out = os.path.join(scratch, "cg")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    if before:
        before()
    subprocess.run(["valgrind", "--tool=callgrind", "--vgdb=no", "--trace-children=yes",
                    f"--callgrind-out-file={out}/cg.%p"] + argv,
                   check=True, capture_output=True, env=bench.ENV)
    total, processes = 0, 0
    for path in glob.glob(os.path.join(out, "cg.*")):
        with open(path) as f:
            for line in f:
                if line.startswith(("summary:", "totals:")):
                    total += int(line.split()[1])
                    processes += 1
                    break
    return total, processes


def cpu_ms(argv):
    """CPU milliseconds of one run, user and system, with every process it
    started and waited for."""
    pid = os.posix_spawn(argv[0], argv, bench.ENV,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {argv[0]} exited with {os.waitstatus_to_exitcode(status)}")
    return (usage.ru_utime + usage.ru_stime) * 1000


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    build, source, figures_dir = sys.argv[1:]
    with tempfile.TemporaryDirectory() as scratch:
        # The probe and the collector from paths of the same length, as in
        # the start-up benchmark; the collector with the file it sources.
        os.mkdir(os.path.join(scratch, "p"))
        probe = os.path.join(scratch, "p", "cephfs-probe")
        shutil.copy2(os.path.join(build, "cephfs-probe"), probe)
        os.mkdir(os.path.join(scratch, "c"))
        for name in ("textfile-collector", "probe-run.sh"):
            shutil.copy2(os.path.join(source, "monitoring", name), os.path.join(scratch, "c", name))
        textfile = os.path.join(scratch, "textfile")
        os.mkdir(textfile)
        prom = os.path.join(textfile, "cephfs_probe.prom")
        collector = [os.path.join(scratch, "c", "textfile-collector"), "-d", textfile, "-p", probe]

        if bench.printed("cephfs-probe", [probe]) != b"0":
            sys.exit("bench: cephfs-probe did not print 0")
        bench.printed("textfile-collector", collector)
        with open(prom) as f:
            if "cephfs_probe_library_usable 1\n" not in f.read():
                sys.exit("bench: the collector did not record a usable library")

        def forget():
            os.unlink(prom)

        counts = {"probe": [], "collector": [], "collector, dpkg asked": []}
        for _ in range(bench.CALLGRIND_RUNS):
            counts["probe"].append(callgrind_total([probe], scratch))
            counts["collector"].append(callgrind_total(collector, scratch))
            counts["collector, dpkg asked"].append(callgrind_total(collector, scratch, forget))
        median = {name: sorted(runs)[(len(runs) - 1) // 2] for name, runs in counts.items()}

        bench.printed("textfile-collector", collector)
        collector_ms, probe_ms = bench.paired_rounds(collector, [probe], bench.ROUNDS)
        pairing = bench.pairing("collector", "probe", collector_ms, probe_ms)
        cpu = {"collector": [], "probe": []}
        for round_ in range(bench.ROUNDS):
            for name in (("collector", "probe") if round_ % 2 == 0 else ("probe", "collector")):
                cpu[name].append(cpu_ms(collector if name == "collector" else [probe]))
        cpu_pairing = bench.pairing("collector", "probe", cpu["collector"], cpu["probe"])

    probe_total = median["probe"][0]
    lines = [
        f"### One collector run beside one probe run ({report.release()}, "
        f"{datetime.date.today().isoformat()}, commit {report.commit()})",
        "",
        f"`./build.sh bench`, `bench/collector.py`: {bench.CALLGRIND_RUNS} callgrind runs of each "
        f"(`--trace-children=yes`, the median), then {pairing['pairs']} pairs of timed runs, "
        f"the order swapped each pair, after {bench.WARMUP} warm-up pairs; "
        f"`PATH` only in the environment; {bench.cpu_model()}, {len(os.sched_getaffinity(0))} cores to run on.",
        "",
        "| run | instructions | processes counted | against the probe |",
        "|---|---:|---:|---:|",
    ]
    for name, (total, processes) in median.items():
        lines.append(f"| {name} | {total:,} | {processes} | {total / probe_total:.2f}× |")
    lines += [
        "",
        "| milliseconds, median | collector | probe | ratio of pairs: median | quartiles | 95% interval of the median |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for label, p in (("wall time", pairing), ("CPU time, user and system", cpu_pairing)):
        lines.append(f"| {label} | {p['first_ms']:.2f} | {p['second_ms']:.2f} | {p['median']:.2f}× | "
                     f"{p['q1']:.2f}–{p['q3']:.2f}× | {p['low']:.2f}–{p['high']:.2f}× |")
    lines.append("")
    report.write_atomically(os.path.join(figures_dir, f"collector-{report.release()}.md"), "\n".join(lines))
    print("\n".join(lines))


if __name__ == "__main__":
    main()
