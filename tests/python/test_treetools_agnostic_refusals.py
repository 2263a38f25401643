"""Refusals of the 17 model-agnostic explainer entries of deruzo_treetools, in their check
orders and exact texts, with sentinel buffers showing that nothing is written; the entries
whose work this build lacks; the three stubs."""
import math

import numpy as np
import pytest

import deruzo_treetools as tt
from testutil import assert_arity_messages, refusal

NULL_F32, NULL_F64, NULL_I64 = ("deruzo: null float32 buffer address", "deruzo: null float64 buffer address",
                                "deruzo: null int64 buffer address")
ARITY = {"block_mean": 3, "kshap_schedule": 3, "kshap_synth": 5, "agn_pool_release": 0, "kshap_solve": 6,
         "kshap_means": 3, "kshap_solve_ey": 6, "pshap_synth": 4, "pshap_values": 3, "agn_model_load": 3,
         "agn_model_release": 0, "kshap_solve_model": 6, "pshap_values_model": 3, "pshap_linear_ok": 0,
         "pshap_values_linear": 5, "pshap_dsynth": 5, "pshap_dvalues": 6}
BIG = 1 << 40


class Bufs:
    """Sentinel-filled buffers large enough for every call below, and a schedule of M = 4 with
    budget 10 (nothing enumerated, two sizes drawn) or 14 (everything enumerated)."""

    def __init__(self):
        self.f32 = np.full(4096, -7.0, np.float32)
        self.f64 = np.full(4096, -7.0)
        self.offsets = np.array([0, 8, 14], np.int64)
        self.weights = np.array([1 / 11, 1 / 22])
        self.dist = np.array([4 / 7, 1.0])
        self.summary = np.full(6, -7, np.int64)

    def sched(self, offsets=None):
        o = self.offsets if offsets is None else np.asarray(offsets, np.int64)
        self._keep = o
        return [o.ctypes.data, self.weights.ctypes.data, self.dist.ctypes.data]

    def untouched(self):
        return ((self.f32 == -7).all() and (self.f64 == -7).all() and (self.summary == -7).all()
                and self.offsets.tolist() == [0, 8, 14])


@pytest.fixture
def b():
    bufs = Bufs()
    yield bufs
    assert bufs.untouched()


# Settings of M = 4: [rows, B, M, fixed, samples, n_full, sizes, U, first row, seed, sampled weight].
ENUM = [2, 3, 4, 14, 14, 2, 0, 1, 0, 5, 0]
DRAWN = [2, 3, 4, 0, 10, 0, 2, 1, 0, 5, 4591870180066957722]


def with_(settings, **changes):
    s = list(settings)
    for k, v in changes.items():
        s[int(k[1:])] = v
    return s


KS_CHECK = [
    (with_(ENUM, e0=-1), "negative count"), (with_(ENUM, e3=-1), "negative count"),
    (with_(ENUM, e5=-1), "negative count"), (with_(ENUM, e8=-1), "negative count"),
    (with_(ENUM, e7=-1, e1=0), "negative count"),
    (with_(ENUM, e1=0), "needs background rows, features and samples >= fixed samples"),
    (with_(ENUM, e2=0), "needs background rows, features and samples >= fixed samples"),
    (with_(ENUM, e4=13), "needs background rows, features and samples >= fixed samples"),
    (with_(DRAWN, e6=0), "sampled coalitions need a size distribution"),
]
MISMATCH = [  # settings against the schedule arrays [0, 8, 14]
    (with_(ENUM, e5=3), None), (with_(DRAWN, e6=3), None), (with_(DRAWN, e5=1, e6=2, e3=0), None),
    (with_(ENUM, e3=15, e4=15), None), (ENUM, [1, 8, 14]), (ENUM, [0, 4, 10]), (ENUM, [0, 8, 13]),
    (with_(ENUM, e7=0), None), (with_(ENUM, e5=1, e3=9, e4=9), None),
    (ENUM, [0, 8, -2**63]), (with_(ENUM, e2=200, e5=12, e7=99, e3=1, e4=1), "wrapped"),
]


def wrapped_offsets():
    """Offsets of M = 200 whose counts run past int64 at size 12, stored wrapped."""
    run, out = 0, [0]
    for m in range(1, 101):
        run += 2 * math.comb(200, m)
        out.append((run + 2**63) % 2**64 - 2**63)
    return out


@pytest.mark.parametrize("name,arity", sorted(ARITY.items()))
def test_arity(name, arity):
    assert_arity_messages(getattr(tt, "x_trees_" + name), arity)


@pytest.mark.parametrize("name", ["agn_pool_release", "agn_model_release", "pshap_linear_ok"])
def test_stubs_return_int_zero(name):
    got = getattr(tt, "x_trees_" + name)()
    assert got == 0 and type(got) is int


def test_schedule_refusals(b):
    s, out = b.sched(), b.summary.ctypes.data
    f = tt.x_trees_kshap_schedule
    assert refusal(f, s, out, [4, 10, 1]) == "x_trees_kshap_schedule: params must hold 2 values, got 3"
    assert refusal(f, s, out, [1, -1]) == "x_trees_kshap_schedule: negative count"
    for m in (1, 0, -3):
        assert refusal(f, s, out, [m, 10]) == "x_trees_kshap_schedule: needs M > 1"
    assert refusal(f, [s[0], 0, s[2]], out, [4, 10]) == NULL_F64
    assert refusal(f, [s[0], s[1], 0], out, [4, 10]) == NULL_F64
    assert refusal(f, [s[0], s[1]], out, [4, 10]) == "list index out of range"
    assert refusal(f, [0, s[1], s[2]], out, [4, 10]) == NULL_I64
    assert refusal(f, s, 0, [4, 10]) == NULL_I64
    assert refusal(f, s, out, [2**62, 10]) == "x_trees_kshap_schedule: size product overflows int64"


@pytest.mark.parametrize("entry", ["kshap_synth", "kshap_solve", "kshap_solve_ey", "kshap_solve_model"])
@pytest.mark.parametrize("settings,why", KS_CHECK)
def test_kshap_settings_check(b, entry, settings, why):
    name = "x_trees_" + entry
    assert refusal(*kshap_call(b, entry, settings)) == f"{name}: {why}"


def kshap_call(b, entry, settings, sched=None, outputs=1, addrs=None):
    f = getattr(tt, "x_trees_" + entry)
    x = b.f32.ctypes.data if addrs is None else addrs
    sched = b.sched() if sched is None else sched
    if entry == "kshap_synth":
        return f, x, x, sched, x, settings
    return f, x, x, b.f64.ctypes.data, sched, b.f64.ctypes.data, list(settings) + [outputs, 0]


@pytest.mark.parametrize("entry", ["kshap_synth", "kshap_solve"])
def test_kshap_params_length(b, entry):
    n = 11 if entry == "kshap_synth" else 13
    f, *args = kshap_call(b, entry, ENUM)
    args[-1] = args[-1][:-1]
    assert refusal(f, *args) == f"x_trees_{entry}: params must hold {n} values, got {n - 1}"


@pytest.mark.parametrize("entry", ["kshap_synth", "kshap_solve"])
@pytest.mark.parametrize("settings,offsets", MISMATCH)
def test_kshap_settings_must_match_schedule(b, entry, settings, offsets):
    call = kshap_call(b, entry, settings, sched=b.sched(wrapped_offsets() if offsets == "wrapped" else offsets))
    assert refusal(*call) == f"x_trees_{entry}: settings do not match the schedule arrays"


@pytest.mark.parametrize("entry", ["kshap_synth", "kshap_solve"])
def test_kshap_consistent_settings_pass_and_empty_calls_read_nothing(b, entry):
    out = np.zeros(2 * 14 * 3 * 4, np.float32)
    f, *args = kshap_call(b, entry, ENUM)
    if entry == "kshap_synth":
        args[3] = out.ctypes.data
    else:
        args[4] = np.zeros(2 * 4).ctypes.data
        args[0] = np.zeros(2 * 14 * 3, np.float32).ctypes.data
    assert f(*args) == 2
    # No rows: nothing is read, so the settings and addresses are not looked at further.
    f, *args = kshap_call(b, entry, with_(ENUM, e0=0, e5=9), sched=[0, 0, 0], addrs=0)
    assert f(*args) == 0
    b.f32[:] = -7


def test_kshap_solve_needs_outputs(b):
    for entry in ("kshap_solve", "kshap_solve_ey", "kshap_solve_model"):
        assert refusal(*kshap_call(b, entry, ENUM, outputs=0)) == f"x_trees_{entry}: needs outputs"
    assert refusal(*kshap_call(b, "kshap_solve_ey", ENUM)) == \
        "x_trees_kshap_solve_ey: built without DERUZO_KSHAP_FAST_BATCH"
    assert refusal(*kshap_call(b, "kshap_solve_model", ENUM)) == \
        "x_trees_kshap_solve_model: built without DERUZO_IDN_SHAP_DEVICE_MODEL"


@pytest.mark.parametrize("entry", ["kshap_synth", "kshap_solve"])
@pytest.mark.parametrize("changes", [dict(e0=BIG, e1=BIG), dict(e1=BIG, e2=BIG), dict(e0=BIG, e4=BIG, e3=BIG),
                                     dict(e2=2**62, e0=0), dict(e2=BIG, e0=BIG, e1=1)])
def test_kshap_size_products(b, entry, changes):
    call = kshap_call(b, entry, with_(ENUM, **changes))
    assert refusal(*call) == f"x_trees_{entry}: size product overflows int64"


@pytest.mark.parametrize("entry,slot,message", [
    ("kshap_synth", 0, NULL_F32), ("kshap_synth", 1, NULL_F32), ("kshap_synth", 3, NULL_F32),
    ("kshap_solve", 0, NULL_F32), ("kshap_solve", 1, NULL_F32), ("kshap_solve", 2, NULL_F64),
    ("kshap_solve", 4, NULL_F64)])
def test_kshap_null_addresses(b, entry, slot, message):
    f, *args = kshap_call(b, entry, ENUM)
    args[slot] = 0
    assert refusal(f, *args) == message


@pytest.mark.parametrize("entry", ["kshap_synth", "kshap_solve"])
@pytest.mark.parametrize("settings,item,message", [(ENUM, 0, NULL_I64), (ENUM, 1, NULL_F64), (DRAWN, 2, NULL_F64)])
def test_kshap_null_schedule_arrays(b, entry, settings, item, message):
    sched = b.sched()
    sched[item] = 0
    assert refusal(*kshap_call(b, entry, settings, sched=sched)) == message


def test_block_mean_refusals(b):
    f, s, d = tt.x_trees_block_mean, b.f32.ctypes.data, b.f64.ctypes.data
    assert refusal(f, s, d, [1, 1]) == "x_trees_block_mean: params must hold 3 values, got 2"
    assert refusal(f, s, d, [-1, 0, 1]) == "x_trees_block_mean: negative count"
    assert refusal(f, s, d, [1, 0, 1]) == "x_trees_block_mean: nb must be >= 1"
    assert refusal(f, s, d, [1, 1, -1]) == "x_trees_block_mean: negative count"
    assert refusal(f, s, d, [BIG, BIG, 1]) == "x_trees_block_mean: size product overflows int64"
    assert refusal(f, s, d, [1, 1, 2**62]) == "x_trees_block_mean: size product overflows int64"
    assert refusal(f, 0, d, [1, 1, 1]) == NULL_F32
    assert refusal(f, s, 0, [1, 1, 1]) == NULL_F64


SYNTH = [2, 3, 4, 2, 0, 7]
VALUES = [2, 3, 4, 2, 0, 7, 2]


@pytest.mark.parametrize("entry,params,message", [
    ("pshap_synth", SYNTH[:5], "params must hold 6 values, got 5"),
    ("pshap_synth", with_(SYNTH, e0=-1), "bad counts"), ("pshap_synth", with_(SYNTH, e1=0), "bad counts"),
    ("pshap_synth", with_(SYNTH, e2=0), "bad counts"), ("pshap_synth", with_(SYNTH, e3=-1), "bad counts"),
    ("pshap_synth", with_(SYNTH, e4=-1), "bad counts"),
    ("pshap_synth", with_(SYNTH, e0=BIG, e3=BIG), "size product overflows int64"),
    ("pshap_synth", with_(SYNTH, e2=2**62, e0=0), "size product overflows int64"),
    ("pshap_synth", with_(SYNTH, e1=BIG, e2=BIG), "size product overflows int64"),
    ("pshap_values", VALUES[:6], "params must hold 7 values, got 6"),
    ("pshap_values", with_(VALUES, e3=0), "bad counts"), ("pshap_values", with_(VALUES, e6=0), "bad counts"),
    ("pshap_values", with_(VALUES, e1=0), "bad counts"), ("pshap_values", with_(VALUES, e4=-1), "bad counts"),
    ("pshap_values", with_(VALUES, e1=BIG, e3=BIG), "size product overflows int64"),
    ("pshap_values", with_(VALUES, e2=BIG, e6=BIG), "size product overflows int64"),
])
def test_pshap_refusals(b, entry, params, message):
    f = getattr(tt, "x_trees_" + entry)
    x = b.f32.ctypes.data
    args = (x, x, x, params) if entry == "pshap_synth" else (x, b.f64.ctypes.data, params)
    assert refusal(f, *args) == f"x_trees_{entry}: {message}"


def test_pshap_null_addresses_and_negative_seed(b):
    x = b.f32.ctypes.data
    for slot in range(3):
        args = [x, x, x]
        args[slot] = 0
        assert refusal(tt.x_trees_pshap_synth, *args, SYNTH) == NULL_F32
    assert refusal(tt.x_trees_pshap_values, 0, b.f64.ctypes.data, VALUES) == NULL_F32
    assert refusal(tt.x_trees_pshap_values, x, 0, VALUES) == NULL_F64
    out, phi = np.zeros(2 * 2 * 9 * 3 * 4, np.float32), np.zeros(2 * 4 * 2)
    assert tt.x_trees_pshap_synth(x, x, out.ctypes.data, with_(SYNTH, e5=-3)) == 2
    assert tt.x_trees_pshap_values(np.zeros(2 * 2 * 9 * 3 * 2, np.float32).ctypes.data, phi.ctypes.data,
                                   with_(VALUES, e5=-3)) == 2


UNAVAILABLE = [
    ("agn_model_load", [[1] * 5, None, [0] * 6], "built without DERUZO_IDN_SHAP_DEVICE_MODEL"),
    ("agn_model_load", [[1] * 4, None, [0] * 6], "forest must hold 5 arrays"),
    ("agn_model_load", [3, None, [0] * 5], "params must hold 6 values, got 5"),
    ("kshap_means", [0, 0, [0, 1, 0, 1, 0]], "built without DERUZO_KSHAP_FAST_BATCH"),
    ("kshap_means", [0, 0, [0, 1, 0, 1]], "params must hold 5 values, got 4"),
    ("kshap_means", [0, 0, [-1, 1, 0, 1, 0]], "bad counts"), ("kshap_means", [0, 0, [0, 0, 0, 1, 0]], "bad counts"),
    ("kshap_means", [0, 0, [0, 1, -1, 1, 0]], "bad counts"), ("kshap_means", [0, 0, [0, 1, 0, 0, 0]], "bad counts"),
    ("pshap_values_model", [0, 0, VALUES], "built without DERUZO_IDN_SHAP_DEVICE_MODEL"),
    ("pshap_values_model", [0, 0, with_(VALUES, e3=0)], "bad counts"),
    ("pshap_values_model", [0, 0, VALUES[:6]], "params must hold 7 values, got 6"),
] + [("pshap_values_linear", [0, 0, 0, 0, VALUES + [m]], "built without DERUZO_IDN_PSHAP_RESIDENT") for m in (0, 1, 2)] + [
    ("pshap_values_linear", [0, 0, 0, 0, VALUES + [m]], "bad counts") for m in (3, -1, 2**63 - 1)] + [
    ("pshap_values_linear", [0, 0, 0, 0, with_(VALUES, e6=0) + [0]], "bad counts"),
    ("pshap_dsynth", [0, 0, 0, 0, with_(SYNTH, e3=0)], "FAST Apple delta disabled (DERUZO_PSHAP_DELTA_OFF)"),
    ("pshap_dsynth", [0, 0, 0, 0, with_(SYNTH, e2=0)], "bad counts"),
    ("pshap_dvalues", [0, 0, 0, 0, 0, VALUES], "FAST Apple delta disabled (DERUZO_PSHAP_DELTA_OFF)"),
    ("pshap_dvalues", [0, 0, 0, 0, 0, with_(VALUES, e3=0)], "bad counts"),
]


@pytest.mark.parametrize("entry,args,message", UNAVAILABLE)
def test_unavailable_entries(entry, args, message):
    assert refusal(getattr(tt, "x_trees_" + entry), *args) == f"x_trees_{entry}: {message}"


def test_params_items_convert_in_order():
    assert refusal(tt.x_trees_pshap_synth, 0, 0, 0, [0, 1, "x", None, 0, 0]) == \
        "invalid literal for int() with base 10: 'x'"
    assert refusal(tt.x_trees_agn_model_load, 3, None, [0] * 6) == "object of type 'int' has no len()"
