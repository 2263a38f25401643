"""Placements of deruzo_convnet entries that keep their workers (the scope counter stays at 0
and the call still splits at four workers)."""

MODULE = "deruzo_convnet"

KEEPS = {
    # Element lanes: y[i] from x[i] alone.
    "x_cnn_relu_forward": {((1,), (0,), "start"): (
        "y exactly over x: element lanes of the footprint record ElementwiseFootprint "
        "(elementwise_footprint, src/x_cnn/host/ops_host.hpp)")},
    # Row lanes: row r of the gradient and the probabilities from row r of the logits.
    "x_cnn_softmax_xent": {
        ((2,), (0,), "start"): "grad exactly over the logits: row lanes of the footprint record SoftmaxXentFootprint "
                               "(softmax_xent_footprint, src/x_cnn/host/ops_host.hpp)",
        ((3,), (0,), "start"): "probs exactly over the logits: row lanes of the footprint record SoftmaxXentFootprint "
                               "(softmax_xent_footprint, src/x_cnn/host/ops_host.hpp)"},
    # The product reads x and W whole before y is stored; only the bias is read as y is.
    "x_cnn_linear_forward": {
        ((3,), (0,), "start"): "y over x: x read first in the footprint record LinearForwardFootprint "
                               "(linear_forward_footprint, src/x_cnn/host/ops_host.hpp)",
        ((3,), (0,), "odd"): "y inside x: x read first in the footprint record LinearForwardFootprint "
                             "(linear_forward_footprint, src/x_cnn/host/ops_host.hpp)"},
    # From five rows on the engine packs A and B before its first store to C.
    "x_cnn_gemm": {
        ((2,), (0,), "start"): "C over A: the engine reads A and B first, call.reads_first(gh::gemm_reads_first(m)) "
                               "in gemm_binding (src/bindings/deruzo_convnet/dense.cpp)",
        ((2,), (1,), "start"): "C over B: the engine reads A and B first, call.reads_first(gh::gemm_reads_first(m)) "
                               "in gemm_binding (src/bindings/deruzo_convnet/dense.cpp)"},
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS.update({
    "x_cnn_adaptive_pool": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in adaptive_pool_binding "
        "(src/bindings/deruzo_convnet/pool.cpp)")},
    "x_cnn_add": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record ElementwiseFootprint "
        "(elementwise_footprint, src/x_cnn/host/ops_host.hpp)")},
    "x_cnn_batchnorm_backward": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record BatchnormBackwardFootprint "
        "(batchnorm_backward_footprint, src/x_cnn/host/batchnorm_host.hpp)")},
    "x_cnn_batchnorm_forward": {((1,), (0,), "start"): (
        "output [1] exactly over input [0]: element lanes of the footprint record BatchnormForwardFootprint "
        "(batchnorm_forward_footprint, src/x_cnn/host/batchnorm_host.hpp)")},
    "x_cnn_dropout2d": {((1,), (0,), "start"): (
        "output [1] exactly over input [0]: element lanes of the footprint record Dropout2dFootprint "
        "(dropout2d_footprint, src/x_cnn/host/pad_dropout_host.hpp)")},
    "x_cnn_gcn_norm": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in gcn_norm_binding "
        "(src/bindings/deruzo_convnet/graph.cpp)")},
    "x_cnn_graph_op": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in graph_op_binding "
        "(src/bindings/deruzo_convnet/graph.cpp)")},
    "x_cnn_linear_forward_r": {((3,), (0,), "start"): (
        "output [3] over input [0]: x read first in the footprint record LinearForwardFootprint "
        "(linear_forward_footprint, src/x_cnn/host/ops_host.hpp)")},
    "x_cnn_maxpool2d_forward": {((1,), (2,), "start"): (
        "output [1] exactly over output [2]: row lanes of the footprint record MaxpoolForwardFootprint "
        "(maxpool_fwd_footprint, src/x_cnn/host/ops_host.hpp)")},
    "x_cnn_mul": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record ElementwiseFootprint "
        "(elementwise_footprint, src/x_cnn/host/ops_host.hpp)")},
    "x_cnn_pad2d_backward": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in pad_entry "
        "(src/bindings/deruzo_convnet/pad_dropout.cpp)")},
    "x_cnn_pad2d_forward": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in pad_entry "
        "(src/bindings/deruzo_convnet/pad_dropout.cpp)")},
    "x_cnn_relu_backward": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: element lanes of the footprint record ElementwiseFootprint "
        "(elementwise_footprint, src/x_cnn/host/ops_host.hpp)")},
    "x_cnn_softmax_xent_r": {((2,), (0,), "start"): (
        "output [2] exactly over input [0]: row lanes of the footprint record SoftmaxXentFootprint "
        "(softmax_xent_footprint, src/x_cnn/host/ops_host.hpp)")},
    "x_cnn_spmm": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in spmm_binding "
        "(src/bindings/deruzo_convnet/graph.cpp)")},
})
