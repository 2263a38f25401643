"""Shared fixtures of the deruzo_tokens tests: random mixed text and ranks files."""
import os
import random
import subprocess
import sys

import numpy as np

import bpe_reference as ref

# Code points from every class and the scanners' special cases: letters with and without
# case, long s, digits of several scripts, Roman numerals, white space of every kind,
# newlines, apostrophes, marks (class "other"), symbols, emoji.
ALPHABET = (list("abcdefghijklmnopqrstuvwxyzSTDMLRVE") + list("0123456789") + [" "] * 12 +
            list("\t\n\r\x0b\x0c") + ["'"] * 6 + list("!?.,;:$%&()[]{}-_+=<>|\"") +
            ["\u00e9", "\u017f", "\u00aa", "\u00b5", "\u0416", "\u4e2d", "\u0661", "\u0662", "\u00b2",
             "\u2160", "\U0001f10c", "\u3000", "\u00a0", "\u0085", "\u2028", "\u1680", "\u0301",
             "\u20ac", "\U0001f600", "\u001c", "\u200b", "\u0130", "\u212a", "\U00010400"])


def random_text(rng: random.Random, length: int) -> str:
    return "".join(rng.choice(ALPHABET) for _ in range(length))


def corpus_text(seed=3, words=4000) -> bytes:
    """Word-like text with repeats, so that a vocabulary built from it merges."""
    rng = random.Random(seed)
    vocab = ["the", "tokenizer", "merge", "rank", "pair", "byte", " ", "don't", "we'll", "2024", "12345",
             "\u00e9t\u00e9", "\u4e2d\u6587", "\u0661\u0662\u0663", "hello", "world", "!!", "\n", "\r\n"]
    out = []
    for _ in range(words):
        out.append(rng.choice(vocab) if rng.random() < 0.8 else random_text(rng, rng.randint(1, 6)))
        out.append(" " if rng.random() < 0.8 else "")
    return "".join(out).encode()


def write_ranks(tmp_path, tokens, name="ranks.txt"):
    p = tmp_path / name
    p.write_text(ref.ranks_text(tokens))
    return p


def u8(data: bytes):
    return np.frombuffer(data, np.uint8).copy() if data else np.zeros(1, np.uint8)


def outputs_per_worker_count(script):
    """stdout of `script` run by a fresh interpreter with DERUZO_CPU_THREADS = 1, 3 and
    unset."""
    outs = []
    for threads in ("1", "3", None):
        env = dict(os.environ)
        env.pop("DERUZO_CPU_THREADS", None)
        if threads:
            env["DERUZO_CPU_THREADS"] = threads
        r = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=600)
        assert r.returncode == 0, r.stderr
        outs.append(r.stdout)
    return outs


def cut(data: bytes, boundaries, document_bytes, lo=0, hi=None):
    """Plain reference of the corpus cut: (start, end) of every document of [lo, hi)."""
    hi = len(data) if hi is None else hi
    cuts = [lo] + [b for b in boundaries if lo < b < hi] + [hi]
    docs = []
    for v, e in zip(cuts, cuts[1:]):
        while v < e:
            end = e
            if document_bytes < e - v:
                nl = data.rfind(b"\n", v, v + document_bytes)
                end = nl + 1 if nl >= 0 else v + document_bytes
            docs.append((v, end))
            v = end
    return docs
