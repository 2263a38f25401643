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


def test_registered_names_are_the_probes_only():
    names = {n for n in dir(m) if not n.startswith("_")}
    assert names == {n for n, _ in PROBES}
    for unbuilt in ("rnn_fit", "stl", "moe_forward", "ets", "prophet_fit"):
        assert not hasattr(m, unbuilt)


@pytest.mark.parametrize("name,value", PROBES)
def test_probe_value_and_arity(name, value):
    got = getattr(m, name)()
    assert got == value and type(got) is type(value)
    with pytest.raises(Exception) as e:
        getattr(m, name)(1)
    assert type(e.value) is Exception
    assert str(e.value) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"

