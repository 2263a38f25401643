"""deruzo_scoring: module entry, classification, ranking, regression and clustering scores."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_scoring as ms
from fold_reference import fold_level, fold_partials, fold_sum
from knn_reference import flush
from testutil import addr as A, refusal as raises, results_per_worker_count, worker_counts

F, U = np.float32, np.uint32
I32 = np.int32
NULL_I32 = "deruzo: null int32 buffer address"
NULL_F32 = "deruzo: null float32 buffer address"


# ---------------------------------------------------------------- references

def f32div(a, b):
    with np.errstate(all="ignore"):
        return flush(F(a) / F(b))[()]


def labels(rng, n, k):
    return rng.integers(0, k, n).astype(I32)


# ---------------------------------------------------------------- module entry

TABLE = ["metrics_host_numeric_mode", "metrics_host_vendor", "metrics_host_column", "metrics_host_sabotage",
         "metrics_vendor", "metrics_numeric_mode", "accuracy_score", "adjusted_rand_score", "entropy",
         "mutual_info_score", "fowlkes_mallows_score", "accuracy_score_weighted", "r2_score_weighted",
         "homogeneity_score", "completeness_score", "v_measure_score", "r2_score", "silhouette", "rand_score",
         "mean_squared_error", "mean_absolute_error", "root_mean_squared_error", "roc_auc_score",
         "precision_recall_curve", "log_loss", "confusion_matrix", "precision_recall_fscore", "kl_divergence",
         "trustworthiness", "spectral_fit_predict_dataset", "spectral_fit_predict_graph",
         "spectral_fit_predict_dataset_state", "spectral_fit_predict_graph_state", "spectral_predict",
         "spectral_embedding_dataset", "spectral_embedding_graph", "umap_fit_transform", "umap_transform",
         "umap_fit_transform_ex"]
ARITY = dict(zip(TABLE, [0] * 6 + [3, 3, 2, 3, 3, 4, 4, 3, 3, 3, 3, 4, 3, 3, 3, 3, 4, 6, 4, 4, 4, 3, 3, 4, 6, 2, 2, 2, 3, 5,
                             3, 2, 2]))


def test_registered_names_in_table_order():
    names = [k for k, v in vars(ms).items() if callable(v)]
    assert names == TABLE + ["umap_numeric_mode"]


def test_probes():
    assert ms.metrics_host_numeric_mode() == 1 and ms.metrics_numeric_mode() == 1 and ms.umap_numeric_mode() == 1
    assert ms.metrics_host_vendor() == "cpu" and ms.metrics_vendor() == "cpu" and ms.metrics_host_column() == "cpu"
    assert ms.metrics_host_sabotage() is False


@pytest.mark.parametrize("name", TABLE + ["umap_numeric_mode"])
def test_arity(name):
    k = ARITY.get(name, 0)
    fn = getattr(ms, name)
    assert raises(fn, *([0] * (k + 1))) == (
        f"TypeError: <dizu function>() takes {k} positional argument{'' if k == 1 else 's'} but {k + 1} were given")
    if k:
        assert raises(fn, *([0] * (k - 1))) == "TypeError: <dizu function>() missing 1 required positional argument"


def test_index_and_want():
    a = np.array([1, 2, 3], I32)
    assert ms.accuracy_score(A(a), A(a), [np.int64(3)]) == 1.0
    assert ms.accuracy_score(np.uint64(A(a)), A(a), (3,)) == 1.0
    assert raises(ms.accuracy_score, A(a), A(a), [True]) == "metrics host: integers expected, not booleans"
    assert raises(ms.accuracy_score, A(a), A(a), [np.bool_(True)]) == "metrics host: integers expected, not booleans"
    assert raises(ms.accuracy_score, A(a), A(a), [2.0]) == "'float' object cannot be interpreted as an integer"
    assert raises(ms.accuracy_score, A(a), A(a), [2, 2]) == "accuracy_score: params must contain 1 values, got 2"
    assert raises(ms.accuracy_score, A(a), A(a), 5) == "object of type 'int' has no len()"
    assert raises(ms.accuracy_score, True, A(a), [3]) == "metrics host: integers expected, not booleans"


# ---------------------------------------------------------------- accuracy and confusion matrix

def test_accuracy_against_numpy(worker_counts):
    rng = np.random.default_rng(1)
    for n in (1, 32767, 32768, 100_000):
        t, p = labels(rng, n, 3), labels(rng, n, 3)
        assert ms.accuracy_score(A(t), A(p), [n]) == F(np.sum(t == p)) / F(n)


def ref_weighted_accuracy(t, p, w):
    w = flush(w)
    hit = np.where(t == p, w, F(0)).astype(F)
    return f32div(flush(fold_sum(hit)), fold_sum(w))


@pytest.mark.parametrize("n", [1, 256, 257, 65537])
def test_weighted_accuracy_bits(n):
    rng = np.random.default_rng(n)
    t, p = labels(rng, n, 2), labels(rng, n, 2)
    w = rng.random(n).astype(F) * F(3)
    if n > 1:
        w[0] = F(1e-40)  # a subnormal weight counts as zero
        w[1] = F(-0.5)
    got = ms.accuracy_score_weighted(A(t), A(p), A(w), [n])
    assert np.float32(got).view(U) == np.float32(ref_weighted_accuracy(t, p, w)).view(U)


def test_weighted_accuracy_refusals():
    t = np.zeros(3, I32)
    assert raises(ms.accuracy_score_weighted, A(t), A(t), A(np.zeros(3, F)), [3]) == \
        "weighted accuracy_score: the weights must have positive total"
    assert raises(ms.accuracy_score_weighted, A(t), A(t), A(np.zeros(3, F)), [0]) == "metrics: n must be positive, got 0"
    assert raises(ms.accuracy_score_weighted, A(t), 0, A(np.zeros(3, F)), [3]) == NULL_I32
    assert raises(ms.accuracy_score_weighted, A(t), A(t), 0, [3]) == NULL_F32
    assert raises(ms.accuracy_score, A(t), A(t), [0]) == \
        "accuracy_score: n must be positive, got 0 (0 / 0 is refused by name)"
    assert ms.accuracy_score_weighted(A(t), A(t), A(np.array([2, -1, 0], F)), [3]) == 1.0


def ref_confusion(t, p, k, code):
    keep = (t >= 0) & (p >= 0)
    c = np.zeros((k, k), np.int64)
    np.add.at(c, (t[keep], p[keep]), 1)
    if code == 0:
        return c
    if code == 1:
        d = c.sum(1, keepdims=True) * np.ones((1, k), np.int64)
    elif code == 2:
        d = c.sum(0, keepdims=True) * np.ones((k, 1), np.int64)
    else:
        d = np.full((k, k), c.sum())
    with np.errstate(all="ignore"):
        return np.where(d == 0, F(0), flush(c.astype(F) / d.astype(F)))


@pytest.mark.parametrize("code", [0, 1, 2, 3])
def test_confusion_matrix_against_numpy(worker_counts, code):
    rng = np.random.default_rng(code)
    n, k = 100_000, 5
    t, p = rng.integers(-1, k - 1, n).astype(I32), labels(rng, n, k)  # class 4 never true
    out = np.full(k * k, -7, np.int64 if code == 0 else F)
    assert ms.confusion_matrix(A(t), A(p), A(out), [n, k, code]) == k * k
    want = ref_confusion(t, p, k, code).ravel()
    assert np.array_equal(out.view(np.uint64 if code == 0 else U), np.asarray(want, out.dtype).view(out.view(np.uint64 if code == 0 else U).dtype))


@pytest.mark.parametrize("params,t_bad,msg", [
    ([3, 2, 4], None, "confusion_matrix: invalid normalization"),
    ([3, 2, -1], None, "confusion_matrix: invalid normalization"),
    ([3, 2, 9], 2, "classification metrics: encoded label out of range"),
    ([3, 2, 0], -2, "classification metrics: encoded label out of range"),
    ([3, 4097, 0], None, "classification metrics: count or class allocation bound exceeded"),
    ([0, 2, 0], None, "metrics: n must be positive, got 0"),
])
def test_confusion_matrix_refusals(params, t_bad, msg):
    t, p = np.array([0, 1, -1], I32), np.array([1, 1, 0], I32)
    if t_bad is not None:
        p[1] = t_bad
    out = np.full(4, 7, np.int64)
    assert raises(ms.confusion_matrix, A(t), A(p), A(out), params) == msg
    assert (out == 7).all()


def test_confusion_matrix_null_and_class_bound():
    t, p = np.array([0, 1, -1], I32), np.array([1, 1, 0], I32)
    assert raises(ms.confusion_matrix, 0, 0, 0, [3, 2, 0]) == "confusion_matrix: null output"
    assert raises(ms.confusion_matrix, A(t), 0, A(t), [3, 2, 0]) == NULL_I32
    assert ms.confusion_matrix(A(t), A(p), A(np.zeros(4096 * 4096, F)), [3, 4096, 3]) == 4096 * 4096


def test_confusion_all_unlabelled_code3():
    t, p = np.array([-1, 0], I32), np.array([1, -1], I32)
    out = np.full(4, 7, F)
    ms.confusion_matrix(A(t), A(p), A(out), [2, 2, 3])
    assert (out == 0).all() and not np.signbit(out).any()


# ---------------------------------------------------------------- precision, recall, F-score

def ref_prf(t, p, k, average, sel, zd, nl):
    tp = np.array([np.sum((t == c) & (p == c)) for c in range(k)])
    sup = np.array([np.sum(t == c) for c in range(k)])
    pred = np.array([np.sum(p == c) for c in range(k)])
    flags = [0, 0, 0]

    def ratio(m, a, b):
        if b == 0:
            flags[m] = 1
            return F(zd)
        return f32div(a, b)

    def cls(m, c):
        return [ratio(0, tp[c], pred[c]), ratio(1, tp[c], sup[c]), ratio(2, 2 * tp[c], pred[c] + sup[c])][m]

    if average == 0:
        vals = [cls(m, c) for m in range(3) for c in range(nl)]
    elif average == 1:
        vals = [cls(m, sel) for m in range(3)]
    elif average == 2:
        T, S, P = tp[:nl].sum(), sup[:nl].sum(), pred[:nl].sum()
        vals = [ratio(0, T, P), ratio(1, T, S), ratio(2, 2 * T, P + S)]
    else:
        S = sup[:nl].sum()
        weighted = average == 4 and S > 0
        vals = []
        for m in range(3):
            s = F(0)
            for c in range(nl):
                v = cls(m, c)
                s = flush(s + (flush(v * F(sup[c])) if weighted else v))[()]
            vals.append(f32div(s, S if weighted else nl))
    return np.array(vals + flags, F)


@pytest.mark.parametrize("average,sel,zd,nl", [(0, 0, 0, 4), (0, 0, 1, 3), (1, 2, 0, 4), (1, 3, 1, 4),
                                                (2, 0, 0, 4), (2, 0, 1, 2), (3, 0, 0, 4), (3, 0, 1, 4),
                                                (4, 0, 0, 4), (4, 0, 1, 3)])
def test_prf_against_reference(average, sel, zd, nl):
    rng = np.random.default_rng(average * 10 + zd)
    n, k = 500, 5
    t = rng.integers(0, 3, n).astype(I32)    # class 3 and 4 never true
    p = rng.integers(0, 4, n).astype(I32)    # class 4 never predicted
    want = ref_prf(t, p, k, average, sel, zd, nl)
    out = np.full(len(want) + 2, -7, F)
    assert ms.precision_recall_fscore(A(t), A(p), A(out), [n, k, average, sel, zd, nl]) == len(want)
    assert np.array_equal(out[:len(want)].view(U), want.view(U))
    assert (out[len(want):] == -7).all()


def test_prf_weighted_without_support_falls_back_to_macro():
    t, p = np.array([2, 2], I32), np.array([0, 1], I32)
    out = np.zeros(6, F)
    ms.precision_recall_fscore(A(t), A(p), A(out), [2, 3, 4, 0, 1, 2])
    assert np.array_equal(out, ref_prf(t, p, 3, 3, 0, 1, 2))


@pytest.mark.parametrize("params,msg", [
    ([2, 2, 5, 0, 0, 2], "precision_recall_fscore: invalid average/zero_division"),
    ([2, 2, -1, 0, 0, 2], "precision_recall_fscore: invalid average/zero_division"),
    ([2, 2, 0, 0, 2, 2], "precision_recall_fscore: invalid average/zero_division"),
    ([2, 2, 1, 2, 0, 2], "precision_recall_fscore: invalid selected/positive class"),
    ([2, 2, 0, 0, 0, 0], "precision_recall_fscore: invalid selected/positive class"),
    ([2, 2, 0, 0, 0, 3], "precision_recall_fscore: invalid selected/positive class"),
    ([2, 1, 0, 0, 0, 1], "classification metrics: encoded label out of range"),
    ([0, 2, 0, 0, 0, 1], "metrics: n must be positive, got 0"),
])
def test_prf_refusals(params, msg):
    t, p = np.array([0, 1], I32), np.array([1, 1], I32)
    out = np.full(9, 7, F)
    assert raises(ms.precision_recall_fscore, A(t), A(p), A(out), params) == msg
    assert (out == 7).all()
    assert raises(ms.precision_recall_fscore, A(t), A(p), 0, [2, 2, 0, 0, 0, 2]) == NULL_F32


# ---------------------------------------------------------------- log loss and KL divergence

def test_log_loss_against_float64():
    rng = np.random.default_rng(5)
    n, k = 1000, 4
    y = labels(rng, n, k)
    pr = rng.random((n, k)).astype(F)
    pr /= pr.sum(1, keepdims=True)
    pr[0, y[0]] = 0.0
    pr[1, y[1]] = 1.0
    out = np.zeros(2, F)
    for norm in (0, 1):
        assert ms.log_loss(A(y), A(pr), A(out), [n, k, norm]) == 1
        p = np.clip(pr[np.arange(n), y].astype(np.float64), 2.0 ** -23, 1 - 2.0 ** -23)
        want = -np.log(p).sum() / (n if norm else 1)
        assert out[0] == pytest.approx(want, rel=2e-6)
    one = np.array([0], I32)
    for prob, term in ((0.0, 15.942385), (1.0, 1.1920929e-7)):
        ms.log_loss(A(one), A(np.array([prob, 1 - prob], F)), A(out), [1, 2, 1])
        assert out[0] == pytest.approx(term, rel=1e-6)


@pytest.mark.parametrize("params,prob,lab,msg", [
    ([2, 1, 1], 0.5, 0, "log_loss: invalid input dimensions"),
    ([0, 2, 1], 0.5, 0, "log_loss: invalid input dimensions"),
    ([2, 1073741824, 1], 0.5, 0, "log_loss: invalid input dimensions"),
    ([2, 2, 2], 0.5, 5, "log_loss: invalid input length or normalization"),
    ([2, 2, -1], 0.5, 0, "log_loss: invalid input length or normalization"),
    ([2, 2, 1], float("nan"), 2, "log_loss: encoded label out of range"),
    ([2, 2, 1], float("nan"), 0, "log_loss: probabilities must be finite and within [0,1]"),
    ([2, 2, 1], -1e-40, 0, "log_loss: probabilities must be finite and within [0,1]"),
    ([2, 2, 1], 1.0000001, 0, "log_loss: probabilities must be finite and within [0,1]"),
])
def test_log_loss_refusals(params, prob, lab, msg):
    y = np.array([0, lab], I32)
    pr = np.array([0.5, 0.5, 0.5, prob], F)
    out = np.full(1, 7, F)
    assert raises(ms.log_loss, A(y), A(pr), A(out), params) == msg
    assert out[0] == 7
    pr[3] = -0.0
    y[1] = 0
    assert ms.log_loss(A(y), A(pr), A(out), [2, 2, 1]) == 1


def test_kl_divergence():
    rng = np.random.default_rng(6)
    p = rng.random(3000).astype(F)
    q = rng.random(3000).astype(F)
    p[5] = 0.0
    q[5] = 0.0
    got = ms.kl_divergence(A(p), A(q), [3000])
    p64, q64 = p.astype(np.float64), q.astype(np.float64)
    m = p64 > 0
    assert got == pytest.approx(np.sum(p64[m] * np.log(p64[m] / q64[m])), rel=1e-5)
    assert ms.kl_divergence(A(p), A(p), [3000]) == 0.0
    assert ms.kl_divergence(A(np.array([1, 1], F)), A(np.array([1, 0], F)), [2]) == math.inf
    assert np.isnan(ms.kl_divergence(A(np.array([1, np.nan], F)), A(p), [2]))
    assert raises(ms.kl_divergence, A(p), A(q), [0]) == "metrics: n must be positive, got 0"


# ---------------------------------------------------------------- ROC AUC and PR curve

def ref_ranking(y, s):
    s = np.where(s == 0, F(0), s).astype(F)
    thr = np.unique(s)
    P = int(y.sum())
    n = len(y)
    prec, rec = [], []
    for t in thr:
        sel = s >= t
        tp, m = int(y[sel].sum()), int(sel.sum())
        prec.append(f32div(tp, m))
        rec.append(F(1) if P == 0 else f32div(tp, P))
    # AUC by pair counting with ties as halves: T over 2 P N
    order = np.argsort(s, kind="stable")
    T = 0
    for t in thr:
        g = s == t
        pos_in, neg_in = int(y[g].sum()), int((1 - y[g]).sum())
        neg_below = int((1 - y[s < t]).sum())
        T += (2 * neg_below + neg_in) * pos_in
    N = n - P
    auc = f32div(T, 2 * P * N) if P and N else None
    return np.array(prec + [1], F), np.array(rec + [0], F), thr, auc


@pytest.mark.parametrize("n,distinct", [(1, 1), (50, 7), (2000, 300), (3000, 3000)])
def test_ranking_against_reference(n, distinct):
    rng = np.random.default_rng(n)
    y = rng.integers(0, 2, n).astype(I32)
    y[0] = 1
    s = (rng.integers(-distinct // 2, distinct - distinct // 2, n) / F(7)).astype(F)
    s[rng.random(n) < 0.1] = -0.0
    prec, rec, thr, auc = ref_ranking(y, s)
    po, ro, to = np.full(n + 1, -7, F), np.full(n + 1, -7, F), np.full(n, -7, F)
    g = ms.precision_recall_curve(A(y), A(s), A(po), A(ro), A(to), [n])
    assert g == len(thr)
    assert np.array_equal(po[:g + 1].view(U), prec.view(U)) and np.array_equal(ro[:g + 1].view(U), rec.view(U))
    assert np.array_equal(to[:g].view(U), thr.view(U)) and (to[g:] == -7).all()
    if auc is not None:
        out = np.zeros(1, F)
        assert ms.roc_auc_score(A(y), A(s), A(out), [n]) == 1
        assert out[0].view(U) == auc.view(U)


def test_ranking_edges():
    out = np.zeros(1, F)
    y = np.array([0, 1, 0, 1], I32)
    ms.roc_auc_score(A(y), A(np.zeros(4, F)), A(out), [4])
    assert out[0] == 0.5
    ms.roc_auc_score(A(y), A(np.array([0, 1, 0, 1], F)), A(out), [4])
    assert out[0] == 1.0
    ms.roc_auc_score(A(y), A(np.array([1, 0, 1, 0], F)), A(out), [4])
    assert out[0] == 0.0
    ones = np.ones(2, I32)
    assert raises(ms.roc_auc_score, A(ones), A(np.zeros(2, F)), A(out), [2]) == "roc_auc_score: both classes required"
    po, ro, to = np.zeros(3, F), np.zeros(3, F), np.zeros(2, F)
    assert ms.precision_recall_curve(A(np.zeros(2, I32)), A(np.array([1, 2], F)), A(po), A(ro), A(to), [2]) == 2
    assert list(po) == [0, 0, 1] and list(ro) == [1, 1, 0]
    assert raises(ms.roc_auc_score, A(np.array([0, 2], I32)), A(np.array([0, np.nan], F)), A(out), [2]) == \
        "binary ranking: labels must encode 0 or 1"
    assert raises(ms.roc_auc_score, A(np.array([0, 1], I32)), A(np.array([np.inf, 0], F)), A(out), [2]) == \
        "binary ranking: scores must be finite"
    assert raises(ms.roc_auc_score, A(y), A(y), A(out), [0]) == "roc_auc_score: invalid n"
    assert raises(ms.precision_recall_curve, A(y), A(y), A(po), A(ro), 0, [2]) == NULL_F32
    assert raises(ms.precision_recall_curve, A(y), A(y), A(po), A(ro), A(to), [2 ** 31]) == \
        "precision_recall_curve: invalid n"


# ---------------------------------------------------------------- regression errors and r2

def ref_error(yt, yp, kind):
    d = flush(flush(yt) - flush(yp))
    lanes = np.abs(d) if kind == "mae" else flush(d * d)
    mean = f32div(flush(fold_partials(fold_level(lanes))), len(yt))
    if kind == "rmse":
        mean = F(np.sqrt(np.float64(mean)))  # correctly rounded; the portable root matches it
    return flush(mean)[()]


def ref_r2(yt, yp, w=None):
    n = len(yt)
    with np.errstate(all="ignore"):
        if w is None:
            mean = flush(fold_sum(yt) * flush(F(1) / F(n)))[()]
            d = flush(yt - yp)
            res = flush(d * d)
            e = flush(yt - mean)
            tot = flush(e * e)
        else:
            w = flush(w)
            wy = flush(w * flush(yt))
            mean = f32div(flush(fold_sum(wy)), flush(fold_sum(w)))
            a, p = flush(yt), flush(yp)
            dt, dr = flush(a - mean), flush(a - p)
            res = flush(w * flush(dr * dr))
            tot = flush(w * flush(dt * dt))
        ss_res, ss_tot = fold_sum(res), fold_sum(tot)
        if ss_tot == 0:
            return F(1.0 if ss_res == 0 else 0.0)
        return flush(F(1) - f32div(ss_res, ss_tot))[()]


@pytest.mark.parametrize("n", [1, 256, 257, 65537])
def test_regression_bits(worker_counts, n):
    rng = np.random.default_rng(n)
    yt = (rng.standard_normal(n) * 3).astype(F)
    yp = (yt + rng.standard_normal(n)).astype(F)
    w = rng.random(n).astype(F)
    yt[0] = F(1e-39)
    for kind, fn in (("mae", ms.mean_absolute_error), ("mse", ms.mean_squared_error),
                     ("rmse", ms.root_mean_squared_error)):
        got = F(fn(A(yt), A(yp), [n]))
        assert got.view(U) == F(ref_error(yt, yp, kind)).view(U), kind
    assert F(ms.r2_score(A(yt), A(yp), [n])).view(U) == F(ref_r2(yt, yp)).view(U)
    assert F(ms.r2_score_weighted(A(yt), A(yp), A(w), [n])).view(U) == F(ref_r2(yt, yp, w)).view(U)


def test_regression_worked_examples():
    a = lambda *v: np.array(v, F)
    assert ms.mean_absolute_error(A(a(1, 2, 3)), A(a(2, 2, 2)), [3]) == F(2) / F(3)
    assert ms.mean_squared_error(A(a(0, 0)), A(a(3, 4)), [2]) == 12.5
    assert ms.root_mean_squared_error(A(a(0, 0)), A(a(3, 4)), [2]) == float(F(3.5355339))
    assert ms.r2_score(A(a(1, 2, 3)), A(a(1, 2, np.inf)), [3]) == -math.inf
    assert ms.r2_score(A(a(1, 2, 3)), A(a(1, 2, 4)), [3]) == 0.5
    assert ms.r2_score(A(a(2, 2, 2, 2)), A(a(2, 2, 2, 2)), [4]) == 1.0
    assert ms.r2_score(A(a(2, 2, 2, 2)), A(a(2, 2, 2, 3)), [4]) == 0.0
    assert ms.r2_score(A(a(0.1, 0.1, 0.1)), A(a(0, 0, 0)), [3]) == -180143997845504.0
    assert ms.r2_score(A(a(0.1, 0.1, 0.1)), A(a(0.1, 0.1, 0.1)), [3]) == 1.0
    # weights [2, -1]: total 1, weighted mean 0, ss_res -1, ss_tot -2
    assert ms.r2_score_weighted(A(a(1, 2)), A(a(1, 3)), A(a(2, -1)), [2]) == 0.5


@pytest.mark.parametrize("fn,args,params,msg", [
    ("mean_squared_error", "ok", [0], "metrics: n must be positive, got 0"),
    ("mean_absolute_error", "inf", [3], "regression_error: inputs must be finite Float32"),
    ("root_mean_squared_error", "null", [3], NULL_F32),
    ("mean_squared_error", "ok", [1, 2], "regression_error: params must contain 1 values, got 2"),
    ("r2_score", "ok", [0], "metrics: n must be positive, got 0"),
    ("r2_score", "ok", [-1], "deruzo: negative float32 copy length"),
    ("r2_score_weighted", "ok", [0], "weighted r2_score: n must be positive, got 0"),
    ("r2_score_weighted", "zerow", [3], "weighted r2_score: the weights must have positive total"),
    ("r2_score_weighted", "ok", [1, 1], "r2_score_weighted: params must contain 1 values, got 2"),
])
def test_regression_refusals(fn, args, params, msg):
    yt, yp = np.array([1, 2, 3], F), np.array([1, 2, 3], F)
    w = np.ones(3, F)
    if args == "inf":
        yp[2] = np.inf
    if args == "zerow":
        w[:] = 0
    first = 0 if args == "null" else A(yt)
    extra = (A(w),) if fn == "r2_score_weighted" else ()
    assert raises(getattr(ms, fn), first, A(yp), *extra, params) == msg


# ---------------------------------------------------------------- clustering scores

def contingency(a, b):
    ua, ia = np.unique(a, return_inverse=True)
    ub, ib = np.unique(b, return_inverse=True)
    c = np.zeros((len(ua), len(ub)), np.int64)
    np.add.at(c, (ia, ib), 1)
    return c


def ref_entropy(a):
    c = np.unique(a, return_counts=True)[1].astype(np.float64)
    p = c / c.sum()
    return float(-(p * np.log(p)).sum())


def ref_mi(a, b):
    c = contingency(a, b).astype(np.float64)
    n = c.sum()
    r, k = c.sum(1, keepdims=True), c.sum(0, keepdims=True)
    m = c > 0
    return float((c[m] / n * np.log(n * c[m] / (r * k)[m])).sum())


def comb2(x):
    x = np.asarray(x, np.float64)
    return (x * (x - 1) / 2).sum()


def ref_scores(a, b):
    n = len(a)
    c = contingency(a, b)
    sij, sa, sb = comb2(c), comb2(c.sum(1)), comb2(c.sum(0))
    t = n * (n - 1) / 2
    e = sa * sb / t
    ari = (sij - e) / (0.5 * (sa + sb) - e)
    ri = (t + 2 * sij - sa - sb) / t
    tk = (c.astype(np.float64) ** 2).sum() - n
    fmi = math.sqrt(tk / ((c.sum(0).astype(np.float64) ** 2).sum() - n)) * \
        math.sqrt(tk / ((c.sum(1).astype(np.float64) ** 2).sum() - n)) if tk else 0.0
    mi = ref_mi(a, b)
    ha, hb = ref_entropy(a), ref_entropy(b)
    h = mi / ha if ha else 1.0
    cc = mi / hb if hb else 1.0
    return dict(rand_score=ri, adjusted_rand_score=ari, fowlkes_mallows_score=fmi, mutual_info_score=mi,
                homogeneity_score=h, completeness_score=cc, v_measure_score=2 * h * cc / (h + cc),
                entropy=ha)


def call_score(name, a, b, lo, hi, beta=1.0):
    n = len(a)
    if name == "entropy":
        return ms.entropy(A(a), [n, lo, hi])
    if name in ("rand_score", "adjusted_rand_score"):
        return getattr(ms, name)(A(a), A(b), [n])
    if name == "v_measure_score":
        return ms.v_measure_score(A(a), A(b), [n, lo, hi, beta])
    return getattr(ms, name)(A(a), A(b), [n, lo, hi])


SCORES = ["rand_score", "adjusted_rand_score", "fowlkes_mallows_score", "mutual_info_score", "homogeneity_score",
          "completeness_score", "v_measure_score", "entropy"]


@pytest.mark.parametrize("n,k,offset", [(10, 2, 0), (100, 3, 0), (5000, 40, -7), (20000, 300, 1000)])
def test_clustering_scores_against_float64(n, k, offset):
    rng = np.random.default_rng(n)
    a = (labels(rng, n, k) + offset).astype(I32)
    b = np.where(rng.random(n) < 0.7, a, labels(rng, n, k) + offset).astype(I32)
    want = ref_scores(a, b)
    for name in SCORES:
        got = call_score(name, a, b, offset, offset + k - 1)
        assert got == pytest.approx(want[name], rel=1e-12, abs=1e-15), name


def test_clustering_worked_examples():
    a, b = np.array([0, 0, 1, 1], I32), np.array([0, 1, 0, 1], I32)
    assert ms.mutual_info_score(A(a), A(b), [4, 0, 1]) == 0.0
    assert ms.entropy(A(a), [4, 0, 1]) == 0.6931471805599453
    const = np.zeros(4, I32)
    assert ms.homogeneity_score(A(const), A(b), [4, 0, 1]) == 1.0
    assert ms.v_measure_score(A(a), A(b), [4, 0, 1, 1.0]) == 0.0
    one = np.array([3], I32)
    assert ms.rand_score(A(one), A(one), [1]) == 1.0 and ms.adjusted_rand_score(A(one), A(one), [1]) == 1.0
    assert ms.fowlkes_mallows_score(A(one), A(one), [1, 3, 3]) == 0.0
    assert ms.rand_score(A(np.array([0, 0], I32)), A(np.array([0, 1], I32)), [2]) == 0.0
    ext = np.array([-2 ** 31, 2 ** 31 - 1, 0], I32)
    assert ms.rand_score(A(ext), A(ext), [3]) == 1.0
    assert raises(ms.adjusted_rand_score, A(ext), A(ext[::-1].copy()), [3]) == \
        "contingency_matrix: maxLabel < minLabel (2147483647 < -2147483648)"
    distinct = np.array([0, 5, 9, 700], I32)
    assert ms.adjusted_rand_score(A(distinct), A(distinct[::-1].copy()), [4]) == 1.0
    assert ms.adjusted_rand_score(A(np.zeros(4, I32)), A(distinct), [4]) == 0.0
    wide = ms.fowlkes_mallows_score(A(a), A(b), [4, -5, 9])
    assert wide == ms.fowlkes_mallows_score(A(a), A(b), [4, 0, 1])


def test_ari_span_beyond_cell_index():
    a, b = np.array([0, 50000, 0], I32), np.array([0, 0, 50000], I32)
    assert raises(ms.adjusted_rand_score, A(a), A(b), [3]) == \
        "contingency_matrix: label span 50001 exceeds 46340, beyond the 32-bit cell index of the k*k table; " \
        "refused by name"
    a, b = np.array([0, 2000, 0], I32), np.array([0, 0, 2000], I32)
    assert ms.adjusted_rand_score(A(a), A(b), [3]) == pytest.approx(ref_scores(a, b)["adjusted_rand_score"])


@pytest.mark.parametrize("name", ["fowlkes_mallows_score", "mutual_info_score", "homogeneity_score",
                                  "completeness_score", "v_measure_score", "entropy"])
@pytest.mark.parametrize("bad_true,bad_pred,first", [
    ({2: 5}, {}, "label 5 at index 2"),
    ({}, {1: -1}, "label -1 at index 1"),
    ({2: 9}, {2: -3}, "label 9 at index 2"),   # labels_true first at one index
    ({3: 4}, {1: 7}, "label 7 at index 1"),    # the lower index first
])
def test_labels_outside_range_refused(name, bad_true, bad_pred, first):
    a, b = np.array([0, 1, 2, 1], I32), np.array([1, 1, 0, 2], I32)
    for i, v in bad_true.items():
        a[i] = v
    for i, v in bad_pred.items():
        b[i] = v
    if name == "entropy":
        if not bad_true:
            pytest.skip("entropy reads one labeling")
        first = "label %d at index %d" % next(iter(bad_true.items()))[::-1]
    assert raises(call_score, name, a, b, 0, 3) == f"{name}: {first} is outside [0, 3]; refused by name"


def test_entropy_and_range_refusals():
    a = np.array([0, 1], I32)
    assert raises(ms.entropy, A(a), [2, -2 ** 31, 2 ** 31 - 2]) == \
        "entropy: the label range [-2147483648, 2147483646] holds more than 2147483647 classes; refused by name"
    assert raises(ms.entropy, A(a), [0, 0, 1]) == "entropy: n must be positive, got 0"
    assert raises(ms.entropy, A(a), [2, 5, 4]) == "metrics: upper_class_range (4) is below lower_class_range (5)"
    assert raises(ms.mutual_info_score, A(a), A(a), [2, 5, 4]) == \
        "metrics: upper_class_range (4) is below lower_class_range (5)"
    assert raises(ms.mutual_info_score, A(a), A(a), [2, -2 ** 31, 2 ** 31 - 1]) == \
        "contingency_matrix: maxLabel < minLabel (2147483647 < -2147483648)"
    assert raises(ms.homogeneity_score, A(a), A(a), [0, 0, 1]) == "metrics: n must be positive, got 0"
    assert raises(ms.fowlkes_mallows_score, A(a), 0, [2, 0, 1]) == NULL_I32
    assert raises(ms.rand_score, A(a), A(a), [-1]) == "deruzo: negative int32 copy length"
    assert raises(ms.v_measure_score, A(a), A(a), [2, 0, 1, "x"]) == "must be real number, not str"
    assert raises(ms.fowlkes_mallows_score, A(a), A(a), [2, 0]) == \
        "fowlkes_mallows_score: params must contain 3 values, got 2"


# ---------------------------------------------------------------- silhouette

def ref_silhouette(x, lab, k):
    x = x.astype(np.float64)
    d = np.sqrt(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1))
    n = len(x)
    out = np.zeros(n)
    counts = np.bincount(lab, minlength=k)
    for i in range(n):
        if counts[lab[i]] == 1:
            continue
        a = d[i, lab == lab[i]].sum() / (counts[lab[i]] - 1)
        b = min(d[i, lab == c].mean() for c in range(k) if c != lab[i] and counts[c])
        out[i] = (b - a) / max(a, b)
    return out


def test_silhouette_against_float64(worker_counts):
    rng = np.random.default_rng(11)
    n, d, k = 700, 5, 6
    lab = labels(rng, n, k - 1)          # cluster k-1 stays empty
    lab[3] = 2
    x = (rng.standard_normal((n, d)) + lab[:, None] * 0.7).astype(F)
    scores = np.full(n + 1, -7, F)
    mean = ms.silhouette(A(x), A(lab), A(scores), [n, d, k, 3])
    want = ref_silhouette(x, lab, k)
    assert np.allclose(scores[:n], want, atol=1e-5) and scores[n] == -7
    assert mean == pytest.approx(want.mean(), abs=1e-5)
    assert F(mean).view(U) == F(f32div(fold_sum(scores[:n]), n)).view(U)


def test_silhouette_worked_examples():
    x = np.array([0, 1, 10, 11], F)
    s = np.zeros(4, F)
    mean = ms.silhouette(A(x), A(np.array([0, 0, 1, 1], I32)), A(s), [4, 1, 2, 1])
    assert list(s) == [F(9.5) / F(10.5), F(8.5) / F(9.5), F(8.5) / F(9.5), F(9.5) / F(10.5)]
    assert mean == float(F(0.8997494))
    s3 = np.zeros(3, F)
    assert ms.silhouette(A(np.array([0, 1, 10], F)), A(np.zeros(3, I32)), A(s3), [3, 1, 2, 10 ** 6]) == 1.0
    assert list(s3) == [1, 1, 1]
    ms.silhouette(A(np.array([0, 1, 10], F)), A(np.array([0, 0, 1], I32)), A(s3), [3, 1, 2, 1])
    assert s3[2] == 0.0


@pytest.mark.parametrize("params,lab,msg", [
    ([4, 1, 1, 1], [0, 0, 1, 1], "silhouette_score: silhouette Score not defined for the given number of labels "
                                 "(n_labels=1, n_rows=4)"),
    ([4, 1, 4, 1], [0, 0, 1, 1], "silhouette_score: silhouette Score not defined for the given number of labels "
                                 "(n_labels=4, n_rows=4)"),
    ([4, 1, 2, 0], [0, 0, 1, 1], "silhouette_score: chunk (cuML chunksize) must be >= 1, got 0"),
    ([4, 1, 2, 1], [0, 2, 1, 1], "silhouette: label 2 at index 1 is outside [0, 1]; refused by name"),
    ([4, 1, 2, 1], [0, 0, -1, 1], "silhouette: label -1 at index 2 is outside [0, 1]; refused by name"),
    ([0, 1, 2, 1], [0, 0, 1, 1], "silhouette: n_rows must be positive, got 0"),
    ([4, 0, 2, 1], [0, 0, 1, 1], "silhouette: n_cols must be positive, got 0"),
    ([-4, -1, 2, 1], [0, 0, 1, 1], "deruzo: negative int32 copy length"),
    ([4, -1, 2, 1], [0, 0, 1, 1], "deruzo: negative float32 copy length"),
    ([2 ** 40, 2 ** 40, 2, 1], [0, 0, 1, 1], "silhouette: size product overflows int64"),
])
def test_silhouette_refusals(params, lab, msg):
    s = np.full(4, 7, F)
    assert raises(ms.silhouette, A(np.arange(4, dtype=F)), A(np.array(lab, I32)), A(s), params) == msg
    assert (s == 7).all()


# ---------------------------------------------------------------- trustworthiness

def ref_trust(x, e, k):
    x, e = x.astype(np.float64), e.astype(np.float64)
    n = len(x)
    dx = np.sqrt(((x[:, None] - x[None]) ** 2).sum(-1))
    de = np.sqrt(((e[:, None] - e[None]) ** 2).sum(-1))
    s = 0
    for i in range(n):
        nb = np.lexsort((np.arange(n), de[i]))[:k + 1]
        rank = np.empty(n, np.int64)
        rank[np.lexsort((np.arange(n), dx[i]))] = np.arange(n)
        s += np.maximum(rank[nb] - k, 0).sum()
    return 1 - 2 * s / (n * k * (2 * n - 3 * k - 1))


def test_trustworthiness_against_float64(worker_counts):
    rng = np.random.default_rng(12)
    n, d = 300, 8
    x = rng.standard_normal((n, d)).astype(F)
    e = (x[:, :2] + 0.3 * rng.standard_normal((n, 2))).astype(F)
    for k in (1, 5, 20):
        assert ms.trustworthiness(A(x), A(e), [n, d, 2, k, 7]) == pytest.approx(ref_trust(x, e, k), abs=1e-15)
    assert ms.trustworthiness(A(x), A(x), [n, d, d, 5, 1]) == 1.0


def test_trustworthiness_worked_example_and_refusals():
    x = np.arange(5, dtype=F)
    e = np.array([0, 3, 1, 4, 2], F)
    assert ms.trustworthiness(A(x), A(e), [5, 1, 1, 1, 10000]) == pytest.approx(0.4, abs=1e-15)
    big = np.arange(600, dtype=F)
    assert 0 < ms.trustworthiness(A(big), A(big[::-1].copy()), [600, 1, 1, 255, 1]) <= 1
    cases = [([5, 1, 1, 1, 0], "trustworthiness: batchSize must be >= 1"),
             ([5, 1, 1, 0, 1], "trustworthiness: n_neighbors must be >= 1"),
             ([4, 1, 1, 2, 1], "trustworthiness: n_neighbors (2) must be >= 1 and < n_samples / 2; n_samples is 4 "
                               "(cuML trustworthiness.pyx:114)"),
             ([5, 1, 1, 2 ** 63 - 1, 1], "trustworthiness: n_neighbors (9223372036854775807) must be >= 1 and < "
                                         "n_samples / 2; n_samples is 5 (cuML trustworthiness.pyx:114)"),
             ([5, 0, 1, 1, 1], "trustworthiness: n, n_features and n_components must all be positive, got 5, 0, 1"),
             ([5, -1, 1, 1, 1], "trustworthiness: n, n_features and n_components must all be positive, got 5, -1, 1"),
             ([-5, -1, 1, 1, 1], "trustworthiness: n, n_features and n_components must all be positive, got -5, -1, 1")]
    for params, msg in cases:
        assert raises(ms.trustworthiness, A(x), A(e), params) == msg
    assert raises(ms.trustworthiness, A(big), A(big), [600, 1, 1, 256, 1]) == \
        "trustworthiness: n_neighbors + 1 = 257 exceeds TRUST_MAX_K = 256 (refused by name)"
    assert raises(ms.trustworthiness, 0, A(e), [5, 0, 1, 1, 1]) == NULL_F32


def test_worker_counts_give_identical_bits(monkeypatch):
    rng = np.random.default_rng(21)
    n = 100_000
    t, p = labels(rng, n, 7), labels(rng, n, 7)
    yt, yp = rng.standard_normal(n).astype(F), rng.standard_normal(n).astype(F)
    m, d = 1500, 6
    x = rng.standard_normal((m, d)).astype(F)
    lab = labels(rng, m, 5)
    e = np.ascontiguousarray(x[:, :2])

    def run():
        cm = np.zeros(49, F)
        ms.confusion_matrix(A(t), A(p), A(cm), [n, 7, 3])
        sc = np.zeros(m, F)
        mean = ms.silhouette(A(x), A(lab), A(sc), [m, d, 5, 1])
        vals = [ms.accuracy_score(A(t), A(p), [n]), ms.mean_absolute_error(A(yt), A(yp), [n]),
                ms.mean_squared_error(A(yt), A(yp), [n]), ms.root_mean_squared_error(A(yt), A(yp), [n]), mean,
                ms.trustworthiness(A(x), A(e), [m, d, 2, 7, 1])]
        return np.array(vals).view(np.uint64).tolist(), cm.view(U).tolist(), sc.view(U).tolist()

    results = results_per_worker_count(monkeypatch, run)
    assert results[0] == results[1] == results[2]


# ---- counts no buffer can hold ----------------------------------------------------------------

HUGE_N = (2 ** 62, 2 ** 61 + 1, 2 ** 63 - 1)


def _huge_count_calls():
    lab = np.zeros(16, I32)
    val = np.full(16, 0.5, F)
    out = np.full(64, 7.0, F)
    a, v, o = A(lab), A(val), A(out)
    return out, [
        ("accuracy_score", lambda n: (a, a, [n]), "accuracy_score"),
        ("accuracy_score_weighted", lambda n: (a, a, v, [n]), "accuracy_score_weighted"),
        ("adjusted_rand_score", lambda n: (a, a, [n]), "adjusted_rand_score"),
        ("rand_score", lambda n: (a, a, [n]), "rand_score"),
        ("fowlkes_mallows_score", lambda n: (a, a, [n, 0, 3]), "fowlkes_mallows_score"),
        ("homogeneity_score", lambda n: (a, a, [n, 0, 3]), "homogeneity_score"),
        ("completeness_score", lambda n: (a, a, [n, 0, 3]), "completeness_score"),
        ("v_measure_score", lambda n: (a, a, [n, 0, 3, 1.0]), "v_measure_score"),
        ("mutual_info_score", lambda n: (a, a, [n, 0, 3]), "mutual_info_score"),
        ("entropy", lambda n: (a, [n, 0, 3]), "entropy"),
        ("r2_score", lambda n: (v, v, [n]), "r2_score"),
        ("r2_score_weighted", lambda n: (v, v, v, [n]), "r2_score_weighted"),
        ("kl_divergence", lambda n: (v, v, [n]), "kl_divergence"),
        ("mean_squared_error", lambda n: (v, v, [n]), "regression_error"),
        ("mean_absolute_error", lambda n: (v, v, [n]), "regression_error"),
        ("precision_recall_fscore", lambda n: (a, a, o, [n, 4, 0, 1, 0, 4]), "precision_recall_fscore"),
        ("silhouette", lambda n: (v, a, o, [n, 1, 4, 16]), "silhouette"),
        ("trustworthiness", lambda n: (v, v, [n, 1, 1, 5, 8]), "trustworthiness"),
    ]


@pytest.mark.parametrize("n", HUGE_N)
def test_counts_past_any_buffer_are_refused(n):
    # int32[16] and float32[16] buffers: reading n of them would run far past their end, and
    # 2^63 - 1 once wrapped the parallel split into an empty run that returned 0.0.
    out, calls = _huge_count_calls()
    for name, args, prefix in calls:
        assert raises(getattr(ms, name), *args(n)) == prefix + ": size product overflows int64", name
    assert (out == 7.0).all()
