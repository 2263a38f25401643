"""deruzo_scoringplus as the front end meets it: names, probes, arity, the refusals of
x_metrics_run and x_metrics_run_out with their exact texts, and the arena left untouched
by every refusal."""
import numpy as np
import pytest

import deruzo_scoringplus as sp
from testutil import slot_struct_headers
from xmetrics_ref import CODES, KINDS, SLOT_ROOTS, SLOT_STRUCTS, SLOTS, Arena, named, rec

NAMES = [
    "x_metrics_host_numeric_mode", "x_metrics_host_vendor", "x_metrics_host_column", "x_metrics_host_sabotage",
    "x_metrics_run", "x_metrics_run_out", "x_metrics_curve_roc", "x_metrics_expected_mi", "x_metrics_row_sum_range",
    "x_metrics_scatter_rows", "x_metrics_encode_small_i64", "x_metrics_first_rows", "x_metrics_ovo_pair",
    "x_metrics_expected_mi_tasks", "x_metrics_row_sum_range_tasks", "x_metrics_curve_pr", "x_metrics_curve_det",
    "x_metrics_ndcg_mean", "x_metrics_class_sums", "x_metrics_auc_xy", "x_metrics_mi_contingency",
    "x_metrics_contingency_stats", "x_metrics_centroids", "x_metrics_ch_extra", "x_metrics_db_score",
    "x_metrics_numeric_mode", "x_metrics_vendor", "x_metrics_py2dizu_core", "x_metrics_idn_fam2",
]


def test_names_in_registration_order():
    assert [n for n in vars(sp) if not n.startswith("_")] == NAMES


@pytest.mark.parametrize("name,want", [
    ("x_metrics_host_numeric_mode", 1), ("x_metrics_host_vendor", "cpu"), ("x_metrics_host_column", "cpu"),
    ("x_metrics_host_sabotage", False), ("x_metrics_numeric_mode", 1), ("x_metrics_vendor", "cpu"),
    ("x_metrics_py2dizu_core", 1), ("x_metrics_idn_fam2", 1)])
def test_probes(name, want):
    got = getattr(sp, name)()
    assert got == want and type(got) is type(want)
    with pytest.raises(Exception, match="takes 0 positional arguments but 1 were given"):
        getattr(sp, name)(1)


@pytest.mark.parametrize("fn,arity", [(sp.x_metrics_run, 4), (sp.x_metrics_run_out, 6)])
def test_arity(fn, arity):
    with pytest.raises(Exception, match=f"takes {arity} positional arguments but {arity + 1} were given"):
        fn(*range(1, arity + 2))
    with pytest.raises(Exception, match="missing 1 required positional argument"):
        fn(*range(1, arity))


def test_zero_records_run_nothing_and_booleans_count():
    a = Arena(8).build(3.0)
    prog = np.zeros((1, 16), np.int32)
    assert sp.x_metrics_run(a.f.ctypes.data, 8, prog.ctypes.data, 0) == 0
    out = np.zeros(4, np.int32)
    assert sp.x_metrics_run_out(a.f.ctypes.data, 8, prog.ctypes.data, False, out.ctypes.data, 0) == 0
    assert (a.f == 3.0).all()
    # A boolean converts through the integer protocol: one record of op 2 in mode 2 writes 0.
    prog[0] = rec(2, 1, 0, 0, 5, 1, 2)
    assert sp.x_metrics_run(a.f.ctypes.data, 8, prog.ctypes.data, True) == 1
    assert a.i[5] == 0


def test_conversion_errors_propagate():
    with pytest.raises(Exception):
        sp.x_metrics_run("x", 1, 1, 1)


BIG = 2 ** 62


@pytest.mark.parametrize("args", [
    (0, 8, "P", 1), ("A", 8, 0, 1), ("A", -1, "P", 1), ("A", 8, "P", -1),
    ("A", 8, "P", 2 ** 58),   # 64 bytes a record overflow int64
    ("A", BIG, "P", 1),       # 4 bytes a word overflow int64
])
def test_invalid_program_buffers(args):
    a = Arena(8).build(3.0)
    prog = np.stack([rec(2, 1, 0, 0, 5, 1, 2)])
    real = [a.f.ctypes.data if v == "A" else prog.ctypes.data if v == "P" else v for v in args]
    with pytest.raises(Exception) as e:
        sp.x_metrics_run(*real)
    assert str(e.value) == "x_metrics: invalid program buffers"
    assert (a.f == 3.0).all()


@pytest.mark.parametrize("outputs,n_outputs,msg", [
    (0, 0, "x_metrics: invalid program buffers"),
    ("D", -1, "x_metrics: invalid program buffers"),
    ("D", 2 ** 60, "x_metrics: invalid program buffers"),
    ([-1, 2, 0, 0], 1, "x_metrics: output range outside the arena"),
    ([3, 2, 0, 0], 1, "x_metrics: output range outside the arena"),
    ([0, 9, 0, 0], 1, "x_metrics: output range outside the arena"),
    ([0, 8, 8, 0], 1, "x_metrics: output range outside the arena"),
    ([0, 8, 7, 0, 0, 1, 9, 0], 2, "x_metrics: output range outside the arena"),
])
def test_run_out_refusals(outputs, n_outputs, msg):
    a = Arena(8).build(3.0)
    prog = np.stack([rec(2, 1, 0, 0, 5, 1, 2)])
    desc = np.array(outputs if isinstance(outputs, list) else [0, 8, 0, 0], np.int32)
    addr = 0 if outputs == 0 else desc.ctypes.data
    with pytest.raises(Exception) as e:
        sp.x_metrics_run_out(a.f.ctypes.data, 8, prog.ctypes.data, 1, addr, n_outputs)
    assert str(e.value) == msg
    assert (a.f == 3.0).all()


def test_run_out_accepts_ranges_inside():
    a = Arena(8).build(3.0)
    prog = np.stack([rec(2, 1, 0, 0, 5, 1, 2)])
    desc = np.array([0, 8, 7, 99, 2, 2, -5, 0], np.int32)
    assert sp.x_metrics_run_out(a.f.ctypes.data, 8, prog.ctypes.data, 1, desc.ctypes.data, 2) == 1
    assert a.i[5] == 0


OK = rec(2, 4, 0, 4, 8, 3, 0)  # writes words 8..11
# (records, message): nothing may have run, whichever record is at fault.
REFUSALS = [
    ([OK, rec(12, 1)], "x_metrics: unknown op 12"),
    ([OK, rec(-1, 0)], "x_metrics: unknown op -1"),
    ([OK, rec(63, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0)], "x_metrics: curve_out takes one problem of at least one point"),
    ([OK, rec(67, 1, 1, 0, 0, 0, 1)], "x_metrics: auc_xy takes one problem of at least 2 points"),
    ([rec(0, 1, 0, 4, 3, 61, 0)], "x_metrics: record 0 (op 0) reaches outside the arena"),
    ([OK, rec(0, 1, 0, 65, 3, 20, 0)], "x_metrics: record 1 (op 0) reaches outside the arena"),
    ([OK, rec(1, 4, 20, 30, 0, 1, -1, 62, 2)], "x_metrics: record 1 (op 1) reaches outside the arena"),
    ([OK, rec(2, 70, 0, 0, 0, 3, 0)], "x_metrics: record 1 (op 2) reaches outside the arena"),
    ([OK, rec(3, 4, 0, 4, 8, 1, 4, 64)], "x_metrics: record 1 (op 3) reaches outside the arena"),
    ([OK, rec(3, 4, 0, 62, 8, 4, 0, 0, 1)], "x_metrics: record 1 (op 3) reaches outside the arena"),
    ([OK, rec(4, 2, 0, 40, -2, 20)], "x_metrics: record 1 (op 4) reaches outside the arena"),
    ([OK, rec(4, 2, 0x7FFFFFF0, 0x7FFFFFFF, 0x7FFFFFFF, 0)], "x_metrics: record 1 (op 4) reaches outside the arena"),
    ([OK, rec(5, 1, 0, 8, 1, 8, 16, 24, 1, 25, 60)], "x_metrics: record 1 (op 5) reaches outside the arena"),
    ([OK, rec(6, 2, 0, 3, 40, 20)], "x_metrics: record 1 (op 6) reaches outside the arena"),
    ([OK, rec(7, 1, 0, 1, 4, -1, 4, 8, 12, 16, 20, 64)], "x_metrics: record 1 (op 7) reaches outside the arena"),
    ([OK, rec(7, 2, 0, 2, 4, -1, 4, 8, 12, 16, 20, 24, 28, 1, 56, 60)],
     "x_metrics: record 1 (op 7) reaches outside the arena"),
    ([OK, rec(7, 1, 0, 40, 4, -1, 4, 8, 12, 16, 20, 24)], "x_metrics: record 1 (op 7) reaches outside the arena"),
    ([OK, rec(7, 1, 0, 1, 4, 62, 4, 8, 12, 16, 20, 24)], "x_metrics: record 1 (op 7) reaches outside the arena"),
    ([OK, rec(8, 4, 0, 8, 40, 50, 5, 0, 63)], "x_metrics: record 1 (op 8) reaches outside the arena"),
    ([OK, rec(8, 4, 0, -1, 40, 50, 3)], "x_metrics: record 1 (op 8) reaches outside the arena"),
    ([OK, rec(9, 4, 0, 4, 40, 50, 64)], "x_metrics: record 1 (op 9) reaches outside the arena"),
    ([OK, rec(10, 1, 65, 0)], "x_metrics: record 1 (op 10) reaches outside the arena"),
    ([OK, rec(36, 1, 4, 8, 0, -1, 40, 20)], "x_metrics: record 1 (op 36) reaches outside the arena"),
    ([OK, rec(41, 33, 0, 0)], "x_metrics: record 1 (op 41) reaches outside the arena"),
    ([OK, rec(45, 4, 0, 4, 8, -1, 12, 3, 62)], "x_metrics: record 1 (op 45) reaches outside the arena"),
    ([OK, rec(52, 4, 63, 20, 2, 2, 0)], "x_metrics: record 1 (op 52) reaches outside the arena"),
    ([OK, rec(53, 4, 0, 20, -1)], "x_metrics: record 1 (op 53) reaches outside the arena"),
    ([OK, rec(54, 40, 0, 0, 0)], "x_metrics: record 1 (op 54) reaches outside the arena"),
    ([OK, rec(55, 1, 0, 0, 0, 2, 0, 2, 1, 0, 60, 0)], "x_metrics: record 1 (op 55) reaches outside the arena"),
    ([OK, rec(55, 1, 0, 0, 0, 2, 0, 2, 1, 0, 20, 2, 61)], "x_metrics: record 1 (op 55) reaches outside the arena"),
    ([OK, rec(56, 9, 60, 9, 0)], "x_metrics: record 1 (op 56) reaches outside the arena"),
    ([OK, rec(57, 1, 0, 1, 0, 64)], "x_metrics: record 1 (op 57) reaches outside the arena"),
    ([OK, rec(58, 1, 0, 1, 2, 0, 0, 62)], "x_metrics: record 1 (op 58) reaches outside the arena"),
    ([OK, rec(59, 1, 4, 0, 3, 0, 1, 0, 0, 60)], "x_metrics: record 1 (op 59) reaches outside the arena"),
    ([OK, rec(59, 2, 8, 40, 1, 7)], "x_metrics: record 1 (op 59) reaches outside the arena"),
    ([OK, rec(60, 4, 1, 4, 0, 5, -3, 30, -1)], "x_metrics: record 1 (op 60) reaches outside the arena"),
    ([OK, rec(62, 9, 3, 0, -3, 1, 40)], "x_metrics: record 1 (op 62) reaches outside the arena"),
    ([OK, rec(81, 1, 3, 0, -1, 5, 20, 64, 30)], "x_metrics: record 1 (op 81) reaches outside the arena"),
]


@pytest.mark.parametrize("records,msg", REFUSALS)
def test_refusals_leave_the_arena_untouched(records, msg):
    a = Arena(64).build(0.0)
    a.f[:] = np.arange(64, dtype=np.float32) + 0.5
    before = a.f.copy()
    with pytest.raises(Exception) as e:
        a.run(*records)
    assert str(e.value) == msg
    assert a.f.tobytes() == before.tobytes()


@pytest.mark.parametrize("records", [
    [rec(0, 0, 0, 4, 3, 61, 0)],      # count <= 0 reaches nothing
    [rec(7, 0, 0, 1, 4, -1, 4, 8, 12, 16, 20, 64)],
    [rec(8, 4, 0, 8, 40, 50, 12)],    # an unknown kind leaves everything untouched
    [rec(5, 1, 0, 0, 1, 8, 16, 99, 1, 99, 99)],  # n < 1 writes nothing
    [rec(2, 3, -9, -9, 10, 3, 2)],     # mode 2 reads no codes
])
def test_records_that_reach_nothing_pass(records):
    a = Arena(64).build(0.0)
    a.run(*records)


def test_index_read_from_the_arena_out_of_range():
    # Op 5 whose sorted index holds 9 in a problem of 4 elements.
    a = Arena(64).build(0.0)
    a.f[0:4] = [4, 3, 2, 1]
    a.i[8:12] = [3, 2, 9, 0]
    a.f[20] = 50.0
    with pytest.raises(Exception) as e:
        a.run(rec(5, 1, 0, 4, 1, 8, -1, 20, 1, 21, 30), rec(2, 1, 0, 0, 40, 1, 2))
    assert str(e.value) == "x_metrics: an index read from the arena is out of range"
    assert a.f[40] == 0.0  # later records are skipped


@pytest.mark.parametrize("records,setup", [
    # op 8 kind 2 (log loss) with class code 5 in rows of 3 columns
    ([rec(8, 2, 0, 3, 10, 20, 2)], lambda a: a.i.__setitem__(slice(10, 12), [1, 5])),
    # op 8 kind 0 with a negative class code
    ([rec(8, 2, 0, 3, 10, 20, 0, 1)], lambda a: a.i.__setitem__(slice(10, 12), [-1, 0])),
    # op 9 with a centroid row past the arena
    ([rec(9, 2, 0, 2, 10, 30, 20, 0)], lambda a: a.i.__setitem__(slice(10, 12), [0, 40])),
    # op 1 over a permutation that names row 1000
    ([rec(1, 1, 10, 20, 0, 1, -1, 30, 1)], lambda a: (a.i.__setitem__(slice(10, 12), [0, 2]),
                                                      a.i.__setitem__(slice(20, 22), [0, 1000]))),
    # op 1 whose bucket starts run past the arena
    ([rec(1, 1, 10, 20, 0, 1, -1, 30, 1)], lambda a: a.i.__setitem__(slice(10, 12), [0, 500])),
])
def test_indices_read_back_are_checked_where_used(records, setup):
    a = Arena(64).build(0.0)
    setup(a)
    with pytest.raises(Exception) as e:
        a.run(*records)
    assert str(e.value) == "x_metrics: an index read from the arena is out of range"


def test_expanded_grouped_sums_check_corrupted_bucket_starts():
    # Op 0 groups 40 rows; a following op 2 overwrites the bucket starts with nonsense before
    # the expanded grouped sum reads them.
    a = Arena(256).build(0.0)
    n = 40
    a.i[0:n] = np.arange(n) % 2
    a.f[50:50 + n] = 1.0
    a.i[200:203] = [0, 1, 0]
    a.i[210:213] = [0, 999, 40]
    # bucket starts become [0, 1999, 40]: group 0 claims 1999 rows
    recs = [rec(0, 1, 0, n, 2, 100, 110), rec(2, 3, 200, 210, 100, 1000, 0),
            rec(1, 2, 100, 110, 50, 1, -1, 160, 1)]
    with pytest.raises(Exception) as e:
        a.run(*recs)
    assert str(e.value) == "x_metrics: an index read from the arena is out of range"


def test_scratch_never_reaches_the_caller():
    # A planned sort needs scratch beyond the arena: words past the caller's length stay as
    # they were, and a second run starts from zeroed scratch with the same result.
    n = 100
    buf = np.full(2 * n + 16, 7.0, np.float32)
    buf[:n] = np.random.default_rng(1).standard_normal(n)
    prog = np.stack([rec(4, 1, 0, n, 1, n)])
    sp.x_metrics_run(buf.ctypes.data, 2 * n, prog.ctypes.data, 1)
    first = buf.copy()
    assert (buf[2 * n:] == 7.0).all()
    sp.x_metrics_run(buf.ctypes.data, 2 * n, prog.ctypes.data, 1)
    assert buf.tobytes() == first.tobytes()
    assert (buf.view(np.int32)[n:2 * n] == np.argsort(buf[:n], kind="stable")).all()


@pytest.mark.parametrize("name", sorted(SLOT_STRUCTS))
def test_each_named_slot_struct_is_declared_once_and_fits_a_record(name):
    assert len(slot_struct_headers(SLOT_STRUCTS[name], SLOT_ROOTS)) == 1, SLOT_STRUCTS[name]
    assert 1 <= len(SLOTS[name]) <= 14
    assert len(set(SLOTS[name])) == len(SLOTS[name])
    assert name.split(".")[0] in CODES
    assert (name in KINDS) == ("." in name)


# One region of each op (`length` words), moved one word past the arena through its named
# slot: the checks read the same slot the unit uses, and the record is refused before
# anything runs; one word lower it fits.
REACH = [
    ("group", "perm", 1, dict(rows=1, k=1)),
    ("group_sums", "out", 1, dict(columns=1)),
    ("pair_codes", "out", 1, dict(k=1)),
    ("error_terms", "out", 1, dict()),
    ("argsort", "out", 1, dict(rows=1, stride=1)),
    ("percentile", "cum", 1, dict(rows=1, stride=1, weights=-1)),
    ("colmax", "out", 1, dict(rows=1, stride=1)),
    ("row_terms", "out", 1, dict(cols=1, kind=1)),
    ("centroid_dist", "out", 1, dict(cols=1)),
    ("permutation", "out", 1, dict(n=1)),
    ("curve_points", "counts", 1, dict()),
    ("folds", "sizes", 1, dict(rows=1, k=1, order=-1)),
    ("widen", "in", 1, dict(out=2)),
    ("stratified", "out", 1, dict(ranks=-1)),
    ("curve_fold", "counts", 1, dict()),
    ("indicator", "out", 1, dict(rows=1, k=1)),
    ("repeat", "out", 1, dict(times=1)),
    ("interleave", "in", 1, dict(out=2)),
    ("counts", "out", 1, dict(n=1)),
    ("domain", "flag", 1, dict(n=1)),
    ("prob_rows", "probs", 1, dict(rows=1, k=1)),
    ("cls_epi", "out", 4, dict(k=1, mode=1, metric=1)),
    ("cls_epi", "fbeta", 4, dict(k=1, mode=1, metric=2, average=0, score=2)),
    ("curve_out", "header", 6, dict(rows=1)),
    ("auc_xy", "out", 3, dict(rows=2, block=1)),
    ("contingency", "emi", 2, dict(rows=1, cols=1, stride=1, float_cells=-1, mi=-1)),
    ("apportion", "flag", 1, dict(n=1, lower=-1, seed_offset=-1)),
    ("regression.mean", "out", 2, dict(n=1, divisor=-1)),
    ("regression.value_or_nan", "out", 2, dict(n=1)),
    ("regression.one_minus_ratio", "out", 2, dict(n=1)),
    ("regression.average", "out", 2, dict(n=1)),
    ("regression.sign_scan", "flags", 2, dict(n=1)),
    ("cluster.centroid", "out", 2, dict(k=1, d=1)),
    ("cluster.spread", "out", 2, dict(n=1, d=1, samples=1)),
    ("cluster.calinski", "out", 2, dict(k=1)),
    ("cluster.distance", "out", 2, dict(k=1, d=1)),
    ("cluster.davies", "out", 2, dict(k=1)),
    ("skill.mean", "out", 2, dict()),
    ("skill.ratio", "out", 1, dict(n=1)),
    ("skill.log_loss", "out", 2, dict(mode=1)),
    ("skill.brier", "out", 2, dict(divisor=-1, mode=1)),
    ("skill.discount", "out", 1, dict(n=1)),
    ("skill.row_sum", "flag", 1, dict(n=1, width=1)),
    ("skill.curve_area", "status", 1, dict(n=1, counts=-1)),
    ("skill.sample_mean", "out", 2, dict()),
    ("skill.two_codes", "out", 1, dict(n=1)),
    ("skill.pair_terms", "share_out", 2, dict(n=1, k=2, total=1)),
    ("confusion.per_label", "out", 8, dict(labels=1, mode=1)),
    ("confusion.matthews", "out", 4, dict(n=1, mode=1)),
    ("confusion.accuracy", "out", 11, dict(n=1, mode=1)),
    ("confusion.normalised", "total", 2, dict(k=1, mode=1)),
    ("confusion.kappa", "out", 1, dict(k=1, mode=1, stage=1)),
    ("confusion.likelihood", "out", 6, dict(mode=1)),
    ("confusion.column_total", "out", 2, dict(n=1)),
    ("confusion.block_sums", "out", 4, dict(n=1)),
    ("confusion.pair_fold", "blocks", 8, dict(stride=1, records=2)),
]


@pytest.mark.parametrize("name, slot, length, slots", REACH)
def test_a_named_slot_past_the_arena_is_refused(name, slot, length, slots):
    a = Arena(64).build(0.0)
    before = a.f.copy()
    with pytest.raises(Exception) as e:
        a.run(named(name, 1, **slots, **{slot: 65 - length}))
    assert str(e.value) == f"x_metrics: record 0 (op {CODES[name.split('.')[0]]}) reaches outside the arena"
    assert a.f.tobytes() == before.tobytes()
    a.run(named(name, 1, **slots, **{slot: 64 - length}))
