"""deruzo_statespace.mamba1_backward, mamba2_backward and mamba3_backward beside numpy float32 backwards of the
same blocks.

Ours: one mamba1_backward call through the module (the forward rerun, the stored scan
states, every stage). numpy: the forward with every activation kept, then the chain rule
by hand, the reverse scan a loop over L vectorised over sequences and channels. numpy keeps
all scan states (B·L·d_inner·16 floats), so it may run on fewer rows (--np-batch,
--np-length); the comparison is then per row. All cores unless DERUZO_CPU_THREADS says
otherwise.

The Mamba-2 numpy backward runs the plain recurrence (no chunks) and keeps every scan state.
The Mamba-3 numpy backward runs the scan in chunks of 64 rows, keeping the states at the chunk
starts and the chunks' score matrices; our timed call prints its 33 stage timing lines.

    /usr/bin/python3 bench/statespace_backward.py [--batch 4] [--length 2048] [--d-model 1024]
        [--np-batch 1] [--np-length 512] [--batch2 2] [--length2 4096] [--np-length2 128] [--batch3 2]
        [--length3 4096] [--np-batch3 1] [--np-length3 4096] [--only 1,2,3]
"""
import argparse
import os
import pathlib
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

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


ORDER3 = ["norm", "in_proj", "dt_b", "B_norm", "C_norm", "B_bias", "C_bias", "D", "out_proj"]


def _rms_fwd(v, w):
    inv = 1 / np.sqrt((v * v).mean(axis=-1, keepdims=True) + v.dtype.type(1e-5))
    return v * inv * w, inv


def _rms_bwd(dout, v, inv, w):
    """Input and weight gradients of v·inv·w over the last axis (rows on the others)."""
    dn = dout * w
    dv = inv * dn - v * inv ** 3 * (dn * v).sum(axis=-1, keepdims=True) / v.dtype.type(v.shape[-1])
    return dv, (dout * v * inv).reshape(-1, v.shape[-1]).sum(axis=0)


def _rot(u, c, s, sign=1):
    """Rotates lane pairs (2i, 2i + 1), i < 32, by the angle i (by minus it for sign −1)."""
    u = u.copy()
    e, f = u[..., 0:64:2].copy(), u[..., 1:64:2].copy()
    u[..., 0:64:2], u[..., 1:64:2] = e * c - sign * f * s, f * c + sign * e * s
    return u


def numpy_backward3(w, x, G, B, L, Q=64):
    """Gradients of ⟨G, block(x)⟩ of the Mamba-3 block from a zero state, in the dtype of x:
    the forward kept chunk by chunk (chunks of Q rows, states at chunk starts), then the
    chain rule by hand. Input first, then the weights in slot order."""
    f = x.dtype.type
    dm = w["norm"].shape[0]
    di, nh = 2 * dm, dm // 32
    M = B * L
    nc = -(-L // Q)
    xn, inv = _rms_fwd(x, w["norm"])
    proj = xn @ w["in_proj"].T
    z, v = proj[:, :di], proj[:, di:2 * di]
    braw, craw = proj[:, 2 * di:2 * di + 128], proj[:, 2 * di + 128:2 * di + 256]
    bn, binv = _rms_fwd(braw, w["B_norm"])
    cn, cinv = _rms_fwd(craw, w["C_norm"])
    o = 2 * di + 256
    raw = (proj[:, o:o + nh] + w["dt_b"]).reshape(B, L, nh)
    dt = np.where(raw > 20, raw, np.log1p(np.exp(np.minimum(raw, 20))))
    a = proj[:, o + nh:o + 2 * nh].reshape(B, L, nh)
    m = np.where(a >= 0, a + 1, 1 / (1 - np.minimum(a, 0)))
    rate = np.minimum(-m, f(-1e-4))
    adt = dt * rate
    sig = 1 / (1 + np.exp(-proj[:, o + 2 * nh:o + 3 * nh].reshape(B, L, nh)))
    th = np.tanh(proj[:, o + 3 * nh:]).reshape(B, L, 1, 32)
    pi = f(np.pi)
    ang = np.cumsum(th * pi * dt[..., None], axis=1)
    c, s = np.cos(ang), np.sin(ang)
    q0 = cn.reshape(B, L, 1, 128) + w["C_bias"]
    k0 = bn.reshape(B, L, 1, 128) + w["B_bias"]
    qk = (q0 * k0).sum(-1)
    q, k = _rot(q0, c, s), _rot(k0, c, s)
    gam = dt * sig
    bet = np.zeros_like(gam)
    bet[:, :-1] = dt[:, 1:] * (1 - sig[:, 1:])
    gamma = gam + bet
    ks = k * gamma[..., None]
    coef = w["D"] + qk * gam
    vh = v.reshape(B, L, nh, 64)

    def chunks(u):  # [B, L, nh, ...] -> [B, nh, nc, Q, ...], rows past L zero
        u = np.moveaxis(u, 2, 1)
        pad = np.zeros(u.shape[:2] + (nc * Q - L,) + u.shape[3:], u.dtype)
        u = np.concatenate([u, pad], axis=2)
        return u.reshape(u.shape[:2] + (nc, Q) + u.shape[3:])

    def rows(u):  # the inverse of chunks
        u = u.reshape(u.shape[:2] + (nc * Q,) + u.shape[4:])[:, :, :L]
        return np.moveaxis(u, 1, 2)

    qc, kc, vc, ac = chunks(q), chunks(ks), chunks(vh), chunks(adt)
    A = np.cumsum(ac, axis=-1)
    lower = np.tril(np.ones((Q, Q), bool), -1)
    dec = np.exp(np.where(lower, A[..., :, None] - A[..., None, :], -np.inf))
    qks = qc @ kc.swapaxes(-1, -2)
    mm = dec * qks
    eA, wl = np.exp(A), np.exp(A[..., -1:] - A)
    inc = (vc * wl[..., None]).swapaxes(-1, -2) @ kc
    S = np.zeros((B, nh, nc, 64, 128), x.dtype)
    for ci in range(1, nc):
        S[:, :, ci] = eA[:, :, ci - 1, -1, None, None] * S[:, :, ci - 1] + inc[:, :, ci - 1]
    sq = qc @ S.swapaxes(-1, -2)
    y = rows(mm @ vc + eA[..., None] * sq) + coef[..., None] * vh
    sz = 1 / (1 + np.exp(-z))
    g = y.reshape(M, di) * z * sz

    # Backward.
    d_out = G.T @ g
    dg = G @ w["out_proj"]
    dyf = dg * z * sz
    dz = dg * y.reshape(M, di) * sz * (1 + z * (1 - sz))
    dyh = dyf.reshape(B, L, nh, 64)
    dcoef = (dyh * vh).sum(-1)
    dY = chunks(dyh)
    dq = eA[..., None] * (dY @ S)
    dA = eA * (dY * sq).sum(-1)
    dS = (dY * eA[..., None]).swapaxes(-1, -2) @ qc
    dmm = dY @ vc.swapaxes(-1, -2)
    dv = mm.swapaxes(-1, -2) @ dY
    dqk_s = dmm * dec
    dq += dqk_s @ kc
    dk = dqk_s.swapaxes(-1, -2) @ qc
    dl = dmm * mm
    dA += dl.sum(-1) - dl.sum(-2)
    T = np.zeros_like(S)  # gradient of the state after each chunk
    for ci in range(nc - 2, -1, -1):
        T[:, :, ci] = dS[:, :, ci + 1] + eA[:, :, ci + 1, -1, None, None] * T[:, :, ci + 1]
    dA[..., -1] += (T * S).sum((-1, -2)) * eA[..., -1]
    tk = kc @ T.swapaxes(-1, -2)
    dv += wl[..., None] * tk
    dk += wl[..., None] * (vc @ T)
    dw = (tk * vc).sum(-1) * wl
    dA[..., -1] += dw.sum(-1)
    dA -= dw
    dadt = rows(np.flip(np.cumsum(np.flip(dA, -1), -1), -1))
    dvh = rows(dv) + coef[..., None] * dyh
    dq, dks = rows(dq), rows(dk)
    dD = dcoef.reshape(M, nh).sum(axis=0)
    dqk, dgam = dcoef * gam, dcoef * qk
    dkr = dks * gamma[..., None]
    dgamma = (dks * k).sum(-1)
    dgam = dgam + dgamma
    dang = ((dq[..., 1:64:2] * q[..., 0:64:2] - dq[..., 0:64:2] * q[..., 1:64:2]) +
            (dkr[..., 1:64:2] * k[..., 0:64:2] - dkr[..., 0:64:2] * k[..., 1:64:2]))
    dq0 = _rot(dq, c, s, -1) + dqk[..., None] * k0
    dk0 = _rot(dkr, c, s, -1) + dqk[..., None] * q0
    dstep = np.flip(np.cumsum(np.flip(dang, 1), 1), 1)
    dang_raw = (dstep * pi * dt[..., None]).sum(2) * (1 - th[:, :, 0] ** 2)
    ddt = (dstep * th * pi).sum(-1) + dgam * sig + dadt * rate
    dsig = dgam * dt
    ddt[:, 1:] += dgamma[:, :-1] * (1 - sig[:, 1:])
    dsig[:, 1:] -= dgamma[:, :-1] * dt[:, 1:]
    da = np.where(-m < f(-1e-4), -dadt * dt * np.where(a >= 0, f(1), m * m), f(0))
    draw = np.where(raw > 20, ddt, ddt / (1 + np.exp(-np.minimum(raw, 20))))
    dbraw, d_bn = _rms_bwd(dk0.sum(2).reshape(M, 128), braw, binv, w["B_norm"])
    dcraw, d_cn = _rms_bwd(dq0.sum(2).reshape(M, 128), craw, cinv, w["C_norm"])
    dproj = np.concatenate([dz, dvh.reshape(M, di), dbraw, dcraw, draw.reshape(M, nh), da.reshape(M, nh),
                            (dsig * sig * (1 - sig)).reshape(M, nh), dang_raw.reshape(M, 32)], axis=1)
    d_in = dproj.T @ xn
    dx, d_nw = _rms_bwd(dproj @ w["in_proj"], x, inv, w["norm"])
    return [dx + G, d_nw, d_in, draw.reshape(M, nh).sum(0), d_bn, d_cn, dk0.reshape(M, nh, 128).sum(0),
            dq0.reshape(M, nh, 128).sum(0), dD, d_out]


def weights3(dm, seed=3):
    rng = np.random.default_rng(seed)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    di, nh, s = 2 * dm, dm // 32, 1 / np.sqrt(dm)
    return {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + 3 * nh + 32, dm),
            "dt_b": f32(-4, -2, nh), "B_norm": f32(0.5, 1.5, 128), "C_norm": f32(0.5, 1.5, 128),
            "B_bias": f32(-0.1, 0.1, nh, 128), "C_bias": f32(-0.1, 0.1, nh, 128), "D": f32(0.5, 1.5, nh),
            "out_proj": f32(-0.2 * s, 0.2 * s, dm, di)}


def ours2(w, x, g, B, L):
    dm = w["norm"].shape[0]
    outs = [np.empty_like(x)] + [np.empty_like(w[k]) for k in ORDER2]
    a = [addr(x)] + [addr(w[k]) for k in ORDER2] + [addr(g)] + [addr(o) for o in outs]
    t0 = time.perf_counter()
    ss.mamba2_backward(a, [B, L, dm, float(LO), float(HI)])
    return time.perf_counter() - t0, outs


def ours3(w, x, g, B, L):
    dm = w["norm"].shape[0]
    outs = [np.empty_like(x)] + [np.empty_like(w[k]) for k in ORDER3]
    a = [addr(x)] + [addr(w[k]) for k in ORDER3] + [addr(g)] + [addr(o) for o in outs]
    t0 = time.perf_counter()
    ss.mamba3_backward(a, [B, L, dm])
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
    ap.add_argument("--batch3", type=int, default=2)
    ap.add_argument("--length3", type=int, default=4096)
    ap.add_argument("--np-batch3", type=int, default=1)
    ap.add_argument("--np-length3", type=int, default=4096)
    ap.add_argument("--only", default="1,2,3")
    a = ap.parse_args()
    print(f"load average {os.getloadavg()[0]:.1f}, DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    dm = a.d_model
    rng = np.random.default_rng(5)
    for family in (int(f) for f in a.only.split(",")):
        if family == 1:
            w, B, L, nb, nl, run, ref_fn = weights(dm), a.batch, a.length, a.np_batch, a.np_length, ours, numpy_backward
        elif family == 2:
            w, B, L, nb, nl, run, ref_fn = (weights2(dm), a.batch2, a.length2, 1, a.np_length2, ours2,
                                            numpy_backward2)
        else:
            w, B, L, nb, nl, run, ref_fn = (weights3(dm), a.batch3, a.length3, a.np_batch3, a.np_length3, ours3,
                                            numpy_backward3)
        x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
        g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
        if family == 3:  # our stage timing lines of the timed call
            os.environ["DERUZO_MAMBA_TIMING"] = "1"
        t_ours, _ = run(w, x, g, B, L)
        os.environ.pop("DERUZO_MAMBA_TIMING", None)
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
