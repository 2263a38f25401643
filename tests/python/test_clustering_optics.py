"""deruzo_clustering entry 6: OPTICS ordering against a float64 reference, the ξ and
radius extractions against position-by-position versions, the fixtures, refusals and
worker counts."""
import numpy as np
import pytest

from clustering_ref import call, outputs_for_worker_counts

INF = float("inf")


def two_groups():
    m = np.full((8, 8), 10.0, np.float32)
    m[:4, :4] = 1
    m[4:, 4:] = 1
    np.fill_diagonal(m, 0)
    return m


def optics(x, ints, floats):
    (core, reach), (order, pred, labels, clusters) = call(6, x, None, ints, floats)[:2]
    return (list(core), list(reach), list(order), list(pred), list(labels),
            [tuple(clusters[i:i + 2]) for i in range(0, len(clusters), 2)])


@pytest.mark.parametrize("min_cluster_size,correction,max_eps,clusters", [
    (2, 0, 20.0, [(0, 3), (4, 7), (0, 7)]), (2, 1, 20.0, [(0, 3), (4, 7), (0, 7)]),
    (5, 0, 20.0, [(0, 7)]), (2, 0, 5.0, [(0, 3), (4, 7)])])
def test_two_groups_xi(min_cluster_size, correction, max_eps, clusters):
    core, reach, order, pred, labels, got = optics(two_groups(), [8, 0, 2, min_cluster_size, 0, correction, 5],
                                                   [max_eps, 0.05])
    assert core == [1.0] * 8 and order == list(range(8))
    far = 10.0 if max_eps >= 10 else INF
    assert reach == [INF, 1, 1, 1, far, 1, 1, 1]
    assert pred == [-1, 0, 0, 0, 0 if far != INF else -1, 4, 4, 4]
    assert got == clusters
    assert labels == ([0] * 8 if min_cluster_size == 5 else [0, 0, 0, 0, 1, 1, 1, 1])


@pytest.mark.parametrize("eps,labels", [(2.0, [0, 0, 0, 0, 1, 1, 1, 1]), (10.0, [0] * 8), (0.5, [-1] * 8),
                                        (float("nan"), [-1] * 8)])
def test_two_groups_radius(eps, labels):
    out = optics(two_groups(), [8, 0, 2, 2, 1, 0, 5], [20.0, 0.05, eps])
    assert out[4] == labels and out[5] == []


def order_ref(dist, min_samples, max_eps):
    n = len(dist)
    core = np.sort(dist, 1)[:, min_samples - 1].copy()
    core[core > max_eps] = INF
    reach = np.full(n, INF)
    pred = np.full(n, -1)
    done = np.zeros(n, bool)
    order = []
    for _ in range(n):
        left = np.nonzero(~done)[0]
        v = int(left[np.argmin(reach[left])])  # first least, so the lowest index on ties
        done[v] = True
        order.append(v)
        if core[v] == INF:
            continue
        for j in range(n):
            if not done[j] and dist[v, j] <= max_eps:
                c = max(dist[v, j], core[v])
                if c < reach[j]:
                    reach[j], pred[j] = c, v
    return core, reach, order, pred


def xi_ref(r, pred_pos, c, min_samples, min_cluster_size, correction):
    """The ξ extraction position by position on the float32 plot r (n + 1 values)."""
    n = len(r) - 1
    le = lambda a, b: a <= np.float64(c) * np.float64(b)  # exact: float32 times float32 fits a float64
    steep_down = [(r[k] != INF or r[k + 1] != INF) and (r[k] or r[k + 1]) and le(r[k + 1], r[k]) for k in range(n)]
    steep_up = [(r[k] != INF or r[k + 1] != INF) and (r[k] or r[k + 1]) and le(r[k], r[k + 1]) for k in range(n)]
    areas, k = [], 0
    while k < n:
        if not (steep_down[k] or steep_up[k]):
            k += 1
            continue
        down = steep_down[k]
        steep = steep_down if down else steep_up
        against = (lambda t: r[t + 1] > r[t]) if down else (lambda t: r[t] > r[t + 1])
        end, last, t = k, k, k + 1
        while t < n:
            if steep[t]:
                end = last = t
            elif against(t):
                break
            elif t - last > min_samples:
                break
            t += 1
        areas.append((k, end, down))
        k = end + 1
    mib = [max(r[(0 if i == 0 else areas[i - 1][1] + 1):areas[i][0] + 1]) for i in range(len(areas))]
    out = []
    for u, (su, eu, down_u) in enumerate(areas):
        if down_u:
            continue
        e_val = r[eu + 1]
        for dn in range(u - 1, -1, -1):
            sd, ed, down = areas[dn]
            if not down:
                continue
            m = max(mib[dn + 1:u + 1])
            dmax = r[sd]
            if m == INF or not le(m, dmax) or not le(m, e_val):
                continue
            s, e = sd, eu
            if le(e_val, dmax):
                s = next((q - 1 for q in range(sd + 1, ed + 1) if r[q] <= e_val), ed)
            elif le(dmax, e_val):
                e = next((q + 1 for q in range(eu - 1, su - 1, -1) if r[q] <= dmax), su)
            if correction:
                if s >= e:
                    continue
                e = next((q for q in range(e, s, -1) if r[q] < r[s] or s <= pred_pos[q] < q), None)
                if e is None:
                    continue
            if e < su or e - s + 1 < min_cluster_size or s > ed:
                continue
            out.append((s, e, u))
    labels = [-1] * n
    label, prev_u = 0, None
    for s, e, u in out:
        if u == prev_u:
            continue
        prev_u = u
        if any(labels[q] != -1 for q in range(s, e + 1)):
            continue
        for q in range(s, e + 1):
            labels[q] = label
        label += 1
    return [(s, e) for s, e, _ in out], labels


@pytest.mark.parametrize("metric,min_samples,max_eps,xi,mcs,corr", [
    (-1, 5, INF, 0.05, 5, 1), (-1, 10, 3.0, 0.1, 8, 0), (1, 4, INF, 0.02, 3, 1), (0, 6, 2.5, 0.2, 10, 1)])
def test_random_blobs_against_references(metric, min_samples, max_eps, xi, mcs, corr):
    g = np.random.default_rng(min_samples)
    x = np.vstack([g.normal(c, s, (60, 2)) for c, s in ((0, 0.3), (4, 0.6), (9, 0.2))] +
                  [g.uniform(-3, 12, (20, 2))]).astype(np.float32)
    n = len(x)
    xd = x.astype(np.float64)
    diff = xd[:, None] - xd[None]
    dist = np.abs(diff).sum(-1) if metric == 1 else np.sqrt((diff ** 2).sum(-1))
    core, reach, order, pred, labels, clusters = optics(x, [n, 2, min_samples, mcs, 0, corr, metric],
                                                        [max_eps, xi])
    want_core, want_reach, want_order, want_pred = order_ref(dist, min_samples, max_eps)
    assert order == want_order and pred == list(want_pred)
    np.testing.assert_allclose(reach, want_reach, rtol=1e-6)
    np.testing.assert_allclose(core, want_core, rtol=1e-6)
    r = [reach[p] for p in order] + [INF]
    pos = {p: k for k, p in enumerate(order)}
    pred_pos = [pos[pred[p]] if pred[p] >= 0 else -1 for p in order]
    c = np.float32(1.0 - xi)
    want_clusters, pos_labels = xi_ref(np.array(r, np.float32), pred_pos, c, min_samples, mcs, corr)
    assert clusters == want_clusters and len(clusters) >= 1
    want_labels = [0] * n
    for k, p in enumerate(order):
        want_labels[p] = pos_labels[k]
    assert labels == want_labels


def test_small_and_degenerate():
    empty = call(6, None, None, [0, 2, 1, 1, 0, 0], [INF, 0.05])
    assert [list(a) for a in empty[0] + empty[1]] == [[]] * 6
    one = optics(np.zeros(2, np.float32), [1, 2, 1, 1, 0, 0], [INF, 0.05])
    assert one == ([0.0], [INF], [0], [-1], [-1], [])
    assert optics(np.zeros(2, np.float32), [1, 2, 1, 1, 1, 0], [INF, 0.05, 1.0])[4] == [0]
    x = np.array([[0], [1], [3], [7]], np.float32)
    for ints, floats in (([4, 1, 2, 1, 0, 0], [0.5, 0.05]), ([4, 1, 2, 1, 0, 0], [float("nan"), 0.05]),
                         ([4, 1, 9, 1, 0, 0], [INF, 0.05])):
        core, reach, order, pred, labels, clusters = optics(x, ints, floats)
        assert order == [0, 1, 2, 3] and reach == [INF] * 4 and pred == [-1] * 4 and labels == [-1] * 4
    assert optics(x, [4, 1, 0, 1, 0, 0], [INF, 0.05])[0] == [0.0] * 4
    assert optics(x, [4, 1, 2, 1, 0, 0], [INF, float("nan")])[4:] == ([-1] * 4, [])
    # A precomputed -0 is a distance of 0; a positive subnormal is used as +0.
    pre = np.array([0, -0.0, 2 ** -140, -0.0, 0, 1, 2 ** -140, 1, 0], np.float32)
    assert optics(pre, [3, 0, 2, 1, 1, 0, 5], [INF, 0.1, 0.5])[0] == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("x,ints,floats,msg", [
    ([0, float("nan"), 1, 0], [2, 0, 1, 1, 0, 0, 5], [INF, 0.1],
     "OPTICS: a precomputed distance matrix must be non-negative"),
    ([0, -2.0 ** -140, 1, 0], [2, 0, 1, 1, 0, 0, 5], [INF, 0.1],
     "OPTICS: a precomputed distance matrix must be non-negative"),
    ([0, 1, 2, 3], [2, 2, 1, 1, 0], [INF, 0.1], "x_cluster entry 6: ints must hold at least 6 values, got 5"),
    ([0, 1, 2, 3], [2, 2, 1, 1, 1], [INF, 0.1], "x_cluster entry 6: floats must hold at least 3 values, got 2"),
    ([0, 1, 2, 3], [2, 2, 1, 1], [INF], "x_cluster entry 6: ints must hold at least 5 values, got 4"),
    ([0, 1, 2], [2, 2, 1, 1, 0, 0], [INF, 0.1], "x_cluster entry 6: x holds 3 values, 4 needed"),
    ([0, 1, 2, 3], [3, 1, 1, 1, 0, 0, 5], [INF, 0.1], "x_cluster entry 6: x holds 4 values, 9 needed"),
])
def test_refusals(x, ints, floats, msg):
    with pytest.raises(Exception) as e:
        call(6, np.array(x, np.float32), None, ints, floats)
    assert str(e.value) == msg


def test_same_bits_for_worker_counts():
    child = """
import numpy as np
from clustering_ref import call
g = np.random.default_rng(2)
x = np.vstack([g.normal(0, 1, (400, 3)), g.normal(5, 1, (400, 3))]).astype(np.float32)
for ints in ([800, 3, 8, 20, 0, 1], [800, 3, 8, 20, 1, 0, 3]):
    r = call(6, x, None, ints, [float("inf"), 0.05, 1.0, 1.5])
    print(np.array(r[0][1]).tobytes().hex(), [list(a) for a in r[1]])
"""
    outs = outputs_for_worker_counts(child)
    assert outs[0] == outs[1] == outs[2]
