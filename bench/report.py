#!/usr/bin/python3
"""Renders docs/benchmarks.md from the recorded figures: one section per Debian
release from bench.py's JSON, the change from release to release, and the soak.
The only writer of the report; every write is whole or not at all.

    report.py render FIGURES_DIR REPORT
    report.py soak SOAK_OUTPUT COMMAND FIGURES_DIR REPORT
"""

import datetime
import glob
import json
import os
import re
import sys
import tempfile

# Oldest first; a release not listed here sorts after them by name.
RELEASES = {"bookworm": "Debian 12 (bookworm)", "trixie": "Debian 13 (trixie)",
            "sid": "unstable (sid)"}

SOAK_SUMMARY = re.compile(r"^(\d+) passed, (\d+) failed$")


def release():
    """This system's Debian release by code name; unstable is "sid"."""
    try:
        with open("/etc/debian_version") as f:
            if f.read().strip().endswith("/sid"):
                return "sid"
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("VERSION_CODENAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return "unknown"


def write_atomically(path, text):
    """A temporary file beside the target, then a rename: readers see the old
    file or the new one, never half of either."""
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def met(ok):
    return "yes" if ok else "**no**"


def release_section(figures):
    """The Markdown section of one release's benchmark."""
    commands = figures["commands"]
    median = {name: c["ms"]["median"] for name, c in commands.items()}
    memory = {name: c["peak_rss_kib"] for name, c in commands.items()}
    counts = figures["instructions"]
    probe_total, floor_total, inside = counts["probe"], counts["floor"], counts["inside_ceph_create"]
    own = probe_total - floor_total - inside
    instructions_vs_budget = probe_total / (floor_total + inside)
    wall_vs_floor = median["cephfs-probe"] / median["floor"]
    python_vs_probe = median["python3-cephfs"] / median["cephfs-probe"]
    memory_vs_probe = memory["python3-cephfs"] / memory["cephfs-probe"]
    name = figures["release"]

    lines = [
        f"## {RELEASES.get(name, name)}",
        "",
        f"libcephfs2 {figures['versions']['libcephfs2']}, measured on {figures['date']}.",
        "",
        f"Wall time: hyperfine, {figures['rounds']} rounds of {figures['runs']} runs per command "
        f"after {figures['warmup']} warm-up runs, the order rotated each round. Peak memory: GNU "
        f"time's maximum resident set, median of {figures['memory_runs']} runs.",
        "",
        "| command | median ms | mean ms | min ms | max ms | median / floor | peak RSS KiB |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for command, c in commands.items():
        ms = c["ms"]
        lines.append(f"| {command} | {ms['median']:.2f} | {ms['mean']:.2f} | {ms['min']:.2f} | "
                     f"{ms['max']:.2f} | {ms['median'] / median['floor']:.2f}x | "
                     f"{c['peak_rss_kib']:.0f} |")
    lines += [
        "",
        "Instructions, from valgrind --tool=callgrind (one run each; the counts do not "
        "depend on machine noise):",
        "",
        "| | instructions |",
        "|---|---:|",
        f"| floor, whole process | {floor_total:,} |",
        f"| cephfs-probe, whole process | {probe_total:,} |",
        f"| inside `ceph_create` | {inside:,} ({inside / probe_total:.1%} of the probe) |",
        f"| the probe's own: probe - floor - inside `ceph_create` | {own:,} "
        f"({own / probe_total:.3%} of the probe) |",
        "",
        "| target | figure | met |",
        "|---|---|---|",
        f"| instructions within 1% of floor + inside `ceph_create` | "
        f"{instructions_vs_budget:.4f}x | {met(instructions_vs_budget <= 1.01)} |",
        f"| wall time within 1.2x of the floor | {wall_vs_floor:.2f}x | {met(wall_vs_floor <= 1.2)} |",
        f"| at least 2x faster than the Python binding | {python_vs_probe:.2f}x | "
        f"{met(python_vs_probe >= 2)} |",
        f"| at least 1.5x less peak memory than the Python binding | {memory_vs_probe:.2f}x | "
        f"{met(memory_vs_probe >= 1.5)} |",
        "",
        f"Commands: `{commands['cephfs-probe']['command']}`, `{commands['floor']['command']}`, "
        f"`{commands['python3-cephfs']['command']}`.",
        "",
        f"Machine: {figures['machine']['cpu']}, {figures['machine']['cores']} cores, kernel "
        f"{figures['machine']['kernel']}; {figures['versions']['compiler']}; "
        f"python3-cephfs {figures['versions']['python3-cephfs']}; {figures['versions']['tools']}.",
        "",
    ]
    return "\n".join(lines)


def release_order(figures):
    names = list(RELEASES)
    name = figures["release"]
    return (names.index(name) if name in names else len(names), name)


def change_section(all_figures):
    """How loading the library and creating the handle changed across releases."""
    if len(all_figures) < 2:
        return ""
    loads = ", ".join(f"{f['release']} {f['instructions']['floor']:,}" for f in all_figures)
    creates = ", ".join(f"{f['release']} {f['instructions']['inside_ceph_create']:,}"
                        for f in all_figures)
    first, last = all_figures[0], all_figures[-1]
    load_change = last["instructions"]["floor"] / first["instructions"]["floor"]
    create_change = (last["instructions"]["inside_ceph_create"]
                     / first["instructions"]["inside_ceph_create"])
    return "\n".join([
        "## From release to release",
        "",
        f"Loading the library (the floor's instructions) costs {loads}: {load_change:.2f}x "
        f"from {first['release']} to {last['release']}. Creating the handle (inside "
        f"`ceph_create`) costs {creates}: {create_change:.2f}x.",
        "",
    ])


def soak_section(soak):
    if soak is None:
        return "## Soak\n\nNot run yet: `./build.sh soak` writes this section.\n"
    verdict = "passed" if soak["failed"] == 0 else f"**{soak['failed']} runs failed**"
    return "\n".join([
        "## Soak",
        "",
        f"`{soak['command']}` on {soak['date']}, {RELEASES.get(soak['release'], soak['release'])}, "
        f"against the real library: {verdict}. Every run must print exactly \"0\" with exit "
        "status 0 and nothing on stderr.",
        "",
        "```",
        *soak["lines"],
        "```",
        "",
    ])


def render(figures_dir, report_path):
    all_figures = []
    for path in glob.glob(os.path.join(figures_dir, "bench-*.json")):
        with open(path) as f:
            all_figures.append(json.load(f))
    all_figures.sort(key=release_order)
    soak = None
    soak_path = os.path.join(figures_dir, "soak.json")
    if os.path.exists(soak_path):
        with open(soak_path) as f:
            soak = json.load(f)

    parts = [
        "\n".join([
            "# Benchmarks",
            "",
            "Start-up cost of `cephfs-probe` beside the load floor (a program bound to",
            "`libcephfs.so.2` that returns at once without calling it) and the Python",
            "binding a user might reach for instead, on each Debian release: what the",
            "client library costs to load and to create a handle. Each release's section",
            "comes from one side-by-side run of `./build.sh bench` on that release; the",
            "soak at the end from `./build.sh soak`. Rendered by `bench/report.py` from",
            "the figures in `docs/figures/`.",
            "",
        ]),
    ]
    parts += [release_section(f) for f in all_figures]
    parts.append(change_section(all_figures))
    parts.append(soak_section(soak))
    write_atomically(report_path, "\n".join(p for p in parts if p))


def record_soak(output_path, command, figures_dir, report_path):
    """Records a soak that ran to its summary line, failures and all; anything
    less (a refused argument, a crash) keeps the previous record."""
    with open(output_path) as f:
        lines = f.read().splitlines()
    match = SOAK_SUMMARY.match(lines[-1]) if lines else None
    if match is None:
        sys.exit("report: the soak did not finish; the previous record stays")
    soak = {"command": command, "date": datetime.date.today().isoformat(),
            "release": release(), "lines": lines,
            "passed": int(match.group(1)), "failed": int(match.group(2))}
    write_atomically(os.path.join(figures_dir, "soak.json"), json.dumps(soak, indent=1) + "\n")
    render(figures_dir, report_path)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "render":
        render(*sys.argv[2:])
    elif len(sys.argv) == 6 and sys.argv[1] == "soak":
        record_soak(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
