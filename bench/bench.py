#!/usr/bin/python3
"""Start-up benchmark: the probe beside the load floor and the Python binding.

Wall time from hyperfine in rounds, the order of the commands rotated each
round so that drift on a noisy machine falls on all of them alike; peak memory
from GNU time; instruction counts from callgrind. Writes docs/benchmarks.md and
prints the same text.

    bench.py PROBE FLOOR REPORT
"""

import datetime
import json
import os
import platform
import re
import shlex
import statistics
import subprocess
import sys
import tempfile

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "10"))
RUNS = int(os.environ.get("BENCH_RUNS", "50"))
WARMUP = int(os.environ.get("BENCH_WARMUP", "10"))
MEMORY_RUNS = int(os.environ.get("BENCH_MEMORY_RUNS", "21"))

# Debian's interpreter, where Debian's python3-cephfs is installed.
PYTHON = ("/usr/bin/python3 -c "
          "\"import cephfs; cephfs.LibCephFS(auth_id='client.admin')\"")

# Marks where the soak's section starts; ./build.sh soak writes what follows.
SOAK_MARK = "<!-- soak -->"


def sh(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def first_line(*argv):
    try:
        return sh(*argv).splitlines()[0].strip()
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "not found"


def wall_times(commands, scratch):
    """Seconds per run of each command, over all rounds."""
    times = {name: [] for name in commands}
    names = list(commands)
    for round_ in range(ROUNDS):
        order = names[round_ % len(names):] + names[:round_ % len(names)]
        export = os.path.join(scratch, f"round{round_}.json")
        argv = ["hyperfine", "--shell=none", "--style=none", f"--warmup={WARMUP}",
                f"--runs={RUNS}", f"--export-json={export}"]
        for name in order:
            argv += ["--command-name", name, commands[name]]
        sh(*argv)
        with open(export) as f:
            for result in json.load(f)["results"]:
                times[result["command"]] += result["times"]
    return times


def peak_memory(commands, scratch):
    """Median peak resident set, in KiB, of each command."""
    samples = {name: [] for name in commands}
    out = os.path.join(scratch, "time")
    for _ in range(MEMORY_RUNS):
        for name, command in commands.items():
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", out] + shlex.split(command),
                           check=True, capture_output=True)
            with open(out) as f:
                samples[name].append(int(f.read().split()[-1]))
    return {name: statistics.median(values) for name, values in samples.items()}


def instructions(binary, scratch):
    """Total instructions, and those inside ceph_create, under callgrind."""
    out = os.path.join(scratch, "callgrind." + os.path.basename(binary))
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", binary],
                   check=True, capture_output=True)
    with open(out) as f:
        total = int(re.search(r"^(?:summary|totals): (\d+)", f.read(), re.M).group(1))
    annotated = sh("callgrind_annotate", "--inclusive=yes", "--threshold=100", out)
    inside = 0
    for line in annotated.splitlines():
        match = re.match(r"\s*([\d,]+)\s.*:ceph_create \[", line)
        if match:
            inside = int(match.group(1).replace(",", ""))
    return total, inside


def package_version(name):
    try:
        return sh("dpkg-query", "-W", "-f=${Version}", name)
    except subprocess.CalledProcessError:
        return "not installed"


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def check(name, command):
    result = subprocess.run(shlex.split(command), capture_output=True)
    if result.returncode != 0:
        sys.exit(f"bench: {name} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    probe, floor, report = sys.argv[1:]
    commands = {"cephfs-probe": probe, "floor": floor, "python3-cephfs": PYTHON}
    if check("cephfs-probe", probe) != b"0":
        sys.exit("bench: the probe did not print 0")
    check("floor", floor)
    check("python3-cephfs", PYTHON)

    with tempfile.TemporaryDirectory() as scratch:
        times = wall_times(commands, scratch)
        memory = peak_memory(commands, scratch)
        probe_total, probe_inside = instructions(probe, scratch)
        floor_total, _ = instructions(floor, scratch)

    ms = {name: [t * 1000 for t in values] for name, values in times.items()}
    median = {name: statistics.median(values) for name, values in ms.items()}
    own = probe_total - floor_total - probe_inside
    budget = floor_total + probe_inside
    wall_vs_floor = median["cephfs-probe"] / median["floor"]
    python_vs_probe = median["python3-cephfs"] / median["cephfs-probe"]
    memory_vs_probe = memory["python3-cephfs"] / memory["cephfs-probe"]
    instructions_vs_budget = probe_total / budget

    def met(ok):
        return "yes" if ok else "**no**"

    lines = [
        "# Benchmarks",
        "",
        "Start-up cost of `cephfs-probe` beside the load floor (a program bound to",
        "`libcephfs.so.2` that returns at once without calling it) and the Python",
        "binding a user might reach for instead. Written by `./build.sh bench` on",
        f"{datetime.date.today().isoformat()}, from one side-by-side run; the soak at the end is",
        "written by `./build.sh soak`.",
        "",
        "## Wall time",
        "",
        f"hyperfine, {ROUNDS} rounds of {RUNS} runs per command after {WARMUP} warm-up runs,",
        "the order of the commands rotated each round.",
        "",
        "| command | median ms | mean ms | min ms | max ms | median / floor |",
        "|---|---:|---:|---:|---:|---:|",
    ]
    for name, values in ms.items():
        lines.append(f"| {name} | {median[name]:.2f} | {statistics.mean(values):.2f} | "
                     f"{min(values):.2f} | {max(values):.2f} | "
                     f"{median[name] / median['floor']:.2f}x |")
    lines += [
        "",
        "The commands:",
        "",
        f"- cephfs-probe: `{os.path.basename(probe)}`",
        f"- floor: `{os.path.basename(floor)}`",
        f"- python3-cephfs: `{PYTHON}`",
        "",
        "## Peak memory",
        "",
        f"GNU time's maximum resident set size, median of {MEMORY_RUNS} runs.",
        "",
        "| command | peak RSS KiB | / cephfs-probe |",
        "|---|---:|---:|",
    ]
    for name, kib in memory.items():
        lines.append(f"| {name} | {kib:.0f} | {kib / memory['cephfs-probe']:.2f}x |")
    lines += [
        "",
        "## Instructions",
        "",
        "valgrind --tool=callgrind, one run each; the counts do not depend on machine noise.",
        "",
        "| | instructions |",
        "|---|---:|",
        f"| floor, whole process | {floor_total:,} |",
        f"| cephfs-probe, whole process | {probe_total:,} |",
        f"| inside `ceph_create` | {probe_inside:,} ({probe_inside / probe_total:.1%} of the probe) |",
        f"| the probe's own: probe - floor - inside `ceph_create` | {own:,} ({own / probe_total:.3%} of the probe) |",
        "",
        "## Targets",
        "",
        "| target | figure | met |",
        "|---|---|---|",
        f"| instructions within 1% of floor + inside `ceph_create` | {instructions_vs_budget:.4f}x | {met(instructions_vs_budget <= 1.01)} |",
        f"| wall time within 1.2x of the floor | {wall_vs_floor:.2f}x | {met(wall_vs_floor <= 1.2)} |",
        f"| at least 2x faster than the Python binding | {python_vs_probe:.2f}x | {met(python_vs_probe >= 2)} |",
        f"| at least 1.5x less peak memory than the Python binding | {memory_vs_probe:.2f}x | {met(memory_vs_probe >= 1.5)} |",
        "",
        "## Machine and versions",
        "",
        f"- CPU: {cpu_model()}, {os.cpu_count()} cores; kernel {platform.release()}",
        f"- libcephfs2 {package_version('libcephfs2')}, python3-cephfs {package_version('python3-cephfs')}",
        f"- {first_line('c++', '--version')}",
        f"- {first_line('hyperfine', '--version')}, {first_line('valgrind', '--version')}, "
        f"GNU time {package_version('time')}, {first_line('/usr/bin/python3', '--version')}",
        "",
    ]

    soak = SOAK_MARK + "\n\n## Soak\n\nNot run yet: `./build.sh soak` writes this section.\n"
    try:
        with open(report) as f:
            existing = f.read()
        if SOAK_MARK in existing:
            soak = existing[existing.index(SOAK_MARK):]
    except FileNotFoundError:
        pass

    text = "\n".join(lines) + "\n" + soak
    with open(report, "w") as f:
        f.write(text)
    print(text, end="")


if __name__ == "__main__":
    main()
