"""Program building for deruzo_featurize's interpreter, and plain references of its units."""
import numpy as np

import deruzo_featurize as fz


class Program:
    """Op records (op, n, p0..p13) over one float32 arena."""

    def __init__(self):
        self.records = []

    def op(self, code, n, *params):
        assert len(params) <= 14
        self.records.append([code, n, *params] + [0] * (14 - len(params)))
        return self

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
