"""One training epoch through x_cnn_fit_epoch_d beside the same epoch in numpy float32, in the
same run: rows of 1 × 28 × 28, blocks 1 -> 32 -> 64 (3 × 3, pad 1, 2 × 2 max pool), a
3136 -> 10 head, batch 128, Adam (same row order, same Adam rows).

numpy's layers: strided im2col (sliding_window_view), `@`, reshape pooling with a max mask,
kernel-offset col2im, and the Adam update written with float32 arrays. All cores unless
DERUZO_CPU_THREADS says otherwise; --rows reduces the epoch on a busy machine.

    /usr/bin/python3 bench/convnet_epoch.py [--rows 60000] [--batch 128]
"""
import argparse
import os
import subprocess
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

import deruzo_convnet as cn

FP = [0.001, 0.9, 0.999, 1e-8, 0.0, 0.0]


def addr(a):
    return a.ctypes.data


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=60000)
    ap.add_argument("--batch", type=int, default=128)
    a = ap.parse_args()
    rows, batch = a.rows, a.batch
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip(),
          f"; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, 784)).astype(np.float32)
    y = rng.integers(0, 10, rows).astype(np.int32)
    shapes = [(32, 1, 3, 3), (32,), (64, 32, 3, 3), (64,), (10, 3136), (10,)]
    init = [(0.1 * rng.standard_normal(s)).astype(np.float32) for s in shapes]

    def res(values):
        r = cn.x_cnn_res_alloc(values.size)
        cn.x_cnn_res_upload(r, addr(values), values.size)
        return r

    params = [res(p) for p in init]
    sizes = [p.size for p in init]
    grads = [cn.x_cnn_res_alloc(n) for n in sizes]
    states = [cn.x_cnn_res_alloc(2 * n) for n in sizes]
    alloc = cn.x_cnn_res_alloc
    b1 = [params[0], params[1], grads[0], grads[1], alloc(batch * 32 * 196), alloc(batch * 32 * 196),
          alloc(batch * 32 * 196), alloc(batch * 784 * 9), alloc(batch * 32 * 784)]
    b2 = [params[2], params[3], grads[2], grads[3], alloc(batch * 3136), alloc(batch * 3136), alloc(batch * 3136),
          alloc(batch * 196 * 288), alloc(batch * 64 * 196)]
    last = rows % batch or batch

    def plan(n):
        return [[[n, 1, 28, 28, 32, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1], [n, 32, 28, 28, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]],
                [[n, 32, 14, 14, 64, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1], [n, 64, 14, 14, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]]]

    spec = {"blocks": [b1, b2], "head": [params[4], params[5], grads[4], grads[5]],
            "a": [alloc(batch * 784), alloc(batch), alloc(batch * 10), alloc(batch * 10), alloc(batch * 10)],
            "data": [addr(x), addr(y), 784], "dims": [3136, 10], "opt": [params, grads, states, sizes],
            "plan_full": plan(batch), "plan_last": plan(last)}
    steps = -(-rows // batch)
    losses = np.zeros(steps)
    t0 = time.perf_counter()
    cn.x_cnn_fit_epoch_d(spec, addr(losses), [rows, batch, 1, 0, 0, 1, 7, 0], FP)
    t_ours = time.perf_counter() - t0

    order = np.zeros(rows, np.int32)
    cn.x_cnn_epoch_rows(addr(order), [rows, 0, 1, 7, 0])
    table = np.zeros(9 * steps)
    cn.x_cnn_adam_hyper_d(addr(table), [1, steps], FP)
    t0 = time.perf_counter()
    numpy_epoch(x, y, order, batch, [p.copy() for p in init], table.reshape(steps, 9))
    t_np = time.perf_counter() - t0
    print(f"epoch of {rows} rows 1x28x28, blocks 1->32->64, head 3136->10, batch {batch}, Adam, {steps} steps: "
          f"deruzo {t_ours:.2f} s ({rows / t_ours:.0f} rows/s), numpy float32 {t_np:.2f} s; "
          f"numpy/deruzo {t_np / t_ours:.2f}x; first/last loss {losses[0]:.3f}/{losses[-1]:.3f}")
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
