"""Program building for deruzo_featurize's interpreter, and plain references of its units."""
import pathlib
import re

import numpy as np

import deruzo_featurize as fz

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "x_prep"

# Op names to codes, read from the interpreter's op table so that the two cannot drift.
CODES = {name: int(code) for code, name in re.findall(r'\((\d+), "(\w+)"\)', (SRC / "host" / "op_table.hpp").read_text())}

# The named slots of the units that declare them, in slot order (p0 first), as the units'
# slot structs name them.
SLOTS = {
    "pt_fit": ("x", "rows", "stride", "method", "stats", "lambdas_out"),
    "spline_apply": ("x", "unused", "cols", "knots", "n_knots", "degree", "mode", "out_stride", "bias", "out"),
    "mi_cc": ("x", "rows", "cols", "target", "k", "terms_out", "x_ties", "target_ties"),
    "mi_cd": ("x", "rows", "cols", "labels", "counts", "k", "terms_out", "x_ties"),
    "mi_dc": ("x", "rows", "cols", "labels", "counts", "counts_stride", "k", "terms_out", "x_ties"),
    "qda_cov": ("x", "rows", "dim", "labels", "means", "divisors", "out"),
}


class Program:
    """Op records (op, n, p0..p13) over one float32 arena."""

    def __init__(self):
        self.records = []

    def op(self, code, n, *params):
        assert len(params) <= 14
        self.records.append([code, n, *params] + [0] * (14 - len(params)))
        return self

    def named(self, name, n, **slots):
        """A record of the op called `name`, its slots given by name (unnamed ones 0)."""
        order = SLOTS[name]
        assert set(slots) <= set(order), set(slots) - set(order)
        return self.op(CODES[name], n, *(slots.get(s, 0) for s in order))

    def array(self):
        return np.array(self.records, dtype=np.int32).reshape(-1, 16)

    def run(self, arena):
        prog = self.array()
        if not len(prog):
            prog = np.zeros((1, 16), np.int32)
        return fz.x_prep_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(self.records))


def f32(values):
    return np.asarray(values, dtype=np.float32)


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)


def i32(arena):
    return arena.view(np.int32)


def f32_from_bits(b):
    return np.array([b], dtype=np.uint32).view(np.float32)[0]
