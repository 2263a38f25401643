"""numpy forwards of the Mamba-1, Mamba-2 and Mamba-3 blocks, shared by the benchmarks and tests.

Each runs in the dtype of its input (float32 for speed comparisons, float64 as the accuracy
reference) on the plain recurrence, carrying the state across calls.
"""
import numpy as np


def silu(v):
    return v / (1 + np.exp(-v))


def rms(v, w):
    return v / np.sqrt((v * v).mean(axis=-1, keepdims=True) + np.float32(1e-5)) * w


def numpy_block(w, x, B, L, conv_win, h):
    dm = w["norm"].shape[0]
    di = 2 * dm
    r = (dm + 15) // 16
    xr = x.reshape(B * L, dm)
    inv = 1 / np.sqrt((xr * xr).mean(axis=1, keepdims=True) + np.float32(1e-5))
    xz = (xr * inv * w["norm"]) @ w["in_proj"].T
    xc = xz[:, :di].reshape(B, L, di)
    z = xz[:, di:]
    seq = np.concatenate([conv_win.transpose(0, 2, 1)[:, 1:, :], xc], axis=1)  # B, L + 3, di
    acc = np.broadcast_to(w["conv_b"], (B, L, di)).copy()
    for k in range(4):
        acc += seq[:, k:k + L, :] * w["conv_w"][:, k]
    u = silu(acc).reshape(B * L, di)
    xp = u @ w["x_proj"].T
    dt = xp[:, :r] @ w["dt_proj"].T + w["dt_b"]
    delta = np.where(dt > 20, dt, np.log1p(np.exp(np.minimum(dt, 20)))).reshape(B, L, di)
    Bm = xp[:, r:r + 16].reshape(B, L, 16)
    Cm = xp[:, r + 16:].reshape(B, L, 16)
    A = -np.exp(w["A_log"])
    uu = u.reshape(B, L, di)
    y = np.empty((B, L, di), x.dtype)
    for t in range(L):
        d = delta[:, t, :, None]
        h = np.exp(d * A) * h + d * Bm[:, t, None, :] * uu[:, t, :, None]
        y[:, t] = np.einsum("bcn,bn->bc", h, Cm[:, t])
    g = (y.reshape(B * L, di) + w["D"] * u) * silu(z)
    out = xr + g @ w["out_proj"].T
    new_win = np.concatenate([conv_win, xc.transpose(0, 2, 1)], axis=2)[:, :, -4:]
    return out, new_win, h


def numpy_block2(w, x, B, L, conv_win, h, lo=np.float32(1e-3), hi=np.float32(0.1)):
    dm = w["norm"].shape[0]
    di = 2 * dm
    nh = di // 64
    xr = x.reshape(B * L, dm)
    inv = 1 / np.sqrt((xr * xr).mean(axis=1, keepdims=True) + np.float32(1e-5))
    proj = (xr * inv * w["norm"]) @ w["in_proj"].T
    z = proj[:, :di]
    xbc = proj[:, di:2 * di + 256].reshape(B, L, di + 256)
    raw = proj[:, 2 * di + 256:] + w["dt_b"]
    seq = np.concatenate([conv_win.transpose(0, 2, 1)[:, 1:, :], xbc], axis=1)
    acc = np.broadcast_to(w["conv_b"], (B, L, di + 256)).copy()
    for k in range(4):
        acc += seq[:, k:k + L, :] * w["conv_w"][:, k]
    u = silu(acc)
    dt = np.clip(np.where(raw > 20, raw, np.log1p(np.exp(np.minimum(raw, 20)))), lo, hi).reshape(B, L, nh)
    A = -np.exp(w["A_log"])
    xs = u[:, :, :di].reshape(B, L, nh, 64)
    Bm, Cm = u[:, :, di:di + 128], u[:, :, di + 128:]
    y = np.empty((B, L, nh, 64), x.dtype)
    for t in range(L):
        d = dt[:, t]
        h = np.exp(d * A)[:, :, None, None] * h + (d[:, :, None] * xs[:, t])[..., None] * Bm[:, t, None, None, :]
        y[:, t] = np.einsum("bhpn,bn->bhp", h, Cm[:, t])
    y = y + w["D"][:, None] * xs
    g = y.reshape(B * L, di) * silu(z)
    g = g / np.sqrt((g * g).mean(axis=1, keepdims=True) + np.float32(1e-5)) * w["norm_g"]
    out = xr + g @ w["out_proj"].T
    new_win = np.concatenate([conv_win, xbc.transpose(0, 2, 1)], axis=2)[:, :, -4:]
    return out, new_win, h


def numpy_block3(w, x, B, L, theta, h):
    """One call over L new rows, carrying (theta, h); the last row's key scale has no next row."""
    dm = w["norm"].shape[0]
    di = 2 * dm
    nh = di // 64
    proj = (rms(x.reshape(B * L, dm), w["norm"]) @ w["in_proj"].T).reshape(B, L, -1)
    z, v = proj[..., :di].reshape(B, L, nh, 64), proj[..., di:2 * di].reshape(B, L, nh, 64)
    bn, cn = rms(proj[..., 2 * di:2 * di + 128], w["B_norm"]), rms(proj[..., 2 * di + 128:2 * di + 256], w["C_norm"])
    o = 2 * di + 256
    raw = proj[..., o:o + nh] + w["dt_b"]
    dt = np.where(raw > 20, raw, np.log1p(np.exp(np.minimum(raw, 20))))
    a = proj[..., o + nh:o + 2 * nh]
    rate = np.minimum(-np.where(a >= 0, a + 1, 1 / (1 - np.minimum(a, 0))), np.float32(-1e-4))
    adt = dt * rate
    sig = 1 / (1 + np.exp(-proj[..., o + 2 * nh:o + 3 * nh]))
    step = np.tanh(proj[..., o + 3 * nh:])[:, :, None, :] * np.float32(np.pi) * dt[..., None]  # B, L, nh, 32
    ang = np.mod(theta[:, None] + np.cumsum(step, axis=1), np.float32(2 * np.pi))
    q = cn[:, :, None, :] + w["C_bias"]
    k = bn[:, :, None, :] + w["B_bias"]
    qk = (q * k).sum(-1)
    c, s = np.cos(ang), np.sin(ang)

    def rot(u):
        u = u.copy()
        e, f = u[..., 0:64:2].copy(), u[..., 1:64:2].copy()
        u[..., 0:64:2], u[..., 1:64:2] = e * c - f * s, f * c + e * s
        return u

    q, k = rot(q), rot(k)
    gam = dt * sig
    bet = np.zeros_like(gam)
    bet[:, :-1] = dt[:, 1:] * (1 - sig[:, 1:])
    ks = k * (gam + bet)[..., None]
    coef = w["D"] + qk * gam
    e = np.exp(adt)
    y = np.empty((B, L, nh, 64), x.dtype)
    for t in range(L):
        y[:, t] = e[:, t, :, None] * np.einsum("bhpn,bhn->bhp", h, q[:, t]) + coef[:, t, :, None] * v[:, t]
        h = e[:, t, :, None, None] * h + v[:, t, :, :, None] * ks[:, t, :, None, :]
    g = (y * silu(z)).reshape(B * L, di)
    return x.reshape(B * L, dm) + g @ w["out_proj"].T, ang[:, -1], h
