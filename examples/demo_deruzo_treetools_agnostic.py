"""deruzo_treetools: model-agnostic explanations around a model that runs in Python.

Kernel SHAP: the schedule chooses the coalitions, synth writes the rows to score, the model
scores them here, the solve returns each feature's contribution. Permutation SHAP walks
random feature orders the same way. Checked: a linear model's contributions are known
exactly (w_f * (x_f - mean background_f)), and the contributions of every row add up to
f(x) minus the mean prediction over the background."""
import numpy as np

import deruzo_treetools as tt


def addr(a):
    return a.ctypes.data


def kernel_shap(model, x, bg, budget, seed=1):
    rows, M = x.shape
    offsets, weights, dist, summary = (np.zeros(M // 2 + 1, np.int64), np.zeros(M // 2), np.zeros(M // 2),
                                       np.zeros(6, np.int64))
    sched = [addr(offsets), addr(weights), addr(dist)]
    tt.x_trees_kshap_schedule(sched, addr(summary), [M, budget])
    samples, fixed, n_full, U, sizes, wbits = (int(v) for v in summary)
    settings = [rows, len(bg), M, fixed, samples, n_full, sizes, U, 0, seed, wbits]
    synth = np.zeros((rows * samples * len(bg), M), np.float32)
    tt.x_trees_kshap_synth(addr(x), addr(bg), sched, addr(synth), settings)
    outputs, fx = model(synth), model(x)
    base = np.array([model(bg).astype(np.float64).mean()])
    phi = np.zeros((rows, M, 1))
    tt.x_trees_kshap_solve(addr(outputs), addr(fx), addr(base), sched, addr(phi), settings + [1, 0])
    return phi[:, :, 0], fixed, samples, fx[:, 0] - base[0]


def permutation_shap(model, x, bg, P, seed=1):
    rows, M = x.shape
    params = [rows, len(bg), M, P, 0, seed]
    synth = np.zeros((rows * P * (2 * M + 1) * len(bg), M), np.float32)
    tt.x_trees_pshap_synth(addr(x), addr(bg), addr(synth), params)
    outputs = model(synth)
    phi = np.zeros((rows, M, 1))
    tt.x_trees_pshap_values(addr(outputs), addr(phi), params + [1])
    return phi[:, :, 0]


def main():
    rng = np.random.default_rng(11)
    M = 8
    x = rng.standard_normal((6, M)).astype(np.float32)
    bg = rng.standard_normal((25, M)).astype(np.float32)
    w = np.linspace(-2, 2, M)
    linear = lambda z: (z.astype(np.float64) @ w + 1.0).astype(np.float32)[:, None]
    exact = w * (x.astype(np.float64) - bg.astype(np.float64).mean(axis=0))

    phi, fixed, samples, _ = kernel_shap(linear, x, bg, 1 << 12)
    print(f"Kernel SHAP of a linear model, {M} features, {samples} coalitions per row ({fixed} enumerated): "
          f"max |phi - w (x - mean)| = {np.abs(phi - exact).max():.1e}")
    phi_p = permutation_shap(linear, x, bg, 10)
    print(f"Permutation SHAP of the same model, 10 orders per row: max |phi - w (x - mean)| = "
          f"{np.abs(phi_p - exact).max():.1e}")

    # A model with an interaction and a saturation: no closed form, but the contributions of
    # each row still add up to f(x) minus the mean prediction over the background.
    model = lambda z: np.tanh(z[:, 0] * z[:, 1] + 0.5 * z[:, 2:].sum(axis=1)).astype(np.float32)[:, None]
    phi, fixed, samples, gap = kernel_shap(model, x, bg, 128)
    print(f"Kernel SHAP, interaction model, {samples} coalitions ({fixed} enumerated, the rest drawn in "
          f"complementary pairs): max |sum(phi) - (f(x) - E f)| = {np.abs(phi.sum(axis=1) - gap).max():.1e}")
    phi_p = permutation_shap(model, x, bg, 10)
    print(f"Permutation SHAP of it, 10 orders: max |sum(phi) - (f(x) - E f)| = "
          f"{np.abs(phi_p.sum(axis=1) - gap).max():.1e}; mean |phi| differs from Kernel SHAP's by "
          f"{np.abs(phi_p - phi).mean() / np.abs(phi).mean():.0%}")


if __name__ == "__main__":
    main()
