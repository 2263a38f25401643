"""deruzo_charmodel training step: the gradient against central differences of the float64
loss, the update against numpy AdamW, in-place aliasing, the loss falling over steps, and
bits that do not depend on the worker count or the step-rows switch."""
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_charmodel as m
from charmodel_reference import Model

SCALARS = (1e-2, 0.9, 0.999, 1e-8, 0.01)


def small(chunked, seed=0):
    return Model(B=2, L=5, d=8, H=2, KV=1, hd=4, ff=16, layers=1, vocab=16, chunked=chunked, seed=seed)


def run_step(md, params, m1, v1, ids, scalars=SCALARS, completed=0):
    outs = md.step_buffers()
    loss = md.train_step(m, params, m1, v1, ids, outs, scalars, completed)
    return loss, outs


@pytest.mark.parametrize("chunked", [0, 1], ids=["full_head", "chunked_head"])
def test_gradient_matches_central_differences(chunked):
    md = small(chunked)
    ids = md.ids(1, extra=1)
    zeros = np.zeros(md.n_total, np.float32)
    loss, (grad, _, _, _) = run_step(md, md.params, zeros, zeros.copy(), ids)
    p64 = md.params.astype(np.float64)
    assert abs(loss - md.loss64(p64, ids)) <= 1e-5 * abs(md.loss64(p64, ids))
    h = 1e-5
    fd = np.empty(md.n_total)
    for i in range(md.n_total):
        keep = p64[i]
        p64[i] = keep + h
        up = md.loss64(p64, ids)
        p64[i] = keep - h
        down = md.loss64(p64, ids)
        p64[i] = keep
        fd[i] = (up - down) / (2 * h)
    for k in range(len(md.shapes)):
        a, b = md.offsets[k], md.offsets[k + 1]
        scale = np.abs(fd[a:b]).max()
        assert np.abs(grad[a:b] - fd[a:b]).max() <= 1e-3 * scale, md.shapes[k][0]


def adamw64(p, g, m1, v1, t, lr, b1, b2, eps, wd):
    p, g, m1, v1 = (np.asarray(a, np.float64) for a in (p, g, m1, v1))
    lr, b1, b2, eps, wd = (float(np.float32(x)) for x in (lr, b1, b2, eps, wd))  # the record holds float32
    p = p * (1 - lr * wd)
    m1 = b1 * m1 + (1 - b1) * g
    v1 = b2 * v1 + (1 - b2) * g * g
    denom = np.sqrt(v1) / np.sqrt(1 - b2 ** t) + eps
    return p - lr / (1 - b1 ** t) * m1 / denom, m1, v1


def test_update_is_adamw_of_the_returned_gradient():
    md = small(0)
    ids = md.ids(2, extra=1)
    rng = np.random.default_rng(5)
    m1 = (0.01 * rng.standard_normal(md.n_total)).astype(np.float32)
    v1 = (0.001 * rng.random(md.n_total)).astype(np.float32)
    _, (grad, p_new, m_new, v_new) = run_step(md, md.params, m1, v1, ids, completed=3)
    want_p, want_m, want_v = adamw64(md.params, grad, m1, v1, 4, *SCALARS)
    np.testing.assert_allclose(m_new, want_m, rtol=1e-5, atol=1e-9)
    np.testing.assert_allclose(v_new, want_v, rtol=1e-5, atol=1e-12)
    np.testing.assert_allclose(p_new, want_p, rtol=1e-5, atol=1e-7)


def test_in_place_step_equals_separate_buffers():
    md = small(0)
    ids = md.ids(3, extra=1)
    m1 = np.zeros(md.n_total, np.float32)
    v1 = np.zeros(md.n_total, np.float32)
    loss, (grad, p_new, m_new, v_new) = run_step(md, md.params, m1, v1, ids)
    p, mm, vv = md.params.copy(), m1.copy(), v1.copy()
    g = np.full(md.n_total, 7.5, np.float32)
    loss2 = md.train_step(m, p, mm, vv, ids, [g, p, mm, vv])
    assert loss2 == loss
    for a, b in ((g, grad), (p, p_new), (mm, m_new), (vv, v_new)):
        assert a.tobytes() == b.tobytes()


def test_ten_steps_lower_the_loss():
    md = Model(B=2, L=16, d=16, H=2, KV=1, hd=8, ff=32, layers=2, vocab=32, seed=4)
    text = np.frombuffer(b"abcabcabdabcabcabdabcabcabdabcabcabd", np.uint8) % 32
    ids = np.ascontiguousarray(np.stack([text[:17], text[3:20]]), dtype=np.int32)
    p, mm, vv = md.params.copy(), np.zeros(md.n_total, np.float32), np.zeros(md.n_total, np.float32)
    g = np.zeros(md.n_total, np.float32)
    losses = [md.train_step(m, p, mm, vv, ids, [g, p, mm, vv], (3e-3, 0.9, 0.999, 1e-8, 0.0), s) for s in range(10)]
    assert losses[-1] < 0.8 * losses[0]
    assert all(b < a for a, b in zip(losses, losses[1:]))
    assert md.loss(m, p, ids) < losses[-1]


_CHILD = r"""
import hashlib, sys
sys.path.insert(0, {tests!r})
import numpy as np
import deruzo_charmodel as m
from charmodel_reference import Model
md = Model(B=3, L=24, d=32, H=4, KV=2, hd=8, ff=48, layers=2, vocab=64, chunked={chunked}, seed=8)
ids = md.ids(4, extra=1)
ids[1, -1] = -100 if {chunked} == 0 else ids[1, -1]
rng = np.random.default_rng(2)
m1 = (0.01 * rng.standard_normal(md.n_total)).astype(np.float32)
v1 = (0.001 * rng.random(md.n_total)).astype(np.float32)
outs = md.step_buffers()
loss = md.train_step(m, md.params, m1, v1, ids, outs, completed=2)
print(hashlib.sha256(np.float32(loss).tobytes() + b"".join(o.tobytes() for o in outs)).hexdigest())
"""


def _child(env_extra, code):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DERUZO_CPU_THREADS", "DERUZO_BYTE_LM_HOST_STEP_ROWS", "DERUZO_BYTE_LM_HOST_TOKEN_SPLIT")}
    env.update(env_extra)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True).stdout


@pytest.mark.parametrize("chunked", [0, 1], ids=["full_head", "chunked_head"])
def test_step_bits_do_not_depend_on_workers_or_step_rows(chunked):
    code = _CHILD.format(tests=os.path.dirname(__file__), chunked=chunked)
    envs = [{"DERUZO_CPU_THREADS": "1"}, {"DERUZO_CPU_THREADS": "3"}, {},
            {"DERUZO_BYTE_LM_HOST_STEP_ROWS": "0"}, {"DERUZO_BYTE_LM_HOST_STEP_ROWS": "0", "DERUZO_CPU_THREADS": "3"}]
    assert len({_child(e, code) for e in envs}) == 1


def test_last_step_number_saturates():
    # Both bias corrections are exactly 1 long before the int64 end: the last completed-step
    # count gives the bits of any late step instead of wrapping.
    md = small(0)
    ids = md.ids(6, extra=1)
    zeros = np.zeros(md.n_total, np.float32)
    late = run_step(md, md.params, zeros, zeros.copy(), ids, completed=10 ** 6)
    last = run_step(md, md.params, zeros, zeros.copy(), ids, completed=2 ** 63 - 1)
    assert late[0] == last[0]
    assert all(a.tobytes() == b.tobytes() for a, b in zip(late[1], last[1]))


@pytest.mark.parametrize("slot,name", [(1, "state.m"), (2, "state.v")])
def test_non_finite_moments_are_refused_after_the_gradient(slot, name):
    md = small(0)
    ids = md.ids(7, extra=1)
    bufs = [md.params, np.zeros(md.n_total, np.float32), np.zeros(md.n_total, np.float32)]
    bufs[slot][11] = np.inf
    outs = md.step_buffers()
    with pytest.raises(Exception) as e:
        md.train_step(m, bufs[0], bufs[1], bufs[2], ids, outs)
    assert str(e.value) == f"optimizer: infinity in {name} at flat index 11 REFUSED (row 39)"
    assert all(np.all(o == 7.5) for o in outs)
