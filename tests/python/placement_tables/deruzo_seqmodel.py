MODULE = "deruzo_seqmodel"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (an element launch splits from 32768 items of weight 2 on).
SIZES = {"optimizer_step": {"n": 100000}, "lamb_step": {"N": 200000},
         "epoch_schedule": {"n": 5000, "e": 20, "bs": 32}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "adafactor_step": {"R": 288, "C": 5},
    "croston_forecast": {"B": 192, "h": 448},
    "layer_norm": {"M": 280, "D": 9},
    "moe_forward": {"T": 320, "D": 6, "F": 3, "E": 4, "k": 2},
})
