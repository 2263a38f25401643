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


@pytest.fixture(params=["1", "3", None], ids=["t1", "t3", "tdefault"])
def worker_counts(request, monkeypatch):
    """Runs the test with DERUZO_CPU_THREADS = 1, 3 and unset."""
    if request.param is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", request.param)
    return request.param
