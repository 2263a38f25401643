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


# The model entries built so far, in the module's registration order.
ENTRIES = ["rnn_fit", "rnn_predict", "rnn_n_params", "optimizer_step", "mlp_predict", "adafactor_step", "lamb_step", "layer_norm", "epoch_schedule", "moe_forward"]


def test_registered_names_are_the_probes_and_built_entries_in_order():
    names = [n for n in vars(m) if not n.startswith("_")]
    assert names == [n for n, _ in PROBES] + ENTRIES
    for unbuilt in ("mlp_fit", "stl", "ets", "prophet_fit"):
        assert not hasattr(m, unbuilt)


@pytest.mark.parametrize("name,arity", [("rnn_fit", 3), ("rnn_predict", 2), ("rnn_n_params", 1), ("optimizer_step", 3), ("mlp_predict", 2), ("adafactor_step", 3), ("lamb_step", 3),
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

