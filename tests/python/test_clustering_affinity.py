"""deruzo_clustering entry 7: affinity propagation against a float64 reference without
noise, the median preference, the degenerate cases, refusals and worker counts."""
import numpy as np
import pytest

from clustering_ref import call, outputs_for_worker_counts


def ap_ref(s, pref, damping, max_iter, window):
    """float64 affinity propagation on similarities s (the diagonal replaced by pref):
    exemplar indices and labels, with the refinement and ranking of the module."""
    n = len(s)
    s = s.astype(np.float64).copy()
    s[np.arange(n), np.arange(n)] = pref
    a = np.zeros((n, n))
    r = np.zeros((n, n))
    hist = np.zeros((n, window), int)
    for it in range(max_iter):
        u = a + s
        j1 = u.argmax(1)
        m1 = u[np.arange(n), j1]
        u2 = u.copy()
        u2[np.arange(n), j1] = -np.inf
        m2 = u2.max(1)
        fresh = s - m1[:, None]
        fresh[np.arange(n), j1] = s[np.arange(n), j1] - m2
        r = damping * r + (1 - damping) * fresh
        t = np.where(r > 0, r, 0.0)
        t[np.arange(n), np.arange(n)] = r.diagonal()
        av = t.sum(0)[None, :] - t
        off = ~np.eye(n, dtype=bool)
        av[off & (av > 0)] = 0
        a = damping * a + (1 - damping) * av
        e = (a.diagonal() + r.diagonal()) > 0
        hist[:, it % window] = e
        if it >= window and e.sum() > 0 and np.all((hist.sum(1) == 0) | (hist.sum(1) == window)):
            break
    ex = list(np.nonzero(e)[0])
    if not ex:
        return [], [-1] * n
    c = s[:, ex].argmax(1)
    c[ex] = np.arange(len(ex))
    for q in range(len(ex)):
        mem = np.nonzero(c == q)[0]
        ex[q] = mem[s[np.ix_(mem, mem)].sum(0).argmax()]
    c = s[:, ex].argmax(1)
    c[ex] = np.arange(len(ex))
    used = sorted(set(ex[q] for q in c))
    return used, [used.index(ex[q]) for q in c]


def blobs(n, d, seed):
    g = np.random.default_rng(seed)
    centres = g.normal(0, 8, (4, d))
    return (centres[g.integers(0, 4, n)] + g.normal(0, 0.5, (n, d))).astype(np.float32)


@pytest.mark.parametrize("sim_mode,pref_mode,damping", [(0, 0, 0.5), (0, 1, 0.7), (1, 2, 0.9), (1, 0, 0.5)])
def test_against_float64_reference(sim_mode, pref_mode, damping):
    n, d = 60, 3
    x = blobs(n, d, seed=sim_mode + 2 * pref_mode)
    s = -((x.astype(np.float32)[:, None] - x[None]) ** 2).sum(-1)
    s = s.astype(np.float32)
    data = x if sim_mode == 0 else s
    y = None
    if pref_mode == 0:
        pref = float(np.median(s))
    elif pref_mode == 2:
        y = np.random.default_rng(1).uniform(-300, -100, n).astype(np.float32)
        pref = y.astype(np.float64)
    else:
        pref = -150.0
    (s_out, diags, rows), (ex, lab), (iters,) = call(7, data, y, [n, d, sim_mode, pref_mode, 300, 15, 7],
                                                     [damping, -150.0])
    np.testing.assert_allclose(np.array(s_out).reshape(n, n), s, rtol=1e-5, atol=1e-3)
    want_ex, want_lab = ap_ref(s, pref, damping, 300, 15)
    assert list(ex) == want_ex and list(lab) == want_lab
    assert len(diags) == 2 * n and 15 < iters <= 300
    assert len(rows) == (len(ex) * d if sim_mode == 0 else 0)
    if sim_mode == 0:
        np.testing.assert_array_equal(np.array(rows).reshape(-1, d), x[ex])


@pytest.mark.parametrize("n", [5, 6])
def test_median_preference(n):
    # The median of the similarities, as np.median gives it in float32, is the preference:
    # the same run with that scalar gives the same bits. Similarities of mixed signs take
    # the signed path of the selection.
    g = np.random.default_rng(n)
    for s in (-g.uniform(0, 5, (n, n)), g.normal(0, 2, (n, n))):
        s = s.astype(np.float32)
        by_median = call(7, s, None, [n, 0, 1, 0, 50, 3, 1], [0.5, 0.0])
        med = np.median(s)
        given = call(7, s, None, [n, 0, 1, 1, 50, 3, 1], [0.5, float(med)])
        assert by_median == given


def test_degenerate_cases():
    # One point: exemplar 0 whatever the preference, no iteration, no diagonals.
    one = np.array([[1.0, 2.0]], np.float32)
    for pref_mode, pref in ((1, 5.0), (1, -5.0), (0, 0.0)):
        (s, diags, rows), (ex, lab), (iters,) = call(7, one, None, [1, 2, 0, pref_mode, 10, 2, 0], [0.5, pref])
        assert list(ex) == [0] and list(lab) == [0] and iters == 0 and len(diags) == 0
        assert list(rows) == [1.0, 2.0]
    # Equal off-diagonal similarities and one preference: all exemplars above it, one below.
    s = np.full((4, 4), -2.0, np.float32)
    assert [list(a) for a in call(7, s, None, [4, 0, 1, 1, 10, 2, 0], [0.5, -1.0])[1]] == [[0, 1, 2, 3]] * 2
    assert [list(a) for a in call(7, s, None, [4, 0, 1, 1, 10, 2, 0], [0.5, -3.0])[1]] == [[0], [0, 0, 0, 0]]
    # No iteration: zero diagonals, no exemplar, every label -1, the limit reported.
    s[0, 1] = -1
    (_, diags, _), (ex, lab), (iters,) = call(7, s, None, [4, 0, 1, 1, 0, 2, 0], [0.5, -1.0])
    assert list(diags) == [0.0] * 8 and list(ex) == [] and list(lab) == [-1] * 4 and iters == 0


@pytest.mark.parametrize("ints,floats,y,msg", [
    ([0, 2, 0, 1, 10, 2, 0], [0.5, 0.0], None, "x_cluster entry 7: n must be >= 1, got 0"),
    ([2, 2, 0, 1, 10, 0, 0], [0.5, 0.0], None, "x_cluster entry 7: the convergence window must be >= 1, got 0"),
    ([2, 2, 0, 1, 10, 2], [0.5, 0.0], None, "x_cluster entry 7: ints must hold at least 7 values, got 6"),
    ([2, 2, 0, 1, 10, 2, 0], [0.5], None, "x_cluster entry 7: floats must hold at least 2 values, got 1"),
    ([3, 2, 0, 1, 10, 2, 0], [0.5, 0.0], None, "x_cluster entry 7: x holds 4 values, 6 needed"),
    ([3, 2, 1, 1, 10, 2, 0], [0.5, 0.0], None, "x_cluster entry 7: x holds 4 values, 9 needed"),
    ([2, 2, 0, 2, 10, 2, 0], [0.5, 0.0], [1.0], "x_cluster entry 7: y holds 1 values, 2 needed"),
])
def test_refusals(ints, floats, y, msg):
    x = np.zeros(4, np.float32)
    with pytest.raises(Exception) as e:
        call(7, x, None if y is None else np.array(y, np.float32), ints, floats)
    assert str(e.value) == msg


def test_seeded_noise_and_worker_counts():
    # Ties everywhere: the seed decides, the same seed always decides the same way.
    s = -np.abs(np.subtract.outer(np.arange(8.0), np.arange(8.0))).astype(np.float32)
    first = call(7, s, None, [8, 0, 1, 1, 200, 10, 1], [0.5, -3.0])
    assert first == call(7, s, None, [8, 0, 1, 1, 200, 10, 1], [0.5, -3.0])
    assert list(first[0][0]) == list(s.ravel())  # the similarities come back before the noise
    child = """
import numpy as np
from clustering_ref import call
g = np.random.default_rng(9)
x = np.vstack([g.normal(0, 1, (300, 5)), g.normal(6, 1, (300, 5))]).astype(np.float32)
r = call(7, x, None, [600, 5, 0, 0, 100, 10, 3], [0.6, 0.0])
print(np.array(r[0][1]).tobytes().hex(), list(r[1][0]), list(r[1][1]), r[2])
"""
    outs = outputs_for_worker_counts(child)
    assert outs[0] == outs[1] == outs[2]
