import os
import pathlib
import subprocess
import sys


def test_demo_runs():
    demo = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"
    out = subprocess.run([sys.executable, str(demo)], capture_output=True, text=True, env=dict(os.environ), timeout=600)
    assert out.returncode == 0, out.stderr
    assert "accuracy 1.00" in out.stdout
    assert "relative to the output scale" in out.stdout and "(below 1e-4: True)" in out.stdout
    assert out.stdout.count("(400 rows)") == 3
    assert "the 5 lowest scores are the planted rows: True" in out.stdout
    assert "identical to numpy x[x[:, 0] != 0]: True" in out.stdout
    assert "nearest shrunken centroids" in out.stdout and "6 features kept of 40" in out.stdout
    assert "decode steps at" in out.stdout and "largest gap to a float64 numpy forward" in out.stdout
    assert "mamba2_backward B=2 L=40 d_model 32" in out.stdout
