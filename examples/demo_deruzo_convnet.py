"""deruzo_convnet: a small convolutional classifier trained layer by layer from Python on
generated 12 × 12 images (bars: horizontal, vertical, diagonal), then its test accuracy; the
same network trained whole epochs per call on resident buffers (seeded order, Adam)."""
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
    whole_epochs(xtr, ytr, xte, yte)


def resident(values):
    a = np.ascontiguousarray(values, dtype=np.float32)
    r = cn.x_cnn_res_alloc(a.size)
    cn.x_cnn_res_upload(r, addr(a), a.size)
    return r


def whole_epochs(xtr, ytr, xte, yte):
    """x_cnn_fit_epoch_d: every minibatch of an epoch in one call, in a seeded row order with
    per-step Adam rows; the tensors live in resident buffers between calls."""
    rng = np.random.default_rng(4)
    rows, batch, co, feat = len(ytr), 64, 8, 8 * 36
    sizes = [co * 9, co, 3 * feat, 3]
    params = [resident(0.3 * rng.standard_normal(sizes[0])), resident(np.zeros(co)),
              resident(0.05 * rng.standard_normal(sizes[2])), resident(np.zeros(3))]
    grads = [cn.x_cnn_res_alloc(n) for n in sizes]
    states = [cn.x_cnn_res_alloc(2 * n) for n in sizes]
    block = [params[0], params[1], grads[0], grads[1], cn.x_cnn_res_alloc(batch * feat),
             cn.x_cnn_res_alloc(batch * feat), cn.x_cnn_res_alloc(batch * feat), cn.x_cnn_res_alloc(batch * 144 * 9),
             cn.x_cnn_res_alloc(batch * co * 144)]
    work = [cn.x_cnn_res_alloc(batch * 144), cn.x_cnn_res_alloc(batch)] + [cn.x_cnn_res_alloc(batch * 3)
                                                                            for _ in range(3)]
    xs = resident(xtr.reshape(rows, -1))
    labels = np.ascontiguousarray(ytr, np.int32)

    def plan(n):
        return [[[n, 1, 12, 12, co, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1], [n, co, 12, 12, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0]]]

    spec = {"blocks": [block], "head": [params[2], params[3], grads[2], grads[3]], "a": work,
            "data": [xs, addr(labels), 144], "dims": [feat, 3], "opt": [params, grads, states, sizes],
            "plan_full": plan(batch), "plan_last": plan(rows % batch or batch)}
    steps_done = 0
    for epoch in range(2):
        losses = np.zeros(-(-rows // batch))
        steps = cn.x_cnn_fit_epoch_d(spec, addr(losses), [rows, batch, 1, steps_done, epoch, 1, 2026, 0],
                                     [0.01, 0.9, 0.999, 1e-8, 0.0, 0.0])
        steps_done += steps
        print(f"convnet whole epoch {epoch + 1} in one call ({steps} Adam steps): mean loss {losses.mean():.4f}")
    # Test accuracy with the single-layer entries on the trained resident weights.
    w, b = np.zeros((co, 1, 3, 3), np.float32), np.zeros(co, np.float32)
    W, hb = np.zeros((3, feat), np.float32), np.zeros(3, np.float32)
    for r, a in zip(params, (w, b, W, hb)):
        cn.x_cnn_res_download(r, addr(a), a.size)
    n = len(yte)
    out = np.empty((n, co, 6, 6), np.float32)
    idx = np.empty(out.shape, np.int32)
    logits = np.empty((n, 3), np.float32)
    xt = np.ascontiguousarray(xte)
    cn.x_cnn_conv_block_forward(addr(xt), addr(w), addr(b), addr(out), addr(idx),
                                [n, 1, 12, 12, co, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1],
                                [n, co, 12, 12, 2, 2, 2, 2, 0, 0, 1, 1, 0, 0, 0])
    cn.x_cnn_linear_forward(addr(out), addr(W), addr(hb), addr(logits), [n, feat, 3])
    print(f"  test accuracy after two whole epochs: {np.mean(logits.argmax(axis=1) == yte):.3f}")
    for r in params + grads + states + block[4:] + work + [xs]:
        cn.x_cnn_res_free(r)


if __name__ == "__main__":
    main()
