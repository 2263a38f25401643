"""Fold assignment, fold ids and fold selection of deruzo_base."""
import math

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr as A, NULL, refusal as raises
from exact_ref import bits32, fma


# ---------------------------------------------------------------- references

def ref_stable_order(values):
    idx = list(range(len(values)))
    w = 1
    while w < len(idx):
        out = []
        for lo in range(0, len(idx), 2 * w):
            left, right = idx[lo:lo + w], idx[lo + w:lo + 2 * w]
            i = j = 0
            while i < len(left) and j < len(right):
                if values[left[i]] > values[right[j]]:
                    out.append(right[j]); j += 1
                else:
                    out.append(left[i]); i += 1
            out += left[i:] + right[j:]
        idx = out
        w *= 2
    return idx


def ref_strat_alloc(counts, n_folds):
    k = len(counts)
    out = [0] * (n_folds * k)
    lo = 0
    for c in range(k):
        hi = lo + counts[c]
        for f in range(n_folds):
            out[f * k + c] = (hi - f - 1) // n_folds - (lo - f - 1) // n_folds
        lo = hi
    return out


def ref_strat_fold_assign(codes, k, n_folds, alloc, perm, counts):
    off = [0]
    for c in counts:
        off.append(off[-1] + c)
    slot = [0] * len(codes)
    for c in range(k):
        p = off[c]
        for f in range(n_folds):
            for _ in range(alloc[f * k + c]):
                slot[p] = f
                p += 1
    r = [0] * k
    dst = []
    for c in codes:
        s = r[c]
        r[c] += 1
        if perm is not None:
            s = perm[off[c] + s]
        dst.append(slot[off[c] + s])
    return dst


def ref_group_fold(sizes, n_folds, perm):
    m = len(sizes)
    fold = [None] * m
    if perm is not None:
        q, e = divmod(m, n_folds)
        j = 0
        for f in range(n_folds):
            for _ in range(q + (1 if f < e else 0)):
                fold[perm[j]] = f
                j += 1
    else:
        order = ref_stable_order([float(s) for s in sizes])
        tot = [0] * n_folds
        for g in reversed(order):
            best = min(range(n_folds), key=lambda f: (tot[f], f))
            fold[g] = best
            tot[best] += sizes[g]
    fs = [0] * n_folds
    for g in range(m):
        fs[fold[g]] += sizes[g]
    return fold, fs


def ref_strat_group(yenc, gidx, perm, k, m, n_folds):
    y = [0] * k
    T = [[0] * k for _ in range(m)]
    for c, g in zip(yenc, gidx):
        y[c] += 1
        T[g][c] += 1
    if max(y) < n_folds:
        return None
    ord_ = list(perm) if perm is not None else list(range(m))
    v = []
    for g in ord_:
        s = 0.0
        for c in range(k):
            s += float(T[g][c])
        mean = s / k
        acc = 0.0
        for c in range(k):
            d = float(T[g][c]) - mean
            acc = fma(d, d, acc)
        v.append(-math.sqrt(acc / k))
    F = [[0] * k for _ in range(n_folds)]
    tot = [0] * n_folds
    dst = [None] * m
    for j in ref_stable_order(v):
        g = ord_[j]
        best, best_e = None, None
        for f in range(n_folds):
            ssum = 0.0
            for c in range(k):
                r = [float(F[i][c] + (T[g][c] if i == f else 0)) / float(y[c]) if y[c] else
                     (math.nan if F[i][c] + (T[g][c] if i == f else 0) == 0 else math.inf)
                     for i in range(n_folds)]
                s = 0.0
                for x in r:
                    s += x
                mean = s / n_folds
                acc = 0.0
                for x in r:
                    acc = fma(x - mean, x - mean, acc)
                ssum += math.sqrt(acc / n_folds)
            e = ssum / k
            if best is None or e < best_e or (e == best_e and tot[f] < tot[best]):
                best, best_e = f, e
        for c in range(k):
            F[best][c] += T[g][c]
            tot[best] += T[g][c]
        dst[g] = best
    return dst, tot


# ---------------------------------------------------------------- strat_alloc_i64

@pytest.mark.parametrize("counts,n_folds", [
    ([3, 2], 2), ([5], 3), ([1, 1, 1, 1], 3), ([7, 0, 4, 9], 4), ([2, 3], 7), ([-3, 5, 2], 2),
])
def test_strat_alloc_matches_round_robin(counts, n_folds):
    c = np.array(counts, np.int64)
    out = np.full(n_folds * len(counts), -99, np.int64)
    assert db.strat_alloc_i64(A(c), len(counts), n_folds, A(out)) == 0
    assert out.tolist() == ref_strat_alloc(counts, n_folds)


def test_strat_alloc_example_and_checks():
    c = np.array([3, 2], np.int64)
    out = np.zeros(4, np.int64)
    db.strat_alloc_i64(A(c), 2, 2, A(out))
    assert out.tolist() == [2, 1, 1, 1]
    assert raises(db.strat_alloc_i64, 0, 0, 2, 0) == "strat_alloc_i64: k and n_folds must be >= 1"
    assert raises(db.strat_alloc_i64, 0, 2, 0, 0) == "strat_alloc_i64: k and n_folds must be >= 1"
    assert raises(db.strat_alloc_i64, 0, 2, 2, A(out)) == NULL
    assert raises(db.strat_alloc_i64, A(c), 2, 2, 0) == NULL
    assert raises(db.strat_alloc_i64, A(c), 2**62, 4, A(out)) == "strat_alloc_i64: size product overflows int64"
    # int() conversion: a float is truncated, a bool is 0 or 1
    out[:] = 0
    db.strat_alloc_i64(A(c), 2.9, True + 1, A(out))
    assert out.tolist() == [2, 1, 1, 1]
    assert "invalid literal" in raises(db.strat_alloc_i64, A(c), "x", 2, A(out))


# ---------------------------------------------------------------- strat_fold_assign_i32

def run_strat_fold(codes, k, n_folds, counts=None, perm=None, alloc=None):
    codes = np.array(codes, np.int32)
    n = len(codes)
    if counts is None:
        counts = np.bincount(codes, minlength=k).tolist()
    cnt = np.array(counts, np.int64)
    if alloc is None:
        alloc = ref_strat_alloc(counts, n_folds)
    al = np.array(alloc, np.int64)
    pm = None if perm is None else np.array(perm, np.int64)
    dst = np.full(n, -7, np.int32)
    r = db.strat_fold_assign_i32(A(codes), n, k, n_folds, A(al), 0 if pm is None else A(pm), A(cnt), A(dst))
    return r, dst.tolist()


def test_strat_fold_assign_example():
    assert run_strat_fold([0, 1, 0, 0, 1], 2, 2, alloc=[2, 1, 1, 1]) == (0, [0, 0, 0, 1, 1])


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("shuffle", [False, True])
def test_strat_fold_assign_against_reference(seed, shuffle):
    rng = np.random.default_rng(seed)
    k, n_folds, n = int(rng.integers(1, 5)), int(rng.integers(1, 6)), int(rng.integers(1, 40))
    codes = rng.integers(0, k, n).tolist()
    counts = np.bincount(codes, minlength=k).tolist()
    perm = None
    if shuffle:
        perm = []
        for c in range(k):
            perm += rng.permutation(counts[c]).tolist()
    alloc = ref_strat_alloc(counts, n_folds)
    r, dst = run_strat_fold(codes, k, n_folds, counts, perm, alloc)
    assert r == 0
    assert dst == ref_strat_fold_assign(codes, k, n_folds, alloc, perm, counts)


def test_strat_fold_assign_short_allocation_leaves_fold_0():
    # class 0 has 3 samples but its allocation covers only one, in fold 1
    assert run_strat_fold([0, 0, 0], 1, 2, alloc=[0, 1]) == (0, [1, 0, 0])


@pytest.mark.parametrize("codes,k,counts,alloc,perm,msg", [
    ([0, 0], 1, [3], [1, 1], None, "counts do not sum to n"),
    ([0, 0], 1, [2], [2, 1], None, "alloc exceeds the class count"),
    ([0, 1], 2, [1, 1], [1, 1, 0, 0], [0, 1], "perm is not a permutation within each class"),
    ([0, 0, 1], 2, [2, 1], [1, 1, 1, 0], [1, 1, 0], "perm is not a permutation within each class"),
    ([0, 0, 1], 2, [2, 1], [1, 1, 1, 0], [0, -1, 0], "perm is not a permutation within each class"),
    ([0, 0, 1], 2, [1, 2], [1, 1, 0, 1], None, "counts do not match the class codes"),
    ([0, 1, 1], 2, [4, -1], [2, 0, 2, 0], None, "counts do not match the class codes"),
    ([2, 0], 1, [2**62, 2**62, 2**62, 2**62 + 2], None, None, "counts do not sum to n"),
])
def test_strat_fold_assign_refusals_write_nothing(codes, k, counts, alloc, perm, msg):
    n_folds = 2
    k = len(counts)
    if alloc is None:
        alloc = [0] * (n_folds * k)
    codes_a = np.array(codes, np.int32)
    cnt = np.array(counts, np.int64)
    al = np.array(alloc, np.int64)
    pm = None if perm is None else np.array(perm, np.int64)
    dst = np.full(len(codes), -7, np.int32)
    got = raises(db.strat_fold_assign_i32, A(codes_a), len(codes), k, n_folds, A(al),
                 0 if pm is None else A(pm), A(cnt), A(dst))
    assert got == "strat_fold_assign_i32: " + msg
    assert (dst == -7).all()


@pytest.mark.parametrize("bad", [-1, 2, 2**31 - 1])
def test_strat_fold_assign_class_out_of_range_after_earlier_samples(bad):
    codes = np.array([0, 1, bad, 0], np.int32)
    cnt = np.array([2, 2], np.int64)
    al = np.array(ref_strat_alloc([2, 2], 2), np.int64)
    dst = np.full(4, -7, np.int32)
    got = raises(db.strat_fold_assign_i32, A(codes), 4, 2, 2, A(al), 0, A(cnt), A(dst))
    assert got == "strat_fold_assign_i32: class out of range"
    assert dst.tolist() == [0, 0, -7, -7]


def test_strat_fold_assign_argument_checks():
    x = np.zeros(4, np.int64)
    msg = "strat_fold_assign_i32: n, k, n_folds >= 1"
    for n, k, f in [(0, 1, 1), (1, 0, 1), (1, 1, 0)]:
        assert raises(db.strat_fold_assign_i32, A(x), n, k, f, A(x), 0, A(x), A(x)) == msg
    # address order: codes, alloc, counts, dst; perm last and optional
    assert raises(db.strat_fold_assign_i32, 0, 1, 1, 1, 0, 0, 0, 0) == NULL
    assert raises(db.strat_fold_assign_i32, A(x), 1, 1, 1, A(x), "p", A(x), 0) == NULL
    assert "int()" in raises(db.strat_fold_assign_i32, A(x), 1, 1, 1, A(x), "p", A(x), A(x))
    assert raises(db.strat_fold_assign_i32, A(x), 1, 2**62, 4, A(x), 0, A(x), A(x)) == \
        "strat_fold_assign_i32: size product overflows int64"


# ---------------------------------------------------------------- group_fold_assign_i32

def run_group_fold(sizes, n_folds, perm=None):
    s = np.array(sizes, np.int64)
    pm = None if perm is None else np.array(perm, np.int64)
    fold = np.full(max(len(sizes), 1), -7, np.int32)
    fs = np.full(n_folds, -7, np.int64)
    r = db.group_fold_assign_i32(A(s) if len(sizes) else A(fold), len(sizes), n_folds,
                                 0 if pm is None else A(pm), A(fold), A(fs))
    return r, fold[:len(sizes)].tolist(), fs.tolist()


def test_group_fold_by_size_example():
    assert run_group_fold([5, 5, 3], 2) == (0, [1, 0, 0], [8, 5])


def test_group_fold_by_perm_chunks():
    perm = [6, 2, 0, 5, 1, 3, 4]
    r, fold, fs = run_group_fold([1] * 7, 3, perm)
    assert fold == [0, 1, 0, 2, 2, 1, 0] and fs == [3, 2, 2]


def test_group_fold_m0_only_zeroes():
    assert run_group_fold([], 3) == (0, [], [0, 0, 0])


@pytest.mark.parametrize("seed", range(8))
@pytest.mark.parametrize("with_perm", [False, True])
def test_group_fold_against_reference(seed, with_perm):
    rng = np.random.default_rng(100 + seed)
    m, n_folds = int(rng.integers(1, 30)), int(rng.integers(1, 6))
    sizes = rng.integers(0, 6, m).tolist()
    perm = rng.permutation(m).tolist() if with_perm else None
    r, fold, fs = run_group_fold(sizes, n_folds, perm)
    assert (fold, fs) == ref_group_fold(sizes, n_folds, perm)


@pytest.mark.parametrize("perm,msg,written", [
    ([0, 3, 1], "a permuted group is out of range", [0, -7, -7]),
    ([0, -1, 1], "a permuted group is out of range", [0, -7, -7]),
    ([2, 1, 2], "a permuted group is repeated", [-7, 0, 0]),
])
def test_group_fold_bad_permutations(perm, msg, written):
    s = np.array([1, 2, 3], np.int64)
    pm = np.array(perm, np.int64)
    fold = np.full(3, -7, np.int32)
    fs = np.full(2, -7, np.int64)
    assert raises(db.group_fold_assign_i32, A(s), 3, 2, A(pm), A(fold), A(fs)) == "group_fold_assign_i32: " + msg
    assert fold.tolist() == written and fs.tolist() == [0, 0]


def test_group_fold_checks():
    x = np.zeros(4, np.int64)
    msg = "group_fold_assign_i32: m >= 0 and n_folds >= 1"
    assert raises(db.group_fold_assign_i32, A(x), -1, 2, 0, A(x), A(x)) == msg
    assert raises(db.group_fold_assign_i32, A(x), 1, 0, 0, A(x), A(x)) == msg
    for z in range(3):
        addrs = [A(x)] * 3
        addrs[z] = 0
        assert raises(db.group_fold_assign_i32, addrs[0], 1, 1, 0, addrs[1], addrs[2]) == NULL


# ---------------------------------------------------------------- strat_group_assign_i32

def run_strat_group(yenc, gidx, k, m, n_folds, perm=None, n=None):
    y = np.array(yenc, np.int32)
    g = np.array(gidx, np.int32)
    pm = None if perm is None else np.array(perm, np.int64)
    dst = np.full(m, -7, np.int32)
    sizes = np.full(n_folds, -7, np.int64)
    keep = np.zeros(1, np.int32)
    addrs = [A(y) if len(yenc) else A(keep), A(g) if len(gidx) else A(keep),
             0 if pm is None else A(pm), A(dst), A(sizes)]
    r = db.strat_group_assign_i32(addrs, [len(yenc) if n is None else n, k, m, n_folds])
    return r, dst.tolist(), sizes.tolist()


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("with_perm", [False, True])
def test_strat_group_against_reference(seed, with_perm):
    rng = np.random.default_rng(200 + seed)
    k, m, n_folds = int(rng.integers(1, 4)), int(rng.integers(1, 12)), int(rng.integers(1, 5))
    n = int(rng.integers(n_folds, 60))
    yenc = rng.integers(0, k, n).tolist()
    gidx = rng.integers(0, m, n).tolist()
    perm = rng.permutation(m).tolist() if with_perm else None
    want = ref_strat_group(yenc, gidx, perm, k, m, n_folds)
    r, dst, sizes = run_strat_group(yenc, gidx, k, m, n_folds, perm)
    if want is None:
        assert (r, dst, sizes) == (1, [-7] * m, [-7] * n_folds)
    else:
        assert (r, dst, sizes) == (0, want[0], want[1])


def test_strat_group_too_few_samples_returns_1():
    assert run_strat_group([], [], 2, 3, 2) == (1, [-7] * 3, [-7, -7])
    assert run_strat_group([0, 1, 0, 1], [0, 1, 2, 2], 2, 3, 3) == (1, [-7] * 3, [-7] * 3)


def test_strat_group_missing_class_sends_all_to_fold_0():
    r, dst, sizes = run_strat_group([0, 0, 0, 0], [0, 1, 2, 0], 2, 3, 2)
    assert r == 0 and dst == [0, 0, 0] and sizes == [4, 0]


def test_strat_group_checks():
    shape = "strat_group_assign_i32: addrs [yenc, gidx, perm, dst, sizes], dims [n, k, m, n_folds]"
    x = np.zeros(8, np.int64)
    a = [A(x)] * 5
    assert raises(db.strat_group_assign_i32, a[:4], [1, 1, 1, 1]) == shape
    assert raises(db.strat_group_assign_i32, a, [1, 1, 1]) == shape
    assert "has no len" in raises(db.strat_group_assign_i32, 5, [1, 1, 1, 1])
    for dims in ([-1, 1, 1, 1], [1, 0, 1, 1], [1, 1, 0, 1], [1, 1, 1, 0]):
        assert raises(db.strat_group_assign_i32, a, dims) == "strat_group_assign_i32: bad sizes"
    for slot in (0, 1, 3, 4):
        b = list(a)
        b[slot] = 0
        assert raises(db.strat_group_assign_i32, b, [1, 1, 1, 1]) == NULL
    assert raises(db.strat_group_assign_i32, a, [1, 2**62, 4, 1]) == \
        "strat_group_assign_i32: size product overflows int64"


@pytest.mark.parametrize("yenc,gidx", [([0, 2], [0, 0]), ([0, 0], [0, 3]), ([-1, 0], [0, 0]), ([0, 0], [-1, 0])])
def test_strat_group_code_out_of_range(yenc, gidx):
    with pytest.raises(Exception) as e:
        run_strat_group(yenc, gidx, 2, 3, 1)
    assert str(e.value) == "strat_group_assign_i32: a code is out of range"


@pytest.mark.parametrize("perm", [[0, 1, 1], [0, 1, 3], [-1, 0, 1]])
def test_strat_group_bad_perm(perm):
    with pytest.raises(Exception) as e:
        run_strat_group([0, 1, 0, 1], [0, 1, 2, 2], 2, 3, 2, perm)
    assert str(e.value) == "strat_group_assign_i32: perm is not a permutation of the groups"


# ---------------------------------------------------------------- split_table_i32

def test_split_table_marks_and_totals():
    order = np.array([3, 0, 1, 3], np.int64)
    sizes = np.array([10, 20, 30, 40, 50], np.int64)
    table = np.full(5, -7, np.int32)
    totals = np.full(2, -7, np.int64)
    assert db.split_table_i32(A(order), 5, 2, 2, A(sizes), A(table), A(totals)) == 0
    # group 3 is listed first (mark 1) and again last (mark 0): the later mark stays,
    # and it counts towards both totals
    assert table.tolist() == [1, 0, 2, 0, 2]
    assert totals.tolist() == [20 + 40, 40 + 10]


def test_split_table_refusals():
    order = np.array([1, 7, 0], np.int64)
    sizes = np.ones(3, np.int64)
    table = np.full(3, -7, np.int32)
    totals = np.full(2, -7, np.int64)
    got = raises(db.split_table_i32, A(order), 3, 1, 2, A(sizes), A(table), A(totals))
    assert got == "split_table_i32: group index out of range"
    assert table.tolist() == [2, 1, 2] and totals.tolist() == [-7, -7]
    bad = "split_table_i32: bad sizes"
    for m, a, b in [(0, 0, 0), (3, -1, 0), (3, 0, -1), (3, 2, 2), (3, 2**62, 2**62)]:
        assert raises(db.split_table_i32, A(order), m, a, b, A(sizes), A(table), A(totals)) == bad
    for z in range(4):
        addrs = [A(order), A(sizes), A(table), A(totals)]
        addrs[z] = 0
        assert raises(db.split_table_i32, addrs[0], 3, 1, 1, addrs[1], addrs[2], addrs[3]) == NULL


# ---------------------------------------------------------------- fold_ids

def run_fold_ids(n, n_splits, codes=None, n_classes=0):
    fold = np.full(n, -7, np.int32)
    fs = np.full(n_splits, -7, np.int64)
    cc = np.full(max(n_classes, 1), -7, np.int64)
    c = None if codes is None else np.array(codes, np.int32)
    r = db.fold_ids(0 if c is None else A(c), n, n_classes, n_splits, A(cc), A(fold), A(fs))
    return r, fold.tolist(), fs.tolist(), cc[:n_classes].tolist()


def ref_fold_ids_strat(codes, n_classes, n_splits):
    count = [0] * n_classes
    first = []
    for c in codes:
        if count[c] == 0:
            first.append(c)
        count[c] += 1
    line = []
    for c in first:
        line += [c] * count[c]
    # fold of each position of the class-sorted line, then samples of a class take the
    # folds of their class block in ascending fold order
    per_class = {c: sorted(x % n_splits for x in range(len(line)) if line[x] == c) for c in first}
    cursor = {c: 0 for c in first}
    fold = []
    for c in codes:
        fold.append(per_class[c][cursor[c]])
        cursor[c] += 1
    fs = [fold.count(f) for f in range(n_splits)]
    return fold, fs, count


def test_fold_ids_plain_examples():
    assert run_fold_ids(7, 3) == (0, [0, 0, 0, 1, 1, 2, 2], [3, 2, 2], [])
    assert run_fold_ids(2, 3) == (0, [0, 1], [1, 1, 0], [])


def test_fold_ids_stratified_example():
    assert run_fold_ids(5, 2, [1, 0, 1, 1, 0], 2) == (0, [0, 0, 0, 1, 1], [3, 2], [2, 3])


@pytest.mark.parametrize("seed", range(8))
def test_fold_ids_stratified_against_reference(seed):
    rng = np.random.default_rng(300 + seed)
    n_classes, n_splits, n = int(rng.integers(1, 6)), int(rng.integers(2, 7)), int(rng.integers(1, 50))
    codes = rng.integers(0, n_classes, n).tolist()
    r, fold, fs, cc = run_fold_ids(n, n_splits, codes, n_classes)
    assert (fold, fs, cc) == ref_fold_ids_strat(codes, n_classes, n_splits)
    q, e = divmod(n, n_splits)
    assert fs == [q + (1 if f < e else 0) for f in range(n_splits)]


def test_fold_ids_checks():
    fold = np.full(3, -7, np.int32)
    fs = np.zeros(3, np.int64)
    codes = np.array([0, 3, 1], np.int32)
    msg = "fold_ids: n must be positive and n_splits at least 2"
    assert raises(db.fold_ids, 0, 0, 0, 2, 0, A(fold), A(fs)) == msg
    assert raises(db.fold_ids, 0, 3, 0, 1, 0, A(fold), A(fs)) == msg
    assert raises(db.fold_ids, 0, 3, 0, 2, 0, 0, A(fs)) == NULL
    assert raises(db.fold_ids, 0, 3, 0, 2, 0, A(fold), 0) == NULL
    # plain: class_counts is not even converted
    assert db.fold_ids(0, 3, -5, 2, "not an int", A(fold), A(fs)) == 0
    assert raises(db.fold_ids, A(codes), 3, 0, 2, A(fs), A(fold), A(fs)) == "fold_ids: n_classes must be positive"
    assert raises(db.fold_ids, A(codes), 3, 3, 2, 0, A(fold), A(fs)) == NULL
    fold[:] = -7
    cc = np.full(3, -7, np.int64)
    assert raises(db.fold_ids, A(codes), 3, 3, 2, A(cc), A(fold), A(fs)) == "fold_ids: class code out of range"
    assert fold.tolist() == [-7] * 3 and cc.tolist() == [-7] * 3


# ---------------------------------------------------------------- assign / select / count

def test_assign_fold_results():
    fold = np.full(4, -1, np.int32)
    idx = np.array([2, 5], np.int64)
    assert db.assign_fold_i64(A(idx), 2, 4, 3, A(fold)) == 1
    assert fold.tolist() == [-1, -1, 3, -1]
    fold[:] = -1
    idx = np.array([2, 2], np.int64)
    assert db.assign_fold_i64(A(idx), 2, 4, 2**32 + 5, A(fold)) == 2
    assert fold.tolist() == [-1, -1, 5, -1]
    idx = np.array([0, 3, -1], np.int64)
    assert db.assign_fold_i64(A(idx), 3, 4, 1, A(fold)) == 1
    idx = np.array([0, 3], np.int64)
    fold[:] = -1
    assert db.assign_fold_i64(A(idx), 2, 4, 1, A(fold)) == 0
    assert fold.tolist() == [1, -1, -1, 1]
    assert db.assign_fold_i64(0, 0, 4, 1, 0) == 0
    assert raises(db.assign_fold_i64, 0, -1, 4, 1, 0) == "assign_fold_i64: m >= 0, n >= 1"
    assert raises(db.assign_fold_i64, 0, 1, 0, 1, 0) == "assign_fold_i64: m >= 0, n >= 1"
    assert raises(db.assign_fold_i64, 0, 1, 4, 1, A(fold)) == NULL
    assert raises(db.assign_fold_i64, A(idx), 1, 4, 1, 0) == NULL


def test_select_fold():
    fold = np.array([1, 0, 1, 2, -3], np.int32)
    sel = np.full(5, -7, np.int64)
    rest = np.full(5, -7, np.int64)
    assert db.select_fold_i64(A(fold), 5, 1, A(sel), A(rest)) == 2
    assert sel[:2].tolist() == [0, 2] and rest[:3].tolist() == [1, 3, 4]
    assert db.select_fold_i64(A(fold), 5, 2**32 - 3, A(sel), A(rest)) == 1  # low 32 bits: -3
    assert sel[0] == 4
    assert db.select_fold_i64(A(fold), 5, 9, A(sel), A(rest)) == 0
    assert rest.tolist() == [0, 1, 2, 3, 4]
    assert raises(db.select_fold_i64, A(fold), 0, 1, A(sel), A(rest)) == "select_fold_i64: n must be positive"
    for z in range(3):
        a = [A(fold), A(sel), A(rest)]
        a[z] = 0
        assert raises(db.select_fold_i64, a[0], 5, 1, a[1], a[2]) == NULL


def test_count_fold_hits():
    fold = np.array([1, 0, 1, 2], np.int32)
    idx = np.array([0, 2, 2, -1, 4, 3, 2**40], np.int64)
    assert db.count_fold_hits_i64(A(idx), 7, A(fold), 4, 1) == 3
    assert db.count_fold_hits_i64(A(idx), 7, A(fold), 4, 2) == 1
    assert db.count_fold_hits_i64(A(idx), 7, A(fold), 0, 1) == 0
    assert db.count_fold_hits_i64(0, 0, 0, 4, 1) == 0
    assert db.count_fold_hits_i64(0, -3, 0, 4, 1) == 0
    assert raises(db.count_fold_hits_i64, 0, 1, A(fold), 4, 1) == NULL
    assert raises(db.count_fold_hits_i64, A(idx), 1, 0, 4, 1) == NULL


# ---------------------------------------------------------------- leave_range_i64

@pytest.mark.parametrize("n,lo,hi", [(5, 1, 3), (5, 2, 2), (5, 0, 5), (1, 0, 1), (4, 0, 0), (4, 4, 4)])
def test_leave_range(n, lo, hi):
    inside = np.full(n, -7, np.int64)
    outside = np.full(n, -7, np.int64)
    assert db.leave_range_i64(n, lo, hi, A(inside), A(outside)) == hi - lo
    assert inside[:hi - lo].tolist() == list(range(lo, hi))
    assert outside[:n - (hi - lo)].tolist() == [i for i in range(n) if i < lo or i >= hi]
    assert (inside[hi - lo:] == -7).all() and (outside[n - (hi - lo):] == -7).all()


def test_leave_range_null_lists_refused_when_written():
    buf = np.zeros(4, np.int64)
    assert db.leave_range_i64(4, 2, 2, 0, A(buf)) == 0
    assert db.leave_range_i64(4, 0, 4, A(buf), 0) == 4
    assert raises(db.leave_range_i64, 4, 1, 2, 0, A(buf)) == NULL
    assert raises(db.leave_range_i64, 4, 1, 2, A(buf), 0) == NULL
    msg = "leave_range_i64: needs 0 <= lo <= hi <= n, n >= 1"
    for n, lo, hi in [(0, 0, 0), (4, -1, 2), (4, 3, 2), (4, 0, 5)]:
        assert raises(db.leave_range_i64, n, lo, hi, A(buf), A(buf)) == msg


# ---------------------------------------------------------------- fold_pair_f32

def ref_fold_pair(a, b):
    def fl(x):
        x = np.float32(x)
        if x != 0 and abs(x) < np.finfo(np.float32).tiny:
            return np.copysign(np.float32(0), x)
        return x
    out = []
    for x, y in zip(a, b):
        with np.errstate(invalid="ignore"):
            s = np.float32(fl(x) + fl(y))
        s = fl(s)
        out.append(0x7FC00000 if np.isnan(s) else bits32(s))
    return out


def test_fold_pair():
    sub = np.float32(1e-40)
    tiny = np.finfo(np.float32).tiny
    a = np.array([1.0, 1.0, np.inf, sub, -sub, 3.0, tiny, -tiny, np.nan, 1e38], np.float32)
    b = np.array([-1.0, sub, -np.inf, 2.0, -0.0, 0.25, -tiny / 2, tiny / 4, 1.0, 1e38], np.float32)
    want = ref_fold_pair(a, b)
    other = b.copy()
    assert db.fold_pair_f32(A(a), A(b), len(a)) == 0
    assert a.view(np.uint32).tolist() == want
    assert (b.view(np.uint32) == other.view(np.uint32)).all()
    assert a.view(np.uint32)[0] == 0  # 1 + (-1) is +0
    assert a.view(np.uint32)[2] == 0x7FC00000
    assert db.fold_pair_f32(0, 0, 0) == 0
    assert raises(db.fold_pair_f32, 0, 0, -1) == "fold_pair_f32: n must be non-negative"
    assert raises(db.fold_pair_f32, 0, A(b), 1) == NULL
    assert raises(db.fold_pair_f32, A(a), 0, 1) == NULL


# ---------------------------------------------------------------- extent products

@pytest.mark.parametrize("name,args", [
    ("strat_fold_assign_i32", (1, 2**61, 1, 1, 1, 0, 1, 1)),
    ("group_fold_assign_i32", (1, 2**61, 1, 0, 1, 1)),
    ("group_fold_assign_i32", (1, 1, 2**61, 0, 1, 1)),
    ("strat_group_assign_i32", ([1, 1, 0, 1, 1], [2**62, 1, 1, 1])),
    ("split_table_i32", (1, 2**61, 0, 0, 1, 1, 1)),
    ("fold_ids", (0, 2**62, 0, 2, 1, 1, 1)),
    ("fold_ids", (0, 5, 0, 2**61, 1, 1, 1)),
    ("fold_ids", (1, 2**62, 3, 2, 1, 1, 1)),
    ("assign_fold_i64", (1, 2**61, 5, 0, 1)),
    ("assign_fold_i64", (1, 1, 2**62, 0, 1)),
    ("select_fold_i64", (1, 2**61, 0, 1, 1)),
    ("count_fold_hits_i64", (1, 2**61, 1, 5, 0)),
    ("count_fold_hits_i64", (1, 1, 1, 2**62, 0)),
    ("leave_range_i64", (2**61, 0, 1, 1, 1)),
    ("fold_pair_f32", (1, 1, 2**62)),
])
def test_extent_overflow_is_refused(name, args):
    # the buffers at address 1 are never touched: a read or write there would crash
    assert raises(getattr(db, name), *args) == f"{name}: size product overflows int64"


# ---------------------------------------------------------------- arity

@pytest.mark.parametrize("name,arity", [
    ("strat_alloc_i64", 4), ("strat_fold_assign_i32", 8), ("group_fold_assign_i32", 6),
    ("strat_group_assign_i32", 2), ("split_table_i32", 7), ("fold_ids", 7), ("assign_fold_i64", 5),
    ("select_fold_i64", 5), ("count_fold_hits_i64", 5), ("leave_range_i64", 5), ("fold_pair_f32", 3),
])
def test_arity(name, arity):
    fn = getattr(db, name)
    few = raises(fn, *([0] * (arity - 1)))
    assert few == "TypeError: <dizu function>() missing 1 required positional argument"
    many = raises(fn, *([0] * (arity + 1)))
    assert many == (f"TypeError: <dizu function>() takes {arity} positional "
                    f"{'argument' if arity == 1 else 'arguments'} but {arity + 1} were given")
