MODULE = "deruzo_supportvec"
# Predictions and the pair epilogue split their rows over every worker from two rows on;
# these sizes also run the eight-row kernel path and reach the odd placement 1021 in.
# The fuzz table's first pair-epilogue row runs mode 3; the data-preparation modes have a row
# each, at sizes that reach the odd placement 1021 in (their step-by-step references, with
# every output over every input and over the order, are in test_svm_epilogue.py).
SIZES = {
    "svc_predict": {"n": 600, "d": 4, "s": 4},
    "svr_predict": {"n": 600, "d": 4, "s": 4},
    "svc_pair_epilogue": {"n": 1200, "p": 1, "k": 2},
    "svc_pair_epilogue.mode6": {"rs": 1500, "cs": 2, "ro": 1200, "co": 2},
    "svc_pair_epilogue.mode7": {"n": 3000},
    "svc_pair_epilogue.mode8": {"n": 3000, "w": 3},
    "svc_pair_epilogue.mode9": {"n": 3000, "b": 600, "e": 1200},
    "svc_pair_epilogue.mode10": {"n": 3000},
}
SKIP = {}
# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES.update({
    "svc_fit": {"n": 480, "d": 2},
    "svr_fit": {"n": 192, "d": 3},
    # Two blocks of 2^20 values: the limb sums split by blocks.
    "scale_gamma_limbs": {"n": 1048577},
})

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "svc_ovo_layout": (
        "the sorts and pair loops of ovo_layout_host (src/svm/host/svc_ovo_host.cpp) run on the calling thread: the "
        "last write of a row decides its owner",
        "the last index wins: a repeated index keeps the later item"),
    "svc_platt_train": (
        "the Newton steps of platt_solve (src/svm/host/svc_proba.cpp) and the row loop of HostPlatt::platt_sums "
        "(src/svm/impl/svc_rows.cpp) run on the calling thread",
        "steps in order: each step starts from the state the one before left"),
    # The data-preparation modes run on the calling thread with the interpreter lock held,
    # one element after another: an output laid over an input reads what the steps before
    # stored there.
    "svc_pair_epilogue.mode6": (
        "the element loop of svc_gather (src/svm/host/svc_proba.cpp) runs on the calling thread",
        "steps in order: an element reads the source and index words as the stores before it left them"),
    "svc_pair_epilogue.mode7": (
        "the row loop of _glue_select (src/svm/host/svc_proba.cpp) runs on the calling thread",
        "a prefix: each selected row is stored at the count of the rows selected before it"),
    "svc_pair_epilogue.mode8": (
        "the row loop of svc_c_rows (src/svm/host/svc_proba.cpp) runs on the calling thread",
        "steps in order: a row reads its weight and class code as the stores before it left them"),
    "svc_pair_epilogue.mode9": (
        "the steps of fold_steps (src/svm/host/svc_proba.cpp) run on the calling thread",
        "steps in order: each order entry is used as the stores before it left it"),
    "svc_pair_epilogue.mode10": (
        "the steps of assemble_steps (src/svm/host/svc_proba.cpp) run on the calling thread",
        "steps in order: each order entry is used as the stores before it left it"),
    "svc_splitmix_perm": (
        "the element loop of shuffle_perm (src/svm/host/svc_proba.cpp) runs on the calling thread",
        "one generator stream: each draw steps the generator the draws before it left"),
}
# Loops that never split, at any size: entry -> the loop and its file. A row moves to SMALL
# with the span runner's size once a measurement (bench/placement_check.py) says where
# splitting pays.
UNSPLIT = {
    "svc_dual_gemv": "the column loop of dual_gemv_host (src/svm/host/svc_ovo_host.cpp) runs on the calling thread",
    "svc_portable_math": (
        "the element loop of svc_portable_math_binding (src/bindings/deruzo_supportvec/proba.cpp) runs on the "
        "calling thread"),
}

# Buffers the call never reads or writes at the table's values (argument path -> why).
UNREAD = {"iforest_run": {(3,): "an output the table's `want` code does not choose: its address is never read"}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "iforest_run": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in iforest_run_binding "
        "(src/bindings/deruzo_supportvec/iforest.cpp)")},
    "scale_gamma_limbs": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in scale_gamma_limbs_host_binding "
        "(src/bindings/scale_gamma_binding.cpp)")},
    "svc_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in fit_entry "
        "(src/bindings/deruzo_supportvec/fit.cpp)")},
    "svc_platt_train": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in svc_platt_train_binding "
        "(src/bindings/deruzo_supportvec/proba.cpp)")},
    "svc_portable_math": {((1,), (0,), "start"): (
        "output [1] exactly over input [0]: element lanes listed in svc_portable_math_binding "
        "(src/bindings/deruzo_supportvec/proba.cpp)")},
    "svr_fit": {((2,), (0,), "start"): (
        "output [2] over input [0]: read first, call.reads_first() in fit_entry "
        "(src/bindings/deruzo_supportvec/fit.cpp)")},
}
