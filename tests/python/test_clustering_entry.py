"""deruzo_clustering: the module, x_cluster_call's conversions and marshalling, the entry
contract checks, and the nearest-centre entries (codes 0 and 1)."""
import array
import math
import struct

import numpy as np
import pytest

import deruzo_clustering as dc
from clustering_ref import call, flush, outputs_for_worker_counts, sqdist_f32
from testutil import refusal

PROBES = [("x_cluster_host_numeric_mode", 1), ("x_cluster_host_vendor", "cpu"), ("x_cluster_host_column", "cpu"),
          ("x_cluster_host_sabotage", False), ("x_cluster_numeric_mode", 1), ("x_cluster_vendor", "cpu"),
          ("x_cluster_py2dizu", 1)]


@pytest.mark.parametrize("name,value", PROBES)
def test_probes(name, value):
    fn = getattr(dc, name)
    got = fn()
    assert got == value and type(got) is type(value)
    assert refusal(fn, 1).startswith("TypeError: ")


def test_registered_names():
    names = {n for n in dir(dc) if n.startswith("x_cluster")}
    assert names == {n for n, _ in PROBES} | {"x_cluster_call"}


def test_arity():
    assert refusal(dc.x_cluster_call, 0, 0, 0, 0, 0, []) .startswith("TypeError: ")
    assert refusal(dc.x_cluster_call, 0, 0, 0, 0, 0, [], [], 1) == \
        "TypeError: <dizu function>() takes 7 positional arguments but 8 were given"


def blobs(n, k, d, seed=0, spread=0.3):
    g = np.random.default_rng(seed)
    centres = g.normal(0, 4, (k, d)).astype(np.float32)
    x = (centres[g.integers(0, k, n)] + g.normal(0, spread, (n, d))).astype(np.float32)
    return x, centres


def test_argument_conversions():
    x, c = blobs(6, 2, 3)
    base = call(0, x, c, [6, 2, 3, 1])
    xa, ca = x.ctypes.data, c.ctypes.data
    # Booleans and floats convert by int(); sequences of any kind are read by index.
    assert dc.x_cluster_call(True, xa, 18, ca, 6, [6, 2, 3], []) == call(1, x, c, [6, 2, 3])
    assert dc.x_cluster_call(0, xa, 18.7, ca, 6, (6.9, 2, 3, True), ()) == base
    assert dc.x_cluster_call(0, xa, 18, ca, 6, array.array("q", [6, 2, 3, 1]), range(0)) == base
    assert refusal(dc.x_cluster_call, 8.9, 0, 0, 0, 0, [], []) == "x_cluster entry 8: ints must hold at least 10 values, got 0"
    # A length below 1 leaves the address unread: the entry sees an empty array.
    assert call(0, None, None, [0, 0, 0, 1]) == [[array.array("f")], [array.array("i")], [0.0]]
    assert dc.x_cluster_call(0, "never read", -5, None, 0, [0, 2, 0], []) == [[array.array("f")],
                                                                            [array.array("i")], []]
    assert refusal(dc.x_cluster_call, 0, 0, 3, 0, 0, [], []) == "deruzo: null float32 buffer address"
    assert refusal(dc.x_cluster_call, 0, xa, 18, 0, 1, [], []) == "deruzo: null float32 buffer address"
    # The first failing conversion is reported: x_len before x_addr, ints or floats.
    assert refusal(dc.x_cluster_call, 0, "bad", "x", 0, 0, None, None) == \
        "invalid literal for int() with base 10: 'x'"
    assert refusal(dc.x_cluster_call, 0, 0, 0, 0, 0, [1, "q"], []) == "invalid literal for int() with base 10: 'q'"
    assert refusal(dc.x_cluster_call, 0, 0, 0, 0, 0, [0, 0, 0], ["z"]) == "must be real number, not str"
    assert refusal(dc.x_cluster_call, 0, 0, 0, 0, 0, 5, []) == "object of type 'int' has no len()"
    assert refusal(dc.x_cluster_call, 0, 0, 0, 0, 0, [2 ** 64], []) == "int too big to convert"


@pytest.mark.parametrize("entry,x_len,y_len,ints,message", [
    (13, 0, 0, [], "x_cluster: unknown entry 13"),
    (-1, 0, 0, [], "x_cluster: unknown entry -1"),
    (9, 0, 0, [1, 2], "x_cluster entry 9: ints must hold at least 3 values, got 2"),
    (0, 0, 0, [1, 2], "x_cluster entry 0: ints must hold at least 3 values, got 2"),
    (0, 12, 6, [-1, 2, 3], "x_cluster entry 0: sizes must be non-negative, got n=-1, k=2, d=3"),
    (1, 12, 6, [4, 2, -3], "x_cluster entry 1: sizes must be non-negative, got n=4, k=2, d=-3"),
    (0, 12, 6, [2 ** 62, 2, 4], "x_cluster entry 0: size product overflows int64"),
    (1, 12, 6, [2 ** 40, 2 ** 40, 0], "x_cluster entry 1: size product overflows int64"),
    (0, 12, 6, [2 ** 31, 2, 0], "x_cluster entry 0: n must be below 2^31, got 2147483648"),
    (0, 11, 6, [4, 2, 3], "x_cluster entry 0: x holds 11 values, 12 needed"),
    (1, 12, 5, [4, 2, 3], "x_cluster entry 1: y holds 5 values, 6 needed"),
    # Lengths no buffer can have are refused before the copy allocates for them.
    (0, 2 ** 62, 6, [40, 3, 3], "x_cluster_call: size product overflows int64"),
    (0, 12, 2 ** 61 + 1, [4, 2, 3], "x_cluster_call: size product overflows int64"),
    (13, 2 ** 63 - 1, 0, [], "x_cluster_call: size product overflows int64"),
])
def test_refusals(entry, x_len, y_len, ints, message):
    buf = np.zeros(64, np.float32)
    assert refusal(dc.x_cluster_call, entry, buf.ctypes.data, x_len, buf.ctypes.data, y_len, ints, []) == message


def test_nearest_bits_and_inertia():
    x, c = blobs(203, 19, 7, seed=1, spread=2.0)
    x[5, 2] = np.float32(1e-39)  # subnormal: flushed before use
    (dist,), (labels,), (inertia,) = call(0, x, c, [203, 19, 7, 1])
    sq = sqdist_f32(x, c)
    want = np.argmin(sq, axis=1)  # argmin keeps the first of equal values
    assert list(labels) == list(want)
    assert np.array(dist, np.float32).tobytes() == sq[np.arange(203), want].tobytes()
    assert inertia == pytest.approx(math.fsum(float(v) for v in dist), rel=1e-10)
    # Against float64 distances where the best two are clearly apart.
    ref = ((x.astype(np.float64)[:, None, :] - c[None].astype(np.float64)) ** 2).sum(-1)
    two = np.sort(ref, axis=1)[:, :2]
    clear = two[:, 1] - two[:, 0] > 1e-4
    assert (np.array(labels)[clear] == ref.argmin(1)[clear]).all()
    assert call(0, x, c, [203, 19, 7]) == [[dist], [labels], []]
    assert call(0, x, c, [203, 19, 7, 0]) == [[dist], [labels], []]


@pytest.mark.parametrize("n,k,d", [(7, 33, 5), (5, 8, 1), (9, 17, 3)])
def test_tiny_values_flush_like_the_plain_loop(n, k, d):
    # Differences and squares around 2^-126: the cell's bits equal the flushed loop's.
    g = np.random.default_rng(n)
    scale = np.where(np.arange(d) % 2 == 0, 2.0 ** -63, 2.0 ** -125)
    x = (g.normal(0, 1, (n, d)) * scale).astype(np.float32)
    c = (g.normal(0, 1, (k, d)) * scale).astype(np.float32)
    c[::3] = x[0]
    (dist,), (labels,), _ = call(0, x, c, [n, k, d])
    sq = sqdist_f32(x, c)
    assert list(labels) == list(np.argmin(sq, axis=1))
    assert np.array(dist, np.float32).tobytes() == sq.min(axis=1).tobytes()
    assert (sq > 0).any() and (sq < 2.0 ** -120).any()
    (dm,), _, _ = call(1, x, c, [n, k, d])
    assert (np.array(dm) >= 0).all()


def test_distances_and_edges():
    x, c = blobs(9, 3, 4, seed=2)
    (d,), ints, sc = call(1, x, c, [9, 3, 4])
    assert ints == [] and sc == [] and len(d) == 27
    want = np.sqrt(((x.astype(np.float64)[:, None, :] - c[None]) ** 2).sum(-1)).ravel()
    np.testing.assert_allclose(np.array(d), want, rtol=1e-5, atol=1e-6)
    # Ties go to the lower index; no centres or no features give label 0 and distance 0.
    xt = np.array([[0, 0], [3, 3]], np.float32)
    ct = np.array([[1, 0], [-1, 0], [3, 3]], np.float32)
    assert call(0, xt, ct, [2, 3, 2, 1]) == [[array.array("f", [1, 0])], [array.array("i", [0, 2])], [1.0]]
    assert call(0, xt, ct, [2, 0, 2, 1]) == [[array.array("f", [0, 0])], [array.array("i", [0, 0])], [0.0]]
    assert call(0, xt, ct, [2, 3, 0]) == [[array.array("f", [0, 0])], [array.array("i", [0, 0])], []]
    # A NaN row keeps label 0 and its payload; entry 1 never returns a NaN.
    xn = np.array([[struct.unpack("<f", struct.pack("<I", 0x7FC01234))[0], 0]], np.float32)
    (dn,), (ln,), _ = call(0, xn, ct, [1, 3, 2])
    assert ln[0] == 0 and struct.pack("<f", dn[0]) == struct.pack("<I", 0x7FC01234)
    assert list(call(1, xn, ct, [1, 3, 2])[0][0]) == [0.0, 0.0, 0.0]


CHILD = """
import hashlib, numpy as np
from clustering_ref import call
g = np.random.default_rng(4)
x = g.normal(0, 3, (3000, 24)).astype(np.float32)
c = g.normal(0, 3, (37, 24)).astype(np.float32)
r0 = call(0, x, c, [3000, 37, 24, 1])
r1 = call(1, x, c, [3000, 37, 24])
h = hashlib.sha256(r0[0][0].tobytes() + r0[1][0].tobytes() + repr(r0[2]).encode() + r1[0][0].tobytes())
print(h.hexdigest())
"""


def test_worker_counts_give_the_same_bits():
    outs = outputs_for_worker_counts(CHILD)
    assert outs[0] == outs[1] == outs[2] and outs[0].strip()
