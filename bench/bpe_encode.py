"""Byte-pair encoding throughput: deruzo_tokens against a plain Python implementation of
the same pre-tokenizer and rank-ordered merges.

Text: the license texts and UTF-8 documentation Debian installs (common-licenses, package
copyright files, README/text files), repeated to 512 MB. Vocabulary: the 256 bytes, then
the most frequent pattern-0 pieces with their prefixes, 50,000 tokens.
Lines: bpe_encode of 16 MB on one thread; bpe_encode_corpus of all 512 MB over all cores
in 1 MiB documents; the Python reference on 4 MB (ids checked equal); one 1 MB piece of
random letters; vocab_encode (the same tokens plus 10 added tokens, pattern 1) of 16 MB
beside its Python reference on 4 MB.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/bpe_encode.py [total_mb]
"""
import collections
import pathlib
import random
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests/python"))
import bpe_reference as ref  # noqa: E402
import deruzo_tokens as dt  # noqa: E402

MB = 1 << 20


def debian_text(limit=48 * MB):
    files = sorted(pathlib.Path("/usr/share/common-licenses").iterdir())
    doc = pathlib.Path("/usr/share/doc")
    files += sorted(doc.glob("*/copyright")) + sorted(doc.glob("*/README*")) + sorted(doc.glob("*/*.txt"))
    parts, size = [], 0
    for f in files:
        if not f.is_file() or f.suffix == ".gz":
            continue
        try:
            data = f.read_bytes()
            data.decode("utf-8")
        except (OSError, UnicodeDecodeError):
            continue
        parts.append(data)
        size += len(data)
        if size >= limit:
            break
    return b"\n".join(parts)


def pieces(data: bytes):
    src = np.frombuffer(data, np.uint8)
    offs = np.empty(len(data) + 1, np.int64)
    n = dt.tokenizer_pretokenize(src.ctypes.data, len(data), 0, offs.ctypes.data)
    return offs[:n]


def vocabulary(text: bytes, count):
    offs = pieces(text)
    freq = collections.Counter(text[a:b] for a, b in zip(offs[:-1].tolist(), offs[1:].tolist()))
    tokens = [bytes([i]) for i in range(256)]
    seen = set(tokens)
    for piece, _ in freq.most_common():
        for k in range(2, len(piece) + 1):
            if piece[:k] not in seen:
                seen.add(piece[:k])
                tokens.append(piece[:k])
        if len(tokens) >= count:
            break
    return tokens[:count]


def encode(h, data: bytes):
    src = np.frombuffer(data, np.uint8)
    out = np.empty(len(data), np.int32)
    n = dt.bpe_encode(h, src.ctypes.data, len(data), out.ctypes.data, len(data), False)
    return out[:n]


def timed(fn):
    t = time.perf_counter()
    r = fn()
    return r, time.perf_counter() - t


def main():
    total_mb = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    base = debian_text()
    # Cut at a line end so that repeats start on whole characters.
    base = base[:base.rfind(b"\n") + 1]
    text = (base * (total_mb * MB // len(base) + 1))[:total_mb * MB]
    text = text[:text.rfind(b"\n") + 1]
    print(f"text: {len(base) / MB:.1f} MB of Debian license and documentation text, repeated to {len(text) / MB:.0f} MB")
    tokens = vocabulary(base, 50_000)
    ranks = {t: i for i, t in enumerate(tokens)}
    with tempfile.TemporaryDirectory() as d:
        path = pathlib.Path(d) / "ranks.txt"
        path.write_text(ref.ranks_text(tokens))
        h = dt.bpe_load(str(path))
    print(f"vocabulary: {dt.bpe_n_vocab(h)} ids")

    one = text[:16 * MB]
    one = one[:one.rfind(b"\n") + 1]
    ids, t_one = timed(lambda: encode(h, one))
    one_rate = len(one) / MB / t_one
    print(f"bpe_encode, 1 thread:        {one_rate:8.1f} MB/s  ({len(one) / MB:.0f} MB, {len(ids)} ids)")

    small = text[:4 * MB]
    small = small[:small.rfind(b"\n") + 1]
    py_ids, t_py = timed(lambda: ref.encode(ranks, small))
    assert encode(h, small).tolist() == py_ids, "the module and the Python reference disagree"
    py_rate = len(small) / MB / t_py
    print(f"Python reference:            {py_rate:8.2f} MB/s  (4 MB, same ids)")

    src = np.frombuffer(text, np.uint8)
    bounds = np.zeros(1, np.int64)
    out = np.empty(len(text), np.int32)
    pos = np.zeros(1, np.int64)
    stats = np.zeros(3, np.int64)
    n, t_all = timed(lambda: dt.bpe_encode_corpus(
        h, [src.ctypes.data, bounds.ctypes.data, out.ctypes.data, pos.ctypes.data, stats.ctypes.data],
        [len(text), 0, MB, len(text)]))
    all_rate = len(text) / MB / t_all
    print(f"bpe_encode_corpus, all cores: {all_rate:7.1f} MB/s  ({len(text) / MB:.0f} MB, {stats[0]} documents, {n} ids)")

    rng = random.Random(1)
    letters = bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(MB))
    _, t_letters = timed(lambda: encode(h, letters))
    print(f"1 MB piece of random letters: {t_letters:.2f} s")

    added = [(f"<|extra_{k}|>".encode(), 60_000 + k) for k in range(8)] + [(b"GNU", 70_000), (b"License", 70_001)]
    bufs = [np.frombuffer(b"".join(tokens), np.uint8), np.array([len(t) for t in tokens], np.int64),
            np.frombuffer(b"".join(c for c, _ in added), np.uint8), np.array([len(c) for c, _ in added], np.int64),
            np.array([i for _, i in added], np.int64)]
    a = [b.ctypes.data for b in bufs]
    vh = dt.vocab_load_bytes([a[0], a[1], 0, 0, a[2], a[3], a[4]], [len(tokens), 0, len(added), 1, 1])

    def vocab_encode(data):
        src = np.frombuffer(data, np.uint8)
        out = np.empty(len(data), np.int32)
        n = dt.vocab_encode(vh, src.ctypes.data, len(data), out.ctypes.data, len(data), True)
        return out[:n]

    marked = one.replace(b"\n\n", b"\n<|extra_3|>\n")
    _, t_vocab = timed(lambda: vocab_encode(marked))
    vocab_rate = len(marked) / MB / t_vocab
    small_marked = marked[:4 * MB]
    small_marked = small_marked[:small_marked.rfind(b"\n") + 1]
    py_vocab, t_py_vocab = timed(lambda: ref.vocab_encode(ranks, added, small_marked, 1))
    assert vocab_encode(small_marked).tolist() == py_vocab, "vocab_encode and the Python reference disagree"
    py_vocab_rate = len(small_marked) / MB / t_py_vocab
    print(f"vocab_encode, pattern 1:     {vocab_rate:8.1f} MB/s  (16 MB, 10 added tokens); Python reference "
          f"{py_vocab_rate:.2f} MB/s (4 MB, same ids): {vocab_rate / py_vocab_rate:.1f}x")

    print(f"ratios: one thread / Python = {one_rate / py_rate:.1f}x (target >= 10), "
          f"all cores / one thread = {all_rate / one_rate:.1f}x (target >= 15), letters piece "
          f"{'<' if t_letters < 1 else '>='} 1 s")


if __name__ == "__main__":
    main()
