"""deruzo_gmix: a full-covariance Gaussian mixture fitted by EM, then scored and sampled.

The model lives in the caller's arrays the fit writes; deruzo_gmixpred scores the same
arrays without the fit."""
import time

import numpy as np

import deruzo_gmix as gm
import deruzo_gmixpred as gp


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(3)
    k, d, per = 3, 2, 2000
    centres = np.array([[0, 0], [6, 1], [2, 7]], float)
    shapes = [np.array([[1.0, 0.6], [0.6, 1.0]]), np.array([[0.5, 0.0], [0.0, 2.0]]), np.eye(2) * 0.8]
    x = np.concatenate([rng.multivariate_normal(c, s, per) for c, s in zip(centres, shapes)]).astype(np.float32)
    truth = np.repeat(np.arange(k), per)
    n = len(x)

    weights, log_det = np.zeros(k, np.float32), np.zeros(k, np.float32)
    means = np.zeros((k, d), np.float32)
    covs, prec = np.zeros((k, d, d), np.float32), np.zeros((k, d, d), np.float32)
    scalars = np.zeros(3)
    t0 = time.perf_counter()
    n_iter = gm.gmm_fit([addr(a) for a in (x, weights, means, covs, prec, log_det, scalars)],
                        [n, d, k, "full", 1e-4, 1e-6, 200, "kmeans", 0])
    ms = (time.perf_counter() - t0) * 1e3
    print(f"deruzo_gmix: EM fit of {n} x {d} rows, k={k}: {n_iter} iterations in {ms:.1f} ms, "
          f"converged={bool(scalars[1])}, lower bound {scalars[2]:.4f}")
    for j in np.argsort(means[:, 0]):
        print(f"  weight {weights[j]:.3f}  mean [{means[j, 0]:5.2f}, {means[j, 1]:5.2f}]  "
              f"covariance [[{covs[j, 0, 0]:.2f}, {covs[j, 0, 1]:.2f}], [{covs[j, 1, 0]:.2f}, {covs[j, 1, 1]:.2f}]]")

    model = [addr(a) for a in (weights, means, covs, prec, log_det)]
    params = [k, d, n_iter, int(scalars[1]), scalars[2], n]
    labels = np.zeros(n, np.int32)
    gp.gmm_predict(model + [addr(x), addr(labels)], params)
    # Label names are arbitrary: map each fitted component to the true blob it covers most.
    names = np.array([np.bincount(truth[labels == j], minlength=k).argmax() for j in range(k)])
    print(f"  labels from deruzo_gmixpred.gmm_predict agree with the true blobs on "
          f"{np.mean(names[labels] == truth):.4f} of the rows")

    scores = np.zeros(n, np.float32)
    gp.gmm_score_samples(model + [addr(x), addr(scores)], params)
    ref = np.empty((n, k))
    for j in range(k):
        y = (x.astype(float) - means[j]) @ prec[j].astype(float)
        ref[:, j] = np.log(weights[j]) + log_det[j] - 0.5 * (d * np.log(2 * np.pi) + (y * y).sum(1))
    m = ref.max(1)
    ref_scores = m + np.log(np.exp(ref - m[:, None]).sum(1))
    print(f"  per-row log-likelihood: largest difference to numpy float64 {np.abs(scores - ref_scores).max():.2e}")
    mll_bic_aic = np.zeros(3)
    gm.gmm_score_bic_aic(model + [addr(x), addr(mll_bic_aic)], params)
    print(f"  mean log-likelihood {mll_bic_aic[0]:.4f}, BIC {mll_bic_aic[1]:.1f}, AIC {mll_bic_aic[2]:.1f}")

    drawn, drawn_labels = np.zeros((3000, d), np.float32), np.zeros(3000, np.int32)
    gm.gmm_sample(model + [addr(drawn), addr(drawn_labels)], params, [3000, 42, 0])
    counts = np.bincount(drawn_labels, minlength=k)
    j = int(np.argmax(weights))
    sample_cov = np.cov(drawn[drawn_labels == j].T)
    print(f"  3000 seeded samples: per component {counts.tolist()}; component {j}'s sample covariance "
          f"differs from the fitted one by at most {np.abs(sample_cov - covs[j]).max():.3f}")


if __name__ == "__main__":
    main()
