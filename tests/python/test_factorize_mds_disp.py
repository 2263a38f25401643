"""deruzo_factorize: the pair order and isotonic disparities of non-metric scaling."""
import numpy as np
import pytest

import deruzo_factorize as fz
from testutil import addr as A, refusal as raises

F32, I32 = np.float32, np.int32
SIZES = "x_decomp: mds disp sizes out of range"


class Lists:
    """The eleven lists of one non-metric run, sized for n points."""

    def __init__(self, d):
        n = len(d)
        p = max(n * (n - 1) // 2, 1)
        self.n, self.d = n, d
        self.vals, self.pos, self.grp = np.zeros(p, F32), np.zeros(p, I32), np.zeros(p, I32)
        self.starts = np.zeros(p + 1, I32)
        self.m, self.g = fz.x_decomp_mds_setup(A(d), A(self.vals), A(self.pos), A(self.grp), A(self.starts), [n])
        g = max(self.g, 1)
        self.work = [np.zeros(g, F32)] + [np.zeros(g, I32) for _ in range(5)] + [np.zeros(g, F32)]

    def addrs(self):
        return [A(a) for a in (self.vals, self.pos, self.grp, self.starts, *self.work)]

    def disp(self, dist, first=False):
        out = np.full((self.n, self.n), 5, F32)
        assert fz.x_decomp_mds_disp(A(dist), A(out), self.addrs(), [self.n, self.m, self.g, int(first)]) == self.m
        return out


def pav(y, w):
    """Weighted pool-adjacent-violators in float64."""
    blocks = []
    for yi, wi in zip(y, w):
        blocks.append([yi * wi, wi, 1])
        while len(blocks) > 1 and blocks[-2][0] / blocks[-2][1] > blocks[-1][0] / blocks[-1][1]:
            s, ww, c = blocks.pop()
            blocks[-1][0] += s
            blocks[-1][1] += ww
            blocks[-1][2] += c
    return np.repeat([s / ww for s, ww, _ in blocks], [c for *_, c in blocks])


def disp_ref(d, dist):
    n = len(d)
    r, c = np.triu_indices(n, 1)
    keep = d[r, c] != 0
    r, c = r[keep], c[keep]
    vals = d[r, c]
    groups = np.unique(vals)
    means = np.array([dist[r, c][vals == v].astype(np.float64).mean() for v in groups])
    sizes = np.array([(vals == v).sum() for v in groups])
    fit = dict(zip(groups, pav(means, sizes)))
    out = np.zeros((n, n))
    out[r, c] = [fit[v] for v in vals]
    return out


def dissimilarities(n, levels, seed, zeros=0.1):
    rng = np.random.default_rng(seed)
    d = rng.integers(-2, levels, (n, n)).astype(F32)
    d[rng.random((n, n)) < zeros] = 0
    d[0, 1] = -0.0
    return d


def test_setup_orders_pairs():
    d = dissimilarities(9, 6, 0)
    lists = Lists(d)
    r, c = np.triu_indices(9, 1)
    keep = d[r, c] != 0
    order = np.argsort(d[r, c][keep], kind="stable")
    pos = (r * 9 + c)[keep][order]
    assert lists.m == keep.sum() and lists.g == len(np.unique(d[r, c][keep]))
    np.testing.assert_array_equal(lists.pos[:lists.m], pos)
    np.testing.assert_array_equal(lists.vals[:lists.m], d.ravel()[pos])
    grp = np.cumsum(np.r_[True, np.diff(lists.vals[:lists.m]) != 0])
    np.testing.assert_array_equal(lists.grp[:lists.m], grp)
    np.testing.assert_array_equal(lists.starts[:lists.g + 1], np.r_[np.flatnonzero(np.r_[True, np.diff(grp) != 0]),
                                                                   lists.m])


@pytest.mark.parametrize("n,levels,seed", [(8, 4, 1), (12, 1000, 2), (40, 700, 3), (60, 3000, 4)])
def test_disparities_match_pool_adjacent_violators(n, levels, seed):
    d = dissimilarities(n, levels, seed)
    dist = np.random.default_rng(seed).random((n, n)).astype(F32) * 10
    lists = Lists(d)
    out = lists.disp(dist)
    np.testing.assert_allclose(out, disp_ref(d, dist), rtol=3e-5, atol=1e-5)
    assert lists.g > {40: 256, 60: 512}.get(n, 0)   # chunks of 256 groups and their merge levels
    first = lists.disp(dist, first=True)
    np.testing.assert_array_equal(first, np.triu(d, 1) + 0.0)


@pytest.mark.parametrize("kind", ["monotone", "reversed"])
def test_disparities_extremes(kind):
    n = 30
    r, c = np.triu_indices(n, 1)
    d = np.zeros((n, n), F32)
    d[r, c] = np.arange(1, len(r) + 1)
    dist = np.zeros((n, n), F32)
    dist[r, c] = np.arange(len(r)) if kind == "monotone" else -np.arange(len(r))
    out = Lists(d).disp(dist)
    expect = dist[r, c] if kind == "monotone" else np.full(len(r), dist[r, c].astype(np.float64).mean())
    np.testing.assert_allclose(out[r, c], expect, rtol=1e-5)


def test_all_zero_and_refusals():
    d = np.zeros((4, 4), F32)
    lists = Lists(d)
    assert (lists.m, lists.g) == (0, 0)
    assert not lists.disp(np.ones((4, 4), F32)).any()
    z = np.zeros(64, F32)
    zi = np.zeros(64, I32)
    d[1, 2] = np.nan
    assert raises(fz.x_decomp_mds_setup, A(d), A(z), A(zi), A(zi), A(zi), [4]) == "x_decomp: a NaN has no order (refused)"
    assert not zi.any()
    for n in (0, 46341):
        assert raises(fz.x_decomp_mds_setup, A(d), A(z), A(zi), A(zi), A(zi), [n]) == \
            "x_decomp: mds setup size out of range"
    assert raises(fz.x_decomp_mds_setup, A(d), A(z), 0, A(zi), A(zi), [4]) == "x_decomp: null buffer address"
    addrs = [A(z)] * 11
    for params in ([0, 0, 0, 0], [4, 7, 1, 0], [4, 3, 4, 0], [4, 3, 0, 0], [4, -1, 0, 0]):
        assert raises(fz.x_decomp_mds_disp, A(z), A(z), addrs, params) == SIZES
    assert raises(fz.x_decomp_mds_disp, A(z), A(z), addrs[:5] + [0] + addrs[6:], [4, 3, 2, 0]) == \
        "x_decomp: null buffer address"
    assert raises(fz.x_decomp_mds_disp, 0, A(z), addrs, [4, 3, 2, 0]) == "x_decomp: null buffer address"
    assert fz.x_decomp_mds_disp(A(z), A(z), [0] * 11, [4, 0, 0, 1]) == 0


def test_lists_that_do_not_fit_the_sizes_are_refused():
    d = dissimilarities(6, 3, 7)
    lists = Lists(d)
    disp = np.full((6, 6), 5, F32)
    for name, value in (("grp", lists.g + 1), ("pos", 36), ("starts", lists.m + 1)):
        arr = getattr(lists, name)
        keep = arr[1]
        arr[1] = value
        assert raises(fz.x_decomp_mds_disp, A(d), A(disp), lists.addrs(), [6, lists.m, lists.g, 0]) == SIZES
        arr[1] = keep
    assert (disp == 5).all()


# ---- outputs laid over the checked indices ------------------------------------------------

SLOTS = {"pos": 1, "grp": 2, "sums": 4, "fitted": 10}


def placed_run():
    d = dissimilarities(40, 700, 3)
    dist = np.random.default_rng(3).random((40, 40)).astype(F32) * 10
    return Lists(d), dist


def laid_disp(out, under):
    """disp of a 40-point run (over 256 groups) with output `out` ("disp" or a work list)
    laid at the start of the checked list `under` (pos or grp), as the caller holds it."""
    lists, dist = placed_run()
    slots = [lists.vals, lists.pos, lists.grp, lists.starts, *lists.work]
    held = slots[SLOTS[under]]
    disp = np.full((40, 40), 5, F32)
    target = disp if out == "disp" else slots[SLOTS[out]]
    block = np.zeros(max(held.nbytes, target.nbytes), np.uint8)
    block[:held.nbytes] = held.view(np.uint8)
    addrs = lists.addrs()
    addrs[SLOTS[under]] = A(block)
    if out == "disp":
        disp = block[:disp.nbytes].view(F32).reshape(40, 40)
        disp[:] = 5
        block[:held.nbytes] = held.view(np.uint8)
    else:
        addrs[SLOTS[out]] = A(block)
    assert fz.x_decomp_mds_disp(A(dist), A(disp), addrs, [40, lists.m, lists.g, 0]) == lists.m
    return disp.tobytes()


PLACED = [("disp", "pos"), ("disp", "grp"), ("fitted", "pos"), ("sums", "grp")]
for _out, _under in PLACED:
    globals()[f"laid_{_out}_over_{_under}"] = (lambda o, u: lambda: laid_disp(o, u))(_out, _under)


@pytest.mark.parametrize("out,under", PLACED)
def test_output_over_the_checked_indices_uses_the_checked_values(out, under):
    """The indices a call checks are the ones it uses, whatever an output laid over them
    writes: the disparities are those of the call with its lists apart (and no index the
    check never saw sends a store outside disp)."""
    import hashlib
    import child_bits
    lists, dist = placed_run()
    want = hashlib.sha256(lists.disp(dist).tobytes()).hexdigest()[:24]
    runs = child_bits.runs(__name__, f"laid_{out}_over_{under}")
    assert {r.digest for r in runs.values()} == {want}, runs
