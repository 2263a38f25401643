MODULE = "deruzo_seqmodel"
# Sizes for an entry's placements where the fuzz table's are too small to split into tasks
# (an element launch splits from 32768 items of weight 2 on).
# epoch_schedule splits its epochs from epochs * n = 2 * 32768 on (three workers here).
SIZES = {"optimizer_step": {"n": 100000}, "lamb_step": {"N": 200000},
         "epoch_schedule": {"n": 5000, "e": 20, "bs": 32}}
# Placements left out, by entry: (output argument path, input argument path) -> why.
SKIP = {}

# Buffers the call never reads or writes at the table's values (argument path -> why).
UNREAD = {"optimizer_step": {(0, 4): "the third state vector: the table's Adam rule keeps two"}}
