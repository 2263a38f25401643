#!/usr/bin/python3
"""Fails when a commit message breaks the house's shape: a subject over 75 characters, or
no body (a non-blank line after the blank line that ends the subject).

  check_commits.py                 every commit since BASE (below) up to HEAD
  check_commits.py --message FILE  one message, as a commit-msg hook hands it over

Commits before BASE keep the shape they were written in; the rule holds from there on. A
clone that does not hold BASE (a shallow one) checks what it has since the oldest commit it
holds and says so.
"""
import pathlib
import subprocess
import sys

BASE = "1771e944"
MAX_SUBJECT = 75


def problems(message):
    # Comment lines are what git strips from an edited message.
    lines = [l for l in message.splitlines() if not l.startswith("#")]
    while lines and not lines[-1].strip():
        lines.pop()
    if not lines or not lines[0].strip():
        return ["empty subject"]
    found = []
    if len(lines[0]) > MAX_SUBJECT:
        found.append(f"subject of {len(lines[0])} characters (at most {MAX_SUBJECT})")
    if len(lines) > 1 and lines[1].strip():
        found.append("no blank line after the subject")
    elif not any(l.strip() for l in lines[2:]):
        found.append("empty body")
    return found


def git(*args):
    return subprocess.run(["git", *args], check=True, capture_output=True, text=True).stdout


def main(argv):
    if len(argv) == 2 and argv[0] == "--message":
        found = problems(pathlib.Path(argv[1]).read_text())
        for f in found:
            print(f"commit message: {f}")
        return 1 if found else 0
    root = pathlib.Path(__file__).resolve().parent.parent
    try:
        git("-C", str(root), "rev-parse", "--git-dir")
    except (subprocess.CalledProcessError, FileNotFoundError):
        print("check_commits: not a git checkout, nothing to check")
        return 0
    try:
        git("-C", str(root), "cat-file", "-e", BASE + "^{commit}")
        span = f"{BASE}..HEAD"
    except subprocess.CalledProcessError:
        print(f"check_commits: {BASE} is not in this clone; checking every commit it holds")
        span = "HEAD"
    shas = git("-C", str(root), "rev-list", span).split()
    bad = 0
    for sha in shas:
        found = problems(git("-C", str(root), "log", "-1", "--format=%B", sha))
        for f in found:
            print(f"{sha[:10]}: {f}")
        bad += bool(found)
    print(f"check_commits: {len(shas)} commits since {BASE[:8]}, {bad} out of shape")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
