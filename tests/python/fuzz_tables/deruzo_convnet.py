"""Argument descriptions of deruzo_convnet for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_convnet"
EXCEPTIONS = ("Exception",)

# Layer sizes live in int32 records: values from 2^31 on are refused before any buffer is read.
LIM = 2**31 - 1
N, C, H, W, CO = (Size(s, cap=64, try_huge=True) for s in ("N", "C", "H", "W", "CO"))
OH, OW = Size("OH", cap=64, try_huge=True), Size("OW", cap=64, try_huge=True)
CONV_SIZES = {"N": 2, "C": 3, "H": 6, "W": 6, "CO": 4}
CONV_LIMITS = {s: LIM for s in CONV_SIZES}


def conv_seq():
    # 3×3 kernel, stride 1, padding 1: the output keeps H × W.
    return Seq((N, C, H, W, CO, Const(3), Const(3), Const(1), Const(1), Const(1), Const(1), Const(1), Const(1),
                Const(0), Const(0), Code((1, 0)), Code((0, 1))))


def pool_seq(channels):
    # 2×2 windows, stride 2: the output is (H // 2) × (W // 2).
    return Seq((N, channels, H, W, Const(2), Const(2), Const(2), Const(2), Const(0), Const(0), Const(1), Const(1),
                Const(0), Const(0), Code((0, 1)), Code((0, 1)), Code((0, 1)), Code((0, 3))))


X = Addr("f32", "N*C*H*W")
WT = Addr("f32", "CO*C*9")
B = Addr("f32", "CO")
Z = "N*CO*H*W"
P = "N*CO*(H//2)*(W//2)"
COLS = "N*H*W*C*9"
PROBES = ("x_cnn_host_numeric_mode", "x_cnn_host_vendor", "x_cnn_host_column", "x_cnn_host_sabotage",
          "x_cnn_bounded_im2col", "x_cnn_numeric_mode", "x_cnn_vendor", "x_cnn_idn2_flags",
          "x_cnn_neural_tape_budget_bytes", "x_cnn_numerical_profile")
LIN = Seq((Size("rows", cap=256, try_huge=True), Size("fin", cap=256, try_huge=True),
           Size("fout", cap=256, try_huge=True)))
LIN_SIZES = {"rows": 5, "fin": 4, "fout": 3}


def element(name, n_in):
    addrs = [Addr("f32", "n") for _ in range(n_in)] + [Addr("f32", "n", out=True)]
    return Entry(name, addrs + [Seq((Size("n", cap=1 << 16, try_huge=True),))], {"n": 100})


def linear(name):
    return Entry(name, [Addr("f32", "rows*fin"), Addr("f32", "fout*fin"), Addr("f32", "fout"),
                        Addr("f32", "rows*fout", out=True), LIN], LIN_SIZES)


def linear_backward(name):
    return Entry(name, [Addr("f32", "rows*fin"), Addr("f32", "fout*fin"), Addr("f32", "rows*fout"),
                        Addr("f32", "rows*fin", out=True), Addr("f32", "fout*fin", out=True),
                        Addr("f32", "fout", out=True), LIN], LIN_SIZES)


def softmax(name):
    rc = Seq((Size("rows", cap=4096, try_huge=True), Size("classes", cap=256, try_huge=True)))
    return Entry(name, [Addr("f32", "rows*classes"), Addr("i32", "rows", fill="index:classes"),
                        Addr("f32", "rows*classes", out=True), Addr("f32", "rows*classes", out=True), rc],
                 {"rows": 7, "classes": 4})


def block_forward(name, saved):
    # An empty pool list turns pooling off and the output takes the convolution's shape.
    args = [X, WT, B, Addr("f32", Z, out=True), Addr("i32", P, out=True), conv_seq(), pool_seq(CO)]
    if saved:
        args.append(Seq((Addr("f32", COLS, out=True, nullable=True), Addr("f32", Z, out=True, nullable=True))))
    return Entry(name, args, dict(CONV_SIZES), limits=CONV_LIMITS, exact_counts=False)


def block_backward(name):
    outs = Seq((Addr("f32", "N*C*H*W", out=True, nullable=True), Addr("f32", "CO*C*9", out=True),
                Addr("f32", "CO", out=True), Addr("f32", COLS, nullable=True), Addr("f32", Z, nullable=True)))
    return Entry(name, [X, WT, B, Addr("f32", Z), Addr("i32", P, fill="index:4"), outs, conv_seq(), pool_seq(CO)],
                 dict(CONV_SIZES), limits=CONV_LIMITS, exact_counts=False)


POOL_SIZES = {"N": 2, "CO": 3, "H": 6, "W": 8}
POOL_LIMITS = {s: LIM for s in POOL_SIZES}
PX = Addr("f32", "N*CO*H*W")

_KEEP = []  # buffers the built descriptions point at stay alive in the child


# The epoch's sizes: rows of data, the minibatch and the side of the square one-channel images.
# No Size describes them, so the fuzzer never mutates them: the spec's buffers are made for them.
EPOCH_SIZES = {"rows": 10, "batch": 4, "side": 8}
EPOCH_STEPS = "((rows-1)//batch+1)"


def _epoch_spec(mod, sizes):
    """A one-block network (1 -> 4 channels, side × side pooled to side/2 × side/2) with a
    4·(side/2)² -> 3 head, its data (`rows` rows, labels in 0..2), working buffers for a step of
    `batch` rows and Adam states; at the table's sizes 8 × 8 images, a 64 -> 3 head, 10 rows."""
    rows, batch, side = (sizes.get(k, v) for k, v in EPOCH_SIZES.items())
    half, width = side // 2, side * side
    feat = 4 * half * half
    rng = np.random.default_rng(0)

    def buf(*shape, dtype=np.float32):
        a = (0.3 * rng.standard_normal(shape)).astype(dtype) if dtype == np.float32 else np.zeros(shape, dtype)
        _KEEP.append(a)
        return a.ctypes.data

    w, b, W, hb = buf(4, 1, 3, 3), buf(4), buf(3, feat), buf(3)
    params = [w, b, W, hb]
    sizes_ = [36, 4, 3 * feat, 3]
    grads = [buf(n) for n in sizes_]
    states = [buf(2 * n) for n in sizes_]
    labels = np.arange(rows, dtype=np.int32) % 3
    _KEEP.append(labels)
    block = [w, b, grads[0], grads[1], buf(batch, 4, half, half), buf(batch, 4, half, half, dtype=np.int32),
             buf(batch, 4, half, half), buf(batch * width, 9), buf(batch, 4, side, side)]
    plan = lambda n: [[[n, 1, side, side, 4, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1],  # noqa: E731
                       [n, 4, side, side, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]]]
    last = rows - (rows - 1) // batch * batch
    return {"blocks": [block], "head": [W, hb, grads[2], grads[3]],
            "a": [buf(batch, width), buf(batch, dtype=np.int32), buf(batch, 3), buf(batch, 3), buf(batch, 3)],
            "data": [buf(rows, width), labels.ctypes.data, width], "dims": [feat, 3],
            "opt": [params, grads, states, sizes_], "plan_full": plan(batch), "plan_last": plan(last)}


def _epoch_size(name):
    """The epoch's size `name` as its parameter list passes it (made from the sizes, never mutated)."""
    return Built(lambda mod, sizes: sizes.get(name, EPOCH_SIZES[name]))


def _resident(mod, sizes):
    return mod.x_cnn_res_alloc(sizes.get("n", 4))


ADAM_ROW = Seq(tuple(Float(v) for v in (0.01, 0.1, 0.999, 0.001, 1e-8, 0.03, 0.01, 1.0, 0.9999)))
SGD_ROW = Seq((Float(0.1), Float(0.9), Float(0.0), Float(0.5), Float(0.0), Float(1.0)))
ADAM_FP = Seq(tuple(Float(v) for v in (0.001, 0.9, 0.999, 1e-8, 0.01, 1.0)))
# A permutation of the first ten data rows, repeated where the epoch has more rows.
ORDER = Addr("i32", "rows", fill="values:3,7,0,9,1,4,8,2,6,5")
RN = Size("n", cap=1 << 16)

BN_DIMS = Seq((Size("N", cap=64, try_huge=True), Size("C", cap=64, try_huge=True), Size("HW", cap=256, try_huge=True),
               Code((1, 0))))
BN_SIZES = {"N": 3, "C": 2, "HW": 5}
BN_LIMITS = {s: 2**31 - 1 for s in BN_SIZES}
# A 4-node ring with one duplicate edge: offsets, columns, rows (checked by the entries).
GRAPH_CSR = "values:0,2,3,4,5,1,1,2,3,0,0,0,1,2,3"
GRAPH_SIZES = {"n": 4, "F": 3, "nnz": 5}
GRAPH_LIMITS = {"n": 2**31 - 1, "F": 2**31 - 1, "nnz": 2**31 - 1}


def _ring_csr(mod, sizes):
    """The packed CSR (offsets, columns, rows) of a ring of n nodes with nnz edges, edge r -> r + 1
    (mod n) repeated: row r holds nnz // n of them, one more for the first nnz % n rows. At n = 4,
    nnz = 5 it is GRAPH_CSR; any n and nnz give a valid CSR (a fixed fill cannot)."""
    n, nnz = max(sizes["n"], 1), max(sizes["nnz"], 0)
    per = np.array([nnz // n + (r < nnz % n) for r in range(n)], np.int64)
    rows = np.repeat(np.arange(n), per)
    packed = np.concatenate([[0], np.cumsum(per), (rows + 1) % n, rows]).astype(np.int32)
    _KEEP.append(packed)
    return packed.ctypes.data


# Pads 1 + 2 rows and 2 + 1 columns: the output is (H + 3) × (W + 3).
PAD_PRM = Seq((Size("N", cap=64, try_huge=True), Size("C", cap=64, try_huge=True), Size("H", cap=64, try_huge=True),
               Size("W", cap=64, try_huge=True), Const(1), Const(2), Const(2), Const(1), Code((0, 1, 2, 3, 4, -1))))
PAD_SIZES = {"N": 2, "C": 3, "H": 4, "W": 5}
PAD_LIMITS = {s: 2**31 - 1 for s in PAD_SIZES}

ENTRIES = [Entry(name, []) for name in PROBES] + [
    Entry("x_cnn_gemm", [Addr("f32", "M*K"), Addr("f32", "K*NN"), Addr("f32", "M*NN", out=True),
                         Seq((Size("M", cap=256, try_huge=True), Size("NN", cap=256, try_huge=True),
                              Size("K", cap=256, try_huge=True), Code((0, 1, 2, 3, -1))))],
          {"M": 5, "NN": 6, "K": 7}),
    element("x_cnn_relu_forward", 1), element("x_cnn_relu_backward", 2), element("x_cnn_add", 2),
    element("x_cnn_mul", 2),
    linear("x_cnn_linear_forward"), linear("x_cnn_linear_forward_r"),
    linear_backward("x_cnn_linear_backward"), linear_backward("x_cnn_linear_backward_r"),
    softmax("x_cnn_softmax_xent"), softmax("x_cnn_softmax_xent_r"),
    Entry("x_cnn_conv2d_forward", [X, WT, B, Addr("f32", Z, out=True), conv_seq()], dict(CONV_SIZES),
          limits=CONV_LIMITS),
    Entry("x_cnn_conv2d_backward", [X, WT, Addr("f32", Z), Addr("f32", "N*C*H*W", out=True),
                                    Addr("f32", "CO*C*9", out=True), Addr("f32", "CO", out=True), conv_seq()],
          dict(CONV_SIZES), limits=CONV_LIMITS),
    Entry("x_cnn_conv_shape", [conv_seq()], dict(CONV_SIZES)),
    Entry("x_cnn_pool_shape", [pool_seq(CO)], dict(POOL_SIZES)),
    block_forward("x_cnn_conv_block_forward", False), block_forward("x_cnn_conv_block_forward_r", True),
    block_backward("x_cnn_conv_block_backward"), block_backward("x_cnn_conv_block_backward_r"),
    Entry("x_cnn_maxpool2d_forward", [PX, Addr("f32", P, out=True), Addr("i32", P, out=True), pool_seq(CO)],
          dict(POOL_SIZES), limits=POOL_LIMITS),
    Entry("x_cnn_maxpool2d_backward", [Addr("f32", P), Addr("i32", P, fill="index:4"),
                                       Addr("f32", "N*CO*H*W", out=True), pool_seq(CO)],
          dict(POOL_SIZES), limits=POOL_LIMITS),
    Entry("x_cnn_avgpool2d_forward", [PX, Addr("f32", P, out=True), pool_seq(CO)], dict(POOL_SIZES),
          limits=POOL_LIMITS),
    Entry("x_cnn_avgpool2d_backward", [Addr("f32", P), Addr("f32", "N*CO*H*W", out=True), pool_seq(CO)],
          dict(POOL_SIZES), limits=POOL_LIMITS),
    Entry("x_cnn_adaptive_pool", [Addr("f32", "max(N*CO*H*W, N*CO*OH*OW)"),
                                  Addr("f32", "max(N*CO*H*W, N*CO*OH*OW)", out=True),
                                  Addr("i32", "N*CO*OH*OW", fill="index:4"),
                                  Seq((N, CO, H, W, OH, OW, Code((0, 1, 2, 3, 4, -1))))],
          {"N": 2, "CO": 3, "H": 7, "W": 5, "OH": 3, "OW": 2},
          limits={s: LIM for s in ("N", "CO", "H", "W", "OH", "OW")}, exact_counts=False),
    Entry("x_cnn_sgd", [Addr("f32", "n", out=True), Addr("f32", "n"), Addr("f32", "n", out=True),
                        Seq((Size("n", cap=1 << 16, try_huge=True),)), SGD_ROW], {"n": 50}),
    Entry("x_cnn_sgd_r", [Addr("f32", "n", out=True), Addr("f32", "n"), Addr("f32", "n", out=True),
                          Seq((Size("n", cap=1 << 16, try_huge=True),)), SGD_ROW], {"n": 50}),
    Entry("x_cnn_adam", [Addr("f32", "n", out=True), Addr("f32", "n"), Addr("f32", "2*n", out=True),
                         Seq((Size("n", cap=1 << 16, try_huge=True),)), ADAM_ROW], {"n": 50}),
    Entry("x_cnn_adam_r", [Addr("f32", "n", out=True), Addr("f32", "n"), Addr("f32", "2*n", out=True),
                           Seq((Size("n", cap=1 << 16, try_huge=True),)), ADAM_ROW], {"n": 50}),
    Entry("x_cnn_res_alloc", [RN], {"n": 16}),
    Entry("x_cnn_res_free", [Built(_resident)], {"n": 4}),
    Entry("x_cnn_res_upload", [Built(_resident, count="n"), Addr("f32", "n"), RN], {"n": 16}),
    Entry("x_cnn_res_download", [Built(_resident, count="n"), Addr("f32", "n", out=True), RN], {"n": 16}),
    Entry("x_cnn_res_argmax", [Addr("f32", "rows*cols"), Addr("i32", "rows", out=True),
                               Seq((Size("rows", cap=4096, try_huge=True), Size("cols", cap=256, try_huge=True)))],
          {"rows": 6, "cols": 5}),
    Entry("x_cnn_res_gather", [Addr("f32", "n*row", out=True), Addr("f32", "srows*row"),
                               Addr("i32", "n", fill="values:3,0,2,1,4"),
                               Seq((Size("n", cap=4096, try_huge=True), Size("row", cap=256, try_huge=True)))],
          {"n": 5, "row": 3, "srows": 5}),
    Entry("x_cnn_epoch_rows", [Addr("i32", "n", out=True),
                               Seq((Size("n", cap=1 << 16), Int(2), Code((1, 0)), Int(42), Int(7)))],
          {"n": 100}, limits={"n": 2**31 - 2}),
    Entry("x_cnn_adam_hyper_d", [Addr("f64", "9*nsteps", out=True),
                                 Seq((Int(3), Size("nsteps", cap=4096, try_huge=True))), ADAM_FP], {"nsteps": 5}),
    Entry("x_cnn_fit_epoch_r", [Built(_epoch_spec), ORDER,
                                Addr("f64", "9*" + EPOCH_STEPS,
                                     fill="values:0.01,0.1,0.999,0.001,1e-08,0.03,0.01,1,0.9999"),
                                Addr("f64", EPOCH_STEPS, out=True),
                                Seq((_epoch_size("rows"), _epoch_size("batch"), Const(1)))], dict(EPOCH_SIZES)),
    Entry("x_cnn_fit_epoch_d", [Built(_epoch_spec), Addr("f64", EPOCH_STEPS, out=True),
                                Seq((_epoch_size("rows"), _epoch_size("batch"), Code((1, 0)), Int(0), Int(1),
                                     Code((1, 0)), Int(5), Int(6))),
                                ADAM_FP], dict(EPOCH_SIZES)),
    Entry("x_cnn_batchnorm_forward", [Addr("f32", "N*C*HW"), Addr("f32", "N*C*HW", out=True),
                                      Addr("f32", "2*C", fill="ones", out=True),
                                      Addr("f32", "2+7*C", fill="uniform", out=True), BN_DIMS],
          dict(BN_SIZES), limits=BN_LIMITS),
    Entry("x_cnn_batchnorm_backward", [Addr("f32", "N*C*HW"), Addr("f32", "N*C*HW"), Addr("f32", "N*C*HW", out=True),
                                       Addr("f32", "2+7*C", fill="uniform", out=True), BN_DIMS],
          dict(BN_SIZES), limits=BN_LIMITS),
    Entry("x_cnn_csr_build", [Addr("i32", "nnz", fill="index:n"), Addr("i32", "nnz", fill="index:n"),
                              Addr("i32", "n+1+2*nnz", out=True), Addr("i32", "nnz", out=True),
                              Seq((Size("n", cap=4096, try_huge=True), Size("nnz", cap=4096, try_huge=True)))],
          {"n": 7, "nnz": 20}, limits={"n": 2**31 - 1, "nnz": 2**31 - 1}),
    Entry("x_cnn_gcn_loops", [Seq((Addr("i32", "nnz", fill="index:n"), Addr("i32", "nnz", fill="index:n"),
                                   Addr("f32", "nnz"), Addr("i32", "nnz+n", out=True), Addr("i32", "nnz+n", out=True),
                                   Addr("f32", "nnz+n", out=True))),
                              Seq((Size("n", cap=4096, try_huge=True), Size("nnz", cap=4096, try_huge=True),
                                   Code((0, 1))))],
          {"n": 7, "nnz": 20}, limits={"n": 2**31 - 1}),
    Entry("x_cnn_spmm", [Addr("f32", "nnz"), Addr("f32", "n*F"), Addr("f32", "n*F", out=True),
                         Addr("i32", "n+1+2*nnz", fill=GRAPH_CSR),
                         Seq((Size("n", cap=4096, try_huge=True), Size("F", cap=64, try_huge=True),
                              Size("nnz", cap=4096, try_huge=True), Code((0, 1, 2, 3, 4, -1))))],
          dict(GRAPH_SIZES), limits=GRAPH_LIMITS),
    # The CSR is made for the sizes, so that a larger n still gives a valid ring.
    Entry("x_cnn_gcn_norm", [Addr("f32", "nnz"), Addr("f32", "nnz", out=True), Built(_ring_csr, count="n+1+2*nnz"),
                             Seq((Size("n", cap=4096, try_huge=True), Size("F", cap=64, try_huge=True),
                                  Size("nnz", cap=4096, try_huge=True), Code((0, 1, 2, 3, 4))))],
          dict(GRAPH_SIZES), limits=GRAPH_LIMITS),
    Entry("x_cnn_graph_op", [Addr("f32", "n*F"), Addr("f32", "n*F"), Addr("f32", "2*n*F", out=True),
                             Addr("f32", "n*F", out=True), Addr("i32", "n+1+2*nnz", fill=GRAPH_CSR),
                             Seq((Size("n", cap=4096, try_huge=True), Size("F", cap=64, try_huge=True),
                                  Size("nnz", cap=4096, try_huge=True), Code((0, 1, 2, 3, 4, -1))))],
          dict(GRAPH_SIZES), limits=GRAPH_LIMITS, exact_counts=False),
    Entry("x_cnn_dropout2d", [Addr("f32", "N*C*HW"), Addr("f32", "N*C*HW", out=True), Addr("f32", "N*C*HW", out=True),
                              Seq((Size("N", cap=64, try_huge=True), Size("C", cap=64, try_huge=True),
                                   Size("HW", cap=256, try_huge=True), Int(11), Int(22), Int(0x8000), Int(0))),
                              Float(0.5)],
          dict(BN_SIZES), limits=BN_LIMITS),
    Entry("x_cnn_pad2d_forward", [Addr("f32", "N*C*H*W"), Addr("f32", "N*C*(H+3)*(W+3)", out=True), PAD_PRM],
          dict(PAD_SIZES), limits=PAD_LIMITS),
    Entry("x_cnn_pad2d_backward", [Addr("f32", "N*C*(H+3)*(W+3)"), Addr("f32", "N*C*H*W", out=True), PAD_PRM],
          dict(PAD_SIZES), limits=PAD_LIMITS),
]
