"""Outputs laid over the index, code, length and label arrays that a call checks and then
reads again. Each call runs from the values it checked: the output holds the values of the
call with its buffers apart (where an output would otherwise have turned a checked index
into an unchecked one, and crashed). The typed gathers read their codes live, as their
earlier stores left them: they give the serial loop's bytes, or refuse with nothing written
where a stored value would be read as a code outside the table. Outputs over the rows of a
parallel prediction give the same bits at every worker count."""
import numpy as np
import pytest

import deruzo_base as db
import deruzo_linmodels as lm
import deruzo_scoringplus as sp
import deruzo_supportvec as sv
import deruzo_treeinfer as ti
from gather_reference import serial_gather
from testutil import addr as A, results_per_worker_count, worker_counts  # noqa: F401 (a fixture)


def block(under, out_dtype, out_count, at_bytes):
    """One block holding a copy of `under` and, `at_bytes` in, an output of out_count
    elements over it: (the input view, the output view)."""
    n = out_count * np.dtype(out_dtype).itemsize
    raw = np.zeros(max(under.nbytes, at_bytes + n) + 16, np.uint8)
    raw[:under.nbytes] = under.view(np.uint8)
    return raw[:under.nbytes].view(under.dtype), raw[at_bytes:at_bytes + n].view(out_dtype)


RNG = np.random.default_rng(11)
# Every value a gather could write over a code is far outside the table: read back as a
# code it would send the gather out of bounds.
TABLE_F64 = np.arange(50, dtype=np.float64) * 1e9 + 0.5
TABLE_I64 = np.arange(50, dtype=np.int64) * 10**12 + 7
TABLE_I32 = np.arange(50, dtype=np.int32) * 1000003 + 1000
CODES = RNG.integers(0, 50, 600)


# Every third code negative: the gather that keeps them stores them as read, and reads a
# negative stored over a later code as a code to keep.
KEEP_NEG_CODES = np.where(np.arange(CODES.size) % 3 == 1, -1 - CODES, CODES)


def live_gather_case(fn, table, code_dtype, range_message, codes=CODES, keep_negative=False):
    """A typed gather reads its codes as its earlier stores left them: the serial loop over
    the live block (here every table value stored over a code leaves the table, so that an
    output starting past the codes' start refuses, with nothing written)."""
    def run(at):
        under, out = block(codes.astype(code_dtype), table.dtype, codes.size, at)
        raw = under.base
        before = raw.tobytes()
        want = serial_gather(before + table.tobytes(), len(before), 0, at, codes.size, table.size,
                             table.itemsize, under.itemsize, keep_negative)
        try:
            assert fn(A(table), table.size, A(under), codes.size, A(out)) == 0
            got = None
        except Exception as exc:  # the refusal is the result
            got = str(exc)
        if want is None:
            return (got, raw.tobytes()), (range_message, before)
        return (got, raw.tobytes()), (None, want[:len(before)])
    return run


def gather_rows_case(at):
    src = np.full((40, 8), 0xFF, np.uint8)
    src[:, 0] = np.arange(40)
    idx = RNG.integers(0, 40, 300).astype(np.int64)
    apart = np.zeros((300, 8), np.uint8)
    db.gather_rows_bytes(A(src), A(apart), A(idx), 40, 300, 8)
    under, out = block(idx, np.uint8, 300 * 8, at)
    db.gather_rows_bytes(A(src), A(out), A(under), 40, 300, 8)
    return out.tolist(), apart.reshape(-1).tolist()


def scatter_rows_case(fn, order):
    """fn's arguments in the given order of (src, dst, idx, n, n_rows, row_bytes)."""
    def run(at):
        n, rows, rb = 200, 300, 8
        src = np.full((n, rb), 0xEE, np.uint8)
        idx = RNG.permutation(rows)[:n].astype(np.int64)
        under, dst = block(idx, np.uint8, rows * rb, at)
        want = dst.copy().reshape(rows, rb)
        want[idx] = src
        args = {"src": A(src), "dst": A(dst), "idx": A(under), "n": n, "n_rows": rows, "row_bytes": rb}
        fn(*[args[k] for k in order])
        return dst.tolist(), want.reshape(-1).tolist()
    return run


def split_table_case(at):
    m = 400
    order = RNG.permutation(m)[:300].astype(np.int64)
    sizes = RNG.integers(1, 9, m).astype(np.int64)
    table, totals = np.zeros(m, np.int32), np.zeros(2, np.int64)
    db.msel_split_table_i32(A(order), m, 150, 150, A(sizes), A(table), A(totals))
    under, out = block(order, np.int32, m, at)
    out_totals = np.zeros(2, np.int64)
    db.msel_split_table_i32(A(under), m, 150, 150, A(sizes), A(out), A(out_totals))
    return (out.tolist(), out_totals.tolist()), (table.tolist(), totals.tolist())


def ragged_case(at):
    rows, width = 300, 16
    src = np.full((rows, width), 0x7F, np.uint8)
    lengths = RNG.integers(0, 5, rows).astype(np.int64)
    apart = np.zeros((rows, width), np.uint8)
    db.ragged_rows_bytes(A(src), A(apart), A(lengths), rows, width, 4, 0)
    under, out = block(lengths, np.uint8, rows * width, at)
    db.ragged_rows_bytes(A(src), A(out), A(under), rows, width, 4, 0)
    return out.tolist(), apart.reshape(-1).tolist()


def strided_case(at):
    # 2 x 3 items of 8 bytes, source row-major, destination column-major: every byte of the
    # destination is written.
    meta = np.array([2, 3, 3, 1, 1, 2, 0, 0], np.int64)
    src = np.arange(6, dtype=np.int64) + (1 << 40)
    apart = np.zeros(6, np.int64)
    assert db.strided_copy_bytes(A(src), A(apart), A(meta), 2, 8) == 6
    under, out = block(meta, np.int64, 6, at)
    assert db.strided_copy_bytes(A(src), A(out), A(under), 2, 8) == 6
    return out.tolist(), apart.tolist()


def encode_small_case(at):
    values = RNG.integers(100, 105, 300).astype(np.int64)
    classes, codes = np.zeros(8, np.int64), np.zeros(300, np.int32)
    assert sp.x_metrics_encode_small_i64(A(values), 300, A(classes), 8, A(codes)) == 5
    under, out = block(values, np.int32, 300, at)
    out_classes = np.zeros(8, np.int64)
    assert sp.x_metrics_encode_small_i64(A(under), 300, A(out_classes), 8, A(out)) == 5
    return (out.tolist(), out_classes.tolist()), (codes.tolist(), classes.tolist())


def class_prep_case(at):
    n, k = 300, 3
    codes = RNG.integers(0, k, n).astype(np.int32)
    sw = RNG.random(n).astype(np.float32) + 10.0
    cw = np.ones(k, np.float32)
    rw = np.zeros(n, np.float32)
    lm.x_linear_class_prep(A(codes), A(sw), A(cw), [n, k, 0, 1], A(rw))
    under, out = block(codes, np.float32, n, at)
    lm.x_linear_class_prep(A(under), A(sw), A(cw), [n, k, 0, 1], A(out))
    return out.tolist(), rw.tolist()


def pair_epilogue_case(at):
    n, P, k = 300, 3, 3
    dec = RNG.standard_normal(P * n).astype(np.float32)
    pairs = np.array([0, 1, 0, 2, 1, 2], np.int32)
    ab = np.array([-1.5, 0.1] * P, np.float64)
    apart = np.zeros(n * k, np.float64)
    sv.svc_pair_epilogue(A(dec), A(pairs), A(ab), A(apart), [3, n, P, k, 0.0])
    under, out = block(pairs, np.float64, n * k, at)
    sv.svc_pair_epilogue(A(dec), A(under), A(ab), A(out), [3, n, P, k, 0.0])
    return out.tolist(), apart.tolist()


def bincount_case(at):
    values = RNG.integers(0, 20, 400).astype(np.int64)
    under, counts = block(values, np.int64, 20, at)
    # The counts are cleared first: the values under them are counted as zeros.
    seen = values.copy()
    seen[at // 8:at // 8 + 20] = 0
    db.bincount_i64(A(under), 3, 400, 20, A(counts), 0)
    return counts.tolist(), np.bincount(seen, minlength=20).tolist()


CASES = {
    "gather_f64": live_gather_case(db.gather_f64, TABLE_F64, np.int64, "gather_f64: code out of range"),
    "gather_i64": live_gather_case(db.gather_i64, TABLE_I64, np.int64, "gather_i64: code out of range"),
    "gather_i32": live_gather_case(db.gather_i32, TABLE_I32, np.int32, "gather_i32: code out of range"),
    "gather_keep_neg_i32": live_gather_case(db.gather_keep_neg_i32, TABLE_I32, np.int32,
                                            "gather_keep_neg_i32: index out of range", KEEP_NEG_CODES, True),
    # Negative table values: whatever a step stores over a later code is kept by that step as
    # it reads it, so every layout runs to the end, and only the live reads give these bytes.
    "gather_keep_neg_i32 negative table": live_gather_case(
        db.gather_keep_neg_i32, -TABLE_I32, np.int32, "gather_keep_neg_i32: index out of range", KEEP_NEG_CODES, True),
    "treeinfer gather_f64": live_gather_case(ti.gather_f64, TABLE_F64, np.int64, "gather_f64: code out of range"),
    "treeinfer gather_i64": live_gather_case(ti.gather_i64, TABLE_I64, np.int64, "gather_i64: code out of range"),
    "gather_rows_bytes": gather_rows_case,
    "scatter_rows_bytes": scatter_rows_case(db.scatter_rows_bytes, ("src", "idx", "n", "row_bytes", "dst", "n_rows")),
    "x_metrics_scatter_rows": scatter_rows_case(sp.x_metrics_scatter_rows,
                                                ("src", "dst", "idx", "n", "n_rows", "row_bytes")),
    "msel_split_table_i32": split_table_case,
    "ragged_rows_bytes": ragged_case,
    "strided_copy_bytes": strided_case,
    "x_metrics_encode_small_i64": encode_small_case,
    "x_linear_class_prep": class_prep_case,
    "svc_pair_epilogue": pair_epilogue_case,
    "bincount_i64": bincount_case,
}


@pytest.mark.parametrize("at", [0, 24, 1024], ids=["start", "3 words in", "inside"])
@pytest.mark.parametrize("name", list(CASES))
def test_output_over_checked_indices_uses_the_values_checked(name, at, worker_counts):
    got, want = CASES[name](at)
    assert got == want


def predict_rows(n, d, s):
    X = RNG.standard_normal(n * d).astype(np.float32)
    return X, RNG.standard_normal(s).astype(np.float32), RNG.standard_normal(s * d).astype(np.float32)


X_SV, COEF_SV, SVS = predict_rows(600, 4, 5)
X_LIN = RNG.standard_normal(6200 * 4).astype(np.float32)
COEF_LIN = RNG.standard_normal(5).astype(np.float32)  # one output per row


SVC_PARAMS = [600, 4, 5, 0.1, 0.0, 1.0, 2, 0.5, 0, 1.0, 3, 0.0]
SVR_PARAMS = [600, 4, 5, 0.1, 2, 0.5, 1.0, 3, 0.0]


def svc_rows(X, out):
    sv.svc_predict(A(X), A(COEF_SV), A(SVS), A(out), SVC_PARAMS)


def svr_rows(X, out):
    sv.svr_predict(A(X), A(COEF_SV), A(SVS), A(out), SVR_PARAMS)


def decision_rows(X, out):
    lm.x_linear_decision(A(X), A(COEF_LIN), [6200, 4, 1, 0], A(out))


PREDICTIONS = [(svc_rows, X_SV, 600), (svr_rows, X_SV, 600), (decision_rows, X_LIN, 6200)]
PREDICTION_IDS = ["svc_predict", "svr_predict", "x_linear_decision"]


def over_rows(run, X, count, at):
    under, out = block(X, np.float32, count, at)
    run(under, out)
    return out.tobytes()


@pytest.mark.parametrize("run,X,count", PREDICTIONS, ids=PREDICTION_IDS)
def test_output_at_the_rows_start_gives_the_apart_bits(run, X, count, worker_counts):
    """Row r's value lands before row r's features, on rows already read: row by row, the
    values are those of the call with its buffers apart; tasks running ahead would have
    overwritten rows not yet read."""
    apart = np.zeros(count, np.float32)
    run(X, apart)
    assert over_rows(run, X, count, 0) == apart.tobytes()


@pytest.mark.parametrize("run,X,count", PREDICTIONS, ids=PREDICTION_IDS)
def test_output_inside_the_rows_gives_the_same_bits_at_every_worker_count(run, X, count, monkeypatch):
    first, *rest = results_per_worker_count(monkeypatch, lambda: over_rows(run, X, count, 4084))
    assert all(r == first for r in rest)
