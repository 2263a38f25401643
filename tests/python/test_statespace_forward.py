"""deruzo_statespace forward and decode: agreement with float64 numpy forwards of the three
blocks, the carried state (one call equals several calls and decode steps, bit for bit),
open-chunk counts, the fresh Mamba-3 call, pending input states, aliasing, and the bits
under different worker counts."""
import numpy as np
import pytest

from statespace_support import M1, M2, M3, SENTINEL, inputs, ss, within_rows

FAMILIES = {1: M1, 2: M2, 3: M3}


OPEN_ROWS = {"buf_xbc", "buf_dtraw", "buf_qrot", "buf_krot", "buf_v", "buf_dt", "buf_sig", "buf_adt"}


def outputs(blk):
    """Everything a call wrote or carried, as bytes (state buffers and extra outputs); of the
    open-chunk buffers only the rows below buf_len, the others are stale and never read."""
    got = {k: (v[:, :blk.buf_len] if k in OPEN_ROWS else v).tobytes() for k, v in blk.state.items()}
    if blk.family == 2:
        got["h_final"] = blk.h_final.tobytes()
        got["buf_len"] = blk.buf_len
    if blk.family == 3:
        got.update({"out_" + k: v.tobytes() for k, v in blk.outs.items()})
        got["buf_len"] = blk.buf_len
    return got


# ---- against float64 numpy ---------------------------------------------------------------

def compare(blk, L, swap=None):
    x = inputs(blk.B, L, blk.dm, seed=L)
    if swap:
        a, b = swap
        blk.w[a], blk.w[b] = blk.w[b], blk.w[a]
    y = blk.forward(x, L)
    if swap:
        blk.w[a], blk.w[b] = blk.w[b], blk.w[a]
    ref_y, ref_state = blk.numpy(x, L)
    ok = within_rows(y, ref_y.reshape(-1, blk.dm))
    for k, ref in ref_state.items():
        if blk.family == 1:
            ours = blk.state[k]
        elif blk.family == 2:
            ours = blk.state["conv_win"] if k == "conv_win" else blk.h_final
        else:
            ours = blk.outs[k]
        ok = ok and within_rows(ours, ref, width=ref.size // blk.B)
    return ok


@pytest.mark.parametrize("family,dm", [(1, 24), (1, 64), (2, 64), (2, 128), (3, 64), (3, 128)])
@pytest.mark.parametrize("L", [1, 7, 300])
def test_forward_matches_float64_numpy(family, dm, L):
    assert compare(FAMILIES[family](dm, 2), L)


@pytest.mark.parametrize("family,swap", [(1, ("conv_b", "D")), (2, ("A_log", "D")), (3, ("B_norm", "C_norm"))])
def test_a_swapped_slot_fails_the_comparison(family, swap):
    assert not compare(FAMILIES[family](64, 2), 7, swap)


# ---- carried state --------------------------------------------------------------------------

SPLITS = {1: (40, [13, 27], 3), 2: (300, [250, 50], 8), 3: (140, [60, 80], 8)}


@pytest.mark.parametrize("family", [1, 2, 3])
def test_one_forward_equals_two_and_equals_decode_steps(family):
    L, parts, steps = SPLITS[family]
    x = inputs(2, L, 32).reshape(2, L, 32)
    one = FAMILIES[family](32, 2)
    y_one = one.forward(x.reshape(-1, 32).copy(), L).reshape(2, L, 32)
    two = FAMILIES[family](32, 2)
    ys, t = [], 0
    for n in parts:
        ys.append(two.forward(x[:, t:t + n].reshape(-1, 32).copy(), n).reshape(2, n, 32))
        t += n
    assert np.concatenate(ys, axis=1).tobytes() == y_one.tobytes()
    assert outputs(two) == outputs(one)
    dec = FAMILIES[family](32, 2)
    ys = [dec.forward(x[:, :L - steps].reshape(-1, 32).copy(), L - steps).reshape(2, L - steps, 32)]
    for t in range(L - steps, L):
        ys.append(dec.forward(x[:, t].copy(), 1, decode=True).reshape(2, 1, 32))
    assert np.concatenate(ys, axis=1).tobytes() == y_one.tobytes()
    assert outputs(dec) == outputs(one)


@pytest.mark.parametrize("family", [1, 2, 3])
def test_decode_step_equals_forward_of_one(family):
    x = inputs(2, 1, 32)
    a, b = FAMILIES[family](32, 2), FAMILIES[family](32, 2)
    a.forward(inputs(2, 5, 32, seed=4), 5)
    b.forward(inputs(2, 5, 32, seed=4), 5)
    assert a.forward(x, 1).tobytes() == b.forward(x, 1, decode=True).tobytes()
    assert outputs(a) == outputs(b)


@pytest.mark.parametrize("family,start,L,decode,expected", [
    (2, 0, 300, False, 44), (2, 255, 1, True, 0), (2, 10, 1, True, 11), (2, 0, 256, False, 0), (2, 200, 56, False, 0),
    (3, 0, 64, False, 64), (3, 0, 65, False, 1), (3, 64, 1, True, 1), (3, 10, 1, True, 11), (3, 0, 100, False, 36),
    (3, 0, 128, False, 64), (3, 30, 40, False, 6),
])
def test_returned_buf_len(family, start, L, decode, expected):
    blk = FAMILIES[family](32, 1)
    if start:
        blk.forward(inputs(1, start, 32, seed=5), start)
        assert blk.buf_len == start
    blk.forward(inputs(1, L, 32), L, decode=decode)
    assert blk.buf_len == expected


def test_fresh_equals_forward_from_zero_state():
    x = inputs(2, 70, 64)
    a, b = M3(64, 2), M3(64, 2)
    y_fwd = a.forward(x, 70)
    y_fresh = b.fresh(x, 70)
    assert y_fresh.tobytes() == y_fwd.tobytes() and a.buf_len == b.buf_len == 6
    for k in a.outs:
        assert a.outs[k].tobytes() == b.outs[k].tobytes()
    for v in b.state.values():  # the fresh call was given no state: its buffers stay zero
        assert not v.any()


def test_pending_input_states_are_consumed_once():
    rng = np.random.default_rng(8)
    up = M3(32, 1)
    up.forward(inputs(1, 9, 32, seed=1), 9)
    install = {"theta": up.outs["theta"], "h": up.outs["h"], "k": up.outs["k"], "v": up.outs["v"]}

    def run(parts):
        blk = M3(32, 1)
        for k, v in install.items():
            blk.state[k][...] = v
        blk.pending = 1
        x = inputs(1, sum(parts), 32, seed=2)
        ys, t = [], 0
        for n in parts:
            ys.append(blk.forward(x[t:t + n].copy(), n))
            t += n
        return np.concatenate(ys), blk

    y_one, one = run([7])
    y_two, two = run([3, 4])
    assert y_one.tobytes() == y_two.tobytes()
    assert outputs(one) == outputs(two)
    y_plain, _ = (M3(32, 1).forward(inputs(1, 7, 32, seed=2), 7), None)
    assert y_plain.tobytes() != y_one.tobytes()  # the installed states did take part
    assert rng is not None


@pytest.mark.parametrize("family", [1, 2, 3])
def test_output_slot_may_alias_the_input(family):
    x = inputs(2, 9, 32)
    a, b = FAMILIES[family](32, 2), FAMILIES[family](32, 2)
    y = a.forward(x.copy(), 9)
    inplace = x.copy()
    b.forward(inplace, 9, y=inplace)
    assert inplace.tobytes() == y.tobytes()
    assert outputs(a) == outputs(b)


def test_refused_call_after_progress_keeps_state():
    blk = M2(32, 1)
    blk.forward(inputs(1, 20, 32), 20)
    before = outputs(blk)
    blk.state["h"].reshape(-1)[5] = np.nan
    with pytest.raises(Exception, match="state.h at flat index 5"):
        blk.forward(inputs(1, 3, 32), 3)
    blk.state["h"].reshape(-1)[5] = np.frombuffer(before["h"], np.float32)[5]
    assert outputs(blk) == before


# ---- worker counts --------------------------------------------------------------------------

@pytest.mark.parametrize("family,L", [(1, 33), (2, 300), (3, 150)])
def test_bits_do_not_depend_on_worker_count(family, L, monkeypatch):
    seen = []
    for threads in ("1", "3", None):
        if threads is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        blk = FAMILIES[family](64, 2)
        y = blk.forward(inputs(2, L, 64), L)
        y2 = blk.forward(inputs(2, 1, 64, seed=3), 1, decode=True)
        seen.append((y.tobytes(), y2.tobytes(), outputs(blk)))
    assert seen[0] == seen[1] == seen[2]
    assert SENTINEL not in np.frombuffer(seen[0][0], np.float32)
