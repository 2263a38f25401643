"""Placements of deruzo_nets entries that keep their workers (the scope counter stays at 0 and
the call still splits at four workers)."""

MODULE = "deruzo_nets"

KEEPS = {
    # Row lanes: row r of y from row r of x and the weight.
    "rms_norm_forward": {((0, 0), (0, 1), "start"): "y exactly over x: a row loop's row lane"},
    # The step reads the token rows, the weights and the cache it attends over before it stores.
    "transformer_decode_step": {((0, 12), (0, 0), "start"): "y over x: the step reads every input first"},
}
