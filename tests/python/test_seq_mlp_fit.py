"""mlp_fit of deruzo_seqmodel: gradients against finite differences, the training loop against a
float64 re-implementation, a ridge fit and a blob classifier, refusals and worker counts."""
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_seqmodel as m

F32 = np.float32


def n_params(sizes):
    return sum((sizes[k] + 1) * sizes[k + 1] for k in range(len(sizes) - 1))


def act(x, code):
    if code == 1:
        return 1 / (1 + np.exp(-x))
    if code == 2:
        return np.tanh(x)
    if code == 3:
        return np.maximum(x, 0)
    if code == 4:
        e = np.exp(x - x.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)
    return x


def dact(a, g, code):
    if code == 1:
        return g * a * (1 - a)
    if code == 2:
        return g * (1 - a * a)
    if code == 3:
        return np.where(a == 0, 0, g)
    return g


def layers(p, sizes):
    out, off = [], 0
    for l in range(len(sizes) - 1):
        fi, fo = sizes[l], sizes[l + 1]
        out.append((p[off:off + fi * fo].reshape(fi, fo), p[off + fi * fo:off + fi * fo + fo]))
        off += (fi + 1) * fo
    return out


def forward(p, X, sizes, hid, out):
    acts = [X]
    L = len(sizes) - 1
    for l, (W, b) in enumerate(layers(p, sizes)):
        acts.append(act(acts[-1] @ W + b, out if l == L - 1 else hid))
    return acts


def batch_loss(p, X, T, sizes, hid, out, kind, alpha, halved_over_outputs):
    """The batch loss of the loop (halved_over_outputs) or the one the backward pass differentiates."""
    y = forward(p, X, sizes, hid, out)[-1]
    bs, O = T.shape
    if kind == 0:
        data = 0.5 * ((y - T) ** 2).sum() / (bs * O if halved_over_outputs else bs)
    else:
        q = np.clip(y, 2.0 ** -23, 1 - 2.0 ** -23)
        data = -(T * np.log(q)).sum()
        if kind == 1:
            data -= ((1 - T) * np.log(1 - q)).sum()
        data /= bs
    pen = sum((W ** 2).sum() for W, _ in layers(p, sizes))
    return data + alpha * 0.5 * pen / bs


def gradient(p, X, T, sizes, hid, out, alpha):
    acts = forward(p, X, sizes, hid, out)
    bs = X.shape[0]
    g = np.zeros_like(p)
    delta = acts[-1] - T
    off = [0]
    for l in range(len(sizes) - 1):
        off.append(off[-1] + (sizes[l] + 1) * sizes[l + 1])
    lay = layers(p, sizes)
    for l in range(len(sizes) - 2, -1, -1):
        fi, fo = sizes[l], sizes[l + 1]
        W = lay[l][0]
        g[off[l]:off[l] + fi * fo] = ((acts[l].T @ delta + alpha * W) / bs).ravel()
        g[off[l] + fi * fo:off[l + 1]] = delta.sum(axis=0) / bs
        if l >= 1:
            delta = dact(acts[l], delta @ W.T, hid)
    return g


def call(X, Y, params, sizes, *, hid=2, out=0, kind=0, solver=0, sched=0, nesterov=0, batch=None, max_iter=1,
         shuffle=0, seed=0, patience=10, lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-8, momentum=0.9, power=0.5,
         alpha=0.0, tol=1e-4, codes=None):
    N, D = X.shape
    O = sizes[-1]
    curve = np.full(max_iter, -7.0, F32)
    ints = [N, D, O, hid, out, kind, solver, sched, nesterov, batch or N, max_iter, shuffle, seed, patience,
            len(sizes) - 2, *sizes[1:-1]]
    if codes is not None:
        ints.append(codes)
    n = m.mlp_fit([X.ctypes.data, Y.ctypes.data, params.ctypes.data, curve.ctypes.data], ints,
                  [lr, beta1, beta2, eps, momentum, power, alpha, tol])
    return n, curve


NETS = [
    # (hidden activation, output activation, loss kind, outputs)
    (2, 0, 0, 3),
    (1, 1, 1, 2),
    (3, 4, 2, 3),
]


@pytest.mark.parametrize("hid,out,kind,O", NETS)
def test_one_sgd_step_is_the_finite_difference_gradient(hid, out, kind, O):
    rng = np.random.default_rng(hid * 10 + out)
    sizes = [4, 6, 5, O]
    N, alpha = 9, 0.3
    X = rng.normal(size=(N, 4)).astype(F32)
    if kind == 0:
        T = rng.normal(size=(N, O)).astype(F32)
    elif kind == 1:
        T = (rng.random((N, O)) < 0.5).astype(F32)
    else:
        T = np.eye(O, dtype=F32)[rng.integers(0, O, N)]
    p0 = (rng.normal(size=n_params(sizes)) * 0.5).astype(F32)
    p = p0.copy()
    call(X, T, p, sizes, hid=hid, out=out, kind=kind, solver=1, lr=1.0, momentum=0.0, alpha=alpha)
    got = p0.astype(np.float64) - p.astype(np.float64)
    base = p0.astype(np.float64)
    X64, T64 = X.astype(np.float64), T.astype(np.float64)
    fd = np.empty_like(base)
    h = 1e-6
    for i in range(base.size):
        a, b = base.copy(), base.copy()
        a[i] += h
        b[i] -= h
        fd[i] = (batch_loss(a, X64, T64, sizes, hid, out, kind, alpha, False) -
                 batch_loss(b, X64, T64, sizes, hid, out, kind, alpha, False)) / (2 * h)
    assert np.linalg.norm(got - fd) <= 1e-3 * np.linalg.norm(fd)


def reference_loop(X, T, p, sizes, hid, out, kind, solver, sched, nesterov, B, max_iter, patience, lr0, beta1, beta2,
                   eps, momentum, power, alpha, tol):
    """Float64 training loop, identity sample order."""
    N = X.shape[0]
    p = p.astype(np.float64)
    m1, m2 = np.zeros_like(p), np.zeros_like(p)
    lr, t, count, best, k = lr0, 0, 0, 1e308, 0
    curve = []
    for e in range(max_iter):
        losses, weights = [], []
        for j in range(0, N, B):
            xb, tb = X[j:j + B], T[j:j + B]
            losses.append(batch_loss(p, xb, tb, sizes, hid, out, kind, alpha, True))
            weights.append(len(xb))
            g = gradient(p, xb, tb, sizes, hid, out, alpha)
            if solver != 0:
                m1 = momentum * m1 - lr * g
                p = p + (momentum * m1 - lr * g if nesterov else m1)
            else:
                k += 1
                m1 = beta1 * m1 + (1 - beta1) * g
                m2 = beta2 * m2 + (1 - beta2) * g * g
                a = lr * np.sqrt(1 - beta2 ** k) / (1 - beta1 ** k)
                p = p - a * m1 / (np.sqrt(m2) + eps)
        loss = float(np.dot(losses, weights) / N)
        curve.append(loss)
        t += N
        count = count + 1 if loss > best - tol else 0
        if solver == 1 and sched == 1:
            lr = lr0 / (t + 1) ** power
        stop = False
        if count > patience:
            count = 0
            if solver == 1 and sched == 2 and lr > 1e-6:
                lr /= 5
            else:
                stop = True
        best = min(best, loss)
        if stop:
            break
    return np.array(curve), p


LOOPS = [
    # name, keyword arguments of the fit
    ("adam", dict(solver=0, lr=0.01, max_iter=15)),
    ("nesterov inverse scaling", dict(solver=1, sched=1, nesterov=1, lr=0.2, momentum=0.9, power=0.5, max_iter=15)),
    ("adaptive with a stall", dict(solver=1, sched=2, lr=0.5, momentum=0.9, tol=0.05, patience=1, max_iter=15)),
    ("patience 0", dict(solver=0, lr=0.5, patience=0, tol=1.0, max_iter=15)),
    ("adaptive stops at 1e-6", dict(solver=1, sched=2, lr=1e-6, momentum=0.0, tol=10.0, patience=0, max_iter=15)),
]


@pytest.mark.parametrize("name,kw", LOOPS, ids=[n for n, _ in LOOPS])
def test_loop_follows_the_float64_loop(name, kw):
    rng = np.random.default_rng(5)
    sizes = [4, 8, 3]
    X = rng.normal(size=(30, 4)).astype(F32)
    labels = rng.integers(0, 3, 30).astype(np.int32)
    p0 = (rng.normal(size=n_params(sizes)) * 0.3).astype(F32)
    full = dict(solver=0, sched=0, nesterov=0, lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-8, momentum=0.9, power=0.5,
                alpha=1e-3, tol=1e-4, patience=10, max_iter=15)
    full.update(kw)
    p = p0.copy()
    n, curve = call(X, labels, p, sizes, hid=2, out=4, kind=2, batch=8, codes=1, **full)
    T = np.eye(3)[labels]
    want, pw = reference_loop(X.astype(np.float64), T, p0, sizes, 2, 4, 2, full["solver"], full["sched"],
                              full["nesterov"], 8, full["max_iter"], full["patience"], full["lr"], full["beta1"],
                              full["beta2"], full["eps"], full["momentum"], full["power"], full["alpha"], full["tol"])
    assert n == len(want)
    np.testing.assert_allclose(curve[:n], want, rtol=1e-4)
    assert np.all(curve[n:] == -7.0)
    np.testing.assert_allclose(p, pw, rtol=1e-3, atol=1e-5)


def test_linear_fit_reaches_the_ridge_solution():
    rng = np.random.default_rng(11)
    N, D, alpha = 64, 3, 2.0
    X = rng.normal(size=(N, D)).astype(F32)
    y = (X @ np.array([1.5, -2.0, 0.5]) + 0.7 + 0.1 * rng.normal(size=N)).astype(F32).reshape(N, 1)
    p = np.zeros(D + 1, F32)
    call(X, y, p, [D, 1], out=0, kind=0, solver=1, lr=0.5, momentum=0.5, alpha=alpha, max_iter=600, tol=0.0,
         patience=1000)
    X64 = X.astype(np.float64)
    Xc = np.hstack([X64, np.ones((N, 1))])
    reg = np.diag([alpha] * D + [0.0])
    want = np.linalg.solve(Xc.T @ Xc + reg, Xc.T @ y[:, 0].astype(np.float64))
    np.testing.assert_allclose(p.astype(np.float64), want, rtol=1e-3)


def test_blobs_are_separated():
    rng = np.random.default_rng(3)
    centers = rng.normal(scale=6.0, size=(5, 2))
    labels = rng.integers(0, 5, 500).astype(np.int32)
    X = (centers[labels] + rng.normal(size=(500, 2))).astype(F32)
    sizes = [2, 16, 5]
    p = (rng.normal(size=n_params(sizes)) * 0.3).astype(F32)
    call(X, labels, p, sizes, hid=3, out=4, kind=2, solver=0, lr=0.01, batch=50, max_iter=60, shuffle=1, seed=9,
         codes=1)
    prob = np.empty((500, 5), F32)
    m.mlp_predict([X.ctypes.data, p.ctypes.data, prob.ctypes.data], [500, 2, 5, 3, 4, 500, 1, 16])
    assert (prob.argmax(axis=1) == labels).mean() >= 0.97


def test_code_targets_as_values_and_uneven_batches():
    rng = np.random.default_rng(2)
    X = rng.normal(size=(10, 3)).astype(F32)
    codes = np.arange(10, dtype=np.int32) % 4
    p0 = (rng.normal(size=n_params([3, 1])) * 0.3).astype(F32)
    a, b = p0.copy(), p0.copy()
    na, ca = call(X, codes, a, [3, 1], out=0, kind=0, solver=1, lr=0.05, batch=4, max_iter=3, codes=2)
    nb_, cb = call(X, codes.astype(F32).reshape(10, 1), b, [3, 1], out=0, kind=0, solver=1, lr=0.05, batch=4,
                   max_iter=3)
    assert na == nb_ == 3
    assert np.array_equal(a, b) and np.array_equal(ca, cb)
    want, _ = reference_loop(X.astype(np.float64), codes.astype(np.float64).reshape(10, 1), p0, [3, 1], 2, 0, 0, 1,
                             0, 0, 4, 3, 10, 0.05, 0.9, 0.999, 1e-8, 0.9, 0.5, 0.0, 1e-4)
    np.testing.assert_allclose(ca, want, rtol=1e-4)


def good_args(N=4, D=2, O=1, hidden=(3,), extra=None):
    X = np.zeros((N, D), F32)
    Y = np.zeros((N, O), F32)
    p = np.full(n_params([D, *hidden, O]), 0.25, F32)
    curve = np.full(3, 9.0, F32)
    ints = [N, D, O, 2, 0, 0, 0, 0, 0, 2, 3, 0, 0, 10, len(hidden), *hidden]
    if extra is not None:
        ints.append(extra)
    return [X, Y, p, curve], ints, [1e-3, 0.9, 0.999, 1e-8, 0.9, 0.5, 1e-4, 1e-4]


def addrs(bufs):
    return [b.ctypes.data for b in bufs]


LENGTHS = "mlp_fit: requires 4 addresses, >= 15 integer and 8 float parameters"
SIZES = "mlp_fit: N, D, O >= 1 and N < 2^24"
COUNT = "mlp_fit: the hidden layer count does not match the sizes given"
FLAG = "mlp_fit: the target-codes flag must be 0, 1 or 2 (2 with one output)"
ITERS = "mlp_fit: batch_size and max_iter must be >= 1"
PRODUCT = "mlp_fit: size product overflows int64"
CODE = "mlp_fit: a class code is not an index below the output count"


def edit(fn):
    def make():
        bufs, ints, fl = good_args()
        a = addrs(bufs)
        out = fn(a, ints, fl)
        return (out or (a, ints, fl)), bufs
    return make


REFUSALS = [
    ("five addresses", edit(lambda a, i, f: (a + [a[0]], i, f)), LENGTHS),
    ("seven floats", edit(lambda a, i, f: (a, i, f[:7])), LENGTHS),
    ("fourteen integers", edit(lambda a, i, f: (a, i[:14], f)), LENGTHS),
    ("N = 2^24", edit(lambda a, i, f: i.__setitem__(0, 1 << 24)), SIZES),
    ("D = 0", edit(lambda a, i, f: i.__setitem__(1, 0)), SIZES),
    ("O = 0", edit(lambda a, i, f: i.__setitem__(2, 0)), SIZES),
    ("zero width", edit(lambda a, i, f: i.__setitem__(15, 0)), "mlp: every hidden layer needs at least one unit"),
    ("hidden code 4", edit(lambda a, i, f: i.__setitem__(3, 4)), "mlp: unknown activation code"),
    ("one integer too many", edit(lambda a, i, f: (a, i + [0, 0], f)), COUNT),
    ("flag -1", edit(lambda a, i, f: (a, i + [-1], f)), FLAG),
    ("flag 3", edit(lambda a, i, f: (a, i + [3], f)), FLAG),
    ("max_iter 0 before addresses", edit(lambda a, i, f: (a[:2] + [0, 0], i[:10] + [0] + i[11:], f)), ITERS),
    ("batch 0", edit(lambda a, i, f: i.__setitem__(9, 0)), ITERS),
    ("huge width", edit(lambda a, i, f: i.__setitem__(15, 1 << 62)), PRODUCT),
    ("null X", edit(lambda a, i, f: a.__setitem__(0, 0)), "sequence: null float32 buffer for X"),
    ("null loss_curve", edit(lambda a, i, f: a.__setitem__(3, 0)), "sequence: null float32 buffer for loss_curve"),
]


@pytest.mark.parametrize("name,make,msg", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_leave_the_buffers_alone(name, make, msg):
    (a, ints, fl), bufs = make()
    with pytest.raises(Exception) as e:
        m.mlp_fit(a, ints, fl)
    assert type(e.value) is Exception and str(e.value) == msg
    assert np.all(bufs[2] == 0.25) and np.all(bufs[3] == 9.0)


def test_flag_two_needs_one_output_and_codes_must_be_indices():
    bufs, ints, fl = good_args(O=2, extra=2)
    with pytest.raises(Exception, match=r"^" + FLAG.replace("(", r"\(").replace(")", r"\)") + "$"):
        m.mlp_fit(addrs(bufs), ints, fl)
    for bad in (-1, 3):
        bufs, ints, fl = good_args(O=3, extra=1)
        bufs[1] = np.array([0, 2, bad, 1], np.int32)
        with pytest.raises(Exception) as e:
            m.mlp_fit(addrs(bufs), ints, fl)
        assert str(e.value) == CODE
        assert np.all(bufs[2] == 0.25) and np.all(bufs[3] == 9.0)


def test_integer_slots_truncate_and_length_sixteen_carries_the_flag():
    bufs, ints, fl = good_args(hidden=(), extra=0)
    ints[10] = 3.7
    assert m.mlp_fit(addrs(bufs), ints, fl) == 3
    assert np.all(np.isfinite(bufs[3]))


SCRIPT = r"""
import numpy as np, sys
sys.path.insert(0, %r)
import test_seq_mlp_fit as t
rng = np.random.default_rng(1)
N, sizes, targets, kw = %s
X = rng.normal(size=(N, sizes[0])).astype(np.float32)
if targets == "codes":
    Y = rng.integers(0, sizes[-1], N).astype(np.int32)
else:
    Y = (rng.random((N, sizes[-1])) < 0.5).astype(np.float32)
p = (rng.normal(size=t.n_params(sizes)) * 0.2).astype(np.float32)
n, curve = t.call(X, Y, p, sizes, **kw)
sys.stdout.write(p.tobytes().hex() + curve.tobytes().hex())
"""

WORKER_CASES = [
    # Adam, rectifier and softmax, two batches of 256 and one of 88: split over tasks by rows.
    (600, [12, 40, 24, 4], "codes",
     dict(hid=3, out=4, kind=2, solver=0, lr=0.01, batch=256, max_iter=3, shuffle=1, seed=77, alpha=1e-3, codes=1)),
    # Five matrices (the penalty summed layer by layer), tanh and logistic, Nesterov momentum
    # with a decaying rate, an uneven last batch.
    (700, [20, 48, 32, 24, 16, 1], "values",
     dict(hid=2, out=1, kind=1, solver=1, sched=1, nesterov=1, lr=0.05, batch=200, max_iter=3, shuffle=1, seed=5,
          alpha=1e-2)),
    # Batches of 48 over three tasks (16 rows each, so the tasks share the packed weights and
    # gradients), a depth past one packed segment (300 inputs), layers narrower than a
    # register tile's 16 columns beside wider ones, and an uneven last batch.
    (500, [300, 40, 20, 5], "codes",
     dict(hid=3, out=4, kind=2, solver=0, lr=0.01, batch=48, max_iter=2, shuffle=1, seed=3, alpha=1e-3, codes=1)),
]


@pytest.mark.parametrize("case", WORKER_CASES, ids=["adam softmax", "five matrices sgd", "shared packs"])
def test_bits_do_not_depend_on_the_worker_count(case):
    here = os.path.dirname(os.path.abspath(__file__))
    outs = []
    # 32 workers on any host: shares of 8 and 16 rows on many tasks (the phases run with
    # fewer cores than tasks too).
    for threads in ("1", "3", "32", None):
        env = dict(os.environ)
        env.pop("DERUZO_CPU_THREADS", None)
        if threads:
            env["DERUZO_CPU_THREADS"] = threads
        outs.append(subprocess.run([sys.executable, "-c", SCRIPT % (here, repr(case))], env=env, check=True,
                                   capture_output=True, text=True).stdout)
    assert outs[0] == outs[1] == outs[2] == outs[3] and len(outs[0]) > 0


@pytest.mark.parametrize("sizes", [[3, 4, 4, 4, 4, 2], [1, 4097, 1], [2, 4096, 1]], ids=["five matrices", "4097", "4096"])
@pytest.mark.parametrize("kind,out", [(0, 0), (1, 1), (2, 4)])
def test_epoch_loss_counts_every_weight_block(sizes, kind, out):
    rng = np.random.default_rng(len(sizes) + sizes[1])
    N, O = 7, sizes[-1]
    X = rng.normal(size=(N, sizes[0])).astype(F32)
    T = np.eye(O, dtype=F32)[rng.integers(0, O, N)] if kind == 2 else (rng.random((N, O)) < 0.5).astype(F32)
    if kind == 2 and O == 1:
        T[:] = 1
    p = (rng.normal(size=n_params(sizes)) * 0.2).astype(F32)
    p[5] = F32(1e-42)
    before = p.copy()
    n, curve = call(X, T, p, sizes, hid=2, out=out, kind=kind, solver=1, lr=0.0, momentum=0.0, alpha=5.0,
                    max_iter=1, batch=3)
    flushed = before.copy()
    flushed[5] = 0  # a subnormal weight is flushed by the step and counts as zero in the penalty
    assert n == 1 and np.array_equal(p, flushed)
    want = sum(len(X[j:j + 3]) * batch_loss(flushed.astype(np.float64), X[j:j + 3].astype(np.float64),
                                          T[j:j + 3].astype(np.float64), sizes, 2, out, kind, 5.0, True)
               for j in range(0, N, 3)) / N
    np.testing.assert_allclose(curve[0], want, rtol=1e-5)
