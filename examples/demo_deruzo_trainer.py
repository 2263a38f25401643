"""deruzo_trainer: a softmax classifier trained on generated blobs with the module's
cross-entropy (loss and logit gradient) and AdamW step over one flat parameter buffer."""
import numpy as np

import deruzo_trainer as tr


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(5)
    classes, d, per = 4, 8, 250
    centres = rng.normal(0, 2.5, (classes, d))
    x = np.concatenate([c + rng.normal(size=(per, d)) for c in centres]).astype(np.float32)
    y = np.repeat(np.arange(classes), per).astype(np.int32)
    n = len(x)
    # Two tensors back to back: weights (classes × d) and biases (classes).
    offsets = np.array([0, classes * d, classes * d + classes], np.int32)
    params = np.zeros(offsets[-1], np.float32)
    grad, m, v = (np.zeros_like(params) for _ in range(3))
    flags, report = np.zeros(2, np.int32), np.zeros(3, np.float32)
    loss, rows = np.zeros(1, np.float32), np.zeros(n, np.float32)
    dlogits = np.zeros((n, classes), np.float32)
    print(f"deruzo_trainer: softmax regression, {n} rows, {classes} classes, AdamW over one flat buffer")
    for t in range(1, 61):
        w, b = params[:classes * d].reshape(classes, d), params[classes * d:]
        logits = (x @ w.T + b).astype(np.float32)
        tr.ce_loss(addr(loss), addr(rows), addr(dlogits), addr(logits), addr(y), [n, classes, -100, 2, 0, 1, 0.0])
        grad[:classes * d] = (dlogits.T @ x).ravel()
        grad[classes * d:] = dlogits.sum(0)
        tr.optimizer_step(addr(params), addr(grad), addr(m), addr(v), addr(offsets), addr(flags), addr(report),
                          [2, 2, t, 0, 0.05, 0.9, 0.999, 1e-8, 0.01, 0.0, 0.0, 5.0])
        if t in (1, 10, 30, 60):
            acc = float(np.mean(logits.argmax(1) == y))
            print(f"  step {t:2d}: mean cross-entropy {loss[0]:.4f}, accuracy {acc:.3f}, "
                  f"gradient norm {report[1]:.3f} (clip factor {report[2]:.3f})")
    # The same step twice from the same state gives the same bits.
    again = [a.copy() for a in (params, m, v)]
    g2 = grad.copy()
    p1, m1, v1 = (a.copy() for a in again)
    tr.optimizer_step(addr(p1), addr(g2), addr(m1), addr(v1), addr(offsets), addr(flags.copy()), addr(report),
                      [2, 2, 61, 0, 0.05, 0.9, 0.999, 1e-8, 0.01, 0.0, 0.0, 0.0])
    p2, m2, v2 = (a.copy() for a in again)
    tr.optimizer_step(addr(p2), addr(g2), addr(m2), addr(v2), addr(offsets), addr(flags.copy()), addr(report),
                      [2, 2, 61, 0, 0.05, 0.9, 0.999, 1e-8, 0.01, 0.0, 0.0, 0.0])
    print("  a repeated step is bit-identical:", p1.tobytes() == p2.tobytes() and v1.tobytes() == v2.tobytes())



def head_section():
    """A next-byte head trained through the chunked LM head, which never holds the logits,
    with residual dropout on the hidden rows whose backward regenerates the mask."""
    rng = np.random.default_rng(7)
    text = np.frombuffer(b"the quick brown fox jumps over the lazy dog. " * 12, np.uint8)
    rows, vocab, width = len(text) - 1, 256, 16
    emb = rng.normal(0, 1, (vocab, width)).astype(np.float32)  # fixed input features
    hidden = emb[text[:-1]].copy()
    targets = text[1:].astype(np.int32)
    weight = np.zeros((vocab, width), np.float32)
    offsets = np.array([0, vocab * width], np.int32)
    m, v = np.zeros_like(weight), np.zeros_like(weight)
    flags, report = np.zeros(1, np.int32), np.zeros(3, np.float32)
    loss, mx, sm = np.zeros(1, np.float32), np.zeros(rows, np.float32), np.zeros(rows, np.float32)
    dh, dw = np.zeros_like(hidden), np.zeros_like(weight)
    dropped = np.zeros_like(hidden)
    print(f"deruzo_trainer: next-byte head, {rows} rows, vocab {vocab}, chunked head + residual dropout + AdamW")
    for t in range(1, 41):
        n = hidden.size
        tr.residual_dropout(addr(hidden), addr(hidden), addr(dropped), [n, t * n, 1, 2, 0, 0.1])
        tr.chunked_lm_head_v2_train([addr(loss), addr(mx), addr(sm), addr(dh), addr(dw), addr(dropped),
                                     addr(weight), addr(targets)], [rows, vocab, width])
        tr.optimizer_step(addr(weight), addr(dw), addr(m), addr(v), addr(offsets), addr(flags), addr(report),
                          [1, 2, t, 0, 0.05, 0.9, 0.999, 1e-8, 0.0, 0.0, 0.0, 0.0])
        if t in (1, 10, 40):
            print(f"  step {t:2d}: loss {loss[0]:.4f} (uniform guess {np.log(vocab):.4f})")
    z = np.zeros(8, np.float32)
    tr.neural_rng([addr(z), addr(z)], [8, 0, 1, 2, 0, 1, 0.0, 1.0])
    print("  eight normal draws at positions 0..7:", [round(float(q), 3) for q in z])


if __name__ == "__main__":
    main()
    head_section()
