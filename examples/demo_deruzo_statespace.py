"""deruzo_statespace: a Mamba-2 block on random weights, a prefill then token-by-token
decode on the carried state, beside a float64 numpy forward of the same block; then the
Mamba-2 and Mamba-3 backwards against finite differences of float64 numpy forwards."""
import pathlib
import sys
import time

import numpy as np

import deruzo_statespace as ss

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "bench"))
from mamba_numpy import numpy_block2, numpy_block3  # noqa: E402


def addr(a):
    return a.ctypes.data


def mamba2_weights(rng, dm, dt_b=(-4, -2)):
    """Random Mamba-2 weights in slot order."""
    di, nh, s = 2 * dm, dm // 32, 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    return {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + nh, dm),
            "conv_w": f32(-0.5, 0.5, di + 256, 4), "conv_b": f32(-0.1, 0.1, di + 256), "dt_b": f32(*dt_b, nh),
            "A_log": f32(0, 1.5, nh), "D": f32(0.5, 1.5, nh), "norm_g": f32(0.5, 1.5, di),
            "out_proj": f32(-s, s, dm, di)}


def main():
    rng = np.random.default_rng(21)
    B, L, steps, dm = 2, 500, 24, 256
    di, nh = 2 * dm, dm // 32
    w = mamba2_weights(rng, dm)
    x = rng.uniform(-1, 1, (B, L + steps, dm)).astype(np.float32)
    state = [np.zeros((B, di + 256, 4), np.float32), np.zeros((B, nh, 64, 128), np.float32),
             np.zeros((B, 256, di + 256), np.float32), np.zeros((B, 256, nh), np.float32)]
    h_final = np.zeros((B, nh, 64, 128), np.float32)
    weights = [addr(v) for v in w.values()]

    prompt = np.ascontiguousarray(x[:, :L])
    y = np.zeros((B, L, dm), np.float32)
    t0 = time.perf_counter()
    buf_len = ss.mamba2_forward([addr(prompt)] + weights + [addr(v) for v in state] + [addr(y), addr(h_final)],
                                [B, L, dm, 0, 1e-3, 0.1])
    took = time.perf_counter() - t0
    ys = [y]
    tok_y = np.zeros((B, 1, dm), np.float32)
    t0 = time.perf_counter()
    for t in range(L, L + steps):
        tok = np.ascontiguousarray(x[:, t])
        buf_len = ss.mamba2_decode_step([addr(tok)] + weights + [addr(v) for v in state] + [addr(tok_y), addr(h_final)],
                                        [B, dm, buf_len, 1e-3, 0.1])
        ys.append(tok_y.copy())
    per_token = (time.perf_counter() - t0) / steps
    ours = np.concatenate(ys, axis=1)

    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    ref, _, h_ref = numpy_block2(w64, x.reshape(-1, dm).astype(np.float64), B, L + steps, np.zeros((B, di + 256, 4)),
                                 np.zeros((B, nh, 64, 128)), np.float32(1e-3), np.float32(0.1))
    gap = np.abs(ours.reshape(-1, dm) - ref).max() / np.abs(ref).max()
    gap_h = np.abs(h_final - h_ref).max() / np.abs(h_ref).max()
    print(f"Mamba-2 block d_model {dm} ({nh} heads), B={B}: prefill of {L} rows in {took * 1000:.0f} ms, then "
          f"{steps} decode steps at {per_token * 1000:.2f} ms per token; open chunk holds {buf_len} rows")
    print(f"  largest gap to a float64 numpy forward: output {gap:.1e}, final SSM state {gap_h:.1e} "
          f"(of the largest magnitude)")
    backward_section()
    mamba3_backward_section()


def worst_fd_gap(grads, w, x, loss, rng):
    """The largest relative gap of each gradient to float64 central differences of `loss`
    along a random direction."""
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    x64 = x.astype(np.float64)
    worst = 0.0
    for name in grads:
        base = x64 if name == "x" else w64[name]
        v = rng.standard_normal(base.shape)
        eps = 1e-4 * max(1.0, np.abs(base).max())
        plus, minus = dict(w64), dict(w64)
        if name == "x":
            fd = (loss(w64, x64 + eps * v) - loss(w64, x64 - eps * v)) / (2 * eps)
        else:
            plus[name], minus[name] = base + eps * v, base - eps * v
            fd = (loss(plus, x64) - loss(minus, x64)) / (2 * eps)
        worst = max(worst, abs(fd - float(np.sum(grads[name] * v))) / max(abs(fd), 1e-12))
    return worst


def backward_section():
    """One mamba2_backward on random weights, checked against finite differences of float64 numpy."""
    rng = np.random.default_rng(22)
    B, L, dm = 2, 40, 32
    di, nh = 2 * dm, dm // 32
    w = mamba2_weights(rng, dm, dt_b=(-3, -1))
    x, g = (rng.uniform(-1, 1, (B * L, dm)).astype(np.float32) for _ in range(2))
    grads = {"x": np.zeros_like(x)} | {k: np.zeros_like(v) for k, v in w.items()}
    t0 = time.perf_counter()
    ss.mamba2_backward([addr(x)] + [addr(v) for v in w.values()] + [addr(g)] + [addr(v) for v in grads.values()],
                       [B, L, dm, 1e-4, 10.0])
    took = time.perf_counter() - t0

    def loss(ww, xx):
        y, _, _ = numpy_block2(ww, xx, B, L, np.zeros((B, di + 256, 4)), np.zeros((B, nh, 64, 128)),
                               np.float32(1e-4), np.float32(10.0))
        return float(np.sum(y * g))

    worst = worst_fd_gap(grads, w, x, loss, rng)
    print(f"mamba2_backward B={B} L={L} d_model {dm}: input and nine weight gradients in {took * 1000:.0f} ms; "
          f"largest relative gap to float64 finite differences along random directions {worst:.1e}")


def mamba3_backward_section():
    """One mamba3_backward on random weights, checked against finite differences of float64 numpy."""
    rng = np.random.default_rng(23)
    B, L, dm = 2, 70, 64
    di, nh, s = 2 * dm, dm // 32, 1 / np.sqrt(dm)
    f32 = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    w = {"norm": f32(0.5, 1.5, dm), "in_proj": f32(-s, s, 2 * di + 256 + 3 * nh + 32, dm), "dt_b": f32(-4, -2, nh),
         "B_norm": f32(0.5, 1.5, 128), "C_norm": f32(0.5, 1.5, 128), "B_bias": f32(-0.1, 0.1, nh, 128),
         "C_bias": f32(-0.1, 0.1, nh, 128), "D": f32(0.5, 1.5, nh), "out_proj": f32(-0.2 * s, 0.2 * s, dm, di)}
    x, g = (rng.uniform(-1, 1, (B * L, dm)).astype(np.float32) for _ in range(2))
    grads = {"x": np.zeros_like(x)} | {k: np.zeros_like(v) for k, v in w.items()}
    t0 = time.perf_counter()
    ss.mamba3_backward([addr(x)] + [addr(v) for v in w.values()] + [addr(g)] + [addr(v) for v in grads.values()],
                       [B, L, dm])
    took = time.perf_counter() - t0

    def loss(ww, xx):
        y, _, _ = numpy_block3(ww, xx, B, L, np.zeros((B, nh, 32)), np.zeros((B, nh, 64, 128)))
        return float(np.sum(y * g))

    worst = worst_fd_gap(grads, w, x, loss, rng)
    print(f"mamba3_backward B={B} L={L} d_model {dm} ({nh} heads, two chunks): input and nine weight gradients in "
          f"{took * 1000:.0f} ms; largest relative gap to float64 finite differences along random directions "
          f"{worst:.1e}")


if __name__ == "__main__":
    main()
