"""One training epoch through x_cnn_fit_epoch_d beside the same epoch in PyTorch CPU, in the
same run: rows of 1 × 28 × 28, blocks 1 -> 32 -> 64 (3 × 3, pad 1, 2 × 2 max pool), a
3136 -> 10 head, batch 128, Adam (lr 0.001, betas 0.9 / 0.999, eps 1e-8), float32.

PyTorch starts from the same weights and takes the same batches in the same order (the
epoch's own row order, x_cnn_epoch_rows); it runs on the fastest of a few splits of its own
threads (all or half the cores, or --torch-threads) and OpenBLAS's (all or one), timed on a
short epoch and printed, with glibc's heap thresholds fixed for both (peer_report.steady_heap:
without it PyTorch's epoch takes 1.4 s in one process and 3.6 s in another). Without PyTorch
installed, deruzo's epoch runs alone. --numpy adds
the same epoch in numpy float32 (strided im2col, `@`, reshape pooling with a max mask,
kernel-offset col2im, Adam written with float32 arrays with the epoch's own Adam rows): slow,
so off by default. --pairs alternates the two
peers that many times and prints the medians. deruzo uses all cores unless
DERUZO_CPU_THREADS says otherwise; --rows reduces the epoch on a busy machine.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 bench/convnet_epoch.py \
        [--rows 60000] [--batch 128] [--pairs 1] [--torch-threads 0] [--numpy] [--kept]
"""
import argparse
import os
import statistics
import subprocess
import time

from peer_report import (blas_threads, fastest_split, peer_report, pick_blas_kernels, settle, split_text,
                         steady_heap)
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load
steady_heap()  # the peer's heap at its best: see peer_report

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import deruzo_convnet as cn

FP = [0.001, 0.9, 0.999, 1e-8, 0.0, 0.0]
SHAPES = [(32, 1, 3, 3), (32,), (64, 32, 3, 3), (64,), (10, 3136), (10,)]


def addr(a):
    return a.ctypes.data


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def block_forward(x, w, b):
    N, C, H, W = x.shape
    Co = w.shape[0]
    xp = np.pad(x, ((0, 0), (0, 0), (1, 1), (1, 1)))
    cols = np.ascontiguousarray(sliding_window_view(xp, (3, 3), axis=(2, 3)).transpose(0, 2, 3, 1, 4, 5))
    cols = cols.reshape(N * H * W, C * 9)
    z = (cols @ w.reshape(Co, -1).T + b).reshape(N, H, W, Co).transpose(0, 3, 1, 2)
    r = np.maximum(z, 0)
    blocks = r.reshape(N, Co, H // 2, 2, W // 2, 2)
    out = blocks.max(axis=(3, 5))
    return out, (x.shape, cols, z, blocks, out)


def block_backward(w, G, cache, need_dx):
    (N, C, H, W), cols, z, blocks, out = cache
    Co = w.shape[0]
    mask = blocks == out[:, :, :, None, :, None]
    g = (mask * G[:, :, :, None, :, None]).reshape(N, Co, H, W) * (z > 0)
    drows = np.ascontiguousarray(g.transpose(0, 2, 3, 1)).reshape(N * H * W, Co)
    dw = (drows.T @ cols).reshape(w.shape)
    db = drows.sum(axis=0)
    dx = None
    if need_dx:
        dcols = (drows @ w.reshape(Co, -1)).reshape(N, H, W, C, 3, 3)
        dxp = np.zeros((N, C, H + 2, W + 2), np.float32)
        for kh in range(3):
            for kw in range(3):
                dxp[:, :, kh:kh + H, kw:kw + W] += dcols[:, :, :, :, kh, kw].transpose(0, 3, 1, 2)
        dx = dxp[:, :, 1:-1, 1:-1]
    return dx, dw, db


def numpy_epoch(x, y, order, batch, params, table):
    w1, b1, w2, b2, W, hb = params
    m1 = [np.zeros_like(p) for p in params]
    v1 = [np.zeros_like(p) for p in params]
    rows = len(order)
    for s in range(-(-rows // batch)):
        r = order[s * batch:(s + 1) * batch]
        xb, yb = x[r].reshape(len(r), 1, 28, 28), y[r]
        o1, c1 = block_forward(xb, w1, b1)
        o2, c2 = block_forward(o1, w2, b2)
        h = o2.reshape(len(r), -1)
        logits = h @ W.T + hb
        e = np.exp(logits - logits.max(axis=1, keepdims=True))
        p = e / e.sum(axis=1, keepdims=True)
        g = p.copy()
        g[np.arange(len(r)), yb] -= 1
        g /= np.float32(len(r))
        dW, dhb, dh = g.T @ h, g.sum(axis=0), g @ W
        d1, dw2, db2 = block_backward(w2, dh.reshape(o2.shape), c2, True)
        _, dw1, db1 = block_backward(w1, d1, c1, False)
        row = table[s].astype(np.float32)
        for i, (prm, gr) in enumerate(zip(params, (dw1, db1, dw2, db2, dW, dhb))):
            m1[i] += row[1] * (gr - m1[i])
            v1[i] = row[3] * gr * gr + row[2] * v1[i]
            prm -= row[0] * m1[i] / (row[4] + np.sqrt(v1[i]) / row[5])


class TorchEpoch:
    """The same network, batches and Adam in PyTorch CPU float32, rebuilt from `init` per run."""

    def __init__(self, torch, x, y, order, batch, init):
        self.torch, self.batch, self.init = torch, batch, init
        self.x = torch.from_numpy(x.reshape(-1, 1, 28, 28))
        self.y = torch.from_numpy(y.astype(np.int64))
        self.order = torch.from_numpy(order.astype(np.int64))

    def __call__(self, rows):
        torch, nn = self.torch, self.torch.nn
        net = nn.Sequential(nn.Conv2d(1, 32, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                            nn.Conv2d(32, 64, 3, padding=1), nn.ReLU(), nn.MaxPool2d(2),
                            nn.Flatten(), nn.Linear(3136, 10))
        with torch.no_grad():
            for p, v in zip(net.parameters(), self.init):
                p.copy_(torch.from_numpy(v))
        opt = torch.optim.Adam(net.parameters(), lr=FP[0], betas=(FP[1], FP[2]), eps=FP[3], weight_decay=FP[4])
        lossf = nn.CrossEntropyLoss()
        first = last = None
        t0 = time.perf_counter()
        for s in range(-(-rows // self.batch)):
            r = self.order[s * self.batch:(s + 1) * self.batch]
            opt.zero_grad(set_to_none=True)
            loss = lossf(net(self.x.index_select(0, r)), self.y.index_select(0, r))
            loss.backward()
            opt.step()
            last = loss
            if first is None:
                first = float(loss)
        return time.perf_counter() - t0, first, float(last)


def epoch_setup(rows, batch, kept=False):
    """The epoch's data, first weights and row order, and ours(rows): one epoch of x_cnn_fit_epoch_d
    over the first `rows` rows from those weights, returning (seconds, first loss, last loss)."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, 784)).astype(np.float32)
    y = rng.integers(0, 10, rows).astype(np.int32)
    init = [(0.1 * rng.standard_normal(s)).astype(np.float32) for s in SHAPES]
    order = np.zeros(rows, np.int32)
    cn.x_cnn_epoch_rows(addr(order), [rows, 0, 1, 7, 0])

    alloc = cn.x_cnn_res_alloc

    def res(values):
        r = alloc(values.size)
        cn.x_cnn_res_upload(r, addr(values), values.size)
        return r

    sizes = [p.size for p in init]
    grads = [alloc(n) for n in sizes]
    states = [alloc(2 * n) for n in sizes]
    b1 = [0, 0, grads[0], grads[1], alloc(batch * 32 * 196), alloc(batch * 32 * 196),
          alloc(batch * 32 * 196), alloc(batch * 784 * 9), alloc(batch * 32 * 784)]
    b2 = [0, 0, grads[2], grads[3], alloc(batch * 3136), alloc(batch * 3136), alloc(batch * 3136),
          alloc(batch * 196 * 288), alloc(batch * 64 * 196)]
    head = [0, 0, grads[4], grads[5]]
    work = [alloc(batch * 784), alloc(batch), alloc(batch * 10), alloc(batch * 10), alloc(batch * 10)]
    if kept:
        work[3] = work[0]
        print("the logit gradient lies over the gathered rows: every step keeps the first block's column matrix")
    def plan(n):
        return [[[n, 1, 28, 28, 32, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1], [n, 32, 28, 28, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]],
                [[n, 32, 14, 14, 64, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1], [n, 64, 14, 14, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]]]

    def ours(rows):
        # Fresh parameters and zeroed Adam state per run, so every run is the same epoch.
        params = [res(p) for p in init]
        for s, n in zip(states, sizes):
            zeros = np.zeros(2 * n, np.float32)
            cn.x_cnn_res_upload(s, addr(zeros), 2 * n)
        b1[0], b1[1], b2[0], b2[1], head[0], head[1] = params
        spec = {"blocks": [b1, b2], "head": head, "a": work, "data": [addr(x), addr(y), 784], "dims": [3136, 10],
                "opt": [params, grads, states, sizes], "plan_full": plan(batch),
                "plan_last": plan(rows % batch or batch)}
        losses = np.zeros(-(-rows // batch))
        t0 = time.perf_counter()
        cn.x_cnn_fit_epoch_d(spec, addr(losses), [rows, batch, 1, 0, 0, 1, 7, 0], FP)
        t = time.perf_counter() - t0
        for p in params:
            cn.x_cnn_res_free(p)
        return t, losses[0], losses[-1]

    return x, y, order, init, ours


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=60000)
    ap.add_argument("--batch", type=int, default=128)
    ap.add_argument("--pairs", type=int, default=1)
    ap.add_argument("--torch-threads", type=int, default=0)
    ap.add_argument("--numpy", action="store_true", help="also time the numpy float32 epoch (slow)")
    ap.add_argument("--kept", action="store_true",
                    help="place the logit gradient over the gathered rows, so every step keeps the first block's "
                         "column matrix")
    a = ap.parse_args()
    rows, batch = a.rows, a.batch
    print("load:", load(), f"; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    x, y, order, init, ours = epoch_setup(rows, batch, a.kept)
    steps = -(-rows // batch)
    try:
        import torch
    except ImportError:
        torch = None
        print("PyTorch is not installed: deruzo's epoch alone")
    peer = None
    if torch is not None:
        if a.torch_threads:
            torch.set_num_threads(a.torch_threads)
        peer = TorchEpoch(torch, x, y, order, batch, init)
        print(f"torch {torch.__version__}, torch.get_num_threads() = {torch.get_num_threads()}")
        print(peer_report())
    # A few steps each first, so neither pays its one-time start-up inside the timed epoch.
    ours(min(rows, 4 * batch))
    split = (0, 0)
    if peer:
        peer(min(rows, 4 * batch))
        # PyTorch at its best: its own threads (all or half the cores, or --torch-threads) with
        # OpenBLAS on all threads or on one, timed on a short epoch.
        cpus = os.cpu_count()
        owns = [a.torch_threads] if a.torch_threads else [cpus, max(cpus // 2, 1)]
        split, _ = fastest_split(lambda: peer(min(rows, 16 * batch)), [(o, b) for o in owns for b in (0, 1)],
                                 own=torch.set_num_threads)
        print(f"torch at its best on a short epoch: {split_text(split)}")
    t_ours, t_torch = [], []
    with blas_threads(split[1]):
        for _ in range(a.pairs):
            t, f_o, l_o = ours(rows)
            t_ours.append(t)
            if peer:
                settle()
                t, f_t, l_t = peer(rows)
                t_torch.append(t)
            settle()
    mo = statistics.median(t_ours)
    head = (f"epoch of {rows} rows 1x28x28, blocks 1->32->64, head 3136->10, batch {batch}, Adam, {steps} steps, "
            f"median of {a.pairs}: deruzo {mo:.2f} s ({rows / mo:.0f} rows/s)")
    if peer:
        mt = statistics.median(t_torch)
        print(f"{head}, torch {mt:.2f} s; deruzo/torch {mo / mt:.2f}")
        print("  deruzo runs:", " ".join(f"{t:.2f}" for t in t_ours),
              "; torch runs:", " ".join(f"{t:.2f}" for t in t_torch))
        print(f"  first/last loss: deruzo {f_o:.3f}/{l_o:.3f}, torch {f_t:.3f}/{l_t:.3f}")
    else:
        print(head)
        print("  deruzo runs:", " ".join(f"{t:.2f}" for t in t_ours))
        print(f"  first/last loss: deruzo {f_o:.3f}/{l_o:.3f}")
    if a.numpy:
        table = np.zeros(9 * steps)
        cn.x_cnn_adam_hyper_d(addr(table), [1, steps], FP)
        t0 = time.perf_counter()
        numpy_epoch(x, y, order, batch, [p.copy() for p in init], table.reshape(steps, 9))
        t_np = time.perf_counter() - t0
        print(f"  numpy float32 {t_np:.2f} s; numpy/deruzo {t_np / mo:.2f}x")
    print("load:", load())


if __name__ == "__main__":
    main()
