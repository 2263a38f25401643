"""deruzo_featurize target encoder: global statistics against float64 and a float32 lane
re-implementation, the row grouping by one item or by chunks, the encodings through every
form of op 21, the transform, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import assert_table_case, run_arena
from test_featurize_ops import F, I, NAN, SUB
from testutil import worker_counts  # noqa: F401 (fixture)

QNAN = np.array([0x7FC00000], np.uint32).view(np.float32)[0]


def out_of_fold(y, folds, f):
    keep = folds.astype(np.int64) != f
    return y[keep].astype(np.float64)


def lane_sum(values, positions):
    """The 256-lane fold in float32: lane q mod 256, then the halving tree."""
    lanes = np.zeros(256, np.float32)
    for v, q in zip(values, positions):
        lanes[q % 256] = np.float32(lanes[q % 256] + np.float32(v))
    s = 128
    while s >= 1:
        lanes[:s] = lanes[:s] + lanes[s:2 * s]
        s //= 2
    return lanes[0]


def global_program(N, M, F_, Y, FOLDS, G):
    return Program().op(20, F_ * M, Y, N, M, FOLDS, G)


def test_global_stats_against_float64_and_lanes(monkeypatch):
    rng = np.random.default_rng(5)
    N, M, F_ = 3000, 2, 6                      # fold 5 carried by no row: statistics of all rows
    y = (rng.standard_normal((N, M)) * [3, 40] + [1, -7]).astype(np.float32)
    folds = rng.integers(0, 5, N).astype(np.float32)
    Y, FOLDS, G = 0, N * M, N * M + N
    out = run_arena(monkeypatch, G + 2 * F_ * M, [(Y, y), (FOLDS, folds)], global_program(N, M, F_, Y, FOLDS, G))
    st = out[G:].reshape(F_, M, 2)
    for f in range(F_):
        for c in range(M):
            v = out_of_fold(y[:, c], folds, f)
            assert st[f, c, 0] == pytest.approx(v.mean(), rel=1e-5)
            assert st[f, c, 1] == pytest.approx(v.var(), rel=1e-5)


def test_global_stats_bits_on_300_rows(monkeypatch):
    """Rows 0 and 256 share lane 0; the tree folds lane 128 in next."""
    rng = np.random.default_rng(11)
    N = 300
    y = (rng.standard_normal(N) * 10).astype(np.float32)
    folds = rng.integers(0, 2, N).astype(np.float32)
    out = run_arena(monkeypatch, 2 * N + 4, [(0, y), (N, folds)], global_program(N, 1, 2, 0, N, 2 * N))
    for f in range(2):
        rows = np.flatnonzero(folds != f)
        mean = np.float32(lane_sum(y[rows], rows) / np.float32(len(rows)))
        d = (y[rows] - mean).astype(np.float32)
        var = np.float32(lane_sum((d * d).astype(np.float32), rows) / np.float32(len(rows)))
        assert out[2 * N + 2 * f:2 * N + 2 * f + 2].view(np.uint32).tolist() == \
            np.array([mean, var], np.float32).view(np.uint32).tolist()


def test_global_stats_one_component_matches_two(monkeypatch):
    """One target component runs eight rows at a time; two components row by row: the same
    bits, fold codes near the fold boundaries included."""
    rng = np.random.default_rng(9)
    N, F_ = 1003, 4
    y = (rng.standard_normal(N) * 3).astype(np.float32)
    edge = np.array([-1.0, -0.99, -0.0, SUB, 0.999, 1.0, 1.5, 2.0, 2.999, 3.0, NAN, 1e30], np.float32)
    folds = edge[rng.integers(0, len(edge), N)]
    y2 = np.stack([y, y[::-1]], 1)
    prog = global_program(N, 1, F_, 0, N, 2 * N).op(20, 2 * F_, 3 * N, N, 2, N, 2 * N + 2 * F_)
    out = run_arena(monkeypatch, 5 * N + 4 * F_, [(0, y), (N, folds), (3 * N, y2)], prog)
    one = out[2 * N:2 * N + 2 * F_].reshape(F_, 2)
    two = out[2 * N + 2 * F_:2 * N + 6 * F_].reshape(F_, 2, 2)
    assert one.view(np.uint32).tolist() == two[:, 0].view(np.uint32).tolist()


CASES = [
    # op 20: p0 Y, p1 N, p2 M, p3 folds, p4 table
    ("20 every row in the fold", [(20, 1, 0, 3, 1, 10, 20)], [(0, F(1, 2, 3)), (10, F(0, 0.5, -0.5))], [(20, F(0, 0))]),
    ("20 one row out of fold; NaN fold code counts everywhere", [(20, 2, 0, 3, 1, 10, 20)],
     [(0, F(1, 2, 3)), (10, F(0, NAN, 0))], [(20, F(2, 0, 2, 2 / 3))]),
    ("20 no rows", [(20, 1, 0, 0, 1, 10, 20)], [], [(20, F(0, 0))]),
    # op 108: p0 codes, p1 N, p2 stride, p3 K, p4 starts, p5 rows
    ("108 codes out of range, truncation, subnormal", [(108, 1, 0, 8, 1, 3, 20, 30)],
     [(0, F(-1, NAN, 3, 1e30, 2.7, -0.5, SUB, 1))], [(20, I(0, 2, 3, 4)), (30, I(5, 6, 7, 4))]),
    ("108 K = 0", [(108, 1, 0, 2, 1, 0, 20, 30)], [(0, F(0, 1))], [(20, I(0))]),
    # op 22: p0 codes, p2 C, p3 M, p4 folds, p5 table, p6 K, p7 stats, p8 fold, p9 out
    ("22 unknown, large and truncated codes; NaN and negative fold codes", [(22, 6, 0, 0, 1, 1, 10, 20, 2, 30, 0, 40)],
     [(0, F(-1, NAN, 2, 1.7, 0, 1)), (10, F(0, 0, 0, 0, NAN, -1)), (20, F(5, 6, 9, SUB)), (30, F(-3, 4))],
     [(40, F(-3, -3, -3, 6, QNAN, QNAN))]),
    ("22 constant fold", [(22, 2, 0, 0, 1, 1, -1, 20, 2, 30, 1, 40)],
     [(0, F(1, -1)), (20, F(5, 6, 7, 8)), (30, F(-3, 4, 11, 4))], [(40, F(8, 11))]),
    ("22 subnormal output flushed", [(22, 1, 0, 0, 1, 1, -1, 20, 1, 30, 0, 40)],
     [(0, F(0)), (20, F(-SUB)), (30, F(0, 0))], [(40, F(-0.0))]),
]


@pytest.mark.parametrize("records,inputs,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_target_op_cases(records, inputs, expected, worker_counts):
    assert_table_case(records, inputs, expected)


def bucket_reference(codes, K):
    starts = [0]
    rows = []
    for k in range(K):
        rk = [r for r, v in enumerate(codes) if not np.isnan(v) and abs(v) < 2**63 and 0 <= int(v) == k]
        rows += rk
        starts.append(len(rows))
    return starts, rows


@pytest.mark.parametrize("K,E", [(5, 1), (5, 3), (5, 700), (256, 4), (257, 4), (300, 2)])
def test_bucket_table_one_item_and_chunks(K, E, monkeypatch):
    rng = np.random.default_rng(K + E)
    N, C = 500, 3
    codes = rng.integers(-2, K + 2, (N, C)).astype(np.float32)
    codes[rng.random((N, C)) < 0.05] = np.nan
    CODES, S1, R1, CNT, TOT, S2, R2 = 0, N * C, N * C + C * (K + 1), 0, 0, 0, 0
    CNT = R1 + C * N
    TOT = CNT + C * E * K
    S2 = TOT + C * K
    R2 = S2 + C * (K + 1)
    size = R2 + C * N
    prog = (Program().op(108, C, CODES, N, C, K, S1, R1)
            .op(115, C * E, CODES, N, C, K, E, CNT).op(116, C * K, K, E, CNT, TOT).op(117, C, K, S2, TOT)
            .op(118, C * E, CODES, N, C, K, E, CNT, S2, R2))
    out = run_arena(monkeypatch, size, [(CODES, codes)], prog).view(np.int32)
    for j in range(C):
        starts, rows = bucket_reference(codes[:, j], K)
        for S, R in ((S1, R1), (S2, R2)):
            assert out[S + j * (K + 1):S + (j + 1) * (K + 1)].tolist() == starts
            assert out[R + j * N:R + j * N + len(rows)].tolist() == rows


def test_bucket_counter_paths_agree(monkeypatch):
    """K = 257 (counters in the arena) without code 256 gives K = 256's table plus a repeat."""
    rng = np.random.default_rng(3)
    N = 400
    codes = rng.integers(-1, 256, N).astype(np.float32)
    prog = Program().op(108, 1, 0, N, 1, 256, N, 2 * N).op(108, 1, 0, N, 1, 257, 3 * N, 4 * N)
    out = run_arena(monkeypatch, 5 * N, [(0, codes)], prog).view(np.int32)
    assert out[3 * N:3 * N + 257].tolist() == out[N:N + 257].tolist()
    assert out[3 * N + 257] == out[N + 256]
    g = out[N + 256]
    assert out[4 * N:4 * N + g].tolist() == out[2 * N:2 * N + g].tolist()


class Layout:
    def __init__(self, N, C, M, F_, K):
        self.N, self.C, self.M, self.F, self.K = N, C, M, F_, K
        off = 0

        def take(n):
            nonlocal off
            at = off
            off += n
            return at
        self.CODES, self.Y, self.FOLDS, self.NCAT, self.S = take(N * C), take(N * M), take(N), take(C), take(1)
        self.G, self.ENC = take(2 * F_ * M), take(F_ * C * K * M)
        self.BS, self.BR = take(C * (K + 1)), take(C * N)
        self.GB = take((C + C * M) * N)
        self.OUT = take(N * C * M)
        self.size = off

    def enc21(self, prog, n, p0=None, p7=None, p11=0, p12=0, p13=0):
        return prog.op(21, n, self.CODES if p0 is None else p0, self.N, self.C, self.Y, self.M, self.FOLDS, self.K,
                       self.NCAT if p7 is None else p7, self.G, self.S, self.ENC, p11, p12, p13)


def encoder_data(N, C, M, ncat, seed):
    rng = np.random.default_rng(seed)
    codes = np.stack([rng.integers(-1, n + 1, N) for n in ncat], 1).astype(np.float32)  # -1 and n: no bucket
    y = (rng.standard_normal((N, M)) * 2 + rng.integers(0, 3, (N, 1))).astype(np.float32)
    y[codes[:, 0] == 1] = 4.0                      # a constant category: var_k = 0
    return codes, y


@pytest.mark.parametrize("s,F_", [(2.5, 3), (0.0, 3), (-1.0, 3), (NAN, 3), (-1.0, 1), (2.5, 1)])
def test_encoding_forms_bit_identical(s, F_, monkeypatch):
    """Grouped form (op 21 with n = F·C·K·M; columns sorted once for several folds, or per
    group with one) against the cell form, which a record reaches only with n < K: fold f
    of column j is moved to fold 0 and column 0."""
    N, C, M = 700, 2, 1
    ncat = [5, 9]
    K = max(ncat) + 1
    codes, y = encoder_data(N, C, M, ncat, 17)
    folds = np.random.default_rng(2).integers(0, F_, N).astype(np.float32)
    folds[5] = np.nan
    L = Layout(N, C, M, F_, K)
    base = [(L.CODES, codes), (L.Y, y), (L.NCAT, np.array(ncat, np.float32)), (L.S, F(s))]
    prog = global_program(N, M, F_, L.Y, L.FOLDS, L.G)
    grouped = run_arena(monkeypatch, L.size, base + [(L.FOLDS, folds)],
                        L.enc21(prog, F_ * C * K * M))[L.ENC:L.ENC + F_ * C * K * M].reshape(F_, C, K)
    for f in range(F_):
        moved = folds.copy()
        moved[folds == f], moved[folds == 0] = 0, f
        for j in range(C):
            n = ncat[j]
            forms = {
                "scan": L.enc21(Program(), n, p0=L.CODES + j, p7=L.NCAT + j),
                "bucket": L.enc21(Program().op(108, C, L.CODES, N, C, K, L.BS, L.BR), n, p0=L.CODES + j,
                                  p7=L.NCAT + j, p11=L.BS + j * (K + 1) + 1, p12=L.BR + j * N),
                "gathered": L.enc21(Program().op(115, C * 4, L.CODES, N, C, K, 4, L.OUT)
                                    .op(116, C * K, K, 4, L.OUT, L.OUT + C * 4 * K).op(117, C, K, L.BS, L.OUT + C * 4 * K)
                                    .op(118, C * 4, L.CODES, N, C, K, 4, L.OUT, L.BS, L.BR)
                                    .op(114, C * N, L.BR, N, C, L.Y, M, L.FOLDS, L.GB), n, p0=L.CODES + j,
                                    p7=L.NCAT + j, p11=L.BS + j * (K + 1) + 1, p12=L.BR + j * N, p13=L.GB + j * N + 1),
            }
            for name, p in forms.items():
                full = global_program(N, M, F_, L.Y, L.FOLDS, L.G)
                full.records += p.records
                out = run_arena(monkeypatch, L.size, base + [(L.FOLDS, moved)], full)
                got = out[L.ENC:L.ENC + n].view(np.uint32).tolist()
                assert got == grouped[f, j, :n].view(np.uint32).tolist(), (name, f, j)


def encode64(yv, in_cat, mean_g, var_g, s):
    n = int(in_cat.sum())
    S = float(yv[in_cat].astype(np.float64).sum())
    if s >= 0:
        return (S + s * mean_g) / (n + s) if n + s > 0 else mean_g
    if n == 0:
        return mean_g
    mean_k = S / n
    var_k = float(((yv[in_cat] - mean_k) ** 2).sum()) / n
    t = n * var_g + var_k
    if t <= 0:
        return mean_g
    lam = n * var_g / t
    return lam * mean_k + (1 - lam) * mean_g


@pytest.mark.parametrize("s", [2.5, 0.0, -1.0])
def test_encodings_and_transform_against_float64(s, monkeypatch):
    N, C, M, F_ = 2000, 2, 2, 3
    ncat = [6, 4]
    K = 7                                            # slot 6 of column 0 and 4..6 of column 1 keep the fill
    codes, y = encoder_data(N, C, M, ncat, 23)
    folds = np.random.default_rng(4).integers(0, F_, N).astype(np.float32)
    L = Layout(N, C, M, F_, K)
    prog = global_program(N, M, F_, L.Y, L.FOLDS, L.G)
    L.enc21(prog, F_ * C * K * M)
    prog.op(22, N * C * M, L.CODES, 0, C, M, L.FOLDS, L.ENC, K, L.G, 0, L.OUT)
    fill = np.full(F_ * C * K * M, -9.0, np.float32)
    out = run_arena(monkeypatch, L.size, [(L.CODES, codes), (L.Y, y), (L.FOLDS, folds), (L.S, F(s)),
                                          (L.NCAT, np.array(ncat, np.float32)), (L.ENC, fill)], prog)
    enc = out[L.ENC:L.ENC + F_ * C * K * M].reshape(F_, C, K, M)
    G = out[L.G:L.G + 2 * F_ * M].reshape(F_, M, 2).astype(np.float64)
    for f in range(F_):
        keep = folds != f
        for j in range(C):
            assert (enc[f, j, ncat[j]:] == -9.0).all()
            for k in range(ncat[j]):
                for c in range(M):
                    want = encode64(y[keep, c], codes[keep, j] == k, G[f, c, 0], G[f, c, 1], s)
                    assert enc[f, j, k, c] == pytest.approx(want, rel=1e-5, abs=1e-5 * abs(G[f, c, 0]))
    trans = out[L.OUT:L.OUT + N * C * M].reshape(N, C, M)
    fi = folds.astype(int)
    for j in range(C):
        cj = codes[:, j].astype(int)
        known = (cj >= 0) & (cj < K)                 # a slot past ncat reads what the table holds
        want = np.where(known[:, None], enc[fi, j, np.clip(cj, 0, K - 1)], G[fi, :, 0].astype(np.float32))
        assert trans[:, j].tolist() == want.tolist()
