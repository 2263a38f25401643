"""The typed gathers (out[i] = table[codes[i]]) as a plain serial loop over live memory: step i
reads the code at codes + i, then the table entry it names, as the earlier steps' stores
left their bytes, and stores the entry's bytes at out + i."""


def serial_gather(memory, table_at, codes_at, out_at, n, n_table, item, code_item, keep_negative=False):
    """The bytes of `memory` (every buffer of the call, at the byte offsets given) after the
    loop, or None where the call refuses and leaves them as they were: a code outside
    [0, n_table) as the caller holds the codes, or as a step reads it. keep_negative: a
    negative code is stored itself (item == code_item) and is never out of range."""
    live = bytearray(memory)

    def code(i):
        at = codes_at + i * code_item
        return int.from_bytes(live[at:at + code_item], "little", signed=True)

    def passes(c):
        return keep_negative and c < 0

    if not all(passes(code(i)) or 0 <= code(i) < n_table for i in range(n)):
        return None
    for i in range(n):
        c = code(i)
        if passes(c):
            live[out_at + i * item:out_at + (i + 1) * item] = c.to_bytes(item, "little", signed=True)
            continue
        if not 0 <= c < n_table:
            return None
        entry = live[table_at + c * item:table_at + (c + 1) * item]
        live[out_at + i * item:out_at + (i + 1) * item] = entry
    return bytes(live)
