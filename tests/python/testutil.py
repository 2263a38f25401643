"""Helpers shared by the module tests."""
import functools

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


def laid_over(under, shape, dtype, at):
    """One block of memory holding a copy of `under` and, `at` bytes in, a buffer of `shape`
    and `dtype` over it (the block enlarged to hold both): returns (the copy, the buffer),
    two views of the block."""
    import numpy as np
    n = int(np.prod(shape)) * np.dtype(dtype).itemsize
    back = np.zeros(max(under.nbytes, at + n), np.uint8)
    back[:under.nbytes] = np.ascontiguousarray(under).reshape(-1).view(np.uint8)
    return back[:under.nbytes].view(under.dtype).reshape(under.shape), back[at:at + n].view(dtype).reshape(shape)


WORKER_COUNTS = ("1", "3", None)


def use_worker_count(monkeypatch, value):
    """Sets DERUZO_CPU_THREADS to value (None unsets it) for the rest of the test."""
    if value is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", value)


def results_per_worker_count(monkeypatch, run):
    """run() under DERUZO_CPU_THREADS = 1, 3 and unset, in that order."""
    out = []
    for value in WORKER_COUNTS:
        use_worker_count(monkeypatch, value)
        out.append(run())
    return out


def results_per_worker_count_and_serial(monkeypatch, run):
    """results_per_worker_count, then run() once more with three workers and
    DERUZO_XN_HOST_SERIAL=1 (the neighbour-module host items taken in order)."""
    out = results_per_worker_count(monkeypatch, run)
    use_worker_count(monkeypatch, "3")
    monkeypatch.setenv("DERUZO_XN_HOST_SERIAL", "1")
    try:
        out.append(run())
    finally:
        monkeypatch.delenv("DERUZO_XN_HOST_SERIAL")
    return out


@pytest.fixture(params=WORKER_COUNTS, ids=["t1", "t3", "tdefault"])
def worker_counts(request, monkeypatch):
    """Runs the test with DERUZO_CPU_THREADS = 1, 3 and unset."""
    use_worker_count(monkeypatch, request.param)
    return request.param


@functools.lru_cache(maxsize=None)
def _header_texts(roots):
    """(path, text) of every C++ header under the directories `roots`, read once."""
    return tuple((h, h.read_text()) for root in roots for h in sorted(root.rglob("*.hpp")))


def slot_struct_headers(struct, roots):
    """The C++ headers under the directories `roots` that declare the struct `struct` (a
    sound table has exactly one)."""
    return [h for h, text in _header_texts(tuple(roots)) if f"struct {struct} {{" in text]


def named_slots(slot_structs, roots):
    """Op name to the int32 field names, in slot order, of its slot struct in `slot_structs`
    (found under `roots`); None where the struct is not declared exactly once."""
    out = {}
    for name, struct in slot_structs.items():
        headers = slot_struct_headers(struct, roots)
        out[name] = slot_fields(headers[0], struct) if len(headers) == 1 else None
    return out


def slot_fields(header, struct):
    """The int32 field names, in order, of the named-slot struct `struct` in the C++ header
    at path `header`; a member of any other form fails, since every later slot would shift."""
    import re
    body = re.search(r"struct " + struct + r" \{(.*?)\};", header.read_text(), re.S).group(1)
    members = [m.strip() for m in re.sub(r"//[^\n]*", "", body).split(";") if m.strip()]
    names = tuple(re.findall(r"std::int32_t (\w+);", body))
    assert len(members) == len(names), (struct, members)
    return names
