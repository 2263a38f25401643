"""Every entry that writes a caller buffer gives the same bits at 1, 3, 4 and the default worker
count (and, outside the sanitizer build, on three pinned CPUs) for every placement of an
output over an input or over another output and of an input inside an output, never crashes
from one or writes past its buffers, lists every buffer it is given in its placement verdict,
and, with its buffers apart, stays out of the one-worker scope and splits into pool tasks at
4 workers unless it is named ORDERED, SMALL or UNSPLIT (and then an ORDERED or UNSPLIT loop does
not, at its sizes and once past 2 MiB of a copied buffer, the copies' block tasks apart; a SMALL
loop splits at the size its row names and not just below it); the placements named to
keep their workers keep them, and every lane or read-first listing a placement shows has one; in
the release build every placement's one-worker result is the one the digest table holds (the
placements and the child runs are in placement.py; the tables in placement_tables/)."""
import ctypes

import numpy as np
import pytest

import fuzzrun
import placement
from fuzzlib import Addr, Entry, Seq, Size
from placement import ChildRun

ENTRIES = [(m, e.key) for m in fuzzrun.table_modules() for e in placement.writing_entries(m)]


@pytest.mark.parametrize("module,entry", ENTRIES, ids=[f"{m}.{e}" for m, e in ENTRIES])
def test_every_placement_gives_the_bits_of_one_worker(module, entry, digests):
    pytest.importorskip(fuzzrun.load_table(module).MODULE)
    report = placement.entry_report(module, entry)
    findings = list(report.findings)
    if not placement.SANITIZER:
        findings += placement.table_findings(module, entry, report, digests)
    assert not findings, "\n".join(findings)


@pytest.fixture(scope="module")
def digests():
    return placement.read_digests()


def test_digest_findings_name_the_placement_that_changed():
    e = Entry("t", [Addr("f32", "n"), Addr("f32", "n", out=True), Size("n")], {"n": 4})
    laid = placement.placements(e, e.sizes, {})
    now = [f"{k:024x}" for k in range(len(laid))]
    kept = (placement.entry_digest(now), [placement.short(d) for d in now])
    assert placement.digest_findings(e, laid, now, kept) == []
    changed = list(now)
    changed[1] = "f" * 24
    found = placement.digest_findings(e, laid, changed, kept)
    assert len(found) == 1 and found[0].startswith("t: [digest] output argument [1] (f32 x n) laid 0 bytes into")
    assert "00000000 in the table, ffffffff now" in found[0]
    assert placement.digest_findings(e, laid, now, None)[0].startswith("t: [digest] no line")
    assert placement.digest_findings(e, laid, now[:-1], kept)[0] == \
        f"t: [digest] {len(laid) - 1} placements where the table holds {len(laid)}"


def test_digest_table_round_trips(tmp_path):
    path = tmp_path / "digests.txt"
    path.write_text("# a comment\n" + placement.digest_line("m", "e", ["a" * 24, "b" * 24]) + "\n")
    whole, each = placement.read_digests(str(path))[("m", "e")]
    assert whole == placement.entry_digest(["a" * 24, "b" * 24]) and each == ["aaaaaaaa", "bbbbbbbb"]



def test_placements_cover_start_odd_and_inside():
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


def test_placements_lay_inputs_into_outputs_and_outputs_over_outputs():
    # A call that reads a row vector and writes a matrix and a short table: the vector in the
    # matrix's rows is the fault of an entry that compares its output with the matrix alone.
    e = Entry("t", [Addr("f32", "d"), Seq((Addr("f32", "n*d", out=True), Addr("i32", "n", out=True)))],
              {"n": 2048, "d": 16})
    vec, mat, table = (0,), (1, 0), (1, 1)
    got = placement.placements(e, e.sizes, {})
    placed = {(a, b, off): label for a, b, off, label in got[1:]}
    # The vector 1021 floats into the matrix and centred in it; its start is the matrix over it.
    assert placed[(vec, mat, 4084)] == "odd" and placed[(vec, mat, (2048 * 64 - 64) // 2)] == "inside"
    assert placed[(mat, vec, 0)] == "start" and not any(a == vec and off == 0 for a, _, off in placed)
    # Each output over the other: one start, each an odd number in, the short one inside.
    assert placed[(mat, table, 0)] == "start" and (table, mat, 0) not in placed
    assert placed[(mat, table, 4084)] == "odd" and placed[(table, mat, 4084)] == "odd"
    assert placed[(table, mat, (2048 * 64 - 8192) // 2)] == "inside"
    assert not any(a == mat and b == table and label == "inside" for (a, b, _), label in placed.items())
    # No geometry twice, and a skipped pair has no placement either way round.
    geometry = [(a, b, off) if a < b else (b, a, -off) for a, b, off, _ in got[1:]]
    assert len(geometry) == len(set(geometry))
    left = placement.placements(e, e.sizes, {(table, mat): "why"})
    assert not any({a, b} == {mat, table} for a, b, _, _ in left[1:])
    assert any({a, b} == {mat, vec} for a, b, _, _ in left[1:])


def test_an_entrys_own_placements_follow_the_generated_ones():
    e = Entry("t", [Addr("i64", "n"), Addr("f64", "n", out=True), Size("n")], {"n": 3000})
    codes, out = (0,), (1,)
    generated = placement.placements(e, e.sizes, {})
    own = {(out, codes, "a byte in"): 1, (out, codes, "half-way"): lambda s: s["n"] // 2 * 8,
           (codes, out, "again"): -8168, (out, codes, "the start again"): 0}
    got = placement.placements(e, e.sizes, {}, own)
    # Appended by offset in bytes (a function of the sizes or a number); a geometry the
    # generated placements hold already is kept once.
    assert got[:len(generated)] == generated
    assert got[len(generated):] == [(out, codes, 1, "a byte in"), (out, codes, 12000, "half-way")]
    assert placement.placements(e, e.sizes, {(out, codes): "why"}, own) == \
        placement.placements(e, e.sizes, {(out, codes): "why"})


def traced(*lines):
    return "\n".join(lines) + "\n"


def test_list_check_wants_every_buffer_from_its_start_with_its_bytes():
    e = Entry("t", [Addr("f32", "n"), Addr("f32", "n"), Addr("f32", "n", out=True), Addr("i32", "n", out=True),
                    Size("n")], {"n": 8})
    buffers = {(0,): (0x1000, 32), (1,): (0x2000, 32), (2,): (0x3000, 32), (3,): (0x4000, 32)}
    err = traced("placement 0x9000 32 r 0",            # before the call: another call's verdict
                 f"{placement.CALL_MARK} 0",
                 "placement 0x1000 32 r 4",            # listed whole: enough
                 "placement 0xffc 64 r 0",             # [1] covered, but not from its address
                 "placement 0x3000 16 w 0",            # [2] short
                 "placement 0x4000 32 r 0",            # [3] an output listed as read
                 "placement end apart",
                 f"{placement.CALL_END} 0",
                 "placement 0x2000 32 r 0",            # after the call
                 "placement end apart")
    listed, verdicts, other = placement.parse_trace(err)
    assert verdicts == {0: 1} and other == []
    found = placement.list_findings(e, buffers, listed[0], verdicts[0])
    assert found == ["not listed: input argument [1] (f32 x n), 32 bytes",
                     "listed short: output argument [2] (f32 x n) with 16 bytes of its 32",
                     "listed as read only: output argument [3] (i32 x n)"]
    # Two verdicts that list the buffers between them pass; a call with none fails.
    err = traced(f"{placement.CALL_MARK} 0", "placement 0x1000 32 r 0", "placement 0x2000 32 r 0",
                 "placement end meet", "placement 0x3000 32 w 0", "placement 0x4000 64 u 4", "placement end meet",
                 f"{placement.CALL_END} 0")
    listed, verdicts, _ = placement.parse_trace(err)
    assert placement.list_findings(e, buffers, listed[0], verdicts[0]) == []
    # A buffer listed in pieces from its start on is listed whole; a gap cuts it short.
    whole = [(0x1000, 32, "r", 0), (0x2000, 32, "r", 0), (0x4000, 32, "u", 4)]
    for pieces, found in (([(0x3000, 16, "w", 0), (0x3010, 16, "w", 0)], []),
                          ([(0x3000, 8, "w", 0), (0x3010, 16, "w", 0)],
                           ["listed short: output argument [2] (f32 x n) with 8 bytes of its 32"])):
        assert placement.list_findings(e, buffers, whole + pieces, 1) == found
    assert placement.list_findings(e, buffers, [], 0) == ["no placement verdict at all"]
    # A call that refused may refuse before it reads a buffer; a buffer its mode never reads
    # is left out of the check, and only that one.
    assert placement.list_findings(e, buffers, [], 0, refused=True) == []
    unread = {(1,): "this mode never reads it"}
    assert placement.list_findings(e, buffers, whole + [(0x3000, 32, "w", 0)], 1, unread) == []
    assert placement.list_findings(e, buffers, [w for w in whole if w[0] != 0x4000] + [(0x3000, 32, "w", 0)], 1,
                                   unread) == ["not listed: output argument [3] (i32 x n), 32 bytes"]


class Writer:
    """A stand-in module whose entry writes `spill` bytes past the end of its output."""

    def __init__(self, spill):
        self.spill = spill

    def t(self, x, out, n):
        ctypes.memset(out, 0x11, 4 * n + self.spill)
        return 0


@pytest.mark.parametrize("spill,damaged", [(0, False), (1, True)])
def test_guard_bytes_name_the_buffer_written_past(capsys, spill, damaged):
    e = Entry("t", [Addr("f32", "n"), Addr("f32", "n", out=True), Size("n")], {"n": 6})
    for k, p in enumerate(placement.placements(e, e.sizes, {})):
        placement.call_placed(np, Writer(spill), e, e.sizes, p, k)
    run = placement.parse_child(capsys.readouterr().out + "D\n", "", 0)
    assert run.crash is None
    # Apart, the output's own block; laid over the input, the block that holds both; laid
    # before the input's end (the input 12 bytes into it), the spill lands in the input.
    laid = [p[3] for p in placement.placements(e, e.sizes, {})]
    assert laid == ["apart", "start", "odd", "odd"]
    both = [("after", [(0,), (1,)])]
    assert run.guards == ({0: [("after", [(1,)])], 1: both, 2: both} if damaged else {})


def child(digest="d", tasks=4, scopes=0, crash=None, placed=(4, 0), block=0, large=None, at=None, below=None):
    """The run of a child whose apart call (placement 0) and one placement ended so, `block` of
    the apart call's tasks block tasks; `large`, `at`, `below`: (pool tasks, scopes, block
    tasks) of its call at the LARGE sizes, and at and just below its SPLITS size."""
    run = ChildRun(digests={0: "a", 1: digest}, counts={0: (tasks, scopes), 1: placed}, outcomes={0: "returned"},
                   block={0: block})
    for k, ended in ((placement.LARGE_CALL, large), (placement.SPLIT_AT, at), (placement.SPLIT_BELOW, below)):
        if ended is not None:
            run.counts[k] = ended[:2]
            run.block[k] = ended[2]
    run.crash = crash
    return run


TABLES = {"SERIAL": {}, "UNREAD": {}, "KEEPS": {}}
KEEP = {**TABLES, "KEEPS": {"t": {((1,), (0,), "start"): "why"}}}
SERIAL = {**TABLES, "SERIAL": {"t": "why"}}
LARGE = {**SERIAL, "LARGE": {"t": {"n": 600000}}}
SPAN = ("the element loop (src/core/span_split.hpp)", "131072 elements")
SMALL = {**TABLES, "SERIAL": {"t": SPAN}, "SMALL": {"t": SPAN}, "SPLITS": {"t": ({"n": 131072}, {"n": 131071})}}


def at_four(**kw):
    """Every worker count's child the plain one, the counted child's ended as `kw` say."""
    return {**{w: child() for w in placement.WORKERS}, placement.TASKS: child(**kw)}


@pytest.mark.parametrize("runs,tables,checks", [
    ({w: child() for w in placement.WORKERS}, TABLES, []),
    # Bits of one worker count apart from the others'.
    ({**{w: child() for w in placement.WORKERS}, "3": child(digest="x")}, TABLES, ["bits"]),
    # The apart call in the scope at one worker count, or split into one task at the default.
    ({**{w: child() for w in placement.WORKERS}, "1": child(scopes=1)}, TABLES, ["scope"]),
    ({**{w: child() for w in placement.WORKERS}, "4": child(tasks=1)}, TABLES, ["tasks"]),
    ({**{w: child() for w in placement.WORKERS}, "4": child(tasks=0)}, {**TABLES, "SERIAL": {"t": "why"}}, []),
    # Both ways: an entry named as staying on the calling thread that splits fails too.
    ({w: child() for w in placement.WORKERS}, {**TABLES, "SERIAL": {"t": "why"}}, ["tasks"]),
    ({w: child() for w in placement.WORKERS}, {**TABLES, "ORDERED": {"t": "why"}, "SERIAL": {"t": "why"}}, ["tasks"]),
    ({**{w: child() for w in placement.WORKERS}, "4": child(tasks=1)}, {**TABLES, "SERIAL": {"t": "why"}}, []),
    # A row names its loop: the block tasks of the call's large copies are not the loop's.
    (at_four(tasks=4, block=4), SERIAL, []),
    (at_four(tasks=6, block=4), SERIAL, ["tasks"]),
    # Once past 2 MiB: the copies split into block tasks and the loop still stays; sizes that
    # take no large copy, a loop that splits there, the scope, or no such call fail.
    (at_four(tasks=0, large=(4, 0, 4)), LARGE, []),
    (at_four(tasks=0, large=(0, 0, 0)), LARGE, ["tasks"]),
    (at_four(tasks=0, large=(8, 0, 4)), LARGE, ["tasks"]),
    (at_four(tasks=0, large=(4, 1, 4)), LARGE, ["scope"]),
    (at_four(tasks=0), LARGE, ["tasks"]),
    # A SMALL loop splits at the size its row names and stays on the calling thread just below
    # it; a loop that does not split there (its only tasks a copy's), one that splits below it,
    # the scope, or no such calls fail.
    (at_four(tasks=0, at=(2, 0, 0), below=(0, 0, 0)), SMALL, []),
    (at_four(tasks=0, at=(6, 0, 4), below=(4, 0, 4)), SMALL, []),
    (at_four(tasks=0, at=(1, 0, 0), below=(0, 0, 0)), SMALL, ["tasks"]),
    (at_four(tasks=0, at=(4, 0, 4), below=(0, 0, 0)), SMALL, ["tasks"]),
    (at_four(tasks=0, at=(2, 0, 0), below=(2, 0, 0)), SMALL, ["tasks"]),
    (at_four(tasks=0, at=(2, 1, 0), below=(0, 0, 0)), SMALL, ["scope"]),
    (at_four(tasks=0), SMALL, ["tasks", "tasks"]),
    # A SMALL entry whose table sizes are at or past its size splits there, and at LARGE sizes.
    (at_four(tasks=4, at=(2, 0, 0), below=(0, 0, 0)), SMALL, []),
    (at_four(tasks=0, at=(2, 0, 0), below=(0, 0, 0), large=(8, 0, 4)), {**SMALL, "LARGE": {"t": {"n": 600000}}}, []),
    # UNSPLIT, like ORDERED: on the calling thread, and failing if it splits.
    ({w: child() for w in placement.WORKERS}, {**TABLES, "UNSPLIT": {"t": "the loop"}, "SERIAL": {"t": "the loop"}},
     ["tasks"]),
    # Only the tasks at four workers count: one worker runs no pool task, and the default
    # worker count is the host's.
    ({**{w: child() for w in placement.WORKERS}, "1": child(tasks=0)}, TABLES, []),
    ({**{w: child() for w in placement.WORKERS}, None: child(tasks=1)}, TABLES, []),
    # A placement that keeps its workers entering the scope, or running one task at four.
    ({**{w: child() for w in placement.WORKERS}, "3": child(placed=(4, 1))}, KEEP, ["keeps"]),
    ({**{w: child() for w in placement.WORKERS}, "4": child(placed=(1, 0))}, KEEP, ["keeps"]),
    ({**{w: child() for w in placement.WORKERS}, "1": child(placed=(0, 0))}, KEEP, []),
    # An entry on the calling thread keeps its workers by staying out of the scope alone.
    ({w: child(tasks=0, placed=(0, 0)) for w in placement.WORKERS}, {**KEEP, "SERIAL": {"t": "why"}}, []),
    ({**{w: child(tasks=0, placed=(0, 0)) for w in placement.WORKERS}, "3": child(tasks=0, placed=(0, 1))},
     {**KEEP, "SERIAL": {"t": "why"}}, ["keeps"]),
    # A child that dies on the placement: named, and no bits compared for it.
    ({**{w: child() for w in placement.WORKERS}, "3": child(crash=(1, -11, "boom"))}, TABLES, ["crash"]),
])
def test_judge_names_the_check_that_failed(runs, tables, checks):
    e = Entry("t", [Addr("f32", "n"), Addr("f32", "n", out=True), Size("n")], {"n": 4})
    laid = placement.placements(e, e.sizes, {})[:2]
    for run in runs.values():
        run.buffers = {0: {}}
        run.verdicts = {0: 1}
    for run in runs.values():
        if run.crash is not None:
            run.digests.pop(1)
    report = placement.judge(e, e.sizes, laid, runs, tables)
    assert [f.split("[")[1].split("]")[0] for f in report.findings] == checks
    assert all(f.startswith("t: [") for f in report.findings)
    if checks == ["scope"]:
        assert ("DERUZO_CPU_THREADS=4" if "LARGE" in tables or "SPLITS" in tables else "DERUZO_CPU_THREADS=1") \
            in report.findings[0]


def listing_run(*records):
    """The default child of an entry over x (0x1000) and y (0x2000), 16 bytes each, whose apart
    call listed `records` (address, bytes, use, lane)."""
    run = child()
    run.buffers = {0: {(0,): (0x1000, 16), (1,): (0x2000, 16)}}
    run.listed = {0: list(records)}
    run.verdicts = {0: 1}
    return run


LANES = ((0x1000, 16, "r", 4), (0x2000, 16, "w", 4))


@pytest.mark.parametrize("records,declared", [
    # Element lanes of one step and length: y exactly over x keeps its workers.
    (LANES, {((1,), (0,), "start")}),
    ((((0x1000, 16, "r", 64)), (0x2000, 16, "w", 64)), {((1,), (0,), "start")}),
    # Lanes of another step or length, or only one side a lane: nothing kept.
    (((0x1000, 16, "r", 8), (0x2000, 16, "w", 4)), set()),
    (((0x1000, 32, "r", 4), (0x2000, 16, "w", 4)), set()),
    (((0x1000, 16, "r", 0), (0x2000, 16, "w", 4)), set()),
    # The input read whole first: y over x keeps them, whatever the lanes.
    (((0x1000, 16, "f", 0), (0x2000, 16, "w", 0)), {((1,), (0,), "start")}),
    # Listed from inside the buffer, not from its address, or the output listed as read.
    (((0x1004, 12, "f", 0), (0x2000, 16, "w", 0)), set()),
    (((0x1000, 16, "r", 4), (0x2000, 16, "r", 4)), set()),
])
def test_declared_placements_follow_the_lane_rule(records, declared):
    e = Entry("t", [Addr("f32", "n"), Addr("f32", "n", out=True), Size("n")], {"n": 4})
    laid = placement.placements(e, e.sizes, {})
    run = listing_run(*records)
    assert set(placement.declared_placements(e, laid, run.buffers[0], run.listed[0])) == declared


@pytest.mark.parametrize("keeps,checks", [({}, ["keeps"]), ({"t": {((1,), (0,), "start"): "why"}}, [])])
def test_a_declared_lane_wants_its_keeps_row(keeps, checks):
    # A lane listed with no KEEPS row is a declaration that nothing would miss if it were lost.
    e = Entry("t", [Addr("f32", "n"), Addr("f32", "n", out=True), Size("n")], {"n": 4})
    laid = placement.placements(e, e.sizes, {})[:2]
    runs = {w: child() for w in placement.WORKERS}
    for run in runs.values():
        run.buffers, run.verdicts = {0: {}}, {0: 1}
    runs[placement.DEFAULT] = listing_run(*LANES)
    report = placement.judge(e, e.sizes, laid, runs, {**TABLES, "KEEPS": keeps})
    assert [f.split("[")[1].split("]")[0] for f in report.findings] == checks
    if checks:
        assert "lanes of 4 bytes" in report.findings[0]



@pytest.mark.parametrize("kind,row,found", [
    ("ORDERED", ("the draw loop (src/core/parallel.hpp)", "one generator stream"), []),
    ("SMALL", ("the element loop (src/core/parallel.hpp)", "32768 elements"), []),
    # No file, a file that is not there, no why, or a SMALL row with no size.
    ("ORDERED", ("one pass in order on the calling thread", "why"), ["names no source file"]),
    ("ORDERED", ("the loop (src/core/no_such_file.cpp)", "why"), ["src/core/no_such_file.cpp, which does not exist"]),
    ("ORDERED", ("the loop (src/core/parallel.hpp)", " "), ["is not (the loop and its file, why)"]),
    ("ORDERED", "the loop (src/core/parallel.hpp)", ["is not (the loop and its file, why)"]),
    ("SMALL", ("the element loop (src/core/parallel.hpp)", "small"), ["names no size"]),
    ("SMALL", ("the element loop (src/core/parallel.hpp)", "0 elements"), ["names no size"]),
    # An UNSPLIT row is its loop and file alone: it never splits, so it has no size.
    ("UNSPLIT", "the element loop (src/core/parallel.hpp)", []),
    ("UNSPLIT", ("the element loop (src/core/parallel.hpp)", "32768 elements"), ["is not the loop and its file alone"]),
    ("UNSPLIT", " ", ["is not the loop and its file alone"]),
    ("UNSPLIT", "the element loop, on the calling thread", ["names no source file"]),
])
def test_serial_rows_name_their_loop_file_and_reason(kind, row, found):
    got = placement.serial_row_findings("t", kind, row, {"t"})
    assert len(got) == len(found) and all(want in text for want, text in zip(found, got))
    assert placement.serial_row_findings("u", kind, row, {"t"})[0].endswith(
        "u, which is no entry of the module that writes a caller buffer")


@pytest.mark.parametrize("row,found", [
    (({"n": 131072}, {"n": 131071}), []),
    (({"n": 4096, "d": 32}, {"n": 4095, "d": 32}), []),
    # Not a pair of sizes, sizes the entry does not have, or a size that is no count.
    (({"n": 131072},), ["is not (the sizes at its SMALL size"]),
    (({"n": 131072}, {}), ["is not (the sizes at its SMALL size"]),
    (({"m": 131072}, {"n": 131071}), ["the sizes at its size, {'m': 131072}"]),
    (({"n": 131072}, {"n": 0}), ["the sizes below its size"]),
])
def test_splits_rows_name_sizes_of_the_entry(row, found):
    got = placement.splits_row_findings("t", row, {"n": 8, "d": 4})
    assert len(got) == len(found) and all(want in text for want, text in zip(found, got))


@pytest.mark.parametrize("module", sorted({m for m, _ in ENTRIES}))
def test_every_serial_row_names_its_loop_and_why(module):
    assert placement.serial_findings(module) == []


@pytest.mark.parametrize("module", sorted({m for m, _ in ENTRIES}))
def test_every_keeps_reason_names_a_file_that_exists(module):
    assert placement.keeps_findings(module) == []
