MODULE = "deruzo_seqmodel"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (an element launch splits from 32768 items of weight 2 on).
SIZES = {"optimizer_step": {"n": 100000}, "lamb_step": {"N": 200000},
         "epoch_schedule": {"n": 5000, "e": 20, "bs": 32}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}
