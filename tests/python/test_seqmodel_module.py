"""deruzo_seqmodel through the real module: its registered names and probes."""
import pytest

import deruzo_seqmodel as m

PROBES = [
    ("x_sequence_host_numeric_mode", 1),
    ("x_sequence_host_vendor", "cpu"),
    ("x_sequence_host_column", "cpu"),
    ("x_sequence_host_sabotage", False),
    ("x_sequence_numeric_mode", 1),
    ("x_sequence_vendor", "cpu"),
]


# Registration order of every name the module will hold; the built ones are registered in it.
ORDER = [
    "x_sequence_host_numeric_mode", "x_sequence_host_vendor", "x_sequence_host_column", "x_sequence_host_sabotage",
    "x_sequence_numeric_mode", "x_sequence_vendor", "rnn_fit", "rnn_predict", "rnn_n_params", "optimizer_step",
    "stl", "var_fit", "var_forecast", "mlp_fit", "mlp_predict", "adafactor_step", "lamb_step", "layer_norm", "theta",
    "croston", "croston_forecast", "ets", "garch", "epoch_schedule", "prophet_days", "prophet_features",
    "prophet_changepoints", "prophet_fit", "prophet_predict", "moe_forward",
]
BUILT = {n for n, _ in PROBES} | {
    "rnn_fit", "rnn_predict", "rnn_n_params", "mlp_fit", "mlp_predict", "moe_forward", "optimizer_step", "adafactor_step", "lamb_step", "layer_norm", "epoch_schedule", "stl", "var_fit", "var_forecast",
    "garch", "prophet_days", "prophet_features", "prophet_changepoints", "prophet_fit", "prophet_predict",
    "theta", "croston", "croston_forecast", "ets"}


def test_registered_names_in_table_order():
    names = [n for n in m.__dict__ if not n.startswith("_")]
    assert set(names) >= BUILT and set(names) <= set(ORDER)
    assert names == [n for n in ORDER if n in set(names)]


@pytest.mark.parametrize("name,arity", [("rnn_fit", 3), ("rnn_predict", 2), ("rnn_n_params", 1), ("optimizer_step", 3), ("mlp_fit", 3), ("mlp_predict", 2), ("adafactor_step", 3), ("lamb_step", 3),
                                        ("layer_norm", 3), ("epoch_schedule", 2), ("moe_forward", 2)])
def test_entry_arity_is_checked_first(name, arity):
    for given in (arity - 1, arity + 1):
        with pytest.raises(Exception) as e:
            getattr(m, name)(*([[]] * given))
        assert type(e.value) is Exception
        assert str(e.value).startswith("TypeError: <dizu function>() ")


@pytest.mark.parametrize("name,value", PROBES)
def test_probe_value_and_arity(name, value):
    got = getattr(m, name)()
    assert got == value and type(got) is type(value)
    with pytest.raises(Exception) as e:
        getattr(m, name)(1)
    assert type(e.value) is Exception
    assert str(e.value) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"

