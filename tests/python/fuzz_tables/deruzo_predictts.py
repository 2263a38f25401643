"""Argument descriptions of deruzo_predictts for the entry fuzzer."""
from fuzzlib import Addr, Const, Entry, Float, Int, Seq, Size

MODULE = "deruzo_predictts"

N, B, FREQ, H, NOBS = Size("n"), Size("batch"), Size("freq"), Size("h"), Size("n_obs")
SIZES = {"n": 24, "batch": 3, "freq": 4, "h": 6, "n_obs": 40, "k": 1, "n_exog": 2}
# ARIMA(1,1,1) with an intercept and two regressors. The intercept flag k counts k parameter
# slots and n_exog sizes the regressor buffers, so both are sizes here.
ARIMA_ORDER = (Int(1), Int(1), Int(1), Int(0), Int(0), Int(0), Int(0), Size("k"), Size("n_exog"))
PARAMS = "batch*(max(k,0)+max(n_exog,0)+3)"


ENTRIES = [Entry(name, []) for name in (
    "forecast_host_numeric_mode", "forecast_host_vendor", "forecast_host_column", "forecast_host_sabotage",
    "arima_vendor", "arima_numeric_mode", "tsa_vendor")] + [
    Entry("arima_predict", [Addr("f32", "batch*n_obs"), Addr("f32", "batch*n_obs*n_exog"),
                            Addr("f32", "batch*max(end-n_obs,0)*n_exog"),
                            Addr("f32", PARAMS, fill="bits:3e800000"), Addr("f32", "batch*end", out=True),
                            Seq((B, NOBS, Int(0), Size("end"), *ARIMA_ORDER))], dict(SIZES, end=46)),
    Entry("arima_forecast", [Addr("f32", "batch*n_obs"), Addr("f32", "batch*n_obs*n_exog"),
                             Addr("f32", "batch*h*n_exog"),
                             Addr("f32", PARAMS, fill="bits:3e800000"), Addr("f32", "batch*h", out=True),
                             Seq((B, NOBS, H, *ARIMA_ORDER, Int(0)))], dict(SIZES)),
    Entry("holtwinters_forecast", [Addr("f32", "3*(n-freq)*batch", fill="uniform"), Addr("f32", "batch*h", out=True),
                                   Seq((N, B, FREQ, H)), Const("add")], dict(SIZES)),
    Entry("holtwinters_predict", [Addr("f32", "3*(n-freq)*batch", fill="uniform"), Addr("f32", "n*batch", out=True),
                                  Seq((N, B, FREQ, Int(0), N)), Const("mul")], dict(SIZES)),
    Entry("kpss_test", [Addr("f32", "batch*n_obs"), Addr("i32", "batch", out=True), Addr("f32", "batch", out=True),
                        Seq((B, NOBS, Int(1), Int(0), Int(4), Float(0.05)))], dict(SIZES)),
    Entry("select_d", [Addr("f32", "batch*n_obs"), Addr("i32", "batch", out=True),
                       Seq((B, NOBS, Int(0), Int(4), Int(2), Float(0.05)))], dict(SIZES)),
]
