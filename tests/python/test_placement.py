"""Every entry that writes a caller buffer gives the same bits at 1, 3 and the default worker
count (and, outside the sanitizer build, on three pinned CPUs) for every placement of an
output over an input, and never crashes from one (the placements and the child runs are in
placement.py; the tables in placement_tables/)."""
import pytest

import fuzzrun
import placement

ENTRIES = [(m, e.name) for m in fuzzrun.table_modules() for e in placement.writing_entries(m)]


@pytest.mark.parametrize("module,entry", ENTRIES, ids=[f"{m}.{e}" for m, e in ENTRIES])
def test_every_placement_gives_the_bits_of_one_worker(module, entry):
    pytest.importorskip(fuzzrun.load_table(module).MODULE)
    findings = placement.check_entry(module, entry)
    assert not findings, "\n".join(findings)


def test_placements_cover_start_odd_and_inside():
    from fuzzlib import Addr, Entry, Size
    e = Entry("t", [Addr("f32", "n"), Addr("i64", "m"), Addr("f32", "k", out=True), Size("n")],
              {"n": 4000, "m": 3, "k": 10})
    got = [(o, i, off, label) for o, i, off, label in placement.placements(e, e.sizes, {})]
    assert got[0] == (None, None, 0, "apart")
    # Over the float input: 1021 floats in, and the 40 bytes centred in its 16000.
    assert ((2,), (0,), 0, "start") in got and ((2,), (0,), 4084, "odd") in got
    assert ((2,), (0,), 7980, "inside") in got
    # Over the three int64 values: an odd middle (one element in), nothing strictly inside.
    over_index = [p for p in got if p[1] == (1,)]
    assert [(p[2], p[3]) for p in over_index] == [(0, "start"), (8, "odd")]
    skip = {((2,), (0,)): "why"}
    assert all(p[1] != (0,) for p in placement.placements(e, e.sizes, skip))
