"""Plain references and helpers shared by the clustering module tests."""
import math
import os
import subprocess
import sys

import numpy as np

import deruzo_clustering as dc


def call(entry, x, y, ints, floats=()):
    """x_cluster_call on float32 arrays (None for an empty array)."""
    xa = None if x is None else np.ascontiguousarray(x, dtype=np.float32)
    ya = None if y is None else np.ascontiguousarray(y, dtype=np.float32)
    return dc.x_cluster_call(entry, 0 if xa is None else xa.ctypes.data, 0 if xa is None else xa.size,
                             0 if ya is None else ya.ctypes.data, 0 if ya is None else ya.size, list(ints),
                             list(floats))


def flush(a):
    """Subnormal float32 values become zeros of their sign."""
    a = np.array(a, dtype=np.float32)
    b = a.view(np.uint32)
    sub = (b & 0x7F800000) == 0
    b[sub] &= 0x80000000
    return a


def sqdist_f32(x, c):
    """Squared distances in float32, features in order, every step flushed: n × k."""
    x, c = flush(x), flush(c)
    acc = np.zeros((x.shape[0], c.shape[0]), np.float32)
    for f in range(x.shape[1]):
        t = flush(x[:, f][:, None] - c[:, f][None, :])
        acc = flush(acc + flush(t * t))
    return acc


def outputs_for_worker_counts(child):
    """Runs the Python source `child` (which prints its results) with DERUZO_CPU_THREADS
    1, 3 and unset; returns the three outputs."""
    here = os.path.dirname(os.path.abspath(__file__))
    outs = []
    for w in ("1", "3", None):
        env = dict(os.environ)
        env.pop("DERUZO_CPU_THREADS", None)
        if w is not None:
            env["DERUZO_CPU_THREADS"] = w
        env["PYTHONPATH"] = os.pathsep.join([here, env.get("PYTHONPATH", "")])
        r = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, env=env, timeout=300)
        assert r.returncode == 0, (w, r.stderr)
        outs.append(r.stdout)
    return outs


M64 = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15


class SplitMix64:
    """The generator on Python integers."""

    def __init__(self, state):
        self.state = state & M64

    def next(self):
        self.state = (self.state + GAMMA) & M64
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        return z ^ (z >> 31)

    def uniform(self):
        return (self.next() >> 11) * 2.0 ** -53

    def below(self, m):
        return self.next() % m


def weighted_draw(cum, g):
    t = g.uniform() * cum[-1]
    i = int(np.searchsorted(cum, t, side="right"))
    return min(i, len(cum) - 1)


def greedy_kpp(x, k, g, w=None):
    """Greedy k-means++ in float64: the chosen row indices."""
    x = x.astype(np.float64)
    n = len(x)
    trials = 2 + int(math.log(k))
    first = g.below(n)
    closest = ((x - x[first]) ** 2).sum(1)
    mass = lambda c: c if w is None else c * w.astype(np.float64)
    pot = mass(closest).sum()
    out = [first]
    for _ in range(1, k):
        targets = [g.uniform() * pot for _ in range(trials)]
        cum = np.cumsum(mass(closest))
        cand = [min(int(np.searchsorted(cum, t, side="left")), n - 1) for t in targets]
        dist = ((x[cand][:, None, :] - x[None]) ** 2).sum(-1)
        pots = [mass(np.minimum(dd, closest)).sum() for dd in dist]
        best = int(np.argmin(pots))
        closest = np.minimum(closest, dist[best])
        pot = pots[best]
        out.append(cand[best])
    return out


def reassign(centres, counts, batch_rows, ratio, g):
    """Re-seeds, in place, the centres whose count is below ratio * max (at most half the
    batch, smallest counts first) from batch rows picked by a partial shuffle."""
    b = len(batch_rows)
    marks = ratio * counts.max() > counts
    if 2 * marks.sum() > b:
        marks[np.argsort(counts, kind="stable")[b // 2:]] = False
    place = list(range(b))
    picks = []
    for p in range(int(marks.sum())):
        j = p + g.next() % (b - p)
        place[p], place[j] = place[j], place[p]
        picks.append(place[p])
    floor = counts[~marks].min() if (~marks).any() else 0.0
    for q, c in enumerate(np.nonzero(marks)[0]):
        centres[c] = batch_rows[picks[q]]
        counts[c] = floor


def minibatch_ref(x, k, max_iter, batch, max_no_imp, init_size, n_init, seed, tol, ratio, init=None, w=None,
                  random_init=False):
    """Mini-batch k-means in float64 with the module's draws: centres, counts, labels,
    inertia, n_steps, n_iter."""
    n, d = x.shape
    xd = x.astype(np.float64)
    g = SplitMix64(seed)
    b = min(batch, n)
    if init_size >= 1:
        m = 3 * k if init_size < k else init_size
    else:
        m = 3 * k if 3 * b < k else 3 * b
    m = min(m, n)
    steps = max_iter * n // b
    cum = None if w is None else np.cumsum(w.astype(np.float64))
    val = [g.below(n) for _ in range(m)]

    def nearest(rows, cen):
        dd = ((rows[:, None, :] - cen[None]) ** 2).sum(-1)
        lab = dd.argmin(1)
        return lab, dd[np.arange(len(rows)), lab]

    def score(rows_idx, dist):
        return dist.sum() if w is None else (w[rows_idx].astype(np.float64) * dist).sum()

    best, best_score = None, None
    for it in range(1 if init is not None else n_init):
        if init is not None:
            cand = init.astype(np.float64)
        else:
            sample = [g.below(n) for _ in range(m)]
            ws = None if w is None else w[sample]
            if random_init:
                taken = np.zeros(m, bool)
                chosen = []
                for _ in range(k):
                    inc = np.where(taken, 0.0, 1.0 if ws is None else ws.astype(np.float64))
                    j = weighted_draw(np.cumsum(inc), g)
                    taken[j] = True
                    chosen.append(sample[j])
            else:
                chosen = [sample[p] for p in greedy_kpp(x[sample], k, g, ws)]
            cand = xd[chosen]
        s = score(np.array(val), nearest(xd[val], cand)[1])
        if best is None or s < best_score:
            best, best_score = cand.copy(), s
    centres = best.copy()
    counts = np.zeros(k)
    host_counts = np.zeros(k)
    n_since, no_imp, ewa, ewa_min, ewa_set = 0, 0, 0.0, 0.0, False
    alpha = min(1.0, 2 * b / (n + 1))
    n_steps = max(steps, 0)
    for i in range(steps):
        if w is None:
            rows = [g.below(n) for _ in range(b)]
        else:
            rows = [weighted_draw(cum, g) for _ in range(b)]
        lab, dist = nearest(xd[rows], centres)
        for t in range(k):
            mem = np.nonzero(lab == t)[0]
            if len(mem):
                wt = counts[t] + len(mem)
                centres[t] = (counts[t] * centres[t] + xd[rows][mem].sum(0)) / wt
                counts[t] = wt
        reseed = (host_counts == 0).any() or n_since + b >= 10 * k
        n_since = 0 if reseed else n_since + b
        old = best if i == 0 else prev
        host_counts = counts.copy()
        if reseed and ratio > 0:
            reassign(centres, counts, xd[rows], ratio, g)
            host_counts = counts.copy()
        prev = centres.copy()
        change = ((centres - old) ** 2).sum() if tol > 0 else 0.0
        if i >= 1:
            per_row = dist.sum() / b
            ewa = per_row if i == 1 else ewa * (1 - alpha) + per_row * alpha
            tol_stop = tol > 0 and change <= tol
            if not tol_stop:
                if ewa_set and not ewa < ewa_min:
                    no_imp += 1
                else:
                    no_imp, ewa_min = 0, ewa
                ewa_set = True
            if tol_stop or (max_no_imp >= 0 and no_imp >= max_no_imp):
                n_steps = i + 1
                break
    lab, dist = nearest(xd, centres)
    inertia = dist.sum() if w is None else (w.astype(np.float64) * dist).sum()
    return centres, host_counts, lab, inertia, n_steps, (n + n_steps * b - 1) // n


def partial_ref(x, k, first, init, init_size, counter, inc, state, ratio, centres=None, counts=None, w=None):
    """One partial-fit step in float64: centres, counts, labels, inertia, counter, state."""
    n, d = x.shape
    xd = x.astype(np.float64)
    g = SplitMix64(state)
    m = min(init_size, n)
    if first:
        if init != 2:
            sample = list(range(n)) if init_size >= n else [g.below(n) for _ in range(m)]
            ws = None if w is None else w[sample]
            if init == 1:
                taken = np.zeros(m, bool)
                pos = []
                for _ in range(k):
                    inc_w = np.where(taken, 0.0, 1.0 if ws is None else ws.astype(np.float64))
                    j = weighted_draw(np.cumsum(inc_w), g)
                    taken[j] = True
                    pos.append(j)
            else:
                pos = greedy_kpp(x[sample], k, g, ws)
            centres = xd[[sample[p] for p in pos]]
        counts = np.zeros(k)
    centres = np.array(centres, np.float64).reshape(k, d).copy()
    counts = np.array(counts, np.float64).copy()
    c = counter + (0 if first else inc)
    eligible = (counts == 0).any() or c >= 10 * k
    counter = 0 if eligible else c
    wd = np.ones(n) if w is None else w.astype(np.float64)
    lab = ((xd[:, None, :] - centres[None]) ** 2).sum(-1).argmin(1)
    for j in range(k):
        mem = lab == j
        s = wd[mem].sum()
        if s > 0:
            total = centres[j] * counts[j] + (xd[mem] * wd[mem][:, None]).sum(0)
            counts[j] += s
            centres[j] = total / counts[j]
    if eligible and ratio > 0:
        reassign(centres, counts, xd, ratio, g)
    dd = ((xd[:, None, :] - centres[None]) ** 2).sum(-1)
    lab = dd.argmin(1)
    inertia = (wd * dd[np.arange(n), lab]).sum()
    return centres, counts, lab, inertia, counter, g.state
