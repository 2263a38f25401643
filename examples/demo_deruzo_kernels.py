"""deruzo_kernels: kernel ridge regression, the Nystroem approximation and random Fourier
features, fitted and applied on generated data."""
import time

import numpy as np

import deruzo_kernels as dk

RBF = 2


def addr(a):
    return a.ctypes.data


def rbf64(a, b, gamma):
    a, b = a.astype(float), b.astype(float)
    return np.exp(-gamma * (((a * a).sum(1)[:, None] + (b * b).sum(1)[None, :]) - 2 * a @ b.T))


def main():
    rng = np.random.default_rng(5)
    n, d, m, gamma, alpha = 1500, 3, 300, 0.5, 0.1
    x = rng.uniform(-2, 2, (n, d)).astype(np.float32)
    f = lambda z: np.sin(z[:, 0]) + 0.5 * z[:, 1] * z[:, 2]  # noqa: E731
    y = (f(x) + 0.05 * rng.standard_normal(n)).astype(np.float32)
    xs = rng.uniform(-2, 2, (m, d)).astype(np.float32)

    # Kernel ridge: dual coefficients by the float32 Cholesky, then predictions.
    dual, scal, pred = np.zeros(n, np.float32), np.zeros(1), np.zeros(m, np.float32)
    t0 = time.perf_counter()
    dk.kernel_ridge_fit([addr(x), addr(y), addr(dual), addr(scal)], [n, d, 1, RBF, 3, gamma, 0.0, alpha])
    ms = (time.perf_counter() - t0) * 1e3
    dk.kernel_ridge_predict([addr(x), addr(dual), addr(xs), addr(pred)], [n, d, 1, RBF, 3, gamma, 0.0, 0, 0, m])
    ref_dual = np.linalg.solve(rbf64(x, x, gamma) + alpha * np.eye(n), y.astype(float))
    ref_pred = rbf64(xs, x, gamma) @ ref_dual
    print(f"kernel ridge (rbf, {n} rows): fit in {ms:.1f} ms; RMSE against the true function "
          f"{np.sqrt(np.mean((pred - f(xs)) ** 2)):.3f}")
    print(f"  max |prediction - numpy float64| {np.abs(pred - ref_pred).max():.1e} "
          f"(predictions up to {np.abs(ref_pred).max():.2f})")

    # Nystroem with 100 seeded basis rows: Z Z^T approximates the kernel.
    q = 100
    comp, idx = np.zeros((q, d), np.float32), np.zeros(q, np.int32)
    norm, vals, vecs = np.zeros((q, q), np.float32), np.zeros(q, np.float32), np.zeros((q, q), np.float32)
    sweeps = dk.nystroem_fit([addr(v) for v in (x, comp, idx, norm, vals, vecs, np.zeros(1))],
                             [n, d, RBF, 3, gamma, 0.0, q, 42])
    z = np.zeros((m, q), np.float32)
    dk.nystroem_transform([addr(comp), 0, addr(norm), 0, 0, addr(xs), addr(z)], [q, d, RBF, 3, gamma, 0.0, 0, 0, m])
    err = np.abs(z.astype(float) @ z.T - rbf64(xs, xs, gamma)).mean()
    print(f"Nystroem ({q} components, {sweeps} Jacobi sweeps): mean |Z Z^T - K| {err:.4f}")

    # Random Fourier features: 2048 cosines, the same check.
    k = 2048
    W, off, sc = np.zeros((d, k), np.float32), np.zeros(k, np.float32), np.zeros(2)
    dk.rbf_sampler_fit([addr(W), addr(off), addr(sc)], [d, k, gamma, 42])
    r = np.zeros((m, k), np.float32)
    dk.rbf_sampler_transform([addr(W), addr(off), addr(xs), addr(r)], [d, k, None, None, None, sc[1], m])
    err = np.abs(r.astype(float) @ r.T - rbf64(xs, xs, gamma)).mean()
    print(f"random Fourier features ({k} components): mean |Z Z^T - K| {err:.4f}")


if __name__ == "__main__":
    main()
