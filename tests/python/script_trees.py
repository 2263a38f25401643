"""Copies of the tree's src/ for the tests of the scripts that read it (house_check.py,
dead_code.py), and the edits that tamper with a copy."""
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run_script(name, tree):
    """(exit code, standard output) of scripts/<name> over the tree at `tree`."""
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / name), str(tree)], capture_output=True, text=True)
    return out.returncode, out.stdout


def copy_src(into):
    """`into` holding a copy of src/, returned."""
    shutil.copytree(ROOT / "src", into / "src")
    return into


def append(path, text):
    with open(path, "a") as f:
        f.write(text)


def replace_once(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new, 1))
