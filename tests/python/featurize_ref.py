"""Program building for deruzo_featurize's interpreter, and plain references of its units."""
import pathlib
import re

import numpy as np

import deruzo_featurize as fz
from testutil import slot_fields

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "x_prep"

# Op names to codes, read from the interpreter's op table so that the two cannot drift.
CODES = {name: int(code) for code, name in re.findall(r'\((\d+), "(\w+)"\)', (SRC / "host" / "op_table.hpp").read_text())}

# The slot struct of each op whose unit names its record's slots. The builder takes the
# field names from the struct itself, so a builder and its unit cannot disagree.
SLOT_STRUCTS = {
    "pt_fit": "PtFitSlots",
    "spline_apply": "SplineApplySlots",
    "mi_cc": "MiCcSlots",
    "mi_cd": "MiCdSlots",
    "mi_dc": "MiDcSlots",
    "qda_cov": "QdaCovSlots",
    # h3
    "col_stats": "ColumnScanSlots",
    "quantile": "QuantileSlots",
    "affine": "AffineSlots",
    "scale_params": "ScaleParamsSlots",
    "var_ptp": "VarPtpSlots",
    "sqsum_cols": "ColumnScanSlots",
    "scaler_stats": "ScalerStatsSlots",
    "std_scale": "StdScaleSlots",
    "unique_cols": "SortedColumnsSlots",
    "mode_cols": "SortedColumnsSlots",
    "lookup": "LookupSlots",
    "count_neg": "ColumnScanSlots",
    "onehot": "OnehotSlots",
    "block_argmax": "BlockArgmaxSlots",
    "ord_inverse": "OrdInverseSlots",
    "remap_codes": "RemapCodesSlots",
    "i32_to_f32": "ConvertSlots",
    "f32_to_i32": "ConvertSlots",
    "threshold": "CellParamSlots",
    "fill_negative": "CellParamSlots",
    "mark_missing": "CellParamSlots",
    "row_argmax": "RowArgmaxSlots",
    "label_binarize": "LabelBinarizeSlots",
    "mark_cells": "MarkCellsSlots",
    "gate_cols": "GateColsSlots",
    "impute_gather": "ImputeGatherSlots",
    "code_table": "CodeTableSlots",
    "code_fill": "CodeFillSlots",
    "binarize": "BinarizeSlots",
    "code_counts": "CodeCountsSlots",
    "add": "AddSlots",
    "matmul": "MatmulSlots",
    "row_softmax": "RowSoftmaxSlots",
    "class_stats": "ClassStatsSlots",
    "center_rows": "CenterRowsSlots",
    "class_stats_w": "ClassStatsWSlots",
    "index_gather": "IndexGatherSlots",
    "block_runs": "BlockPassSlots",
    "block_scan": "BlockScanSlots",
    "block_heads": "BlockPassSlots",
    "block_neg": "BlockPassSlots",
    "te_global": "TeGlobalSlots",
    "te_enc": "TeEncSlots",
    "te_apply": "TeApplySlots",
    "te_bucket": "TeBucketSlots",
    "te_hist": "TeChunkSlots",
    "te_chunk_scan": "TeChunkScanSlots",
    "te_starts": "TeStartsSlots",
    "te_hscatter": "TeChunkSlots",
    "mi_colscale": "MiColscaleSlots",
    "mi_noise": "MiNoiseSlots",
    "mi_reduce": "MiReduceSlots",
    "mi_dd": "MiDdSlots",
    "gb_part": "GbPartSlots",
    "gb_fold": "GbFoldSlots",
    "qcb_part": "QcbPartSlots",
    "qcb_fold": "QcbFoldSlots",
}

# The headers the units' slot structs may sit in.
SLOT_ROOTS = ("x_prep", "naive_bayes")


def slot_struct_headers(struct):
    """The headers that declare `struct` (a sound table has exactly one)."""
    return [h for root in SLOT_ROOTS for h in sorted((SRC.parent / root).rglob("*.hpp"))
            if f"struct {struct} {{" in h.read_text()]


def _slots():
    out = {}
    for name, struct in SLOT_STRUCTS.items():
        headers = slot_struct_headers(struct)
        out[name] = slot_fields(headers[0], struct) if len(headers) == 1 else None
    return out


# Op name to its slot names in slot order (p0 first); None when the struct is not found once.
SLOTS = _slots()


class Program:
    """Op records (op, n, p0..p13) over one float32 arena."""

    def __init__(self):
        self.records = []

    def op(self, code, n, *params):
        assert len(params) <= 14
        self.records.append([code, n, *params] + [0] * (14 - len(params)))
        return self

    def named(self, name, n, **slots):
        """A record of the op called `name`, its slots given by name (unnamed ones 0)."""
        order = SLOTS[name]
        assert set(slots) <= set(order), set(slots) - set(order)
        return self.op(CODES[name], n, *(slots.get(s, 0) for s in order))

    def array(self):
        return np.array(self.records, dtype=np.int32).reshape(-1, 16)

    def run(self, arena):
        prog = self.array()
        if not len(prog):
            prog = np.zeros((1, 16), np.int32)
        return fz.x_prep_run(arena.ctypes.data, arena.size, prog.ctypes.data, len(self.records))


def f32(values):
    return np.asarray(values, dtype=np.float32)


def bits(a):
    return np.asarray(a, dtype=np.float32).view(np.uint32)


def i32(arena):
    return arena.view(np.int32)


def f32_from_bits(b):
    return np.array([b], dtype=np.uint32).view(np.float32)[0]
