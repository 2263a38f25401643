"""deruzo_statespace through the module: the function table, probes, argument conversion,
the refusals of the forward, decode and session calls with their exact texts, and that a
refused call leaves every caller buffer as it was."""
import math

import numpy as np
import pytest

from statespace_support import M1, M2, M3, addr, inputs, ss

NAMES = ["mamba_host_numeric_mode", "mamba_host_vendor", "mamba_host_column", "mamba_host_sabotage", "mamba_vendor",
         "mamba_numeric_mode", "mamba1_profile", "mamba1_forward", "mamba1_backward", "mamba1_decode_step",
         "mamba2_forward", "mamba2_decode_step", "mamba2_backward", "mamba3_owned_weights_enabled",
         "mamba3_prefill_session_create", "mamba3_prefill_session_reports_optional", "mamba3_prefill_session_info",
         "mamba3_prefill_session_close", "mamba3_prefill_session_install_weights",
         "mamba3_prefill_session_forward_owned", "mamba3_prefill_session_backward_owned",
         "mamba3_prefill_session_export_weights", "mamba3_forward", "mamba3_forward_fresh", "mamba3_decode_step",
         "mamba3_backward", "mamba3_forward_tape_enabled"]
TYPE_MSG = "No Python type object registered for Dizu type with name: deruzo_statespace.M3OwnedHostSession"
NAN = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"
OVER = ": size product overflows int64"


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def test_table_holds_the_27_functions_in_order_and_no_type():
    public = [n for n in vars(ss) if not n.startswith("__")]
    assert public == NAMES
    for n in NAMES:
        assert getattr(ss, n).__doc__ in (None, "")


@pytest.mark.parametrize("name,value", [
    ("mamba_host_numeric_mode", 1), ("mamba_host_vendor", "cpu"), ("mamba_host_column", "cpu"),
    ("mamba_host_sabotage", False), ("mamba_vendor", "cpu"), ("mamba_numeric_mode", 1), ("mamba1_profile", 1),
    ("mamba3_owned_weights_enabled", False), ("mamba3_prefill_session_reports_optional", False),
    ("mamba3_forward_tape_enabled", False)])
def test_probes(name, value):
    got = getattr(ss, name)()
    assert got == value and type(got) is type(value)
    assert raises(getattr(ss, name), 1) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


@pytest.mark.parametrize("name,args,text", [
    ("mamba1_forward", ([],), "missing 1 required positional argument"),
    ("mamba1_forward", (), "missing 2 required positional arguments"),
    ("mamba2_decode_step", ([], [], 3), "takes 2 positional arguments but 3 were given"),
    ("mamba3_forward_fresh", ([],), "missing 1 required positional argument"),
    ("mamba1_backward", (), "missing 2 required positional arguments"),
    ("mamba3_prefill_session_info", (), "missing 1 required positional argument"),
    ("mamba3_prefill_session_install_weights", (None, None), "missing 1 required positional argument"),
    ("mamba3_prefill_session_create", (1,), "takes 0 positional arguments but 1 were given"),
    ("mamba3_prefill_session_export_weights", (None, None, "x", 4), "takes 3 positional arguments but 4 were given"),
])
def test_arity(name, args, text):
    assert raises(getattr(ss, name), *args) == "TypeError: <dizu function>()" + " " + text


@pytest.mark.parametrize("name,args,text", [
    ("mamba3_prefill_session_create", (), TYPE_MSG),
    ("mamba3_prefill_session_info", (None,), TYPE_MSG),
    ("mamba3_prefill_session_close", (0,), TYPE_MSG),
    ("mamba3_prefill_session_install_weights", (None, None, None), "mamba3 owned host: NN40 arm disabled"),
    ("mamba3_prefill_session_forward_owned", (None, [], []), TYPE_MSG),
    ("mamba3_prefill_session_backward_owned", (None, [], []), TYPE_MSG),
    ("mamba3_prefill_session_export_weights", (None, None, "x"), "invalid literal for int() with base 10: 'x'"),
    ("mamba3_prefill_session_export_weights", (None, None, 3), TYPE_MSG),
    ("mamba1_backward", ([], []), "mamba1 backward: expected 23 addresses and B, L, d_model"),
    ("mamba2_backward", ([], []), "mamba2 backward: expected 21 addresses and 5 scalars"),
    ("mamba3_backward", ([], []), "mamba3 backward: expected 21 addresses and 3 scalars"),
])
def test_session_and_backward_calls_refuse(name, args, text):
    assert raises(getattr(ss, name), *args) == text


# ---- refusals of the block calls ---------------------------------------------------------
# Each case: (family, entry, how the call is spoiled, message). The spoiler gets the address
# list, the parameter list and the block and returns the pair to call with.

def m1(d):
    return M1(32, 1) if d is None else d


def call_args(blk, entry, x, y):
    a = blk.fresh_addrs(x, y) if entry == "mamba3_forward_fresh" else blk.addrs(x, y)
    B, dm = blk.B, blk.dm
    L = x.shape[0] // B
    p = {"mamba1_forward": [B, L, dm], "mamba1_decode_step": [B, dm],
         "mamba2_forward": [B, L, dm, 0, 1e-3, 0.1], "mamba2_decode_step": [B, dm, 0, 1e-3, 0.1],
         "mamba3_forward": [B, L, dm, 0, 0], "mamba3_decode_step": [B, dm, 0, 0],
         "mamba3_forward_fresh": [B, L, dm]}[entry]
    return a, p


def setitem(which, i, v):
    """Item i of the address list (which 0) or of the parameter list (which 1) set to v."""
    def f(a, p, blk):
        pair = [list(a), list(p)]
        pair[which][i] = v
        return pair[0], pair[1]
    return f


def setp(i, v):
    return setitem(1, i, v)


def seta(i, v):
    return setitem(0, i, v)


def poison(key, index, value):
    def f(a, p, blk):
        target = blk.state[key] if key in getattr(blk, "state", {}) else blk.w[key]
        target.reshape(-1)[index] = value
        return a, p
    return f


def both(*fs):
    def f(a, p, blk):
        for g in fs:
            a, p = g(a, p, blk)
        return a, p
    return f


NULL = "deruzo: null float32 buffer address"
CASES = [
    (1, "mamba1_forward", lambda a, p, b: (a[:13], p), "mamba1_forward: addrs must contain 14 addresses, got 13"),
    (1, "mamba1_forward", lambda a, p, b: (a[:13], p[:2]), "mamba1_forward: addrs must contain 14 addresses, got 13"),
    (1, "mamba1_forward", seta(5, 0), "mamba1_forward: null buffer address at slot 5"),
    (1, "mamba1_forward", both(seta(7, 0), seta(3, 0)), "mamba1_forward: null buffer address at slot 3"),
    (1, "mamba1_forward", both(seta(2, "x"), seta(6, 0)), "invalid literal for int() with base 10: 'x'"),
    (1, "mamba1_forward", lambda a, p, b: (a, p[:2]), "mamba1_forward: params must contain 3 values (B, L, d_model), got 2"),
    (1, "mamba1_decode_step", lambda a, p, b: (a, p + [1]),
     "mamba1_decode_step: params must contain 2 values (B, d_model), got 3"),
    (1, "mamba1_forward", setp(2, None), "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
    (1, "mamba1_forward", both(setp(0, 0), seta(13, True)), "mamba1: B and L must be positive"),
    (1, "mamba1_forward", setp(1, -1), "mamba1: B and L must be positive"),
    (1, "mamba1_forward", setp(2, 0), "mamba1: d_model must be positive, got 0"),
    (1, "mamba1_forward", setp(2, -8), "deruzo: negative float32 copy length"),
    (1, "mamba1_forward", setp(1, 2**62), "mamba1_forward" + OVER),
    (1, "mamba1_forward", setp(2, 2**40), "mamba1_forward" + OVER),
    (1, "mamba1_decode_step", setp(0, 2**61), "mamba1_decode_step" + OVER),
    (1, "mamba1_forward", poison("A_log", 4, np.inf), "mamba: infinity in A_log at flat index 4 REFUSED (row 39)"),
    (1, "mamba1_forward", poison("conv_win", 7, np.nan), "mamba: NaN in state.conv_win at flat index 7" + NAN),
    (2, "mamba2_forward", setp(2, 48),
     "Mamba2Dims: d_model must be a multiple of 32 so that nheads = 2*d_model/64 is whole; got 48"),
    (2, "mamba2_forward", setp(3, 256), "mamba2: buf_len must be in [0, 256), got 256; the open-chunk buffer holds at "
     "most CHUNK_SIZE - 1 rows between calls (contract section 5), so the two sides of this boundary disagree about "
     "the state"),
    (2, "mamba2_decode_step", both(setp(0, 0), setp(2, -1)), "mamba2: buf_len must be in [0, 256), got -1; the "
     "open-chunk buffer holds at most CHUNK_SIZE - 1 rows between calls (contract section 5), so the two sides of "
     "this boundary disagree about the state"),
    (2, "mamba2_forward", setp(0, 0), "mamba2: B and L must be positive"),
    (2, "mamba2_forward", setp(2, 0), "mamba2: d_model must be positive, got 0"),
    (2, "mamba2_forward", setp(2, -64), "deruzo: negative float32 copy length"),
    (2, "mamba2_forward", setp(1, 2**61), "mamba2_forward" + OVER),
    (2, "mamba2_decode_step", setp(0, 2**58), "mamba2_decode_step" + OVER),
    (2, "mamba2_forward", setp(2, 2**40), "mamba2_forward" + OVER),
    (2, "mamba2_forward", setp(4, "x"), "must be real number, not str"),
    (2, "mamba2_forward", lambda a, p, b: (a, p[:5]), "mamba2_forward: params must contain 6 values (B, L, d_model, "
     "buf_len, dt_lo, dt_hi), got 5"),
    (2, "mamba2_decode_step", lambda a, p, b: (a, p[:4]), "mamba2_decode_step: params must contain 5 values (B, "
     "d_model, buf_len, dt_lo, dt_hi), got 4"),
    (2, "mamba2_forward", poison("h", 5, np.nan), "mamba: NaN in state.h at flat index 5" + NAN),
    (2, "mamba2_forward", poison("buf_dtraw", -1, -np.inf),
     "mamba: infinity in state.buf_dtraw at flat index 255 REFUSED (row 39)"),
    (2, "mamba2_forward", both(poison("norm_g", 3, np.nan), poison("h", 0, np.nan)),
     "mamba: NaN in norm_gated.weight at flat index 3" + NAN),
    (3, "mamba3_forward", setp(3, 65), "mamba3: buf_len must be in [0, 64] (INCLUSIVE -- the buffer never empties, "
     "DEVIATION 832(i): r in [1, Q] after every call, 0 only before the first token), got 65; the two sides of this "
     "boundary disagree about the state"),
    (3, "mamba3_decode_step", both(setp(0, 0), setp(2, 70)), "mamba3: buf_len must be in [0, 64] (INCLUSIVE -- the "
     "buffer never empties, DEVIATION 832(i): r in [1, Q] after every call, 0 only before the first token), got 70; "
     "the two sides of this boundary disagree about the state"),
    (3, "mamba3_forward", setp(4, 2), "mamba3: pending must be 0 or 1, got 2; the two sides of this boundary disagree "
     "about the state"),
    (3, "mamba3_forward", both(setp(3, 3), setp(4, 1)), "Mamba3State.set_input_states: the state is mid-sequence "
     "(buf_len = 3); Input_States only has upstream meaning on a fresh state"),
    (3, "mamba3_forward", setp(1, 0), "mamba3: B and L must be positive"),
    (3, "mamba3_forward", setp(2, 0), "mamba3: d_model must be positive, got 0"),
    (3, "mamba3_forward", setp(2, 40),
     "Mamba3Dims: d_model must be a multiple of 32 so that nheads = 2*d_model/64 is whole; got 40"),
    (3, "mamba3_forward", setp(0, 2**59), "mamba3_forward" + OVER),
    (3, "mamba3_forward", lambda a, p, b: (a[:24], p[:3]), "mamba3_forward: addrs must contain 25 addresses, got 24"),
    (3, "mamba3_decode_step", lambda a, p, b: (a, p + [0]), "mamba3_decode_step: params must contain 4 values (B, "
     "d_model, buf_len, pending), got 5"),
    (3, "mamba3_forward", both(setp(4, 1), poison("k", 2, np.nan)), "mamba: NaN in input_states.k at flat index 2" + NAN),
    (3, "mamba3_forward", poison("buf_adt", 0, np.inf), "mamba: infinity in state.buf_adt at flat index 0 REFUSED (row 39)"),
    (3, "mamba3_forward_fresh", lambda a, p, b: (a + [1] * 10, p),
     "mamba3_forward_fresh: expected 15 addresses and 3 parameters (B, L, d_model)"),
    (3, "mamba3_forward_fresh", lambda a, p, b: (a, p + [0]),
     "mamba3_forward_fresh: expected 15 addresses and 3 parameters (B, L, d_model)"),
    (3, "mamba3_forward_fresh", both(setp(0, 0), seta(0, 0)), "mamba3_forward_fresh: B and L must be positive"),
    (3, "mamba3_forward_fresh", both(seta(7, 0), seta(3, 0)), NULL),
    (3, "mamba3_forward_fresh", seta(0, 0), NULL),
    (3, "mamba3_forward_fresh", seta(12, 0), NULL),
    (3, "mamba3_forward_fresh", seta(14, 0), NULL),
    (3, "mamba3_forward_fresh", setp(2, 0), "mamba3: d_model must be positive, got 0"),
    (3, "mamba3_forward_fresh", setp(1, 2**62), "mamba3_forward_fresh" + OVER),
]


@pytest.mark.parametrize("family,entry,spoil,text", CASES, ids=[f"{c[1]}-{i}" for i, c in enumerate(CASES)])
def test_block_refusals_leave_every_buffer(family, entry, spoil, text):
    blk = {1: M1, 2: M2, 3: M3}[family](32, 1)
    L = 1 if "decode" in entry else 2
    x = inputs(1, L, 32)
    y = np.full((L, 32), np.float32(-7.25), np.float32)
    a, p = call_args(blk, entry, x, y)
    a, p = spoil(a, p, blk)
    before = [b.copy() for b in blk.state.values()] + [y.copy()]
    before += [v.copy() for v in getattr(blk, "outs", {}).values()]
    if family == 2:
        before.append(blk.h_final.copy())
    assert raises(getattr(ss, entry), a, p) == text
    after = list(blk.state.values()) + [y] + list(getattr(blk, "outs", {}).values())
    if family == 2:
        after.append(blk.h_final)
    for u, v in zip(before, after):
        assert u.tobytes() == v.tobytes()


# ---- what int() accepts -------------------------------------------------------------------

@pytest.mark.parametrize("B", [True, 1.9, "1", np.int64(1)])
def test_integers_read_as_int_reads_them(B):
    ref = M1(32, 1)
    x = inputs(1, 3, 32)
    y_ref = ref.forward(x, 3)
    blk = M1(32, 1)
    y = np.full((3, 32), -7.25, np.float32)
    assert ss.mamba1_forward(blk.addrs(x, y), [B, 3.7, 32]) == 0
    assert y.tobytes() == y_ref.tobytes()


def test_true_is_address_one_and_lowest_zero_slot_wins():
    blk = M2(32, 1)
    x = inputs(1, 2, 32)
    y = np.zeros((2, 32), np.float32)
    a = blk.addrs(x, y)
    a[15] = True
    # B = 0 is refused before any buffer is touched, so address 1 is never read.
    assert raises(ss.mamba2_forward, a, [0, 2, 32, 300, 1e-3, 0.1]).startswith("mamba2: buf_len")
    a[9], a[4] = 0, 0
    assert raises(ss.mamba2_forward, a, [1, 2, 32, 0, 1e-3, 0.1]) == "mamba2_forward: null buffer address at slot 4"


@pytest.mark.parametrize("lo,hi", [(True, 0.1), (1, 2), (np.float64(1e-3), np.float32(0.1))])
def test_dt_bounds_take_the_float_conversion(lo, hi):
    blk = M2(32, 1)
    x = inputs(1, 2, 32)
    y = np.zeros((2, 32), np.float32)
    assert ss.mamba2_forward(blk.addrs(x, y), [1, 2, 32, 0, lo, hi]) == 2
    assert np.isfinite(y).all()


def test_fresh_zero_output_address_is_refused_before_any_write():
    blk = M3(32, 1)
    x = inputs(1, 2, 32)
    y = np.full((2, 32), -7.25, np.float32)
    a = blk.fresh_addrs(x, y)
    a[13] = 0  # output state v: the outputs before it (y, h, k) must stay unwritten
    assert raises(ss.mamba3_forward_fresh, a, [1, 2, 32]) == "deruzo: null float32 buffer address"
    assert (y == np.float32(-7.25)).all()
    assert (blk.outs["h"] == np.float32(-7.25)).all() and (blk.outs["k"] == np.float32(-7.25)).all()


def test_pending_states_are_not_scanned_when_not_pending():
    blk = M3(32, 1)
    blk.state["k"][0, 0, 0] = np.nan
    x = inputs(1, 2, 32)
    blk.forward(x, 2)
    assert blk.buf_len == 2


def test_nan_check_message_for_inputs():
    blk = M1(32, 1)
    x = inputs(1, 2, 32)
    x[1, 3] = math.nan
    y = np.zeros((2, 32), np.float32)
    assert raises(ss.mamba1_forward, blk.addrs(x, y), [1, 2, 32]) == "mamba: NaN in x at flat index 35" + NAN
    assert addr(y)
