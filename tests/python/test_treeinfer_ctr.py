import numpy as np
import pytest

import deruzo_treeinfer as ti
from gbdt_reference import Model
from testutil import refusal

NAME = "forest_host_gbdt_expand_ctr"
SENTINEL = np.float32(-3.5)
F32 = np.float32


def addr(a):
    return a.ctypes.data


class Ctr:
    """The inputs of one expansion call; every array keeps at least one element for its address."""

    def __init__(self, raw, n_cols, simple=(), tensor_ints=(), n_tensor=0, priors=(), counts=(), border_offsets=None,
                 borders=(), one_hot=None):
        self.raw = np.ascontiguousarray(raw, np.float32)  # n_raw x n_rows (column-major columns)
        self.n_raw, self.n_rows = self.raw.shape
        self.n_cols = n_cols
        self.n_simple = len(simple)
        self.ctr_ints = np.array([v for t in simple for v in t[0]], np.int32)
        self.ctr_floats = np.array([v for t in simple for v in t[1]], np.float32)
        self.tensor_ints = np.array(tensor_ints, np.int32)
        self.n_tensor = n_tensor
        self.priors = np.array(priors, np.float32)
        self.counts = np.array(counts, np.int32)
        self.border_offsets = np.array(border_offsets if border_offsets is not None else [0] * (n_cols + 1), np.int32)
        self.borders = np.array(borders, np.float32)
        self.one_hot = np.array(one_hot if one_hot is not None else [0] * n_cols, np.int32)
        self.out = np.full(n_cols * self.n_rows, SENTINEL, np.float32)

    def call(self, **over):
        bufs = [self.raw, self.ctr_ints, self.ctr_floats, self.tensor_ints, self.priors, self.counts,
                self.border_offsets, self.borders, self.one_hot, self.out]
        keep = [b if b.size else np.zeros(1, b.dtype) for b in bufs]
        self._keep = keep
        a = [k.ctypes.data for k in keep]
        p = [self.n_rows, self.n_raw, self.n_cols, self.n_simple, len(self.ctr_ints), len(self.ctr_floats),
             self.n_tensor, len(self.tensor_ints), len(self.priors), len(self.counts), len(self.borders)]
        for k, v in over.items():
            if k.startswith("a"):
                a[int(k[1:])] = v
            else:
                p[int(k[1:])] = v
        got = ti.forest_host_gbdt_expand_ctr(a, p)
        if self.out.size == 0:
            return got
        self.out[:] = keep[9][:self.out.size]
        return got

    def columns(self):
        return self.out.reshape(self.n_cols, self.n_rows)


def simple_table(column, feature, ctr_type, offset, number, prior_num=0.0, prior_denom=1.0, shift=0.0, scale=1.0,
                 denominator=0, classes=0, border_idx=0):
    return ([column, feature, ctr_type, denominator, classes, border_idx, offset, number],
            [prior_num, prior_denom, shift, scale])


# ---- simple tables -----------------------------------------------------------------------------

@pytest.mark.parametrize("ctr_type", [4, 5])
def test_feature_freq_example(ctr_type):
    c = Ctr([[0.0, 1.0, 2.0, 1.0]], 1, simple=[simple_table(0, 0, ctr_type, 0, 2, 1.0, 2.0, 0.0, 1.0, 10)],
            counts=[3, 5])
    assert c.call() == 1
    want = [F32(F32(3) + F32(1)) / F32(F32(2) + F32(10)), F32(0.5), F32(1) / F32(12), F32(0.5)]
    assert c.columns()[0].tolist() == [float(v) for v in want]


def test_shift_and_scale():
    c = Ctr([[0.0]], 1, simple=[simple_table(0, 0, 5, 0, 1, 0.5, 3.0, 0.25, 3.0, 7)], counts=[4])
    c.call()
    want = F32(3.0) * (F32(0.25) + (F32(4) + F32(0.5)) / (F32(3.0) + F32(7)))
    assert c.columns()[0, 0] == want


@pytest.mark.parametrize("border_idx", [0, 1])
def test_borders_two_classes(border_idx):
    c = Ctr([[0.0, 1.0]], 1, simple=[simple_table(0, 0, 0, 0, 2, 0.0, 1.0, classes=2, border_idx=border_idx)],
            counts=[1, 3])
    c.call()
    assert c.columns()[0].tolist() == [float(F32(3) / F32(5)), float(F32(0) / F32(1))]


@pytest.mark.parametrize("border_idx,good", [(0, 2), (1, 1), (2, 0)])
def test_borders_three_classes(border_idx, good):
    # Seven counts: codes 0 and 1 are held, code 2 is unseen.
    c = Ctr([[0.0, 1.0, 2.0]], 1, simple=[simple_table(0, 0, 0, 0, 7, 0.0, 1.0, classes=3, border_idx=border_idx)],
            counts=[2, 1, 1, 0, 0, 5, 9])
    c.call()
    col = c.columns()[0]
    assert col[0] == F32(good) / F32(F32(1) + F32(4))
    assert col[2] == 0.0


def test_unseen_borders_with_zero_priors_is_nan():
    c = Ctr([[5.0]], 1, simple=[simple_table(0, 0, 0, 0, 2, 0.0, 0.0, classes=2)], counts=[1, 1])
    c.call()
    assert np.isnan(c.columns()[0, 0])


@pytest.mark.parametrize("ctr_type,name", [(1, "Buckets"), (2, "BinarizedTargetMeanValue"),
                                           (3, "FloatTargetMeanValue"), (7, "CtrTypesCount"), (-1, "CtrTypesCount")])
def test_unsupported_types(ctr_type, name):
    c = Ctr([[0.0]], 1, simple=[simple_table(0, 0, ctr_type, 0, 1)], counts=[1])
    assert refusal(c.call) == (
        f"no apply-time table arithmetic is implemented for ctr type {name}; TCatFeatureParams.check() admits only "
        "Borders and FeatureFreq (catboost_options), so a table of any other type is a corrupt file rather than a "
        "missing feature")
    assert (c.out == SENTINEL).all()


@pytest.mark.parametrize("classes,idx,message", [
    (1, 0, "a Borders table needs at least two target classes and has 1; their TargetClassesCount is "
           "Borders.size() + 1 (libs/model/target_classifier:32-34)"),
    (3, -1, "TargetBorderIdx -1 is outside the 3 target classes this table carries"),
    (3, 3, "TargetBorderIdx 3 is outside the 3 target classes this table carries"),
])
def test_borders_class_data(classes, idx, message):
    c = Ctr([[0.0]], 1, simple=[simple_table(0, 0, 0, 0, 3, classes=classes, border_idx=idx)], counts=[1, 1, 1])
    assert refusal(c.call) == message


@pytest.mark.parametrize("value,message", [
    (4294967296.0, "categorical feature 0 row 1 is outside the UInt32 code range"),
    (-1.0, "categorical feature 0 row 1 is outside the UInt32 code range"),
    (2.5, "categorical feature 0 row 1 must be an exact non-negative integer code; got 2.5"),
    (1e-4, "categorical feature 0 row 1 must be an exact non-negative integer code; got 1e-04"),
    (np.nan, "categorical feature 0 row 1 is not finite"),
    (np.inf, "categorical feature 0 row 1 is not finite"),
    (-0.0, None), (4294967040.0, None),
])
def test_category_codes(value, message):
    c = Ctr([[0.0, value]], 1, simple=[simple_table(0, 0, 5, 0, 1, 0.0, 1.0, denominator=1)], counts=[1])
    if message is None:
        c.call()
        assert c.columns()[0].tolist() == [0.5, 0.5 if value == 0 else 0.0]
    else:
        assert refusal(c.call) == message
        assert (c.out == SENTINEL).all()


def test_column_plan():
    f = [0.5, -1.5]
    g = [1.0, 0.0]
    h = [0.0, 1.0]
    t1 = simple_table(1, 1, 5, 0, 2, 0.0, 1.0, denominator=4)
    t2 = simple_table(2, 1, 0, 2, 4, 0.0, 1.0, classes=2)
    c = Ctr([f, g], 3, simple=[t1, t2], counts=[1, 3, 2, 2, 0, 7])
    assert c.call() == 3
    cols = c.columns()
    assert cols[0].tolist() == f
    assert cols[1].tolist() == [float(F32(3) / F32(5)), float(F32(1) / F32(5))]
    assert cols[2].tolist() == [float(F32(7) / F32(8)), float(F32(2) / F32(5))]
    # Tables naming inputs 1 and 2 start two runs.
    c = Ctr([f, g, h], 3, simple=[simple_table(1, 1, 5, 0, 2, denominator=4), simple_table(2, 2, 5, 0, 2,
                                                                                           denominator=4)],
            counts=[1, 3])
    c.call()
    assert c.columns()[2].tolist() == [float(F32(1) / F32(5)), float(F32(3) / F32(5))]


@pytest.mark.parametrize("tables,n_raw,n_cols,message", [
    ([simple_table(1, 0, 5, 0, 1)], 2, 2,
     "CTR table for column 1 names input feature 0, but the columns before it account for 1 inputs"),
    ([simple_table(2, 0, 5, 0, 1)], 2, 2, "a CTR table names column 2 of 2"),
    ([simple_table(-1, 0, 5, 0, 1)], 2, 2, "a CTR table names column -1 of 2"),
    ([simple_table(0, 0, 5, 0, 1), simple_table(0, 0, 5, 0, 1)], 2, 2, "two CTR tables name column 0"),
    ([simple_table(0, 0, 5, 0, 2)], 2, 2, "gbdt host ctr: a table's counts run past the counts array"),
    ([simple_table(0, 0, 5, -1, 1)], 2, 2, "gbdt host ctr: a table's counts run past the counts array"),
    ([], 1, 2, "expected 2 raw input columns x 2 rows = 4 values, got 2"),
])
def test_column_plan_refusals(tables, n_raw, n_cols, message):
    c = Ctr(np.zeros((n_raw, 2)), n_cols, simple=tables, counts=[1])
    assert refusal(c.call) == message
    assert (c.out == SENTINEL).all()


def test_no_tables_copies_the_raw_columns():
    raw = np.array([[1.0, np.nan], [np.inf, -0.0]], np.float32)
    c = Ctr(raw, 2)
    c.call()
    np.testing.assert_array_equal(c.out.view(np.uint32), raw.reshape(-1).view(np.uint32))


# ---- binding -----------------------------------------------------------------------------------

@pytest.mark.parametrize("over,message", [
    (dict(p0=0), NAME + ": n_rows must be in [1, 2^30]"),
    (dict(p1=0), NAME + ": n_raw must be positive and n_cols in [n_raw, 65536]"),
    (dict(p2=0), NAME + ": n_raw must be positive and n_cols in [n_raw, 65536]"),
    (dict(p2=65537), NAME + ": n_raw must be positive and n_cols in [n_raw, 65536]"),
    (dict(p0=2**30, p2=2), NAME + ": n_rows * n_cols must fit int32"),
    (dict(p10=2**31), NAME + ": counts must be non-negative and fit int32"),
    (dict(p3=-1), NAME + ": counts must be non-negative and fit int32"),
    (dict(p5=True), "forest host: integers expected, not booleans"),
    (dict(a9=0), "deruzo: null float32 buffer address"),
    (dict(a0=0), "deruzo: null float32 buffer address"),
    (dict(a8=0), "deruzo: null int32 buffer address"),
    (dict(a3=0), "deruzo: null int32 buffer address"),
    (dict(p3=1, p6=1), "combined simple-CTR and tensor-CTR model apply needs a composed column plan and is not wired "
                       "yet"),
    (dict(p3=1), "gbdt host ctr: the CTR table arrays are short"),
])
def test_binding_refusals(over, message):
    c = Ctr([[0.0, 1.0]], 1)
    assert refusal(lambda: c.call(**over)) == message
    assert (c.out == SENTINEL).all()


def test_sequence_lengths():
    assert refusal(ti.forest_host_gbdt_expand_ctr, [1] * 9, [1] * 11) == NAME + ": expected 10 addresses and 11 params"
    assert refusal(ti.forest_host_gbdt_expand_ctr, [1] * 10, [1] * 10) == NAME + ": expected 10 addresses and 11 params"


# ---- tensor tables -----------------------------------------------------------------------------

def tensor(sources, cards, splits=(), classes=0, border_idx=0, denominator=0, offset=0, number=0):
    s = [len(sources)] + list(sources) + list(cards) + [len(splits)]
    for sp in splits:
        s += list(sp)
    return s + [classes, border_idx, denominator, offset, number]


def tensor_ctr(raw, tables, priors, counts, n_cols=None, borders_per_col=None, one_hot=None):
    n_cols = n_cols if n_cols is not None else len(raw) + len(tables)
    borders_per_col = borders_per_col or [[] for _ in range(n_cols)]
    offsets = np.concatenate([[0], np.cumsum([len(b) for b in borders_per_col])]).astype(np.int32)
    return Ctr(raw, n_cols, tensor_ints=[v for t in tables for v in t], n_tensor=len(tables), priors=priors,
               counts=counts, border_offsets=offsets, borders=[v for b in borders_per_col for v in b],
               one_hot=one_hot)


def test_tensor_counter_example():
    c = tensor_ctr([[0, 1, 2, 3]], [tensor([0], [3], denominator=6, number=3)], [0.0, 1.0], [4, 0, 2])
    assert c.call() == 2
    assert c.columns()[1].tolist() == [float(F32(n) / F32(7)) for n in (4, 0, 2, 0)]
    assert c.columns()[0].tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("prior_denom", [1.0, 0.0])
def test_tensor_borders_example(prior_denom):
    c = tensor_ctr([[0, 5]], [tensor([0], [3], classes=2, border_idx=0, number=6)], [0.0, prior_denom],
                   [1, 3, 2, 2, 0, 0])
    c.call()
    col = c.columns()[1]
    assert col[0] == F32(3) / (F32(4) + F32(prior_denom))
    assert col[1] == 0.0 if prior_denom else np.isnan(col[1])


def test_tensor_key_and_split_history():
    # Two sources of cardinality 3 and 4: codes 2 and 1 give key 9; then one greater-than
    # split on raw column 2 (borders 0.5, 1.5) with value 0 appends the bit: key 18 or 19.
    counts = list(range(100, 140))
    raw = [[2, 2, 2, 0], [1, 1, 4, 0], [1.0, 0.5, 1.0, 0.0]]
    t = tensor([0, 1], [3, 4], splits=[(2, 0, 1)], number=40)
    c = tensor_ctr(raw, [t], [0.0, 1.0], counts, borders_per_col=[[], [], [0.5, 1.5], []])
    c.call()
    assert c.columns()[3].tolist() == [float(F32(v) / F32(1)) for v in (119, 118, 0, 100)]


def test_tensor_split_on_an_earlier_ctr_column():
    # Table 1 splits (equality, value 1) on table 0's CTR column quantised by the border 0.5.
    t0 = tensor([0], [2], denominator=0, offset=0, number=2)
    t1 = tensor([0], [2], splits=[(1, 1, 0)], offset=2, number=4)
    c = tensor_ctr([[0, 1]], [t0, t1], [0.0, 1.0, 0.0, 1.0], [0, 1, 10, 11, 12, 13],
                   borders_per_col=[[], [0.5], []])
    c.call()
    # Row 0: ctr 0 -> bin 0 -> bit 0 -> key 0; row 1: ctr 1 -> bin 1 -> bit 1 -> key 3.
    assert c.columns()[2].tolist() == [10.0, 13.0]


def test_tensor_overflowing_keys_are_unseen():
    big = 2**31 - 1
    c = tensor_ctr([[big - 1.0 - 127] * 1, [5.0], [7.0]], [tensor([0, 1, 2], [big, big, big], denominator=3,
                                                                  number=2)], [1.0, 1.0], [50, 60])
    c.raw[0, 0] = np.float32(2**31 - 256)
    c.call()
    assert c.columns()[3, 0] == F32(1) / F32(4)


@pytest.mark.parametrize("build,message", [
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1]) + [0]], [0, 1], [1]),
     "gbdt host ctr: trailing values in the tensor table array"),
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1])[:-1]], [0, 1], [1]), "gbdt host ctr: the tensor table array is short"),
    (lambda: tensor_ctr([[0.0]], [[0]], [0, 1], [1]), "gbdt host ctr: a tensor table has no source"),
    (lambda: tensor_ctr([[0.0]], [[1, 0, 1, -1]], [0, 1], [1]),
     "gbdt host ctr: a tensor table has a negative split count"),
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1], number=2)], [0, 1], [1]),
     "gbdt host ctr: a table's counts run past the counts array"),
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1])], [0], [1]), "gbdt host ctr: the tensor prior array is short"),
    (lambda: tensor_ctr([[0.0]], [tensor([1], [1])], [0, 1], [1]),
     "gbdt host ctr: a tensor table source is not a raw column"),
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1], splits=[(2, 0, 0)])], [0, 1], [1]),
     "split-history tensor references an invalid quantized column"),
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1], splits=[(0, 0, 2)])], [0, 1], [1]),
     "split-history tensor has an unknown split type"),
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1], classes=3, border_idx=2)], [0, 1], [1]),
     "invalid Borders tensor target-class metadata"),
    (lambda: tensor_ctr([[0.0], [np.nan]], [tensor([0], [1])], [0, 1], [1]),
     "tensor CTR split history cannot quantize NaN"),
    (lambda: tensor_ctr([[0.5]], [tensor([0], [1])], [0, 1], [1], one_hot=[1, 0]),
     "categorical feature 0 row 0 must be an exact non-negative integer code; got 0.5"),
    (lambda: tensor_ctr([[0.0]], [tensor([0], [1])], [0, 1], [1], n_cols=3),
     "tensor CTR model apply raw shape mismatch"),
])
def test_tensor_refusals(build, message):
    c = build()
    assert refusal(c.call) == message
    assert (c.out == SENTINEL).all()


def test_tensor_border_offsets():
    c = tensor_ctr([[0.0], [1.0]], [tensor([0], [1], number=1)], [0, 1], [1], borders_per_col=[[0.0], [0.0], [0.0]])
    c.border_offsets[:] = [0, 2, 1, 3]
    assert refusal(c.call) == "gbdt host ctr: border offsets are not a prefix scan"
    c.border_offsets[:] = [3, 3, 3, 3]
    c.call()


def test_infinity_in_a_float_column_is_accepted():
    c = tensor_ctr([[0.0], [np.inf]], [tensor([0], [1], number=1)], [0, 1], [1], borders_per_col=[[], [0.0, 1.0], []])
    c.call()


# ---- expand, then predict ----------------------------------------------------------------------

def test_expand_then_predict():
    rng = np.random.default_rng(2)
    n = 300
    f = rng.standard_normal(n).astype(np.float32)
    g = rng.integers(0, 6, n).astype(np.float32)
    counts = rng.integers(0, 20, 12).astype(np.int32)
    c = Ctr([f, g], 3, simple=[simple_table(1, 1, 5, 0, 6, 1.0, 2.0, denominator=30),
                               simple_table(2, 1, 0, 0, 12, 0.5, 1.0, classes=2)], counts=counts)
    c.call()
    ctr1 = (counts[:6][g.astype(int)].astype(np.float32) + F32(1)) / (F32(2) + F32(30))
    good = counts[1::2][g.astype(int)].astype(np.float32)
    total = (counts[0::2] + counts[1::2])[g.astype(int)].astype(np.float32)
    ctr2 = (good + F32(0.5)) / (F32(1) + total)
    mine = np.stack([f, ctr1, ctr2]).astype(np.float32)
    np.testing.assert_array_equal(c.columns(), mine)
    model = Model([[-0.5, 0.0, 0.5], [0.3, 0.5], [0.2, 0.6]], [1, 1, 1], [0, 0, 0],
                  [([(0, 1, 0), (1, 0, 0)], rng.standard_normal((4, 1)).astype(np.float32)),
                   ([(2, 1, 0)], rng.standard_normal((2, 1)).astype(np.float32))], 1, False)
    out_a = np.zeros((n, 1), np.float32)
    out_b = np.zeros((n, 1), np.float32)
    expanded = c.columns().copy()
    ti.forest_host_gbdt_predict(model.addrs(expanded, out_a), model.params(n), 0.25)
    ti.forest_host_gbdt_predict(model.addrs(mine, out_b), model.params(n), 0.25)
    np.testing.assert_array_equal(out_a, out_b)
    np.testing.assert_array_equal(out_a, model.predict(mine.T.copy(), 0.25))
