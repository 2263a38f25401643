import pytest

import deruzo_base as db

PROBES = [
    ("core_host_numeric_mode", 1),
    ("core_host_vendor", "cpu"),
    ("core_host_column", "cpu"),
    ("core_host_sabotage", False),
    ("deruzo_vendor", "cpu"),
    ("deruzo_numeric_mode", 1),
]


@pytest.mark.parametrize("name,want", PROBES)
def test_probes(name, want):
    got = getattr(db, name)()
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("name,_", PROBES)
def test_probe_refuses_an_argument(name, _):
    with pytest.raises(Exception) as e:
        getattr(db, name)(1)
    assert type(e.value) is Exception
    assert str(e.value) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


def test_keywords_are_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        db.core_host_vendor(x=1)


def test_module_and_function_documentation():
    assert db.__doc__ is None
    for name in dir(db):
        if not name.startswith("__"):
            assert getattr(db, name).__doc__ == " "
