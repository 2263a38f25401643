"""deruzo_attention backward: the stateless call's refusals, gradients against central finite
differences of a float64 numpy block, sessions and tickets, taped against stateless bits,
worker counts and stage timing."""
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_attention as m
from attention_reference import Block, reference_block

GRADS = ["x", "input_layernorm.weight", "post_attention_layernorm.weight", "q_proj.weight", "k_proj.weight",
         "v_proj.weight", "o_proj.weight", "gate_proj.weight", "up_proj.weight", "down_proj.weight"]
REQUIRED = GRADS[1:]


class Problem:
    """A default block, its input, an output gradient and the ten gradient buffers."""

    def __init__(self, B=2, L=5, d=16, H=4, Hkv=2, hd=4, inter=24, seed=0):
        self.blk = Block(d=d, H=H, Hkv=Hkv, hd=hd, inter=inter, seed=seed)
        rng = np.random.default_rng(seed + 100)
        self.B, self.L = B, L
        self.x = rng.standard_normal((B, L, d)).astype(np.float32)
        self.d_out = rng.standard_normal((B, L, d)).astype(np.float32)
        self.out = np.full((B, L, d), 7.0, np.float32)
        self.reset()

    def reset(self):
        self.grads = [np.full(self.x.shape if n == "x" else self.blk.w[n].shape, 7.0, np.float32) for n in GRADS]

    def weights(self):
        return [self.blk.w[n].ctypes.data for n in REQUIRED]

    def backward_args(self, window):
        b = self.blk
        addrs = [self.x.ctypes.data] + self.weights() + [self.d_out.ctypes.data] + [g.ctypes.data for g in self.grads]
        return addrs, [self.B, self.L, b.d, b.H, b.Hkv, b.hd, b.inter, window]

    def backward(self, window):
        return m.transformer_backward(*self.backward_args(window))

    def tape_args(self, window, budget=1 << 40, cost=0):
        b = self.blk
        return ([self.x.ctypes.data] + self.weights() + [self.out.ctypes.data],
                [self.B, self.L, b.d, b.H, b.Hkv, b.hd, b.inter, window, budget, cost])

    def tape_backward_addrs(self):
        return [self.d_out.ctypes.data] + [g.ctypes.data for g in self.grads]

    def snapshot(self):
        return b"".join(g.tobytes() for g in self.grads)


# ---- the stateless call's refusals ---------------------------------------------------------

def test_backward_refusals_leave_outputs_untouched():
    p = Problem()
    a, prm = p.backward_args(0)
    cases = [
        (a[:20], prm, "transformer backward: addrs must contain 21 addresses, got 20"),
        (a[:20], prm[:7], "transformer backward: addrs must contain 21 addresses, got 20"),
        (a[:5] + [0] + a[6:], prm, "transformer backward: null buffer address at slot 5"),
        (a, prm[:7], "transformer backward: expected 21 addresses and 8 scalars (B, L, d_model, n_heads, n_kv_heads, "
                     "head_dim, intermediate, window)"),
        (a, prm + [0], "transformer backward: expected 21 addresses and 8 scalars (B, L, d_model, n_heads, "
                       "n_kv_heads, head_dim, intermediate, window)"),
        (a, [0, 5, 16, -3, 2, 4, 24, 0], "transformer backward: B, L and d_model must be positive"),
        (a, [2, 0, 16, 4, 2, 4, 24, 0], "transformer backward: B, L and d_model must be positive"),
        (a, [2, 5, 0, 4, 2, 4, 24, 0], "transformer backward: B, L and d_model must be positive"),
        (a, [2, 5, 16, 4, 2, 4, 24, -1], "transformer backward: window must be >= 0"),
        # The window is checked after the copies: a size the copies refuse comes first.
        (a, [2, 5, 16, -4, 2, 4, 24, -1], "transformer backward: size product overflows int64"),
        (a, [2, 5, 16, 4, 2, 2, 24, 0], "transformer: d_model 16 != n_heads * head_dim = 8 REFUSED (contract "
                                       "section 3)"),
        (a, [2, 5, 16, 2 ** 59, 2, 4, 24, 0], "transformer backward: size product overflows int64"),
        (a, [2 ** 62, 5, 16, 4, 2, 4, 24, 0], "transformer backward: size product overflows int64"),
    ]
    before = p.snapshot()
    for addrs, params, message in cases:
        with pytest.raises(Exception) as e:
            m.transformer_backward(addrs, params)
        assert str(e.value) == message
        assert p.snapshot() == before


def test_backward_rotary_and_value_refusals():
    p = Problem(B=1, L=8193, d=8, H=2, Hkv=1, hd=4, inter=4)
    with pytest.raises(Exception, match=r"^transformer: rope table of 8193 positions exceeds the model's declared "
                                        r"max_positions 8192 REFUSED \(DEVIATION 2933\)$"):
        p.backward(0)
    p = Problem()
    p.d_out[1, 2, 3] = np.inf
    with pytest.raises(Exception, match=r"^transformer: infinity in d_residual2 at flat index 115 REFUSED \(row 39\)$"):
        p.backward(0)
    p = Problem()
    p.x[0, 0, 1] = np.nan
    with pytest.raises(Exception, match=r"^transformer: NaN in x at flat index 1 REFUSED"):
        p.backward(0)


# ---- gradients against finite differences -------------------------------------------------

def _loss(p, window, name=None, flat=None, delta=0.0):
    w = {k: v.astype(np.float64) for k, v in p.blk.w.items()}
    x = p.x.astype(np.float64)
    if name == "x":
        x = x.copy()
        x.reshape(-1)[flat] += delta
    elif name is not None:
        w[name] = w[name].copy()
        w[name].reshape(-1)[flat] += delta
    shadow = Block(d=p.blk.d, H=p.blk.H, Hkv=p.blk.Hkv, hd=p.blk.hd, inter=p.blk.inter, weights=w)
    return float((reference_block(shadow, x, window) * p.d_out.astype(np.float64)).sum())


@pytest.mark.parametrize("window", [0, 1, 2])
def test_gradients_match_central_differences(window):
    p = Problem(seed=window)
    assert p.backward(window) == 0
    rng = np.random.default_rng(window)
    h = 1e-5
    for name, grad in zip(GRADS, p.grads):
        g = grad.astype(np.float64).reshape(-1)
        scale = np.abs(g).max()
        picks = set(rng.choice(g.size, size=min(g.size, 12), replace=False).tolist()) | {int(np.abs(g).argmax())}
        for i in sorted(picks):
            num = (_loss(p, window, name, i, h) - _loss(p, window, name, i, -h)) / (2 * h)
            assert abs(num - g[i]) <= 1e-4 * scale, (name, i, num, g[i])


# ---- sessions and tickets ------------------------------------------------------------------

def _forward(s, p, window=0, budget=1 << 40, cost=0):
    return m.transformer_session_forward_tape(s, *p.tape_args(window, budget, cost))


def _backward(s, p, ticket):
    return m.transformer_session_backward_tape(s, p.tape_backward_addrs(), ticket)


def _raises(fn, message):
    with pytest.raises(Exception) as e:
        fn()
    assert str(e.value) == message, str(e.value)


STALE = "transformer tape: stale, foreign or already consumed ticket"


def test_session_type_and_repr():
    with pytest.raises(TypeError):
        m._TransformerSession()
    assert m._TransformerSession.__name__ == "_TransformerSession"
    assert repr(m.transformer_session_create()) == "HostTransformerSession"
    with pytest.raises(Exception, match="^TypeError: transformer_session_close\\(\\): expected Dizu "
                                        "'deruzo_attention.HostTransformerSession' type value, got 'int'$"):
        m.transformer_session_close(3)


def test_session_ticket_lifecycle():
    p = Problem()
    s = m.transformer_session_create()
    t = _forward(s, p)
    assert t[1:] == [2, 1] and isinstance(t[0], int)
    assert _backward(s, p, t[:2]) == 0
    _raises(lambda: _backward(s, p, t[:2]), STALE)
    # A second forward makes the first ticket stale, also when the second one fails.
    t1 = _forward(s, p)
    t2 = _forward(s, p)
    assert t2[1] == t1[1] + 1
    _raises(lambda: _backward(s, p, t1[:2]), STALE)
    p.x[0, 0, 0] = np.nan
    with pytest.raises(Exception, match="^transformer: NaN in x at flat index 0"):
        _forward(s, p)
    _raises(lambda: _backward(s, p, t2[:2]), STALE)
    p.x[0, 0, 0] = 0.5
    # The failed call dropped the tape twice: at its start and at its failure.
    t3 = _forward(s, p)
    assert t3[1] == t2[1] + 3
    # Discard: an old epoch keeps the tape, the current one drops it.
    assert m.transformer_session_discard_tape(s, [t3[0], t3[1] - 1]) == 0
    assert _backward(s, p, t3[:2]) == 0
    t4 = _forward(s, p)
    assert m.transformer_session_discard_tape(s, t4[:2]) == 0
    _raises(lambda: _backward(s, p, t4[:2]), STALE)
    # Invalidate.
    t5 = _forward(s, p)
    assert m.transformer_session_invalidate_tape(s) == 0
    _raises(lambda: _backward(s, p, t5[:2]), STALE)
    # Ticket forms.
    t6 = _forward(s, p)
    _raises(lambda: _backward(s, p, t6), "transformer tape: owner and generation required")
    _raises(lambda: m.transformer_session_discard_tape(s, t6), "transformer tape: owner and epoch required")
    # A zero address keeps the tape; a non-finite d_out consumes it.
    addrs = p.tape_backward_addrs()
    addrs[4] = 0
    _raises(lambda: m.transformer_session_backward_tape(s, addrs, t6[:2]),
            "transformer tape backward: null buffer address at slot 4")
    p.d_out[0, 0, 0] = np.inf
    _raises(lambda: _backward(s, p, t6[:2]), "transformer: infinity in d_residual2 at flat index 0 REFUSED (row 39)")
    p.d_out[0, 0, 0] = 1.0
    _raises(lambda: _backward(s, p, t6[:2]), STALE)


def test_session_foreign_closed_and_params():
    p = Problem()
    s1, s2 = m.transformer_session_create(), m.transformer_session_create()
    t1 = _forward(s1, p)
    _forward(s2, p)
    _raises(lambda: _backward(s2, p, t1[:2]), STALE)
    _raises(lambda: m.transformer_session_discard_tape(s2, t1[:2]), "transformer tape: foreign session")
    a, prm = p.tape_args(0)
    for bad in (prm[:9], prm + [0]):
        _raises(lambda: m.transformer_session_forward_tape(s1, a[:3], bad),
                "transformer tape: IDENTICAL and ten scalars required")
    for i in (0, 1, 7, 8, 9):
        bad = list(prm)
        bad[i] = -1 if i >= 7 else 0
        _raises(lambda: m.transformer_session_forward_tape(s1, a, bad),
                "transformer tape: invalid shape/window/activation budget/cost")
    _raises(lambda: m.transformer_session_forward_tape(s1, a[:10], prm),
            "transformer tape: addrs must contain 11 addresses, got 10")
    assert _backward(s1, p, t1[:2]) == 0      # the failed calls above left the tape alone
    t = _forward(s1, p)
    assert m.transformer_session_close(s1) == 0
    for fn in (lambda: _forward(s1, p), lambda: _backward(s1, p, t[:2]),
               lambda: m.transformer_session_invalidate_tape(s1)):
        _raises(fn, "transformer tape: session is busy or closed")
    assert m.transformer_session_discard_tape(s1, t[:2]) == 0
    assert m.transformer_session_close(s1) == 0


def test_owners_never_repeat_and_dead_tickets_stay_dead():
    p = Problem(B=1, L=3)
    owners = set()
    for _ in range(50):
        s = m.transformer_session_create()
        owners.add(_forward(s, p)[0])
        del s
        gc.collect()
    assert len(owners) == 50
    old = m.transformer_session_create()
    dead = _forward(old, p)
    del old
    gc.collect()
    for _ in range(5):
        s = m.transformer_session_create()
        t = _forward(s, p)
        assert t[1] == dead[1]          # same generation, different owner
        _raises(lambda: _backward(s, p, dead[:2]), STALE)
        assert _backward(s, p, t[:2]) == 0


# ---- taped gradients against the stateless call ---------------------------------------------

def _stage_bytes(B, L, d, H, K, hd, inter):
    M, S = B * L, L
    per = (7 * M * d + 2 * M + 3 * M * H * hd + 3 * M * K * hd + hd // 2 + 2 * L * (hd // 2) + 2 * B * K * S * hd
           + 4 * B * H * L * S + 2 * B * H * L + 4 * M * inter)
    return 4 * per


@pytest.mark.parametrize("window", [0, 2])
def test_taped_gradients_equal_the_stateless_call(window):
    p = Problem(seed=4)
    p.backward(window)
    stateless = p.snapshot()
    for budget in (1 << 40, 0):
        p.reset()
        s = m.transformer_session_create()
        t = _forward(s, p, window, budget)
        assert t[2] == (1 if budget else 0)
        assert _backward(s, p, t[:2]) == 0
        assert p.snapshot() == stateless


def test_a_window_past_every_position_is_full_causal():
    p = Problem(B=2, L=3)
    p.backward(0)
    full = p.snapshot()
    for window in (3, 4, 2 ** 63 - 1):
        p.reset()
        assert p.backward(window) == 0
        assert p.snapshot() == full
        p.reset()
        s = m.transformer_session_create()
        assert _backward(s, p, _forward(s, p, window, budget=0)[:2]) == 0
        assert p.snapshot() == full


def test_kept_flag_follows_budget_and_cost():
    p = Problem(B=1, L=4, d=8, H=2, Hkv=1, hd=4, inter=16)
    bytes_ = _stage_bytes(1, 4, 8, 2, 1, 4, 16)
    s = m.transformer_session_create()
    assert _forward(s, p, budget=bytes_)[2] == 1
    assert _forward(s, p, budget=bytes_ - 1)[2] == 0
    per_byte = 5120 // bytes_
    assert _forward(s, p, budget=bytes_, cost=per_byte)[2] == (1 if per_byte >= 1 else 0)
    assert _forward(s, p, budget=bytes_, cost=per_byte + 1)[2] == 0


# ---- worker counts and timing ----------------------------------------------------------------

_CHILD = r"""
import sys, hashlib, numpy as np
sys.path.insert(0, {tests!r})
import deruzo_attention as m
from test_attention_backward import Problem
out = []
for window in (0, 7):
    p = Problem(B=2, L=96, d=128, H=4, Hkv=1, hd=32, inter=384, seed=3)
    p.backward(window)
    out.append(p.snapshot())
    s = m.transformer_session_create()
    p.reset()
    t = m.transformer_session_forward_tape(s, *p.tape_args(window, 0))
    m.transformer_session_backward_tape(s, p.tape_backward_addrs(), t[:2])
    out.append(p.snapshot())
print(hashlib.sha256(b"".join(out)).hexdigest())
"""


def _child(env_extra, code):
    env = {k: v for k, v in os.environ.items() if k not in ("DERUZO_CPU_THREADS", "DERUZO_HOST_BLOCK_TIMING")}
    env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


def test_backward_bits_do_not_depend_on_worker_count():
    code = _CHILD.format(tests=os.path.dirname(__file__))
    assert len({_child({"DERUZO_CPU_THREADS": "1"}, code), _child({"DERUZO_CPU_THREADS": "3"}, code),
                _child({}, code)}) == 1


def test_backward_timing_lines():
    code = ("import sys; sys.path.insert(0, %r)\nfrom test_attention_backward import Problem\nProblem().backward(0)\n"
            % os.path.dirname(__file__))
    lines = _child({"DERUZO_HOST_BLOCK_TIMING": "1"}, code).splitlines()
    labels = [ln.rsplit(" ", 2)[0][len("timing hblk."):] for ln in lines]
    fwd = ["fwd.norm1", "fwd.qkv_proj", "fwd.rope", "fwd.kv_gather", "fwd.attention", "fwd.o_proj",
           "fwd.residual1_norm2", "fwd.gate_up_proj", "fwd.silu", "fwd.down_proj_residual2"]
    bwd = ["bwd.down_proj_gate_elements", "bwd.silu", "bwd.gate_up_proj", "bwd.norm2", "bwd.o_proj",
           "bwd.dctx_v_products", "bwd.softmax", "bwd.scale", "bwd.attention_chains", "bwd.kv_gather_rope",
           "bwd.qkv_proj", "bwd.norm1", "bwd.d_x"]
    assert labels == fwd + bwd
