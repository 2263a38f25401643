"""Index and mask utilities, exact sums, row statistics, running minima, Adam constants and
element helpers of deruzo_base."""
import math

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr as A, NULL, refusal as raises
from exact_ref import bits32, bits64, fma, fma32


def i64(values):
    return np.array(values, np.int64)


# ================================================================ index and mask utilities

def test_arange():
    out = np.full(4, 9, np.int64)
    assert db.arange_i64(A(out), -2, 3) == 0
    assert out.tolist() == [-2, -1, 0, 9]
    db.arange_i64(A(out), 2**63 - 2, 3)
    assert out[:3].tolist() == [2**63 - 2, 2**63 - 1, -2**63]
    assert db.arange_i64(0, "not converted", 0) == 0
    assert raises(db.arange_i64, A(out), 0, -1) == "arange_i64: n must be non-negative"
    assert raises(db.arange_i64, 0, 0, 1) == NULL


@pytest.mark.parametrize("indices,bound,want", [
    ([3, -1], 5, 1), ([1, 4, 1], 5, 2), ([7, 1, 1], 5, 1), ([0], 0, 1), ([0, 1, 2], 3, 0), ([2, 2], 3, 2),
    ([5, 2**40], 2**41, 0), ([2**40, 3, 2**40], 2**62, 2), ([2**62], 2**62, 1), ([-2**63], 2**63 - 1, 1),
])
def test_check_indices(indices, bound, want):
    a = i64(indices)
    assert db.check_indices_i64(A(a), len(a), bound) == want


def test_check_indices_refusals():
    a = i64([0])
    msg = "check_indices_i64: n must be positive and bound non-negative"
    assert raises(db.check_indices_i64, A(a), 0, 3) == msg
    assert raises(db.check_indices_i64, A(a), 1, -1) == msg
    assert raises(db.check_indices_i64, 0, 1, 3) == NULL


@pytest.mark.parametrize("a,b,bound,want", [
    ([0, 2], [3, 2], 4, 1), ([0, 2], [2, 9], 4, 1), ([0, 2], [1, 3], 4, 0), ([2**50], [1, 2**50], 2**60, 1),
    ([7], [8], 2**60, 0),
])
def test_indices_overlap(a, b, bound, want):
    x, y = i64(a), i64(b)
    assert db.indices_overlap_i64(A(x), len(x), A(y), len(y), bound) == want


@pytest.mark.parametrize("a,b", [([0, 2], [3, 9]), ([0, 4], [1]), ([-1], [1]), ([1], [0, -3])])
def test_indices_overlap_out_of_range(a, b):
    x, y = i64(a), i64(b)
    assert raises(db.indices_overlap_i64, A(x), len(x), A(y), len(y), 4) == "indices_overlap_i64: index out of range"


def test_indices_overlap_checks():
    x = i64([1])
    msg = "indices_overlap_i64: counts and bound must be positive"
    for na, nb, bound in [(0, 1, 1), (1, 0, 1), (1, 1, 0)]:
        assert raises(db.indices_overlap_i64, A(x), na, A(x), nb, bound) == msg
    assert raises(db.indices_overlap_i64, 0, 1, A(x), 1, 3) == NULL
    assert raises(db.indices_overlap_i64, A(x), 1, 0, 1, 3) == NULL


def test_mask_from_indices():
    mask = np.full(3, 7, np.uint8)
    idx = i64([2, 2, 0])
    assert db.mask_from_indices_u8(A(idx), 3, 3, A(mask)) == 2
    assert mask.tolist() == [1, 0, 1]
    mask[:] = 7
    assert db.mask_from_indices_u8(0, 0, 3, A(mask)) == 0
    assert mask.tolist() == [0, 0, 0]
    bad = i64([1, 3, 0])
    mask[:] = 7
    assert raises(db.mask_from_indices_u8, A(bad), 3, 3, A(mask)) == "mask_from_indices_u8: index out of range"
    assert mask.tolist() == [0, 1, 0]
    msg = "mask_from_indices_u8: k must be non-negative and n positive"
    assert raises(db.mask_from_indices_u8, A(idx), -1, 3, A(mask)) == msg
    assert raises(db.mask_from_indices_u8, A(idx), 1, 0, A(mask)) == msg
    assert raises(db.mask_from_indices_u8, A(idx), 1, 3, 0) == NULL
    assert raises(db.mask_from_indices_u8, 0, 1, 3, A(mask)) == NULL


def test_select_and_count_mask():
    mask = np.array([0, 5, 0, 1], np.uint8)
    sel = np.full(4, -7, np.int64)
    rest = np.full(4, -7, np.int64)
    assert db.select_mask_u8_i64(A(mask), 4, A(sel), A(rest)) == 2
    assert sel[:2].tolist() == [1, 3] and rest[:2].tolist() == [0, 2]
    assert (sel[2:] == -7).all() and (rest[2:] == -7).all()
    assert raises(db.select_mask_u8_i64, A(mask), 0, A(sel), A(rest)) == "select_mask_u8_i64: n must be positive"
    for z in range(3):
        a = [A(mask), A(sel), A(rest)]
        a[z] = 0
        assert raises(db.select_mask_u8_i64, a[0], 4, a[1], a[2]) == NULL
    assert db.count_mask_u8(A(mask), 4) == 2
    assert db.count_mask_u8(A(mask), 3) == 1
    assert db.count_mask_u8(0, 0) == 0
    assert raises(db.count_mask_u8, A(mask), -1) == "count_mask_u8: n must be non-negative"
    assert raises(db.count_mask_u8, 0, 1) == NULL


def test_next_combination_walks_lexicographically():
    import itertools
    for n, p in [(4, 2), (5, 3), (3, 3), (6, 1)]:
        comb = i64(list(range(p)))
        seen = [tuple(comb)]
        while db.next_combination_i64(A(comb), p, n) == 1:
            seen.append(tuple(comb))
        assert seen == list(itertools.combinations(range(n), p))
        assert tuple(comb) == tuple(range(n - p, n))
    msg = "next_combination_i64: needs 1 <= p <= n"
    comb = i64([0, 1])
    assert raises(db.next_combination_i64, A(comb), 0, 3) == msg
    assert raises(db.next_combination_i64, A(comb), 3, 2) == msg
    assert raises(db.next_combination_i64, 0, 2, 3) == NULL


@pytest.mark.parametrize("name,arity", [
    ("arange_i64", 3), ("check_indices_i64", 3), ("indices_overlap_i64", 5), ("mask_from_indices_u8", 4),
    ("select_mask_u8_i64", 4), ("count_mask_u8", 2), ("next_combination_i64", 3), ("nsum_f64", 2),
    ("fsum_f64", 3), ("row_means_f64", 4), ("row_stds_f64", 5), ("mean_std_f32", 4), ("dot_rows_f32", 5),
    ("argmax_rows_f32", 4), ("argmax_rows_f64", 4), ("probability_rows_f32", 5), ("class_ratio_f64", 5),
    ("ic_running_min_f32", 7), ("ic_running_min_f64", 7), ("adam_hyper_f64", 4), ("scale_shift_ftz_f32", 6),
    ("compact_notnan_f32", 4), ("all_finite_f32", 2), ("all_finite_f64", 2),
])
def test_arity(name, arity):
    fn = getattr(db, name)
    assert raises(fn, *([0] * (arity - 1))) == "TypeError: <dizu function>() missing 1 required positional argument"
    assert raises(fn) == f"TypeError: <dizu function>() missing {arity} required positional arguments"
    assert raises(fn, *([0] * (arity + 2))) == \
        f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 2} were given"


# ================================================================ exact float64 sums

def run_fsum(values):
    a = np.array(values, np.float64)
    out = np.array([-7.0])
    r = db.fsum_f64(A(a), len(a), A(out))
    return r, out[0]


def ref_nsum(values):
    s = 0.0 + values[0]
    c = 0.0
    for v in values[1:]:
        t = s + v
        if abs(v) <= abs(s):
            c = c + ((s - t) + v)
        else:
            c = c + ((v - t) + s)
        s = t
    return s + c if (c != 0 and c - c == 0) else s


@pytest.mark.parametrize("values,want", [
    ([1e-16, 1.0, 1e16], 1.0000000000000002e16), ([0.1] * 10, 1.0), ([1.0, 1e100, 1.0, -1e100], 2.0),
    ([3.0, 1e16, -1e16], 3.0), ([1e308, 1e308, -1e308], 1e308), ([1e308, 1e308, -1e308, -1e308, 1.0], 1.0),
    ([-0.0], 0.0), ([-0.0, -0.0], 0.0), ([5e-324, 5e-324], 1e-323), ([1.7976931348623157e308, 1e292, -1e292], 1.7976931348623157e308),
])
def test_fsum_examples(values, want):
    r, x = run_fsum(values)
    assert r == 0 and bits64(x) == bits64(want)


@pytest.mark.parametrize("seed", range(20))
def test_fsum_matches_math_fsum(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 200))
    kind = seed % 4
    if kind == 0:
        v = rng.standard_normal(n) * 10.0 ** rng.integers(-20, 20, n)
    elif kind == 1:
        v = rng.standard_normal(n)
        v = np.concatenate([v, -v[: n // 2]])
    elif kind == 2:
        v = (rng.integers(-2**52, 2**52, n) * 2.0 ** rng.integers(-60, 60, n)).astype(np.float64)
    else:
        v = rng.uniform(-1, 1, n) * 1e305
    r, x = run_fsum(v)
    want = math.fsum(v.tolist())
    assert r == 0 and bits64(x) == bits64(want + 0.0)


def test_fsum_special_values():
    assert run_fsum([np.inf, 1.0]) == (0, np.inf)
    assert run_fsum([1e308, 1e308]) == (1, np.inf)
    assert run_fsum([-1e308, -1e308, 1.0]) == (1, -np.inf)
    assert run_fsum([np.inf, -np.inf]) == (1, -7.0)
    assert run_fsum([np.nan, np.inf, -np.inf]) == (1, -7.0)
    payload = np.array([0x7FF8000000001234], np.uint64).view(np.float64)[0]
    r, x = run_fsum([payload, 1.0, np.nan])
    assert r == 0 and math.isnan(x)
    r, x = run_fsum([1.0, payload, np.inf])
    assert r == 0 and bits64(x) == 0x7FF8000000001234
    out = np.array([-7.0])
    assert db.fsum_f64(0, 0, A(out)) == 0 and bits64(out[0]) == 0
    out[0] = -7.0
    assert db.fsum_f64(0, -5, A(out)) == 0 and bits64(out[0]) == 0
    assert raises(db.fsum_f64, 0, 0, 0) == NULL
    assert raises(db.fsum_f64, 0, 1, A(out)) == NULL


@pytest.mark.parametrize("values", [
    [1e-16, 1.0, 1e16], [0.1] * 10, [-0.0], [1.0, np.nan, 2.0], [np.inf, 1.0], [1e308, 1e308],
    list(np.random.default_rng(5).standard_normal(50) * 1e10),
])
def test_nsum_against_reference(values):
    a = np.array(values, np.float64)
    got = db.nsum_f64(A(a), len(a))
    assert type(got) is float
    want = ref_nsum([float(v) for v in a])
    assert bits64(got) == bits64(want) or (math.isnan(got) and math.isnan(want))


def test_nsum_examples_and_checks():
    a = np.array([1e-16, 1.0, 1e16])
    assert db.nsum_f64(A(a), 3) == 1e16
    assert db.nsum_f64(0, 0) == 0.0 and db.nsum_f64(0, -4) == 0.0
    assert raises(db.nsum_f64, 0, 1) == NULL


def test_row_means():
    src = np.array([[np.inf, -np.inf, 1.0], [np.nan, np.inf, 2.0], [1e308, 1e308, -1e308],
                    [0.1, 0.2, 0.3], [-np.inf, 1.0, 2.0]])
    out = np.full(5, -7.0)
    assert db.row_means_f64(A(src), 5, 3, A(out)) == 1
    assert out[0] == -7.0
    assert math.isnan(out[1]) and math.isnan(out[2])
    assert bits64(out[3]) == bits64(math.fsum([0.1, 0.2, 0.3]) / 3)
    assert out[4] == -np.inf


@pytest.mark.parametrize("seed", range(5))
def test_row_means_and_stds_against_reference(seed):
    rng = np.random.default_rng(50 + seed)
    rows, cols = int(rng.integers(1, 8)), int(rng.integers(1, 30))
    src = rng.standard_normal((rows, cols)) * 10.0 ** rng.integers(-5, 5, (rows, cols))
    means = np.full(rows, -7.0)
    assert db.row_means_f64(A(src), rows, cols, A(means)) == 0
    for r in range(rows):
        assert bits64(means[r]) == bits64((math.fsum(src[r].tolist()) + 0.0) / cols)
    stds = np.full(rows, -7.0)
    assert db.row_stds_f64(A(src), rows, cols, A(means), A(stds)) == 0
    for r in range(rows):
        sq = [(float(x) - means[r]) * (float(x) - means[r]) for x in src[r]]
        assert bits64(stds[r]) == bits64(math.sqrt((math.fsum(sq) + 0.0) / cols))


def test_row_stds_example_and_checks():
    src = np.array([[1.0, 2.0, 3.0, 4.0]])
    means = np.array([2.5])
    out = np.zeros(1)
    assert db.row_stds_f64(A(src), 1, 4, A(means), A(out)) == 0
    assert out[0] == math.sqrt(1.25)
    # squares that overflow are rescued as fsum does; infinities come through
    big = np.array([[1e200, -1e200, 0.0]])
    db.row_stds_f64(A(big), 1, 3, A(np.zeros(1)), A(out))
    assert out[0] == np.inf
    for fn, extra in [(db.row_means_f64, ()), (db.row_stds_f64, (0,))]:
        assert fn(0, 0, 3, *extra, 0) == 0
        assert fn(0, 3, 0, *extra, 0) == 0
        args = [A(src), 1, 4] + [A(means)] * len(extra) + [A(out)]
        for z in [0] + list(range(3, len(args))):
            a = list(args)
            a[z] = 0
            assert raises(fn, *a) == NULL
        assert raises(fn, A(src), 2**62, 4, *([A(means)] * len(extra)), A(out)).endswith(
            ": size product overflows int64")


# ================================================================ row statistics and probabilities

def test_mean_std():
    src = np.array([1, 2, 3, 4], np.float32)
    out = np.zeros(2)
    assert db.mean_std_f32(A(src), 4, 1, A(out)) == 0
    assert out.tolist() == [2.5, math.sqrt(1.25)]
    src = np.array([1, 9, 3, 9], np.float32)
    db.mean_std_f32(A(src), 2, 2, A(out))
    assert out.tolist() == [2.0, 1.0]
    msg = "mean_std_f32: n >= 1, stride >= 1"
    assert raises(db.mean_std_f32, A(src), 0, 1, A(out)) == msg
    assert raises(db.mean_std_f32, A(src), 1, 0, A(out)) == msg
    assert raises(db.mean_std_f32, 0, 1, 1, A(out)) == NULL
    assert raises(db.mean_std_f32, A(src), 1, 1, 0) == NULL
    assert raises(db.mean_std_f32, A(src), 2**40, 2**40, A(out)) == "mean_std_f32: size product overflows int64"


@pytest.mark.parametrize("seed", range(4))
def test_mean_std_against_reference(seed):
    rng = np.random.default_rng(seed)
    n, stride = int(rng.integers(1, 50)), int(rng.integers(1, 4))
    src = (rng.standard_normal(n * stride) * 100).astype(np.float32)
    out = np.zeros(2)
    db.mean_std_f32(A(src), n, stride, A(out))
    xs = [float(src[i * stride]) for i in range(n)]
    s = 0.0
    for x in xs:
        s += x
    mean = s / n
    acc = 0.0
    for x in xs:
        acc = fma(x - mean, x - mean, acc)
    assert [bits64(v) for v in out] == [bits64(mean), bits64(math.sqrt(acc / n))]


@pytest.mark.parametrize("m,d", [(1, 1), (5, 3), (17, 11), (40, 33)])
def test_dot_rows_against_reference(m, d):
    rng = np.random.default_rng(m * 100 + d)
    w = rng.standard_normal(m).astype(np.float32)
    src = (rng.standard_normal((m, d)) * 10.0 ** rng.integers(-3, 3, (m, d))).astype(np.float32)
    out = np.zeros(d, np.float32)
    assert db.dot_rows_f32(A(w), A(src), m, d, A(out)) == 0
    want = []
    for j in range(d):
        acc = 0.0
        for i in range(m):
            acc = fma(float(w[i]), float(src[i, j]), acc)
        want.append(bits32(np.float32(acc)))
    assert out.view(np.uint32).tolist() == want


def test_dot_rows_edges():
    out = np.full(3, -7, np.float32)
    assert db.dot_rows_f32(0, 0, 0, 3, A(out)) == 0
    assert out.view(np.uint32).tolist() == [0, 0, 0]
    assert db.dot_rows_f32(0, 0, 5, 0, 0) == 0
    msg = "dot_rows_f32: m and d must be non-negative"
    assert raises(db.dot_rows_f32, 0, 0, -1, 3, A(out)) == msg
    assert raises(db.dot_rows_f32, 0, 0, 1, -3, A(out)) == msg
    assert raises(db.dot_rows_f32, 0, 0, 0, 3, 0) == NULL
    assert raises(db.dot_rows_f32, 0, A(out), 1, 3, A(out)) == NULL
    assert raises(db.dot_rows_f32, A(out), 0, 1, 3, A(out)) == NULL


@pytest.mark.parametrize("dtype,name", [(np.float32, "argmax_rows_f32"), (np.float64, "argmax_rows_f64")])
def test_argmax_rows(dtype, name):
    fn = getattr(db, name)
    src = np.array([[1, 3, 3], [np.nan, 5, 7], [1, np.nan, 3], [-0.0, 0.0, -1], [-np.inf, -np.inf, -np.inf]], dtype)
    out = np.full(5, -7, np.int64)
    assert fn(A(src), 5, 3, A(out)) == 0
    assert out.tolist() == [1, 0, 2, 0, 0]
    one = np.array([[4], [np.nan]], dtype)
    fn(A(one), 2, 1, A(out))
    assert out[:2].tolist() == [0, 0]
    assert fn(0, 0, 3, 0) == 0
    msg = f"{name}: n_rows must be non-negative and n_cols positive"
    assert raises(fn, A(src), -1, 3, A(out)) == msg
    assert raises(fn, A(src), 0, 0, A(out)) == msg
    typed = "deruzo: null float32 buffer address" if dtype == np.float32 else "deruzo: null float64 buffer address"
    assert raises(fn, 0, 1, 3, A(out)) == typed
    assert raises(fn, A(src), 1, 3, 0) == f"{name}: null buffer address"


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("dtype,name", [(np.float32, "argmax_rows_f32"), (np.float64, "argmax_rows_f64")])
def test_argmax_rows_split_over_workers_give_the_bits_of_blocks_run_alone(monkeypatch, threads, dtype, name):
    # 20011 rows of 9 split into tasks from 131072 cells; blocks of 4096 rows stay inline.
    fn = getattr(db, name)
    rng = np.random.default_rng(11)
    src = rng.integers(0, 4, (20011, 9)).astype(dtype)
    src[::17, 3] = np.nan
    monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    want = np.zeros(len(src), np.int64)
    for lo in range(0, len(src), 4096):
        part, got = np.ascontiguousarray(src[lo:lo + 4096]), np.zeros(len(src[lo:lo + 4096]), np.int64)
        fn(A(part), len(part), 9, A(got))
        want[lo:lo + len(part)] = got
    if threads is not None:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    out = np.full(len(src), -7, np.int64)
    assert fn(A(src), len(src), 9, A(out)) == 0
    assert out.tobytes() == want.tobytes()


@pytest.mark.parametrize("seed", range(3))
def test_argmax_rows_against_numpy(seed):
    rng = np.random.default_rng(seed)
    src = rng.integers(0, 5, (60, 9)).astype(np.float64)
    out = np.zeros(60, np.int64)
    db.argmax_rows_f64(A(src), 60, 9, A(out))
    assert out.tolist() == np.argmax(src, axis=1).tolist()


def test_probability_rows_examples():
    def binary(p):
        src = np.array([p], np.float32)
        out = np.full(2, -7, np.float32)
        return db.probability_rows_f32(A(src), A(out), 1, 1, 1), out.tolist()
    assert binary(0.25) == (0, [0.75, 0.25])
    assert binary(1.5) == (2, [-0.5, 1.5])
    assert binary(np.nan)[0] == 1

    def multi(row):
        src = np.array([row], np.float32)
        return db.probability_rows_f32(A(src), 0, 1, len(row), 0)
    assert multi([0.5, 0.4997]) == 0
    assert multi([0.5, 0.4996]) == 3
    assert multi([1.5, np.nan]) == 1
    assert multi([1.5, -0.5]) == 2
    assert multi([np.inf, 0.0]) == 1


def test_probability_rows_checks():
    src = np.zeros(4, np.float32)
    msg = "probability_rows_f32: invalid dimensions or binary flag"
    for n_rows, n_cols, binary in [(-1, 1, 0), (1, 0, 0), (1, 1, -1), (1, 1, 2)]:
        assert raises(db.probability_rows_f32, A(src), A(src), n_rows, n_cols, binary) == msg
    assert raises(db.probability_rows_f32, A(src), A(src), 1, 2, 1) == \
        "probability_rows_f32: binary input must have one column"
    assert db.probability_rows_f32(0, 0, 0, 1, 1) == 0
    typed = "deruzo: null float32 buffer address"
    assert raises(db.probability_rows_f32, 0, A(src), 1, 1, 1) == typed
    assert raises(db.probability_rows_f32, A(src), 0, 1, 1, 1) == typed
    assert db.probability_rows_f32(A(src), "not converted", 2, 2, 0) == 3
    assert raises(db.probability_rows_f32, A(src), 0, 2**62, 4, 0) == \
        "probability_rows_f32: size product overflows int64"


def ref_probability(src, binary):
    flags = 0
    out = []
    tol = float(np.float32(3.452669770922512e-4))
    for row in src:
        s = 0.0
        for p in row:
            if not np.isfinite(p):
                flags |= 1
            if p < 0 or p > 1:
                flags |= 2
            if binary:
                out += [np.float32(np.float32(1) - p), p]
            s += float(p)
        if not binary and abs(s - 1.0) > tol:
            flags |= 4
    code = 1 if flags & 1 else 2 if flags & 2 else 3 if flags & 4 else 0
    return code, np.array(out, np.float32)


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("binary,n_rows,n_cols,bad", [
    (1, 70000, 1, None), (0, 20000, 3, "sum"), (0, 20000, 3, None), (1, 40000, 1, "nan"), (0, 9000, 4, "range"),
    (0, 100, 3, "sum"),
])
def test_probability_rows_parallel_equals_reference(monkeypatch, threads, binary, n_rows, n_cols, bad):
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    rng = np.random.default_rng(n_rows + n_cols)
    src = rng.random((n_rows, n_cols)).astype(np.float32)
    if not binary:
        src /= src.sum(axis=1, keepdims=True)
    if bad == "sum":
        src[-1, 0] += np.float32(0.01)
    elif bad == "nan":
        src[n_rows - 2, 0] = np.nan
        src[3, 0] = 2.0
    elif bad == "range":
        src[n_rows // 2, 1] = -0.25
        src[n_rows // 2, 2] += np.float32(0.25)
    out = np.full(2 * n_rows, -7, np.float32)
    code = db.probability_rows_f32(A(src), A(out), n_rows, n_cols, binary)
    want_code, want_out = ref_probability_fast(src, binary)
    assert code == want_code
    if binary:
        assert (out.view(np.uint32) == want_out.view(np.uint32)).all()
    else:
        assert (out == -7).all()


def ref_probability_fast(src, binary):
    """Vectorised form of ref_probability (checked against it on small inputs)."""
    flags = 0
    if (~np.isfinite(src)).any():
        flags |= 1
    with np.errstate(invalid="ignore"):
        if ((src < 0) | (src > 1)).any():
            flags |= 2
    out = np.empty(0, np.float32)
    if binary:
        out = np.stack([np.float32(1) - src[:, 0], src[:, 0]], axis=1).reshape(-1)
    else:
        sums = np.zeros(src.shape[0])
        for j in range(src.shape[1]):
            sums = sums + src[:, j].astype(np.float64)
        with np.errstate(invalid="ignore"):
            if (np.abs(sums - 1.0) > float(np.float32(3.452669770922512e-4))).any():
                flags |= 4
    code = 1 if flags & 1 else 2 if flags & 2 else 3 if flags & 4 else 0
    return code, out


def test_fast_probability_reference_agrees_with_plain_one():
    rng = np.random.default_rng(3)
    for binary, shape in [(1, (30, 1)), (0, (30, 3))]:
        src = rng.random(shape).astype(np.float32)
        src[4, 0] = 1.2
        a, b = ref_probability(src, binary), ref_probability_fast(src, binary)
        assert a[0] == b[0] and (a[1] == b[1]).all()


def test_class_ratio():
    counts = i64([2, 0, 6])
    out = np.full(3, -7.0)
    assert db.class_ratio_f64(A(counts), 3, 8, 0, A(out)) == 1
    assert out.tolist() == [8 / 6, 0.0, 8 / 18]
    c2 = i64([2, 6])
    assert db.class_ratio_f64(A(c2), 2, 8, 1, A(out)) == 0
    assert out[:2].tolist() == [0.25, 0.75]
    big = i64([2**62])
    db.class_ratio_f64(A(big), 1 + 0, 3, 0, A(out))
    assert out[0] == 3 / 2**62
    wrap = i64([2**62, 1])
    db.class_ratio_f64(A(wrap), 2, 3, 0, A(out))
    assert out[0] == 3 / float(-2**63)  # 2^62 * 2 wraps in 64 bits
    assert db.class_ratio_f64(0, 0, 0, 5, 0) == 0
    assert raises(db.class_ratio_f64, A(c2), 2, 8, 2, A(out)) == "class_ratio_f64: mode is 0 (balanced) or 1 (prior)"
    assert raises(db.class_ratio_f64, A(c2), 2, 0, 1, A(out)) == "class_ratio_f64: the prior of zero rows"
    assert raises(db.class_ratio_f64, 0, 2, 8, 0, A(out)) == NULL
    assert raises(db.class_ratio_f64, A(c2), 2, 8, 0, 0) == NULL


# ================================================================ running minima

def flush32(x):
    x = np.float32(x)
    if x != 0 and abs(x) < np.finfo(np.float32).tiny:
        return np.copysign(np.float32(0), x)
    return x


def ref_ic32(loglik, penalty, order, best, best_order):
    c = np.float32(penalty)
    ic = []
    for i, ll in enumerate(loglik):
        v = flush32(fma32(flush32(ll), -2.0, c))
        v = np.float32(np.nan) if np.isnan(v) else v
        ic.append(v)
        if order == 0 or (not np.isnan(best[i]) and (np.isnan(v) or v < best[i])):
            best[i], best_order[i] = v, order
    return ic


@pytest.mark.parametrize("dtype,name", [(np.float32, "ic_running_min_f32"), (np.float64, "ic_running_min_f64")])
def test_ic_running_min_sequence(dtype, name):
    fn = getattr(db, name)
    rng = np.random.default_rng(7)
    n = 12
    best = np.full(n, -1e30, dtype)
    best_order = np.full(n, 99, np.int64)
    ref_best = [dtype(-1e30)] * n
    ref_order = [99] * n
    for order, penalty in enumerate([3.0, 1.5, 0.25, 7.0, 0.1]):
        ll = rng.standard_normal(n).astype(np.float32)
        ll[order] = np.nan
        ll[order + 5] = np.float32(1e-42)
        ic = np.zeros(n, dtype)
        assert fn(A(ll), n, penalty, order, A(ic), A(best), A(best_order)) == 0
        if dtype == np.float32:
            want = ref_ic32(ll, penalty, order, ref_best, ref_order)
            assert ic.view(np.uint32).tolist() == [bits32(v) if not np.isnan(v) else 0x7FC00000 for v in want]
            assert best.view(np.uint32).tolist() == [bits32(v) if not np.isnan(v) else 0x7FC00000 for v in ref_best]
        else:
            want = []
            for i in range(n):
                v = fma(float(ll[i]), -2.0, penalty)
                want.append(0x7FF8000000000000 if math.isnan(v) else bits64(v))
                if order == 0 or (not math.isnan(ref_best[i]) and (math.isnan(v) or v < ref_best[i])):
                    ref_best[i], ref_order[i] = v, order
            assert [bits64(v) for v in ic] == want
            assert [bits64(v) if not math.isnan(v) else 0x7FF8000000000000 for v in best] == \
                [0x7FF8000000000000 if math.isnan(v) else bits64(v) for v in ref_best]
        assert best_order.tolist() == ref_order


def test_ic_running_min_examples():
    ll = np.array([1.0, np.nan, np.float32(1e-40)], np.float32)
    ic = np.zeros(3, np.float32)
    best = np.full(3, -100.0, np.float32)
    order = np.full(3, 7, np.int64)
    db.ic_running_min_f32(A(ll), 3, 2.0, 0, A(ic), A(best), A(order))
    assert best.view(np.uint32).tolist() == [0, 0x7FC00000, bits32(2.0)] and order.tolist() == [0, 0, 0]
    db.ic_running_min_f32(A(ll), 3, 2.0, 3, A(ic), A(best), A(order))
    assert order.tolist() == [0, 0, 0]  # ties keep the earlier order, NaN stays
    # a penalty that is subnormal in float32 is flushed with the product
    db.ic_running_min_f32(A(np.zeros(1, np.float32)), 1, 1e-40, 0, A(ic), A(best), A(order))
    assert ic.view(np.uint32)[0] == 0
    for name in ("ic_running_min_f32", "ic_running_min_f64"):
        fn = getattr(db, name)
        msg = f"{name}: n must be positive and order non-negative"
        assert raises(fn, A(ll), 0, 1.0, 0, A(ic), A(best), A(order)) == msg
        assert raises(fn, A(ll), 3, 1.0, -1, A(ic), A(best), A(order)) == msg
        args = [A(ll), 1, 1.0, 0, A(ic), A(best), A(order)]
        for z in (0, 4, 5, 6):
            a = list(args)
            a[z] = 0
            assert raises(fn, *a) == NULL


# ================================================================ Adam constants

def test_adam_hyper_example():
    out = np.full(18, -7.0)
    assert db.adam_hyper_f64(A(out), 1, 2, [1.0, 0.5, 0.25, 1e-8, 0.5, 0.0]) == 0
    assert out[:9].tolist() == [2.0, 0.5, 0.25, 0.75, 1e-8, math.sqrt(0.75), 0.5, 0.0, 0.5]
    assert out[9:].tolist() == [4 / 3, 0.5, 0.25, 0.75, 1e-8, math.sqrt(0.9375), 0.5, 0.0, 0.5]


def ref_pow(b, t):
    acc = 1.0
    while t:
        if t & 1:
            acc = b * acc
        b = b * b
        t >>= 1
    return acc


@pytest.mark.parametrize("step0,nsteps,hyper", [
    (1, 5, [1e-3, 0.9, 0.999, 1e-8, 1e-2, 0.1]), (1000, 3, [0.1, 0.95, 0.9999, 1e-7, 3e-4, 0.0]),
    (2**40 + 3, 2, [0.01, 0.9, 0.999, 1e-8, 0.5, 2.0]),
])
def test_adam_hyper_against_reference(step0, nsteps, hyper):
    out = np.zeros(9 * nsteps)
    db.adam_hyper_f64(A(out), step0, nsteps, hyper)
    lr, b1, b2, h3, h4, h5 = hyper
    want = []
    for k in range(nsteps):
        t = step0 + k
        p1, p2 = ref_pow(b1, t), ref_pow(b2, t)
        want += [lr / (1 - p1), 1 - b1, b2, 1 - b2, h3, math.sqrt(1 - p2), h4, h5, fma(-lr, h4, 1.0)]
    assert [bits64(v) for v in out] == [bits64(v) for v in want]


def test_adam_hyper_checks():
    out = np.zeros(9)
    msg = "adam_hyper_f64: step0 >= 1, nsteps >= 0"
    assert raises(db.adam_hyper_f64, A(out), 0, 1, [0] * 6) == msg
    assert raises(db.adam_hyper_f64, A(out), 1, -1, [0] * 6) == msg
    assert raises(db.adam_hyper_f64, A(out), 1, 0, [0] * 5) == "list index out of range"
    assert "could not convert" in raises(db.adam_hyper_f64, A(out), 1, 0, [0, 0, "x", 0, 0, 0])
    assert raises(db.adam_hyper_f64, 0, 1, 0, [0] * 6) == NULL
    assert db.adam_hyper_f64(A(out), 1, 0, (1, 2, 3, 4, 5, 6, 7)) == 0
    assert raises(db.adam_hyper_f64, A(out), 1, 2**61, [0] * 6) == "adam_hyper_f64: size product overflows int64"


# ================================================================ element helpers

def ref_scale_shift(src, scale, shift, op):
    s, h = np.float32(scale), np.float32(shift)
    out = []
    with np.errstate(all="ignore"):
        for x in src:
            a = flush32(s * x)
            r = flush32(a + h) if op == 0 else flush32(np.sqrt(a)) if op == 1 else a
            out.append(bits32(r))
    return out


@pytest.mark.parametrize("op", [0, 1, 2])
def test_scale_shift_against_reference(op):
    rng = np.random.default_rng(op)
    src = np.concatenate([rng.standard_normal(40), [2.0**-30, -2.0**-30, 0.0, -0.0, np.inf, np.nan, 1e-39]]).astype(np.float32)
    for scale, shift in [(2.0**-100, 1.0), (1.5, -0.25), (-3.0, 2.0**-127), (1e-30, 0.0)]:
        out = np.full(len(src), -7, np.float32)
        assert db.scale_shift_ftz_f32(A(src), len(src), scale, shift, op, A(out)) == 0
        assert out.view(np.uint32).tolist() == ref_scale_shift(src, scale, shift, op)


def test_scale_shift_examples():
    x = np.array([2.0**-30, -1.0], np.float32)
    out = np.zeros(2, np.float32)
    db.scale_shift_ftz_f32(A(x), 1, 2.0**-100, 5.0, 2, A(out))
    assert out.view(np.uint32)[0] == 0
    db.scale_shift_ftz_f32(A(x), 1, 2.0**-100, 1.0, 0, A(out))
    assert out[0] == 1.0
    db.scale_shift_ftz_f32(A(x[1:]), 1, 1.0, 0.0, 1, A(out))
    assert np.isnan(out[0])
    db.scale_shift_ftz_f32(A(x), 2, 4.0, 1.0, 0, A(x))  # in place
    assert x.tolist() == [1.0, -3.0]
    msg = "scale_shift_ftz_f32: bad n or op"
    assert raises(db.scale_shift_ftz_f32, A(x), 1, 1.0, 0.0, 3, A(x)) == msg
    assert raises(db.scale_shift_ftz_f32, A(x), -1, 1.0, 0.0, 0, A(x)) == msg
    assert db.scale_shift_ftz_f32(0, 0, object(), object(), 1, 0) == 0
    assert raises(db.scale_shift_ftz_f32, 0, 1, 1.0, 0.0, 1, A(x)) == NULL
    assert raises(db.scale_shift_ftz_f32, A(x), 1, 1.0, 0.0, 1, 0) == NULL


def test_compact_notnan():
    src = np.array([1.0, np.nan, np.inf, np.nan], np.float32)
    out = np.full(4, -7, np.float32)
    assert db.compact_notnan_f32(A(src), 4, 1, A(out)) == 2
    assert out.tolist() == [1.0, np.inf, -7, -7]
    out[:] = -7
    assert db.compact_notnan_f32(A(src), 2, 2, A(out)) == 2
    assert out.tolist() == [1.0, np.inf, -7, -7]
    assert db.compact_notnan_f32(0, 0, 1, 0) == 0
    msg = "compact_notnan_f32: n >= 0, stride >= 1"
    assert raises(db.compact_notnan_f32, A(src), -1, 1, A(out)) == msg
    assert raises(db.compact_notnan_f32, A(src), 1, 0, A(out)) == msg
    assert raises(db.compact_notnan_f32, 0, 1, 1, A(out)) == NULL
    assert raises(db.compact_notnan_f32, A(src), 1, 1, 0) == NULL
    assert raises(db.compact_notnan_f32, A(src), 2**40, 2**40, A(out)) == \
        "compact_notnan_f32: size product overflows int64"


@pytest.mark.parametrize("dtype,name,typed", [
    (np.float32, "all_finite_f32", "deruzo: null float32 buffer address"),
    (np.float64, "all_finite_f64", "deruzo: null float64 buffer address"),
])
def test_all_finite(dtype, name, typed):
    fn = getattr(db, name)
    a = np.array([1.0, -0.0, np.finfo(dtype).max, 1e-45], dtype)
    assert fn(A(a), 4) == 1
    for bad in (np.nan, np.inf, -np.inf):
        b = a.copy()
        b[2] = bad
        assert fn(A(b), 4) == 0
        assert fn(A(b), 2) == 1
    assert fn(A(a), 0) == 1
    assert raises(fn, 0, -3) == typed
    assert raises(fn, A(a), -3) == f"{name}: n must be non-negative, got -3"


# ================================================================ extent products

@pytest.mark.parametrize("name,args", [
    ("argmax_rows_f32", (1, 2**61, 4, 1)),
    ("argmax_rows_f64", (1, 2**32, 2**31, 1)),
    ("argmax_rows_f32", (1, 2**60, 1, 1)),  # the int64 output
    ("dot_rows_f32", (1, 1, 2**40, 2**22, 1)),
    ("dot_rows_f32", (1, 1, 0, 2**62, 1)),  # m = 0 still clears d outputs
    ("fold_ids", (1, 5, 2**61, 2, 1, 1, 1)),
    ("arange_i64", (1, 0, 2**61)),
    ("check_indices_i64", (1, 2**61, 5)),
    ("indices_overlap_i64", (1, 1, 1, 2**61, 5)),
    ("mask_from_indices_u8", (1, 2**61, 4, 1)),
    ("select_mask_u8_i64", (1, 2**61, 1, 1)),
    ("next_combination_i64", (1, 2**61, 2**62)),
    ("nsum_f64", (1, 2**61)),
    ("class_ratio_f64", (1, 2**61, 1, 0, 1)),
    ("ic_running_min_f32", (1, 2**61, 0.0, 0, 1, 1, 1)),
    ("ic_running_min_f64", (1, 2**61, 0.0, 0, 1, 1, 1)),
    ("scale_shift_ftz_f32", (1, 2**62, 1.0, 0.0, 0, 1)),
    ("all_finite_f32", (1, 2**62)),
    ("all_finite_f64", (1, 2**61)),
])
def test_extent_overflow_is_refused_before_any_address(name, args):
    # every address here is 1: a read or write through it would crash the process
    assert raises(getattr(db, name), *args) == f"{name}: size product overflows int64"
