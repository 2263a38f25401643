"""Sequence readers against objects that lie about their length or fail: a len() of 2**62, a
len() that raises, an item that raises. No reader sizes anything from len() before the items
exist: a record reader reads only the entries its entry uses, a list reader grows as the
items arrive. Every failure is a plain Exception with the interpreter's text, the outputs stay
untouched and no reference is left behind."""
import gc
import sys

import numpy as np
import pytest

import deruzo_convnet as cnn
import deruzo_gaussproc as gp
import deruzo_invsearch as ivf
import deruzo_tokens as tok
from convnet_ref import conv_params
from fuzzrun import ItemRaises, LenRaises
from testutil import addr, refusal

HUGE = 2**62


class Claims:
    """len() says n; the items are `items`, then `then` for every index (None: IndexError)."""

    def __init__(self, items=(), n=HUGE, then=1):
        self.items, self.n, self.then = list(items), n, then

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i < len(self.items):
            return self.items[i]
        if self.then is None:
            raise IndexError("no item " + str(i))
        return self.then


class ListClaims(list):
    """A list (isinstance holds) whose len() says 2**62."""

    def __len__(self):
        return HUGE


LEN_TEXT = "len() refused by the fuzzer"


def item_text(i):
    return f"item {i} refused by the fuzzer"


SENT = np.float32(-7.5)


def buffers(*sizes):
    return [np.full(n, SENT, np.float32) for n in sizes]


def pool_record(N=1, C=2, H=4, W=4):
    return [N, C, H, W, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0]


# ---- deruzo_convnet: records read as far as they reach ------------------------------------

def conv_call(params):
    """x_cnn_conv2d_forward on a 1-channel 5x5 image, 2 output channels, 3x3 kernel, pad 1."""
    x, w, b = np.arange(25, dtype=np.float32), np.linspace(-1, 1, 18).astype(np.float32), np.float32([0.5, -1])
    (y,) = buffers(2 * 25)
    return cnn.x_cnn_conv2d_forward, (addr(x), addr(w), addr(b), addr(y), params), [y], (x, w, b)


def pool_call(entry, params):
    x, y, i = np.arange(32, dtype=np.float32), *buffers(8), np.full(8, -3, np.int32)
    args = {"x_cnn_maxpool2d_forward": (addr(x), addr(y), addr(i)),
            "x_cnn_maxpool2d_backward": (addr(y), addr(i), addr(x)),
            "x_cnn_avgpool2d_forward": (addr(x), addr(y)),
            "x_cnn_avgpool2d_backward": (addr(y), addr(x))}[entry]
    if entry == "x_cnn_maxpool2d_backward":
        i[:] = np.arange(8) * 4
    return getattr(cnn, entry), args + (params,), [x, y, i], ()


CONV = conv_params(1, 1, 5, 5, 2, 3, 3, PH=1, PW=1)
POOLS = ["x_cnn_maxpool2d_forward", "x_cnn_maxpool2d_backward", "x_cnn_avgpool2d_forward", "x_cnn_avgpool2d_backward"]


# (id, call, what it gives: a record the call reads instead of the sequence, or a refusal text)
RECORD_CASES = [
    # The object of a front end fault: 2**62 entries of 1. Its 17 first make a valid record
    # (1 x 1 image, 1 x 1 kernel, pad 1: a 3 x 3 output), the rest are ignored unread.
    ("conv ones", lambda: conv_call(Claims()), ("same as", [1] * 17)),
    ("conv record then ones", lambda: conv_call(Claims(CONV)), ("same as", CONV)),
    ("conv record then nothing", lambda: conv_call(Claims(CONV, then=None)), ("same as", CONV)),
    ("conv len raises", lambda: conv_call(LenRaises([1])), ("refused", LEN_TEXT)),
    ("conv item raises", lambda: conv_call(ItemRaises(CONV, 3)), ("refused", item_text(3))),
    ("conv 16 entries then IndexError", lambda: conv_call(Claims(CONV[:15], then=None)), ("refused", "no item 15")),
] + [
    # 18 ones: a 1 x 1 pooling window padded by 1 breaks PyTorch's rule.
    (f"{e} ones", lambda e=e: pool_call(e, Claims()),
     ("refused", "x_cnn: pad should be at most half of the kernel size (PyTorch's rule)")) for e in POOLS
] + [
    (f"{e} record then ones", lambda e=e: pool_call(e, Claims(pool_record())), ("same as", pool_record()))
    for e in POOLS
] + [
    (f"{e} len raises", lambda e=e: pool_call(e, LenRaises([1])), ("refused", LEN_TEXT)) for e in POOLS
] + [
    (f"{e} item raises", lambda e=e: pool_call(e, ItemRaises(pool_record(), 17)), ("refused", item_text(17)))
    for e in POOLS
]


@pytest.mark.parametrize("make,want", [c[1:] for c in RECORD_CASES], ids=[c[0] for c in RECORD_CASES])
def test_record_readers(make, want):
    fn, args, outs, _keep = make()
    before = [o.copy() for o in outs]
    kind, what = want
    if kind == "refused":
        assert refusal(fn, *args) == what
        assert all(np.array_equal(o, b) for o, b in zip(outs, before))
        return
    got = fn(*args)
    fn2, args2, outs2, _keep2 = make()
    for o, b in zip(outs2, before):
        o[:] = b
    assert fn2(*(args2[:-1] + (what,))) == got
    assert all(o.tobytes() == o2.tobytes() for o, o2 in zip(outs, outs2))


@pytest.mark.parametrize("params,shape", [(Claims(), (3, 3)), (Claims(CONV), (5, 5))])
def test_conv_shape_of_a_huge_sequence(params, shape):
    assert cnn.x_cnn_conv_shape(params) == shape


def test_pool_shape_of_a_huge_sequence():
    assert cnn.x_cnn_pool_shape(Claims(pool_record(), then=99)) == (2, 2)
    assert refusal(cnn.x_cnn_pool_shape, Claims(pool_record()[:10], then=None)) == "no item 10"


@pytest.mark.parametrize("counts,claiming,text", [
    # len(counts) of 2**62 against three real lists of one handle.
    (Claims([4], HUGE, None), False, "x_cnn optimizer: one handle per parameter in each list and one count each"),
    # All four claim 2**62: the counts are read as they come and end at the missing second.
    (ListClaims([4]), True, "list index out of range"),
    (LenRaises([1]), False, LEN_TEXT),
    (ItemRaises([4], 0), False, item_text(0)),
])
def test_optimizer_list_counts(counts, claiming, text):
    p, g, s = buffers(4, 4, 4)
    seqs = [(ListClaims if claiming else list)([addr(t)]) for t in (p, g, s)]
    assert refusal(cnn.x_cnn_sgd, *seqs, counts, [0.1, 0.0, 0.0]) == text
    assert (p == SENT).all() and (g == SENT).all() and (s == SENT).all()


def test_trainer_spec_lists():
    from test_convnet_trainer import Net, sgd_table
    from test_convnet_trainer import ROWS, BATCH
    net = Net(16, True)
    order = np.arange(ROWS, dtype=np.int32)
    table, losses = sgd_table(3), np.zeros(3)
    before = net.state()

    def run(**changes):
        s = net.spec()
        s.update(changes)
        return refusal(cnn.x_cnn_fit_epoch_r, s, addr(order), addr(table), addr(losses), [ROWS, BATCH, 0])

    s = net.spec()
    blk = s["blocks"]
    assert run(blocks=[Claims(blk[0]), blk[1]]) == "x_cnn fit epoch: a block is [w, b, gw, gb, out, idx, gout, cols, conv out]"
    assert run(blocks=Claims(blk, then=None)) == "no item 2"
    assert run(head=LenRaises([1])) == LEN_TEXT
    assert run(a=ItemRaises(s["a"], 2)) == item_text(2)
    assert run(plan_full=Claims(s["plan_full"], then=None)) == "x_cnn fit epoch: one [conv, pool] plan per block"
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), before))
    assert not losses.any()
    # Lists longer than the trainer reads: their first entries serve, the rest are ignored.
    s = net.spec()
    s["head"] = Claims(s["head"])
    s["dims"] = Claims(s["dims"])
    s["data"] = Claims(s["data"])
    got = cnn.x_cnn_fit_epoch_r(s, addr(order), addr(table), addr(losses), [ROWS, BATCH, 0])
    net2 = Net(16, True)
    losses2 = np.zeros(3)
    assert cnn.x_cnn_fit_epoch_r(net2.spec(), addr(order), addr(table), addr(losses2), [ROWS, BATCH, 0]) == got
    assert losses.tobytes() == losses2.tobytes()
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), net2.state()))


# ---- list readers that grow as the items arrive -------------------------------------------

@pytest.fixture(scope="module")
def bpe(tmp_path_factory):
    path = tmp_path_factory.mktemp("ranks") / "bytes.ranks"
    path.write_text("".join(f"{i}\t{bytes([i]).hex()}\n" for i in range(256)))
    return tok.bpe_load(str(path))


LIST_CASES = [
    ("bpe_decode_seq huge", "seq", Claims([104, 105], then=None), "no item 2"),
    ("bpe_decode_seq len raises", "seq", LenRaises([1]), LEN_TEXT),
    ("bpe_decode_seq item raises", "seq", ItemRaises([104, 105, 106], 2), item_text(2)),
    ("bpe_decode_batch huge rows", "batch", Claims([[104]], then=None), "no item 1"),
    ("bpe_decode_batch huge row", "batch", [[104], Claims([105], then=None)], "no item 1"),
    ("bpe_decode_batch row len raises", "batch", [LenRaises([1])], LEN_TEXT),
    ("bpe_decode_batch row item raises", "batch", [ItemRaises([104, 105], 1)], item_text(1)),
    ("gp_log64 huge", "log", Claims([1.0, 2.0], then=None), "no item 2"),
    ("gp_log64 len raises", "log", LenRaises([1]), LEN_TEXT),
    ("gp_log64 item raises", "log", ItemRaises([1.0, 2.0, 3.0], 1), item_text(1)),
    # 2**40 shards: both sequences claim the lengths that shard count needs.
    ("ivf_merge_shards huge", "shards", None, "no item 3"),
]


@pytest.mark.parametrize("kind,seq,text", [c[1:] for c in LIST_CASES], ids=[c[0] for c in LIST_CASES])
def test_list_readers(kind, seq, text, bpe):
    out = np.full(16, 7, np.uint8)
    sizes = np.full(4, -9, np.int64)
    od, oi, ot = np.full(2, SENT, np.float32), np.full(2, -9, np.int32), np.full(1, -9, np.int32)
    if kind == "seq":
        call = (tok.bpe_decode_seq, bpe, seq, addr(out), 16)
    elif kind == "batch":
        call = (tok.bpe_decode_batch, bpe, seq, addr(out), 16, addr(sizes))
    elif kind == "log":
        call = (gp.gp_log64, seq)
    else:
        S = 2**40
        call = (ivf.ivf_merge_shards, Claims([addr(od), addr(oi), addr(ot)], 4 * S + 3, None),
                Claims([S, 1, 2], S + 3, None))
    assert refusal(*call) == text
    assert (out == 7).all() and (sizes == -9).all() and (od == SENT).all() and (oi == -9).all() and (ot == -9).all()


def test_failed_reads_leave_no_reference():
    """A failing len() or item, or a length that lies, keeps every object's count."""
    big = [10**12 + i for i in range(4)]
    objects = [ItemRaises(big, 3), Claims(big, then=None), LenRaises([1])]
    p, g, s = buffers(4, 4, 4)
    calls = [lambda o: cnn.x_cnn_conv2d_forward(addr(p), addr(g), addr(s), addr(p), o),
             lambda o: cnn.x_cnn_avgpool2d_forward(addr(p), addr(g), o),
             lambda o: gp.gp_log64(o),
             lambda o: cnn.x_cnn_sgd([addr(p)], [addr(g)], [addr(s)], o, [0.1, 0.0, 0.0])]
    def failures():
        failed = 0
        for _ in range(50):
            for call in calls:
                for o in objects:
                    try:
                        call(o)
                    except Exception:  # noqa: PERF203 - each call must fail
                        failed += 1
        return failed

    counts = [sys.getrefcount(o) for o in objects + big]
    assert failures() == 50 * len(calls) * len(objects)
    gc.collect()  # the frames of the last traceback, a cycle
    assert [sys.getrefcount(o) for o in objects + big] == counts
