"""deruzo_statespace.mamba1_backward and mamba2_backward beside numpy float32 backwards of the same blocks.

Ours: one mamba1_backward call through the module (the forward rerun, the stored scan
states, every stage). numpy: the forward with every activation kept, then the chain rule
by hand, the reverse scan a loop over L vectorised over sequences and channels. numpy keeps
all scan states (B·L·d_inner·16 floats), so it may run on fewer rows (--np-batch,
--np-length); the comparison is then per row. All cores unless DERUZO_CPU_THREADS says
otherwise.

The Mamba-2 numpy backward runs the plain recurrence (no chunks) and keeps every scan state.

    /usr/bin/python3 bench/statespace_backward.py [--batch 4] [--length 2048] [--d-model 1024]
        [--np-batch 1] [--np-length 512] [--batch2 2] [--length2 4096] [--np-length2 128] [--only 1,2]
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


ORDER2 = ["norm", "in_proj", "conv_w", "conv_b", "dt_b", "A_log", "D", "norm_g", "out_proj"]
LO, HI = np.float32(1e-3), np.float32(0.1)


def weights2(dm, seed=2):
    rng = np.random.default_rng(seed)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    di, nh, s = 2 * dm, dm // 32, 1 / np.sqrt(dm)
    return {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + nh, dm),
            "conv_w": f32(-0.5, 0.5, di + 256, 4), "conv_b": f32(-0.1, 0.1, di + 256), "dt_b": f32(-4, -2, nh),
            "A_log": f32(0, 1.5, nh), "D": f32(0.5, 1.5, nh), "norm_g": f32(0.5, 1.5, di),
            "out_proj": f32(-s, s, dm, di)}


def numpy_backward2(w, x, G, B, L):
    """Gradients of ⟨G, block(x)⟩ for Mamba-2 from a zero state, on the plain recurrence."""
    f = np.float32
    dm = w["norm"].shape[0]
    di, nh = 2 * dm, dm // 32
    cd = di + 256
    inv = 1 / np.sqrt((x * x).mean(axis=1, keepdims=True) + f(1e-5))
    nrm = x * inv * w["norm"]
    proj = nrm @ w["in_proj"].T
    z, xbc = proj[:, :di], proj[:, di:di + cd].reshape(B, L, cd)
    raw = proj[:, di + cd:] + w["dt_b"]
    seq = np.concatenate([np.zeros((B, 3, cd), f), xbc], axis=1)
    acc = np.broadcast_to(w["conv_b"], (B, L, cd)).copy()
    for k in range(4):
        acc += seq[:, k:k + L] * w["conv_w"][:, k]
    u = silu(acc)
    sp = np.where(raw > 20, raw, np.log1p(np.exp(np.minimum(raw, 20))))
    dt = np.clip(sp, LO, HI).reshape(B, L, nh)
    A = -np.exp(w["A_log"])
    xs, Bm, Cm = u[..., :di].reshape(B, L, nh, 64), u[..., di:di + 128], u[..., di + 128:]
    hs = np.zeros((B, L + 1, nh, 64, 128), f)
    y = np.empty((B, L, nh, 64), f)
    for t in range(L):
        e = np.exp(dt[:, t] * A)
        hs[:, t + 1] = e[:, :, None, None] * hs[:, t] + (dt[:, t, :, None] * xs[:, t])[..., None] * Bm[:, t, None, None]
        y[:, t] = np.einsum("bhpn,bn->bhp", hs[:, t + 1], Cm[:, t])
    yy = (y + w["D"][:, None] * xs).reshape(B * L, di)
    g1 = yy * silu(z)
    r = 1 / np.sqrt((g1 * g1).mean(axis=1, keepdims=True) + f(1e-5))
    gn = g1 * r * w["norm_g"]

    d_out = G.T @ gn
    dgn = G @ w["out_proj"]
    d_ng = (dgn * g1 * r).sum(axis=0)
    dn1 = dgn * w["norm_g"]
    dg1 = r * dn1 - g1 * r ** 3 * (dn1 * g1).sum(axis=1, keepdims=True) / f(di)
    dyt = dg1 * silu(z)
    dz = dg1 * yy * silu_prime(z)
    dyt = dyt.reshape(B, L, nh, 64)
    dD = (dyt * xs).sum(axis=(0, 1, 3))
    dxs = dyt * w["D"][:, None]
    dh = np.zeros((B, nh, 64, 128), f)
    dA = np.zeros(nh, f)
    dB = np.empty((B, L, 128), f)
    dC = np.empty((B, L, 128), f)
    ddt = np.empty((B, L, nh), f)
    for t in range(L - 1, -1, -1):
        dh += dyt[:, t, :, :, None] * Cm[:, t, None, None]
        dC[:, t] = np.einsum("bhp,bhpn->bn", dyt[:, t], hs[:, t + 1])
        e = np.exp(dt[:, t] * A)
        de = np.einsum("bhpn,bhpn->bh", dh, hs[:, t])
        ddtx = np.einsum("bhpn,bn->bhp", dh, Bm[:, t])
        dB[:, t] = np.einsum("bhpn,bhp->bn", dh, dt[:, t, :, None] * xs[:, t])
        ddt[:, t] = de * e * A + (ddtx * xs[:, t]).sum(-1)
        dA += (de * e * dt[:, t]).sum(0)
        dxs[:, t] += ddtx * dt[:, t, :, None]
        dh *= e[:, :, None, None]
    inside = ((sp >= LO) & (sp <= HI)).reshape(B, L, nh)
    sig = np.where(raw > 20, 1, 1 / (1 + np.exp(-np.minimum(raw, 20)))).reshape(B, L, nh)
    draw = (ddt * inside * sig).reshape(B * L, nh)
    du = np.concatenate([dxs.reshape(B, L, di), dB, dC], axis=-1)
    dacc = du * silu_prime(acc)
    d_cb = dacc.sum(axis=(0, 1))
    d_cw = np.stack([(seq[:, k:k + L] * dacc).sum(axis=(0, 1)) for k in range(4)], axis=1)
    dseq = np.zeros((B, L + 3, cd), f)
    for k in range(4):
        dseq[:, k:k + L] += dacc * w["conv_w"][:, k]
    dproj = np.concatenate([dz, dseq[:, 3:].reshape(B * L, cd), draw], axis=1)
    d_in = dproj.T @ nrm
    dnrm = dproj @ w["in_proj"]
    d_nw = (dnrm * x * inv).sum(axis=0)
    dn = dnrm * w["norm"]
    dx = G + inv * dn - x * inv ** 3 * (dn * x).sum(axis=1, keepdims=True) / f(dm)
    return [dx, d_nw, d_in, d_cw, d_cb, draw.sum(axis=0), dA * A, dD, d_ng, d_out]


def ours2(w, x, g, B, L):
    dm = w["norm"].shape[0]
    outs = [np.empty_like(x)] + [np.empty_like(w[k]) for k in ORDER2]
    a = [addr(x)] + [addr(w[k]) for k in ORDER2] + [addr(g)] + [addr(o) for o in outs]
    t0 = time.perf_counter()
    ss.mamba2_backward(a, [B, L, dm, float(LO), float(HI)])
    return time.perf_counter() - t0, outs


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
    ap.add_argument("--batch2", type=int, default=2)
    ap.add_argument("--length2", type=int, default=4096)
    ap.add_argument("--np-length2", type=int, default=128)
    ap.add_argument("--only", default="1,2")
    a = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    dm = a.d_model
    rng = np.random.default_rng(5)
    for family in (int(f) for f in a.only.split(",")):
        if family == 1:
            w, B, L, nb, nl, run, ref_fn = weights(dm), a.batch, a.length, a.np_batch, a.np_length, ours, numpy_backward
        else:
            w, B, L, nb, nl, run, ref_fn = (weights2(dm), a.batch2, a.length2, 1, a.np_length2, ours2,
                                            numpy_backward2)
        x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
        g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
        t_ours, _ = run(w, x, g, B, L)
        xs = x.reshape(B, L, dm)[:nb, :nl].reshape(-1, dm).copy()
        gs = g.reshape(B, L, dm)[:nb, :nl].reshape(-1, dm).copy()
        t0 = time.perf_counter()
        ref = ref_fn(w, xs, gs, nb, nl)
        t_np = time.perf_counter() - t0
        _, small = run(w, xs, gs, nb, nl)
        gap = max(float(np.abs(o - r).max() / max(np.abs(r).max(), 1e-30)) for o, r in zip(small, ref))
        per_ours, per_np = t_ours / (B * L) * 1e6, t_np / (nb * nl) * 1e6
        print(f"Mamba-{family} backward d_model={dm}: ours B={B} L={L} {t_ours:.3f} s ({per_ours:.1f} us/row); "
              f"numpy B={nb} L={nl} {t_np:.3f} s ({per_np:.1f} us/row); ratio per row (numpy / ours) "
              f"{per_np / per_ours:.2f}; largest gradient gap to numpy on its rows {gap:.1e}")

if __name__ == "__main__":
    main()
