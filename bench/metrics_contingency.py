"""Contingency statistics program (op 70 of deruzo_scoringplus: cells, marginals, pair
confusion, entropies, mutual information and its expectation, software binary64) beside
numpy: boundaries by np.bincount, entropies and mutual information vectorised, and the same
expected-MI ratio recurrence vectorised over cells in hardware float64.

Shape: 10,000,000 labels in 300 x 300 clusters.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/metrics_contingency.py [n [R]]
"""
import os
import sys

import numpy as np

import deruzo_scoringplus as sp
from featurize_program import cpu_model
from metrics_sort import best, record


def numpy_stats(x, y, R, C):
    n = x.size
    table = np.bincount(x * C + y, minlength=R * C).reshape(R, C)
    a, b = table.sum(1), table.sum(0)
    p = table[table > 0] / n
    ent = [-(v[v > 0] / n * np.log(v[v > 0] / n)).sum() for v in (a, b)]
    rr, cc = np.nonzero(table)
    mi = (p * (np.log(table[rr, cc]) - np.log(n) + 2 * np.log(n) - np.log(a[rr] * b[cc].astype(np.float64)))).sum()
    return table, a, b, ent, mi


def numpy_emi(a, b, N):
    """The ratio recurrence from the mode, all cells at once, each side until every ratio underflows."""
    A = np.repeat(a, b.size).astype(np.float64)
    B = np.tile(b, a.size).astype(np.float64)
    lo = np.maximum(A + B - N, 0)
    hi = np.minimum(A, B)
    o = np.minimum(np.maximum(np.floor((A + 1) * (B + 1) / (N + 2)), lo), hi)
    la, lb = np.log(A), np.log(B)

    def term(k):
        with np.errstate(divide="ignore", invalid="ignore"):
            return np.where(k > 0, k / N * (np.log(k * N) - la - lb), 0.0)

    Z = np.ones_like(A)
    S = term(o)
    for sign in (1, -1):
        ratio = np.ones_like(A)
        k = o.copy()
        live = (k < hi) if sign > 0 else (k > lo)
        while live.any():
            if sign > 0:
                ratio = np.where(live, ratio * (A - k) * (B - k) / ((N - A - B + 1 + k) * (k + 1)), 0.0)
            else:
                ratio = np.where(live, ratio * (N - A - B + k) * k / ((A - k + 1) * (B - k + 1)), 0.0)
            k = k + sign
            Z += ratio
            S += ratio * term(k)
            live = live & (ratio > 0) & ((k < hi) if sign > 0 else (k > lo))
    return (S / Z).sum()


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000_000
    R = C = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    print(f"uptime: {os.popen('uptime').read().strip()}")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs; {n:,} labels in {R} x {C} clusters")
    rng = np.random.default_rng(0)
    x = rng.integers(0, R, n)
    y = (x + rng.integers(0, C // 10, n)) % C
    K = C
    RC = R * C
    A, D = 0, R * K + 1
    cells, rs, cs = D + 2, D + 2 + 2 * RC, D + 2 + 2 * RC + 2 * R
    pairs = cs + 2 * C
    ent, mi, emi = pairs + 8, pairs + 12, pairs + 14
    arena = np.zeros(emi + 2, np.float32)
    prog = np.stack([record(70, 1, A, R, C, K, D, cells, -1, rs, cs, pairs, ent, mi, emi, n)])

    def ours():
        bounds = np.concatenate([[0], np.cumsum(np.bincount(x * K + y, minlength=R * K))]).astype(np.int32)
        arena[:bounds.size] = bounds.view(np.float32)
        sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, 1)

    def theirs():
        table, a, b, ent_, mi_ = numpy_stats(x, y, R, C)
        return numpy_emi(a, b, n)

    t_ours = best(ours, 2)
    t_np = best(theirs, 1)
    got_emi = arena[emi:emi + 2].copy().view(np.float64)[0]
    got_mi = arena[mi:mi + 2].copy().view(np.float64)[0]
    ref_emi = theirs()
    print(f"op 70 (boundaries by bincount included): {t_ours:.3f} s; numpy {t_np:.3f} s; {t_np / t_ours:.2f}x numpy")
    print(f"  mutual information {got_mi:.12f}; expected {got_emi:.12f} (numpy {ref_emi:.12f})")


if __name__ == "__main__":
    main()
