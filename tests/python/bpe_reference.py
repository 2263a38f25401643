"""Plain references for the tokenizer tests and benchmarks: the pre-token expressions
run by Python's re over the committed class table, and rank-ordered merging by full
rescans."""
import pathlib
import re

TABLE = pathlib.Path(__file__).resolve().parents[2] / "src/tokenizer/impl/unicode_table.cpp"


def class_ranges():
    """{"L": [(first, last), ...], "N": ..., "WS": ...} from the committed table."""
    out = {"L": [], "N": [], "WS": []}
    for line in re.findall(r'^\s*"(.*)\\n"', TABLE.read_text(), re.M):
        if line and not line.startswith("#"):
            name, first, last = line.split("\\t")
            out[name].append((int(first, 16), int(last, 16)))
    return out


def _cls(ranges):
    return "".join(f"\\U{a:08x}-\\U{b:08x}" for a, b in ranges)


def patterns():
    r = class_ranges()
    L, N, WS = _cls(r["L"]), _cls(r["N"]), _cls(r["WS"])
    p0 = (f"'(?:[sdmt]|ll|ve|re)| ?[{L}]++| ?[{N}]++| ?[^{WS}{L}{N}]++|[{WS}]++\\Z"
          f"|[{WS}]+(?![^{WS}])|[{WS}]")
    def second(num):
        return (f"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n{L}{N}]?[{L}]+|[{N}]{num}| ?[^{WS}{L}{N}]+[\\r\\n]*"
                f"|[{WS}]*[\\r\\n]+|[{WS}]+(?![^{WS}])|[{WS}]+")
    return {0: re.compile(p0), 1: re.compile(second("{1,3}")), 2: re.compile(second(""))}


_PATTERNS = None


def pretokenize(data: bytes, code=0):
    """Piece offsets (in bytes) of valid UTF-8 `data` under pattern `code`."""
    global _PATTERNS
    if _PATTERNS is None:
        _PATTERNS = patterns()
    text = data.decode("utf-8")
    offsets, pos = [0], 0
    for m in _PATTERNS[code].finditer(text):
        assert m.start() == pos, "pieces must be consecutive"
        pos = m.end()
        offsets.append(offsets[-1] + len(m.group().encode("utf-8")))
    assert pos == len(text)
    return offsets


def merge(ranks, piece: bytes):
    """Ids of one piece: the lowest-rank adjacent pair merges first (leftmost of equals),
    found by a full rescan after every merge."""
    if piece in ranks:
        return [ranks[piece]]
    parts = [piece[i:i + 1] for i in range(len(piece))]
    while len(parts) > 1:
        best, at = None, -1
        for k in range(len(parts) - 1):
            r = ranks.get(parts[k] + parts[k + 1])
            if r is not None and (best is None or r < best):
                best, at = r, k
        if best is None:
            break
        parts[at:at + 2] = [parts[at] + parts[at + 1]]
    return [ranks[p] for p in parts]


def encode(ranks, data: bytes, allow_special=False, special=b"<|endoftext|>", code=0):
    """The BPE tokenizer's ids of `data` (valid UTF-8 between specials)."""
    if allow_special and special in data:
        out = []
        stretches = data.split(special)
        for i, s in enumerate(stretches):
            if i:
                out.append(len(ranks))
            out += encode(ranks, s, code=code)
        return out
    offs = pretokenize(data, code)
    out = []
    for a, b in zip(offs, offs[1:]):
        out += merge(ranks, data[a:b])
    return out


def vocab_encode(ranks, added, text: bytes, code):
    """The vocabulary tokenizer's ids: leftmost added matches (longest, then first listed;
    added = [(content, id), ...]), the rest through encode() with pattern `code`."""
    stored = sorted(range(len(added)), key=lambda k: (-len(added[k][0]), added[k][0]))
    ids, pos = [], 0
    while True:
        best = None
        for k in stored:
            t = text.find(added[k][0], pos)
            if t >= 0 and (best is None or t < best[1]):
                best = (k, t)
        end = best[1] if best else len(text)
        ids += encode(ranks, text[pos:end], code=code)
        if best is None:
            return ids
        ids.append(added[best[0]][1])
        pos = best[1] + len(added[best[0]][0])
        if pos >= len(text):
            return ids


def ranks_text(tokens):
    return "".join(f"{i}\t{t.hex()}\n" for i, t in enumerate(tokens))


def frequent_tokens(text: bytes, count, code=0):
    """The 256 bytes, then the most frequent pieces of `text` with all their prefixes, in
    order of first need, up to `count` tokens: a vocabulary on which merging does work."""
    from collections import Counter
    offs = pretokenize(text, code)
    freq = Counter(text[a:b] for a, b in zip(offs, offs[1:]))
    tokens = [bytes([i]) for i in range(256)]
    seen = set(tokens)
    for piece, _ in freq.most_common():
        for k in range(2, len(piece) + 1):
            if piece[:k] not in seen and len(tokens) < count:
                seen.add(piece[:k])
                tokens.append(piece[:k])
        if len(tokens) >= count:
            break
    return tokens


def train(docs, vocab_size, min_frequency, ties_high):
    """Plain BPE training: weighted distinct pieces, every pair count recounted at every
    step, the highest count merged first (ties: smallest or largest (left, right)),
    rewrites left to right without overlap. Returns (tokens, merges, tied, distinct)."""
    counts = {}
    for d in docs:
        offs = pretokenize(d)
        for a, b in zip(offs, offs[1:]):
            counts[d[a:b]] = counts.get(d[a:b], 0) + 1
    words = [list(p) for p in counts]
    weights = list(counts.values())
    tokens = [bytes([i]) for i in range(256)]
    merges, tied = [], 0
    while len(tokens) < vocab_size:
        pairs = {}
        for w, c in zip(words, weights):
            for p in range(len(w) - 1):
                pairs[(w[p], w[p + 1])] = pairs.get((w[p], w[p + 1]), 0) + c
        if not pairs:
            break
        best = max(pairs.values())
        if best < min_frequency:
            break
        top = [k for k, v in pairs.items() if v == best]
        left, right = max(top) if ties_high else min(top)
        tied += len(top) > 1
        t = len(tokens)
        tokens.append(tokens[left] + tokens[right])
        merges.append((left, right))
        for i, w in enumerate(words):
            out, r = [], 0
            while r < len(w):
                if r + 1 < len(w) and w[r] == left and w[r + 1] == right:
                    out.append(t)
                    r += 2
                else:
                    out.append(w[r])
                    r += 1
            words[i] = out
    return tokens, merges, tied, len(counts)
