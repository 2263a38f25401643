"""Argument descriptions of deruzo_convnet for the entry fuzzer."""
from fuzzlib import Addr, Code, Const, Entry, Seq, Size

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
]
