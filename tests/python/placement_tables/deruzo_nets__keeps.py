"""Placements of deruzo_nets entries that keep their workers (the scope counter stays at 0 and
the call still splits at four workers)."""

MODULE = "deruzo_nets"

KEEPS = {
    # Row lanes: row r of y from row r of x and the weight.
    "rms_norm_forward": {((0, 0), (0, 1), "start"): "y exactly over x: a row loop's row lane"},
    # The step reads the token rows, the weights and the cache it attends over before it stores.
    "transformer_decode_step": {((0, 12), (0, 0), "start"): "y over x: the step reads every input first"},
}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS.update({
    "embedding_forward": {((0, 0), (0, 1), "start"): "output [0][0] over input [0][1]: the input is read whole first"},
    "linear_forward": {((0, 0), (0, 1), "start"): "output [0][0] over input [0][1]: the input is read whole first"},
    "mamba1_decode_step": {
        ((0, 11), (0, 0), "start"): "output [0][11] over input [0][0]: the input is read whole first"},
    "mamba1_forward": {((0, 11), (0, 0), "start"): "output [0][11] over input [0][0]: the input is read whole first"},
    "mamba1_forward_fresh": {
        ((0, 11), (0, 0), "start"): "output [0][11] over input [0][0]: the input is read whole first"},
    "mamba2_decode_step": {
        ((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "mamba2_forward": {((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "mamba2_forward_fresh": {
        ((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "mamba3_decode_step": {
        ((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "mamba3_forward": {((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "mamba3_forward_fresh": {
        ((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "mlp_forward_logits": {((0, 5), (0, 0), "start"): "output [0][5] over input [0][0]: the input is read whole first"},
    "transformer_forward": {
        ((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "transformer_forward_fresh": {
        ((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
    "transformer_forward_int15": {
        ((0, 10), (0, 0), "start"): "output [0][10] over input [0][0]: the input is read whole first"},
})
