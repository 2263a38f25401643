"""Program building for deruzo_featurize's interpreter, and plain references of its units."""
import pathlib
import re

import numpy as np

import deruzo_featurize as fz
from testutil import named_slots

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "x_prep"

# Op names to codes, read from the interpreter's op table so that the two cannot drift.
CODES = {name: int(code) for code, name in re.findall(r'\((\d+), "(\w+)"\)', (SRC / "host" / "op_table.hpp").read_text())}

# The slot struct of each op whose unit names its record's slots. The builder takes the
# field names from the struct itself, so a builder and its unit cannot disagree.
SLOT_STRUCTS = {
    "sort_cols": "SortColsSlots",
    "col_stats": "ColumnScanSlots",
    "quantile": "QuantileSlots",
    "affine": "AffineSlots",
    "scale_params": "ScaleParamsSlots",
    "unique_cols": "SortedColumnsSlots",
    "mode_cols": "SortedColumnsSlots",
    "lookup": "LookupSlots",
    "count_neg": "ColumnScanSlots",
    "onehot": "OnehotSlots",
    "i32_to_f32": "ConvertSlots",
    "f32_to_i32": "ConvertSlots",
    "threshold": "CellParamSlots",
    "matmul": "MatmulSlots",
    "row_softmax": "RowSoftmaxSlots",
    "row_argmax": "RowArgmaxSlots",
    "class_stats": "ClassStatsSlots",
    "center_rows": "CenterRowsSlots",
    "eigh_rr": "EighRrSlots",
    "fill_negative": "CellParamSlots",
    "te_global": "TeGlobalSlots",
    "te_enc": "TeEncSlots",
    "te_apply": "TeApplySlots",
    "mark_missing": "CellParamSlots",
    "impute_gather": "ImputeGatherSlots",
    "kbins_edges": "KbinsEdgesSlots",
    "kbins_codes": "KbinsCodesSlots",
    "gnb_eps": "GnbEpsSlots",
    "gnb_params": "GnbParamsSlots",
    "gnb_jll": "GnbJllSlots",
    "class_log_prior": "ClassLogPriorSlots",
    "mnb_params": "MnbParamsSlots",
    "bnb_params": "BnbParamsSlots",
    "cnb_params": "CnbParamsSlots",
    "cat_params": "CatParamsSlots",
    "cat_jll": "CatJllSlots",
    "lda_prep": "LdaPrepSlots",
    "lda_w": "LdaWSlots",
    "lda_stage2": "LdaStage2Slots",
    "lda_stage3": "LdaStage3Slots",
    "qda_cov": "QdaCovSlots",
    "qda_prep": "QdaPrepSlots",
    "qda_dec": "QdaDecSlots",
    "qt_apply": "QtSlots",
    "pt_fit": "PtFitSlots",
    "pt_apply": "PtApplySlots",
    "std_params": "StdParamsSlots",
    "normalize": "NormalizeSlots",
    "poly": "PolySlots",
    "spline_knots": "SplineKnotsSlots",
    "spline_apply": "SplineApplySlots",
    "label_binarize": "LabelBinarizeSlots",
    "mark_cells": "MarkCellsSlots",
    "ii_mean": "IiMeanSlots",
    "ii_gram": "IiGramSlots",
    "ii_sub": "IiSubSlots",
    "ii_br": "IiBrSlots",
    "ii_predict": "IiPredictSlots",
    "ii_copy": "IiCopySlots",
    "ii_conv": "IiConvSlots",
    "ii_indicator": "IiListedSlots",
    "ii_take": "IiListedSlots",
    "var_ptp": "VarPtpSlots",
    "f_classif": "FClassifSlots",
    "f_regression": "FRegressionSlots",
    "chi2": "Chi2Slots",
    "mi_colscale": "MiColscaleSlots",
    "mi_noise": "MiNoiseSlots",
    "mi_cc": "MiCcSlots",
    "mi_cd": "MiCdSlots",
    "mi_reduce": "MiReduceSlots",
    "sqsum_cols": "ColumnScanSlots",
    "log": "NbLogSlots",
    "robust_uv": "RobustUvSlots",
    "qt_inverse": "QtSlots",
    "pt_inverse": "PtApplySlots",
    "block_argmax": "BlockArgmaxSlots",
    "ord_inverse": "OrdInverseSlots",
    "code_table": "CodeTableSlots",
    "code_fill": "CodeFillSlots",
    "kbins_inverse": "KbinsInverseSlots",
    "da_shrink": "DaShrinkSlots",
    "da_pool": "DaPoolSlots",
    "sym_fn": "SymFnSlots",
    "da_intercept": "DaInterceptSlots",
    "evr": "EvrSlots",
    "class_stats_w": "ClassStatsWSlots",
    "binarize": "BinarizeSlots",
    "code_counts": "CodeCountsSlots",
    "remap_codes": "RemapCodesSlots",
    "add": "AddSlots",
    "gnb_merge": "GnbMergeSlots",
    "cat_counts": "CatCountsSlots",
    "cat_flp": "CatFlpSlots",
    "mi_dc": "MiDcSlots",
    "mi_dd": "MiDdSlots",
    "kbins_gw": "KbinsGwSlots",
    "kbins_wq": "KbinsWqSlots",
    "kbins_wkm": "KbinsWkmSlots",
    "ii_sigma": "IiSigmaSlots",
    "ii_post": "IiPredictSlots",
    "scaler_stats": "ScalerStatsSlots",
    "std_scale": "StdScaleSlots",
    "gate_cols": "GateColsSlots",
    "pt_init": "PtInitSlots",
    "pt_map": "PtMapSlots",
    "pt_fold": "PtFoldSlots",
    "ii_rowabs": "IiRowAbsSlots",
    "te_bucket": "TeBucketSlots",
    "pt_log": "PtLogSlots",
    "pt_spts": "PtSptsSlots",
    "pt_smap": "PtSmapSlots",
    "pt_sfold": "PtSfoldSlots",
    "pt_sres": "PtSresSlots",
    "index_gather": "IndexGatherSlots",
    "te_hist": "TeChunkSlots",
    "te_chunk_scan": "TeChunkScanSlots",
    "te_starts": "TeStartsSlots",
    "te_hscatter": "TeChunkSlots",
    "lab_load": "LabLoadSlots",
    "block_runs": "BlockPassSlots",
    "block_scan": "BlockScanSlots",
    "block_heads": "BlockPassSlots",
    "block_neg": "BlockPassSlots",
    "colb_part": "ColbPartSlots",
    "colb_fold": "ColbFoldSlots",
    "colb_ss": "ColbSsSlots",
    "colb_var": "ColbFoldSlots",
    "maxabs_scale": "MaxabsScaleSlots",
    "csb_part": "CsbPartSlots",
    "csb_fold": "CsbFoldSlots",
    "csb_ss": "CsbSsSlots",
    "csb_var": "CsbVarSlots",
    "cat_hpart": "CatHpartSlots",
    "cat_hfold": "CatHfoldSlots",
    "csr_mark": "CsrMarkSlots",
    "mask_count": "MaskRowsSlots",
    "mask_rows": "MaskRowsSlots",
    "gather_sub": "GatherSubSlots",
    "scatter_clip": "ScatterClipSlots",
    "hconcat": "HconcatSlots",
    "place_block": "PlaceBlockSlots",
    "zero_fill": "ZeroFillSlots",
    "cat_mark": "CatMarkSlots",
    "mark_count": "MarkListSlots",
    "mark_index": "MarkListSlots",
    "csb1_part": "CsbPartSlots",
    "col_any": "ColumnScanSlots",
    "csr_dense": "CsrDenseSlots",
    "csb1_ss": "CsbSsSlots",
    "fcb_part": "FcbPartSlots",
    "fcb_fin": "FcbFinSlots",
    "frb_part1": "FrbPart1Slots",
    "frb_mean": "FrbMeanSlots",
    "frb_part2": "FrbPart2Slots",
    "frb_fin": "FrbFinSlots",
    "ptb_part1": "PtbPart1Slots",
    "ptb_mean": "PtbMeanSlots",
    "ptb_part2": "PtbPart2Slots",
    "ptb_fin": "PtbFinSlots",
    "ptb_step": "PtbStepSlots",
    "p2v_code_count": "P2vCodeSlots",
    "p2v_col_scan": "P2vColScanSlots",
    "p2v_vec_scan": "P2vVecScanSlots",
    "p2v_code_scatter": "P2vCodeSlots",
    "p2v_row_gather": "P2vRowGatherSlots",
    "p2v_rand_below": "P2vRandBelowSlots",
    "p2v_sel_count": "P2vSelSlots",
    "p2v_row_scan": "P2vRowScanSlots",
    "p2v_sel_write": "P2vSelSlots",
    "p2v_transpose": "P2vTransposeSlots",
    "p2v_has_value": "P2vHasValueSlots",
    "p2v_abscorr_cell": "P2vAbscorrCellSlots",
    "p2v_col_norm": "P2vColNormSlots",
    "q64_softmax": "Q64SoftmaxSlots",
    "f2_block_wsum": "F2BlockWsumSlots",
    "f2_cumsum": "F2CumsumSlots",
    "f2_wdraw": "F2WdrawSlots",
    "f2_perm": "F2PermSlots",
    "f2_wpick": "F2WpickSlots",
    "f2_nonneg": "F2NonnegSlots",
    "gb_part": "GbPartSlots",
    "gb_fold": "GbFoldSlots",
    "qcb_part": "QcbPartSlots",
    "qcb_fold": "QcbFoldSlots",
    "f2_code_gather": "F2CodeGatherSlots",
    "c2_tail_above": "C2TailAboveSlots",
    "c2_kfold": "C2KfoldSlots",
    "c2_lower_weight": "C2LowerWeightSlots",
    "c2_code_bound": "C2CodeBoundSlots",
    "c2_strat_fold": "C2StratFoldSlots",
    "c2_integral": "C2IntegralSlots",
    "c2_isum": "C2IsumSlots",
    "c2_code_below": "C2CodeBelowSlots",
    "c2_inf_m1": "C2InfM1Slots",
    "c2_inf_code": "C2InfCodeSlots",
    "c2_empty_fill": "C2EmptyFillSlots",
    "c2_key64": "C2Key64Slots",
    "c2_top_keys": "C2TopKeysSlots",
    "c2_key_above": "C2KeyAboveSlots",
    "c2_low_rank_clear": "C2LowRankClearSlots",
    "c2_zero_tally": "C2ZeroTallySlots",
    "c2_code_offset": "C2CodeOffsetSlots",
    "c2_order": "C2OrderSlots",
    "c2_select_rows": "C2SelectRowsSlots",
    "c2_ii_rand": "C2IiRandSlots",
    "c2_nanmax": "C2NanmaxSlots",
    "c2_grid": "C2GridSlots",
    "c2_pair_check": "C2PairCheckSlots",
    "c2_col_blank": "C2ColBlankSlots",
    "c2_zero_flag": "C2ZeroFlagSlots",
    "c2_rec5_check": "C2Rec5CheckSlots",
    "c2_rec4_gather": "C2Rec4GatherSlots",
    "c2_add64": "C2Add64Slots",
    "c2_count_nonfinite": "C2CountNonfiniteSlots",
}

# The headers the units' slot structs may sit in.
SLOT_ROOTS = (SRC, SRC.parent / "naive_bayes")

# Op name to its slot names in slot order (p0 first); None when the struct is not found once.
SLOTS = named_slots(SLOT_STRUCTS, SLOT_ROOTS)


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
