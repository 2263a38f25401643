"""deruzo_seqmodel: a perceptron classifier trained by `mlp_fit` (Adam, shuffled mini-batches,
early stopping) on generated blobs, with its loss curve and the held-out accuracy from
`mlp_predict`, the figure a user checks; then one `moe_forward` layer, whose routing weights
sum to 1 per token."""
import time

import numpy as np

import deruzo_seqmodel as sm


def main():
    rng = np.random.default_rng(0)
    K, D, n = 6, 8, 6000
    centers = rng.normal(scale=3.0, size=(K, D))
    labels = rng.integers(0, K, n).astype(np.int32)
    X = (centers[labels] + rng.normal(size=(n, D))).astype(np.float32)
    Xtr, ytr, Xte, yte = X[:5000], labels[:5000], X[5000:], labels[5000:]
    sizes = [D, 32, 16, K]
    P = sum((sizes[i] + 1) * sizes[i + 1] for i in range(3))
    params = (rng.normal(size=P) * 0.3).astype(np.float32)
    curve = np.zeros(50, np.float32)
    t0 = time.perf_counter()
    epochs = sm.mlp_fit([Xtr.ctypes.data, ytr.ctypes.data, params.ctypes.data, curve.ctypes.data],
                        [5000, D, K, 3, 4, 2, 0, 0, 0, 128, 50, 1, 7, 5, 2, 32, 16, 1],
                        [1e-3, 0.9, 0.999, 1e-8, 0.9, 0.5, 1e-4, 1e-4])
    secs = time.perf_counter() - t0
    prob = np.zeros((1000, K), np.float32)
    sm.mlp_predict([Xte.ctypes.data, params.ctypes.data, prob.ctypes.data], [1000, D, K, 3, 4, 256, 2, 32, 16])
    acc = np.mean(prob.argmax(axis=1) == yte)
    print(f"  perceptron {D}-32-16-{K} on 5000 rows, {epochs} epochs of Adam in {secs:.2f} s: "
          f"loss {curve[0]:.3f} -> {curve[epochs - 1]:.4f}, held-out accuracy {acc:.3f}")
    T, Dm, F, E, k = 512, 64, 128, 8, 2
    x = rng.normal(size=(T, Dm)).astype(np.float32)
    router = (rng.normal(size=(E, Dm)) * 0.1).astype(np.float32)
    gu = (rng.normal(size=(E, 2 * F, Dm)) * 0.1).astype(np.float32)
    down = (rng.normal(size=(E, Dm, F)) * 0.1).astype(np.float32)
    y, logits = np.zeros((T, Dm), np.float32), np.zeros((T, E), np.float32)
    sel, w = np.zeros((T, k), np.float32), np.zeros((T, k), np.float32)
    sm.moe_forward([x.ctypes.data, router.ctypes.data, gu.ctypes.data, down.ctypes.data, y.ctypes.data,
                    logits.ctypes.data, sel.ctypes.data, w.ctypes.data], [T, Dm, F, E, k, 1])
    load = np.bincount(sel.astype(np.int64).ravel(), minlength=E)
    print(f"  mixture of experts T={T} D={Dm} F={F} E={E} top-{k}: max |sum of weights - 1| = "
          f"{np.abs(w.sum(axis=1) - 1).max():.1e}, tokens per expert {load.tolist()}")


if __name__ == "__main__":
    main()
