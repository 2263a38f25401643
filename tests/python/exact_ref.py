"""Plain reference arithmetic shared by the utility tests."""
from fractions import Fraction
import struct

import numpy as np


def fma(a, b, c):
    """float64 a*b + c with one rounding (ties to even), special values as IEEE."""
    a, b, c = float(a), float(b), float(c)
    if not all(np.isfinite([a, b, c])):
        return a * b + c
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        # the sign of an exact zero follows IEEE: -0 only when both parts are -0
        p = a * b
        return p + c
    return float(exact)


def f32(x):
    return np.float32(x)


def fma32(a, b, c):
    """float32 a*b + c with one rounding to float32."""
    a, b, c = float(np.float32(a)), float(np.float32(b)), float(np.float32(c))
    if not all(np.isfinite([a, b, c])):
        return np.float32(np.float32(a) * np.float32(b) + np.float32(c))
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    return round_f32(exact, a * b + c)


def round_f32(exact, approx):
    """The float32 nearest to the Fraction `exact` (ties to even)."""
    if exact == 0:
        return np.float32(approx)
    lo = np.float32(float(exact))
    # float(exact) is correctly rounded to float64; a second rounding to float32 can be
    # wrong only at a float32 tie, so decide between the two neighbours exactly.
    cands = [lo, np.nextafter(lo, np.float32(np.inf)), np.nextafter(lo, np.float32(-np.inf))]
    best = None
    for c in cands:
        if not np.isfinite(c):
            continue
        d = abs(Fraction(float(c)) - exact)
        if best is None or d < best[0] or (d == best[0] and (c.view(np.uint32) & 1) == 0):
            best = (d, c)
    return best[1]


def bits64(x):
    return struct.unpack("<Q", struct.pack("<d", float(x)))[0]


def bits32(x):
    return int(np.float32(x).view(np.uint32))


GAMMA = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


class SplitMix:
    def __init__(self, state):
        self.s = state & MASK

    def next(self):
        self.s = (self.s + GAMMA) & MASK
        return mix(self.s)


def seed(lo, hi):
    return ((lo & MASK) | ((hi << 32) & MASK)) & MASK


def uniform53(z):
    return float(z >> 11) * 2.0**-53
