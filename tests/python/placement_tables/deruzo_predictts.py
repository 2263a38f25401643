"""Placement sizes of deruzo_predictts."""

MODULE = "deruzo_predictts"

# Sizes at which these entries run several pool tasks with their buffers apart.
SIZES = {
    # ARIMA(1,1,1): state 2, so the Kalman filter's series loop splits once batch x (n_obs - 1)
    # x (2^3 + 32) passes 2 x 32768: n_obs = 548 at three series (the prediction keeps its six
    # steps past the data).
    "arima_predict": {"batch": 3, "n_obs": 548, "end": 554},
    "arima_forecast": {"batch": 3, "n_obs": 548},
    # batch x h forecast cells, and batch x n predicted values, split from 32768
    # (src/holtwinters/host/hw_predict.cpp).
    "holtwinters_forecast": {"batch": 3, "h": 10923},
    "holtwinters_predict": {"batch": 3, "n": 10923},
}

SKIP = {}

# Loops whose order defines the result, on the calling thread at any size: entry -> (the
# loop and its file, why its order is the result's).
ORDERED = {
    "kpss_test": (
        "the series loop of _kpss_flags_host (src/bindings/kpss_host_test.cpp) runs on the calling thread",
        "a fixed-order reduction: the partial sums of the series are formed in its order"),
    "select_d": (
        "the rounds over d and the series loop of _kpss_flags_host (src/bindings/kpss_host_test.cpp) run on the "
        "calling thread",
        "a fixed-order reduction: the partial sums of the series are formed in its order"),
}
# Loops over independent items left on the calling thread: entry -> (the loop and its
# file, the size below which a dispatch costs more than the loop).
SMALL = {}

# Sizes at which a copied caller buffer passes 2 MiB and the copy splits into block tasks: the
# apart call runs once at them, at four workers, and the row's loop must still stay on the
# calling thread.
LARGE = {"kpss_test": {"n_obs": 300000}, "select_d": {"n_obs": 300000}}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why.
KEEPS = {
    "arima_forecast": {((4,), (0,), "start"): (
        "output [4] over input [0]: read first, call.reads_first() in arima_forecast_binding "
        "(src/bindings/deruzo_predictts/arima_host_predict.cpp)")},
    "arima_predict": {((4,), (0,), "start"): (
        "output [4] over input [0]: read first, call.reads_first() in arima_predict_binding "
        "(src/bindings/deruzo_predictts/arima_host_predict.cpp)")},
    "holtwinters_forecast": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in holtwinters_forecast_binding "
        "(src/bindings/holtwinters_host_predict.cpp)")},
    "holtwinters_predict": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in holtwinters_predict_binding "
        "(src/bindings/holtwinters_host_predict.cpp)")},
    "kpss_test": {((1,), (0,), "start"): (
        "output [1] over input [0]: read first, call.reads_first() in kpss_test_binding "
        "(src/bindings/kpss_host_test.cpp)")},
}
