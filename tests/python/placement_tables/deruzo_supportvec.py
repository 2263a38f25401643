MODULE = "deruzo_supportvec"
# Predictions and the pair epilogue split their rows over every worker from two rows on;
# these sizes also run the eight-row kernel path and reach the odd placement 1021 in.
# The fuzz table's pair epilogue runs mode 3; the placements of the data-preparation modes 9
# and 10 (each output over each input) are in test_svm_epilogue.py.
SIZES = {
    "svc_predict": {"n": 600, "d": 4, "s": 4},
    "svr_predict": {"n": 600, "d": 4, "s": 4},
    "svc_pair_epilogue": {"n": 1200, "p": 1, "k": 2},
}
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "svc_fit": {"n": 480, "d": 2},
    "svr_fit": {"n": 192, "d": 3},
})

# Buffers the call never reads or writes at the table's values (argument path -> why).
UNREAD = {"iforest_run": {(3,): "an output the table's `want` code does not choose: its address is never read"}}
