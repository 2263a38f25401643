"""deruzo_convnet: the epoch trainer against the same steps through the single-layer entries."""
import ctypes

import numpy as np
import pytest

import deruzo_convnet as m
from convnet_ref import THREADS, addr, bits, placed, refused, set_threads

ROWS, BATCH, CLASSES = 10, 4, 3
ORDER = [3, 7, 0, 9, 1, 4, 8, 2, 6, 5]


def conv(n, ci, hw, co):
    return [n, ci, hw, hw, co, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1]


def pool(n, c, hw):
    return [n, c, hw, hw, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]


# Per block (C_in, H = W, C_out, pools). "wide": the second block reads 4 × 8 × 8 per sample from the
# first block's 4 × 4 × 4 output (its buffers are as long as the reader needs); "big": one block over
# 128 × 128 images, large enough that the gather splits; "pooled": both blocks pool, so the second
# one's input gradient goes through its pooling.
SHAPES = {True: [(1, 8, 4, True), (4, 4, 3, False)], "one": [(1, 8, 4, True)], False: [],
          "wide": [(1, 8, 4, True), (4, 8, 3, False)], "big": [(1, 128, 2, False)],
          "pooled": [(1, 8, 4, True), (4, 4, 3, True)]}


def span(a, n, dtype):
    """n elements of dtype from a's address: memory the test laid out past a's own end."""
    return np.frombuffer((ctypes.c_char * (n * np.dtype(dtype).itemsize)).from_address(addr(a)), dtype)


class Net:
    """Buffers of a small network: blocks 1 -> 4 (8×8, pooled to 4×4) -> 3 (4×4), head 48 -> 3;
    with blocks="one" the first block only (head 64 -> 3); or no blocks (head 64 -> 3).
    `shares` lists (buffer, other[, offset]) entries: the buffer is placed over the other's memory,
    `offset` bytes from its start (0 when not given). The epoch has `rows` rows of `order`, over
    `data_rows` data rows of `width` values (the first block's image when not given), labelled
    `labels`; `fin` sets the head's in_features, `classes` its outputs; `prep(net)` runs last."""

    def __init__(self, seed, blocks=True, adam=False, shares=(), rows=ROWS, order=ORDER, data_rows=None,
                 width=None, labels=None, fin=None, classes=CLASSES, prep=None):
        rng = np.random.default_rng(seed)
        self.classes = C = classes
        f = lambda *s: (0.3 * rng.standard_normal(s)).astype(np.float32)  # noqa: E731
        z = lambda *s: np.zeros(s, np.float32)  # noqa: E731
        shapes = SHAPES[blocks]
        image = shapes[0][0] * shapes[0][1] ** 2 if shapes else 64
        self.rows, self.width = rows, image if width is None else width
        data_rows = rows if data_rows is None else data_rows
        self.x = f(data_rows, self.width)
        self.y = rng.integers(-1, C, data_rows).astype(np.int32)
        self.y[:3] = [0, 1, 2][:data_rows]
        if labels is not None:
            self.y = np.array(labels, np.int32)
        self.blocks = []
        self.plans = {"plan_full": [], "plan_last": []}
        for ci, hw, co, pools in shapes:
            ohw = hw // 2 if pools else hw
            blk = dict(w=f(co, ci, 3, 3), b=f(co), gw=z(co, ci, 3, 3), gb=z(co), out=z(BATCH, co, ohw, ohw),
                       idx=np.zeros((BATCH, co, ohw, ohw), np.int32), gout=z(BATCH, co, ohw, ohw),
                       cols=z(BATCH * hw * hw, ci * 9), zout=z(BATCH, co, hw, hw))
            self.blocks.append(blk)
            for key, n in (("plan_full", BATCH), ("plan_last", rows % BATCH or BATCH)):
                self.plans[key].append([conv(n, ci, hw, co), pool(n, co, hw) if pools else []])
        self.fin = (self.blocks[-1]["out"][0].size if shapes else 64) if fin is None else fin
        # A block's output and its gradient as long as the next block's input (or the head's).
        for i, blk in enumerate(self.blocks):
            ci, hw = shapes[i + 1][:2] if i + 1 < len(shapes) else (self.fin, 1)
            for k in ("out", "gout"):
                if blk[k].size < BATCH * ci * hw * hw:
                    blk[k] = z(BATCH * ci * hw * hw)
        self.W, self.hb = f(C, self.fin), f(C)
        self.dW, self.db = z(C, self.fin), z(C)
        self.a = [z(BATCH, image), np.zeros(BATCH, np.int32), z(BATCH, C), z(BATCH, C), z(BATCH, C),
                  z(BATCH, self.fin)]
        self.order = np.array(order, np.int32)
        for name, other, *offset in shares:
            self.share(name, other, *offset)
        # The data rows the order names at the start: an entry that a step's stores change is
        # refused where it is read when it names a row outside them.
        self.max_row = int(self.order.max())
        # The optimizer lists name the buffers as placed.
        params = [t for b in self.blocks for t in (b["w"], b["b"])] + [self.W, self.hb]
        grads = [t for b in self.blocks for t in (b["gw"], b["gb"])] + [self.dW, self.db]
        self.opt = (params, grads, [z(p.size * (2 if adam else 1)) for p in params])
        if prep is not None:
            prep(self)

    def _slot(self, name):
        """(holder, key) of a buffer named "x", "y", "order", "W", "hb", "dW", "db", "a<i>" or "b<i>.<key>"."""
        if name in ("x", "y", "order", "W", "hb", "dW", "db"):
            return self.__dict__, name
        if name[0] == "a":
            return self.a, int(name[1:])
        i, key = name[1:].split(".")
        return self.blocks[int(i)], key

    def share(self, name, other, offset=0):
        holder, key = self._slot(name)
        oh, ok = self._slot(other)
        oh[ok], holder[key] = placed(oh[ok], holder[key].shape, holder[key].dtype, offset)

    def spec(self):
        return {"blocks": [[addr(b[k]) for k in ("w", "b", "gw", "gb", "out", "idx", "gout", "cols", "zout")]
                           for b in self.blocks],
                "head": [addr(self.W), addr(self.hb), addr(self.dW), addr(self.db)],
                "a": [addr(t) for t in self.a], "data": [addr(self.x), addr(self.y), self.width],
                "dims": [self.fin, self.classes],
                "opt": [[addr(t) for t in self.opt[0]], [addr(t) for t in self.opt[1]], [addr(t) for t in self.opt[2]],
                        [t.size for t in self.opt[0]]],
                **self.plans}

    def state(self):
        out = [self.W, self.hb, self.dW, self.db, self.order] + self.a[:5] + list(self.opt[2])
        for b in self.blocks:
            out += list(b.values())
        return [bits(t) if t.dtype == np.float32 else t.copy() for t in out]

    def entry_refused(self, i, row):
        """The refusal's text of order entry i when the row it names is not one of the data's."""
        if row < 0:
            return f"x_cnn fit epoch: order entry {i} is negative ({row})"
        if row > self.max_row:
            return f"x_cnn fit epoch: order entry {i} names a row past the data ({row})"
        return None

    def forward_by_entries(self, order, s):
        """Minibatch s up to the head's logits through the single-layer entries, as the steps run
        it; returns the head's input, the batch's row count and the plan key, or the refusal's
        text where an order entry, read where the steps read it, names no row of the data."""
        start = s * BATCH
        mrows = min(BATCH, self.rows - start)
        w, a0 = self.width, self.a[0].reshape(-1)
        # Row by row, each entry read as the row starts: the rows gathered before may lie over it.
        for r in range(mrows):
            row = int(order[start + r])
            if self.entry_refused(start + r, row):
                return self.entry_refused(start + r, row)
            a0[r * w:(r + 1) * w] = span(self.x, (row + 1) * w, np.float32)[row * w:]
        for r in range(mrows):  # the labels: each entry read again, after the labels before it
            row = int(order[start + r])
            if self.entry_refused(start + r, row):
                return self.entry_refused(start + r, row)
            self.a[1][r] = span(self.y, row + 1, np.int32)[row]
        h = self.a[0]
        key = "plan_last" if mrows < BATCH else "plan_full"
        for i, b in enumerate(self.blocks):
            c, pl = self.plans[key][i]
            m.x_cnn_conv_block_forward_r(addr(h), addr(b["w"]), addr(b["b"]), addr(b["out"]), addr(b["idx"]), c, pl,
                                         [addr(b["cols"]), addr(b["zout"])])
            h = b["out"]
        m.x_cnn_linear_forward(addr(h), addr(self.W), addr(self.hb), addr(self.a[2]), [mrows, self.fin, self.classes])
        return h, mrows, key

    def loss_by_rows(self, mrows):
        """The loss kernel's rows one after another, as one worker runs them: each reads its label
        and logits as it starts, after the rows before it have stored theirs (each row through the
        loss entry on buffers of its own). The mean loss, or the refusal's text when a label read
        so is not a class index."""
        C, labels, logits = self.classes, [], []
        for r in range(mrows):
            label = int(self.a[1][r])
            if label >= C:
                return "x_cnn softmax: a label is not a class index"
            labels.append(label)
            logits.append(self.a[2][r].copy())
            z = np.zeros((mrows, C), np.float32)
            z[r] = logits[-1]
            y = np.full(mrows, -1, np.int32)
            y[r] = label
            grad, probs = np.zeros((mrows, C), np.float32), np.zeros((mrows, C), np.float32)
            m.x_cnn_softmax_xent(addr(z), addr(y), addr(grad), addr(probs), [mrows, C])
            self.a[4][r] = probs[r]
            self.a[3][r] = grad[r]
        z, y = np.array(logits, np.float32), np.array(labels, np.int32)
        grad, probs = np.zeros((mrows, C), np.float32), np.zeros((mrows, C), np.float32)
        return m.x_cnn_softmax_xent(addr(z), addr(y), addr(grad), addr(probs), [mrows, C])

    def step_by_entries(self, order, s, row, adam):
        """One minibatch through the single-layer entries, as the steps run it: its loss, or the
        text of the refusal that ends the epoch there (a negative order entry; after the head's
        forward, a label at or above the class count)."""
        fwd = self.forward_by_entries(order, s)
        if isinstance(fwd, str):
            return fwd
        h, mrows, key = fwd
        if np.any(self.a[1][:mrows] >= self.classes):
            return "x_cnn softmax: a label is not a class index"
        loss = self.loss_by_rows(mrows)
        if isinstance(loss, str):
            return loss
        g = self.blocks[-1]["gout"] if self.blocks else self.a[5]
        m.x_cnn_linear_backward(addr(h), addr(self.W), addr(self.a[3]), addr(g), addr(self.dW), addr(self.db),
                                [mrows, self.fin, self.classes])
        for i in range(len(self.blocks) - 1, -1, -1):
            b = self.blocks[i]
            x = self.a[0] if i == 0 else self.blocks[i - 1]["out"]
            dx = addr(self.blocks[i - 1]["gout"]) if i > 0 else 0
            c, pl = self.plans[key][i]
            m.x_cnn_conv_block_backward(addr(x), addr(b["w"]), addr(b["b"]), addr(b["gout"]), addr(b["idx"]),
                                        [dx, addr(b["gw"]), addr(b["gb"]), addr(b["cols"]), addr(b["zout"])], c, pl)
        params, grads, states = self.opt
        fn = m.x_cnn_adam if adam else m.x_cnn_sgd
        fn([addr(t) for t in params], [addr(t) for t in grads], [addr(t) for t in states], [t.size for t in params],
           [float(np.float32(v)) for v in row])
        return loss


ADAM_FP = [0.01, 0.9, 0.999, 1e-8, 0.01, 1]


def sgd_table(steps, t0=0):
    return np.array([[0.05, 0.9, 0.001, 0.1, 1.0, 1.0 if t0 + s == 0 else 0.0] for s in range(steps)])


def adam_table(steps, t0=0):
    out = np.zeros(9 * steps)
    m.x_cnn_adam_hyper_d(addr(out), [t0 + 1, steps], ADAM_FP)
    return out.reshape(steps, 9)


@pytest.mark.parametrize("blocks", [True, False, "pooled"])
@pytest.mark.parametrize("adam", [False, True])
def test_epoch_equals_the_single_layer_steps(blocks, adam):
    order = np.array([3, 7, 0, 9, 1, 4, 8, 2, 6, 5], np.int32)
    steps = 3
    table = adam_table(steps) if adam else sgd_table(steps)
    ref = Net(11, blocks, adam)
    ref_losses = [ref.step_by_entries(order, s, table[s], adam) for s in range(steps)]
    net = Net(11, blocks, adam)
    losses = np.full(steps, -1.0)
    assert m.x_cnn_fit_epoch_r(net.spec(), addr(order), addr(table), addr(losses), [ROWS, BATCH, int(adam)]) == 3
    assert losses.tolist() == [float(np.float32(v)) for v in ref_losses]
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), ref.state()))


@pytest.mark.parametrize("adam", [False, True])
def test_seeded_epoch_equals_its_order_and_table(adam):
    t0, epoch, seed = 5, 2, (17, 3)
    net, ref = Net(12, True, adam), Net(12, True, adam)
    fparams = ADAM_FP if adam else [0.05, 0.9, 0.001, 0.1, 1.0, 0.0]
    losses = np.full(3, -1.0)
    assert m.x_cnn_fit_epoch_d(net.spec(), addr(losses), [ROWS, BATCH, int(adam), t0, epoch, 1, *seed], fparams) == 3
    order = np.zeros(ROWS, np.int32)
    m.x_cnn_epoch_rows(addr(order), [ROWS, epoch, 1, *seed])
    table = adam_table(3, t0) if adam else sgd_table(3, t0)
    losses2 = np.full(3, -1.0)
    m.x_cnn_fit_epoch_r(ref.spec(), addr(order), addr(table), addr(losses2), [ROWS, BATCH, int(adam)])
    assert losses.tolist() == losses2.tolist()
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), ref.state()))


def test_sgd_first_flag_only_on_the_very_first_step():
    # t0 = 0: the first row carries first = 1; dampening makes it visible in the buffers.
    net, ref = Net(13, False), Net(13, False)
    losses = np.zeros(3)
    m.x_cnn_fit_epoch_d(net.spec(), addr(losses), [ROWS, BATCH, 0, 0, 0, 0, 0, 0], [0.05, 0.9, 0.001, 0.1, 1.0, 0])
    order = np.arange(ROWS, dtype=np.int32)
    m.x_cnn_fit_epoch_r(ref.spec(), addr(order), addr(sgd_table(3, 0)), addr(losses), [ROWS, BATCH, 0])
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), ref.state()))


def test_label_refusal_keeps_earlier_steps():
    net, ref = Net(14, True), Net(14, True)
    order = np.arange(ROWS, dtype=np.int32)
    net.y[5] = CLASSES
    ref.y[5] = CLASSES
    table = sgd_table(3)
    losses = np.full(3, -1.0)
    refused("x_cnn softmax: a label is not a class index", m.x_cnn_fit_epoch_r, net.spec(), addr(order),
            addr(table), addr(losses), [ROWS, BATCH, 0])
    l0 = ref.step_by_entries(order, 0, table[0], False)
    assert losses.tolist() == [float(np.float32(l0)), -1.0, -1.0]
    assert np.array_equal(bits(net.W), bits(ref.W)) and np.array_equal(bits(net.dW), bits(ref.dW))


def test_negative_labels_add_nothing():
    net = Net(15, False)
    net.y[:] = -1
    W0 = net.W.copy()
    order = np.arange(ROWS, dtype=np.int32)
    losses = np.full(3, -1.0)
    table = np.array([[0.1, 0.0, 0.0, 0.0, 0.0, 0.0]] * 3)
    m.x_cnn_fit_epoch_r(net.spec(), addr(order), addr(table), addr(losses), [ROWS, BATCH, 0])
    assert losses.tolist() == [0.0, 0.0, 0.0] and np.array_equal(net.W, W0) and not np.any(net.dW)


def spec_with(net, **changes):
    s = net.spec()
    s.update(changes)
    return s


def refusal_cases():
    net = Net(16, True)
    s = net.spec()
    order = np.arange(ROWS, dtype=np.int32)
    table, losses = sgd_table(3), np.zeros(3)
    o, t, lo = addr(order), addr(table), addr(losses)
    blk = s["blocks"]
    nulled = [list(b) for b in blk]
    nulled[1][7] = 0
    neg = order.copy()
    neg[4] = -1
    return net, [
        ((s, o, t, lo, [0, 8, 0]), "x_cnn fit epoch: positive rows and batch required"),
        ((spec_with(net, blocks=[blk[0][:8], blk[1]]), o, t, lo, [ROWS, BATCH, 0]),
         "x_cnn fit epoch: a block is [w, b, gw, gb, out, idx, gout, cols, conv out]"),
        ((spec_with(net, head=s["head"][:3]), o, t, lo, [ROWS, BATCH, 0]), "x_cnn fit epoch: head is [W, b, dW, db]"),
        ((spec_with(net, a=s["a"][:4]), o, t, lo, [ROWS, BATCH, 0]),
         "x_cnn fit epoch: a holds 5 working buffers (6 without blocks), got 4"),
        ((spec_with(net, data=s["data"][:2]), o, t, lo, [ROWS, BATCH, 0]), "x_cnn fit epoch: data is [rows, labels, width]"),
        ((spec_with(net, dims=[48]), o, t, lo, [ROWS, BATCH, 0]), "x_cnn fit epoch: dims is [in_features, classes]"),
        ((spec_with(net, opt=[s["opt"][0], s["opt"][1][:5], s["opt"][2], s["opt"][3]]), o, t, lo, [ROWS, BATCH, 0]),
         "x_cnn optimizer: one handle per parameter in each list and one count each"),
        ((spec_with(net, plan_full=s["plan_full"][:1]), o, t, lo, [ROWS, BATCH, 0]),
         "x_cnn fit epoch: one [conv, pool] plan per block"),
        ((spec_with(net, dims=[48, 0]), o, t, lo, [ROWS, BATCH, 0]),
         "x_cnn fit epoch: positive in_features and classes and width >= 0 required"),
        ((s, 0, 0, lo, [ROWS, BATCH, 0]), "deruzo: null int32 buffer address"),
        ((s, o, t, 0, [ROWS, BATCH, 0]), "deruzo: null float64 buffer address"),
        ((spec_with(net, a=[s["a"][0], 0] + s["a"][2:]), o, t, lo, [ROWS, BATCH, 0]),
         "deruzo: null float32 buffer address"),
        ((spec_with(net, blocks=nulled), o, t, lo, [ROWS, BATCH, 0]), "deruzo: null float32 buffer address"),
        ((spec_with(net, head=s["head"][:3] + [0]), o, t, lo, [ROWS, BATCH, 0]), "deruzo: null float32 buffer address"),
        ((s, addr(neg), t, lo, [ROWS, BATCH, 0]), "x_cnn fit epoch: order entry 4 is negative (-1)"),
    ], (order, table, losses, neg)


def test_trainer_refusals_write_nothing():
    net, cases, keep = refusal_cases()
    before = net.state()
    for args, text in cases:
        refused(text, m.x_cnn_fit_epoch_r, *args)
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), before))
    assert not np.any(keep[2])


@pytest.mark.parametrize("params,fparams,text", [
    ([10, 4, 1, -1, 0, 0, 0, 0], ADAM_FP, "x_cnn fit epoch: positive rows and batch required"),
    ([2**31 - 1, 4, 1, 0, 0, 0, 0, 0], ADAM_FP, "x_cnn fit epoch: rows must be below 2^31 - 1, got 2147483647"),
    ([10, 4, 1, 2**31 - 3, 0, 0, 0, 0], ADAM_FP, "x_cnn fit epoch: step numbers must stay below 2^31"),
    ([10, 4, 0, 0, 0, 0, 0, 0], [0.1] * 5, "x_cnn fit epoch: SGD's fparams is [lr, momentum, weight_decay, dampening, nesterov, 0]"),
    ([10, 4, 1, 0, 0, 0, 0, 0], ADAM_FP[:5], "x_cnn adam hyper: fparams is [lr, beta1, beta2, eps, weight_decay, decoupled]"),
])
def test_seeded_epoch_refusals(params, fparams, text):
    net = Net(17, True)
    before = net.state()
    losses = np.full(3, -1.0)
    refused(text, m.x_cnn_fit_epoch_d, net.spec(), addr(losses), params, fparams)
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), before)) and np.all(losses == -1.0)


@pytest.mark.parametrize("shares", [(), (("a3", "a0"),)])  # the quick route; the kept matrices as one worker
@pytest.mark.parametrize("t", THREADS)
def test_epoch_bits_do_not_depend_on_workers(monkeypatch, t, shares):
    def run():
        net = Net(18, True, True, shares)
        losses = np.zeros(3)
        m.x_cnn_fit_epoch_d(net.spec(), addr(losses), [ROWS, BATCH, 1, 0, 0, 1, 9, 9], ADAM_FP)
        return net.state() + [losses.copy()]

    set_threads(monkeypatch, "1")
    ref = run()
    set_threads(monkeypatch, t)
    assert all(np.array_equal(a, b) for a, b in zip(run(), ref))


# ---- The epoch against a float64 re-implementation of the same network ---------------------------

def _block64(x, w, b, conv_p, pool_p):
    """Forward of conv + ReLU (+ 2×2 max pool) in float64; returns the output and a backward."""
    from convnet_ref import im2col64
    N = x.shape[0]
    cols, OH, OW = im2col64(x, conv_p)
    # Source position of every column entry (0 = padding), to scatter column gradients back.
    src, _, _ = im2col64(np.arange(1, x.size + 1, dtype=np.float64).reshape(x.shape), conv_p)
    Co = w.shape[0]
    z = (cols @ w.reshape(Co, -1).T + b).reshape(N, OH, OW, Co).transpose(0, 3, 1, 2)
    r = np.maximum(z, 0)
    if pool_p:
        blocks = r.reshape(N, Co, OH // 2, 2, OW // 2, 2)
        out = blocks.max(axis=(3, 5))
    else:
        out = r

    def backward(G):
        if pool_p:
            mask = blocks == out[:, :, :, None, :, None]
            G = (mask * G[:, :, :, None, :, None]).reshape(r.shape)
        g = G * (z > 0)
        drows = g.transpose(0, 2, 3, 1).reshape(-1, Co)
        dw = (drows.T @ cols).reshape(w.shape)
        db = drows.sum(axis=0)
        dcols = drows @ w.reshape(Co, -1)
        dx = np.bincount(src.ravel().astype(np.int64), weights=dcols.ravel(), minlength=x.size + 1)[1:]
        return dx.reshape(x.shape), dw, db

    return out, backward


def test_three_sgd_steps_match_a_float64_reimplementation():
    net = Net(19, True)
    order = np.arange(ROWS, dtype=np.int32)
    lr, mom = 0.05, 0.9
    table = np.array([[lr, mom, 0.0, 0.0, 0.0, 0.0]] * 3)
    params = [p.astype(np.float64) for p in net.opt[0]]
    bufs = [np.zeros_like(p) for p in params]
    losses64 = []
    for s in range(3):
        rows = order[s * BATCH:(s + 1) * BATCH]
        mrows = len(rows)
        key = "plan_full" if mrows == BATCH else "plan_last"
        x = net.x[rows].astype(np.float64).reshape(mrows, 1, 8, 8)
        y = net.y[rows]
        w0, b0, w1, b1, W, hb = params
        o0, back0 = _block64(x, w0, b0, *net.plans[key][0])
        o1, back1 = _block64(o0, w1, b1, *net.plans[key][1])
        h = o1.reshape(mrows, -1)
        logits = h @ W.T + hb
        e = np.exp(logits - logits.max(axis=1, keepdims=True))
        p = e / e.sum(axis=1, keepdims=True)
        g = p.copy()
        have = y >= 0
        losses64.append(-np.log(p[have, y[have]]).sum() / mrows)
        g[have, y[have]] -= 1
        g[~have] = 0
        g /= mrows
        dW, dhb, dh = g.T @ h, g.sum(axis=0), g @ W
        d0, dw1, db1 = back1(dh.reshape(o1.shape))
        _, dw0, db0 = back0(d0)
        for i, gr in enumerate((dw0, db0, dw1, db1, dW, dhb)):
            bufs[i] = gr.reshape(bufs[i].shape) + mom * bufs[i]
            params[i] = params[i] - lr * bufs[i]
    losses = np.zeros(3)
    m.x_cnn_fit_epoch_r(net.spec(), addr(order), addr(table), addr(losses), [ROWS, BATCH, 0])
    assert np.allclose(losses, losses64, rtol=1e-4)
    for got, want in zip(net.opt[0], params):
        assert np.allclose(got.reshape(want.shape), want, rtol=1e-4, atol=1e-5)


# ---- What the caller is left with: the column matrices of the steps that wrote them last ---------

def test_epoch_of_whole_steps_leaves_the_last_steps_buffers():
    order = np.array([3, 7, 0, 9, 1, 4, 8, 2, 6, 5], np.int32)
    table = sgd_table(2)
    ref = Net(21, True)
    for s in range(2):
        ref.step_by_entries(order, s, table[s], False)
    net = Net(21, True)
    losses = np.zeros(2)
    assert m.x_cnn_fit_epoch_r(net.spec(), addr(order), addr(table), addr(losses), [8, BATCH, 0]) == 2
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), ref.state()))


@pytest.mark.parametrize("bad", [3, 5, 9])  # a label in the first, the middle, the last (short) step
def test_label_refusal_leaves_the_failing_steps_forward(bad):
    order = np.arange(ROWS, dtype=np.int32)
    table = sgd_table(3)
    net, ref = Net(22, True), Net(22, True)
    net.y[bad] = ref.y[bad] = CLASSES
    s = bad // BATCH
    for t in range(s):
        ref.step_by_entries(order, t, table[t], False)
    ref.forward_by_entries(order, s)  # step s up to the head's forward
    losses = np.full(3, -1.0)
    refused("x_cnn softmax: a label is not a class index", m.x_cnn_fit_epoch_r, net.spec(), addr(order),
            addr(table), addr(losses), [ROWS, BATCH, 0])
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), ref.state()))


# ---- Buffers that share memory: every placement the steps allow gives the steps' bits ------------

# Labels of data rows 0, 1, 2, ...: gathered over the order, each names the next row read.
LABELS_OVER_ORDER = [2, 0, 1, 0, 1, 2, 0, 1, 2, 0]


def row_numbers_first(net, n):
    """The first n values of every data row hold data row numbers (their int32 bits), so that
    gathered rows laid over the order name rows of the data."""
    rng = np.random.default_rng(5)
    net.x[:, :n] = rng.integers(0, len(net.x), (len(net.x), n)).astype(np.int32).view(np.float32)


def sure_of_class_0(net):
    """Logits [100, 0] in every row (no weights, a bias of 100 for class 0): probabilities [1, +0]."""
    net.W[:] = 0
    net.hb[:] = [100, 0]


# Two classes, logits [100, 0] in every row, the data rows in order.
SURE = dict(order=list(range(ROWS)), classes=2, prep=sure_of_class_0)


# (net, shares, equals the unshared epoch[, the net's other sizes]): the shared memory is dead where
# the steps reuse it, or the labels are read where the forward has written.
PLACEMENTS = [
    ("one", (), True),
    (True, (), True),
    ("one", (("a1", "a2"),), False),        # the labels in the logits
    ("one", (("a1", "b0.idx"),), False),    # the labels in the first block's pooling indices
    ("one", (("a0", "b0.gout"),), True),    # the gathered rows in the block's output gradient
    (True, (("b1.cols", "b0.cols"),), False),
    (True, (("b0.cols", "x"),), False),     # the first block's columns over the data rows
    (True, (("a3", "a0"),), True),          # the logit gradient in the gathered rows
    (True, (("b1.gout", "b0.out"),), True),  # the second block's output gradient over its input
    ("one", (("b0.gw", "a0"),), True),      # the weight gradient over the block's input
    ("one", (("b0.zout", "a0"),), True),    # the pre-activation over the block's input
    ("one", (("a0", "x"),), False),         # the gathered rows over the data rows: gathered row by row
    ("one", (("b0.gw", "b0.gb"),), False),  # the weight gradient over the bias gradient: db is stored last
    ("one", (("a2", "hb", 4),), False),     # the logits one value into the head's bias, read as stored
    (False, (("a2", "hb"),), False),        # the logits over the head's bias
    # Labels gathered over the order make step 1 read data row 1, the first block's columns, which
    # step 0's forward has written.
    ("one", (("b0.cols", "x", 256), ("a1", "order", 16)), False,
     dict(rows=12, order=[0] * 12, data_rows=2, labels=[1, 0])),
    # The rows the block reads past the gathered ones (no values gathered, or half an image each),
    # where the logit gradient lies.
    ("one", (("a3", "a0"),), False, dict(width=0)),
    ("one", (("a3", "a0", 4 * BATCH * 32),), False, dict(width=32)),
    # The second block's input as its record sizes it, past the first block's output.
    ("wide", (("a3", "b0.out", 4 * BATCH * 64),), False),
    # The head's input gradient (80 values a row) past the block's output gradient, over the gathered rows.
    ("one", (("a0", "b0.gout", 4 * BATCH * 64),), False, dict(fin=80)),
    # Labels over the order send step 1 to rows of the gathered rows (right after the two data
    # rows): row 0 is gathered over the row that rows 1 to 3 then read.
    ("big", (("a0", "x", 4 * 2 * 128 * 128), ("a1", "order", 16)), False,
     dict(rows=8, order=[1, 0, 0, 0, 0, 0, 0, 0], data_rows=2, labels=[2, 0, 1])),
    # Values the steps read where an earlier store of the same step has landed:
    # the labels over the step's later order entries (each label names the next label's row),
    ("one", (("a1", "order", 4),), False, dict(order=list(range(ROWS)), labels=LABELS_OVER_ORDER)),
    (False, (("a1", "order", 4),), False, dict(order=list(range(ROWS)), labels=LABELS_OVER_ORDER)),
    # the gathered rows over the order (a row's first values, row numbers, name the next rows),
    (False, (("a0", "order", 4),), False, dict(prep=lambda net: row_numbers_first(net, 9))),
    ("one", (("a0", "order", 4),), False, dict(prep=lambda net: row_numbers_first(net, 9))),
    # the logit gradient over the later labels: a target row's zero gradient makes the next
    # labels 0; a row of another target stores 0.25 there, no class index, refused there.
    (False, (("a3", "a1", 4),), False, dict(SURE, labels=[0, 1, 1, 1] * 3)),
    (False, (("a3", "a1", 4),), False, dict(SURE, labels=[0, 0, 1, 1] + [1] * 8)),
    (False, (("a3", "a1", 4),), False, dict(SURE, labels=[1] * 12)),
    # the probabilities over the labels, and over the logits of the rows after.
    (False, (("a4", "a1", 4),), False, dict(SURE, labels=[0, 1, 1, 1] * 3)),
    ("one", (("a3", "a2", 12),), False),
]


def run_placement(t, monkeypatch, blocks, shares, adam, geo):
    """The epoch and its steps through the single-layer entries on the same placement, at t
    workers; returns (the epoch's net and losses, the steps' net)."""
    set_threads(monkeypatch, t)
    rows = geo.get("rows", ROWS)
    steps = -(-rows // BATCH)
    table = adam_table(steps) if adam else sgd_table(steps)
    ref = Net(23, blocks, adam, shares, **geo)
    ref_losses, text = [], None
    for s in range(steps):
        loss = ref.step_by_entries(ref.order, s, table[s], adam)
        if isinstance(loss, str):
            text = loss
            break
        ref_losses.append(float(np.float32(loss)))
    net = Net(23, blocks, adam, shares, **geo)
    losses = np.full(steps, -1.0)
    args = (net.spec(), addr(net.order), addr(table), addr(losses), [rows, BATCH, int(adam)])
    if text is not None:
        refused(text, m.x_cnn_fit_epoch_r, *args)
    else:
        assert m.x_cnn_fit_epoch_r(*args) == steps
    assert losses.tolist() == ref_losses + [-1.0] * (steps - len(ref_losses))
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), ref.state()))
    return net, losses, table


@pytest.mark.parametrize("t", ["1", "3"])
@pytest.mark.parametrize("adam", [False, True])
@pytest.mark.parametrize("blocks,shares,unshared,geo", [p if len(p) == 4 else (*p, {}) for p in PLACEMENTS])
def test_epoch_equals_the_single_layer_steps_for_every_placement(monkeypatch, t, blocks, shares, unshared, geo,
                                                                  adam):
    net, losses, table = run_placement(t, monkeypatch, blocks, shares, adam, geo)
    if unshared:
        alone = Net(23, blocks, adam)
        alone_losses = np.full(len(losses), -1.0)
        m.x_cnn_fit_epoch_r(alone.spec(), addr(alone.order), addr(table), addr(alone_losses),
                            [ROWS, BATCH, int(adam)])
        assert alone_losses.tolist() == losses.tolist()
        assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(net.opt[0], alone.opt[0]))


@pytest.mark.parametrize("t", ["1", "3"])
def test_labels_over_the_order_are_gathered_from_the_entries_they_rewrite(monkeypatch, t):
    # Each label lands on the next order entry before that entry is read: rows 0, 2, 1, 0
    # (labels 2, 1, 0, 2), not rows 0, 1, 2, 3 (labels 2, 0, 1, 0).
    geo = dict(rows=4, order=list(range(ROWS)), labels=LABELS_OVER_ORDER)
    net, _, _ = run_placement(t, monkeypatch, False, (("a1", "order", 4),), False, geo)
    assert net.a[1].tolist() == [2, 1, 0, 2]


@pytest.mark.parametrize("t", ["1", "3"])
def test_a_gradient_over_the_labels_is_read_as_the_rows_start(monkeypatch, t):
    # Every row's probabilities are [1, +0]: row 0 (class 0) stores a zero gradient over the
    # labels of rows 1 and 2, which then read class 0 too: the loss is 0, not (3 × 100) / 4.
    geo = dict(SURE, rows=4, labels=[0, 1, 1, 1])
    _, losses, _ = run_placement(t, monkeypatch, False, (("a3", "a1", 4),), False, geo)
    assert losses.tolist() == [0.0]


# ---- An output over the order: each entry is checked where the steps read it --------------------

@pytest.mark.parametrize("t", ["1", "3", None])
@pytest.mark.parametrize("name,past", [
    ("hb", False), ("a3", False),        # the head bias, the logit gradient: negative
    ("b0.b", False), ("W", True),        # a block's bias; the head's weights: a float's bits
])
def test_an_output_over_the_order_is_checked_where_the_step_reads_it(monkeypatch, t, name, past):
    # Step 0 writes over the entries of step 1 after its first: a value negative there (the bias's
    # update, the gradient of the first class), or a positive float whose bits name a row far past
    # the data, is refused where step 1's gather reads it, after the row before it and before any
    # row outside the data is read.
    set_threads(monkeypatch, t)
    table = sgd_table(3)
    net, ref = (Net(46, True, shares=((name, "order", 20),)) for _ in range(2))
    ref.step_by_entries(ref.order, 0, table[0], False)
    # The fixture shows the fault: entry 4 stands, entry 5 names no data row.
    assert 0 <= ref.order[4] <= ref.max_row
    assert (ref.order[5] > ref.max_row) if past else (ref.order[5] < 0)
    text = ref.entry_refused(5, int(ref.order[5]))
    assert ref.step_by_entries(ref.order, 1, table[1], False) == text
    losses = np.full(3, -1.0)
    refused(text, m.x_cnn_fit_epoch_r, net.spec(), addr(net.order), addr(table), addr(losses), [ROWS, BATCH, 0])
    assert losses[0] != -1.0 and losses[1:].tolist() == [-1.0, -1.0]
    assert all(np.array_equal(a, b) for a, b in zip(net.state(), ref.state()))


# ---- The one-worker scope no wider than the kernel call whose own buffers meet -------------------

def runtime_counts():
    """(tasks run on the pool, one-worker scopes entered) so far in this process."""
    import pathlib
    lib = ctypes.CDLL(str(pathlib.Path(m.__file__).with_name("libderuzo_runtime.so")))
    for fn in (lib.deruzo_runtime_pool_tasks, lib.deruzo_runtime_scopes_entered):
        fn.restype = ctypes.c_int64
    return lib.deruzo_runtime_pool_tasks(), lib.deruzo_runtime_scopes_entered()


@pytest.mark.parametrize("shares,scoped", [
    ((), False),
    ((("a3", "a0"),), False),     # the logit gradient over the gathered rows: no kernel's own buffers meet
    ((("b0.gw", "a0"),), True),   # the weight gradient over the block's input: its backward alone
    ((("a3", "a2"),), False),     # the logit gradient exactly over the logits: the loss's row lane
    ((("a3", "a2", 4),), True),   # the logit gradient one value into the logits: the loss alone
])
def test_only_the_kernel_whose_buffers_meet_runs_as_one_worker(monkeypatch, shares, scoped):
    set_threads(monkeypatch, "3")
    net = Net(25, "big", shares=shares, rows=8, order=list(range(8)), data_rows=8)
    table, losses = sgd_table(2), np.zeros(2)
    tasks, scopes = runtime_counts()
    m.x_cnn_fit_epoch_r(net.spec(), addr(net.order), addr(table), addr(losses), [8, BATCH, 0])
    tasks2, scopes2 = runtime_counts()
    assert tasks2 > tasks  # the other kernels keep their workers
    assert (scopes2 - scopes == 2) if scoped else scopes2 == scopes  # once a step, or never
