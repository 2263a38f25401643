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
