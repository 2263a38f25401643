"""deruzo_charmodel entry: registration, probes, profile strings, shape conversion, the array
utilities, and the refusals of the four model calls with their exact texts; a refused call
leaves every output untouched."""
import numpy as np
import pytest

import deruzo_charmodel as m
from charmodel_reference import Model

NAMES = ["byte_lm_host_arithmetic_suffix", "byte_lm_host_numeric_mode", "byte_lm_host_vendor", "byte_lm_host_column",
         "byte_lm_host_sabotage", "byte_lm_host_profile", "byte_lm_host_logits", "byte_lm_host_next",
         "byte_lm_host_loss", "byte_lm_host_train_step", "all_finite_f32", "all_finite_f64", "cast_f64_to_f32"]

NULL_F32 = "deruzo: null float32 buffer address"
NULL_I32 = "deruzo: null int32 buffer address"
BOOLS = "byte LM host: integers expected, not booleans"
THREADS = "byte LM host: threads must be in [0, 1024] (0: one per physical core)"
DIMS = "byte LM host: batch in [1, 2^20] and length in [1, configured length]"
SHAPE_LEN = "byte LM host: expected 7, 9 or 10 shape integers (B,L,DM,H,KV,HD,FF[,layers,vocab[,chunked_head_v2]])"
MEAN_ZERO = ("ce: MEAN over zero unignored rows REFUSED. Torch returns NaN here and a NaN payload is vendor-shaped"
             " (row 39: 0x7fc00000 Apple, 0x7fffffff NVIDIA, 0xffc00000 AMD). Contract section 11.")
NAN_TAIL = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"


def refused(text, fn, *args, **kw):
    with pytest.raises(Exception) as e:
        fn(*args, **kw)
    assert type(e.value) is Exception and str(e.value) == text


def test_registration_order_and_probes():
    assert [n for n in m.__dict__ if not n.startswith("_")][-13:] == NAMES
    assert m.byte_lm_host_arithmetic_suffix() == ""
    assert m.byte_lm_host_numeric_mode() == 1
    assert m.byte_lm_host_vendor() == "cpu" and m.byte_lm_host_column() == "cpu"
    assert m.byte_lm_host_sabotage() is False
    with pytest.raises(Exception):
        m.byte_lm_host_vendor(1)


BASE = [2, 32, 32, 4, 2, 8, 64]
PINNED = "deruzo.byte-lm.b2-l32-d32-h4-kv2-ff64-v256-blocks2.fp32.v1"


@pytest.mark.parametrize("shape,name", [
    (BASE, PINNED), (BASE + [2, 256], PINNED), (BASE + [2, 256, 0], PINNED), (tuple(BASE), PINNED),
    (np.array(BASE), PINNED),
    ([4] + BASE[1:], "deruzo.byte-lm.b4-l32-d32-h4-kv2-hd8-ff64-v256-blocks2.fp32.v2"),
    (BASE + [4, 256], "deruzo.byte-lm.b2-l32-d32-h4-kv2-hd8-ff64-v256-blocks4.fp32.v3"),
    (BASE + [2, 100], "deruzo.byte-lm.b2-l32-d32-h4-kv2-hd8-ff64-v100-blocks2.fp32.v3"),
    (BASE + [2, 256, 1], "deruzo.byte-lm.b2-l32-d32-h4-kv2-hd8-ff64-v256-blocks2.fp32.v2-lmhead-chunk256-v2"),
])
def test_profile(shape, name):
    assert m.byte_lm_host_profile(shape) == name


@pytest.mark.parametrize("shape,text", [
    (BASE + [2], SHAPE_LEN),
    (BASE[:6], SHAPE_LEN),
    ([2, 32, 32, 4, 2, True, 64], BOOLS),
    (BASE + [2, 256, True], BOOLS),
    (BASE + [2, 256, 2], "byte LM host: chunked head selector must be 0 or 1"),
    (BASE + [2, 256, -1], "byte LM host: chunked head selector must be 0 or 1"),
    ([2, 32, 28, 4, 2, 7, 64], "byte LM: head_dim must be even"),
    ([2, 32, 32, 4, 0, 8, 64], "byte LM: shape fields must be in [1,1048576]"),
    (BASE + [2, 1, 1], "byte LM: chunked head v2 requires vocabulary size >= 2"),
    ([1, 8193, 32, 4, 2, 8, 64], "byte LM: length 8193 exceeds the absolute-position ceiling 8192 (DEVIATION 812: "
     "the Cody-Waite domain of _cephes_sincosf_core, shared by portable_sinf and portable_cosf)"),
])
def test_shape_refusals(shape, text):
    refused(text, m.byte_lm_host_profile, shape)


def test_shape_item_conversion_errors_are_the_interpreters():
    with pytest.raises(Exception, match="integer"):
        m.byte_lm_host_profile([2, 32, 32.0, 4, 2, 8, 64])


def test_array_utilities_are_registered():
    a = np.array([1.0, -0.0, np.float32(1e-45), 3.0], np.float32)
    assert m.all_finite_f32(a.ctypes.data, 4) == 1
    a[3] = np.float32(-np.inf)
    assert m.all_finite_f32(a.ctypes.data, 4) == 0
    assert m.all_finite_f32(a.ctypes.data, 0) == 1
    refused(NULL_F32, m.all_finite_f32, 0, 0)
    d = np.array([1.0, np.nan], np.float64)
    assert m.all_finite_f64(d.ctypes.data, 2) == 0
    assert m.cast_f64_to_f32(0, 0, 0) == 0
    src = np.array([1e300, 1 + 2.0 ** -24], np.float64)
    dst = np.zeros(2, np.float32)
    assert m.cast_f64_to_f32(src.ctypes.data, dst.ctypes.data, 2) == 0
    assert np.isposinf(dst[0]) and dst[1] == 1.0


# ---- model calls ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def md():
    return Model(B=2, L=6, d=16, H=2, KV=1, hd=8, ff=24, layers=1, vocab=32, seed=1)


def logits_call(md, addrs=None, dims=None, shape=None, threaded=0, threads=1, ids=None):
    ids = md.ids(0) if ids is None else ids
    out = np.full(ids.size * md.vocab, 7.5, np.float32)
    addrs = [md.params.ctypes.data, ids.ctypes.data, out.ctypes.data] if addrs is None else addrs
    try:
        return m.byte_lm_host_logits(addrs, list(ids.shape) if dims is None else dims, shape or md.shape, threaded,
                                     threads)
    finally:
        logits_call.untouched = bool(np.all(out == 7.5))


@pytest.mark.parametrize("kw,text", [
    (dict(threaded=True), BOOLS),
    (dict(threaded=2), "byte LM host: threaded must be 0 or 1"),
    (dict(threaded=-1), "byte LM host: threaded must be 0 or 1"),
    (dict(threads=-1), THREADS),
    (dict(threads=1025), THREADS),
    (dict(threads=False), BOOLS),
    (dict(addrs=[1, 2]), "byte LM host: expected 3 addresses and 2 dims"),
    (dict(dims=[2, 6, 1]), "byte LM host: expected 3 addresses and 2 dims"),
    (dict(dims=[1, 7]), DIMS),
    (dict(dims=[0, 6]), DIMS),
    (dict(dims=[1048577, 1]), DIMS),
    (dict(dims=[2, True]), BOOLS),
])
def test_logits_argument_refusals(md, kw, text):
    refused(text, logits_call, md, **kw)
    assert logits_call.untouched


def test_logits_span_is_checked_before_any_buffer():
    md = Model(B=1, L=32, d=16, H=2, KV=1, hd=8, ff=24, layers=1, vocab=256)
    ids = np.zeros(1, np.int32)
    # 32768 · 32 · 256 = 2^28 logits pass the span check and reach the null parameter address.
    refused(NULL_F32, m.byte_lm_host_logits, [0, ids.ctypes.data, 0], [32768, 32], md.shape, 0, 1)
    refused("byte LM host: logits exceed the admitted span", m.byte_lm_host_logits, [0, 0, 0], [32769, 32],
            md.shape, 0, 1)


@pytest.mark.parametrize("threaded", [0, 1])
def test_logits_refusals_of_the_inputs(md, threaded):
    ids = md.ids(0)
    ids.ravel()[5] = md.vocab
    refused("byte LM host: token id outside [0, vocab) at 5", logits_call, md, ids=ids, threaded=threaded)
    ids.ravel()[5] = -1
    refused("byte LM host: token id outside [0, vocab) at 5", logits_call, md, ids=ids, threaded=threaded)
    assert logits_call.untouched
    bad = md.params.copy()
    q = md.offsets[2]
    bad[q + 3] = np.nan
    ids = md.ids(0)
    out = np.full(ids.size * md.vocab, 7.5, np.float32)
    refused("transformer: NaN in q_proj.weight at flat index 3" + NAN_TAIL, m.byte_lm_host_logits,
            [bad.ctypes.data, ids.ctypes.data, out.ctypes.data], list(ids.shape), md.shape, threaded, 1)
    assert np.all(out == 7.5)


def test_logits_null_output_is_refused_after_the_computation(md):
    ids = md.ids(0)
    refused(NULL_F32, m.byte_lm_host_logits, [md.params.ctypes.data, ids.ctypes.data, 0], list(ids.shape), md.shape,
            0, 1)
    # The computation ran first: a bad id is reported instead of the null output.
    ids.ravel()[0] = -5
    refused("byte LM host: token id outside [0, vocab) at 0", m.byte_lm_host_logits,
            [md.params.ctypes.data, ids.ctypes.data, 0], list(ids.shape), md.shape, 0, 1)


NEXT_DIMS = "byte LM host next: batch in [1, 2^20] and length in [1, configured length]"


def next_call(md, addrs=None, dims=None, threads=1, ids=None):
    ids = md.ids(0) if ids is None else ids
    out = np.full(ids.shape[0], -7, np.int32)
    addrs = [md.params.ctypes.data, ids.ctypes.data, out.ctypes.data] if addrs is None else addrs
    try:
        return m.byte_lm_host_next(addrs, list(ids.shape) if dims is None else dims, md.shape, threads)
    finally:
        next_call.untouched = bool(np.all(out == -7))


@pytest.mark.parametrize("kw,text", [
    (dict(threads=-1), THREADS),
    (dict(threads=1025), THREADS),
    (dict(threads=True), BOOLS),
    (dict(addrs=[1, 2]), "byte LM host next: expected 3 addresses and 2 dims"),
    (dict(dims=[2]), "byte LM host next: expected 3 addresses and 2 dims"),
    (dict(dims=[1, 7]), NEXT_DIMS),
    (dict(dims=[0, 3]), NEXT_DIMS),
    (dict(addrs=[0, 1, 1]), NULL_F32),
])
def test_next_argument_refusals(md, kw, text):
    refused(text, next_call, md, **kw)
    assert next_call.untouched


def test_next_refusals_of_the_inputs(md):
    ids = md.ids(0)
    ids.ravel()[4] = md.vocab
    refused("byte LM host: token id outside [0, vocab) at 4", next_call, md, ids=ids)
    assert next_call.untouched
    # The output address is converted only after the prediction.
    ids = md.ids(0)
    refused(NULL_I32, m.byte_lm_host_next, [md.params.ctypes.data, ids.ctypes.data, 0], list(ids.shape), md.shape, 1)
    ids.ravel()[0] = -1
    refused("byte LM host: token id outside [0, vocab) at 0", m.byte_lm_host_next,
            [md.params.ctypes.data, ids.ctypes.data, 0], list(ids.shape), md.shape, 1)


def test_nan_head_row_gives_nan_logits_without_refusal(md):
    bad = md.params.copy()
    head = md.offsets[-2]
    bad[head + 3 * md.d + 1] = np.nan
    z = md.logits(m, bad, md.ids(0))
    assert np.all(np.isnan(z[:, :, 3]))
    assert np.all(np.isfinite(np.delete(z, 3, axis=2)))


def loss_call(md, ids, threaded=0, threads=1, addrs=None, shape=None):
    addrs = [md.params.ctypes.data, ids.ctypes.data] if addrs is None else addrs
    return m.byte_lm_host_loss(addrs, shape or md.shape, threaded, threads)


@pytest.mark.parametrize("threaded", [0, 1])
def test_loss_refusals(md, threaded):
    ids = md.ids(1, extra=1)
    refused("byte LM host: expected 2 addresses", loss_call, md, ids, threaded, 1, [md.params.ctypes.data])
    refused(THREADS, loss_call, md, ids, threaded, 1025)
    refused(NULL_F32, loss_call, md, ids, threaded, 1, [0, ids.ctypes.data])
    refused(NULL_I32, loss_call, md, ids, threaded, 1, [md.params.ctypes.data, 0])
    one = Model(B=2, L=1, d=16, H=2, KV=1, hd=8, ff=24, layers=1, vocab=32)
    last = one.ids(0, extra=1)
    last[:, -1] = -100  # with length 1 the last id is every row's only target
    refused(MEAN_ZERO, loss_call, one, last, threaded)
    last = ids.copy()
    last[:, -1] = md.vocab
    refused(f"ce: target {md.vocab} at row 5 is neither ignore_index nor in [0, vocab) REFUSED", loss_call, md, last,
            threaded)
    mid = ids.copy()
    mid[1, 2] = -100
    refused(f"byte LM host: token id outside [0, vocab) at {md.L + 2}", loss_call, md, mid, threaded)


def test_loss_ignores_a_last_id_of_minus_100(md):
    ids = md.ids(2, extra=1)
    ids[0, -1] = -100
    want = md.loss64(md.params, ids)
    for threaded in (0, 1):
        got = md.loss(m, md.params, ids, threaded=threaded, threads=2)
        assert abs(got - want) <= 1e-5 * abs(want)


# ---- training step -------------------------------------------------------------------------------

def step_call(md, slots=None, scalars=(1e-2, 0.9, 0.999, 1e-8, 0.0), completed=0, ids=None, shape=None):
    ids = md.ids(3, extra=1) if ids is None else ids
    zeros = [np.zeros(md.n_total, np.float32) for _ in range(2)]
    outs = md.step_buffers()
    base = [md.params.ctypes.data, zeros[0].ctypes.data, zeros[1].ctypes.data, ids.ctypes.data] + \
           [o.ctypes.data for o in outs]
    addrs = base if slots is None else [base[i] if s is None else s for i, s in enumerate(slots)]
    try:
        return m.byte_lm_host_train_step(addrs, shape or md.shape, list(scalars), completed)
    finally:
        step_call.untouched = all(np.all(o == 7.5) for o in outs)


@pytest.mark.parametrize("kw,text", [
    (dict(slots=[None] * 7), "byte LM host: train step expects 8 addresses"),
    (dict(scalars=(1e-2, 0.9, 0.999, 1e-8)), "byte LM host: train step expects 5 optimizer scalars"),
    (dict(completed=-1), "byte LM host: completed_steps must not be negative"),
    (dict(completed=True), BOOLS),
    (dict(slots=[0] + [None] * 7), NULL_F32),
    (dict(slots=[None] * 3 + [0] + [None] * 4), NULL_I32),
    (dict(slots=[None] * 4 + [0] + [None] * 3), NULL_F32),
    (dict(slots=[None] * 6 + [0, None]), NULL_F32),
    (dict(slots=[None] * 7 + [0]), NULL_F32),
    (dict(scalars=(float("nan"), 0.9, 0.999, 1e-8, 0.0)), "optimizer: NaN in lr at flat index 0" + NAN_TAIL),
    (dict(scalars=(1e-2, 0.9, 0.999, 1e-8, float("inf"))),
     "optimizer: infinity in weight_decay at flat index 0 REFUSED (row 39)"),
    (dict(scalars=(1e-2, 1, 0.999, 1e-8, 0.0)),
     "deruzo training: beta1 must be in [0, 1), got 1.0 (at beta1 = 1 the bias correction 1 - beta1^t is exactly 0"
     " and step_scalars divides by it)"),
    (dict(scalars=(1e-2, 0.9, 1.5, 1e-8, 0.0)), "deruzo training: beta2 must be in [0, 1), got 1.5"),
    (dict(scalars=(1e-2, 0.9, -0.5, 1e-8, 0.0)), "deruzo training: beta2 must be in [0, 1), got -0.5"),
    (dict(scalars=(1e-2, 0.9, 0.999, -1e-8, 0.0)), "deruzo training: eps must be >= 0, got -1e-08"),
    # eps = 0 meets 0/0 where an unused embedding row has zero gradient and moments.
    (dict(scalars=(1e-2, 0.9, 0.999, 0.0, 0.0)), "optimizer: NaN in output.param at flat index 0" + NAN_TAIL),
])
def test_train_step_refusals_write_nothing(md, kw, text):
    refused(text, step_call, md, **kw)
    assert step_call.untouched


def test_train_step_scalars_convert_as_float_does(md):
    with pytest.raises(Exception, match="real number"):
        step_call(md, scalars=(1e-2, "x", 0.999, 1e-8, 0.0))
    assert step_call.untouched
    assert step_call(md, scalars=(0, 0, 0, 1, 0)) >= 0


def test_train_step_refusals_of_the_ids(md):
    ids = md.ids(3, extra=1)
    ids[0, 2] = md.vocab
    refused(f"embedding: id {md.vocab} at position 2 is outside [0, {md.vocab}) REFUSED (contract 8; never clamped)",
            step_call, md, ids=ids)
    one = Model(B=2, L=1, d=16, H=2, KV=1, hd=8, ff=24, layers=1, vocab=32)
    ids = one.ids(0, extra=1)
    ids[:, -1] = -100
    refused(MEAN_ZERO, step_call, one, ids=ids)
    assert step_call.untouched


def test_chunked_head_refuses_ignored_targets():
    md = Model(B=2, L=4, d=16, H=2, KV=1, hd=8, ff=24, layers=1, vocab=32, chunked=1)
    ids = md.ids(5, extra=1)
    ids[1, -1] = -100
    text = "ByteLM chunked GEMM head target outside vocabulary"
    for threaded in (0, 1):
        refused(text, loss_call, md, ids, threaded)
    refused(text, step_call, md, ids=ids)
    assert step_call.untouched
