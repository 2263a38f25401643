"""Byte-pair training: deruzo_tokens.bpe_train against a plain Python trainer.

Text: the license texts and UTF-8 documentation Debian installs (as bench/bpe_encode.py
gathers them), repeated to 64 MB if shorter, cut into 1 MiB documents at line ends.
Lines: bpe_train of all of it to 32,000 tokens; then the module and the Python trainer
(tests/python/bpe_reference.py: weighted distinct words, all pairs recounted per step) to
512 tokens on 4 MB of it, whose merges must agree, and the ratio.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bpe_train.py [total_mb]
"""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/python"))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import bpe_reference as ref  # noqa: E402
import deruzo_tokens as dt  # noqa: E402
from bpe_encode import MB, debian_text  # noqa: E402


def documents(text, size=MB):
    docs, v = [], 0
    while v < len(text):
        end = min(len(text), v + size)
        if end < len(text):
            nl = text.rfind(b"\n", v, end)
            end = nl + 1 if nl > v else end
        docs.append(text[v:end])
        v = end
    return docs


def module_train(docs, vocab_size):
    data = b"".join(docs)
    src = np.frombuffer(data, np.uint8)
    lengths = np.array([len(d) for d in docs], np.int64)
    t = time.perf_counter()
    h = dt.bpe_train(src.ctypes.data, lengths.ctypes.data, [len(docs), len(data), vocab_size, 1, False])
    elapsed = time.perf_counter() - t
    n, total, m, tied, distinct = dt.bpe_trained_sizes(h)
    left, right = np.empty(max(m, 1), np.int64), np.empty(max(m, 1), np.int64)
    out_b, out_l = np.empty(total, np.uint8), np.empty(n, np.int64)
    dt.bpe_trained_copy(h, out_b.ctypes.data, out_l.ctypes.data, left.ctypes.data, right.ctypes.data)
    return elapsed, list(zip(left[:m].tolist(), right[:m].tolist())), (n, m, tied, distinct)


def main():
    total_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 64
    base = debian_text()
    base = base[:base.rfind(b"\n") + 1]
    text = (base * (total_mb * MB // len(base) + 1))[:total_mb * MB] if len(base) < total_mb * MB else base
    text = text[:text.rfind(b"\n") + 1]
    docs = documents(text)
    print(f"text: {len(text) / MB:.0f} MB in {len(docs)} documents")
    t_big, _, sizes = module_train(docs, 32_000)
    print(f"bpe_train to 32,000 tokens: {t_big:.2f} s ({sizes[0]} tokens, {sizes[1]} merges, {sizes[2]} tied, "
          f"{sizes[3]} distinct pieces)")

    small = text[:4 * MB]
    small = small[:small.rfind(b"\n") + 1]
    small_docs = documents(small)
    t_mod, merges, _ = module_train(small_docs, 512)
    t = time.perf_counter()
    _, py_merges, _, _ = ref.train(small_docs, 512, 1, False)
    t_py = time.perf_counter() - t
    assert py_merges == merges, "the module and the Python trainer disagree"
    print(f"512 tokens on 4 MB: module {t_mod:.3f} s, Python trainer {t_py:.1f} s, ratio {t_py / t_mod:.0f}x "
          f"(target >= 30), merges equal")


if __name__ == "__main__":
    main()
