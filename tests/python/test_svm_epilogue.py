"""svc_pair_epilogue: votes, decision functions, coupled probabilities (modes 0 to 5) and the
data-preparation services (modes 6 to 10)."""
import functools
import math
import struct

import numpy as np
import pytest

import child_bits
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from testutil import refusal

import deruzo_supportvec as sv

F = np.float32


def addr(a):
    return a.ctypes.data


def ovo_pairs(k):
    return [(i, j) for i in range(k) for j in range(i + 1, k)]


def make_case(n, k, seed):
    rng = np.random.default_rng(seed)
    pairs = ovo_pairs(k)
    dec = rng.normal(0, 1.5, (len(pairs), n)).astype(F)
    ab = np.array([[rng.uniform(-3, -0.5), rng.uniform(-0.5, 0.5)] for _ in pairs])
    return dec, np.array(pairs, np.int32), ab


def epilogue(mode, dec, pairs, ab, n, k, x=0.0):
    P = len(pairs)
    dtype, width = {0: (F, P), 1: (np.float64, k), 2: (np.int64, 1), 3: (np.float64, k), 4: (np.float64, k),
                    5: (np.int64, 1)}[mode]
    out = np.zeros(n * width, dtype)
    assert sv.svc_pair_epilogue(addr(dec), addr(pairs), addr(ab), addr(out), [mode, n, P, k, x]) == n
    return out.reshape(n, width)


def ovr_reference(dec, pairs, k):
    n = dec.shape[1]
    out = np.zeros((n, k))
    for r in range(n):
        votes, conf = [0.0] * k, [0.0] * k
        for p, (i, j) in enumerate(pairs):
            u = float(dec[p, r])
            conf[i] = conf[i] - u
            conf[j] = conf[j] + u
            if u > 0:
                votes[j] += 1.0
            else:
                votes[i] += 1.0
        out[r] = [votes[c] + conf[c] / (3.0 * (abs(conf[c]) + 1.0)) for c in range(k)]
    return out


def coupling_reference(dec, pairs, ab, k):
    n = dec.shape[1]
    out = np.zeros((n, k))
    for r in range(n):
        R = np.zeros((k, k))
        for p, (i, j) in enumerate(pairs):
            q = -float(dec[p, r]) * ab[p, 0] + ab[p, 1]
            pr = math.exp(-q) / (1 + math.exp(-q)) if q >= 0 else 1 / (1 + math.exp(q))
            pr = min(max(pr, 1e-7), 1 - 1e-7)
            R[i, j], R[j, i] = pr, 1 - pr
        if k == 2:
            out[r] = [R[0, 1], R[1, 0]]
            continue
        Q = np.zeros((k, k))
        for t in range(k):
            Q[t, t] = sum(R[j, t] ** 2 for j in range(k) if j != t)
            for j in range(k):
                if j != t:
                    Q[t, j] = -R[j, t] * R[t, j]
        p = np.full(k, 1.0 / k)
        for _ in range(max(100, k)):
            Qp = Q @ p
            pQp = p @ Qp
            if np.max(np.abs(Qp - pQp)) < 0.005 / k:
                break
            for t in range(k):
                diff = (-Qp[t] + pQp) / Q[t, t]
                p[t] += diff
                pQp = (pQp + diff * (diff * Q[t, t] + 2 * Qp[t])) / (1 + diff) / (1 + diff)
                Qp = (Qp + diff * Q[t]) / (1 + diff)
                p = p / (1 + diff)
        out[r] = p
    return out


@pytest.mark.parametrize("k", [2, 3, 5])
def test_votes_and_ovr_exact(k):
    dec, pairs, ab = make_case(40, k, k)
    dec[0, 0] = 0.0  # mode 1 gives the zero to i, mode 2 to j
    ovr = epilogue(1, dec, pairs, ab, 40, k)
    assert np.array_equal(ovr, ovr_reference(dec, pairs, k))
    vote = epilogue(2, dec, pairs, ab, 40, k)[:, 0]
    counts = np.zeros((40, k), int)
    for p, (i, j) in enumerate(pairs):
        counts[np.arange(40), np.where(dec[p] >= 0, j, i)] += 1
    assert np.array_equal(vote, np.argmax(counts, axis=1))
    neg = epilogue(0, dec, pairs, ab, 40, k)
    assert np.array_equal(neg.view(np.uint32), (dec.T.view(np.uint32) ^ np.uint32(0x80000000)))


@pytest.mark.parametrize("k", [2, 3, 4, 6])
def test_coupled_probabilities(k):
    dec, pairs, ab = make_case(30, k, 10 + k)
    prob = epilogue(3, dec, pairs, ab, 30, k)
    np.testing.assert_allclose(prob, coupling_reference(dec, pairs, ab, k), rtol=0, atol=1e-12)
    logs = epilogue(4, dec, pairs, ab, 30, k)
    np.testing.assert_allclose(logs, np.log(prob), rtol=1e-14, atol=1e-14)


def test_coupling_same_bits_for_any_worker_count(threads):  # noqa: F811
    dec, pairs, ab = make_case(2000, 4, 3)
    outs = []
    for t in THREADS:
        threads(t)
        outs.append(epilogue(3, dec, pairs, ab, 2000, 4).tobytes())
    assert outs[0] == outs[1] == outs[2]


def test_ties_clamps_and_special_values():
    pairs = np.array([[0, 1], [1, 2], [0, 2]], np.int32)
    dec = np.array([[1.0], [1.0], [-1.0]], F)  # each class one vote: smallest index wins
    assert epilogue(2, dec, pairs, np.zeros((3, 2)), 1, 3)[0, 0] == 0
    # Pair listed as (1, 0): its probability goes to R[1][0].
    ab = np.array([[0.0, 0.0]])
    out = epilogue(3, np.array([[5.0]], F), np.array([[1, 0]], np.int32), ab, 1, 2)
    assert out[0].tolist() == [0.5, 0.5]
    huge = epilogue(4, np.array([[100.0]], F), np.array([[0, 1]], np.int32), np.array([[-50.0, 0.0]]), 1, 2)
    # q = (-v) A + B = 5000: the sigmoid is 0 and clamps to 1e-7.
    assert abs(huge[0, 0] - math.log(1e-7)) < 1e-12 and abs(huge[0, 1] - math.log(1 - 1e-7)) < 1e-15
    nan = epilogue(3, np.array([[np.nan]], F), np.array([[0, 1]], np.int32), ab, 1, 2)
    assert np.isnan(nan).all()
    eq = epilogue(5, np.array([[0.0, -0.0, 1.0, np.nan]], F), np.array([[0, 1]], np.int32), ab, 4, 2, x=-0.0)
    assert eq[:, 0].tolist() == [1, 1, 0, 0]


CASES = [
    ("params", lambda a: a[4].pop(), "svc_pair_epilogue: params must contain 5 values"),
    ("negative mode", lambda a: a[4].__setitem__(0, -1), "svc epilogue: negative size"),
    ("null out", lambda a: a.__setitem__(3, 0), "svc_pair_epilogue: null output"),
    ("negative n", lambda a: a[4].__setitem__(1, -2), "svc epilogue: negative size"),
    ("unknown mode", lambda a: a[4].__setitem__(0, 11), "svc_pair_epilogue: unknown mode"),
    ("no pair", lambda a: a[4].__setitem__(2, 0), "svc_pair_epilogue: needs a pair and two classes"),
    ("one class", lambda a: a[4].__setitem__(3, 1), "svc_pair_epilogue: needs a pair and two classes"),
    ("pair i == j", lambda a: a[5].__setitem__((1, 0), 2), "svc_pair_epilogue: invalid class pair"),
    ("pair j >= k", lambda a: a[5].__setitem__((2, 1), 3), "svc_pair_epilogue: invalid class pair"),
    ("null dec", lambda a: a.__setitem__(0, 0), "deruzo: null float32 buffer address"),
    ("null pairs", lambda a: a.__setitem__(1, 0), "deruzo: null int32 buffer address"),
    ("null platt", lambda a: a.__setitem__(2, 0), "deruzo: null float64 buffer address"),
    ("unpaired class", lambda a: (a[5].__setitem__(slice(None), [[0, 1]] * 3)),
     "svc epilogue: a row raised (float division by zero or math domain error)"),
]


@pytest.mark.parametrize("name,mutate,message", CASES, ids=[c[0] for c in CASES])
def test_refusals(name, mutate, message):
    dec, pairs, ab = make_case(4, 3, 0)
    out = np.zeros(12)
    a = [addr(dec), addr(pairs), addr(ab), addr(out), [3, 4, 3, 3, 0.0], pairs]
    mutate(a)
    assert refusal(sv.svc_pair_epilogue, *a[:5]) == message


def test_empty_rows_return_before_the_checks():
    for mode in range(6):
        assert sv.svc_pair_epilogue(0, 0, 0, 1, [mode, 0, 0, 0, 0.0]) == 0


# ---- modes 6 to 10 ------------------------------------------------------------------------

def test_gather():
    src = np.arange(12, dtype=np.int32).reshape(3, 4)
    out = np.zeros(12, np.int32)
    assert sv.svc_pair_epilogue(addr(src), 0, 0, addr(out), [6, 3, 4, 3, 4]) == 3
    assert np.array_equal(out, src.ravel())
    rows, cols = np.array([2, 0], np.int32), np.array([3, 1], np.int32)
    out = np.zeros(4, np.int32)
    sv.svc_pair_epilogue(addr(src), addr(rows), addr(cols), addr(out), [6, 3, 4, 2, 2])
    assert out.tolist() == [11, 9, 3, 1]
    assert refusal(sv.svc_pair_epilogue, addr(src), 0, addr(cols), addr(out), [6, 3, 4, 2, 2]) == \
        "svc gather: an identity axis must keep its length"
    bad = np.array([0, 4], np.int32)
    assert refusal(sv.svc_pair_epilogue, addr(src), addr(rows), addr(bad), addr(out), [6, 3, 4, 2, 2]) == \
        "svc gather: an index is outside the source matrix"
    assert refusal(sv.svc_pair_epilogue, 0, addr(rows), addr(cols), addr(out), [6, 3, 4, 2, 2]) == \
        "deruzo: null float32 buffer address"


def test_pair_rows():
    labels = np.array([0, 2, 1, 2, 0, 3], np.int32)
    src = np.arange(6, dtype=F) * 10
    idx, t, g = np.full(6, -1, np.int32), np.full(6, -1, F), np.full(6, -1, F)
    assert sv.svc_pair_epilogue(addr(labels), addr(src), addr(t), addr(idx), [7, 6, 0, 2, addr(g)]) == 4
    assert idx[:4].tolist() == [0, 1, 3, 4] and t[:4].tolist() == [0, 1, 1, 0] and g[:4].tolist() == [0, 10, 30, 40]
    assert sv.svc_pair_epilogue(addr(labels), 0, addr(t), addr(idx), [7, 6, 7, 8, 0]) == 0
    assert refusal(sv.svc_pair_epilogue, 0, 0, addr(t), addr(idx), [7, 6, 0, 2, 0]) == \
        "deruzo: null int32 buffer address"


def test_c_rows():
    out = np.zeros(3, F)
    assert sv.svc_pair_epilogue(0, 0, 0, addr(out), [8, 3, 0, 0.1, 0]) == 3
    assert out.tolist() == [F(0.1)] * 3
    sw = np.array([1.0, 2.0, 0.5])
    codes = np.array([0, 1, 1], np.int32)
    cw = np.array([3.0, 0.25])
    sv.svc_pair_epilogue(addr(sw), addr(codes), addr(cw), addr(out), [8, 3, 2, 0.1, 0])
    assert out.tolist() == [F(0.1 * 3.0), F(0.1 * 0.5), F(0.1 * 0.125)]
    codes[2] = 2
    assert refusal(sv.svc_pair_epilogue, addr(sw), addr(codes), addr(cw), addr(out), [8, 3, 2, 0.1, 0]) == \
        "svc C rows: a class code is outside class_weight"


def test_fold_split():
    labels = np.array([10, 11, 12, 13, 14], np.int32)
    order = np.array([4, 2, 0, 1, 3], np.int32)
    w = np.array([0.0, -0.0, 1.0, 0.0, 2.0], F)
    out, wout = np.zeros(5, np.int32), np.zeros(5, F)
    assert sv.svc_pair_epilogue(addr(labels), addr(order), addr(w), addr(out), [9, 5, 1, 3, addr(wout)]) == 1
    assert out.tolist() == [14, 11, 13, 12, 10] and wout[:3].tolist() == [2.0, -0.0, 0.0]
    assert sv.svc_pair_epilogue(addr(labels), addr(order), addr(w), addr(out), [9, 5, 2, 2, addr(wout)]) == 2
    assert out.tolist() == [14, 12, 10, 11, 13]
    assert refusal(sv.svc_pair_epilogue, 0, 0, 0, addr(out), [9, 5, 3, 2, 0]) == "svc fold: bad fold range"


def test_cross_validation_assembly():
    n = 7
    dec = np.arange(n, dtype=F) + 1
    order = np.array([6, 5, 4, 3, 2, 1, 0], np.int32)
    flags = np.array([1, 0, 0, 0, 0, 0, 1], np.int32)
    table = np.zeros(10, np.int32)
    table[2 * 2] = 1  # fold 2 holds the constant 0.75
    table[2 * 2 + 1] = np.array([0.75], F).view(np.int32)[0]
    out, y = np.zeros(n), np.zeros(n)
    assert sv.svc_pair_epilogue(addr(dec), addr(order), addr(flags), addr(out), [10, n, addr(table), addr(y), 0]) == n
    # Positions 2 and 3 are fold 2: rows 4 and 3 take the constant.
    assert out.tolist() == [-7.0, -6.0, -5.0, 0.75, 0.75, -2.0, -1.0]
    assert y.tolist() == [-1, 1, 1, 1, 1, 1, -1]


# ---- modes 9 and 10: an output over an input -----------------------------------------------

def fold_in_order(labels, order, weights, n, b, e, out, wout):
    """Mode 9 stepped through in its order, on whatever memory the views share."""
    L, T, zeros = e - b, n - (e - b), 0
    bits, wbits = weights.view(np.uint32), wout.view(np.uint32)
    for i in range(n):
        if i < T:
            s = order[i if i < b else i + L]
            out[i] = labels[s]
            wbits[i] = bits[s]
            zeros += int(bits[s] == 0)
        else:
            out[i] = labels[order[b + i - T]]
    return zeros


def assemble_in_order(dec, order, flags, table, n, out, y):
    """Mode 10 stepped through in its order (no NaN reaches it here)."""
    for i in range(n):
        f = next((g for g in range(4) if i < (g + 1) * n // 5), 4)
        r = order[i]
        flag, value = table[2 * f], table[2 * f + 1:2 * f + 2].view(F)[0]
        out[r] = np.float64(value) if flag != 0 else -np.float64(dec[i])
        y[r] = -1.0 if flags[r] != 0 else 1.0
    return n


N_PREP = 40
RNG_PREP = np.random.default_rng(5)
FOLD_INPUTS = {"labels": RNG_PREP.integers(0, 9, N_PREP).astype(np.int32),
               "weights": (RNG_PREP.integers(0, 3, N_PREP) * 0.5).astype(F)}
CV_INPUTS = {"dec": RNG_PREP.normal(0, 2, N_PREP).astype(F),
             "flags": RNG_PREP.integers(0, 2, N_PREP).astype(np.int32)}
PREP_ORDER = RNG_PREP.permutation(N_PREP).astype(np.int32)
CV_TABLE = np.zeros(10, np.int32)
CV_TABLE[6], CV_TABLE[7] = 1, np.array([0.25], F).view(np.int32)[0]


def shared_block(under_name, under, out_name, out_shapes, at):
    """The input `under` and, `at` bytes into it, the output `out_name`; the other outputs
    apart. Returns the views by name over fresh memory."""
    dtype, count = out_shapes[out_name]
    nbytes = np.dtype(dtype).itemsize * count
    back = np.zeros(max(under.nbytes, at + nbytes), np.uint8)
    back[:under.nbytes] = under.view(np.uint8)
    views = {under_name: back[:under.nbytes].view(under.dtype), out_name: back[at:at + nbytes].view(dtype)}
    for name, (dt, c) in out_shapes.items():
        views.setdefault(name, np.zeros(c, dt))
    return back, views


@pytest.mark.parametrize("out_name,under_name", [("out", "labels"), ("out", "weights"), ("wout", "labels"),
                                                 ("wout", "weights")])
@pytest.mark.parametrize("at", [0, 4, 60])
def test_fold_split_with_an_output_over_an_input_gives_the_stepwise_bits(out_name, under_name, at, threads):
    b, e = 10, 22
    shapes = {"out": (np.int32, N_PREP), "wout": (F, N_PREP - (e - b))}
    back, v = shared_block(under_name, FOLD_INPUTS[under_name], out_name, shapes, at)
    sim_back, s = shared_block(under_name, FOLD_INPUTS[under_name], out_name, shapes, at)
    inputs = dict(FOLD_INPUTS, **{under_name: v[under_name]})
    s_inputs = dict(FOLD_INPUTS, **{under_name: s[under_name]})
    want = fold_in_order(s_inputs["labels"], PREP_ORDER, s_inputs["weights"], N_PREP, b, e, s["out"], s["wout"])
    got = sv.svc_pair_epilogue(addr(inputs["labels"]), addr(PREP_ORDER), addr(inputs["weights"]), addr(v["out"]),
                               [9, N_PREP, b, e, addr(v["wout"])])
    assert got == want
    assert back.tobytes() == sim_back.tobytes()
    assert v["out"].tobytes() == s["out"].tobytes() and v["wout"].tobytes() == s["wout"].tobytes()


@pytest.mark.parametrize("out_name,under_name", [("out", "dec"), ("y", "dec"), ("out", "flags"), ("y", "flags")])
@pytest.mark.parametrize("at", [0, 4, 60])
def test_cv_assembly_with_an_output_over_an_input_gives_the_stepwise_bits(out_name, under_name, at, threads):
    shapes = {"out": (np.float64, N_PREP), "y": (np.float64, N_PREP)}
    back, v = shared_block(under_name, CV_INPUTS[under_name], out_name, shapes, at)
    sim_back, s = shared_block(under_name, CV_INPUTS[under_name], out_name, shapes, at)
    inputs = dict(CV_INPUTS, **{under_name: v[under_name]})
    s_inputs = dict(CV_INPUTS, **{under_name: s[under_name]})
    assemble_in_order(s_inputs["dec"], PREP_ORDER, s_inputs["flags"], CV_TABLE, N_PREP, s["out"], s["y"])
    assert sv.svc_pair_epilogue(addr(inputs["dec"]), addr(PREP_ORDER), addr(inputs["flags"]), addr(v["out"]),
                                [10, N_PREP, addr(CV_TABLE), addr(v["y"]), 0]) == N_PREP
    assert back.tobytes() == sim_back.tobytes()
    assert v["out"].tobytes() == s["out"].tobytes() and v["y"].tobytes() == s["y"].tobytes()


# ---- modes 9 and 10: an output over the order ---------------------------------------------

def _get(mem, fmt, at):
    return struct.unpack_from(fmt, mem, at)[0]


def _put(mem, fmt, at, v):
    struct.pack_into(fmt, mem, at, v)


def fold_on_bytes(mem, at, n, b, e):
    """Mode 9 stepped through on the bytes `mem`, buffers at the byte offsets `at`; None, with
    nothing stored, when an order entry its step reads lies outside [0, n)."""
    work = bytearray(mem)
    L, T, zeros = e - b, n - (e - b), 0
    for i in range(n):
        s = _get(work, "<i", at["order"] + 4 * (i if i < b else i + L if i < T else b + i - T))
        if not 0 <= s < n:
            return None
        _put(work, "<i", at["out"] + 4 * i, _get(work, "<i", at["labels"] + 4 * s))
        if i < T:
            _put(work, "<I", at["wout"] + 4 * i, _get(work, "<I", at["weights"] + 4 * s))
            zeros += _get(work, "<I", at["weights"] + 4 * s) == 0
    mem[:] = work
    return zeros


def assemble_on_bytes(mem, at, n):
    """Mode 10 stepped through on the bytes `mem` (no NaN reaches it here), as fold_on_bytes."""
    work = bytearray(mem)
    for i in range(n):
        f = next((g for g in range(4) if i < (g + 1) * n // 5), 4)
        r = _get(work, "<i", at["order"] + 4 * i)
        if not 0 <= r < n:
            return None
        flag, value = _get(work, "<i", at["table"] + 8 * f), _get(work, "<f", at["table"] + 8 * f + 4)
        _put(work, "<d", at["out"] + 8 * r, value if flag != 0 else -_get(work, "<f", at["dec"] + 4 * i))
        _put(work, "<d", at["y"] + 8 * r, -1.0 if _get(work, "<i", at["flags"] + 4 * r) != 0 else 1.0)
    mem[:] = work
    return n


def order_inputs(mode, n, variant):
    """The buffers of a mode (name -> array); `in range` keeps every value an output can lay
    over the order among the rows where the mode allows it, so the steps run to their end."""
    rng = np.random.default_rng(n + mode)
    order = rng.permutation(n).astype(np.int32)
    if mode == 9:
        wide = variant == "in range"
        labels = rng.integers(0, n if wide else 9, n).astype(np.int32)
        weights = (rng.integers(0, n, n).astype(np.uint32).view(F) if wide
                   else (rng.integers(0, 3, n) * 0.5).astype(F))
        T = n - (n // 5)
        return {"labels": labels, "order": order, "weights": weights, "out": np.full(n, -7, np.int32),
                "wout": np.full(T, 3.5, F)}
    table = np.zeros(10, np.int32)
    dec = np.full(n, -0.0, F) if variant == "in range" else rng.normal(0, 2, n).astype(F)
    if variant != "in range":
        table[6], table[7] = 1, np.array([0.25], F).view(np.int32)[0]
    return {"dec": dec, "order": order, "flags": rng.integers(0, 2, n).astype(np.int32), "table": table,
            "out": np.full(n, 9.0), "y": np.full(n, 9.0)}


def lay_out(bufs, output, shift):
    """One byte block holding every buffer: `output` `shift` bytes from the order's start
    (negative: the order starts inside it), the others apart. Returns (block, offsets)."""
    at, end = {}, 0
    if output is not None:
        lo = min(0, shift)
        at["order"], at[output] = -lo, shift - lo
        end = max(at["order"] + bufs["order"].nbytes, at[output] + bufs[output].nbytes)
    for name, a in bufs.items():
        if name not in at:
            end = (end + 63) // 64 * 64 + 64
            at[name] = end
            end += a.nbytes
    block = bytearray(end + 64)
    # Outputs first: the order over them holds what the caller gave.
    for name in sorted(bufs, key=lambda k: k == "order"):
        block[at[name]:at[name] + bufs[name].nbytes] = bufs[name].tobytes()
    return block, at


def order_placements(mode, n):
    """(description, output laid over the order, byte shift, variant, entry spoiled) of each case."""
    width = 4 if mode == 9 else 8
    found = []
    for output in (("out", "wout") if mode == 9 else ("out", "y")):
        for label, shift in (("exactly over", 0), ("one element in", 4), ("half-way", 4 * (n // 2)),
                             ("order one element into it", -width)):
            for variant in ("plain", "in range"):
                found.append((f"{output} {label}, {variant}", output, shift, variant, None))
    for spoiled in (-1, n, -2**31):
        found.append((f"apart, an entry {spoiled}", None, 0, "plain", spoiled))
    return found


def order_cases(mode, n):
    """Every case of an output over the order, checked against the steps on the same bytes;
    returns the bytes of all of them (the same at every worker count)."""
    seen = []
    b, e = n // 5, 2 * (n // 5)
    for what, output, shift, variant, spoiled in order_placements(mode, n):
        bufs = order_inputs(mode, n, variant)
        if spoiled is not None:
            bufs["order"][n // 3] = spoiled
        block, at = lay_out(bufs, output, shift)
        want = bytearray(block)
        kept = fold_on_bytes(want, at, n, b, e) if mode == 9 else assemble_on_bytes(want, at, n)
        mem = np.frombuffer(bytearray(block), np.uint8)
        A = {k: mem.ctypes.data + v for k, v in at.items()}
        if mode == 9:
            args = (A["labels"], A["order"], A["weights"], A["out"], [9, n, b, e, A["wout"]])
            text = "svc fold: an order entry is outside the rows"
        else:
            args = (A["dec"], A["order"], A["flags"], A["out"], [10, n, A["table"], A["y"], 0])
            text = "svc cv assembly: an order entry is outside the rows"
        got = refusal(sv.svc_pair_epilogue, *args) if kept is None else sv.svc_pair_epilogue(*args)
        assert got == (text if kept is None else kept), what
        assert mem.tobytes() == bytes(want), what
        seen.append(f"{what}: {got}".encode() + mem.tobytes())
    return b"".join(seen)


ORDER_RUNS = [(9, 3000), (9, 50000), (10, 3000), (10, 50000)]
for _mode, _n in ORDER_RUNS:
    globals()[f"order_case_{_mode}_{_n}"] = functools.partial(order_cases, _mode, _n)


@pytest.mark.parametrize("mode,n", ORDER_RUNS)
def test_an_output_over_the_order_uses_each_entry_as_the_steps_leave_it(mode, n):
    # In children: an entry overwritten with a float's bits, used as an index, would send the
    # steps outside every buffer and end the process.
    runs = child_bits.runs(__name__, f"order_case_{mode}_{n}")
    assert len({r.digest for r in runs.values()}) == 1, runs
