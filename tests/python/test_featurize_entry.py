"""deruzo_featurize: registration, probes, argument conversion and the program checks of x_prep_run."""
import re

import numpy as np
import pytest

import deruzo_featurize as fz
from featurize_ref import CODES, SLOT_ROOTS, SLOT_STRUCTS, SLOTS, SRC, Program
from testutil import assert_arity_messages, refusal as raises, slot_struct_headers, worker_counts  # noqa: F401 (fixture)

ARITY = {
    "x_prep_host_numeric_mode": 0, "x_prep_host_vendor": 0, "x_prep_host_column": 0,
    "x_prep_host_sabotage": 0, "x_prep_run": 4, "x_prep_ii_rows": 3, "x_prep_ii_gather": 6,
    "x_prep_ii_scatter": 5, "x_prep_ii_conv": 3, "x_prep_numeric_mode": 0, "x_prep_vendor": 0,
    "x_prep_strat_folds": 4, "x_prep_kfold_folds": 3, "x_prep_py2dizu": 0, "x_prep_label_present": 0,
    "x_prep_idn_int": 0, "x_prep_idn_fam": 0, "x_prep_classical_shared": 0, "x_prep_c08_routes": 0,
    "x_prep_idn_fam2": 0,
}

PROBES = [
    ("x_prep_host_numeric_mode", 1), ("x_prep_host_vendor", "cpu"), ("x_prep_host_column", "cpu"),
    ("x_prep_host_sabotage", False), ("x_prep_numeric_mode", 1), ("x_prep_vendor", "cpu"),
    ("x_prep_py2dizu", 1), ("x_prep_label_present", 1), ("x_prep_idn_int", 3), ("x_prep_idn_fam", 31),
    ("x_prep_classical_shared", 0), ("x_prep_c08_routes", 0), ("x_prep_idn_fam2", 134217823),
]


def test_registers_the_twenty_names_in_order():
    names = [n for n in vars(fz) if n.startswith("x_prep_")]
    assert names == list(ARITY)


@pytest.mark.parametrize("name", list(ARITY))
def test_arity_messages(name):
    assert_arity_messages(getattr(fz, name), ARITY[name])


@pytest.mark.parametrize("name,value", PROBES)
def test_probes(name, value):
    for _ in range(2):
        got = getattr(fz, name)()
        assert got == value and type(got) is type(value)


def zero_program(n_records, n=4):
    """n_records records of op 157 zeroing arena[0:n]."""
    p = Program()
    for _ in range(n_records):
        p.op(157, n, 0)
    return p.array()


def run(arena, prog, n_ops, arena_len=None):
    return fz.x_prep_run(arena.ctypes.data, arena.size if arena_len is None else arena_len, prog.ctypes.data, n_ops)


@pytest.mark.parametrize("case", ["arena0", "len-1", "prog0", "ops-1", "ops-huge", "ops-max"])
def test_invalid_program_buffers_touch_nothing(case):
    arena = np.arange(1, 9, dtype=np.float32)
    prog = zero_program(1)
    a, ln, p, k = arena.ctypes.data, 8, prog.ctypes.data, 1
    if case == "arena0":
        a = 0
    elif case == "len-1":
        ln = -1
    elif case == "prog0":
        p = 0
    elif case == "ops-1":
        k = -1
    elif case == "ops-huge":
        k = 2 ** 59 + 1  # 64 bytes per record overflow int64
    else:
        k = 2 ** 63 - 1
    assert raises(fz.x_prep_run, a, ln, p, k) == "x_prep: invalid program buffers"
    assert (arena == np.arange(1, 9, dtype=np.float32)).all()


def test_conversions_and_empty_program():
    arena = np.ones(8, np.float32)
    prog = zero_program(3, n=1)
    assert run(arena, prog, 0, arena_len=0) == 0
    assert (arena == 1).all()
    # True is one record, 2.9 two; each record zeroes its own slot via the record's p0.
    prog[:, 2] = [0, 1, 2]
    assert fz.x_prep_run(arena.ctypes.data, 8, prog.ctypes.data, True) == 1
    assert arena[:3].tolist() == [0, 1, 1]
    assert fz.x_prep_run(arena.ctypes.data, 8.7, prog.ctypes.data, 2.9) == 2
    assert arena[:3].tolist() == [0, 0, 1]
    assert "invalid program buffers" not in raises(fz.x_prep_run, arena.ctypes.data, 8, prog.ctypes.data, "x")


@pytest.mark.parametrize("code", [-3, 177, 199, 214, 229, 271, -2**31, 2**31 - 1])
def test_unknown_op_after_valid_records_leaves_the_arena(code):
    arena = np.arange(1, 9, dtype=np.float32)
    prog = zero_program(3)
    prog[2, 0] = code
    assert raises(run, arena, prog, 3) == f"x_prep: unknown op {code}"
    assert (arena == np.arange(1, 9, dtype=np.float32)).all()


@pytest.mark.parametrize("code", list(range(142, 157)) + [161, 237])
@pytest.mark.parametrize("n", [-5, 0, 1, 7, 5000])
def test_codes_without_body_leave_the_arena(code, n, worker_counts):
    arena = np.arange(1, 65, dtype=np.float32)
    prog = Program().op(code, n, *range(14)).array()
    assert run(arena, prog, 1) == 1
    assert (arena == np.arange(1, 65, dtype=np.float32)).all()


@pytest.mark.parametrize("n", [0, -5])
def test_generic_op_with_no_items_changes_nothing(n):
    arena = np.ones(16, np.float32)
    assert run(arena, Program().op(157, n, 0).array(), 1) == 1
    assert (arena == 1).all()


def test_records_see_earlier_records_in_parallel_chunks(worker_counts):
    # 157 zeroes 4096 slots, 235 then copies them (clamped) elsewhere, 141 places them back.
    n = 4096
    arena = np.full(3 * n, 7.0, np.float32)
    p = Program().op(157, n, 0).op(235, n, 0, n).op(141, n, n, 1, 2 * n, 1, 0)
    assert p.run(arena) == 3
    assert (arena == 0).all()


def test_arena_over_the_program_runs_the_records_as_checked(worker_counts):
    """The arena is the program's own memory: record 0 clamps cell 20 (record 1's p2, the bits
    of 2.5) into cell 16, record 1's op code. Record 1 still runs as the zero fill it was
    checked as (of no items); the code it would read afterwards names no op."""
    words = Program().op(235, 1, 20, 16).op(157, 0, 0, 0, np.float32(2.5).view(np.int32)).array().reshape(-1)
    arena = words.view(np.float32)
    assert fz.x_prep_run(arena.ctypes.data, arena.size, words.ctypes.data, 2) == 2
    want = Program().op(235, 1, 20, 16).op(157, 0, 0, 0, np.float32(2.5).view(np.int32)).array().reshape(-1)
    want[16] = want[20]
    assert words.tolist() == want.tolist()


def test_every_op_with_a_body_names_its_slots():
    table = (SRC / "host" / "op_table.hpp").read_text()
    reserved = set(re.findall(r'row<NoOp>\(\d+, "(\w+)"\)', table))
    assert reserved and not reserved & set(SLOT_STRUCTS)
    assert sorted(set(CODES) - reserved - set(SLOT_STRUCTS)) == []


@pytest.mark.parametrize("name", sorted(SLOT_STRUCTS))
def test_each_named_slot_struct_is_declared_once_and_fits_a_record(name):
    struct = SLOT_STRUCTS[name]
    assert len(slot_struct_headers(struct, SLOT_ROOTS)) == 1, struct
    assert 1 <= len(SLOTS[name]) <= 14
    assert len(set(SLOTS[name])) == len(SLOTS[name])
    assert name in CODES


@pytest.mark.parametrize("name, k", [("mi_cc", 0), ("mi_cc", 33), ("mi_cd", -1), ("mi_dc", 64)])
def test_a_neighbour_count_out_of_range_is_refused_through_its_named_slot(name, k):
    arena = np.arange(1, 9, dtype=np.float32)
    prog = Program().op(157, 0).named(name, 4, rows=2, cols=1, k=k).array()
    code = CODES[name]
    assert raises(run, arena, prog, 2) == f"x_prep: op {code} needs a neighbour count in [1, 32], got {k}"
    assert (arena == np.arange(1, 9, dtype=np.float32)).all()


@pytest.mark.parametrize("degree", [-1, 8])
def test_a_spline_degree_out_of_range_is_refused_through_its_named_slot(degree):
    arena = np.zeros(8, np.float32)
    prog = Program().named("spline_apply", 1, cols=1, degree=degree).array()
    assert raises(run, arena, prog, 1) == f"x_prep: op 50 needs a spline degree in [0, 7], got {degree}"
