"""Every module's entries under the argument fuzzer (fuzzrun.py), one test per table.

The case budget per entry comes from DERUZO_FUZZ_CASES; by default it is larger on the
sanitizer build (which the suite recognises by the preloaded sanitizer runtime) than on the
release build.
"""
import os

import pytest

import fuzzrun

SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
CASES = int(os.environ.get("DERUZO_FUZZ_CASES", "300" if SANITIZER else "60"))
SEED = 20261217


@pytest.mark.parametrize("module", fuzzrun.table_modules())
def test_entries_survive_hostile_arguments(module):
    table = fuzzrun.load_table(module)
    pytest.importorskip(table.MODULE)
    findings, total = fuzzrun.run_module(module, CASES, SEED)
    assert total >= len(table.ENTRIES) * CASES * 0.9, f"only {total} cases ran"
    assert not findings, "\n".join(f.text() for f in findings)


@pytest.mark.parametrize("module", fuzzrun.table_modules())
def test_every_registered_name_has_one_entry(module):
    table = fuzzrun.load_table(module)
    mod = pytest.importorskip(table.MODULE)
    names = [e.name for e in table.ENTRIES if not e.row]
    registered = sorted(n for n in dir(mod) if not n.startswith("_"))
    assert sorted(names) == registered
    # A further row (a mode with buffers of its own) belongs to a registered entry, once.
    keys = [e.key for e in table.ENTRIES]
    assert len(set(keys)) == len(keys) and {e.name for e in table.ENTRIES} <= set(registered)


def test_size_mutations_stay_honest():
    """The classifier keeps the baseline buffers only where they suffice or the call must
    refuse, and re-allocates for small sizes."""
    from fuzzlib import Addr, Entry, Size
    e = Entry("t", [Addr("f32", "rows*cols"), Size("rows"), Size("cols")], {"rows": 3, "cols": 5})
    base = e.sizes
    assert fuzzrun.classify_sizes(e, base, {"rows": 2, "cols": 5})[0] == "same"
    assert fuzzrun.classify_sizes(e, base, {"rows": 9, "cols": 5}) == ("realloc", {"rows": 9, "cols": 5})
    assert fuzzrun.classify_sizes(e, base, {"rows": 2**62, "cols": 5}) == ("refuse", base)
    assert fuzzrun.classify_sizes(e, base, {"rows": 2**40, "cols": 5}) is None
    # A count that fits int64 but whose bytes do not must be refused too.
    assert fuzzrun.classify_sizes(e, base, {"rows": 2**61 + 1, "cols": 1}) == ("refuse", base)
    assert fuzzrun.classify_sizes(e, base, {"rows": 2**32, "cols": 2**32}) == ("refuse", base)
    assert fuzzrun.classify_sizes(e, base, {"rows": "7", "cols": 3.9}) == ("realloc", {"rows": 7, "cols": 3})
    # One overflowing buffer does not excuse another that would be read past its end.
    e2 = Entry("t", [Addr("f32", "a*b"), Addr("f32", "c")], {"a": 2, "b": 2, "c": 2})
    assert fuzzrun.classify_sizes(e2, e2.sizes, {"a": 2**62, "b": 4, "c": 2**40}) is None
    assert fuzzrun.classify_sizes(e2, e2.sizes, {"a": 2**62, "b": 4, "c": 1})[0] == "refuse"


def test_caps_hide_work_but_memory_caps_let_huge_counts_through():
    from fuzzlib import Size
    work, memory = Size("it", cap=64), Size("k", cap=64, try_huge=True)
    for v, hidden_work, hidden_memory in [(64, False, False), (65, True, True), (2**59, True, True), (2**60, True, False),
                                          (2**61 + 1, True, False), (2**63 - 1, True, False)]:
        assert fuzzrun._capped(work, v) == hidden_work, v
        assert fuzzrun._capped(memory, v) == hidden_memory, v


def test_a_write_past_a_buffer_is_a_finding_with_the_call(tmp_path):
    """A table that understates a buffer makes the entry write past it: the runner must
    report that (guard bytes, or the sanitizer) with the exact call."""
    pytest.importorskip("deruzo_base")
    table = tmp_path / "understated.py"
    table.write_text(
        "from fuzzlib import Addr, Entry, Size\n"
        "MODULE = 'deruzo_base'\n"
        "ENTRIES = [Entry('fold_pair_f32', [Addr('f32', 'n - 3'), Addr('f32', 'n'), Size('n')], {'n': 40})]\n")
    findings, _ = fuzzrun.run_module(str(table), 1, SEED)
    assert len(findings) == 1
    text = findings[0].text()
    assert "guard bytes after it changed" in text or "AddressSanitizer" in text
    assert "deruzo_base.fold_pair_f32(" in text and ", 40)" in text


def test_every_sequence_meets_the_hostile_sequences_first():
    """Right after the baseline, each sequence an entry reads (a Seq, a list inside a Const,
    a Built value) is replaced in turn by a len() of 2**62, a raising len() and a raising item."""
    import numpy as np
    from fuzzlib import Addr, Built, Const, Entry, Int, Seq, Size
    e = Entry("t", [Addr("f32", "n"), Seq((Size("n"), Int(3))), Const([[1, 2], (3,)]),
                    Built(lambda m, s: {"a": [7, 8]})], {"n": 4})
    seqs = fuzzrun.sequence_leaves(e)
    assert seqs == [((1,), ()), ((2,), ()), ((2,), (0,)), ((2,), (1,)), ((3,), None)]
    seen = []
    for index in range(1, 3 * len(seqs) + 1):
        case = fuzzrun.make_case(e, index, SEED)
        args, _, notes = fuzzrun.build_call(np, None, e, case, SEED, index)
        seen.append((case.kind, notes))
        path, = case.hostile
        at = seqs[(index - 1) // 3][1]
        node = args[path[0]]
        for k in (at if at is not None else ("a",)):  # the Built value's one list sits at "a"
            node = node[k]
        assert type(node).__name__ == ("HugeLen", "LenRaises", "ItemRaises")[(index - 1) % 3], (index, args)
    assert [k for k, _ in seen] == ["hostile-huge", "hostile-len-raises", "hostile-item-raises"] * len(seqs)
    h = fuzzrun.HugeLen([5, 6], 2**62)
    assert len(h) == 2**62 and h[1] == 6
    with pytest.raises(IndexError):
        h[2]
    with pytest.raises(RuntimeError):
        len(fuzzrun.LenRaises([1]))
    r = fuzzrun.ItemRaises([1, 2, 3], 2)
    assert len(r) == 3 and r[1] == 2
    with pytest.raises(RuntimeError):
        r[2]
    # The baseline itself is untouched, and later cases mix the classes in at random.
    assert not fuzzrun.make_case(e, 0, SEED).hostile
    assert any(fuzzrun.make_case(e, i, SEED).kind.startswith("hostile") for i in range(16, 400))
