MODULE = "deruzo_seqmodel"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (an executor launch of n items of weight w splits once n * w >= 2 * 32768; a copy in or
# out of the executor once it passes one piece of 65536 floats).
# epoch_schedule splits its epochs from epochs * n = 2 * 32768 on (three workers here).
SIZES = {"optimizer_step": {"n": 100000}, "lamb_step": {"N": 200000},
         "epoch_schedule": {"n": 5000, "e": 20, "bs": 32},
         # R rows from 256 on: the row statistics (af_row, weight 256 a row) split.
         "adafactor_step": {"R": 256, "C": 5},
         # B x h forecasts from 32768 on: the fill and the level scaling (weight 2) split.
         "croston_forecast": {"B": 32, "h": 1024},
         # M rows from 256 on: the forward rows (ln_fwd, weight 256 a row) split.
         "layer_norm": {"M": 256, "D": 9},
         # batches of 256 rows: the row losses (mlp_rowloss, weight 256 a row) split.
         "mlp_fit": {"N": 256, "batch": 256},
         # chunks of 512 rows x 64 hidden units: the hidden layer's epilogue (weight 2 a cell,
         # 32768 cells) splits.
         "mlp_predict": {"N": 512, "chunk": 512, "h": 64},
         # T tokens from 256 on: the routing (moe_route, weight 256 a token) splits.
         "moe_forward": {"T": 256},
         # (ns + 1) x N feature items from 32768 on: the feature kernel (weight 2) splits.
         "prophet_features": {"N": 2048, "ns": 15},
         # batches of 256 rows: the cross-entropy rows (weight 256 a row) split.
         "rnn_fit": {"N": 256, "B": 256},
         # chunks of 256 rows: the class softmax (weight 256 a row) splits.
         "rnn_predict": {"N": 256, "chunk": 256},
         # (kt + K p) x (n - p) design cells past 32768: the design kernel (weight 2) splits.
         "var_fit": {"n": 4684},
         # K x h forecasts past 65536 floats: the copy out splits into two pieces (the
         # forecast recursion itself is one item on the calling thread).
         "var_forecast": {"h": 21846}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}

# Buffers the call never reads or writes at the table's values (argument path -> why).
UNREAD = {"optimizer_step": {(0, 4): "the third state vector: the table's Adam rule keeps two"}}

# Entries that run on the calling thread at any size.
SERIAL = {
    "prophet_days": "the day conversion (days_from_ns, or the binding's memmove), then the summary scan of"
                    " days_info (src/sequence/prophet_prep.cpp) run on the calling thread",
    "prophet_changepoints": "the changepoint loops of user_changepoints (a sort) and auto_changepoints"
                            " (src/sequence/prophet_prep.cpp) run on the calling thread",
}
