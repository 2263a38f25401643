"""Recurrent networks of deruzo_seqmodel beside a numpy float32 LSTM doing the same work
(matmul forward, backpropagation through time, Adam): one epoch of `rnn_fit` and
`rnn_predict` over many sequences. Prints times, the ratio to numpy and the load average.
All cores unless DERUZO_CPU_THREADS says otherwise; numpy may run fewer batches (scaled).

    /usr/bin/python3 bench/seq_rnn.py [--n 8192] [--predict-n 65536] [--t 50] [--hidden 128]
"""
import argparse
import os
import platform
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_seqmodel as sm

F32 = np.float32


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def sig(v):
    return F32(1) / (F32(1) + np.exp(-v))


def np_layers(p, I, H, L, O):
    off, layers = 0, []
    for l in range(L):
        n_in = I if l == 0 else H
        shapes = [(4 * H, n_in), (4 * H, H), (4 * H,), (4 * H,)]
        mats = []
        for s in shapes:
            k = int(np.prod(s))
            mats.append(p[off:off + k].reshape(s))
            off += k
        layers.append(mats)
    return layers, p[off:off + O * H].reshape(O, H), p[off + O * H:off + O * H + O]


def np_forward(p, X, I, H, L, O, keep=False):
    layers, Wout, bout = np_layers(p, I, H, L, O)
    inp = X.transpose(1, 0, 2)  # T × B × I
    T, B = inp.shape[:2]
    tape = []
    for Wih, Whh, bih, bhh in layers:
        zx = inp @ Wih.T + bih
        h = np.zeros((B, H), F32)
        c = np.zeros((B, H), F32)
        hs, cs, gs = [h], [c], []
        for t in range(T):
            a = zx[t] + h @ Whh.T + bhh
            i, f, g, o = sig(a[:, :H]), sig(a[:, H:2 * H]), np.tanh(a[:, 2 * H:3 * H]), sig(a[:, 3 * H:])
            c = f * c + i * g
            h = o * np.tanh(c)
            hs.append(h)
            cs.append(c)
            gs.append((i, f, g, o))
        if keep:
            tape.append((inp, hs, cs, gs))
        inp = np.stack(hs[1:])
    return h @ Wout.T + bout, tape


def np_grad(p, X, y, I, H, L, O):
    out, tape = np_forward(p, X, I, H, L, O, keep=True)
    layers, Wout, _ = np_layers(p, I, H, L, O)
    B = X.shape[0]
    e = np.exp(out - out.max(axis=1, keepdims=True))
    dy = e / e.sum(axis=1, keepdims=True)
    dy[np.arange(B), y] -= 1
    dy /= B
    grads = []
    htop = tape[-1][1][-1]
    dWout, dbout = dy.T @ htop, dy.sum(axis=0)
    T = X.shape[1]
    dhs = np.zeros((T, B, H), F32)
    dhs[-1] = dy @ Wout
    for (Wih, Whh, _, _), (inp, hs, cs, gs) in zip(reversed(layers), reversed(tape)):
        dh = np.zeros((B, H), F32)
        dc = np.zeros((B, H), F32)
        dz = np.empty((T, B, 4 * H), F32)
        for t in range(T - 1, -1, -1):
            i, f, g, o = gs[t]
            u = dh + dhs[t]
            tc = np.tanh(cs[t + 1])
            dc = dc + u * o * (1 - tc * tc)
            dz[t] = np.concatenate([dc * g * i * (1 - i), dc * cs[t] * f * (1 - f), dc * i * (1 - g * g),
                                    u * tc * o * (1 - o)], axis=1)
            dc = dc * f
            dh = dz[t] @ Whh
        flat = dz.reshape(T * B, 4 * H)
        grads.append([flat.T @ inp.reshape(T * B, -1), flat.T @ np.stack(hs[:-1]).reshape(T * B, H),
                      flat.sum(axis=0), flat.sum(axis=0)])
        dhs = (flat @ Wih).reshape(T, B, -1)
    parts = [x.ravel() for layer in reversed(grads) for x in layer] + [dWout.ravel(), dbout]
    return np.concatenate(parts).astype(F32)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=8192)
    ap.add_argument("--predict-n", type=int, default=65536)
    ap.add_argument("--t", type=int, default=50)
    ap.add_argument("--hidden", type=int, default=128)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--numpy-batches", type=int, default=4)
    args = ap.parse_args()
    print(f"CPU: {cpu_model()}; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', '')!r}; "
          f"load average {os.getloadavg()}")
    I, H, L, O, T, N, B = 32, args.hidden, 2, 10, args.t, args.n, args.batch
    spec = [2, I, H, L, O]
    P = sm.rnn_n_params(spec)
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N, T, I)).astype(F32)
    y = rng.integers(0, O, N).astype(F32)
    p0 = rng.uniform(-0.1, 0.1, P).astype(F32)
    steps = -(-N // B)
    lrs = np.full(steps, 1e-3, F32)
    losses = np.zeros(steps, F32)
    p = p0.copy()
    t0 = time.perf_counter()
    sm.rnn_fit([X.ctypes.data, y.ctypes.data, p.ctypes.data, losses.ctypes.data, lrs.ctypes.data],
               spec + [1, N, T, 1, B, 1, 0, 1, 1, 0], [0.9, 0.999, 1e-8, 0.0, 0.0, 0.0])
    ours = time.perf_counter() - t0
    # numpy: the same per-batch work (forward, BPTT, Adam) on a few batches, scaled to the epoch
    q, m1, m2 = p0.copy(), np.zeros(P, F32), np.zeros(P, F32)
    nbat = min(args.numpy_batches, steps)
    yi = y.astype(int)
    t0 = time.perf_counter()
    for s in range(nbat):
        rows = slice(s * B, (s + 1) * B)
        g = np_grad(q, X[rows], yi[rows], I, H, L, O)
        m1 = F32(0.9) * m1 + F32(0.1) * g
        m2 = F32(0.999) * m2 + F32(0.001) * g * g
        q -= F32(1e-3) * (m1 / F32(1 - 0.9 ** (s + 1))) / (np.sqrt(m2 / F32(1 - 0.999 ** (s + 1))) + F32(1e-8))
    theirs = (time.perf_counter() - t0) * steps / nbat
    print(f"rnn_fit LSTM I={I} H={H} L={L} O={O} T={T} N={N} B={B}, one epoch Adam: ours {ours:.2f} s, "
          f"numpy {theirs:.2f} s (from {nbat} batches), ratio {theirs / ours:.2f}x")
    NP = args.predict_n
    Xp = rng.normal(size=(NP, T, I)).astype(F32)
    out = np.zeros((NP, O), F32)
    t0 = time.perf_counter()
    sm.rnn_predict([Xp.ctypes.data, p.ctypes.data, out.ctypes.data, 0], spec + [1, NP, T, 4096, 0])
    ours = time.perf_counter() - t0
    part = min(NP, 8192)
    t0 = time.perf_counter()
    np_forward(p, Xp[:part], I, H, L, O)
    theirs = (time.perf_counter() - t0) * NP / part
    print(f"rnn_predict {NP} sequences: ours {ours:.2f} s, numpy {theirs:.2f} s (from {part}), "
          f"ratio {theirs / ours:.2f}x")
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
