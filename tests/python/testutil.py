"""Helpers shared by the module tests."""
import pytest

NULL = "deruzo: null buffer address"


def addr(a):
    """Address of a numpy array's data, as the front end passes it."""
    return a.ctypes.data


def refusal(fn, *args):
    """Calls fn(*args), which must raise the base Exception; returns its message."""
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)
