"""deruzo_statespace.mamba1_backward beside a numpy float32 backward of the same block.

Ours: one mamba1_backward call through the module (the forward rerun, the stored scan
states, every stage). numpy: the forward with every activation kept, then the chain rule
by hand, the reverse scan a loop over L vectorised over sequences and channels. numpy keeps
all scan states (B·L·d_inner·16 floats), so it may run on fewer rows (--np-batch,
--np-length); the comparison is then per row. All cores unless DERUZO_CPU_THREADS says
otherwise.

    /usr/bin/python3 bench/statespace_backward.py [--batch 4] [--length 2048] [--d-model 1024]
        [--np-batch 1] [--np-length 512]
"""
import argparse
import os
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from mamba_numpy import silu  # noqa: E402

import deruzo_statespace as ss  # noqa: E402

ORDER = ["norm", "in_proj", "conv_w", "conv_b", "x_proj", "dt_proj", "dt_b", "A_log", "D", "out_proj"]


def addr(a):
    return a.ctypes.data


def weights(dm, seed=1):
    rng = np.random.default_rng(seed)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    di, r, s = 2 * dm, (dm + 15) // 16, 1 / np.sqrt(dm)
    return {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di, dm), "conv_w": f32(-0.5, 0.5, di, 4),
            "conv_b": f32(-0.1, 0.1, di), "x_proj": f32(-0.05, 0.05, r + 32, di), "dt_proj": f32(-0.5, 0.5, di, r),
            "dt_b": f32(-4, -2, di), "A_log": f32(0, 2.5, di, 16), "D": f32(0.5, 1.5, di),
            "out_proj": f32(-s, s, dm, di)}


def silu_prime(v):
    s = 1 / (1 + np.exp(-v))
    return s * (1 + v * (1 - s))


def numpy_backward(w, x, g, B, L):
    """Gradients of ⟨g, block(x)⟩ from a zero state: input first, then the weights in slot order."""
    f = np.float32
    dm = w["norm"].shape[0]
    di, r = 2 * dm, (dm + 15) // 16
    inv = 1 / np.sqrt((x * x).mean(axis=1, keepdims=True) + f(1e-5))
    nrm = x * inv * w["norm"]
    xz = nrm @ w["in_proj"].T
    xc, z = xz[:, :di].reshape(B, L, di), xz[:, di:]
    seq = np.concatenate([np.zeros((B, 3, di), f), xc], axis=1)
    acc = np.broadcast_to(w["conv_b"], (B, L, di)).copy()
    for k in range(4):
        acc += seq[:, k:k + L] * w["conv_w"][:, k]
    acc = acc.reshape(B * L, di)
    u = silu(acc)
    xp = u @ w["x_proj"].T
    dtl, Bm, Cm = xp[:, :r], xp[:, r:r + 16].reshape(B, L, 16), xp[:, r + 16:].reshape(B, L, 16)
    dt = dtl @ w["dt_proj"].T + w["dt_b"]
    delta = np.where(dt > 20, dt, np.log1p(np.exp(np.minimum(dt, 20)))).reshape(B, L, di)
    A = -np.exp(w["A_log"])
    uu = u.reshape(B, L, di)
    hs = np.empty((B, L + 1, di, 16), f)
    hs[:, 0] = 0
    y = np.empty((B, L, di), f)
    for t in range(L):
        d = delta[:, t, :, None]
        hs[:, t + 1] = np.exp(d * A) * hs[:, t] + d * Bm[:, t, None, :] * uu[:, t, :, None]
        y[:, t] = np.einsum("bcn,bn->bc", hs[:, t + 1], Cm[:, t])
    skip = y.reshape(B * L, di) + w["D"] * u
    gate = skip * silu(z)

    d_out = g.T @ gate
    dgate = g @ w["out_proj"]
    dskip = dgate * silu(z)
    dz = dgate * skip * silu_prime(z)
    dD = (dskip * u).sum(axis=0)
    du = dskip * w["D"]
    dy = dskip.reshape(B, L, di)
    dh = np.zeros((B, di, 16), f)
    dA = np.zeros((di, 16), f)
    dB = np.empty((B, L, 16), f)
    dC = np.empty((B, L, 16), f)
    ddelta = np.empty((B, L, di), f)
    du_scan = np.empty((B, L, di), f)
    for t in range(L - 1, -1, -1):
        dh += dy[:, t, :, None] * Cm[:, t, None, :]
        dC[:, t] = np.einsum("bc,bcn->bn", dy[:, t], hs[:, t + 1])
        d = delta[:, t, :, None]
        e = np.exp(d * A)
        eh = dh * e * hs[:, t]
        ddelta[:, t] = (eh * A).sum(-1) + (dh * Bm[:, t, None, :]).sum(-1) * uu[:, t]
        dA += (d * eh).sum(0)
        dB[:, t] = np.einsum("bcn,bc->bn", dh, delta[:, t] * uu[:, t])
        du_scan[:, t] = (dh * Bm[:, t, None, :]).sum(-1) * delta[:, t]
        dh *= e
    sig = 1 / (1 + np.exp(-np.minimum(dt, 20)))
    ddt = np.where(dt > 20, 1, sig) * ddelta.reshape(B * L, di)
    d_dtb = ddt.sum(axis=0)
    d_dtw = ddt.T @ dtl
    dxp = np.concatenate([ddt @ w["dt_proj"], dB.reshape(B * L, 16), dC.reshape(B * L, 16)], axis=1)
    d_xw = dxp.T @ u
    du += dxp @ w["x_proj"] + du_scan.reshape(B * L, di)
    dacc = (du * silu_prime(acc)).reshape(B, L, di)
    d_cb = dacc.sum(axis=(0, 1))
    d_cw = np.stack([(seq[:, k:k + L] * dacc).sum(axis=(0, 1)) for k in range(4)], axis=1)
    dseq = np.zeros((B, L + 3, di), f)
    for k in range(4):
        dseq[:, k:k + L] += dacc * w["conv_w"][:, k]
    dxz = np.concatenate([dseq[:, 3:].reshape(B * L, di), dz], axis=1)
    d_in = dxz.T @ nrm
    dnrm = dxz @ w["in_proj"]
    d_nw = (dnrm * x * inv).sum(axis=0)
    dn = dnrm * w["norm"]
    dx = g + inv * dn - x * inv ** 3 * (dn * x).sum(axis=1, keepdims=True) / f(dm)
    return [dx, d_nw, d_in, d_cw, d_cb, d_xw, d_dtw, d_dtb, dA * A, dD, d_out]


def ours(w, x, g, B, L):
    dm = w["norm"].shape[0]
    outs = [np.empty_like(x)] + [np.empty_like(w[k]) for k in ORDER]
    a = [addr(x)] + [addr(w[k]) for k in ORDER] + [addr(g)] + [addr(o) for o in outs]
    t0 = time.perf_counter()
    ss.mamba1_backward(a, [B, L, dm])
    return time.perf_counter() - t0, outs


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--length", type=int, default=2048)
    ap.add_argument("--d-model", type=int, default=1024)
    ap.add_argument("--np-batch", type=int, default=1)
    ap.add_argument("--np-length", type=int, default=512)
    a = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    dm = a.d_model
    w = weights(dm)
    rng = np.random.default_rng(5)
    B, L = a.batch, a.length
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    t_ours, _ = ours(w, x, g, B, L)
    nb, nl = a.np_batch, a.np_length
    xs, gs = x.reshape(B, L, dm)[:nb, :nl].reshape(-1, dm).copy(), g.reshape(B, L, dm)[:nb, :nl].reshape(-1, dm).copy()
    t0 = time.perf_counter()
    ref = numpy_backward(w, xs, gs, nb, nl)
    t_np = time.perf_counter() - t0
    _, small = ours(w, xs, gs, nb, nl)
    gap = max(float(np.abs(o - r).max() / max(np.abs(r).max(), 1e-30)) for o, r in zip(small, ref))
    per_ours, per_np = t_ours / (B * L) * 1e6, t_np / (nb * nl) * 1e6
    print(f"Mamba-1 backward d_model={dm}: ours B={B} L={L} {t_ours:.3f} s ({per_ours:.1f} us/row); numpy B={nb} "
          f"L={nl} {t_np:.3f} s ({per_np:.1f} us/row); ratio per row (numpy / ours) {per_np / per_ours:.2f}; "
          f"largest gradient gap to numpy on its rows {gap:.1e}")


if __name__ == "__main__":
    main()
