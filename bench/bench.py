#!/usr/bin/python3
"""Start-up benchmark: the probe beside the load floor and the Python binding.

Wall time from hyperfine in rounds, the order of the commands rotated each
round so that drift on a noisy machine falls on all of them alike; peak memory
from GNU time; instruction counts from callgrind. Writes the figures as JSON,
for report.py to render.

    bench.py PROBE FLOOR FIGURES_DIR    (writes FIGURES_DIR/bench-RELEASE.json)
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

import report

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "10"))
RUNS = int(os.environ.get("BENCH_RUNS", "50"))
WARMUP = int(os.environ.get("BENCH_WARMUP", "10"))
MEMORY_RUNS = int(os.environ.get("BENCH_MEMORY_RUNS", "21"))

# Debian's interpreter, where Debian's python3-cephfs is installed.
PYTHON = ("/usr/bin/python3 -c "
          "\"import cephfs; cephfs.LibCephFS(auth_id='client.admin')\"")


def sh(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def first_line(*argv):
    try:
        return sh(*argv).splitlines()[0].strip()
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "not found"


def run_seconds(result):
    """Wall time of each run, from hyperfine 1.x's export or 2.x's."""
    if "times" in result:
        return result["times"]
    return [m["time_wall_clock"]["value"] for m in result["measurements"]]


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
            # In the order given, whichever name a hyperfine puts where.
            for name, result in zip(order, json.load(f)["results"]):
                times[name] += run_seconds(result)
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


def summary(values):
    return {"median": statistics.median(values), "mean": statistics.mean(values),
            "min": min(values), "max": max(values), "runs": len(values)}


def needed(binary):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", sh("readelf", "-d", binary))


def check(name, command):
    result = subprocess.run(shlex.split(command), capture_output=True)
    if result.returncode != 0:
        sys.exit(f"bench: {name} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    probe, floor, figures_dir = sys.argv[1:]
    commands = {"cephfs-probe": probe, "floor": floor, "python3-cephfs": PYTHON}
    if check("cephfs-probe", probe) != b"0":
        sys.exit("bench: the probe did not print 0")
    check("floor", floor)
    if needed(probe) != needed(floor):
        sys.exit(f"bench: the floor is not bound as the probe is: {needed(floor)} "
                 f"against {needed(probe)}")
    check("python3-cephfs", PYTHON)

    with tempfile.TemporaryDirectory() as scratch:
        times = wall_times(commands, scratch)
        memory = peak_memory(commands, scratch)
        probe_total, probe_inside = instructions(probe, scratch)
        floor_total, _ = instructions(floor, scratch)

    figures = {
        "release": report.release(),
        "date": datetime.date.today().isoformat(),
        "rounds": ROUNDS, "runs": RUNS, "warmup": WARMUP, "memory_runs": MEMORY_RUNS,
        "commands": {
            name: {
                "command": os.path.basename(command) if name != "python3-cephfs" else command,
                "ms": summary([t * 1000 for t in times[name]]),
                "peak_rss_kib": memory[name],
            } for name, command in commands.items()
        },
        "instructions": {"floor": floor_total, "probe": probe_total,
                         "inside_ceph_create": probe_inside},
        "machine": {"cpu": cpu_model(), "cores": os.cpu_count(), "kernel": platform.release()},
        "versions": {
            "libcephfs2": package_version("libcephfs2"),
            "python3-cephfs": package_version("python3-cephfs"),
            "compiler": first_line("c++", "--version"),
            "tools": f"{first_line('hyperfine', '--version')}, {first_line('valgrind', '--version')}, "
                     f"GNU time {package_version('time')}, {first_line('/usr/bin/python3', '--version')}",
        },
    }
    figures_path = os.path.join(figures_dir, f"bench-{figures['release']}.json")
    report.write_atomically(figures_path, json.dumps(figures, indent=1) + "\n")
    print(report.release_section(figures), end="")


if __name__ == "__main__":
    main()
