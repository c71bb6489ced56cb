#!/usr/bin/python3
"""Whether each record that docs/records.md lists is current: every commit
it names is in the history, it was not made from a tree with changes, and
none of the paths it describes changed after any of those commits (nor in
the work tree). Exit 0 when all are, 1 when one is not, 77 (skipped) where
the tree is no git checkout of its own, as in a package build, or a
shallow clone, whose history may stop short of a record's commit.

    records.py [--repo DIR]       the project's records
    records.py --self-test        the check itself, on a scratch repository
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
# "commit abc1234", "commit: abc1234" or JSON's "commit": "abc1234".
COMMIT = re.compile(r"\bcommit\"?:? \"?([0-9a-f]{7,40})\b\"?( with changes)?")
# What no record describes: what Python leaves beside a script it ran.
NEVER = [":(exclude,glob)**/__pycache__/**"]


def git(repo, *args, check=True):
    return subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True, check=check)


def manifest(repo):
    """(record, paths) for each row of docs/records.md's table."""
    rows = []
    with open(os.path.join(repo, "docs/records.md")) as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 3 or not cells[0].startswith("`"):
                continue
            record = re.match(r"`([^`]+)`", cells[0]).group(1)
            # A path with a leading ! is left out: a glob, such as a folder's
            # unit tests; PATH@REGEX is only PATH's lines that match REGEX.
            rows.append((record, [f":(exclude,glob){p[1:]}" if p.startswith("!") else p
                                  for p in re.findall(r"`([^`]+)`", cells[2])] + NEVER))
    return rows


def check(repo):
    """Lines saying what each record is; whether every one is current."""
    lines, ok = [], True
    rows = manifest(repo)
    if not rows:
        return ["no records in docs/records.md"], False
    for record, paths in rows:
        try:
            with open(os.path.join(repo, record)) as f:
                named = COMMIT.findall(f.read())
        except FileNotFoundError:
            lines.append(f"STALE {record}: no such file")
            ok = False
            continue
        why = []
        if not named:
            why.append("names no commit")
        for commit, dirty in sorted(set(named)):
            if dirty:
                why.append(f"made at {commit} with changes")
            elif git(repo, "cat-file", "-e", f"{commit}^{{commit}}", check=False).returncode:
                why.append(f"{commit} is not in the history")
            else:
                whole = [p for p in paths if "@" not in p]
                changed = git(repo, "diff", "--name-only", commit, "--", *whole).stdout.split()
                # A file not yet added is a change too.
                changed += git(repo, "ls-files", "--others", "--exclude-standard", "--",
                               *whole, *(p.split("@", 1)[0] for p in paths if "@" in p)).stdout.split()
                for path, pattern in (p.split("@", 1) for p in paths if "@" in p):
                    changed += git(repo, "diff", "--name-only", f"-G{pattern}", commit, "--", path).stdout.split()
                if changed:
                    why.append(f"since {commit}: {' '.join(sorted(set(changed)))}")
        if why:
            lines.append(f"STALE {record}: " + "; ".join(why))
            ok = False
        else:
            lines.append(f"current {record} ({', '.join(sorted({c for c, _ in named}))})")
    return lines, ok


def self_test():
    """The scratch repository's git reads none of the user's or the system's
    configuration (a signing hook, a default branch's advice).

    A record current at its commit, then stale by each way a record can be,
    on a scratch repository of three commits: base, one that changes a path
    the record does not describe, one that changes a path it does."""
    failures = 0
    os.environ.update(GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    with tempfile.TemporaryDirectory() as repo:
        def write(path, text):
            os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
            with open(os.path.join(repo, path), "w") as f:
                f.write(text)

        def commit_all(message):
            git(repo, "add", "-A")
            git(repo, "-c", "user.name=t", "-c", "user.email=t@example.org", "commit", "-qm", message)
            return git(repo, "rev-parse", "--short", "HEAD").stdout.strip()

        git(repo, "init", "-q")
        write("docs/records.md", "| record | made by | describes |\n|---|---|---|\n"
                                 "| `docs/r.md` | `make r` | `src/` `other.txt` `!src/*_test.c` `guide.md@--flag=` |\n")
        write("src/a.c", "int a;\n")
        write("other.txt", "x\n")
        write("src/a_test.c", "int t;\n")
        write("unrelated.txt", "y\n")
        write("guide.md", "Some text.\nARGS=--flag=1\n")
        write(".gitignore", "*.o\n")
        base = commit_all("base")
        write("unrelated.txt", "z\n")
        write("src/a_test.c", "int u;\n")
        write("guide.md", "Other text.\nARGS=--flag=1\n")
        unrelated = commit_all("a path the record does not describe")
        write("guide.md", "Other text.\nARGS=--flag=2\n")
        flag = commit_all("lines the record reads")
        write("src/a.c", "int b;\n")
        head = commit_all("a path the record describes")
        # (name, commit checked out, the record's text or None, a described path edited, current?)
        # edited: "a.c" changes src/a.c, "new" adds src/new.c, "ignored" adds src/a.o, which git ignores.
        cases = [
            ("made at the commit it names", base, f"2027-01-01, commit {base}", None, True),
            ("a path it does not describe, one it leaves out and lines it does not read changed since", unrelated, f"2027-01-01, commit {base}", None, True),
            ("a path it describes changed in the work tree", base, f"2027-01-01, commit {base}", "a.c", False),
            ("a file added in a path it describes, not yet committed", base, f"2027-01-01, commit {base}", "new", False),
            ("a file git ignores in a path it describes", base, f"2027-01-01, commit {base}", "ignored", True),
            ("a path it describes changed in a later commit", head, f"2027-01-01, commit {base}", None, False),
            ("lines it reads changed in a later commit", flag, f"2027-01-01, commit {unrelated}", None, False),
            ("made from a tree with changes", head, f"2027-01-01, commit {head} with changes", None, False),
            ("its commit is not in the history", head, "2027-01-01, commit 0123456789abcdef", None, False),
            ("it names no commit", head, "2027-01-01", None, False),
            ("a JSON record's commit, current", head, f'{{"commit": "{head}"}}', None, True),
            ("it is missing", head, None, None, False),
        ]
        for name, at, text, edited, current in cases:
            git(repo, "checkout", "-q", "-f", "--detach", at)
            for path in ("src/new.c", "src/a.o"):
                if os.path.exists(os.path.join(repo, path)):
                    os.unlink(os.path.join(repo, path))
            if edited:
                write({"a.c": "src/a.c", "new": "src/new.c", "ignored": "src/a.o"}[edited], "int edited;\n")
            if text is None:
                if os.path.exists(os.path.join(repo, "docs/r.md")):
                    os.unlink(os.path.join(repo, "docs/r.md"))
            else:
                write("docs/r.md", text + "\n")
            lines, ok = check(repo)
            verdict = "pass" if ok == current else "FAIL"
            failures += verdict == "FAIL"
            print(f"{verdict}: {name}: {'; '.join(lines)}")
        # Where the records cannot be held to their commits: skipped, not passed.
        git(repo, "checkout", "-q", "-f", "--detach", base)
        write("docs/r.md", f"2027-01-01, commit {base}\n")
        git(repo, "add", "docs/r.md")
        commit_all("the record")
        with tempfile.TemporaryDirectory() as elsewhere:
            shallow = os.path.join(elsewhere, "shallow")
            git(elsewhere, "clone", "-q", "--depth", "1", f"file://{repo}", shallow)
            inside = os.path.join(repo, "unpacked")
            shutil.copytree(os.path.join(repo, "docs"), os.path.join(inside, "docs"))
            for name, where in (("a shallow clone", shallow), ("a tree unpacked inside another checkout", inside)):
                lines, status = judge(where)
                verdict = "pass" if status == SKIPPED else "FAIL"
                failures += verdict == "FAIL"
                print(f"{verdict}: {name}, skipped: {'; '.join(lines)}")
    return failures


def main():
    if sys.argv[1:] == ["--self-test"]:
        if not shutil.which("git"):
            print("records: git is not installed: skipped")
            return SKIPPED
        failures = self_test()
        print(f"records: the check, {'failed' if failures else 'passed'}")
        return 1 if failures else 0
    repo = sys.argv[2] if sys.argv[1:2] == ["--repo"] else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if not shutil.which("git"):
        print("records: git is not installed: skipped")
        return SKIPPED
    lines, status = judge(repo)
    print("\n".join(lines))
    return status


def judge(repo):
    """What to say of REPO's records, and the exit status."""
    # The tree's own checkout, not one it was unpacked inside.
    top = git(repo, "rev-parse", "--show-toplevel", check=False)
    if top.returncode or os.path.realpath(top.stdout.strip()) != os.path.realpath(repo):
        return ["records: not a git checkout of its own, nothing to hold the records to: skipped"], SKIPPED
    if git(repo, "rev-parse", "--is-shallow-repository").stdout.strip() == "true":
        return ["records: a shallow clone, whose history may not hold a record's commit: skipped"], SKIPPED
    lines, ok = check(repo)
    return lines + [f"records: {sum(line.startswith('current') for line in lines)} of {len(lines)} current"], \
        0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
