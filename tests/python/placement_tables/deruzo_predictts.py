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

# Entries whose every loop runs on the calling thread, at any size: no [tasks] check.
SERIAL = {
    "kpss_test": "the series loop of _kpss_flags_host (src/bindings/kpss_host_test.cpp) runs on the calling thread",
    "select_d": "the rounds over d and the series loop of _kpss_flags_host (src/bindings/kpss_host_test.cpp) run on"
                " the calling thread",
}
