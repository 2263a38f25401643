"""Placements of deruzo_convnet entries that keep their workers (the scope counter stays at 0
and the call still splits at four workers)."""

MODULE = "deruzo_convnet"

KEEPS = {
    # Element lanes: y[i] from x[i] alone.
    "x_cnn_relu_forward": {((1,), (0,), "start"): "y exactly over x: an element loop's lane"},
    # Row lanes: row r of the gradient and the probabilities from row r of the logits.
    "x_cnn_softmax_xent": {((2,), (0,), "start"): "grad exactly over the logits: a row loop's row lane",
                           ((3,), (0,), "start"): "probs exactly over the logits: a row loop's row lane"},
    # The product reads x and W whole before y is stored; only the bias is read as y is.
    "x_cnn_linear_forward": {((3,), (0,), "start"): "y over x: the product reads x first",
                             ((3,), (0,), "odd"): "y inside x: the product reads x first"},
    # From five rows on the engine packs A and B before its first store to C.
    "x_cnn_gemm": {((2,), (0,), "start"): "C over A: the engine reads A and B first",
                   ((2,), (1,), "start"): "C over B: the engine reads A and B first"},
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS.update({
    "x_cnn_adaptive_pool": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_cnn_add": {((2,), (0,), "start"): "output [2] exactly over input [0]: element lanes"},
    "x_cnn_batchnorm_backward": {((2,), (0,), "start"): "output [2] exactly over input [0]: element lanes"},
    "x_cnn_batchnorm_forward": {((1,), (0,), "start"): "output [1] exactly over input [0]: element lanes"},
    "x_cnn_dropout2d": {((1,), (0,), "start"): "output [1] exactly over input [0]: element lanes"},
    "x_cnn_gcn_norm": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_cnn_graph_op": {((2,), (0,), "start"): "output [2] over input [0]: the input is read whole first"},
    "x_cnn_linear_forward_r": {((3,), (0,), "start"): "output [3] over input [0]: the input is read whole first"},
    "x_cnn_maxpool2d_forward": {((1,), (2,), "start"): "output [1] exactly over output [2]: row lanes"},
    "x_cnn_mul": {((2,), (0,), "start"): "output [2] exactly over input [0]: element lanes"},
    "x_cnn_pad2d_backward": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_cnn_pad2d_forward": {((1,), (0,), "start"): "output [1] over input [0]: the input is read whole first"},
    "x_cnn_relu_backward": {((2,), (0,), "start"): "output [2] exactly over input [0]: element lanes"},
    "x_cnn_softmax_xent_r": {((2,), (0,), "start"): "output [2] exactly over input [0]: row lanes"},
    "x_cnn_spmm": {((2,), (0,), "start"): "output [2] over input [0]: the input is read whole first"},
})
