"""Values a call checks and then reads again (op records, tree offsets, indices, class
pairs) are copied when an output meets them, and only once the check has passed where they
lie. A caller may declare a count far past its array when the first value is already bad:
the call refuses at that value, as it does with its buffers apart, and never reads or
allocates for the declared count. Each case lays its output just past the checked values'
first element, inside their declared extent, so that the placement meets; it runs in a child
process, since a copy of the declared count would end it."""
import os
import subprocess
import sys

import numpy as np
import pytest

HUGE = 1 << 40


def block(words):
    """One zeroed allocation of `words` 64-bit words: (its int32 view, its address)."""
    raw = np.zeros(words, np.int64)
    return raw, raw.ctypes.data


def x_prep_run():
    import deruzo_featurize as fz
    raw, at = block(48)
    raw.view(np.int32)[0] = 177  # record 0, an unknown op; the arena follows it
    arena = raw.view(np.float32)[16:]
    arena[:] = 2.5
    try:
        fz.x_prep_run(at + 64, arena.size, at, HUGE)
    finally:
        assert (arena == 2.5).all()


def x_metrics_run():
    import deruzo_scoringplus as sp
    raw, at = block(48)
    raw.view(np.int32)[0] = 177  # record 0, an unknown op; the arena follows it
    arena = raw.view(np.float32)[16:]
    arena[:] = 2.5
    try:
        sp.x_metrics_run(at + 64, arena.size, at, HUGE)
    finally:
        assert (arena == 2.5).all()


def x_trees_apply():
    import deruzo_treetools as tt
    raw, at = block(64)
    raw.view(np.int32)[:3] = [0, 3, 3]  # tree 1 is empty; out starts right after
    node = np.zeros(3, np.int32)
    rows = np.zeros(2, np.float32)
    tt.x_trees_apply(at, node.ctypes.data, rows.ctypes.data, node.ctypes.data, rows.ctypes.data, at + 12,
                     [1, 2, 0, 1 << 31])


def x_trees_gather_f32():
    import deruzo_treetools as tt
    raw, at = block(64)
    raw.view(np.int32)[0] = 7  # outside the 2 source rows
    src = np.zeros(4, np.float32)
    cols = np.zeros(1, np.int32)
    tt.x_trees_gather_f32(src.ctypes.data, at, cols.ctypes.data, at + 4, [2, 2, HUGE, 1])


def gather_i64():
    import deruzo_base as db
    raw, at = block(64)
    raw[0] = 99  # outside the 4-entry table
    table = np.arange(4, dtype=np.int64)
    db.gather_i64(table.ctypes.data, 4, at, HUGE, at + 8)


def scatter_rows_bytes():
    import deruzo_base as db
    raw, at = block(64)
    raw[0] = -1
    src = np.zeros(64, np.uint8)
    db.scatter_rows_bytes(src.ctypes.data, at, HUGE, 1, at + 8, 16)


def svc_pair_epilogue():
    import deruzo_supportvec as sv
    raw, at = block(64)  # pair 0 is (0, 0)
    dec = np.zeros(8, np.float32)
    sv.svc_pair_epilogue(dec.ctypes.data, at, 0, at + 8, [1, 1, HUGE, 2, 0.0])


CASES = {f.__name__: f for f in (x_prep_run, x_metrics_run, x_trees_apply, x_trees_gather_f32, gather_i64, scatter_rows_bytes,
                                 svc_pair_epilogue)}
WANT = {
    "x_prep_run": "x_prep: unknown op 177",
    "x_metrics_run": "x_metrics: unknown op 177",
    "x_trees_apply": "x_trees apply: empty tree",
    "x_trees_gather_f32": "x_trees gather: row index out of range",
    "gather_i64": "gather_i64: code out of range",
    "scatter_rows_bytes": "scatter_rows_bytes: row index out of bounds",
    "svc_pair_epilogue": "svc_pair_epilogue: invalid class pair",
}


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("threads", ["1", "3", None], ids=["t1", "t3", "tdefault"])
def test_a_declared_count_past_the_array_refuses_at_its_first_bad_value(name, threads):
    env = dict(os.environ)
    env.pop("DERUZO_CPU_THREADS", None)
    if threads is not None:
        env["DERUZO_CPU_THREADS"] = threads
    p = subprocess.run([sys.executable, os.path.abspath(__file__), name], env=env, capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr[-2000:]
    assert p.stdout.strip() == f"Exception: {WANT[name]}"


if __name__ == "__main__":
    try:
        CASES[sys.argv[1]]()
        print("returned")
    except Exception as exc:  # the refusal is the result
        print(f"{type(exc).__name__}: {exc}")
