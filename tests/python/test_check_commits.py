"""The commit-message check fails a long subject, a missing body and a subject run into its
body, as a hook would see them, and passes the house's own shape."""
import pathlib
import subprocess
import sys

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_commits.py"


def check(tmp_path, message):
    path = tmp_path / "COMMIT_EDITMSG"
    path.write_text(message)
    out = subprocess.run([sys.executable, str(SCRIPT), "--message", str(path)],
                         capture_output=True, text=True)
    return out.returncode, out.stdout


@pytest.mark.parametrize("message, finding", [
    ("S" * 75 + "\n\nWhy it changed.\n", None),
    ("Subject\n\nWhy.\n# Please enter the commit message\n", None),
    ("S" * 76 + "\n\nWhy it changed.\n", "subject of 76 characters (at most 75)"),
    ("Subject only\n", "empty body"),
    ("Subject\n\n\n# only git's comments below\n", "empty body"),
    ("Subject\nbody with no blank line\n", "no blank line after the subject"),
    ("\n\nBody without a subject\n", "empty subject"),
])
def test_commit_message_shape(tmp_path, message, finding):
    rc, out = check(tmp_path, message)
    if finding is None:
        assert (rc, out) == (0, "")
    else:
        assert rc == 1 and f"commit message: {finding}\n" in out


def test_history_since_the_base_is_in_shape():
    out = subprocess.run([sys.executable, str(SCRIPT)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout
