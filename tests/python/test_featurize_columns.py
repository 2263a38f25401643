"""deruzo_featurize column primitives: conversions, thresholds, row argmax, negative fill,
label binarization, cell marks, sorted column copies, and the two forms of the matrix
product and the per-class statistics."""
import numpy as np
import pytest

from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

NAN = float("nan")
INF = float("inf")
SUB = 1e-40
NAN2 = np.array([0xFFC00000], np.uint32).view(np.float32)[0]
NAN3 = np.array([0x7FC12345], np.uint32).view(np.float32)[0]


def F(*v):
    return np.array(v, np.float32)


def I(*v):
    return np.array(v, np.int32)


def B(*v):
    return np.array(v, np.uint32)


def fbits(x):
    return int(np.array([x], np.float32).view(np.int32)[0])


def ubits(x):
    return int(np.array([x], np.float32).view(np.uint32)[0])


def as_bits(v):
    v = np.asarray(v)
    if v.dtype in (np.int32, np.uint32):
        return v.view(np.uint32)
    return v.astype(np.float32).view(np.uint32)


K = -7.5


def run_case(size, records, inputs):
    arena = np.full(size, np.float32(K), np.float32)
    for off, vals in inputs:
        arena.view(np.uint32)[off:off + len(vals)] = as_bits(vals)
    p = Program()
    for code, n, *params in records:
        p.op(code, n, *params)
    p.run(arena)
    return arena


# (id, records, inputs, expected (offset, values)); every other slot must keep the fill.
CASES = [
    ("10 rounds to nearest even", [(10, 4, 0, 10)], [(0, I(16777217, -3, 0, 2**31 - 1))],
     [(10, F(16777216.0, -3.0, 0.0, 2147483648.0))]),
    ("10 in place", [(10, 2, 0, 0)], [(0, I(7, -16777219))], [(0, F(7.0, -16777220.0))]),
    ("11 truncates and wraps", [(11, 8, 0, 10)], [(0, F(NAN, INF, -INF, -2.7, -0.5, 2147483648.0, 3.0e9, SUB))],
     [(10, I(0, 0, 0, -2, 0, -2147483648, -1294967296, 0))]),
    ("12 thresholds", [(12, 5, 0, 0, 9, 10)], [(0, F(NAN3, 0.0, 1e-40, -0.0, 0.5)), (9, F(0.0))],
     [(10, F(NAN3, 0.0, 0.0, 0.0, 1.0))]),
    ("12 NaN threshold gives 0", [(12, 3, 0, 0, 9, 10)], [(0, F(1.0, -INF, INF)), (9, F(NAN))],
     [(10, F(0.0, 0.0, 0.0))]),
    ("12 x equal to t gives 0", [(12, 2, 0, 0, 9, 10)], [(0, F(2.5, 2.5000002)), (9, F(2.5))], [(10, F(0.0, 1.0))]),
    ("15 first maximum", [(15, 5, 0, 0, 3, 20)],
     [(0, F(NAN, 5, 7, 3, 7, 7, -INF, NAN, -INF, 1, NAN, 2, -0.0, 0.0, SUB))],
     [(20, I(0, 1, 0, 2, 0))]),
    ("15 width 1 and 0", [(15, 2, 0, 0, 1, 20), (15, 1, 0, 0, 0, 22)], [(0, F(1.0, 9.0))], [(20, I(0, 0)), (22, I(0))]),
    ("19 fills negatives", [(19, 6, 0, 0, 9, 10)], [(0, F(-0.0, -1e-40, -INF, -1.0, NAN3, 2.0)), (9, F(4.0))],
     [(10, F(-0.0, -0.0, 4.0, 4.0, NAN3, 2.0))]),
    ("19 subnormal replacement is flushed", [(19, 1, 0, 0, 9, 10)], [(0, F(-1.0)), (9, F(-1e-40))], [(10, F(-0.0))]),
    ("51 one-hot", [(51, 6, 0, 0, 0, 0, fbits(0.0), fbits(1.0), 3, 10)], [(0, F(2, 0))], [(10, F(0, 0, 1, 1, 0, 0))]),
    ("51 binary mode", [(51, 4, 0, 0, 0, 1, fbits(-1.0), fbits(1.0), 1, 10)], [(0, F(1, 0, 2, NAN))],
     [(10, F(1, -1, -1, -1))]),
    ("51 truncates codes", [(51, 4, 0, 0, 0, 0, fbits(0.0), fbits(1.0), 2, 10)], [(0, F(1.9, -0.5))],
     [(10, F(0, 1, 1, 0))]),
    ("51 width 0 uses column 0 of row 0", [(51, 2, 0, 0, 0, 0, fbits(0.0), fbits(1.0), 0, 10)], [(0, F(0.0, 1.0))],
     [(10, F(1, 1))]),
    ("52 marks cells as int 1", [(52, 4, 0, 4, 3, 20)], [(0, F(-1.0, NAN, 2.7, 0.0)), (4, F(0, 1, 1, 0))],
     [(25, I(1)), (20, I(1))]),
    ("52 repeated marks", [(52, 3, 0, 4, 2, 20)], [(0, F(1, 1, 1)), (4, F(0, 0, 0))], [(21, I(1))]),
    ("n = 0 leaves everything", [(10, 0, 0, 10), (12, 0, 0, 0, 9, 10), (15, -1, 0, 0, 3, 20), (19, 0, 0, 0, 9, 10),
                                 (51, 0, 0, 0, 0, 0, 0, 0, 1, 10), (52, 0, 0, 4, 3, 20), (0, 0, 0, 3, 1, 20, 0)],
     [(0, F(1, 2, 3))], []),
]


@pytest.mark.parametrize("name,records,inputs,expected", CASES, ids=[c[0] for c in CASES])
def test_column_op_cases(name, records, inputs, expected, worker_counts):
    size = 48
    arena = run_case(size, records, inputs)
    want = np.full(size, np.float32(K), np.float32).view(np.uint32).copy()
    for off, vals in inputs:
        want[off:off + len(vals)] = as_bits(vals)
    for off, vals in expected:
        want[off:off + len(vals)] = as_bits(vals)
    assert arena.view(np.uint32).tolist() == want.tolist()


def test_element_ops_in_place_over_many_items(worker_counts):
    rng = np.random.default_rng(3)
    n = 10007
    x = rng.standard_normal(n).astype(np.float32)
    x[::97] = np.nan
    x[::89] = np.float32(-1e-40)
    arena = np.concatenate([x, F(0.25, 9.0), x, np.zeros(3, np.float32)])
    t, r, y = n, n + 1, n + 2
    Program().op(12, n, 0, 0, t, 0).op(19, n, y, 0, r, y).run(arena)
    flushed = np.where(np.abs(x) < np.float32(1.2e-38), np.float32(0.0) * np.sign(x), x)
    want12 = np.where(np.isnan(x), x, (flushed > 0.25).astype(np.float32))
    assert as_bits(arena[:n]).tolist() == as_bits(want12).tolist()
    want19 = np.where(flushed < 0, np.float32(9.0), flushed)
    assert as_bits(arena[y:y + n]).tolist() == as_bits(want19).tolist()


# ------------------------------------------------------------------------------ op 0

def order_key(b):
    b = np.asarray(b, np.uint32)
    nan = (b & 0x7FFFFFFF) > 0x7F800000
    key = np.where(b & 0x80000000, ~b, b | 0x80000000).astype(np.uint32)
    return np.where(nan, np.uint32(0xFFFFFFFF), key)


def flush_bits(b):
    b = np.asarray(b, np.uint32).copy()
    sub = (b & 0x7F800000) == 0
    b[sub] &= 0x80000000
    return b


def sort_ref(col, canonical):
    b = flush_bits(np.asarray(col, np.float32).view(np.uint32))
    if canonical:
        b[(b & 0x7FFFFFFF) > 0x7F800000] = 0x7FC00000
        b[b == 0x80000000] = 0
    key = order_key(b)
    nan = key == 0xFFFFFFFF
    nan_bits = b[nan]
    if len(set(nan_bits.tolist())) > 1:
        order = np.lexsort((b, key))
        return b[order]
    out = b[np.argsort(key, kind="stable")]
    if nan.any():
        out[-int(nan.sum()):] = nan_bits[0]
    return out


def run_sort(mat, canonical, stride=None):
    rows, cols = mat.shape
    stride = cols if stride is None else stride
    arena = np.full(rows * stride + rows * cols + 4, np.float32(K), np.float32)
    src = arena[:rows * stride].reshape(rows, stride)
    src.view(np.uint32)[:, :cols] = np.asarray(mat, np.float32).view(np.uint32)
    out = rows * stride
    Program().op(0, cols, 0, rows, stride, out, int(canonical)).run(arena)
    return arena[out:out + rows * cols].view(np.uint32).reshape(cols, rows), arena


SORT_CASES = [
    ("signed zeros and NaN", F(3, -0.0, NAN, 0.0, -1), False, B(*[ubits(v) for v in (-1, -0.0, 0.0, 3)], 0x7FC00000)),
    ("canonical", F(3, -0.0, NAN, 0.0, -1), True, B(*[ubits(v) for v in (-1, 0.0, 0.0, 3)], 0x7FC00000)),
    ("two NaN patterns", F(NAN2, 1.0, NAN), False, B(ubits(1.0), 0x7FC00000, 0xFFC00000)),
    ("two NaN patterns canonical", F(NAN2, 1.0, NAN), True, B(ubits(1.0), 0x7FC00000, 0x7FC00000)),
    ("first NaN pattern for all", F(NAN3, 2.0, NAN3), False, B(ubits(2.0), 0x7FC12345, 0x7FC12345)),
    ("subnormals join the zeros", F(1e-40, -1e-40, -0.0, 1.0), False, B(0x80000000, 0x80000000, 0, ubits(1.0))),
    ("only NaN", F(NAN3, NAN3), False, B(0x7FC12345, 0x7FC12345)),
    ("n = 1", F(-0.0), True, B(0)),
    ("infinities", F(INF, -INF, 0.0, NAN), False, B(ubits(-INF), 0, ubits(INF), 0x7FC00000)),
]


@pytest.mark.parametrize("name,col,canonical,want", SORT_CASES, ids=[c[0] for c in SORT_CASES])
def test_sort_cases(name, col, canonical, want):
    got, _ = run_sort(col.reshape(-1, 1), canonical)
    assert got[0].tolist() == want.tolist()
    assert sort_ref(col, canonical).tolist() == want.tolist()


@pytest.mark.parametrize("canonical", [False, True])
def test_sort_random_columns_against_numpy(canonical, worker_counts):
    rng = np.random.default_rng(11)
    rows, cols = 3001, 7
    m = rng.standard_normal((rows, cols)).astype(np.float32)
    m[rng.random((rows, cols)) < 0.05] = np.nan
    m[rng.random((rows, cols)) < 0.02] = -0.0
    m[:, 2] = np.round(m[:, 2])  # many ties
    m[5, 3] = NAN2  # mixed NaN patterns in one column
    m[rng.random(rows) < 0.01, 4] = np.float32(3e-41)
    got, arena = run_sort(m, canonical, stride=cols + 2)
    for c in range(cols):
        assert got[c].tolist() == sort_ref(m[:, c], canonical).tolist(), c
    # The finite part is np.sort of the flushed column.
    fin = np.sort(m[:, 0][~np.isnan(m[:, 0])])
    assert np.array_equal(got[0][:len(fin)].view(np.float32), fin)
    # The two spare cells of each input row are untouched.
    src = arena[:rows * (cols + 2)].reshape(rows, cols + 2)
    assert (src[:, cols:] == np.float32(K)).all()


# ------------------------------------------------------------------------- ops 13, 16

def matmul_program(code_n, rows, cols, inner, A_off, lda, a_step, B_off, b_step, ldb, out, bias, scale):
    return Program().op(13, code_n, A_off, lda, a_step, B_off, b_step, ldb, out, cols, inner, bias, scale)


# Ranges of rows copy a strided or narrow B once (the last three cases: many rows per worker,
# a scorer's ten columns of a class-by-feature B, three blocks, a B too large to copy).
@pytest.mark.parametrize("rows,cols,inner,transposed,bias,scale", [
    (5, 16, 9, False, True, True),
    (3, 37, 33, False, False, True),
    (4, 5, 0, False, True, True),
    (7, 20, 17, True, True, False),
    (1, 3, 4, True, False, False),
    (300, 10, 64, True, True, False),
    (97, 40, 23, False, False, True),
    (9, 16, 4200, True, True, True),
])
def test_matmul_host_rows_equal_cells(rows, cols, inner, transposed, bias, scale, worker_counts):
    rng = np.random.default_rng(rows * 100 + cols)
    A = rng.standard_normal((rows, max(inner, 1))).astype(np.float32)
    Bm = rng.standard_normal((max(inner, 1), cols)).astype(np.float32)
    A[0, 0] = np.float32(1e-20)  # products below the normal range are flushed
    Bm[0, :] = np.float32(1e-20)
    Bm[-1, 0], Bm[-1, -1] = np.float32(1e-39), np.float32(-1e-39)  # subnormal B cells act as signed zeros
    A[-1, -1] = np.nan
    a0 = 0
    b0 = a0 + A.size + 8
    o1 = b0 + Bm.size + 8
    o2, bo = o1 + rows * cols + 8, o1 + 2 * rows * cols + 16
    so = bo + cols + 8
    arena = np.zeros(so + 8, np.float32)
    arena[a0:a0 + A.size] = A.ravel()
    if transposed:  # B given column-major: element (k, c) at b0 + c·inner + k
        arena[b0:b0 + Bm.size] = Bm.T.ravel()
        b_step, ldb = 1, max(inner, 1)
    else:
        arena[b0:b0 + Bm.size] = Bm.ravel()
        b_step, ldb = cols, 1
    arena[bo:bo + cols] = rng.standard_normal(cols).astype(np.float32)
    arena[so] = np.float32(0.75)
    lda = max(inner, 1)
    bias_off, scale_off = (bo if bias else -1), (so if scale else -1)
    n = rows * cols
    # Whole rows (n a multiple of p7) and single cells (p7 passed as a width that n is not a
    # multiple of would change the layout, so the cell form is reached with n + 1 items
    # and one spare output cell).
    matmul_program(n, rows, cols, inner, a0, lda, 1, b0, b_step, ldb, o1, bias_off, scale_off).run(arena)
    arena2 = arena.copy()
    matmul_program(n + 1 if cols > 1 else n, rows, cols, inner, a0, lda, 1, b0, b_step, ldb, o2, bias_off,
                   scale_off).run(arena2)
    host = arena[o1:o1 + n].view(np.uint32)
    cells = arena2[o2:o2 + n].view(np.uint32)
    assert host.tolist() == cells.tolist()
    A64, B64 = A[:, :inner].astype(np.float64), Bm[:inner].astype(np.float64)
    B64[np.abs(B64) < 1.2e-38] = 0
    want = A64 @ B64 if inner else np.zeros((rows, cols))
    if scale:
        want = want * 0.75
    if bias:
        want = want + arena[bo:bo + cols]
    got = arena[o1:o1 + n].reshape(rows, cols)
    assert np.isnan(got[-1]).all() == (inner > 0)
    np.testing.assert_allclose(got[:-1], want[:-1], rtol=1e-4, atol=1e-4 * np.sqrt(max(inner, 1)))


def test_matmul_rule_picks_form_by_n():
    # n = 12 with p7 = 5 runs 12 cells (2 full rows, 2 cells of the third); p7 = 4 runs 3 rows.
    arena = np.zeros(200, np.float32)
    arena[:30] = np.arange(30, dtype=np.float32)
    arena[40:70] = 1.0
    Program().op(13, 12, 0, 3, 1, 40, 5, 1, 100, 5, 3, -1, -1).run(arena)
    assert arena[100:112].tolist() == [3.0] * 5 + [12.0] * 5 + [21.0] * 2
    assert arena[112] == 0
    Program().op(13, 0, 0, 3, 1, 40, 5, 1, 150, 5, 3, -1, -1).run(arena)
    assert (arena[150:200] == 0).all()
    Program().op(13, 12, 0, 3, 1, 40, 5, 1, 150, 4, 3, -1, -1).run(arena)
    assert arena[150:162].tolist() == [3.0] * 4 + [12.0] * 4 + [21.0] * 4


def class_stats_ref(X, labels, C):
    N, D = X.shape
    cnt = np.zeros(C, np.float64)
    mean = np.zeros((C, D))
    var = np.zeros((C, D))
    s = np.zeros((C, D))
    codes = np.trunc(labels.astype(np.float64))
    for k in range(C):
        sel = codes == k
        cnt[k] = sel.sum()
        if sel.any():
            s[k] = X[sel].astype(np.float64).sum(0)
            mean[k] = s[k] / cnt[k]
            var[k] = ((X[sel] - mean[k]) ** 2).mean(0)
    return cnt, mean, var, s


# The last three run several column groups: three of sixteen lanes, and at 2^20 cells or more
# groups of a whole pass: one of 46 lanes, then two of 64 and 11.
@pytest.mark.parametrize("N,D,C,with_var", [(301, 4, 3, True), (50, 1, 5, True), (64, 6, 2, False), (2100, 3, 4, True),
                                            (300, 37, 3, True), (23000, 46, 3, True), (15000, 75, 3, True)])
def test_class_stats_host_columns_equal_cells(N, D, C, with_var, worker_counts):
    rng = np.random.default_rng(N + D)
    X = rng.standard_normal((N, D)).astype(np.float32)
    labels = rng.integers(-1, C + 1, N).astype(np.float32)
    labels[::17] = np.nan
    labels[::13] = -0.7  # class 0
    X[3, 0] = np.float32(1e-41)

    def run(n):
        arena = np.full(N * D + N + 8 * C * D + 64, np.float32(K), np.float32)
        arena[:N * D] = X.ravel()
        arena[N * D:N * D + N] = labels
        base = N * D + N
        # one spare cell after each table takes the extra cell item's writes
        cnt = base
        mo = cnt + C + 1
        vo = mo + C * D + 1
        so = vo + C * D + 1
        Program().op(16, n, 0, N, D, N * D, C, cnt, mo, vo if with_var else -1, so).run(arena)
        return arena, (cnt, mo, vo, so)

    host, (cnt, mo, vo, so) = run(C * D)
    cells, _ = run(C * D + 1)  # one extra cell item writes (class C, column 0) past the tables
    for off, size in ((cnt, C), (mo, C * D), (vo, C * D), (so, C * D)):
        assert host[off:off + size].view(np.uint32).tolist() == cells[off:off + size].view(np.uint32).tolist()
    rc, rm, rv, rs = class_stats_ref(X, labels, C)
    assert host[cnt:cnt + C].tolist() == rc.tolist()
    np.testing.assert_allclose(host[mo:mo + C * D].reshape(C, D), rm, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(host[so:so + C * D].reshape(C, D), rs, rtol=1e-4, atol=1e-4)
    if with_var:
        np.testing.assert_allclose(host[vo:vo + C * D].reshape(C, D), rv, rtol=1e-4, atol=1e-5)
    else:
        assert (host[vo:vo + C * D] == np.float32(K)).all()


def test_class_stats_n_zero_with_no_classes_runs_columns():
    # p2 > 0 and p2·p4 = n = 0: the host form runs its p2 items, which have no class to write.
    arena = np.full(64, np.float32(K), np.float32)
    arena[:8] = 1.0
    Program().op(16, 0, 0, 4, 2, 8, 0, 20, 30, 40, 50).run(arena)
    assert (arena[12:] == np.float32(K)).all()


def test_wide_ops_bits_do_not_depend_on_workers(monkeypatch):
    rng = np.random.default_rng(5)
    rows, cols, inner = 64, 40, 31
    base = np.zeros(20000, np.float32)
    base[:rows * inner] = rng.standard_normal(rows * inner)
    base[3000:3000 + inner * cols] = rng.standard_normal(inner * cols)
    base[6000:6000 + 5000] = rng.standard_normal(5000)

    def run():
        arena = base.copy()
        Program().op(13, rows * cols, 0, inner, 1, 3000, cols, 1, 8000, cols, inner, -1, -1) \
            .op(0, 5, 6000, 1000, 5, 12000, 0).run(arena)
        return arena.view(np.uint32).copy()

    results = results_per_worker_count(monkeypatch, run)
    assert all((r == results[0]).all() for r in results[1:])
