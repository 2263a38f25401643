"""deruzo_randforest: import, registered names, probes and the arity refusals."""
import pytest

import deruzo_randforest as rf

PROBES = [
    ("rf_host_numeric_mode", 1),
    ("rf_host_vendor", "cpu"),
    ("rf_host_column", "cpu"),
    ("rf_host_sabotage", False),
    ("rf_vendor", "cpu"),
    ("rf_numeric_mode", 1),
]


def refusal(fn, *args):
    with pytest.raises(Exception) as info:
        fn(*args)
    assert type(info.value) is Exception
    return str(info.value)


def test_registered_names_lead_with_the_probes():
    names = [n for n in rf.__dict__ if not n.startswith("__")]
    assert names[:6] == [p for p, _ in PROBES]
    assert rf.rf_vendor.__doc__ == " "


@pytest.mark.parametrize("name,want", PROBES)
def test_probes(name, want):
    got = getattr(rf, name)()
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("nargs,message", [
    (1, "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"),
    (2, "TypeError: <dizu function>() takes 0 positional arguments but 2 were given"),
])
def test_probe_arity(nargs, message):
    assert refusal(rf.rf_host_vendor, *range(nargs)) == message
