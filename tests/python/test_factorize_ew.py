"""deruzo_factorize: the elementwise operation table and its broadcasting."""
import numpy as np
import pytest

import deruzo_factorize as fz
from knn_reference import THREADS, threads  # noqa: F401  (fixture)
from testutil import addr as A, refusal as raises

F = np.float32
OPS = list(range(-1, 43))


def ew(op, x, y=None, z=None, s=0.0, bm=0, cm=0, width=None):
    x = np.ascontiguousarray(x, F).ravel()
    n = x.size
    y = np.zeros(max(n, 1), F) if y is None else np.ascontiguousarray(y, F).ravel()
    z = np.zeros(max(n, 1), F) if z is None else np.ascontiguousarray(z, F).ravel()
    out = np.full(n + 1, 123.0, F)
    xs = x if n else np.zeros(1, F)
    assert fz.x_decomp_ew(A(xs), A(y), A(z), A(out), [op, n, width or max(n, 1), 0, bm, 0, cm], s) == n
    assert out[n] == 123.0
    return out[:n]


def same_bits(got, want):
    """Bit-identical, except that any NaN matches any NaN."""
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    keep = ~np.isnan(want)
    np.testing.assert_array_equal(got[keep].view(np.uint32), want[keep].view(np.uint32))


def one(op, x, y=0.0, z=0.0, s=0.0):
    return ew(op, [x], [y], [z], s)[0]


@pytest.mark.parametrize("op,x,y,z,s,want", [
    (0, 2.0**-149, 0.0, 0, 0, 0.0), (2, 2.0**-70, 2.0**-70, 0, 0, 0.0), (3, 1.0, -0.0, 0, 0, 0.0),
    (16, -0.0, 0, 0, 0, 0.0), (5, np.nan, 0, 0, 2.0, 2.0), (5, -0.0, 0, 0, 0.0, 0.0),
    (9, 100.0, 0, 0, 0, 1.6516363e38), (9, -100.0, 0, 0, 0, 0.0), (9, -200.0, 0, 0, 0, 0.0),
    (11, 0.5, 0, 0, 0, 0.46211717), (11, 3.0, 0, 0, 0, 0.9950548), (11, 50.0, 0, 0, 0, 1.0),
    (11, -0.0, 0, 0, 0, -0.0), (17, -3.0, 0, 0, 1.0, -2.0), (17, 0.5, 0, 0, 1.0, 0.0),
    (25, 1.0, 0, 0, 0, 0.60653067), (26, 1.0, 0, 0, 0, 0.0), (26, 2.0, 0, 0, 0, -0.40600586),
    (36, 3.0, 2.0, 4.0, 0, 1.5), (36, 3.0, 2.0, 0.0, 5.0, 1.2), (36, -3.0, 2.0, 0.0, 0.0, -0.0),
    (38, 16.0, 0, 0, 0, 0.25), (38, 0.3, 0, 0, 0, 2.0), (38, 0.0, 0, 0, 0, 1.0), (38, -4.0, 0, 0, 0, 1.0),
    (38, 8.0, 0, 0, 0, 0.25), (38, 3.0, 0, 0, 0, 0.5), (38, 1.0, 0, 0, 0, 1.0),
    (39, 2.0, 8.0, 2.0, 0, 4.0), (40, 2.0, 5.0, 3.0, 0, 12.0), (41, 1.0, 4.0, 0, 1e-8, 0.5),
    (41, 1.0, 0.0, 0, 0.0, 0.0), (24, 1.0, 0, 0, 0, -0.57721585), (24, 0.5, 0, 0, 0, -1.9635105),
    (24, 10.0, 0, 0, 0, 2.2517526), (24, -1.0, 0, 0, 0, 0.0), (37, 1.0, 0, 0, 0, 0.0), (37, 2.0, 0, 0, 0, 0.0),
    (37, 3.0, 0, 0, 0, 0.6931472), (37, 0.5, 0, 0, 0, 0.57236433), (37, 10.0, 0, 0, 0, 12.801828),
    (29, 5.0, 1, 1, 1, 0.0), (32, 5.0, 1, 1, 1, 0.0), (-1, 5.0, 1, 1, 1, 0.0), (42, 5.0, 1, 1, 1, 0.0),
    (4, 1.0, 2.0, 0, 3.0, 7.0), (15, 2.0, 3.0, 1.0, 0, 7.0), (33, -0.0, 0, 0, 0, 0.0), (34, 1.0, 1.0, 0, 0, 1.0),
    (35, 1.0, 7.0, 9.0, 0.5, 7.0), (13, -2.5, 0, 0, 0, 2.5), (10, 1.0, 0, 0, 2.0, 0.6931472)])
def test_table_examples(op, x, y, z, s, want):
    got = one(op, x, y, z, s)
    assert got.tobytes() == F(want).tobytes(), (got, want)


def specials(n, seed):
    rng = np.random.default_rng(seed)
    v = (rng.standard_normal(n) * rng.choice([1e-3, 1, 30, 100], n)).astype(F)
    sp = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-40, -1e-40, 1.0, -1.0, 89.0, -104.0, 6.0], F)
    v[: sp.size] = sp
    return v


@pytest.mark.parametrize("op", OPS)
def test_ranges_equal_single_cells(op, threads):
    n = 70001
    x, y, z = specials(n, 1), specials(n, 2)[::-1].copy(), specials(n, 3)
    for s in (0.0, 1.5, -2.0):
        cells = np.array([one(op, x[i], y[i], z[i], s) for i in range(0, n, 997)], F)
        for t in THREADS:
            threads(t)
            got = ew(op, x, y, z, s)
            same_bits(got[::997], cells)


@pytest.mark.parametrize("bm,cm", [(1, 0), (2, 1), (7, 2), (1, 1), (3, 7)])
@pytest.mark.parametrize("op", [0, 6, 15, 18, 36, 39, 40])
def test_broadcast_modes(op, bm, cm):
    width, rows = 17, 9
    x = specials(width * rows, 4)
    def operand(mode, seed):
        v = specials(width * rows, seed)
        if mode == 1:
            return v[:width], np.tile(v[:width], rows)
        if mode == 2:
            return v[:rows], np.repeat(v[:rows], width)
        if mode == 0:
            return v, v
        return v[:1], np.full(width * rows, v[0], F)
    b, b_full = operand(bm, 5)
    c, c_full = operand(cm, 6)
    got = ew(op, x, b, c, 0.75, bm, cm, width)
    want = ew(op, x, b_full, c_full, 0.75)
    same_bits(got, want)


def test_entry_checks():
    x = np.ones(4, F)
    out = np.full(4, 5.0, F)
    assert raises(fz.x_decomp_ew, A(x), A(x), A(x), A(out), [0, 0, 0, 0, 0, 0, 0], 1.0) == \
        "x_decomp: ew needs a positive row width"
    assert raises(fz.x_decomp_ew, A(x), A(x), 0, A(out), [0, 4, 4, 0, 0, 0, 0], 1.0) == \
        "x_decomp: null float32 buffer address"
    assert raises(fz.x_decomp_ew, A(x), A(x), A(x), A(out), [0, 4, 4, -1, 0, 0, 0], 1.0) == \
        "x_decomp: dimension dst of range"
    assert raises(fz.x_decomp_ew, A(x), A(x), A(x), A(out), [0, 4, 4, 0, 0, 0, 0], "s") == \
        "must be real number, not str"
    assert (out == 5.0).all()
    # out may be a itself.
    fz.x_decomp_ew(A(x), A(x), A(x), A(x), [0, 4, 4, 0, 0, 0, 0], 0.0)
    assert (x == 2.0).all()


# Cells in chunks of 32768: several chunks, a broadcast operand shared by all of them.
PLACED_N, PLACED_W = 200_000, 64


def ew_out_over_broadcast(mode):
    """op 0 (x + y) with y broadcast by `mode` (1 a column, 2 a row) and the output laid at
    y's start, as the caller holds it."""
    rng = np.random.default_rng(6)
    x = rng.standard_normal(PLACED_N).astype(F)
    y = rng.standard_normal(PLACED_W if mode == 1 else PLACED_N // PLACED_W).astype(F)
    out = np.zeros(PLACED_N, F)
    out[:y.size] = y
    z = np.zeros(1, F)
    assert fz.x_decomp_ew(A(x), A(out), A(z), A(out), [0, PLACED_N, PLACED_W, 0, mode, 0, 7], 0.0) == PLACED_N
    return out.tobytes()


def ew_out_over_column():
    return ew_out_over_broadcast(1)


def ew_out_over_row():
    return ew_out_over_broadcast(2)


@pytest.mark.parametrize("case", ["ew_out_over_column", "ew_out_over_row"])
def test_output_over_a_broadcast_operand_gives_one_result(case):
    """Every chunk reads the broadcast cells the first chunk overwrites: one order, at every
    worker count."""
    import child_bits
    runs = child_bits.runs(__name__, case)
    assert len({r.digest for r in runs.values()}) == 1, runs
    assert all(r.scopes == 1 for r in runs.values()), runs
