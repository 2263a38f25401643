"""deruzo_embed: an embedding table's gradient from a batch of token ids, under both
grouping plans (the same bits), checked against numpy's scatter-add; deruzo_embedpred's
gather of the same rows."""
import numpy as np

import deruzo_embed as de
import deruzo_embedpred as dp


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(8)
    V, d, T, pad = 1000, 64, 20_000, 0
    ids = rng.zipf(1.3, T).astype(np.int64) % V     # a skewed id stream, as text gives
    ids = ids.astype(np.int32)
    W = rng.normal(0, 0.02, (V, d)).astype(np.float32)
    dy = rng.normal(size=(T, d)).astype(np.float32)
    y = np.zeros((T, d), np.float32)
    dp.embedding_forward([addr(W), addr(ids), addr(y)], [V, d, T])
    print(f"deruzo_embed: {T} positions over {V} ids (padding id {pad}, {int(np.sum(ids == pad))} padded positions)")
    print("  gather equals W[ids]:", np.array_equal(y, W[ids]))
    grads = []
    for plan, name in ((0, "scan"), (1, "sort")):
        dw = np.zeros((V, d), np.float32)
        de.embedding_backward([addr(dy), addr(ids), addr(dw)], [V, d, T, pad, 0, plan])
        grads.append(dw)
        print(f"  {name} plan: gradient norm {np.linalg.norm(dw.astype(np.float64)):.4f}")
    ref = np.zeros((V, d))
    keep = ids != pad
    np.add.at(ref, ids[keep], dy[keep].astype(np.float64))
    print("  both plans give the same bits:", grads[0].tobytes() == grads[1].tobytes(),
          f"| largest difference from numpy's float64 add.at, relative to its row: "
          f"{(np.abs(grads[0] - ref).max(1) / np.maximum(np.abs(ref).max(1), 1e-30)).max():.1e}",
          f"| padding row all +0: {bool((grads[0][pad] == 0).all())}")


if __name__ == "__main__":
    main()
