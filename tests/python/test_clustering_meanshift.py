"""deruzo_clustering entry 5: flat-kernel mean shift against a float64 reference, its
bandwidth estimate, seeding, ranking and suppression rules, refusals and worker counts."""
import numpy as np
import pytest

from clustering_ref import call, outputs_for_worker_counts


def blobs(n, d, seed, spread=0.4):
    g = np.random.default_rng(seed)
    centres = np.array([[0.0] * d, [6.0] * d, [0.0] * (d - 1) + [12.0]])
    truth = g.integers(0, 3, n)
    return (centres[truth] + g.normal(0, spread, (n, d))).astype(np.float32)


def shift_ref(x, seeds, bw, max_iter):
    """float64 flat-kernel mean shift: final centre, count and iterations per seed."""
    xd = x.astype(np.float64)
    out = []
    for s in seeds.astype(np.float64):
        c, it = s, 0
        while True:
            inside = np.sqrt(((xd - c) ** 2).sum(1)) <= bw
            if not inside.any():
                out.append((c, 0, it))
                break
            new = xd[inside].mean(0)
            shift = np.sqrt(((new - c) ** 2).sum())
            c = new
            if shift <= bw * 1e-3 or it == max_iter:
                out.append((c, int(inside.sum()), it))
                break
            it += 1
    return out


def merge_ref(results, bw):
    """Distinct centres (within 1e-4) ranked by count then coordinates, minus those within
    bw of a stronger kept one."""
    reps = {}
    for c, cnt, _ in results:
        if cnt == 0:
            continue
        key = tuple(np.round(c, 4))
        reps[key] = (c, cnt)
    ranked = sorted(reps.values(), key=lambda t: (-t[1], tuple(-t[0])))
    kept = []
    for c, _ in ranked:
        if all(np.sqrt(((c - k) ** 2).sum()) > bw for k in kept):
            kept.append(c)
    return np.array(kept)


def labels_ref(x, centres, bw, label_all):
    dd = np.sqrt(((x.astype(np.float64)[:, None] - centres[None]) ** 2).sum(-1))
    lab = dd.argmin(1)
    if not label_all:
        lab[dd[np.arange(len(x)), lab] > bw] = -1
    return lab


def estimate_ref(x):
    n = len(x)
    k = max(int(n * 0.3), 1)
    xd = x.astype(np.float64)
    dd = np.sqrt(((xd[:, None] - xd[None]) ** 2).sum(-1))
    return np.sort(dd, 1)[:, k - 1].mean()


@pytest.mark.parametrize("seeding,bw,label_all", [("given", 2.0, 1), ("all", 2.0, 0), ("bins", 2.0, 1),
                                                  ("bins", 1.5, 0), ("given", 0.0, 1)])
def test_against_float64_mean_shift(seeding, bw, label_all):
    n, d = 300, 2
    x = blobs(n, d, seed=3)
    x = np.vstack([x, [[30, 30]]]).astype(np.float32)  # one far row: a lonely mode, or -1
    n += 1
    if seeding == "given":
        seeds = x[::37].copy()
    elif seeding == "all":
        seeds = x.copy()
    if bw == 0.0:
        bw_used = np.float32(estimate_ref(x))
    else:
        bw_used = np.float32(bw)
    if seeding == "bins":
        binned = np.round(x / bw_used)
        uniq, first, counts = np.unique(binned, axis=0, return_index=True, return_counts=True)
        keep = counts >= 2
        order = np.argsort(first[keep])
        seeds = (uniq[keep][order] * bw_used).astype(np.float32)
    m = len(seeds) if seeding == "given" else 0
    ints = [n, d, m, label_all, 300, 1 if seeding == "bins" else 0, 2]
    (centres,), (labels,), (bw_out, n_iter, a) = call(5, x, seeds if m else None, ints, [bw])
    assert bw_out == pytest.approx(float(bw_used), rel=1e-6)
    ref = shift_ref(x, seeds, float(bw_used), 300)
    want = merge_ref(ref, float(bw_used))
    centres = np.array(centres).reshape(-1, d)
    assert a == len(want) == len(centres)
    np.testing.assert_allclose(centres, want, rtol=1e-5, atol=1e-5)
    assert list(labels) == list(labels_ref(x, want, float(bw_used), label_all))
    assert n_iter == max(r[2] for r in ref)


def test_ranking_merging_and_suppression():
    # Equal intensity: the larger first differing coordinate ranks first.
    x = np.array([[0, 0], [10, 0]], np.float32)
    (c,), (lab,), (_, _, a) = call(5, x, x, [2, 2, 2, 1, 10], [1.0])
    assert list(c) == [10, 0, 0, 0] and list(lab) == [1, 0] and a == 2
    # Two seeds converging onto one point give one centre; a weaker centre within the
    # bandwidth of a stronger one is dropped; the iteration limit 0 makes one update each.
    x = np.array([[0], [0], [0], [0.9]], np.float32)
    seeds = np.array([[-0.5], [-0.4], [1.5]], np.float32)
    (c,), (lab,), (_, n_iter, a) = call(5, x, seeds, [4, 1, 3, 0, 0], [1.0])
    assert list(c) == [0.0] and a == 1 and n_iter == 0 and list(lab) == [0, 0, 0, 0]
    # A seed out of reach stays, counts 0 and yields nothing; a far row is -1 unless all are labelled.
    x = np.array([[0], [0.5], [5]], np.float32)
    seeds = np.array([[0.2], [100]], np.float32)
    assert list(call(5, x, seeds, [3, 1, 2, 0, 10], [1.0])[1][0]) == [0, 0, -1]
    assert list(call(5, x, seeds, [3, 1, 2, 1, 10], [1.0])[1][0]) == [0, 0, 0]


@pytest.mark.parametrize("bw,ok", [(0.0, False), (-1.0, False), (2.0 ** -150, False), (2.0 ** -149, True)])
def test_bandwidth_threshold(bw, ok):
    # Estimating on equal rows gives 0 and is refused; a tiny positive bandwidth is taken as given.
    x = np.ones((5, 2), np.float32)
    if ok:
        (c,), (lab,), (bw_out, _, a) = call(5, x, None, [5, 2, 0, 1, 5], [bw])
        assert bw_out == 2.0 ** -149 and a == 1 and list(lab) == [0] * 5
    else:
        with pytest.raises(Exception, match="^bandwidth needs to be greater than zero or None, got 0.0$"):
            call(5, x, None, [5, 2, 0, 1, 5], [bw])


NO_SEED = ("No point was within bandwidth={} of any seed. Try a different seeding strategy or increase the "
           "bandwidth.")


@pytest.mark.parametrize("ints,floats,y,msg", [
    ([4, 1, 0, 1, 5], [float("nan")], None, "bandwidth needs to be greater than zero or None, got nan"),
    ([4, 1, 0, 1, 5, 1, 3], [1.0], None, NO_SEED.format("1.0")),
    ([4, 1, 1, 1, 5], [0.25], [50.0], NO_SEED.format("0.25")),
    ([4, 1, 0, 1], [1.0], None, "x_cluster entry 5: ints must hold at least 5 values, got 4"),
    ([4, 1, 0, 1, 5], [], None, "x_cluster entry 5: floats must hold at least 1 values, got 0"),
    ([4, 1, 2, 1, 5], [1.0], [0.0], "x_cluster entry 5: y holds 1 values, 2 needed"),
    ([5, 1, 0, 1, 5], [1.0], None, "x_cluster entry 5: x holds 4 values, 5 needed"),
    ([4, -1, 0, 1, 5], [1.0], None, "x_cluster entry 5: sizes must be non-negative, got n=4, d=-1, m=0"),
])
def test_refusals(ints, floats, y, msg):
    x = np.array([0, 2, 4, 6], np.float32)
    with pytest.raises(Exception) as e:
        call(5, x, None if y is None else np.array(y, np.float32), ints, floats)
    assert str(e.value) == msg


def test_bin_rounding_is_ties_to_even():
    # Values at 0.5, 1.5 and 2.5 bandwidths fall into bins 0, 2 and 2: two seeds, at 0 and 2.
    x = np.array([[0.5], [1.5], [2.5]], np.float32)
    (c,), (lab,), (_, _, a) = call(5, x, None, [3, 1, 0, 1, 0, 1, 1], [1.0])
    # Seeds 0 and 2 make one update: {0.5} (within 1 of 0) and {1.5, 2.5}.
    assert a == 2 and sorted(c) == [0.5, 2.0]


def test_same_bits_for_worker_counts():
    child = """
import numpy as np
from clustering_ref import call
g = np.random.default_rng(5)
x = np.vstack([g.normal(0, 1, (1500, 4)), g.normal(8, 1, (1500, 4))]).astype(np.float32)
r = call(5, x, None, [3000, 4, 0, 0, 50, 1, 1], [0.0])
print(np.array(r[0][0]).tobytes().hex(), list(r[1][0]), r[2])
"""
    outs = outputs_for_worker_counts(child)
    assert outs[0] == outs[1] == outs[2]
