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


def assert_arity_messages(fn, arity):
    """fn refuses one argument too many and (when it takes any) none at all, in the
    binding layer's wording."""
    plural = "argument" if arity == 1 else "arguments"
    assert refusal(fn, *([None] * (arity + 1))) == (
        f"TypeError: <dizu function>() takes {arity} positional {plural} but {arity + 1} were given")
    if arity:
        assert refusal(fn) == f"TypeError: <dizu function>() missing {arity} required positional {plural}"
