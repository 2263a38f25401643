"""Plain numpy references for the deruzo_convnet layer tests."""
import numpy as np
import pytest

THREADS = ["1", "3", None]
QNAN = 0x7FC00000


def set_threads(monkeypatch, t):
    """DERUZO_CPU_THREADS = t for the test (None: unset)."""
    if t is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", t)


def refused(text, fn, *args):
    """fn(*args) raises exactly Exception(text)."""
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    assert str(e.value) == text

NCHW_CONV = ("N", "C_in", "H", "W", "C_out", "KH", "KW", "SH", "SW", "PH", "PW", "DH", "DW")


def addr(a):
    return a.ctypes.data


def flush32(a):
    """Subnormal float32 values become the zero of their sign (on the bits)."""
    a = np.ascontiguousarray(a, dtype=np.float32)
    b = a.view(np.uint32)
    sub = (b & 0x7F800000) == 0
    return np.where(sub, b & 0x80000000, b).astype(np.uint32).view(np.float32)


def bits(a):
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).copy()


def conv_params(N, C, H, W, Co, KH, KW, SH=1, SW=1, PH=0, PW=0, DH=1, DW=1, bias=1, asc=0):
    return [N, C, H, W, Co, KH, KW, SH, SW, PH, PW, DH, DW, 0, 0, bias, asc]


def conv_out_size(x, k, s, p, d):
    return (x + 2 * p - d * (k - 1) - 1) // s + 1


def im2col64(x, p):
    N, C, H, W, Co, KH, KW, SH, SW, PH, PW, DH, DW = p[:13]
    OH = conv_out_size(H, KH, SH, PH, DH)
    OW = conv_out_size(W, KW, SW, PW, DW)
    xp = np.zeros((N, C, H + 2 * PH, W + 2 * PW))
    xp[:, :, PH:PH + H, PW:PW + W] = x
    cols = np.empty((N, OH, OW, C, KH, KW))
    for kh in range(KH):
        for kw in range(KW):
            r0, c0 = kh * DH, kw * DW
            patch = xp[:, :, r0:r0 + SH * (OH - 1) + 1:SH, c0:c0 + SW * (OW - 1) + 1:SW]
            cols[:, :, :, :, kh, kw] = patch.transpose(0, 2, 3, 1)
    return cols.reshape(N * OH * OW, C * KH * KW), OH, OW


def conv64(x, w, b, p):
    """Direct float64 convolution (cross-correlation) with stride, padding, dilation."""
    N, Co = p[0], p[4]
    cols, OH, OW = im2col64(np.asarray(x, np.float64), p)
    y = cols @ np.asarray(w, np.float64).reshape(Co, -1).T
    if p[15]:
        y = y + np.asarray(b, np.float64)
    return y.reshape(N, OH, OW, Co).transpose(0, 3, 1, 2)


def fd_grad(f, x, eps=1e-3):
    """Central finite differences of a float64 scalar function at every entry of x."""
    x = np.array(x, dtype=np.float64)
    g = np.zeros_like(x)
    flat = x.reshape(-1)
    for i in range(flat.size):
        old = flat[i]
        flat[i] = old + eps
        hi = f(x)
        flat[i] = old - eps
        lo = f(x)
        flat[i] = old
        g.reshape(-1)[i] = (hi - lo) / (2 * eps)
    return g


def pool_windows(H, KH, SH, PH, DH, OH):
    return [[oh * SH - PH + k * DH for k in range(KH)] for oh in range(OH)]


def maxpool64(x, p):
    """Max pooling forward in float64 with the kernel's tie and NaN rules; returns (y, idx)."""
    N, C, H, W, KH, KW, SH, SW, PH, PW, DH, DW, OH, OW = p[:14]
    y = np.zeros((N, C, OH, OW))
    idx = np.full((N, C, OH, OW), -1, np.int32)
    for n in range(N):
        for c in range(C):
            for oh in range(OH):
                for ow in range(OW):
                    best, bi = 0.0, -1
                    for kh in range(KH):
                        r = oh * SH - PH + kh * DH
                        if r < 0 or r >= H:
                            continue
                        for kw in range(KW):
                            cc = ow * SW - PW + kw * DW
                            if cc < 0 or cc >= W:
                                continue
                            v = x[n, c, r, cc]
                            if bi == -1 or v != v or best < v:
                                best, bi = v, r * W + cc
                    y[n, c, oh, ow] = best
                    idx[n, c, oh, ow] = bi
    return y, idx


def avg_divisor(p, oh, ow):
    H, W, KH, KW, SH, SW, PH, PW = p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]
    if len(p) > 17 and p[17] > 0:
        return p[17]
    hs, ws = oh * SH - PH, ow * SW - PW
    he, we = min(hs + KH, H + PH), min(ws + KW, W + PW)
    if p[14]:
        return (he - hs) * (we - ws)
    return (min(he, H) - max(hs, 0)) * (min(we, W) - max(ws, 0))


def avgpool64(x, p):
    N, C, H, W, KH, KW, SH, SW, PH, PW = p[:10]
    OH, OW = p[12], p[13]
    y = np.zeros((N, C, OH, OW))
    for oh in range(OH):
        for ow in range(OW):
            hs, ws = oh * SH - PH, ow * SW - PW
            r0, r1 = max(hs, 0), min(hs + KH, H)
            c0, c1 = max(ws, 0), min(ws + KW, W)
            y[:, :, oh, ow] = x[:, :, r0:r1, c0:c1].sum(axis=(2, 3)) / avg_divisor(p, oh, ow)
    return y


def adaptive_bounds(X, OX):
    return [(o * X // OX, -((-(o + 1) * X) // OX)) for o in range(OX)]


def adaptive_avg64(x, OH, OW):
    N, C, H, W = x.shape
    y = np.zeros((N, C, OH, OW))
    for oh, (hs, he) in enumerate(adaptive_bounds(H, OH)):
        for ow, (ws, we) in enumerate(adaptive_bounds(W, OW)):
            y[:, :, oh, ow] = x[:, :, hs:he, ws:we].mean(axis=(2, 3))
    return y


def adaptive_max64(x, OH, OW):
    N, C, H, W = x.shape
    y = np.zeros((N, C, OH, OW))
    idx = np.zeros((N, C, OH, OW), np.int32)
    for oh, (hs, he) in enumerate(adaptive_bounds(H, OH)):
        for ow, (ws, we) in enumerate(adaptive_bounds(W, OW)):
            win = x[:, :, hs:he, ws:we].reshape(N, C, -1)
            k = win.argmax(axis=2)
            y[:, :, oh, ow] = win.max(axis=2)
            idx[:, :, oh, ow] = (hs + k // (we - ws)) * W + ws + k % (we - ws)
    return y, idx


def placed(over, shape, dtype=np.float32, offset=0):
    """A buffer of `shape`, `offset` bytes into `over`'s memory (enlarged to hold both, contents
    kept); returns (the new `over`, the buffer)."""
    nbytes = int(np.prod(shape)) * np.dtype(dtype).itemsize
    back = np.zeros(max(over.nbytes, offset + nbytes), np.uint8)
    back[:over.nbytes] = over.reshape(-1).view(np.uint8)
    return (back[:over.nbytes].view(over.dtype).reshape(over.shape),
            back[offset:offset + nbytes].view(dtype).reshape(shape))
