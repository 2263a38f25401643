"""deruzo_nets decode throughput: a transformer block prefill, then decode steps with the KV
cache in caller buffers, and the same for Mamba-2 and Mamba-3 blocks with their state in
caller buffers, each beside a numpy float32 block and a PyTorch CPU block (when torch is
installed) of the same arithmetic with resident weights and cache or state. Every figure is the
time of one step averaged over the decode steps; the ratios are ours / peer.

    PYTHONPATH=build/python python3 bench/nets_decode.py [--full] [--steps N] [--reps N] [--mamba]

The default shapes are reduced; --full runs the transformer at d_model 2048, 16 heads (4 KV),
head_dim 128, intermediate 5632, max_tokens 4096, and the Mamba blocks at d_model 1024, each
with a prefill of 1024 positions and 256 decode steps. --steps N runs N Mamba decode steps
instead (ours and numpy's; PyTorch's recurrent step costs the same at every position, so it
takes at most 256): a Mamba-2 step's cost grows with the rows of its open chunk of 256, and a
multiple of 256 steps, run long, gives a steadier figure on a host whose speed wanders.
--mamba leaves the transformer row out: at --full its peers' steps take most of the run.
--reps N runs the Mamba decode steps N times from the prefill's state, ours and numpy's in
turn, and prints the medians.
Per-stage times of our steps: DERUZO_HOST_BLOCK_TIMING=1 prints each stage of each step."""
import os
import pathlib
import sys
import time

from peer_report import peer_report, pick_blas_kernels, settle
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_nets as dn

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from mamba_numpy import numpy_block2, numpy_block3  # noqa: E402


def addr(a):
    return a.ctypes.data


try:
    import torch
    import torch.nn.functional as tF
except ImportError:  # the peer is optional
    torch = None


def peers(t_ours, t_np, t_torch):
    """The step times and ratios of one row."""
    out = f"decode step {t_ours * 1e3:.3f} ms, numpy {t_np * 1e3:.3f} ms, ratio {t_ours / t_np:.3f}"
    if t_torch is not None:
        out += f"; torch {t_torch * 1e3:.3f} ms, ratio {t_ours / t_torch:.3f}"
    return out


def torch_decode(w, x, kc, vc, n, H, HKV, HD):
    """np_decode in PyTorch: one float32 decode step over resident weights and caches."""
    def rms(v, g):
        return g * v * torch.rsqrt((v * v).mean(-1, keepdim=True) + 1e-6)
    h = rms(x, w[0])
    q, k, v = tF.linear(h, w[2]), tF.linear(h, w[3]), tF.linear(h, w[4])
    half = HD // 2
    ang = n * (10000.0 ** (-torch.arange(half, dtype=torch.float32) * 2.0 / HD))
    c, s = torch.cos(ang), torch.sin(ang)

    def rope(t):
        a, b = t[..., :half], t[..., half:]
        return torch.cat([a * c - b * s, b * c + a * s], -1)
    B = x.shape[0]
    q, k = rope(q.reshape(B, H, HD)), rope(k.reshape(B, HKV, HD))
    kc[:, :, n], vc[:, :, n] = k, v.reshape(B, HKV, HD)
    g = H // HKV
    sc = torch.einsum("bkgd,bktd->bkgt", q.reshape(B, HKV, g, HD), kc[:, :, :n + 1]) / (HD ** 0.5)
    ctx = torch.einsum("bkgt,bktd->bkgd", torch.softmax(sc, -1), vc[:, :, :n + 1]).reshape(B, H * HD)
    r1 = x + tF.linear(ctx, w[5])
    h2 = rms(r1, w[1])
    return r1 + tF.linear(tF.silu(tF.linear(h2, w[6])) * tF.linear(h2, w[7]), w[8])


def torch_step2(w, x, win, h, lo=1e-3, hi=0.1):
    """numpy_block2 for one new row in PyTorch: returns y, the new window and the new state."""
    dm = w["norm"].shape[0]
    di, nh, B = 2 * dm, dm // 32, x.shape[0]
    proj = tF.linear(x * torch.rsqrt((x * x).mean(1, keepdim=True) + 1e-5) * w["norm"], w["in_proj"])
    win = torch.cat([win[:, :, 1:], proj[:, di:2 * di + 256, None]], 2)
    u = tF.silu((win * w["conv_w"]).sum(-1) + w["conv_b"])
    dt = torch.clamp(tF.softplus(proj[:, 2 * di + 256:] + w["dt_b"]), lo, hi)
    xs, Bm, Cm = u[:, :di].reshape(B, nh, 64), u[:, di:di + 128], u[:, di + 128:]
    h = torch.exp(dt * -torch.exp(w["A_log"]))[:, :, None, None] * h + \
        (dt[:, :, None] * xs)[..., None] * Bm[:, None, None, :]
    g = (torch.einsum("bhpn,bn->bhp", h, Cm) + w["D"][:, None] * xs).reshape(B, di) * tF.silu(proj[:, :di])
    g = g * torch.rsqrt((g * g).mean(1, keepdim=True) + 1e-5) * w["norm_g"]
    return x + tF.linear(g, w["out_proj"]), win, h


def torch_step3(w, x, theta, h):
    """numpy_block3 for one new row in PyTorch: returns y, the new angles and the new state."""
    def rms(v, g):
        return v * torch.rsqrt((v * v).mean(-1, keepdim=True) + 1e-5) * g
    dm = w["norm"].shape[0]
    di, nh, B = 2 * dm, dm // 32, x.shape[0]
    proj = tF.linear(rms(x, w["norm"]), w["in_proj"])
    z, v = proj[:, :di].reshape(B, nh, 64), proj[:, di:2 * di].reshape(B, nh, 64)
    bn, cn = rms(proj[:, 2 * di:2 * di + 128], w["B_norm"]), rms(proj[:, 2 * di + 128:2 * di + 256], w["C_norm"])
    o = 2 * di + 256
    dt = tF.softplus(proj[:, o:o + nh] + w["dt_b"])
    a = proj[:, o + nh:o + 2 * nh]
    rate = torch.clamp(-torch.where(a >= 0, a + 1, 1 / (1 - torch.clamp(a, max=0))), max=-1e-4)
    sig = torch.sigmoid(proj[:, o + 2 * nh:o + 3 * nh])
    ang = torch.remainder(theta + torch.tanh(proj[:, o + 3 * nh:])[:, None, :] * torch.pi * dt[..., None],
                          2 * torch.pi)
    q, k = cn[:, None, :] + w["C_bias"], bn[:, None, :] + w["B_bias"]
    qk = (q * k).sum(-1)
    c, s = torch.cos(ang), torch.sin(ang)

    def rot(u):
        e, f = u[..., 0:64:2], u[..., 1:64:2]
        u = u.clone()
        u[..., 0:64:2], u[..., 1:64:2] = e * c - f * s, f * c + e * s
        return u
    q, k = rot(q), rot(k)
    gam = dt * sig
    e = torch.exp(dt * rate)
    y = e[..., None] * torch.einsum("bhpn,bhn->bhp", h, q) + (w["D"] + qk * gam)[..., None] * v
    h = e[..., None, None] * h + v[..., None] * (k * gam[..., None])[:, :, None, :]
    return x + tF.linear((y * tF.silu(z)).reshape(B, di), w["out_proj"]), ang, h


def np_decode(w, x, kc, vc, n, H, HKV, HD):
    """One float32 decode step of the same block for B rows; kc/vc hold n positions."""
    def rms(v, g):
        return (g * v / np.sqrt((v * v).mean(-1, keepdims=True) + np.float32(1e-6))).astype(np.float32)
    h = rms(x, w[0])
    q, k, v = h @ w[2].T, h @ w[3].T, h @ w[4].T
    half = HD // 2
    inv = (10000.0 ** (-np.arange(half) * 2.0 / HD)).astype(np.float32)
    c, s = np.cos(n * inv), np.sin(n * inv)

    def rope(t):
        a, b = t[..., :half], t[..., half:]
        return np.concatenate([a * c - b * s, b * c + a * s], -1)
    B = x.shape[0]
    q, k = rope(q.reshape(B, H, HD)), rope(k.reshape(B, HKV, HD))
    kc[:, :, n], vc[:, :, n] = k, v.reshape(B, HKV, HD)
    g = H // HKV
    sc = np.einsum("bkgd,bktd->bkgt", q.reshape(B, HKV, g, HD), kc[:, :, :n + 1]) / np.float32(np.sqrt(HD))
    p = np.exp(sc - sc.max(-1, keepdims=True))
    ctx = np.einsum("bkgt,bktd->bkgd", p / p.sum(-1, keepdims=True), vc[:, :, :n + 1]).reshape(B, H * HD)
    r1 = x + ctx @ w[5].T
    h2 = rms(r1, w[1])
    gate, up = h2 @ w[6].T, h2 @ w[7].T
    return r1 + (gate / (1 + np.exp(-gate)) * up) @ w[8].T


def main():
    full = "--full" in sys.argv
    d, H, HKV, HD, I, MAX, P, S = (2048, 16, 4, 128, 5632, 4096, 1024, 256) if full else \
        (512, 8, 2, 64, 1408, 512, 128, 16)
    B = 1
    rng = np.random.default_rng(0)
    r = lambda *s: (0.02 * rng.standard_normal(s)).astype(np.float32)
    w = [1 + r(d), 1 + r(d), r(H * HD, d), r(HKV * HD, d), r(HKV * HD, d), r(d, H * HD), r(I, d), r(I, d), r(d, I)]
    x = rng.standard_normal((B, P + S, d)).astype(np.float32)
    k, v = np.zeros((B, HKV, MAX, HD), np.float32), np.zeros((B, HKV, MAX, HD), np.float32)
    y = np.zeros((B, P, d), np.float32)
    shape = [d, H, HKV, HD, I, MAX]
    xp = np.ascontiguousarray(x[:, :P])
    t0 = time.perf_counter()
    n = dn.transformer_forward([addr(xp)] + [addr(a) for a in w] + [addr(k), addr(v), addr(y)],
                               [B, P] + shape + [0, 0])
    t_prefill = time.perf_counter() - t0
    settle()
    t0 = time.perf_counter()
    for t in range(P, P + S):
        xt, yt = np.ascontiguousarray(x[:, t]), np.zeros((B, d), np.float32)
        n = dn.transformer_decode_step([addr(xt)] + [addr(a) for a in w] + [addr(k), addr(v), addr(yt)],
                                       [B] + shape + [n, 0])
    t_ours = (time.perf_counter() - t0) / S
    kc, vc = np.zeros((B, HKV, MAX, HD), np.float32), np.zeros((B, HKV, MAX, HD), np.float32)
    kc[:, :, :P] = k.reshape(-1)[:B * HKV * (P + S) * HD].reshape(B, HKV, P + S, HD)[:, :, :P]
    vc[:, :, :P] = v.reshape(-1)[:B * HKV * (P + S) * HD].reshape(B, HKV, P + S, HD)[:, :, :P]
    settle()
    t0 = time.perf_counter()
    for t in range(P, P + S):
        np_decode(w, x[:, t], kc, vc, t, H, HKV, HD)
    t_np = (time.perf_counter() - t0) / S
    t_torch = None
    if torch is not None:
        tw = [torch.from_numpy(a) for a in w]
        tk, tv = torch.from_numpy(kc.copy()), torch.from_numpy(vc.copy())
        with torch.inference_mode():
            settle()
            t0 = time.perf_counter()
            for t in range(P, P + S):
                torch_decode(tw, torch.from_numpy(x[:, t]), tk, tv, t, H, HKV, HD)
            t_torch = (time.perf_counter() - t0) / S
    print(f"transformer d_model {d}, heads {H}/{HKV}, head_dim {HD}, intermediate {I}, max_tokens {MAX}: "
          f"prefill {P} in {t_prefill:.3f} s; {peers(t_ours, t_np, t_torch)}   (load {os.getloadavg()[0]:.1f})")


def mamba_weights(family, dm, rng):
    di, nh = 2 * dm, dm // 32
    s = 1 / np.sqrt(dm)
    f = lambda lo, hi, *shape: rng.uniform(lo, hi, shape).astype(np.float32)  # noqa: E731
    if family == 2:
        return {"norm": f(0.5, 1.5, dm), "in_proj": f(-s, s, 2 * di + 256 + nh, dm),
                "conv_w": f(-0.5, 0.5, di + 256, 4), "conv_b": f(-0.1, 0.1, di + 256), "dt_b": f(-3, -1, nh),
                "A_log": f(0, 1.5, nh), "D": f(0.5, 1.5, nh), "norm_g": f(0.5, 1.5, di), "out_proj": f(-s, s, dm, di)}
    return {"norm": f(0.5, 1.5, dm), "in_proj": f(-s, s, 2 * di + 256 + 3 * nh + 32, dm), "dt_b": f(-4, -2, nh),
            "B_norm": f(0.5, 1.5, 128), "C_norm": f(0.5, 1.5, 128), "B_bias": f(-0.1, 0.1, nh, 128),
            "C_bias": f(-0.1, 0.1, nh, 128), "D": f(0.5, 1.5, nh), "out_proj": f(-0.2 * s, 0.2 * s, dm, di)}


def bench_mamba(family, dm, P, S, reps=1):
    """Prefill P positions, then S decode steps, through deruzo_nets and through numpy (each
    repeated reps times from the prefill's state, ours and numpy's in turn; the median)."""
    B, di, nh = 1, 2 * dm, dm // 32
    rng = np.random.default_rng(family)
    w = mamba_weights(family, dm, rng)
    wa = [addr(v) for v in w.values()]
    x = rng.uniform(-1, 1, (B, P + S, dm)).astype(np.float32)
    z = lambda *sh: np.zeros(sh, np.float32)  # noqa: E731
    if family == 2:
        nc = di + 256
        st = [z(B, nc, 4), z(B, nh, 64, 128), z(B, 256, nc), z(B, 256, nh)]
        outs = lambda L: [z(B, L, dm), z(B, nh, 64, 128)]  # noqa: E731
        fwd, dec, tail = dn.mamba2_forward, dn.mamba2_decode_step, [1e-3, 0.1]
    else:
        st = [z(B, nh, 32), z(B, nh, 64, 128), z(B, 64, nh, 128), z(B, 64, nh, 128), z(B, 64, nh, 64), z(B, 64, nh),
              z(B, 64, nh), z(B, 64, nh), z(B, nh, 128), z(B, nh, 64)]
        outs = lambda L: [z(B, L, dm), z(B, nh, 64, 128), z(B, nh, 128), z(B, nh, 64), z(B, nh, 32)]  # noqa: E731
        fwd, dec, tail = dn.mamba3_forward, dn.mamba3_decode_step, [0]
    sa = [addr(v) for v in st]
    xp, op = np.ascontiguousarray(x[:, :P]), outs(P)
    t0 = time.perf_counter()
    n = fwd([addr(xp)] + wa + sa + [addr(v) for v in op], [B, P, dm, 0] + tail)
    t_prefill = time.perf_counter() - t0
    xs = [np.ascontiguousarray(x[:, t]) for t in range(P, P + S)]
    od = outs(1)
    oa = [addr(v) for v in od]
    # Every repetition starts from the state the prefill left, ours and numpy's in turn.
    kept, n_kept = [v.copy() for v in st], n
    block = numpy_block2 if family == 2 else numpy_block3
    carried = z(B, di + 256, 4) if family == 2 else z(B, nh, 32)
    _, carried, h = block(w, x[:, :P].reshape(-1, dm), B, P, carried, z(B, nh, 64, 128))
    t_ours, t_np = [], []
    for _ in range(reps):
        for v, k in zip(st, kept):
            v[...] = k
        n = n_kept
        settle()
        t0 = time.perf_counter()
        for xt in xs:
            n = dec([addr(xt)] + wa + sa + oa, [B, dm, n] + tail)
        t_ours.append((time.perf_counter() - t0) / S)
        a, b = carried, h
        settle()
        t0 = time.perf_counter()
        for xt in xs:
            _, a, b = block(w, xt, B, 1, a, b)
        t_np.append((time.perf_counter() - t0) / S)
    t_ours, t_np = float(np.median(t_ours)), float(np.median(t_np))
    t_torch = None
    txs_n = min(S, 256)
    if torch is not None:
        # The state a prefill leaves (the numpy block's, carried through its decode steps).
        tw = {k: torch.from_numpy(v) for k, v in w.items()}
        st0 = [torch.from_numpy(a), torch.from_numpy(b)]
        txs = [torch.from_numpy(xt.reshape(B, dm)) for xt in xs[:txs_n]]
        step = torch_step2 if family == 2 else torch_step3
        with torch.inference_mode():
            a, b = st0
            settle()
            t0 = time.perf_counter()
            for xt in txs:
                _, a, b = step(tw, xt, a, b)
            t_torch = (time.perf_counter() - t0) / txs_n
    print(f"Mamba-{family} d_model {dm}: prefill {P} in {t_prefill:.3f} s, {S} steps; {peers(t_ours, t_np, t_torch)}"
          f"   (load {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    if "--mamba" not in sys.argv:
        main()
    dm, P, S = (1024, 1024, 256) if "--full" in sys.argv else (256, 128, 16)
    if "--steps" in sys.argv:
        S = int(sys.argv[sys.argv.index("--steps") + 1])
    reps = int(sys.argv[sys.argv.index("--reps") + 1]) if "--reps" in sys.argv else 1
    bench_mamba(2, dm, P, S, reps)
    bench_mamba(3, dm, P, S, reps)
    print(peer_report())
