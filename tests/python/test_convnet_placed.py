"""deruzo_convnet outputs laid over inputs where the call keeps its workers: a row loop's output
exactly over its input (softmax rows, max-pooling planes), and calls that read every input
before they store (the linear forward; x_cnn_gemm from five rows on, whose engine reads A and
B in full before it stores C). Each gives its bits at every worker count, without the
one-worker scope, on the worker pool; the placements next to them that do meet run under the
scope with the one-worker bits. The dense forward's bias and the loss's labels are read as the
call stores (y over b, gradients over the labels). Last, x_cnn_gemm's C over A and over B at
one task and at several."""
import ctypes
import os

import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import THREADS, addr, bits, placed, set_threads

_RUNTIME = ctypes.CDLL(os.path.join(os.path.dirname(m.__file__), "libderuzo_runtime.so"))
for _name in ("deruzo_runtime_pool_tasks", "deruzo_runtime_scopes_entered"):
    getattr(_RUNTIME, _name).restype = ctypes.c_int64


def counted(fn):
    """fn()'s result, with the pool tasks it ran and the one-worker scopes it entered."""
    tasks, scopes = _RUNTIME.deruzo_runtime_pool_tasks(), _RUNTIME.deruzo_runtime_scopes_entered()
    out = fn()
    return out, _RUNTIME.deruzo_runtime_pool_tasks() - tasks, _RUNTIME.deruzo_runtime_scopes_entered() - scopes


def raw(*arrays):
    return b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)


# ---- Cases: (placed call giving bytes, the bytes it must give or None, keeps its workers) ------

RNG = np.random.default_rng(11)
ROWS, CLASSES = 50000, 4
LOGITS = RNG.standard_normal((ROWS, CLASSES)).astype(np.float32)
LABELS = RNG.integers(-1, CLASSES, ROWS).astype(np.int32)  # -1: a row without a target


def softmax(logits, grad, probs):
    loss = m.x_cnn_softmax_xent(addr(logits), addr(LABELS), addr(grad), addr(probs), [ROWS, CLASSES])
    return np.float32(loss)


def softmax_apart():
    grad, probs = np.empty_like(LOGITS), np.empty_like(LOGITS)
    loss = softmax(LOGITS.copy(), grad, probs)
    return grad, probs, loss


def softmax_case(over):
    grad, probs, loss = softmax_apart()

    def run():
        z = LOGITS.copy()
        g, p = np.empty_like(z), np.empty_like(z)
        if over == "grad":
            g = z
        elif over == "probs":
            p = z
        elif over == "both":
            g = p = z
        else:  # one row and one value on: row r's gradient lands on row r + 1's logits
            z, g = placed(z, z.shape, offset=(CLASSES + 1) * 4)
        loss = softmax(z, g, p)
        return raw(g, p, loss)
    # Finite rows read all their logits before the row's first store; the gradient is stored
    # after the probabilities, value by value.
    want = raw(grad, grad, loss) if over == "both" else raw(grad, probs, loss)
    return run, want if over != "shifted" else None, over != "shifted"


POOL_N, POOL_C, POOL_HW = 4, 16, 16
POOL = [POOL_N, POOL_C, POOL_HW, POOL_HW, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0]  # 3 × 3, stride 1, pad 1
POOL_X = RNG.standard_normal((POOL_N, POOL_C, POOL_HW, POOL_HW)).astype(np.float32)


def maxpool_in_place(x):
    """Max pooling of each plane laid over the plane itself, windows in order: each window
    reads the plane as the windows before it left it (the first largest value wins)."""
    buf = x.reshape(-1, POOL_HW, POOL_HW).copy()
    idx = np.empty(buf.shape, np.int32)
    for oh in range(POOL_HW):
        for ow in range(POOL_HW):
            best = np.zeros(buf.shape[0], np.float32)
            at = np.full(buf.shape[0], -1, np.int64)
            for kh in range(3):
                for kw in range(3):
                    r, c = oh - 1 + kh, ow - 1 + kw
                    if 0 <= r < POOL_HW and 0 <= c < POOL_HW:
                        v = buf[:, r, c]
                        take = (at == -1) | (best < v)
                        best, at = np.where(take, v, best), np.where(take, r * POOL_HW + c, at)
            buf[:, oh, ow], idx[:, oh, ow] = best, at
    return buf.reshape(x.shape), idx.reshape(x.shape)


def maxpool_forward_case():
    def run():
        x, idx = POOL_X.copy(), np.empty(POOL_X.shape, np.int32)
        m.x_cnn_maxpool2d_forward(addr(x), addr(x), addr(idx), POOL)
        return raw(x, idx)
    return run, raw(*maxpool_in_place(POOL_X)), True


def maxpool_backward_case():
    y, idx = np.empty_like(POOL_X), np.empty(POOL_X.shape, np.int32)
    m.x_cnn_maxpool2d_forward(addr(POOL_X), addr(y), addr(idx), POOL)
    dy = RNG.standard_normal(POOL_X.shape).astype(np.float32)

    def run():
        d = dy.copy()
        m.x_cnn_maxpool2d_backward(addr(d), addr(idx), addr(d), POOL)
        return raw(d)
    return run, None, True


LIN_ROWS, LIN_F = 512, 128
LIN_X = RNG.standard_normal((LIN_ROWS, LIN_F)).astype(np.float32)
LIN_W = (0.1 * RNG.standard_normal((LIN_F, LIN_F))).astype(np.float32)
LIN_B = RNG.standard_normal(LIN_F).astype(np.float32)


def flushed(v):
    """v (float32) with subnormals flushed to zero of their sign."""
    v = np.asarray(v, np.float32).copy()
    u = v.view(np.uint32)
    u[(u & 0x7F800000) == 0] &= 0x80000000
    return v


def bias_in_order(product, arena, y_at, b_at, count, out):
    """The bias step in element order over the float32 words of `arena`: y[i] (word y_at + i) =
    flush(product[i] + flush(bias word b_at + i mod out)), each bias word read as the stores
    before it left it; a NaN stored as 0x7FC00000. `product` is the flushed product."""
    for i in range(count):
        v = flushed(np.float32(product[i]) + flushed(arena[b_at + i % out]))
        arena[y_at + i] = v if not np.isnan(v) else np.uint32(0x7FC00000).view(np.float32)


def product_of(x, w, rows, fin, fout):
    """The flushed product x·Wᵀ as the dense forward forms it: the forward with a bias of -0.0,
    which adds nothing to any value, zeros of both signs included."""
    y = np.empty(rows * fout, np.float32)
    m.x_cnn_linear_forward(addr(x), addr(w), addr(np.full(fout, -0.0, np.float32)), addr(y), [rows, fin, fout])
    return y


def linear_case(over):
    y = np.empty((LIN_ROWS, LIN_F), np.float32)
    m.x_cnn_linear_forward(addr(LIN_X), addr(LIN_W), addr(LIN_B), addr(y), [LIN_ROWS, LIN_F, LIN_F])
    if over == "b":
        # The bias 1021 values into y: the elements from 1149 on read the bias words that
        # elements 1021 .. 1148 have stored.
        arena = np.zeros(LIN_ROWS * LIN_F, np.float32)
        arena[1021:1021 + LIN_F] = LIN_B
        bias_in_order(product_of(LIN_X, LIN_W, LIN_ROWS, LIN_F, LIN_F), arena, 0, 1021, y.size, LIN_F)
        assert not np.array_equal(bits(arena), bits(y))  # the fixture shows the order
        y = arena

    def run():
        x, w, b = LIN_X.copy(), LIN_W.copy(), LIN_B.copy()
        if over == "x":
            out = x
        elif over == "x + 7":
            x, out = placed(x, x.shape, offset=7 * 4)
        elif over == "w":
            w, out = placed(w, y.shape)
        else:  # the bias 1021 values into y
            out, b = placed(np.empty_like(y), b.shape, offset=1021 * 4)
            b[...] = LIN_B
        m.x_cnn_linear_forward(addr(x), addr(w), addr(b), addr(out), [LIN_ROWS, LIN_F, LIN_F])
        return raw(out)
    # Only y over the bias puts the bias step, alone, in element order.
    return run, raw(y), over != "b"


S = 128


def gemm_apart(A, B, rows, op):
    C = np.empty((rows, S), np.float32)
    m.x_cnn_gemm(addr(A), addr(B), addr(C), [rows, S, S, op])
    return C


def gemm_case(over, rows=S, op=0):
    A = RNG.standard_normal((rows, S)).astype(np.float32)
    B = RNG.standard_normal((S, S)).astype(np.float32)
    want = gemm_apart(A, B, rows, op)

    def run():
        a, b = A.copy(), B.copy()
        if over == "A":
            a, c = placed(a, want.shape)
        elif over == "A + 1021":
            a, c = placed(a, want.shape, offset=1021 * 4)
        elif over == "B":
            b, c = placed(b, want.shape)
        else:  # B 5 values into C
            c, b = placed(np.empty(want.shape, np.float32), b.shape, offset=5 * 4)
            b[...] = B
        m.x_cnn_gemm(addr(a), addr(b), addr(c), [rows, S, S, op])
        return raw(c)
    # From five rows on the engine reads A and B in full first: the apart product.
    return run, raw(want), rows >= 5


CASES = {
    "softmax, grad exactly over the logits": lambda: softmax_case("grad"),
    "softmax, probabilities exactly over the logits": lambda: softmax_case("probs"),
    "softmax, both exactly over the logits": lambda: softmax_case("both"),
    "softmax, grad one row and one value into the logits": lambda: softmax_case("shifted"),
    "max pool 3 x 3, y exactly over x": maxpool_forward_case,
    "max pool backward 3 x 3, dx exactly over dy": maxpool_backward_case,
    "linear, y over x": lambda: linear_case("x"),
    "linear, y 7 values into x": lambda: linear_case("x + 7"),
    "linear, y over W": lambda: linear_case("w"),
    "linear, b 1021 values into y": lambda: linear_case("b"),
    "gemm 128 rows, C over A": lambda: gemm_case("A"),
    "gemm 128 rows, C 1021 values into A, op 1": lambda: gemm_case("A + 1021", op=1),
    "gemm 128 rows, C over B, op 2": lambda: gemm_case("B", op=2),
    "gemm 128 rows, B inside C": lambda: gemm_case("B inside"),
}


@pytest.mark.parametrize("name", CASES)
def test_placement_bits_and_workers(monkeypatch, name):
    run, want, keeps = CASES[name]()
    got = {}
    for t in THREADS:
        set_threads(monkeypatch, t)
        got[t], tasks, scopes = counted(run)
        if keeps:
            assert scopes == 0, f"{name} entered the one-worker scope at {t} workers"
            if t == "3":
                assert tasks > 1, f"{name} ran {tasks} pool task(s) at 3 workers"
        else:
            assert scopes == 1, f"{name} at {t} workers"
    assert got["3"] == got["1"] and got[None] == got["1"], name
    if want is not None:
        assert got["1"] == want, name


# ---- Inputs the dense forward and the loss read as they store --------------------------------------

# (x, b, y, W) byte offsets in one arena, rows, in, out: y two bias words into b, so y[2] reads
# the bias word that y[0] has stored; y far past b, nothing meets.
DENSE_ARENAS = {"y over b": ((288, 680, 688, 768), 5, 18, 4), "apart": ((0, 400, 480, 600), 5, 18, 4)}


@pytest.mark.parametrize("name", DENSE_ARENAS)
def test_dense_forward_reads_the_bias_as_it_stores(monkeypatch, name):
    (x_at, b_at, y_at, w_at), rows, fin, fout = DENSE_ARENAS[name]
    rng = np.random.default_rng(28)
    start = rng.standard_normal(1056 // 4).astype(np.float32)
    x, w = (start[at // 4:at // 4 + n].copy() for at, n in ((x_at, rows * fin), (w_at, fout * fin)))
    want = start.copy()
    bias_in_order(product_of(x, w, rows, fin, fout), want, y_at // 4, b_at // 4, rows * fout, fout)
    got = {}
    for t in THREADS:
        set_threads(monkeypatch, t)
        arena = start.copy()
        base = addr(arena)
        m.x_cnn_linear_forward(base + x_at, base + w_at, base + b_at, base + y_at, [rows, fin, fout])
        got[t] = bits(arena).tobytes()
    assert got["1"] == got["3"] == got[None] == bits(want).tobytes()


def test_loss_reads_each_label_as_its_row_starts(monkeypatch):
    # Logits [100, 0] give probabilities [1, +0]: row 0 (class 0) stores a zero gradient over the
    # labels of rows 1 and 2, and row 1 stores zeros over the label of row 3: every row then has
    # class 0 and the loss is 0, where labels copied first give (3 x 100) / 4.
    for labels, text in (([0, 1, 1, 1], None),
                         # row 0 (class 1) stores (1 - 0) / 4 over label 1: no class index, refused there
                         ([1, 0, 0, 0], "x_cnn softmax: a label is not a class index")):
        for t in THREADS:
            set_threads(monkeypatch, t)
            logits = np.tile(np.array([100, 0], np.float32), (4, 1))
            y, grad = placed(np.array(labels, np.int32), (4, 2), offset=4)
            probs = np.empty((4, 2), np.float32)
            args = (addr(logits), addr(y), addr(grad), addr(probs), [4, 2])
            if text is None:
                assert m.x_cnn_softmax_xent(*args) == 0.0
                assert y.tolist() == [0, 0, 0, 0]
            else:
                with pytest.raises(Exception, match=f"^{text}$"):
                    m.x_cnn_softmax_xent(*args)
                assert y[1] == np.float32(0.25).view(np.int32)


# ---- x_cnn_gemm: C over A and over B, at one task and at several ---------------------------------

# The small-m path (four rows and fewer) copies A first, so C over A is the apart product;
# it reads B in place while it stores C, so C over B runs under the scope and gives the bits
# of one worker. The packed engine (five rows on) reads both first.
GEMM_SIZES = [(4, 4096, 256), (5, 1024, 1024), (160, 160, 160)]


@pytest.mark.parametrize("over", ["A", "A + 3", "B", "B + 1021"])
@pytest.mark.parametrize("mnk", GEMM_SIZES, ids=[f"{a}x{b}x{c}" for a, b, c in GEMM_SIZES])
@pytest.mark.parametrize("op", [0, 1, 2])
def test_gemm_c_over_an_operand(monkeypatch, op, mnk, over):
    rows, n, k = mnk
    rng = np.random.default_rng(rows + n + op)
    A = rng.standard_normal(rows * k).astype(np.float32)
    B = rng.standard_normal(k * n).astype(np.float32)
    dims = [rows, n, k, op]
    want = np.empty(rows * n, np.float32)
    m.x_cnn_gemm(addr(A), addr(B), addr(want), dims)
    offset = 3 if over == "A + 3" else 1021 if over == "B + 1021" else 0

    def run():
        a, b = A.copy(), B.copy()
        if over.startswith("A"):
            a, c = placed(a, want.shape, offset=offset * 4)
        else:
            b, c = placed(b, want.shape, offset=offset * 4)
        m.x_cnn_gemm(addr(a), addr(b), addr(c), dims)
        return bits(c).tobytes()
    got = {}
    for t in THREADS:
        set_threads(monkeypatch, t)
        got[t] = run()
    assert got["3"] == got["1"] and got[None] == got["1"]
    if rows >= 5 or over.startswith("A"):
        assert got["1"] == bits(want).tobytes()
