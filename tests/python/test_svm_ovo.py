"""svc_ovo_layout and svc_dual_gemv."""
import numpy as np
import pytest

from testutil import refusal

import deruzo_supportvec as sv

F = np.float32


def addr(a):
    return a.ctypes.data


class Layout:
    def __init__(self, k, n, pairs, cap=None):
        """pairs: list of (i, j, rows, duals)."""
        self.keep = []
        self.sup_addrs, self.dual_addrs, self.meta = [], [], [k, n, len(pairs)]
        for i, j, rows, duals in pairs:
            r = np.array(rows, np.int32)
            d = np.array(duals, F)
            self.keep += [r, d]
            self.sup_addrs.append(addr(r) if len(rows) else 0)
            self.dual_addrs.append(addr(d) if len(rows) else 0)
            self.meta += [i, j, len(rows)]
        total = sum(len(p[2]) for p in pairs)
        self.support = np.full(max(total, 1), -9, np.int32)
        self.n_support = np.full(k, -9, np.int32)
        self.dual = np.full(max((k - 1) * total, 1), -9, F)
        self.outs = [addr(self.support), addr(self.n_support), addr(self.dual), total if cap is None else cap]

    def call(self):
        return sv.svc_ovo_layout(self.sup_addrs, self.dual_addrs, self.meta, self.outs)

    def untouched(self):
        return np.all(self.support == -9) and np.all(self.n_support == -9) and np.all(self.dual == -9)


def test_pair_example():
    lay = Layout(3, 8, [(0, 2, [4, 7], [-0.5, 0.25])])
    assert lay.call() == 2
    assert lay.support[:2].tolist() == [4, 7] and lay.n_support.tolist() == [1, 0, 1]
    dual = lay.dual[:4].reshape(2, 2)
    assert dual[1, 0] == 0.5 and dual[0, 1] == -0.25 and dual[0, 0] == 0 and dual[1, 1] == 0


def test_three_pairs_group_by_class():
    lay = Layout(3, 6, [(0, 1, [0, 3], [-1.0, 1.0]), (0, 2, [0, 5], [-0.5, 0.5]), (1, 2, [3, 4], [-2.0, 2.0])])
    assert lay.call() == 4
    assert lay.support[:4].tolist() == [0, 3, 4, 5] and lay.n_support.tolist() == [1, 1, 2]
    # Row 3 was first owned by class 1 (pair 0,1), then by class 1 again (pair 1,2, negative).
    dual = lay.dual[:8].reshape(2, 4)
    assert dual[:, 0].tolist() == [1.0, 0.5] and dual[0, 1] == -1.0 and dual[1, 1] == 2.0


def test_empty_layout_and_cap():
    lay = Layout(2, 5, [])
    assert lay.call() == 0 and lay.n_support.tolist() == [0, 0]
    lay = Layout(2, 5, [(0, 1, [], [])])
    assert lay.call() == 0
    exact = Layout(2, 5, [(0, 1, [1, 2, 3], [-1.0, 1.0, 1.0])], cap=3)
    assert exact.call() == 3
    short = Layout(2, 5, [(0, 1, [1, 2, 3], [-1.0, 1.0, 1.0])], cap=2)
    assert refusal(short.call) == "svc_ovo_layout: more support vectors than the output holds"
    assert short.untouched()


@pytest.mark.parametrize("pairs,k,message", [
    ([(0, 1, [5], [1.0])], 2, "svc_ovo_layout: a support index is outside the training rows"),
    ([(0, 1, [-1], [1.0])], 2, "svc_ovo_layout: a support index is outside the training rows"),
    ([(1, 0, [1], [1.0])], 2, "svc_ovo_layout: a pair's classes must satisfy 0 <= i < j < k"),
    ([(0, 0, [1], [1.0])], 2, "svc_ovo_layout: a pair's classes must satisfy 0 <= i < j < k"),
    ([(0, 3, [1], [1.0])], 3, "svc_ovo_layout: a pair's classes must satisfy 0 <= i < j < k"),
    ([(-1, 1, [1], [1.0])], 3, "svc_ovo_layout: a pair's classes must satisfy 0 <= i < j < k"),
])
def test_layout_refusals_write_nothing(pairs, k, message):
    lay = Layout(k, 5, pairs)
    assert refusal(lay.call) == message
    assert lay.untouched()


def test_layout_argument_refusals():
    lay = Layout(3, 8, [(0, 2, [4, 7], [-0.5, 0.25])])
    shape = "svc_ovo_layout: one support and one dual address per pair, meta [k, n, P, (i, j, m) * P]"
    assert refusal(sv.svc_ovo_layout, lay.sup_addrs, lay.dual_addrs, lay.meta[:-1], lay.outs) == shape
    assert refusal(sv.svc_ovo_layout, [], lay.dual_addrs, lay.meta, lay.outs) == shape
    null = "svc_ovo_layout: a pair's support or dual buffer is null"
    assert refusal(sv.svc_ovo_layout, [0], lay.dual_addrs, lay.meta, lay.outs) == null
    assert refusal(sv.svc_ovo_layout, lay.sup_addrs, lay.dual_addrs, lay.meta[:5] + [-1], lay.outs) == null
    assert refusal(sv.svc_ovo_layout, lay.sup_addrs, lay.dual_addrs, lay.meta, lay.outs[:3]) == \
        "svc_ovo_layout: out_addrs [support, n_support, dual_coef, cap]"
    bad = "svc_ovo_layout: needs two classes and three output buffers"
    assert refusal(sv.svc_ovo_layout, lay.sup_addrs, lay.dual_addrs, [1] + lay.meta[1:], lay.outs) == bad
    assert refusal(sv.svc_ovo_layout, lay.sup_addrs, lay.dual_addrs, lay.meta, [0] + lay.outs[1:]) == bad
    assert lay.untouched()


def gemv_reference(coef, K, negate):
    m, n = K.shape
    out = []
    for j in range(n):
        s = 0.0
        for t in range(m):
            s = s + float(coef[t]) * float(K[t, j])  # Python floats: each step rounded once
        v = np.float32(s)
        out.append(-v if negate else v)
    return np.array(out, F)


@pytest.mark.parametrize("m,n,negate", [(1, 1, 0), (7, 13, 1), (40, 9, 0)])
def test_dual_gemv_bit_for_bit(m, n, negate):
    rng = np.random.default_rng(m)
    coef = rng.normal(0, 1, m).astype(F)
    K = rng.normal(0, 1, (m, n)).astype(F)
    K[0, 0] = 1e-42
    out = np.zeros(n, F)
    dims = [m, n, negate] if negate else [m, n]
    assert sv.svc_dual_gemv(addr(coef), addr(K), dims, addr(out)) == n
    assert np.array_equal(out.view(np.uint32), gemv_reference(coef, K, negate).view(np.uint32))


def test_dual_gemv_edges():
    out = np.full(3, 5, F)
    assert sv.svc_dual_gemv(0, 0, [0, 3, 1], addr(out)) == 3
    assert out.view(np.uint32).tolist() == [0x80000000] * 3
    assert sv.svc_dual_gemv(0, 0, [0, 3], addr(out)) == 3 and out.view(np.uint32).tolist() == [0] * 3
    assert sv.svc_dual_gemv(0, 0, [4, 0], addr(out)) == 0
    assert refusal(sv.svc_dual_gemv, 0, 0, [-1, 3], addr(out)) == "svc_dual_gemv: bad dims or null output"
    assert refusal(sv.svc_dual_gemv, 0, 0, [1, 3], 0) == "svc_dual_gemv: bad dims or null output"
    assert refusal(sv.svc_dual_gemv, 0, addr(out), [1, 3], addr(out)) == "svc_dual_gemv: null input"
    assert refusal(sv.svc_dual_gemv, addr(out), addr(out), [2 ** 40, 2 ** 40], addr(out)) == \
        "svc_dual_gemv: size product overflows int64"


def test_layout_work_follows_the_pair_entries():
    # A huge training-row count costs nothing: only listed rows are laid out.
    lay = Layout(3, 2 ** 40, [(0, 2, [2 ** 31 - 1, 7], [-0.5, 0.25])])
    assert lay.call() == 2
    assert lay.support[:2].tolist() == [2 ** 31 - 1, 7] and lay.n_support.tolist() == [1, 0, 1]
