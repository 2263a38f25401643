"""Plain Python references of the model-agnostic explainers: the Kernel SHAP schedule in
Python floats, coalitions and permutations from a numpy uint64 SplitMix64, and the means,
solve and Permutation SHAP values as float loops in the documented order (Python floats are
IEEE binary64, so the bits are those of the module's software arithmetic)."""
import math

import numpy as np

GAMMA = np.uint64(0x9E3779B97F4A7C15)
# Stream states wrap modulo 2^64, as they do in the module.
wrapping = np.errstate(over="ignore")


@wrapping
def mix(z):
    """The SplitMix64 output function on numpy uint64 values (wrapping arithmetic)."""
    z = np.asarray(z, np.uint64)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def u64(v):
    return np.asarray(v % (1 << 64), np.uint64)


@wrapping
def row_hash(seed, row):
    base = mix(u64(seed) + GAMMA) + np.uint64(1)
    return mix(u64(row) * GAMMA + base)


def uniform(state):
    return float(int(mix(state)) >> 11) * 2.0 ** -53


def schedule(M, budget):
    """(offsets, weights, distribution, summary, n_full) of the schedule; unwritten entries None."""
    R, U = M // 2, (M - 1) // 2
    w = []
    for j in range(1, R + 1):
        v = float(M - 1) / float(j * (M - j))
        w.append(v + v if j <= U else v)
    S = 0.0
    for v in w:
        S += v
    w = [v / S for v in w]
    rem = list(w)
    offsets, weights = [0] + [None] * R, [None] * R
    total, left, n_full = 0, budget, 0
    m = 1
    while True:
        C = 1.0
        for t in range(1, m + 1):
            C = (C * float(M - t + 1)) / float(t)
        count = C * 2.0 if m <= U else C * 1.0
        if not ((float(left) * rem[m - 1]) / count >= 0.99999999):
            n_full = m - 1
            break
        if rem[m - 1] < 1.0:
            d = 1.0 - rem[m - 1]
            rem = [v / d for v in rem]
        total += math.trunc(count)
        offsets[m] = total
        weights[m - 1] = (w[m - 1] / C) * 0.5 if m <= U else w[m - 1] / C
        if m == R:
            n_full = R
            break
        left -= math.trunc(count)
        m += 1
    dist = [None] * R
    if n_full == R or budget - total < 1:
        return offsets, weights, dist, [total, total, n_full, U, 0, 0.0], n_full
    v = [0.5 * w[i - 1] if i <= U else w[i - 1] for i in range(n_full + 1, R + 1)]
    T = 0.0
    for x in v:
        T += x
    run = 0.0
    for k, x in enumerate(v):
        run += x / T
        dist[k] = run
    left_w = 0.0
    for i in range(n_full + 1, R + 1):
        left_w += w[i - 1]
    return offsets, weights, dist, [budget, total, n_full, U, R - n_full, left_w / (budget - total)], n_full


def unrank(rank, k, M):
    mask, still = [0] * M, k
    for p in range(M):
        if still == 0:
            break
        n = math.comb(M - p - 1, still - 1)
        if rank < n:
            mask[p] = 1
            still -= 1
        else:
            rank -= n
    return mask


@wrapping
def masks(offsets, weights, dist, rows, M, samples, fixed, n_full, U, n_sizes, seed, first_row, sampled_weight):
    """[(mask list, weight)] of every coalition of the call, row-major."""
    out = []
    for c in range(rows * samples):
        r, j = divmod(c, samples)
        if j < fixed:
            k = 1
            while k < n_full and offsets[k] <= j:
                k += 1
            b = j - offsets[k - 1]
            z = unrank(b if k > U else b // 2, k, M)
            if k <= U and b % 2:
                z = [1 - e for e in z]
            out.append((z, weights[k - 1]))
            continue
        q = j - fixed
        p = q // 2
        h = row_hash(seed, r + first_row)
        x = uniform(h + u64(p * (M + 1) + 1) * GAMMA) * dist[n_sizes - 1]
        t = next((i for i in range(n_sizes) if x < dist[i]), n_sizes - 1)
        size = n_full + 1 + t
        perm = list(range(M))
        for i in range(M - 1, 0, -1):
            s = h + u64((p + 1) * (M + 1) - (M - 1 - i)) * GAMMA
            e = math.trunc(uniform(s) * float(i + 1))
            perm[i], perm[e] = perm[e], perm[i]
        z = [0] * M
        for f in perm[:size]:
            z[f] = 1
        if q % 2:
            z = [1 - e for e in z]
        out.append((z, sampled_weight))
    return out


def block_mean(src, nb):
    """src: blocks x nb x width float32 -> blocks x width means (Python floats)."""
    blocks, _, width = src.shape
    out = np.zeros((blocks, width))
    for b in range(blocks):
        for c in range(width):
            acc = 0.0
            for t in range(nb):
                acc += float(src[b, t, c])
            out[b, c] = acc / float(nb)
    return out


def kshap_solve(coalitions, outputs, fx, base, rows, M, B, O, samples, logit=False, log=math.log):
    """phi (rows x M x O) from the model outputs (rows*samples*B x O float32)."""
    outputs = np.asarray(outputs).reshape(rows * samples, B, O)
    base = [float(v) for v in base]
    ey = [[sum_mean([float(v) for v in outputs[c, :, o]]) for o in range(O)] for c in range(rows * samples)]
    fxv = [[(0.0 + float(fx[r, o])) / 1.0 for o in range(O)] for r in range(rows)]

    def link(v):
        q = v / (1.0 - v)
        return -math.inf if q == 0 else (math.nan if q < 0 else log(q))

    if logit:
        ey = [[link(v) for v in row] for row in ey]
        fxv = [[link(v) for v in row] for row in fxv]
    phi = np.zeros((rows, M, O))
    if M == 1:
        for r in range(rows):
            for o in range(O):
                phi[r, 0, o] = fxv[r][o] - base[o]
        return phi
    K, L = M - 1, M - 1
    for r in range(rows):
        d = [fxv[r][o] - base[o] for o in range(O)]
        A = [[0.0] * K for _ in range(K)]
        b = [[0.0] * O for _ in range(K)]
        for s in range(samples):
            c = r * samples + s
            z, w = coalitions[c]
            zl = float(z[L])
            for i in range(K):
                di = float(z[i]) - zl
                if di == 0:
                    continue
                wd = w * di
                for j in range(K):
                    A[i][j] += wd * (float(z[j]) - zl)
                for o in range(O):
                    b[i][o] += wd * ((ey[c][o] - base[o]) - zl * d[o])
        perm = list(range(K))
        for v in range(K):
            best = v
            for q in range(v + 1, K):
                if abs(A[perm[q]][v]) > abs(A[perm[best]][v]):
                    best = q
            perm[v], perm[best] = perm[best], perm[v]
            pv = perm[v]
            piv = A[pv][v]
            if piv == 0:
                continue
            for q in range(v + 1, K):
                t = perm[q]
                g = A[t][v] / piv
                if g == 0:
                    continue
                for col in range(v + 1, K):
                    A[t][col] -= g * A[pv][col]
                for o in range(O):
                    b[t][o] -= g * b[pv][o]
        for o in range(O):
            x = [0.0] * K
            for i in range(K - 1, -1, -1):
                t = perm[i]
                v = b[t][o]
                for col in range(i + 1, K):
                    v -= A[t][col] * x[col]
                x[i] = v / A[t][i] if A[t][i] != 0 else 0.0
            acc = 0.0
            for i in range(K):
                phi[r, i, o] = x[i]
                acc += x[i]
            phi[r, L, o] = d[o] - acc
    return phi


def sum_mean(values):
    acc = 0.0
    for v in values:
        acc += v
    return acc / float(len(values))


@wrapping
def pshap_perm(unit, M, P, seed, first_row):
    r, k = divmod(unit, P)
    perm = list(range(M))
    if M >= 2:
        h = row_hash(seed, first_row + r)
        for n in range(M, 1, -1):
            s = h + u64(M * k + n) * GAMMA
            e = math.trunc(uniform(s) * float(n))
            perm[n - 1], perm[e] = perm[e], perm[n - 1]
    return perm


def pshap_values(outputs, rows, B, M, O, P, seed, first_row):
    S = 2 * M + 1
    outputs = np.asarray(outputs).reshape(rows * P, S, B, O)
    inv, mean = [], []
    for u in range(rows * P):
        perm = pshap_perm(u, M, P, seed, first_row)
        iv = [0] * M
        for i, f in enumerate(perm):
            iv[f] = i
        inv.append(iv)
        mean.append([[sum_mean([float(v) for v in outputs[u, s, :, o]]) for o in range(O)] for s in range(S)])
    phi = np.zeros((rows, M, O))
    for r in range(rows):
        for f in range(M):
            for o in range(O):
                acc = 0.0
                for k in range(P):
                    u = r * P + k
                    p = inv[u][f]
                    m = mean[u]
                    acc = (acc + (m[p + 1][o] - m[p][o])) + (m[M + p][o] - m[M + p + 1][o])
                phi[r, f, o] = acc / float(2 * P)
    return phi
