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
import subprocess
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


def commit():
    """The checkout's commit, marked when the tree differs from it."""
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        head = subprocess.run(["git", "-C", here, "rev-parse", "--short", "HEAD"], check=True,
                              capture_output=True, text=True).stdout.strip()
        # docs/ holds the records a run writes, itself among them.
        dirty = subprocess.run(["git", "-C", here, "status", "--porcelain", "--untracked-files=no", "--",
                                ":/", ":(top,exclude)docs"], check=True, capture_output=True,
                               text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return head + (" with changes" if dirty else "")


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


# Two-sided: a figure as far below its mark as above it is as far off.
INSTRUCTIONS_TOLERANCE = 0.005
RUNTIME_TOLERANCE = 0.0005
WALL_TOLERANCE = 0.02

SPLIT = [("loader", "the loader: relocations and symbol look-ups"),
         ("program", "the program's own code"),
         ("libc", "the C library: printing, exit"),
         ("library", "libcephfs and what it loads")]


def signed(count, base):
    return f"{count:+,} ({count / base:+.3%})"


def ratio(pair):
    """A median ratio to the digits its 95% interval resolves, with the interval."""
    half = (pair["high"] - pair["low"]) / 2
    digits = 2 if half >= 0.005 else 3 if half >= 0.0005 else 4
    return f"{pair['median']:.{digits}f}x ({pair['low']:.{digits}f}-{pair['high']:.{digits}f})"


def verdicts(figures):
    """Each target's figure and whether it is met."""
    counts = figures["instructions"]
    yardstick = counts["yardstick"]["median"]
    off = counts["cephfs-probe"]["median"] / yardstick - 1
    pairings = figures["pairings"]
    wall = pairings["probe/yardstick"]["median"]
    python = pairings["python/probe"]["median"]
    rss = figures["peak_rss_kib"]
    memory = rss["python3-cephfs"] / rss["cephfs-probe"]
    return [
        ("instructions within ±0.5% of the yardstick's", f"{off:+.3%}",
         abs(off) <= INSTRUCTIONS_TOLERANCE),
        ("instructions within ±0.05% of the yardstick's (no C++ runtime named)", f"{off:+.3%}",
         abs(off) <= RUNTIME_TOLERANCE),
        ("wall time within ±2% of the yardstick's (median of paired ratios, 95% interval)",
         ratio(pairings["probe/yardstick"]), abs(wall - 1) <= WALL_TOLERANCE),
        ("at least 2x faster than the Python binding", ratio(pairings["python/probe"]), python >= 2),
        ("at least 1.5x less peak memory than the Python binding", f"{memory:.2f}x",
         memory >= 1.5),
    ]


def release_section(figures):
    """The Markdown section of one release's benchmark."""
    counts = figures["instructions"]
    yardstick = counts["yardstick"]["median"]
    probe = counts["cephfs-probe"]["median"]
    named = counts["runtime-named"]["median"]
    after_libc = counts["runtime-after-libc"]["median"]
    floor = counts["floor"]["median"]
    pairings, rss = figures["pairings"], figures["peak_rss_kib"]
    name = figures["release"]
    spread = max(max(c["totals"]) - min(c["totals"]) for c in counts.values())
    same = ("the same count on every run" if spread == 0
            else f"counts differed by up to {spread:,} between runs; medians shown")

    def split(a, b):
        return counts[a]["split"].get(b, 0)

    lines = [
        f"## {RELEASES.get(name, name)}",
        "",
        f"libcephfs2 {figures['versions']['libcephfs2']}; measured on {figures['date']} at "
        f"commit {figures['commit']}.",
        "",
        f"Instructions, from valgrind --tool=callgrind, {figures['callgrind_runs']} runs of each "
        f"program interleaved ({same}):",
        "",
        "| program | instructions | against the yardstick |",
        "|---|---:|---:|",
        f"| yardstick | {yardstick:,} | |",
        f"| cephfs-probe (the C++ runtime referred to weakly) | {probe:,} | "
        f"{signed(probe - yardstick, yardstick)} |",
        f"| the probe with the C++ runtime named ahead of libc, as a linker names it | {named:,} | "
        f"{signed(named - yardstick, yardstick)} |",
        f"| the probe with the C++ runtime named after libc | {after_libc:,} | "
        f"{signed(after_libc - yardstick, yardstick)} |",
        f"| load floor | {floor:,} | {floor / yardstick:.1%} of it |",
        "",
        "Where the difference runs, by the object whose code ran it:",
        "",
        "| | cephfs-probe - yardstick | runtime named ahead of libc - cephfs-probe |",
        "|---|---:|---:|",
    ]
    for key, label in SPLIT:
        lines.append(f"| {label} | {split('cephfs-probe', key) - split('yardstick', key):+,} | "
                     f"{split('runtime-named', key) - split('cephfs-probe', key):+,} |")
    lines += [
        f"| total | {probe - yardstick:+,} | {named - probe:+,} |",
        "",
        f"Wall time: pairs of runs, the order swapped each pair, after {figures['warmup']} "
        f"warm-up pairs: {figures['rounds']} pairs of the probe and the yardstick, "
        f"{figures['side_rounds']} of the floor and the yardstick, {figures['side_rounds']} of "
        "the Python binding and the probe, each program with only "
        f"`{' '.join(f'{k}={v}' for k, v in figures['environment'].items())}` in its environment. "
        "Each row is one set of pairs alone: both medians are of those runs, and the ratio is "
        "the median of the pairs' own ratios, to the digits its 95% interval (bootstrap) "
        "resolves, with the pairs' quartiles.",
        "",
        "| pairs | first, median ms | second, median ms | ratio, first / second (95% interval) | quartiles |",
        "|---|---:|---:|---:|---:|",
    ]
    for pair in pairings.values():
        lines.append(f"| {pair['pairs']} of {pair['first']} and {pair['second']} | "
                     f"{pair['first_ms']:.2f} | {pair['second_ms']:.2f} | {ratio(pair)} | "
                     f"{pair['q1']:.3f}-{pair['q3']:.3f} |")
    lines += [
        "",
        f"Peak memory, GNU time's maximum resident set, median of {figures['memory_runs']} runs: "
        + ", ".join(f"{command} {kib:.0f} KiB" for command, kib in rss.items()) + ".",
        "",
        "",
        "| target | figure | met |",
        "|---|---|---|",
        *[f"| {target} | {figure} | {met(ok)} |" for target, figure, ok in verdicts(figures)],
        "",
        "Bound to: " + "; ".join(f"{n} {', '.join(libs)}" for n, libs in figures["needed"].items())
        + ".",
        "",
        f"Machine: {figures['machine']['cpu']}, {figures['machine']['cores']} cores, kernel "
        f"{figures['machine']['kernel']}; {figures['versions']['cc']}; "
        f"{figures['versions']['c++']}; python3-cephfs {figures['versions']['python3-cephfs']}; "
        f"{figures['versions']['tools']}.",
        "",
    ]
    return "\n".join(lines)


def release_order(figures):
    names = list(RELEASES)
    name = figures["release"]
    return (names.index(name) if name in names else len(names), name)


def summary_section(all_figures):
    """One line per release: the probe against the yardstick."""
    lines = [
        "| release | libcephfs2 | yardstick, instructions | cephfs-probe | runtime named ahead of libc "
        "| wall, probe / yardstick | targets met |",
        "|---|---|---:|---:|---:|---:|---|",
    ]
    for f in all_figures:
        counts = f["instructions"]
        yardstick = counts["yardstick"]["median"]
        results = verdicts(f)
        lines.append(
            f"| {RELEASES.get(f['release'], f['release'])} | {f['versions']['libcephfs2']} | "
            f"{yardstick:,} | {signed(counts['cephfs-probe']['median'] - yardstick, yardstick)} | "
            f"{signed(counts['runtime-named']['median'] - yardstick, yardstick)} | "
            f"{ratio(f['pairings']['probe/yardstick'])} | "
            f"{sum(ok for _, _, ok in results)} of {len(results)} |")
    runs = sorted({(f["date"], f["commit"]) for f in all_figures})
    lines += ["", "Measured " + "; ".join(f"on {d} at commit {c}" for d, c in runs) + ".", ""]
    return "\n".join(lines)


def change_section(all_figures):
    """How loading the library and the whole job changed across releases."""
    if len(all_figures) < 2:
        return ""
    first, last = all_figures[0], all_figures[-1]

    def across(program):
        figures = ", ".join(f"{f['release']} {f['instructions'][program]['median']:,}"
                            for f in all_figures)
        change = last["instructions"][program]["median"] / first["instructions"][program]["median"]
        return f"{figures}: {change:.2f}x from {first['release']} to {last['release']}"

    return "\n".join([
        "## From release to release",
        "",
        f"Loading the library (the floor) costs {across('floor')}. The whole job (the "
        f"yardstick) costs {across('yardstick')}.",
        "",
    ])


def soak_section(soak):
    if soak is None:
        return "## Soak\n\nNot run yet: `./build.sh soak` writes this section.\n"
    verdict = "passed" if soak["failed"] == 0 else f"**{soak['failed']} runs failed**"
    return "\n".join([
        "## Soak",
        "",
        f"`{soak['command']}` on {soak['date']} at commit {soak.get('commit', 'unknown')}, "
        f"{RELEASES.get(soak['release'], soak['release'])}, "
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
            figures = json.load(f)
        # A release last measured by an earlier method has none of today's
        # figures; it is left out until it is measured again.
        if figures.get("method") != 3:
            print(f"report: {path} comes from an earlier method; left out until measured again",
                  file=sys.stderr)
            continue
        all_figures.append(figures)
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
            "The figures: what `cephfs-probe` costs against the yardstick, the smallest",
            "correct C program that does its job, on each Debian release. The method is in",
            "[benchmarking.md](benchmarking.md). Each release's section comes from one",
            "side-by-side run of `./build.sh bench` on that release; the soak at the end",
            "from `./build.sh soak`. Rendered by `bench/report.py` from the figures in",
            "`docs/figures/`.",
            "",
        ]),
    ]
    if all_figures:
        parts.append(summary_section(all_figures))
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
    soak = {"command": command, "date": datetime.date.today().isoformat(), "commit": commit(),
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
