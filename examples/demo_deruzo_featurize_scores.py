"""deruzo_featurize feature scores: ANOVA F and mutual information of each column against
class labels, as univariate feature selection ranks them."""
import time

import numpy as np

import deruzo_featurize as fz
from demo_deruzo_featurize import program


def main():
    rng = np.random.default_rng(24)
    n, d, k = 50_000, 6, 3
    y = rng.integers(0, k, n)
    # Column j shifts with the class by strength[j]; column 5 depends on it only through its spread.
    strength = np.array([0.0, 0.05, 0.2, 0.5, 1.5, 0.0])
    x = rng.standard_normal((n, d)) + strength * y[:, None]
    x[:, 5] *= 0.3 + y
    x = x.astype(np.float32)
    cells, end = {}, 0
    for name, size in [("X", n * d), ("y", n), ("cnt", k), ("mean", k * d), ("F", d), ("p", d), ("st", 6 * d),
                       ("sc", d), ("amp", d), ("v", n * d), ("tie", n * d), ("terms", n * d), ("mi", d)]:
        cells[name], end = end, end + size
    c = cells
    arena = np.zeros(end, np.float32)
    arena[c["X"]:c["X"] + n * d] = x.ravel()
    arena[c["y"]:c["y"] + n] = y
    arena_counts = np.bincount(y, minlength=k).astype(np.float32)
    arena[c["cnt"]:c["cnt"] + k] = arena_counts
    prog = program(
        (16, k * d, c["X"], n, d, c["y"], k, c["cnt"], c["mean"], -1, -1),
        (63, d, c["X"], n, d, c["y"], k, c["cnt"], c["mean"], c["F"], c["p"]),
        (1, d, c["X"], n, d, c["st"]),
        (66, d, c["X"], n, d, c["st"], c["sc"], c["amp"]),
        (67, n * d, c["X"], 0, d, c["sc"], c["amp"], 42, c["v"], c["tie"] + 1),
        (69, 0, c["v"], n, d, c["y"], c["cnt"], 3, c["terms"], c["tie"] + 1),
        (70, d, c["terms"], n, d, 3, 0, 0, c["mi"], c["cnt"], k))
    t0 = time.perf_counter()
    fz.x_prep_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
    took = time.perf_counter() - t0
    F, p, mi = (arena[c[s]:c[s] + d] for s in ("F", "p", "mi"))
    x64 = x.astype(np.float64)
    cnt = np.bincount(y, minlength=k)
    m = np.stack([np.bincount(y, x64[:, j], k) / cnt for j in range(d)], 1)
    ssb = (cnt[:, None] * (m - x64.mean(0)) ** 2).sum(0)
    ssw = ((x64 - m[y]) ** 2).sum(0)
    F64 = ssb / (k - 1) / (ssw / (n - k))
    print(f"feature scores of {d} columns, {n} rows, {k} classes (7 ops, {took * 1000:.0f} ms):")
    print("  column  class shift     ANOVA F    p-value  float64 F rel. diff   mutual info (nats)")
    for j in range(d):
        print(f"  {j:6d}  {strength[j]:11.2f}  {F[j]:10.2f}  {p[j]:9.2e}  {abs(F[j] / F64[j] - 1):19.1e}   {mi[j]:.4f}")
    print("  column 5 differs by class only in spread: F misses it, mutual information does not")
    blocked_anova(x, y, k, F)


def blocked_anova(x, y, k, F_rows):
    """The same ANOVA in passes over 2048-row blocks: class partials, fold, within partials, finish."""
    n, d = x.shape
    nb = -(-n // 2048)
    cells, end = {}, 0
    for name, size in [("X", n * d), ("y", n), ("ps", nb * k * d), ("pc", nb * k * d), ("cw", k * d), ("cnt", k),
                       ("mean", k * d), ("wp", nb * d), ("F", d), ("p", d)]:
        cells[name], end = end, end + size
    c = cells
    arena = np.zeros(end, np.float32)
    arena[:n * d] = x.ravel()
    arena[c["y"]:c["y"] + n] = y
    prog = program((162, nb * d, c["X"], n, d, c["y"], k, c["ps"], c["pc"], 0, -1, -1, -1),
                   (130, k * d, c["ps"], c["pc"], nb, k, d, c["cw"], c["cnt"], c["mean"], -1, -1),
                   (166, nb * d, c["X"], n, d, c["y"], c["mean"], c["wp"]),
                   (167, d, c["wp"], n, d, nb, k, c["cnt"], c["mean"], c["F"], c["p"]))
    t0 = time.perf_counter()
    fz.x_prep_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(prog))
    took = time.perf_counter() - t0
    F = arena[c["F"]:c["F"] + d]
    print(f"blocked ANOVA over {nb} blocks of 2048 rows (4 ops, {took * 1000:.0f} ms): largest relative "
          f"difference from the per-column F above {np.max(np.abs(F / F_rows - 1)):.1e}")
