"""deruzo_convnet: module entry, readers, GEMM, element-wise kernels, dense layer and loss."""
import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import QNAN, THREADS, addr, bits, fd_grad, flush32, refused, set_threads

TABLE = [
    "x_cnn_host_numeric_mode", "x_cnn_host_vendor", "x_cnn_host_column", "x_cnn_csr_build", "x_cnn_gcn_loops",
    "x_cnn_host_sabotage", "x_cnn_gemm", "x_cnn_conv2d_forward", "x_cnn_conv2d_backward", "x_cnn_conv_shape",
    "x_cnn_conv_block_forward", "x_cnn_conv_block_backward", "x_cnn_pool_shape", "x_cnn_maxpool2d_forward",
    "x_cnn_maxpool2d_backward", "x_cnn_avgpool2d_forward", "x_cnn_avgpool2d_backward", "x_cnn_relu_forward",
    "x_cnn_relu_backward", "x_cnn_add", "x_cnn_linear_forward", "x_cnn_linear_backward", "x_cnn_softmax_xent",
    "x_cnn_sgd", "x_cnn_adam", "x_cnn_batchnorm_forward", "x_cnn_batchnorm_backward", "x_cnn_bounded_im2col",
    "x_cnn_dropout2d", "x_cnn_mul", "x_cnn_spmm", "x_cnn_gcn_norm", "x_cnn_pad2d_forward", "x_cnn_pad2d_backward",
    "x_cnn_adaptive_pool", "x_cnn_graph_op", "x_cnn_numeric_mode", "x_cnn_vendor", "x_cnn_res_alloc",
    "x_cnn_res_free", "x_cnn_res_upload", "x_cnn_res_download", "x_cnn_res_argmax", "x_cnn_conv_block_forward_r",
    "x_cnn_conv_block_backward_r", "x_cnn_res_gather", "x_cnn_linear_forward_r", "x_cnn_linear_backward_r",
    "x_cnn_softmax_xent_r", "x_cnn_sgd_r", "x_cnn_adam_r", "x_cnn_fit_epoch_r", "x_cnn_idn2_flags",
    "x_cnn_neural_tape_budget_bytes", "x_cnn_numerical_profile", "x_cnn_epoch_rows", "x_cnn_adam_hyper_d",
    "x_cnn_fit_epoch_d",
]
NAMES = TABLE
PROFILE = ("deruzo.x_cnn.identical.v1;gemm=deruzo.identical.gemm.fp32.v1;bn-block=1;norm-ni17=0;gap-block=1;"
           "graph-ni57=0;loss-device=1;loss-leaf=32")


# ---- Module entry --------------------------------------------------------------------------------

def test_names_in_registration_order():
    assert [n for n in vars(m) if n.startswith("x_cnn")] == NAMES


@pytest.mark.parametrize("name,value", [
    ("x_cnn_host_numeric_mode", 1), ("x_cnn_numeric_mode", 1), ("x_cnn_host_vendor", "cpu"),
    ("x_cnn_vendor", "cpu"), ("x_cnn_host_column", "cpu"), ("x_cnn_host_sabotage", False),
    ("x_cnn_idn2_flags", 7), ("x_cnn_neural_tape_budget_bytes", -1), ("x_cnn_numerical_profile", PROFILE),
    ("x_cnn_bounded_im2col", 0),
])
def test_probes(name, value):
    got = getattr(m, name)()
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("fn,args,text", [
    (m.x_cnn_vendor, (1,), "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"),
    (m.x_cnn_conv_shape, (1, 2), "TypeError: <dizu function>() takes 1 positional argument but 2 were given"),
    (m.x_cnn_gemm, (1, 2, 3), "TypeError: <dizu function>() missing 1 required positional argument"),
    (m.x_cnn_conv_block_backward, (1,), "TypeError: <dizu function>() missing 7 required positional arguments"),
    (m.x_cnn_bounded_im2col, (0,), "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"),
])
def test_arity_texts(fn, args, text):
    refused(text, fn, *args)


def test_keywords_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        m.x_cnn_relu_forward(x=1, y=2, count=[1])


@pytest.mark.parametrize("first,second", [
    ("x_cnn_linear_forward", "x_cnn_linear_forward_r"), ("x_cnn_linear_backward", "x_cnn_linear_backward_r"),
    ("x_cnn_softmax_xent", "x_cnn_softmax_xent_r"), ("x_cnn_sgd", "x_cnn_sgd_r"), ("x_cnn_adam", "x_cnn_adam_r"),
])
def test_second_names_are_the_same_function(first, second):
    a, b = getattr(m, first), getattr(m, second)
    for args in [(0, 0, 0, 0, 0, 0, [2, 0, 4]), (0, 0, 0, 0, [2, 3]), (0, 0, 0, [0], [0.1] * 10)]:
        ea = eb = None
        try:
            a(*args)
        except Exception as e:  # noqa: BLE001 - the texts are compared
            ea = str(e)
        try:
            b(*args)
        except Exception as e:  # noqa: BLE001
            eb = str(e)
        assert ea == eb and ea is not None


# ---- Readers -------------------------------------------------------------------------------------

def test_address_readers():
    x = np.array([-1.0, 2.0], np.float32)
    y = np.zeros(2, np.float32)
    refused("x_cnn: null float32 buffer address", m.x_cnn_relu_forward, 0, addr(y), [2])
    refused("x_cnn: null float32 buffer address", m.x_cnn_relu_forward, addr(x), False, [2])
    # int() of a float truncates toward zero.
    assert m.x_cnn_relu_forward(float(addr(x)) + 0.9, addr(y), [2]) == 2
    assert y.tolist() == [0.0, 2.0]


class _Shifted(list):
    """A list whose items read one more than they hold."""

    def __getitem__(self, i):
        return super().__getitem__(i) + 1


class _Two(int):
    """An int whose int() is 2."""

    def __int__(self):
        return 2


# A list or an int of a subclass is read through its own subscript and int(), any mapping by
# subscript with 0, a plain tuple as any sequence.
@pytest.mark.parametrize("count,result", [([0], "x_cnn: a positive element count is required"),
                                          ([-3], "x_cnn: a positive element count is required"),
                                          ([], "list index out of range"), ((2, 99), 2),
                                          (_Shifted([1]), 2), ({0: 2}, 2), ((), "tuple index out of range"),
                                          ((2,), 2), ([_Two(5)], 2)])
def test_count_reader(count, result):
    x = np.array([1.0, -1.0], np.float32)
    y = np.full(2, 7.0, np.float32)
    if isinstance(result, str):
        refused(result, m.x_cnn_relu_forward, addr(x), addr(y), count)
        assert y.tolist() == [7.0, 7.0]
    else:
        assert m.x_cnn_relu_forward(addr(x), addr(y), count) == result
        assert y.tolist() == [1.0, 0.0]


def test_address_reader_converts_an_int_subclass_by_its_int():
    x = np.array([1.0, -1.0], np.float32)
    y = np.full(2, 7.0, np.float32)

    class At(int):
        def __int__(self):
            return addr(x)

    assert m.x_cnn_relu_forward(At(1), addr(y), [2]) == 2
    assert y.tolist() == [1.0, 0.0]


def test_int_list_reader_takes_any_sequence():
    assert m.x_cnn_conv_shape((1, 1, 5.0, 5, 1, 3, 3, 1, True, 0, 0, 1, 1, -7, -7, 0)) == (3, 3)
    refused("list index out of range", m.x_cnn_linear_forward, 1, 1, 1, 1, [2, 3])
    refused("x_cnn linear: positive rows, in and out features required", m.x_cnn_linear_forward, 1, 1, 1, 1,
            [2, 0, 4])


# ---- GEMM ----------------------------------------------------------------------------------------

def gemm64(A, B, op):
    A, B = A.astype(np.float64), B.astype(np.float64)
    if op == 0:
        return A @ B
    return A @ B.T if op == 1 else A.T @ B


@pytest.mark.parametrize("op", [0, 1, 2])
@pytest.mark.parametrize("mnk", [(1, 1, 1), (7, 5, 129), (33, 70, 300), (3, 40, 2000)])
def test_gemm_against_float64(op, mnk):
    mm, n, k = mnk
    rng = np.random.default_rng(op * 100 + k)
    A = rng.standard_normal({0: (mm, k), 1: (mm, k), 2: (k, mm)}[op]).astype(np.float32)
    B = rng.standard_normal({0: (k, n), 1: (n, k), 2: (k, n)}[op]).astype(np.float32)
    C = np.full((mm, n), np.nan, np.float32)
    assert m.x_cnn_gemm(addr(A), addr(B), addr(C), [mm, n, k, op]) == mm * n
    ref = gemm64(A, B, op)
    scale = gemm64(np.abs(A), np.abs(B), op)
    assert np.all(np.abs(C - ref) <= 1e-5 * np.sqrt(k) * scale + 1e-30)


@pytest.mark.parametrize("dims", [[2, 2, 2, -1], [2, 2, 2, 3], [0, 2, 2, 0], [2, 0, 2, 0], [2, 2, 0, 0],
                                  [2, 2, 2, 2**64 - 1]])
def test_gemm_refusals_leave_c(dims):
    A = np.ones(4, np.float32)
    C = np.full(4, 5.0, np.float32)
    if dims[3] == 2**64 - 1:
        with pytest.raises(Exception):
            m.x_cnn_gemm(addr(A), addr(A), addr(C), dims)
    else:
        refused("x_cnn gemm: positive m, n, k and op in {0, 1, 2} required", m.x_cnn_gemm, addr(A), addr(A),
                addr(C), dims)
    assert np.all(C == 5.0)


def test_gemm_null_and_size_refusals():
    A = np.ones(4, np.float32)
    refused("x_cnn: null float32 buffer address", m.x_cnn_gemm, addr(A), 0, addr(A), [2, 2, 2, 0])
    refused("x_cnn gemm: size product overflows int64", m.x_cnn_gemm, addr(A), addr(A), addr(A),
            [2**40, 2**40, 1, 0])


def test_gemm_flushes_subnormal_operands_and_partials():
    A = np.array([[1e-40, 1.0]], np.float32)
    B = np.array([[1.0], [1e-39]], np.float32)
    C = np.full((1, 1), 9.0, np.float32)
    m.x_cnn_gemm(addr(A), addr(B), addr(C), [1, 1, 2, 0])
    assert bits(C)[0, 0] == 0


@pytest.mark.parametrize("t", THREADS)
def test_gemm_bits_do_not_depend_on_workers(monkeypatch, t):
    rng = np.random.default_rng(5)
    mm, n, k = 9, 300, 600  # work past 2^20
    A = rng.standard_normal((k, mm)).astype(np.float32)
    B = rng.standard_normal((k, n)).astype(np.float32)
    C = np.empty((mm, n), np.float32)
    set_threads(monkeypatch, "1")
    m.x_cnn_gemm(addr(A), addr(B), addr(C), [mm, n, k, 2])
    ref = C.copy()
    set_threads(monkeypatch, t)
    m.x_cnn_gemm(addr(A), addr(B), addr(C), [mm, n, k, 2])
    assert np.array_equal(bits(C), bits(ref))


# ---- Element-wise kernels ------------------------------------------------------------------------

SPECIAL = np.array([0.0, -0.0, 1e-40, -1e-40, 1.5, -2.5, np.inf, -np.inf, np.nan, 3e38, -3e38, 1e-20],
                   np.float32)


def pairs():
    a = np.repeat(SPECIAL, SPECIAL.size)
    b = np.tile(SPECIAL, SPECIAL.size)
    return a, b


def store_nan(v):
    v = v.copy()
    v[np.isnan(v)] = np.uint32(QNAN).view(np.float32)
    return v


def expected(kind, a, b):
    fa, fb = flush32(a), flush32(b)
    with np.errstate(all="ignore"):
        if kind == "relu_forward":
            return np.where(fa > 0, fa, np.float32(0.0)).astype(np.float32)
        if kind == "relu_backward":
            return np.where(fa > 0, fb, np.float32(0.0)).astype(np.float32)
        if kind == "add":
            return store_nan(flush32(fa + fb))
        return flush32(fa * fb)


@pytest.mark.parametrize("kind", ["relu_forward", "relu_backward", "add", "mul"])
def test_element_kernels_bit_for_bit(kind):
    a, b = pairs()
    out = np.full(a.size, 7.0, np.float32)
    fn = getattr(m, "x_cnn_" + kind)
    if kind == "relu_forward":
        assert fn(addr(a), addr(out), [a.size]) == a.size
    else:
        assert fn(addr(a), addr(b), addr(out), [a.size, 5]) == a.size
    want = expected(kind, a, b)
    if kind == "mul":
        # The NaN the processor produces is stored as it is: compare NaN-ness, then the rest bitwise.
        assert np.array_equal(np.isnan(out), np.isnan(want))
        ok = ~np.isnan(want)
        assert np.array_equal(bits(out)[ok], bits(want)[ok])
    elif kind == "relu_backward":
        nan = np.isnan(want)
        assert np.array_equal(np.isnan(out), nan)
        assert np.array_equal(bits(out)[~nan], bits(want)[~nan])
    else:
        assert np.array_equal(bits(out), bits(want))


def test_relu_and_add_run_in_place():
    x = np.array([-1.0, 2.0, np.nan, -0.0], np.float32)
    m.x_cnn_relu_forward(addr(x), addr(x), [4])
    assert bits(x).tolist() == [0, np.float32(2.0).view(np.uint32), 0, 0]
    a = np.array([1.0, np.inf], np.float32)
    b = np.array([2.0, -np.inf], np.float32)
    m.x_cnn_add(addr(a), addr(b), addr(a), [2])
    assert bits(a).tolist() == [np.float32(3.0).view(np.uint32), QNAN]


@pytest.mark.parametrize("kind", ["relu_backward", "add", "mul"])
@pytest.mark.parametrize("t", THREADS)
def test_element_kernels_workers(monkeypatch, kind, t):
    n = 70001
    rng = np.random.default_rng(1)
    a = rng.standard_normal(n).astype(np.float32)
    b = rng.standard_normal(n).astype(np.float32)
    out = np.empty(n, np.float32)
    set_threads(monkeypatch, t)
    getattr(m, "x_cnn_" + kind)(addr(a), addr(b), addr(out), [n])
    assert np.array_equal(bits(out), bits(expected(kind, a, b)))


# ---- Dense layer ---------------------------------------------------------------------------------

def test_linear_forward_and_backward():
    rng = np.random.default_rng(2)
    rows, fin, fout = 6, 5, 4
    x = rng.standard_normal((rows, fin)).astype(np.float32)
    W = rng.standard_normal((fout, fin)).astype(np.float32)
    b = rng.standard_normal(fout).astype(np.float32)
    y = np.empty((rows, fout), np.float32)
    assert m.x_cnn_linear_forward(addr(x), addr(W), addr(b), addr(y), [rows, fin, fout]) == rows * fout
    ref = x.astype(np.float64) @ W.T.astype(np.float64) + b
    assert np.allclose(y, ref, rtol=1e-5, atol=1e-5)
    dy = rng.standard_normal((rows, fout)).astype(np.float32)
    dx, dW, db = (np.empty_like(x), np.empty_like(W), np.empty_like(b))
    assert m.x_cnn_linear_backward_r(addr(x), addr(W), addr(dy), addr(dx), addr(dW), addr(db),
                                     [rows, fin, fout]) == rows
    G = dy.astype(np.float64)
    f = lambda X, Wt, B: float(np.sum((X @ Wt.T + B) * G))  # noqa: E731
    x64, W64, b64 = x.astype(np.float64), W.astype(np.float64), b.astype(np.float64)
    assert np.allclose(dx, fd_grad(lambda v: f(v, W64, b64), x64), rtol=1e-4, atol=1e-4)
    assert np.allclose(dW, fd_grad(lambda v: f(x64, v, b64), W64), rtol=1e-4, atol=1e-4)
    assert np.allclose(db, fd_grad(lambda v: f(x64, W64, v), b64), rtol=1e-4, atol=1e-4)


def test_linear_bias_nan_is_stored_quiet():
    x = np.ones((1, 1), np.float32)
    W = np.ones((2, 1), np.float32)
    b = np.array([np.float32(np.uint32(0xFFC00001).view(np.float32)), 1e-45], np.float32)
    y = np.empty(2, np.float32)
    m.x_cnn_linear_forward(addr(x), addr(W), addr(b), addr(y), [1, 1, 2])
    assert bits(y).tolist() == [QNAN, np.float32(1.0).view(np.uint32)]


# ---- Softmax cross-entropy -----------------------------------------------------------------------

def xent64(z, labels):
    z = z.astype(np.float64)
    mx = z.max(axis=1, keepdims=True)
    e = np.exp(z - mx)
    p = e / e.sum(axis=1, keepdims=True)
    rows = z.shape[0]
    loss = 0.0
    g = p.copy()
    for r, L in enumerate(labels):
        if L < 0:
            g[r] = 0
            continue
        loss -= np.log(p[r, L])
        g[r, L] -= 1
    return p, g / rows, loss / rows


def run_xent(z, labels, fn=m.x_cnn_softmax_xent):
    rows, classes = z.shape
    lab = np.asarray(labels, np.int32)
    grad = np.full_like(z, 9.0)
    probs = np.full_like(z, 9.0)
    loss = fn(addr(z), addr(lab), addr(grad), addr(probs), [rows, classes])
    return probs, grad, loss


@pytest.mark.parametrize("rows,classes", [(1, 3), (5, 10), (33, 4), (1100, 3)])
def test_softmax_against_float64(rows, classes):
    rng = np.random.default_rng(rows)
    z = (3 * rng.standard_normal((rows, classes))).astype(np.float32)
    labels = rng.integers(-1, classes, rows)
    probs, grad, loss = run_xent(z, labels)
    p, g, l = xent64(z, labels)
    assert type(loss) is float
    assert np.allclose(probs, p, rtol=1e-5, atol=1e-7)
    assert np.allclose(grad, g, rtol=1e-5, atol=1e-8)
    assert abs(loss - l) <= 1e-5 * max(1.0, abs(l))
    assert np.all(bits(grad[labels < 0]) == 0)


def test_softmax_gradient_is_the_loss_derivative():
    rng = np.random.default_rng(4)
    z = rng.standard_normal((4, 5)).astype(np.float32)
    labels = np.array([0, 4, -1, 2])
    _, grad, _ = run_xent(z, labels)
    fd = fd_grad(lambda v: xent64(v, labels)[2], z.astype(np.float64), eps=1e-5)
    assert np.allclose(grad, fd, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("row,label,probs,loss", [
    ([np.inf, 1.0, 2.0], 0, [1.0, 0.0, 0.0], 0.0),
    ([np.inf, 1.0, 2.0], 1, [1.0, 0.0, 0.0], np.inf),
    ([np.inf, 1.0, np.inf], 2, [0.5, 0.0, 0.5], 0.0),
    ([1.0, 1.0, 1.0, 1.0], 3, [0.25] * 4, None),
    ([0.0, -100.0], 0, [1.0, 0.0], 0.0),
])
def test_softmax_special_rows(row, label, probs, loss):
    z = np.array([row], np.float32)
    p, g, l = run_xent(z, [label])
    assert p[0].tolist() == probs
    if loss is None:
        assert l == np.float32(np.log(np.float32(4.0)))
    else:
        assert l == loss


def test_softmax_nan_row_and_one_by_one():
    p, g, l = run_xent(np.array([[np.nan, 1.0]], np.float32), [1])
    assert np.all(bits(p) == QNAN) and np.all(bits(g) == QNAN) and np.uint32(
        np.float32(l).view(np.uint32)) == QNAN
    p, g, l = run_xent(np.array([[3.0]], np.float32), [0])
    assert (p.tolist(), g.tolist(), l) == ([[1.0]], [[0.0]], 0.0)


@pytest.mark.parametrize("rows", [32, 33, 1057])
def test_softmax_mean_is_a_fan_in_32_tree(rows):
    rng = np.random.default_rng(rows)
    z = rng.standard_normal((rows, 3)).astype(np.float32)
    labels = rng.integers(0, 3, rows)
    _, _, loss = run_xent(z, labels)
    # Each row's own term: the mean over one row is the term itself.
    terms = [np.float32(run_xent(z[r:r + 1].copy(), labels[r:r + 1])[2]) for r in range(rows)]
    level = terms
    while len(level) > 32:
        nxt = []
        for i in range(0, len(level), 32):
            acc = np.float32(0.0)
            for v in level[i:i + 32]:
                acc = np.float32(acc + v)
            nxt.append(acc)
        level = nxt
    acc = np.float32(0.0)
    for v in level:
        acc = np.float32(acc + v)
    assert loss == float(np.float32(acc / np.float32(rows)))


@pytest.mark.parametrize("labels,text", [([0, 3], "x_cnn softmax: a label is not a class index"),
                                         ([0, 7], "x_cnn softmax: a label is not a class index")])
def test_softmax_refusals_write_nothing(labels, text):
    z = np.zeros((2, 3), np.float32)
    probs, grad = None, None
    lab = np.array(labels, np.int32)
    grad = np.full_like(z, 9.0)
    probs = np.full_like(z, 9.0)
    refused(text, m.x_cnn_softmax_xent, addr(z), addr(lab), addr(grad), addr(probs), [2, 3])
    refused("x_cnn softmax: positive rows and classes required", m.x_cnn_softmax_xent, addr(z), addr(lab),
            addr(grad), addr(probs), [0, 3])
    refused("x_cnn: null int32 buffer address", m.x_cnn_softmax_xent, addr(z), 0, addr(grad), addr(probs), [2, 3])
    assert np.all(grad == 9.0) and np.all(probs == 9.0)


@pytest.mark.parametrize("t", THREADS)
def test_softmax_workers(monkeypatch, t):
    rng = np.random.default_rng(8)
    z = rng.standard_normal((40000, 3)).astype(np.float32)
    labels = rng.integers(0, 3, 40000)
    set_threads(monkeypatch, "1")
    ref = run_xent(z, labels)
    set_threads(monkeypatch, t)
    got = run_xent(z, labels)
    assert np.array_equal(bits(got[0]), bits(ref[0])) and np.array_equal(bits(got[1]), bits(ref[1]))
    assert got[2] == ref[2]
