"""The loss and update of a training step: deruzo_trainer.ce_loss and optimizer_step beside numpy float32.

ce_loss: N = 4096 rows, V = 32768 classes, mean reduction, with the logit gradient; numpy
computes the float32 log-softmax, the mean loss and the gradient (softmax minus one-hot,
over N). optimizer_step: AdamW over 64M parameters in 32 tensors (no clipping); numpy runs
the in-place float32 AdamW update. rms_norm_forward: 16384 x 4096, the output apart from the
input and laid exactly over it (an out= call that reuses the input's memory), which keeps
its workers. All cores (DERUZO_CPU_THREADS unset unless given); best of `reps` runs; the
ratio is numpy's time over deruzo's.
The PyTorch rows (when torch imports): ce_loss at N = 8192, V = 32768 with the gradient
beside `cross_entropy` (mean) and its backward; AdamW over 50M parameters in 32 tensors beside
`optim.AdamW(foreach=True)`, both at the same threads; the ratio there is ours / PyTorch's.
DERUZO_BENCH_TORCH_ONLY=1 stops after those rows. PyTorch's OpenMP workers keep spinning a
while after its calls: on a loaded host time each side in its own process as well.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/trainer_step.py [scale] [reps]
(scale < 1 shrinks N and the parameter count for a loaded machine.)
"""
import os
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_trainer as dt

try:
    import torch
except ImportError:  # the PyTorch rows are skipped
    torch = None


def best(fn, reps):
    t = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


def bench_ce(n, v, reps):
    rng = np.random.default_rng(0)
    logits = rng.standard_normal((n, v), dtype=np.float32) * 3
    targets = rng.integers(0, v, n).astype(np.int32)
    loss, rows, grad = np.zeros(1, np.float32), np.zeros(n, np.float32), np.zeros((n, v), np.float32)

    def ours():
        dt.ce_loss(loss.ctypes.data, rows.ctypes.data, grad.ctypes.data, logits.ctypes.data, targets.ctypes.data,
                   [n, v, -100, 2, 0, 1, 0.0])

    def numpy_ce():
        mx = logits.max(axis=1, keepdims=True)
        sh = logits - mx
        e = np.exp(sh)
        s = e.sum(axis=1, keepdims=True)
        logp = sh - np.log(s)
        l = -logp[np.arange(n), targets].mean()
        g = e / s
        g[np.arange(n), targets] -= 1
        g /= np.float32(n)
        return l, g

    t_ours, t_np = best(ours, reps), best(numpy_ce, reps)
    l_np, _ = numpy_ce()
    print(f"ce_loss N={n} V={v} mean+grad: deruzo {t_ours * 1e3:8.1f} ms  numpy {t_np * 1e3:8.1f} ms  "
          f"ratio {t_np / t_ours:5.2f}x  (loss {loss[0]:.6f} vs numpy {l_np:.6f})")


def bench_adamw(total, tensors, reps):
    rng = np.random.default_rng(1)
    sizes = np.full(tensors, total // tensors)
    sizes[-1] += total - sizes.sum()
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    p = rng.standard_normal(total, dtype=np.float32)
    g = rng.standard_normal(total, dtype=np.float32)
    m = np.zeros(total, np.float32)
    v = np.zeros(total, np.float32)
    flags, report = np.zeros(tensors, np.int32), np.zeros(3, np.float32)
    lr, b1, b2, eps, wd = 1e-3, 0.9, 0.999, 1e-8, 0.01
    step = [1]

    def ours():
        dt.optimizer_step(p.ctypes.data, g.ctypes.data, m.ctypes.data, v.ctypes.data, off.ctypes.data,
                          flags.ctypes.data, report.ctypes.data,
                          [tensors, 2, step[0], 0, lr, b1, b2, eps, wd, 0.0, 0.0, 0.0])
        step[0] += 1

    pn, mn, vn = p.copy(), m.copy(), v.copy()
    tn = [1]

    def numpy_adamw():
        nonlocal pn, mn, vn
        t = tn[0]
        pn *= np.float32(1 - lr * wd)
        mn *= np.float32(b1)
        mn += np.float32(1 - b1) * g
        vn *= np.float32(b2)
        vn += np.float32(1 - b2) * g * g
        denom = np.sqrt(vn)
        denom /= np.float32(np.sqrt(1 - b2 ** t))
        denom += np.float32(eps)
        pn -= np.float32(lr / (1 - b1 ** t)) * mn / denom
        tn[0] += 1

    t_ours, t_np = best(ours, reps), best(numpy_adamw, reps)
    print(f"optimizer_step AdamW {total / 2**20:.0f}M params in {tensors} tensors: deruzo {t_ours * 1e3:8.1f} ms  "
          f"numpy {t_np * 1e3:8.1f} ms  ratio {t_np / t_ours:5.2f}x")


def bench_ce_torch(n, v, reps):
    rng = np.random.default_rng(3)
    logits = rng.standard_normal((n, v), dtype=np.float32) * 3
    targets = rng.integers(0, v, n).astype(np.int32)
    loss, rows, grad = np.zeros(1, np.float32), np.zeros(n, np.float32), np.zeros((n, v), np.float32)

    def ours():
        dt.ce_loss(loss.ctypes.data, rows.ctypes.data, grad.ctypes.data, logits.ctypes.data, targets.ctypes.data,
                   [n, v, -100, 2, 0, 1, 0.0])

    x = torch.from_numpy(logits).requires_grad_(True)
    y = torch.from_numpy(targets.astype(np.int64))

    def theirs():
        x.grad = None
        l = torch.nn.functional.cross_entropy(x, y, reduction="mean")
        l.backward()
        return l

    ours(), theirs()
    t_ours, t_torch = [], []
    for _ in range(reps):  # alternate the two
        t_ours.append(best(ours, 1))
        t_torch.append(best(theirs, 1))
    t_o, t_t = sorted(t_ours)[len(t_ours) // 2], sorted(t_torch)[len(t_torch) // 2]
    print(f"ce_loss N={n} V={v} mean+grad: deruzo {t_o * 1e3:8.1f} ms  torch {t_t * 1e3:8.1f} ms  "
          f"ours/torch {t_o / t_t:5.2f} (medians of {reps}; floor ~{2 * n * v * 4 / 1e8:.0f} ms at 100 GB/s)")


def bench_adamw_torch(total, tensors, reps):
    rng = np.random.default_rng(4)
    sizes = np.full(tensors, total // tensors)
    sizes[-1] += total - sizes.sum()
    off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
    p = rng.standard_normal(total, dtype=np.float32)
    g = rng.standard_normal(total, dtype=np.float32)
    m, v = np.zeros(total, np.float32), np.zeros(total, np.float32)
    flags, report = np.zeros(tensors, np.int32), np.zeros(3, np.float32)
    lr, b1, b2, eps, wd = 1e-3, 0.9, 0.999, 1e-8, 0.01
    step = [1]

    def ours():
        for _ in range(10):
            dt.optimizer_step(p.ctypes.data, g.ctypes.data, m.ctypes.data, v.ctypes.data, off.ctypes.data,
                              flags.ctypes.data, report.ctypes.data,
                              [tensors, 2, step[0], 0, lr, b1, b2, eps, wd, 0.0, 0.0, 0.0])
            step[0] += 1

    tp = [torch.from_numpy(rng.standard_normal(int(k), dtype=np.float32)).requires_grad_(True) for k in sizes]
    for t in tp:
        t.grad = torch.from_numpy(rng.standard_normal(t.numel(), dtype=np.float32))
    opt = torch.optim.AdamW(tp, lr=lr, betas=(b1, b2), eps=eps, weight_decay=wd, foreach=True)

    def theirs():
        for _ in range(10):
            opt.step()

    ours(), theirs()
    t_ours, t_torch = [], []
    for _ in range(reps):
        t_ours.append(best(ours, 1))
        t_torch.append(best(theirs, 1))
    t_o, t_t = sorted(t_ours)[len(t_ours) // 2], sorted(t_torch)[len(t_torch) // 2]
    moved = 7 * total * 4 * 10
    print(f"optimizer_step AdamW 10 steps, {total / 1e6:.0f}M params in {tensors} tensors: deruzo {t_o * 1e3:8.1f} ms  "
          f"torch {t_t * 1e3:8.1f} ms  ours/torch {t_o / t_t:5.2f} (medians of {reps}; "
          f"floor ~{moved / 1e8:.0f} ms at 100 GB/s)")


def bench_rms_placed(rows, cols, reps):
    rng = np.random.default_rng(2)
    x0 = rng.standard_normal((rows, cols), dtype=np.float32)
    w = rng.standard_normal(cols, dtype=np.float32)
    x, y = x0.copy(), np.zeros_like(x0)

    def apart():
        dt.rms_norm_forward([y.ctypes.data, x.ctypes.data, w.ctypes.data], [rows, cols, 1e-6])

    def over():
        x[:] = x0  # the input afresh, outside the timed call
        t0 = time.perf_counter()
        dt.rms_norm_forward([x.ctypes.data, x.ctypes.data, w.ctypes.data], [rows, cols, 1e-6])
        return time.perf_counter() - t0

    t_apart = best(apart, reps)
    t_over = min(over() for _ in range(reps))
    print(f"rms_norm_forward {rows}x{cols}: y apart {t_apart * 1e3:8.1f} ms  y over x {t_over * 1e3:8.1f} ms  "
          f"over/apart {t_over / t_apart:5.2f}x")


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    reps = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print("load:", os.getloadavg(), "| DERUZO_CPU_THREADS =", os.environ.get("DERUZO_CPU_THREADS", "unset"))
    print(peer_report())
    if torch is not None:
        # The peer at our worker count: DERUZO_CPU_THREADS, else every core the process may use.
        threads = os.environ.get("DERUZO_CPU_THREADS")
        torch.set_num_threads(int(threads) if threads else len(os.sched_getaffinity(0)))
        print("torch", torch.__version__, "threads", torch.get_num_threads())
        bench_ce_torch(max(1, int(8192 * scale)), 32768, reps)
        bench_adamw_torch(max(32, int(50_000_000 * scale)), 32, reps)
        if os.environ.get("DERUZO_BENCH_TORCH_ONLY"):
            return
    bench_ce(max(1, int(4096 * scale)), 32768, reps)
    bench_adamw(max(32, int(64 * 2**20 * scale)), 32, reps)
    bench_rms_placed(max(1, int(16384 * scale)), 4096, reps)


if __name__ == "__main__":
    main()
