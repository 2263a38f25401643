"""iforest_run: scores bit for bit against a plain re-implementation (its own XORWOW and
skip-ahead), the fixtures of small forests, offsets, worker counts and refusals."""
import numpy as np
import pytest

import iforest_reference as ref
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from testutil import refusal

import deruzo_supportvec as sv

F = np.float32


def addr(a):
    return a.ctypes.data


def params(n_train, d, n_query, trees=5, ms_mode=1, ms=16, ms_frac=0.5, depth=0, mf_mode=1, mf=0, mf_frac=1.0,
           bootstrap=0, seed=7, cont_mode=1, cont=0.1, want=0):
    return [n_train, d, n_query, trees, ms_mode, ms, ms_frac, depth, mf_mode, mf if mf else d, mf_frac, bootstrap, seed,
            cont_mode, cont, want]


def run(train, query, p, want=0):
    p = list(p)
    p[15] = want
    out = np.full(len(query), 9, np.int32 if want == 2 else F)
    info = np.zeros(3)
    n = sv.iforest_run(addr(train), addr(query), 0 if want == 2 else addr(out), addr(out) if want == 2 else 0,
                       addr(info), p)
    assert n == len(query)
    return out, info


def data(n, d, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, (n, d)).astype(F)
    x[: n // 10] += 4
    x[0, 0] = 1e-41  # subnormal: flushed, accepted
    return x


def test_xorwow_skip_ahead_matches_the_matrix_power():
    # Stepping a register 5 subsequences in one matrix equals stepping one subsequence five times.
    one = list(ref.subsequence_jump(1))
    r = ref.Xorwow(123).register()
    five = r
    for _ in range(5):
        five = ref.apply(five, one)
    assert ref.apply(r, list(ref.subsequence_jump(5))) == five


@pytest.mark.parametrize("bootstrap", [0, 1])
@pytest.mark.parametrize("psi,d,mf,depth,seed", [(32, 3, 0, 0, 0), (20, 5, 2, 0, 11), (7, 4, 3, 2, 2 ** 32 - 1),
                                                  (32, 1, 0, 40, 5)])
def test_scores_bit_for_bit(bootstrap, psi, d, mf, depth, seed):
    X = data(60, d, psi + d)
    Q = data(25, d, 99)
    p = params(60, d, 25, trees=6, ms=psi, depth=depth, mf=mf, bootstrap=bootstrap, seed=seed)
    out, info = run(X, Q, p)
    trees, c_psi = ref.fit(ref.flush(X), 6, psi, depth, mf if mf else d, bool(bootstrap), seed)
    expect = -ref.scores(trees, c_psi, ref.flush(Q))
    assert np.array_equal(out.view(np.uint32), expect.view(np.uint32))
    assert info.tolist() == [-0.5, psi, d]


def test_fixtures():
    # One row per tree: c(1) = 0, every score 0.5.
    X = data(30, 2, 1)
    out, info = run(X, X, params(30, 2, 30, ms=1))
    assert np.all(out == -0.5) and info[1] == 1
    # Two distinct rows of one feature: both leaves at depth 1 = c(2), score 2^-1.
    two = np.array([[0.0], [1.0]], F)
    out, _ = run(two, np.array([[-5.0], [0.4], [7.0]], F), params(2, 1, 3))
    assert np.all(out == -0.5)
    # Constant rows: one leaf of value c(psi) per tree, so one score for every query.
    const = np.ones((40, 3), F)
    out, _ = run(const, data(10, 3, 4), params(40, 3, 10, ms=16))
    assert len(set(out.tolist())) == 1 and out[0] == -0.5


@pytest.mark.parametrize("cont", [0.05, 0.1, 0.5])
def test_offset_is_the_linear_percentile(cont):
    X = data(300, 4, 3)
    p = params(300, 4, 300, trees=20, ms_mode=0, cont_mode=0, cont=cont)
    scores, info = run(X, X, p, want=0)
    assert info[1] == 256
    expect = np.percentile(scores.astype(np.float64), 100 * cont, method="linear")
    assert info[0] == pytest.approx(expect, rel=1e-12, abs=1e-15)
    dec, _ = run(X, X, p, want=1)
    assert np.array_equal(dec, (scores - F(info[0])).astype(F))
    lab, _ = run(X, X, p, want=2)
    assert np.array_equal(lab, np.where(-scores <= -F(info[0]), 1, -1))


def test_auto_contamination_labels():
    X = data(200, 3, 8)
    p = params(200, 3, 200, trees=10)
    s, info = run(X, X, p, want=0)
    lab, _ = run(X, X, p, want=2)
    assert info[0] == -0.5
    assert np.array_equal(lab == -1, -s > 0.5)


def test_same_bits_for_any_worker_count(threads):  # noqa: F811
    X = data(3000, 6, 5)
    outs = []
    for t in THREADS:
        threads(t)
        o, info = run(X, X, params(3000, 6, 3000, trees=40, ms_mode=0, bootstrap=1, cont_mode=0, cont=0.1), want=1)
        outs.append(o.tobytes() + info.tobytes())
    assert outs[0] == outs[1] == outs[2]


@pytest.mark.parametrize("frac,n,resolved", [(1.0, 500, 500), (0.5, 7, 3)])
def test_max_samples_fraction(frac, n, resolved):
    X = data(n, 2, 0)
    _, info = run(X, X, params(n, 2, n, ms_mode=2, ms_frac=frac))
    assert info[1] == resolved


# ---- refusals -----------------------------------------------------------------------------

MF = "max_features must be an int in [1, n_features] or a float in (0.0, 1.0]."
CONT = "contamination must be 'auto' or a float in the range (0.0, 0.5]."
NAN = float("nan")


def slot(i, v):
    return lambda c: c["p"].__setitem__(i, v)


CASES = [
    ("params 15", lambda c: c["p"].pop(), "iforest_run: params must contain 16 values, got 15"),
    ("null info", lambda c: c["a"].__setitem__(4, 0), "deruzo: null float64 buffer address"),
    ("bool slot", slot(3, True), "svm host: integers expected, not booleans"),
    ("bool address", lambda c: c["a"].__setitem__(0, False), "svm host: integers expected, not booleans"),
    ("n_query 0", slot(2, 0), "iforest_run: n_train, n_features and n_query must all be positive"),
    ("overflow", lambda c: (c["p"].__setitem__(0, 2 ** 40), c["p"].__setitem__(1, 2 ** 40)),
     "iforest_run: size product overflows int64"),
    ("want 3", slot(15, 3), "iforest_run_host: want=3 is not one of 0 (score_samples), 1 (decision_function), 2 (predict)"),
    ("want -1", slot(15, -1), "iforest_run_host: want=-1 is not one of 0 (score_samples), 1 (decision_function), 2 (predict)"),
    ("null train", lambda c: c["a"].__setitem__(0, 0), "deruzo: null float32 buffer address"),
    ("max_features 0", slot(9, 0), MF),
    ("max_features big", slot(9, 4), MF),
    ("max_features frac", lambda c: (c["p"].__setitem__(8, 0), c["p"].__setitem__(10, 1.5)), MF),
    ("max_features nan", lambda c: (c["p"].__setitem__(8, 0), c["p"].__setitem__(10, NAN)), MF),
    ("contamination", lambda c: (c["p"].__setitem__(13, 0), c["p"].__setitem__(14, 0.6)), CONT),
    ("contamination nan", lambda c: (c["p"].__setitem__(13, 0), c["p"].__setitem__(14, NAN)), CONT),
    ("max_samples 0", slot(5, 0), "max_samples must be a positive integer."),
    ("max_samples frac", lambda c: (c["p"].__setitem__(4, 2), c["p"].__setitem__(6, 0.0)),
     "float max_samples must be in (0.0, 1.0]."),
    ("max_samples nan", lambda c: (c["p"].__setitem__(4, 2), c["p"].__setitem__(6, NAN)),
     "float max_samples must be in (0.0, 1.0]."),
    ("max_samples tiny", lambda c: (c["p"].__setitem__(4, 2), c["p"].__setitem__(6, 0.01)),
     "max_samples resolves to 0 samples; increase max_samples or the number of rows."),
    ("seed big", slot(12, 2 ** 32), "Expected `0 <= random_state <= 2**32 - 1`, got 4294967296"),
    ("seed negative", slot(12, -1), "Expected `0 <= random_state <= 2**32 - 1`, got -1"),
    ("n_estimators", slot(3, 0), "n_estimators must be > 0, got 0"),
    ("n_estimators past memory", slot(3, 2 ** 62), "iforest_run: size product overflows int64"),
    ("nan train", lambda c: c["x"].__setitem__((4, 2), np.nan),
     "Input X contains NaN at flat index 14 (row 4, column 2 row-major); Isolation Forest does not accept non-finite values (DEVIATION 680)"),
    ("inf query", lambda c: c["q"].__setitem__((1, 1), np.inf),
     "Input X_query contains infinity at flat index 4 (row 1, column 1 row-major); Isolation Forest does not accept non-finite values (DEVIATION 680)"),
    ("null scores", lambda c: c["a"].__setitem__(2, 0), "deruzo: null float32 buffer address"),
    ("null labels", lambda c: (c["p"].__setitem__(15, 2), c["a"].__setitem__(3, 0)), "deruzo: null int32 buffer address"),
]


@pytest.mark.parametrize("name,mutate,message", CASES, ids=[c[0] for c in CASES])
def test_refusals(name, mutate, message):
    c = {"x": data(20, 3, 0), "q": data(4, 3, 1), "out": np.full(4, 9, F), "lab": np.full(4, 9, np.int32),
         "info": np.full(3, 9.0)}
    c["p"] = params(20, 3, 4, ms=8)
    c["a"] = [addr(c["x"]), addr(c["q"]), addr(c["out"]), addr(c["lab"]), addr(c["info"]), c["p"]]
    mutate(c)
    assert refusal(sv.iforest_run, *c["a"]) == message
    assert np.all(c["out"] == 9) and np.all(c["lab"] == 9) and np.all(c["info"] == 9)


def test_depth_and_capacity_settings():
    X = data(50, 2, 3)
    a, _ = run(X, X, params(50, 2, 50, depth=0))
    b, _ = run(X, X, params(50, 2, 50, depth=-5))
    assert a.tobytes() == b.tobytes()
