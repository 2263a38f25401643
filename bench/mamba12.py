"""The Mamba-1 and Mamba-2 reference blocks beside numpy float32 forwards of the same blocks.

Runs the C++ driver bench/mamba12.cpp (built as <build>/bench/mamba12 when configured
with -DDERUZO_BENCH=ON): a prefill of B sequences of L rows, then decode steps on the
carried state. numpy does the same forward (matmul projections, the recurrence vectorised
over sequences and channels, or heads for Mamba-2) in the same run. All cores unless
DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/mamba12.py [--build build] [--batch 8] [--length 2048] [--d-model 1024] [--steps 256]
                                      [--batch2 4] [--length2 4096] [--steps2 64]
"""
import argparse
import pathlib
import subprocess
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent


def silu(v):
    return v / (1 + np.exp(-v))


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
    y = np.empty((B, L, di), np.float32)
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
    y = np.empty((B, L, nh, 64), np.float32)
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


def bench_mamba2(exe, B, L, dm, steps):
    line = subprocess.run([str(exe), "mamba2", str(B), str(L), str(dm), str(steps)], check=True,
                          capture_output=True, text=True).stdout.strip()
    fields = dict(f.split("=") for f in line.split()[1:])
    di, nh = 2 * dm, dm // 32
    rng = np.random.default_rng(2)
    s = 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    w = {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + nh, dm), "conv_w": f32(-0.5, 0.5, di + 256, 4),
         "conv_b": f32(-0.1, 0.1, di + 256), "dt_b": f32(-4, -2, nh), "A_log": f32(0, 1.5, nh), "D": f32(0.5, 1.5, nh),
         "norm_g": f32(0.5, 1.5, di), "out_proj": f32(-s, s, dm, di)}
    x = f32(-1, 1, B * L, dm)
    xt = f32(-1, 1, B, dm)
    win = np.zeros((B, di + 256, 4), np.float32)
    h = np.zeros((B, nh, 64, 128), np.float32)
    t0 = time.perf_counter()
    _, win, h = numpy_block2(w, x, B, L, win, h)
    np_prefill = time.perf_counter() - t0
    n = min(steps, 32)
    t0 = time.perf_counter()
    for _ in range(n):
        _, win, h = numpy_block2(w, xt, B, 1, win, h)
    np_decode = (time.perf_counter() - t0) / n * 1e3
    print(f"Mamba-2 prefill B={B} L={L} d_model={dm}: ours {float(fields['prefill_s']):.3f} s, "
          f"numpy {np_prefill:.3f} s, ratio (numpy / ours) {np_prefill / float(fields['prefill_s']):.2f}")
    print(f"Mamba-2 decode per token step: ours {float(fields['decode_ms']):.3f} ms, numpy {np_decode:.3f} ms, "
          f"ratio {np_decode / float(fields['decode_ms']):.2f}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--length", type=int, default=2048)
    ap.add_argument("--d-model", type=int, default=1024)
    ap.add_argument("--steps", type=int, default=256)
    ap.add_argument("--batch2", type=int, default=4)
    ap.add_argument("--length2", type=int, default=4096)
    ap.add_argument("--steps2", type=int, default=64)
    a = ap.parse_args()
    exe = pathlib.Path(a.build) / "bench" / "mamba12"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DDERUZO_BENCH=ON and build the target bench_mamba12")
    line = subprocess.run([str(exe), "mamba1", str(a.batch), str(a.length), str(a.d_model), str(a.steps)], check=True,
                          capture_output=True, text=True).stdout.strip()
    fields = dict(f.split("=") for f in line.split()[1:])
    B, L, dm = a.batch, a.length, a.d_model
    di, r = 2 * dm, (dm + 15) // 16
    rng = np.random.default_rng(1)
    s = 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    w = {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di, dm), "conv_w": f32(-0.5, 0.5, di, 4),
         "conv_b": f32(-0.1, 0.1, di), "x_proj": f32(-0.05, 0.05, r + 32, di), "dt_proj": f32(-0.5, 0.5, di, r),
         "dt_b": f32(-4, -2, di), "A_log": f32(0, 2.5, di, 16), "D": f32(0.5, 1.5, di), "out_proj": f32(-s, s, dm, di)}
    x = f32(-1, 1, B * L, dm)
    xt = f32(-1, 1, B, dm)
    win = np.zeros((B, di, 4), np.float32)
    h = np.zeros((B, di, 16), np.float32)
    t0 = time.perf_counter()
    _, win, h = numpy_block(w, x, B, L, win, h)
    np_prefill = time.perf_counter() - t0
    steps = min(a.steps, 32)
    t0 = time.perf_counter()
    for _ in range(steps):
        _, win, h = numpy_block(w, xt, B, 1, win, h)
    np_decode = (time.perf_counter() - t0) / steps * 1e3
    print(f"Mamba-1 prefill B={B} L={L} d_model={dm}: ours {float(fields['prefill_s']):.3f} s, "
          f"numpy {np_prefill:.3f} s, ratio (numpy / ours) {np_prefill / float(fields['prefill_s']):.2f}")
    print(f"Mamba-1 decode per token step: ours {float(fields['decode_ms']):.3f} ms, numpy {np_decode:.3f} ms, "
          f"ratio {np_decode / float(fields['decode_ms']):.2f}")
    bench_mamba2(exe, a.batch2, a.length2, a.d_model, a.steps2)


if __name__ == "__main__":
    main()
