"""Placement sizes of deruzo_charmodel."""

MODULE = "deruzo_charmodel"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    "byte_lm_host_logits": {"B": 2, "L": 6, "D": 8, "H": 2, "KV": 1, "HD": 4, "F": 12, "NL": 1, "V": 16, "b": 48, "l": 5},
    "byte_lm_host_train_step": {"B": 64, "L": 6, "D": 8, "H": 2, "KV": 1, "HD": 4, "F": 12, "NL": 1, "V": 16, "b": 3, "l": 5},
}

SKIP = {}

# Run on the calling thread at any size (entry -> the loop, and where it is).
SERIAL = {
    "cast_f64_to_f32": "the element cast (cast_loop, src/bindings/hotpath_helpers/casts.cpp) runs on the calling "
                       "thread",
}
