"""Plain float32 references of the estimators' row kernels: flushed fused chains, one
feature after another, vectorised only across independent outputs."""
import numpy as np

from knn_reference import F, flush, fma32


def row_chain(A, B):
    """out[i, j] = flush(flush(z) + 0), z = flush(fma(flush(A[i, p]), flush(B[j, p]), z)) over p."""
    A, B = flush(A), flush(B)
    z = np.zeros((A.shape[0], B.shape[0]), F)
    for p in range(A.shape[1]):
        z = flush(fma32(A[:, p][:, None], B[:, p][None, :], z))
    return flush(flush(z) + F(0))


def row_chain_in_place(A, B):
    """row_chain with its output laid exactly over A (as many outputs as features): cell j of
    row i reads row i as cells 0 .. j-1 have left it."""
    A = A.copy()
    for j in range(B.shape[0]):
        z = np.zeros(A.shape[0], F)
        for p in range(A.shape[1]):
            z = flush(fma32(flush(A[:, p]), flush(B[j, p]), z))
        A[:, j] = flush(flush(z) + F(0))
    return A


def ols_predict(X, coef, intercept):
    out = row_chain(X, coef[None, :])[:, 0]
    if F(intercept) != 0:
        out = flush(flush(F(intercept)) + flush(out))
    return out


def pca_transform(X, mean, C):
    return row_chain(flush(flush(X) - flush(mean)[None, :]), C)


def inverse_transform(Z, C, mean=None):
    out = row_chain(Z, C.T.copy())
    if mean is not None:
        out = flush(flush(out) + flush(mean)[None, :])
    return out


def whiten_components(C, s, fit_rows, inverse):
    g = F(np.sqrt(fit_rows - 1.0))
    if inverse:
        g = F(1.0 / np.sqrt(fit_rows - 1.0))
    a = flush(g * C)
    s = s[:, None]
    small = np.abs(s) < F(1e-10)
    with np.errstate(all="ignore"):
        scaled = flush(s * a) if inverse else flush(a / flush(s))
    return np.where(small, a, scaled).astype(F)
