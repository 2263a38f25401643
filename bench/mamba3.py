"""The Mamba-3 reference block beside a numpy float32 forward of the same block.

Runs the C++ driver bench/mamba3.cpp (built as <build>/bench/mamba3 when configured with
-DDERUZO_BENCH=ON): a prefill of B sequences of L rows, then decode steps on the carried
state. numpy does the same forward (matmul projections, the recurrence vectorised over
sequences and heads) in the same run. All cores unless DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/mamba3.py [--build build] [--batch 4] [--length 4096] [--d-model 1024] [--steps 64]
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


def rms(v, w):
    return v / np.sqrt((v * v).mean(axis=-1, keepdims=True) + np.float32(1e-5)) * w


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
    y = np.empty((B, L, nh, 64), np.float32)
    for t in range(L):
        y[:, t] = e[:, t, :, None] * np.einsum("bhpn,bhn->bhp", h, q[:, t]) + coef[:, t, :, None] * v[:, t]
        h = e[:, t, :, None, None] * h + v[:, t, :, :, None] * ks[:, t, :, None, :]
    g = (y * silu(z)).reshape(B * L, di)
    return x.reshape(B * L, dm) + g @ w["out_proj"].T, ang[:, -1], h


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--length", type=int, default=4096)
    ap.add_argument("--d-model", type=int, default=1024)
    ap.add_argument("--steps", type=int, default=64)
    a = ap.parse_args()
    exe = pathlib.Path(a.build) / "bench" / "mamba3"
    if not exe.exists():
        sys.exit(f"{exe} not found: configure with -DDERUZO_BENCH=ON and build the target bench_mamba3")
    line = subprocess.run([str(exe), str(a.batch), str(a.length), str(a.d_model), str(a.steps)], check=True,
                          capture_output=True, text=True).stdout.strip()
    fields = dict(f.split("=") for f in line.split()[1:])
    B, L, dm = a.batch, a.length, a.d_model
    di, nh = 2 * dm, dm // 32
    rng = np.random.default_rng(3)
    s = 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    w = {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + 3 * nh + 32, dm), "dt_b": f32(-4, -2, nh),
         "B_norm": f32(0.5, 1.5, 128), "C_norm": f32(0.5, 1.5, 128), "B_bias": f32(-0.1, 0.1, nh, 128),
         "C_bias": f32(-0.1, 0.1, nh, 128), "D": f32(0.5, 1.5, nh), "out_proj": f32(-0.2 * s, 0.2 * s, dm, di)}
    x = f32(-1, 1, B * L, dm)
    xt = f32(-1, 1, B, dm)
    theta = np.zeros((B, nh, 32), np.float32)
    h = np.zeros((B, nh, 64, 128), np.float32)
    t0 = time.perf_counter()
    _, theta, h = numpy_block3(w, x, B, L, theta, h)
    np_prefill = time.perf_counter() - t0
    n = min(a.steps, 32)
    t0 = time.perf_counter()
    for _ in range(n):
        _, theta, h = numpy_block3(w, xt, B, 1, theta, h)
    np_decode = (time.perf_counter() - t0) / n * 1e3
    print(f"Mamba-3 prefill B={B} L={L} d_model={dm}: ours {float(fields['prefill_s']):.3f} s, "
          f"numpy {np_prefill:.3f} s, ratio (numpy / ours) {np_prefill / float(fields['prefill_s']):.2f}")
    print(f"Mamba-3 decode per token step: ours {float(fields['decode_ms']):.3f} ms, numpy {np_decode:.3f} ms, "
          f"ratio {np_decode / float(fields['decode_ms']):.2f}")


if __name__ == "__main__":
    main()
