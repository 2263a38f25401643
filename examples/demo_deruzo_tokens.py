"""deruzo_tokens: load a byte-pair vocabulary, encode text, decode it back, and encode many
documents at once; the ids are checked against a plain Python merge."""
import pathlib
import random
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/python"))
import bpe_reference as ref  # noqa: E402
import deruzo_tokens as dt  # noqa: E402


def make_text(rng, words):
    vocab = ["the", "token", "tokenizer", "merges", "pairs", "by", "rank", "don't", "we'll", "2026",
             "caf\u00e9", "na\u00efve", "\u4e2d\u6587", "\u0661\u0662\u0663", "!", "\n"]
    return " ".join(rng.choice(vocab) for _ in range(words)).encode()


def main():
    rng = random.Random(12)
    text = make_text(rng, 40_000)
    tokens = ref.frequent_tokens(text, 600)
    ranks = {t: i for i, t in enumerate(tokens)}
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "ranks.txt"
        path.write_text(ref.ranks_text(tokens))
        h = dt.bpe_load(str(path))
    print(f"bpe_load: {h}, {dt.bpe_n_vocab(h)} ids (the last is <|endoftext|>), "
          f"longest token {dt.bpe_max_token_bytes(h)} bytes")

    sample = b"We'll merge the pairs by rank, caf\xc3\xa9 2026!<|endoftext|>next"
    src = np.frombuffer(sample, np.uint8)
    ids = np.zeros(len(sample), np.int32)
    n = dt.bpe_encode(h, src.ctypes.data, len(sample), ids.ctypes.data, len(ids), True)
    back = np.zeros(n * dt.bpe_max_token_bytes(h), np.uint8)
    m = dt.bpe_decode(h, ids.ctypes.data, n, back.ctypes.data, len(back))
    print(f"encode: {len(sample)} bytes -> {n} ids {ids[:n].tolist()}")
    print(f"decode round trip exact: {bytes(back[:m]) == sample}")

    src = np.frombuffer(text, np.uint8)
    out = np.zeros(len(text), np.int32)
    t = time.perf_counter()
    n = dt.bpe_encode(h, src.ctypes.data, len(text), out.ctypes.data, len(out), False)
    t_native = time.perf_counter() - t
    t = time.perf_counter()
    want = ref.encode(ranks, text)
    t_python = time.perf_counter() - t
    print(f"{len(text)} bytes -> {n} ids in {t_native * 1e3:.1f} ms; ids equal the plain Python merge: "
          f"{out[:n].tolist() == want} (Python took {t_python * 1e3:.0f} ms)")

    docs = [make_text(rng, rng.randint(1, 50)) for _ in range(2000)]
    data = b"".join(docs)
    lengths = np.array([len(x) for x in docs], np.int64)
    counts = np.zeros(len(docs), np.int64)
    out = np.zeros(len(data), np.int32)
    src = np.frombuffer(data, np.uint8)
    total = dt.bpe_encode_batch(h, src.ctypes.data, lengths.ctypes.data, out.ctypes.data, counts.ctypes.data,
                                [len(docs), len(data), len(out), False])
    print(f"bpe_encode_batch: {len(docs)} documents, {total} ids, "
          f"{counts.mean():.1f} ids per document on average")

    # The same vocabulary as token bytes, with two added tokens at ids of our choosing.
    added = [(b"<|user|>", 1000), (b"<|bot|>", 1001)]
    bufs = [np.frombuffer(b"".join(tokens), np.uint8), np.array([len(t) for t in tokens], np.int64),
            np.frombuffer(b"".join(c for c, _ in added), np.uint8), np.array([len(c) for c, _ in added], np.int64),
            np.array([i for _, i in added], np.int64)]
    a = [b.ctypes.data for b in bufs]
    vh = dt.vocab_load_bytes([a[0], a[1], 0, 0, a[2], a[3], a[4]], [len(tokens), 0, len(added), 1, 1])
    chat = b"<|user|>merge the pairs<|bot|>by rank!"
    src = np.frombuffer(chat, np.uint8)
    out = np.zeros(len(chat), np.int32)
    n = dt.vocab_encode(vh, src.ctypes.data, len(chat), out.ctypes.data, len(out), True)
    print(f"vocab_encode with added tokens: {out[:n].tolist()}; vocab_info {dt.vocab_info(vh)}; "
          f"equals the reference: {out[:n].tolist() == ref.vocab_encode(ranks, added, chat, 1)}")

    # Train a vocabulary on the generated text, then load its ranks text back.
    src = np.frombuffer(text, np.uint8)
    lengths = np.array([len(text)], np.int64)
    t = time.perf_counter()
    trained = dt.bpe_train(src.ctypes.data, lengths.ctypes.data, [1, len(text), 400, 2, False])
    t_train = time.perf_counter() - t
    n, total, m, tied, distinct = dt.bpe_trained_sizes(trained)
    data, lens = np.zeros(total, np.uint8), np.zeros(n, np.int64)
    left, right = np.zeros(max(m, 1), np.int64), np.zeros(max(m, 1), np.int64)
    dt.bpe_trained_copy(trained, data.ctypes.data, lens.ctypes.data, left.ctypes.data, right.ctypes.data)
    addrs = [data.ctypes.data, lens.ctypes.data, left.ctypes.data, right.ctypes.data]
    ranks_text = dt.bpe_render(addrs, [n, m, 0])
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "trained.txt"
        path.write_text(ranks_text)
        again = dt.bpe_load(str(path))
    print(f"bpe_train: {n} tokens ({m} merges, {tied} tied, {distinct} distinct pieces) in {t_train * 1e3:.1f} ms; "
          f"its ranks text loads back unchanged: {dt.bpe_ranks_text(again) == ranks_text}; "
          f"tokenizer JSON of {len(dt.bpe_render(addrs, [n, m, 1]).splitlines())} lines")


if __name__ == "__main__":
    main()
