"""The typed gathers with their output laid over the codes (or the table) read the codes as
the earlier stores left them: step i reads codes[i] after out[0 .. i - 1] are stored, byte for
byte, a float64 stored over an int64 code read back by its bits. Every placement gives the
bytes of a plain serial loop over the live memory (gather_reference.py) at every worker
count, at a size whose apart call splits into pool tasks; a code that a step would read
outside the table refuses before anything is stored."""
import ctypes
import functools
import os

import numpy as np
import pytest

import deruzo_base as db
import deruzo_treeinfer as ti
from gather_reference import serial_gather
from testutil import refusal, use_worker_count, worker_counts  # noqa: F401 (a fixture)

# name -> (entry, table and output type, code type)
GATHERS = {
    "base gather_f64": (db.gather_f64, np.float64, np.int64),
    "base gather_i64": (db.gather_i64, np.int64, np.int64),
    "base gather_i32": (db.gather_i32, np.int32, np.int32),
    "treeinfer gather_f64": (ti.gather_f64, np.float64, np.int64),
    "treeinfer gather_i64": (ti.gather_i64, np.int64, np.int64),
}
GUARD, ALIGN = 64, 64
# From this many codes the gather splits into pool tasks.
SPLITS = 1 << 17


def range_message(name):
    return f"{name.split()[1]}: code out of range"


# Byte offsets of (codes, output, table) in one block, from (n, item, code item, table bytes);
# a buffer given None lies past the others.
PLACES = {
    "apart": lambda n, it, ci, tb: (0, None, None),
    "exactly over": lambda n, it, ci, tb: (0, 0, None),
    "output one element into the codes": lambda n, it, ci, tb: (0, ci, None),
    # A byte short of one element: step i reads the top bytes of out[i - 1] as its code's low ones.
    "output at an odd byte of the codes": lambda n, it, ci, tb: (0, ci - 1, None),
    "output half-way into the codes": lambda n, it, ci, tb: (0, n // 2 * ci, None),
    "codes one element into the output": lambda n, it, ci, tb: (it, 0, None),
    "codes at an odd byte of the output": lambda n, it, ci, tb: (it // 2 + 1, 0, None),
    "output one element into the table": lambda n, it, ci, tb: (None, it, 0),
}


def layout(place, n, n_table, item, code_item):
    """(codes, output, table) byte offsets and the block's payload bytes."""
    sizes = (n * code_item, n * item, n_table * item)
    offs = list(PLACES[place](n, item, code_item, sizes[2]))
    end = max([o + s for o, s in zip(offs, sizes) if o is not None])
    for k, o in enumerate(offs):
        if o is None:
            offs[k] = -(-end // 8) * 8 + 8
            end = offs[k] + sizes[k]
    return offs, end


def placed_call(name, table, codes, place):
    """Lays the buffers out in one block (the output's old bytes, then the table, then the
    codes over them), calls the gather and returns (the block before, the block after,
    the payload offsets, the refusal or None)."""
    fn, dtype, code_dtype = GATHERS[name]
    item, code_item = np.dtype(dtype).itemsize, np.dtype(code_dtype).itemsize
    n, n_table = codes.size, table.size
    (c_at, o_at, t_at), end = layout(place, n, n_table, item, code_item)
    spare = np.full(GUARD + end + GUARD + ALIGN, 0xA5, np.uint8)
    skip = -(spare.ctypes.data + GUARD) % ALIGN
    block = spare[skip:skip + GUARD + end + GUARD]
    base = block.ctypes.data + GUARD
    block[GUARD + o_at:GUARD + o_at + n * item] = 0xEE
    block[GUARD + t_at:GUARD + t_at + table.nbytes] = table.view(np.uint8)
    block[GUARD + c_at:GUARD + c_at + codes.nbytes] = codes.view(np.uint8)
    before = block.tobytes()
    try:
        assert fn(base + t_at, n_table, base + c_at, n, base + o_at) == 0
        refused = None
    except Exception as exc:  # the refusal is the result
        assert type(exc) is Exception
        refused = str(exc)
    return before, block.tobytes(), (t_at, c_at, o_at), refused


@functools.lru_cache(maxsize=None)
def want(before, at, n, n_table, item, code_item):
    t_at, c_at, o_at = at
    got = serial_gather(before[GUARD:-GUARD], t_at, c_at, o_at, n, n_table, item, code_item)
    return None if got is None else before[:GUARD] + got + before[-GUARD:]


def check_against_the_serial_loop(name, table, codes, place):
    """The block after the call is the serial loop's; a refusal leaves it as it was. Returns
    whether the call refused."""
    _, dtype, code_dtype = GATHERS[name]
    before, after, at, refused = placed_call(name, table, codes, place)
    expected = want(before, at, codes.size, table.size, np.dtype(dtype).itemsize, np.dtype(code_dtype).itemsize)
    if expected is None:
        assert refused == range_message(name)
        assert after == before
    else:
        assert refused is None
        assert after == expected
    return refused is not None


def table_of(name, bits):
    """A table of the entry's type holding these bit patterns (the values themselves for the
    integer tables)."""
    dtype = GATHERS[name][1]
    bits = np.asarray(bits, np.int64)
    return bits.view(np.float64).copy() if dtype is np.float64 else bits.astype(dtype)


def codes_of(name, values):
    return np.asarray(values, GATHERS[name][2])


def random_case(name, n, seed=5):
    """Table entries that are codes of the table themselves (bit patterns of subnormals for
    float64), so that a code read after a store stays in the table."""
    rng = np.random.default_rng(seed)
    n_table = 4096
    return table_of(name, rng.integers(0, n_table, n_table)), codes_of(name, rng.integers(0, n_table, n))


@pytest.mark.parametrize("n", [600, SPLITS])
@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("name", list(GATHERS))
def test_every_placement_gives_the_serial_loop_over_live_memory(name, place, n, worker_counts):
    table, codes = random_case(name, n)
    assert not check_against_the_serial_loop(name, table, codes, place)


@pytest.mark.parametrize("name", list(GATHERS))
def test_the_output_one_code_in_gathers_from_the_codes_it_stored(name, worker_counts):
    table, codes = table_of(name, [2, 0, 1, 3]), codes_of(name, [1, 2, 3, 0, 1, 2])
    before, after, (_, _, o_at), refused = placed_call(name, table, codes, "output one element into the codes")
    assert refused is None
    out = np.frombuffer(after[GUARD + o_at:GUARD + o_at + 6 * table.itemsize], table.dtype)
    assert out.tobytes() == table_of(name, [0, 2, 1, 0, 2, 1]).tobytes()


# (which gathers, table bits, codes, placement): each code as the caller holds it is in the table.
REFUSED = [
    # Step 2 stores -1 where step 3 reads its code.
    ("all", [2, 0, -1, 3], [1, 2, 3, 0, 1, 2], "output one element into the codes"),
    # Step 1's code is the top bytes of out[0] = 0x500 over its low ones: 5.
    ("all", [0x500, 0, 0, 0], [0, 0, 0], "output at an odd byte of the codes"),
    # The float64 2.5 stored over code 1 is read back as its bits, far outside the table.
    ("f64", np.array([0.0, 2.5]).view(np.int64), [1, 0, 0], "output one element into the codes"),
]
REFUSED_CASES = [(name, k) for name in GATHERS for k, (which, *_) in enumerate(REFUSED)
                 if which == "all" or which in name]


@pytest.mark.parametrize("name,case", REFUSED_CASES, ids=[f"{n}-{k}" for n, k in REFUSED_CASES])
def test_a_code_a_step_would_read_outside_the_table_refuses_before_any_store(name, case, worker_counts):
    _, bits, codes, place = REFUSED[case]
    assert check_against_the_serial_loop(name, table_of(name, bits), codes_of(name, codes), place)


@pytest.mark.parametrize("name", list(GATHERS))
def test_a_late_code_outside_the_table_refuses_with_the_output_untouched(name, worker_counts):
    # Half-way in, step n/2 reads out[0] = table[codes[0]] as its code: one past the table.
    table, codes = random_case(name, SPLITS)
    bits = np.arange(table.size, dtype=np.int64)
    bits[int(codes[0])] = table.size
    assert check_against_the_serial_loop(name, table_of(name, bits), codes, "output half-way into the codes")


def test_float64_bits_stored_over_codes_are_read_as_codes(worker_counts):
    # Step 0 stores +0.0 (bits 0) over code 1, which step 1 then reads as code 0.
    for name in ("base gather_f64", "treeinfer gather_f64"):
        table, codes = np.array([0.0, 2.5]), codes_of(name, [0, 1, 1])
        _, after, (_, _, o_at), refused = placed_call(name, table, codes, "output one element into the codes")
        assert refused is None
        assert np.frombuffer(after[GUARD + o_at:GUARD + o_at + 24], np.float64).tolist() == [0.0, 0.0, 0.0]


_RUNTIME = ctypes.CDLL(os.path.join(os.path.dirname(db.__file__), "libderuzo_runtime.so"))
_RUNTIME.deruzo_runtime_pool_tasks.restype = ctypes.c_int64


@pytest.mark.parametrize("name", list(GATHERS))
def test_the_large_size_splits_with_the_buffers_apart(name, monkeypatch):
    use_worker_count(monkeypatch, "3")
    table, codes = random_case(name, SPLITS)
    tasks = _RUNTIME.deruzo_runtime_pool_tasks()
    placed_call(name, table, codes, "apart")
    assert _RUNTIME.deruzo_runtime_pool_tasks() - tasks >= 2
