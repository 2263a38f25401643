"""Resampling runs split by replicate range: each replicate depends only on the seed, the data
and its global index, so the parts' distributions laid end to end are the one call's. The
outputs formed from the whole distribution are formed here from the joined parts with the
one call's own float32 steps."""
from fractions import Fraction

import numpy as np

from . import _cluster

F = np.float32
# entry -> (number of input samples, [(output dtype, length: "R" or a count)], replicate-count
# slot, first-replicate slot)
ENTRIES = {
    "bootstrap": (1, [(F, "R"), (F, "R"), (np.float64, 6)], 3, 9),
    "bootstrap_unpaired": (2, [(F, "R"), (F, "R"), (np.float64, 6)], 2, 7),
    "permutation_test": (2, [(F, "R"), (np.float64, 4)], 3, 6),
    "permutation_samples": (2, [(F, "R"), (np.float64, 4)], 2, 5),
    "monte_carlo_integrate": (2, [(np.float64, 4)], 1, 3),
}
# slots of (method, confidence level, alternative) of the two bootstraps, alternative of the tests
BOOT_SLOTS = {"bootstrap": (5, 6, 7), "bootstrap_unpaired": (4, 5, 6)}
TEST_ALTERNATIVE = {"permutation_test": 5, "permutation_samples": 4}
BCA = 2


def _run(entry, arrays, params):
    """The module call itself, on this worker: its outputs in the order of its addresses."""
    import deruzo_bootstrap as m
    n_in, outs, r_slot, _ = ENTRIES[entry]
    count = _cluster.plain_int(params[r_slot]) if len(params) > r_slot else 0
    # a count the call refuses (negative, or past its 2^32 replicate indices) gets no buffer
    count = count if count is not None and 0 <= count <= 2 ** 32 else 0
    buffers = [np.zeros(count if n == "R" else n, dt) for dt, n in outs]
    arrays = [_cluster.ready(a) for a in arrays]
    addrs = [0 if a is None else a.ctypes.data for a in arrays] + [b.ctypes.data for b in buffers]
    getattr(m, entry)(addrs, params)
    return tuple(buffers)


def ranges(first, count, n_parts, least):
    """[first, count) of each part; every part holds at least `least` replicates."""
    n_parts = max(1, min(n_parts, count // least))
    bounds = [first + p * count // n_parts for p in range(n_parts + 1)]
    return [(a, b - a) for a, b in zip(bounds, bounds[1:])]


# ---- the float32 steps of the whole-distribution outputs ----------------------------------

def flush(a):
    a = np.array(a, F)
    bits = a.view(np.uint32)
    sub = ((bits & 0x7F800000) == 0) & ((bits & 0x007FFFFF) != 0)
    bits[sub] &= np.uint32(0x80000000)
    return a if a.ndim else F(a)


def sorted_by_key(values):
    """Ascending in the keyed float order: -0.0 before +0.0, negative NaNs first, positive last."""
    bits = values.view(np.uint32)
    keys = np.where(bits & np.uint32(0x80000000), ~bits, bits | np.uint32(0x80000000)).astype(np.uint32)
    keys.sort()
    return np.where(keys & np.uint32(0x80000000), keys & np.uint32(0x7FFFFFFF), ~keys).astype(np.uint32).view(F)


def _fold_level(values, n):
    chunks = -(-n // 256)
    s = np.zeros(chunks * 256, F)
    s[:n] = flush(values[:n])
    s = s.reshape(chunks, 256)
    w = 128
    while w:
        s[:, :w] = flush(s[:, :w] + s[:, w:2 * w])
        w //= 2
    return s[:, 0].copy()


def tree_fold(values, n):
    """The multi-level 256-slot tree sum of the interval stage."""
    if n < 1:
        return F(0)
    level, f = _fold_level(values, n), n
    while f > 256:
        f = -(-f // 256)
        level = _fold_level(level, f)
    return F(level[0])


def portable_sqrt(v):
    """The system's own float32 square root, taken from the module that finishes distances."""
    import deruzo_invlists as L
    a = np.array([v], F)
    L.ivf_finalize_distances(a.ctypes.data, 1, 1)
    return F(a[0])


def fma32(a, b, c):
    """a * b + c with one float32 rounding (to nearest, ties to even)."""
    a, b, c = float(a), float(b), float(c)
    if not all(np.isfinite([a, b, c])):
        return F(a * b + c)
    exact = Fraction(a) * Fraction(b) + Fraction(c)
    if exact == 0:
        return F(a * b + c)
    r = F(float(exact))
    best = None
    for cand in (np.nextafter(r, F(-np.inf)), r, np.nextafter(r, F(np.inf))):
        if not np.isfinite(cand):
            continue
        err = abs(Fraction(float(cand)) - exact)
        even = int(np.array(cand, F).view(np.uint32)) & 1 == 0
        if best is None or err < best[0] or (err == best[0] and even):
            best = (err, cand)
    return F(best[1])


def order_statistic(s, level):
    r = len(s)
    if r == 1:
        return F(s[0])
    pos = F(F(level) * F(r - 1))
    k = min(max(int(np.floor(pos)), 0), r - 1)
    k1 = min(k + 1, r - 1)
    frac = flush(pos - F(k))
    return flush(fma32(frac, flush(s[k1] - s[k]), s[k]))


def standard_error(dist):
    r = len(dist)
    mean = flush(flush(tree_fold(dist, r)) / F(r))
    d = flush(dist - mean)
    q = flush(d * d)
    var = flush(flush(tree_fold(q, r)) / flush(F(r - 1)))
    return flush(portable_sqrt(var))


def bootstrap_scalars(dist, s, theta, method, confidence, alternative):
    """[estimate, standard error, low, high, low index, high index] of the percentile or
    basic interval over the whole distribution."""
    r = len(dist)
    alpha = flush(F(1) - F(confidence))
    tail = alpha if alternative != 0 else flush(alpha * F(0.5))
    upper = flush(F(1) - tail)
    lo, hi = order_statistic(s, tail), order_statistic(s, upper)
    if method == 1:
        t2 = flush(theta + theta)
        lo, hi = flush(t2 - hi), flush(t2 - lo)
    if alternative == 1:
        lo = F(-np.inf)
    elif alternative == 2:
        hi = F(np.inf)
    e = F(r - 1)
    idx = [float(np.trunc(F(level * e))) for level in (tail, upper)]
    return np.array([theta, standard_error(dist), lo, hi] + idx, np.float64)


def test_scalars(null, observed, count_le, count_ge, alternative):
    """[observed, p-value, count_le, count_ge] from the counts added over the parts."""
    n1 = F(len(null) + 1)
    p_less = flush(F(count_le + 1) / n1)
    p_greater = flush(F(count_ge + 1) / n1)
    if alternative == 1:
        p = p_less
    elif alternative == 2:
        p = p_greater
    else:
        p = min(F(1), flush(F(2) * min(p_less, p_greater)))
    return np.array([observed, p, count_le, count_ge], np.float64)


CHUNK = 256


def _mc_partials(arrays, params, first, count):
    """The 256-sample chunk sums of samples first .. first + count - 1, one call per chunk:
    a whole chunk's mean is its sum divided by 256, which a power of two undoes exactly
    unless the quotient was flushed (a mean of zero: None, the sum cannot be told)."""
    partials = []
    for start in range(first, first + count, CHUNK):
        p = list(params)
        p[1], p[3] = CHUNK, start
        (scalars,) = _run("monte_carlo_integrate", arrays, p)
        mean = F(scalars[1])
        if mean == 0 or not np.isfinite(mean):
            return None
        partials.append(F(mean * F(CHUNK)))
    return np.array(partials, F), scalars[2], scalars[3]


def join_integral(parts, n):
    """[estimate, mean, volume, exact] from the chunk sums, folded left to right in order."""
    acc = F(0)
    for partials, _, _ in parts:
        for v in partials:
            acc = flush(acc + v)
    vol = F(parts[0][1])
    mean = flush(flush(acc) / flush(F(n)))
    return np.array([flush(vol * mean), mean, vol, parts[0][2]], np.float64)


def join(entry, parts, codes):
    method, level, alternative = codes
    if entry in BOOT_SLOTS:
        dist = np.concatenate([p[0] for p in parts])
        s = sorted_by_key(dist)
        return dist, s, bootstrap_scalars(dist, s, F(parts[0][2][0]), method, level, alternative)
    null = np.concatenate([p[0] for p in parts])
    count_le = sum(int(p[1][2]) for p in parts)
    count_ge = sum(int(p[1][3]) for p in parts)
    return null, test_scalars(null, parts[0][1][0], count_le, count_ge, alternative)


def bootstrap(client, entry, arrays, params, n_parts):
    """Runs the resampling call `entry` ("bootstrap", "bootstrap_unpaired", "permutation_test",
    "permutation_samples" or "monte_carlo_integrate") on the cluster as n_parts replicate
    ranges and returns its outputs, in the order of its output addresses, as the one call
    writes them. arrays: its input samples (numpy arrays; None for an unread one); params: its
    params. BCa runs as one call only; so does monte_carlo_integrate unless its sample count
    is a multiple of 256 (see the README)."""
    if entry not in ENTRIES:
        raise ValueError(f"bootstrap: entry must be one of {', '.join(ENTRIES)}; got {entry!r}")
    n_parts = _cluster.positive("bootstrap: n_parts", n_parts)
    arrays = [None if a is None else np.ascontiguousarray(a) for a in arrays]
    params = list(params)
    sent = _cluster.scatter_everywhere(client, [a for a in arrays if a is not None])
    sent = iter(sent)
    arrays_f = [None if a is None else next(sent) for a in arrays]
    _, _, r_slot, first_slot = ENTRIES[entry]
    one = (_run, entry, arrays_f, params)
    splittable = (len(params) > max(r_slot, first_slot) and _cluster.plain_int(params[r_slot]) is not None
                  and _cluster.plain_int(params[first_slot]) is not None)
    if entry == "monte_carlo_integrate":
        return _integrate(client, arrays_f, params, n_parts, one, splittable)
    codes = _codes(entry, params) if splittable else None
    splittable = codes is not None
    if splittable and codes[0] == BCA and n_parts > 1:
        raise ValueError("bootstrap: method BCa needs the jackknife acceleration of the whole sample, which no "
                         "replicate range returns; run it with n_parts=1")
    least = 2 if entry in BOOT_SLOTS else 1  # a bootstrap part reports a standard error
    if not splittable or params[r_slot] < least or params[first_slot] < 0:
        return _cluster.run_parts(client, "deruzo-resample-whole", _run, [one[1:]])[0].result()
    args = []
    for first, count in ranges(params[first_slot], params[r_slot], n_parts, least):
        p = list(params)
        p[r_slot], p[first_slot] = count, first
        args.append((entry, arrays_f, p))
    if len(args) == 1:
        return _cluster.run_parts(client, "deruzo-resample-whole", _run, [one[1:]])[0].result()
    futures = _cluster.run_parts(client, "deruzo-resample-part", _run, args)
    joined, parts = _cluster.gather_or_one_call(client, futures, *one)
    return join(entry, parts, codes) if joined else parts


def _codes(entry, params):
    """(method, confidence level, alternative) as the call reads them (its int() truncates a
    float); None when one does not convert, which the call itself refuses."""
    try:
        if entry in BOOT_SLOTS:
            method, level, alternative = BOOT_SLOTS[entry]
            return int(params[method]), float(params[level]), int(params[alternative])
        return None, None, int(params[TEST_ALTERNATIVE[entry]])
    except (TypeError, ValueError, OverflowError):
        return None


def _integrate(client, arrays_f, params, n_parts, one, splittable):
    """Monte Carlo integration split into ranges of whole 256-sample chunks; a sample count
    that is no multiple of 256 leaves a last chunk whose sum no part can hand back, and runs
    as one call, as does a run with a chunk mean of zero."""
    n = params[1] if splittable else 0
    if not splittable or n < CHUNK or n % CHUNK or params[3] < 0 or n_parts == 1:
        return _cluster.run_parts(client, "deruzo-resample-whole", _run, [one[1:]])[0].result()
    args = [(arrays_f, params, params[3] + a * CHUNK, c * CHUNK)
            for a, c in ranges(0, n // CHUNK, n_parts, 1)]
    futures = _cluster.run_parts(client, "deruzo-resample-part", _mc_partials, args)
    joined, parts = _cluster.gather_or_one_call(client, futures, *one)
    if not joined:
        return parts
    if any(p is None for p in parts):
        return client.submit(*one, pure=False).result()
    return (join_integral(parts, n),)
