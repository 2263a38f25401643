"""Placement sizes of the deruzo_convnet layer entries (the trainer's rows are in their own file)."""

MODULE = "deruzo_convnet"

# Large enough that every parallel stage splits into several tasks at 3 workers: element
# loops from 49152 elements (run_tasks), convolution stages from 3 · 16384 units of work, and
# products the engine splits, while each call stays well under a second.
_ELEMENTS = {"n": 100000}
_LINEAR = {"rows": 512, "fin": 256, "fout": 128}
_CONV = {"N": 8, "C": 8, "H": 32, "W": 32, "CO": 16}
_POOL = {"N": 8, "CO": 16, "H": 64, "W": 64}
_CHANNELS = {"N": 8, "C": 4, "HW": 4096}

SIZES = {
    "x_cnn_gemm": {"M": 256, "NN": 256, "K": 256},
    **{name: _ELEMENTS for name in ("x_cnn_relu_forward", "x_cnn_relu_backward", "x_cnn_add", "x_cnn_mul",
                                    "x_cnn_sgd", "x_cnn_sgd_r", "x_cnn_adam", "x_cnn_adam_r")},
    **{name: _LINEAR for name in ("x_cnn_linear_forward", "x_cnn_linear_forward_r", "x_cnn_linear_backward",
                                  "x_cnn_linear_backward_r")},
    "x_cnn_softmax_xent": {"rows": 50000, "classes": 4},
    "x_cnn_softmax_xent_r": {"rows": 50000, "classes": 4},
    **{name: _CONV for name in ("x_cnn_conv2d_forward", "x_cnn_conv2d_backward", "x_cnn_conv_block_forward",
                                "x_cnn_conv_block_forward_r", "x_cnn_conv_block_backward",
                                "x_cnn_conv_block_backward_r")},
    **{name: _POOL for name in ("x_cnn_maxpool2d_forward", "x_cnn_maxpool2d_backward", "x_cnn_avgpool2d_forward",
                                "x_cnn_avgpool2d_backward")},
    **{name: _CHANNELS for name in ("x_cnn_batchnorm_forward", "x_cnn_batchnorm_backward", "x_cnn_dropout2d")},
    "x_cnn_csr_build": {"n": 700, "nnz": 3000},
    "x_cnn_gcn_loops": {"n": 700, "nnz": 3000},
    "x_cnn_res_gather": {"n": 500, "row": 64, "srows": 500},
    # Padding and adaptive pooling run over their output (input) elements; the graph layers
    # over n·F features, with the fuzz table's fixed four-node CSR.
    "x_cnn_pad2d_forward": {"N": 4, "C": 4, "H": 64, "W": 64},
    "x_cnn_pad2d_backward": {"N": 4, "C": 4, "H": 64, "W": 64},
    "x_cnn_adaptive_pool": {"N": 8, "CO": 8, "H": 64, "W": 64, "OH": 32, "OW": 32},
    "x_cnn_spmm": {"n": 4, "F": 16384, "nnz": 5},
    "x_cnn_graph_op": {"n": 4, "F": 16384, "nnz": 5},
    # The epoch order is filled over run_tasks(n) ranges: two tasks from 2 · 16384 rows.
    "x_cnn_epoch_rows": {"n": 32768},
    # Two steps of 512 rows of 8 × 8 images: each step's row gather copies 512 · 64 = 2 · 16384 floats
    # (two tasks a step) and the last step's column matrix, kept for the caller, 512 · 64 rows of 9
    # (four). The fuzz table's epoch, 10 rows in steps of 4, reaches 16384 units of work nowhere.
    "x_cnn_fit_epoch_r": {"rows": 1024, "batch": 512, "side": 8},
    "x_cnn_fit_epoch_d": {"rows": 1024, "batch": 512, "side": 8},
    # The normalisation's loops run over nodes and over edges: a ring of 32768 nodes with two edges
    # each splits both (the fuzz table's ring of 4 nodes is made for these sizes).
    "x_cnn_gcn_norm": {"n": 32768, "F": 3, "nnz": 65536},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "x_cnn_csr_build": (
        "the counting sort of csr_build_host (src/x_cnn/host/graph_host.cpp): the counts, their prefix sums, then "
        "each edge into its node's next free slot",
        "a prefix: each item's place or value depends on the items before it"),
    "x_cnn_gcn_loops": (
        "the edge and self-loop loops of gcn_loops_host (src/x_cnn/host/graph_host.cpp), each kept edge stored after "
        "the ones before it",
        "a prefix: each item's place or value depends on the items before it"),
    "x_cnn_adam_hyper_d": (
        "the Adam step rows (_adam_rows in src/bindings/deruzo_convnet/epoch.cpp) are formed one step after another "
        "on the calling thread, then copied out in one plain loop",
        "steps in order: each step starts from the state the one before left"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "x_cnn_res_download": "the one memmove of copy_entry (src/bindings/deruzo_convnet/resident.cpp)",
    "x_cnn_res_argmax": "the row loop of res_argmax_binding (src/bindings/deruzo_convnet/resident.cpp)",
    "x_cnn_res_gather": "the row copies of copy_rows (src/bindings/deruzo_convnet/resident.cpp)",
}

# Buffers the call never reads, or reads only in part, at the table's values (path -> why).
UNREAD = {
    "x_cnn_graph_op": {(1,): "the second operand: the table's kind takes one"},
    "x_cnn_res_gather": {(1,): "the source: the entry is given no length, and lists the rows its indices reach"},
}
