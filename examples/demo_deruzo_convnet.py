"""deruzo_convnet: a small convolutional classifier trained layer by layer from Python on
generated 12 × 12 images (bars: horizontal, vertical, diagonal), then its test accuracy."""
import numpy as np

import deruzo_convnet as cn


def addr(a):
    return a.ctypes.data


def images(rng, n):
    labels = rng.integers(0, 3, n).astype(np.int32)
    x = 0.3 * rng.standard_normal((n, 1, 12, 12)).astype(np.float32)
    for i, c in enumerate(labels):
        p = rng.integers(2, 10)
        if c == 0:
            x[i, 0, p, 1:11] += 1.0
        elif c == 1:
            x[i, 0, 1:11, p] += 1.0
        else:
            d = np.arange(1, 11)
            x[i, 0, d, np.clip(d + p - 6, 0, 11)] += 1.0
    return x.astype(np.float32), labels


def main():
    rng = np.random.default_rng(3)
    xtr, ytr = images(rng, 1536)
    xte, yte = images(rng, 512)
    batch, co = 64, 8
    conv = [batch, 1, 12, 12, co, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1]
    pool = [batch, co, 12, 12, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]
    w = (0.3 * rng.standard_normal((co, 1, 3, 3))).astype(np.float32)
    b = np.zeros(co, np.float32)
    W = (0.05 * rng.standard_normal((3, co * 36))).astype(np.float32)
    hb = np.zeros(3, np.float32)
    out = np.empty((batch, co, 6, 6), np.float32)
    idx = np.empty(out.shape, np.int32)
    cols = np.empty((batch * 144, 9), np.float32)
    zout = np.empty((batch, co, 12, 12), np.float32)
    logits = np.empty((batch, 3), np.float32)
    grad, probs = np.empty_like(logits), np.empty_like(logits)
    dfeat = np.empty((batch, co * 36), np.float32)
    dW, dhb, dw, db = np.empty_like(W), np.empty_like(hb), np.empty_like(w), np.empty_like(b)
    lr = np.float32(0.1)

    def forward(xb, keep):
        saved = [addr(cols), addr(zout)] if keep else []
        cn.x_cnn_conv_block_forward_r(addr(xb), addr(w), addr(b), addr(out), addr(idx), conv, pool, saved)
        cn.x_cnn_linear_forward(addr(out), addr(W), addr(hb), addr(logits), [batch, co * 36, 3])

    for epoch in range(4):
        order = rng.permutation(len(ytr))
        losses = []
        for s in range(0, len(ytr), batch):
            rows = order[s:s + batch]
            xb, yb = np.ascontiguousarray(xtr[rows]), np.ascontiguousarray(ytr[rows])
            forward(xb, True)
            losses.append(cn.x_cnn_softmax_xent(addr(logits), addr(yb), addr(grad), addr(probs), [batch, 3]))
            cn.x_cnn_linear_backward(addr(out), addr(W), addr(grad), addr(dfeat), addr(dW), addr(dhb),
                                     [batch, co * 36, 3])
            cn.x_cnn_conv_block_backward(addr(xb), addr(w), addr(b), addr(dfeat), addr(idx),
                                         [0, addr(dw), addr(db), addr(cols), addr(zout)], conv, pool)
            for p, g in ((W, dW), (hb, dhb), (w, dw), (b, db)):
                p -= lr * g
        print(f"convnet epoch {epoch + 1}: mean training loss {np.mean(losses):.4f}")
    correct = 0
    for s in range(0, len(yte), batch):
        forward(np.ascontiguousarray(xte[s:s + batch]), False)
        correct += int(np.sum(logits.argmax(axis=1) == yte[s:s + batch]))
    print(f"  test accuracy on {len(yte)} generated images (3 classes, chance 0.33): {correct / len(yte):.3f}")


if __name__ == "__main__":
    main()
