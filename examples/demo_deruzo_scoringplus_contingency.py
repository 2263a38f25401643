"""deruzo_scoringplus contingency statistics: two clusterings of generated points compared by
mutual information, its expectation under random labelling and the pair confusion matrix."""
import numpy as np

import deruzo_scoringplus as sp
from demo_deruzo_scoringplus import record


def main():
    rng = np.random.default_rng(70)
    n, R, C = 200_000, 12, 10
    truth = rng.integers(0, R, n)
    found = np.where(rng.random(n) < 0.8, truth % C, rng.integers(0, C, n))  # a noisy, coarser clustering
    K = R
    bounds = np.concatenate([[0], np.cumsum(np.bincount(truth * K + found, minlength=R * K))]).astype(np.int32)
    A, D = 0, bounds.size
    cells, rs, cs = D + 2, D + 2 + 2 * R * C, D + 2 + 2 * R * C + 2 * R
    pairs, ent, mi, emi = cs + 2 * C, cs + 2 * C + 8, cs + 2 * C + 12, cs + 2 * C + 14
    arena = np.zeros(emi + 2, np.float32)
    arena[:D] = bounds.view(np.float32)
    prog = np.stack([record(70, 1, A, R, C, K, D, cells, -1, rs, cs, pairs, ent, mi, emi, n)])
    sp.x_metrics_run(arena.ctypes.data, arena.size, prog.ctypes.data, 1)
    f64 = lambda at, k: arena[at:at + 2 * k].copy().view(np.float64)  # noqa: E731
    h = f64(ent, 2)
    m, e = f64(mi, 1)[0], f64(emi, 1)[0]
    pc = arena[pairs:pairs + 8].copy().view(np.int64)
    ami = (m - e) / (0.5 * (h[0] + h[1]) - e)
    print(f"contingency program on {n} samples, {R} x {C} clusters (software binary64):")
    print(f"  entropies {h[0]:.6f} / {h[1]:.6f} nats; mutual information {m:.6f}; expected under random "
          f"labelling {e:.2e}; adjusted {ami:.4f}")
    print(f"  pair confusion matrix {pc.reshape(2, 2).tolist()}; entries add up to N(N - 1): {pc.sum() == n * (n - 1)}")
    rows = np.bincount(truth, minlength=R).astype(np.int64)
    cols = np.bincount(found, minlength=C).astype(np.int64)
    host = sp.x_metrics_expected_mi(rows.ctypes.data, R, cols.ctypes.data, C, n)
    print(f"  host epilogue's expected mutual information differs from the program's by {abs(host - e):.1e}")
