"""Numpy re-implementation of the resampling module's row draws: FNV-1a stream keys,
Philox4x32-10 blocks, the word order of a position and Lemire's bounded index."""
import numpy as np

M32 = np.uint64(0xFFFFFFFF)
U64 = np.uint64


def stream_key(seed, tag):
    h = 0xcbf29ce484222325
    for word in (seed & (2**64 - 1), tag):
        for i in range(8):
            h = ((h ^ ((word >> (8 * i)) & 0xFF)) * 0x100000001b3) % 2**64
    return h


def philox(c0, c1, c2, c3, key):
    """Blocks of the counters (arrays of values below 2^32, as uint64) under a stream key."""
    c0, c1, c2, c3 = (np.asarray(c, U64) & M32 for c in (c0, c1, c2, c3))
    k0, k1 = U64(key & 0xFFFFFFFF), U64(key >> 32)
    for rnd in range(10):
        if rnd:
            k0 = U64((int(k0) + 0x9E3779B9) & 0xFFFFFFFF)
            k1 = U64((int(k1) + 0xBB67AE85) & 0xFFFFFFFF)
        p0 = U64(0xD2511F53) * c0
        p1 = U64(0xCD9E8D57) * c2
        c0, c1, c2, c3 = (p1 >> U64(32)) ^ c1 ^ k0, p1 & M32, (p0 >> U64(32)) ^ c3 ^ k1, p0 & M32
    return c0, c1, c2, c3


def position_words(key, r, p):
    """The words of position (r, p) in order, one block at a time."""
    ctr = 0
    while True:
        block = philox(ctr & M32_INT, (ctr >> 32) & M32_INT, p, r, key)
        for w in block:
            yield int(w)
        ctr += 1


M32_INT = 0xFFFFFFFF


def bounded(words, n):
    m = next(words) * n
    if (m & M32_INT) < n:
        t = (2**32 - n) % n
        while (m & M32_INT) < t:
            m = next(words) * n
    return m >> 32


def replicate_rows(key, r, n):
    """Row j of replicate r: the bounded index over n of position (r, j)."""
    out0 = philox(0, 0, np.arange(n, dtype=U64), r, key)[0]
    m = out0 * U64(n)
    rows = (m >> U64(32)).astype(np.int64)
    t = (2**32 - n) % n
    for j in np.nonzero((m & M32) < U64(t))[0]:
        rows[j] = bounded(position_words(key, r, int(j)), n)
    return rows
