"""scale_gamma_limbs: exact limb sums against Python integers; py2dizu_linear_flags."""
import numpy as np
import pytest

from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from testutil import refusal

import deruzo_supportvec as sv

U = np.uint32


def exact_sums(bits):
    """(S1, S2, non-finite count): sums of x * 2^149 and x^2 * 2^298 as Python integers,
    accumulated per exponent in int64 and shifted into place once."""
    bits = np.asarray(bits, U)
    e = (bits >> U(23)) & U(0xFF)
    finite = e != 255
    m = (bits & U(0x7FFFFF)).astype(np.int64)
    P = np.where(e > 0, m + (1 << 23), m)[finite]
    Q = np.where(e > 0, e.astype(np.int64) - 1, 0)[finite]
    sign = np.where((bits >> U(31))[finite] == 1, -1, 1)
    p2 = P * P
    s1 = np.zeros(254, np.int64)
    lo = np.zeros(254, np.int64)
    hi = np.zeros(254, np.int64)
    np.add.at(s1, Q, sign * P)
    np.add.at(lo, Q, p2 & 0xFFFFFF)
    np.add.at(hi, Q, p2 >> 24)
    S1 = sum(int(s1[q]) << q for q in range(254))
    S2 = sum((int(lo[q]) << (2 * q)) + (int(hi[q]) << (2 * q + 24)) for q in range(254))
    return S1, S2, int(np.count_nonzero(~finite))


def from_words(w):
    return sum(int(v) << (32 * k) for k, v in enumerate(w))


def limbs(values=None, bits=None):
    b = np.asarray(bits, U) if bits is not None else np.asarray(values, np.float32).view(U)
    b = np.ascontiguousarray(b)
    out = np.full(28, 7, np.int64)
    assert sv.scale_gamma_limbs(b.ctypes.data if len(b) else 0, len(b), out.ctypes.data) == len(b)
    return out


def check(out, bits):
    S1, S2, nf = exact_sums(bits)
    assert from_words(out[:9]) == S1 and from_words(out[9:27]) == S2 and out[27] == nf
    assert np.all((out[:8] >= 0) & (out[:8] < 2 ** 32)) and np.all((out[9:26] >= 0) & (out[9:26] < 2 ** 32))


def random_bits(n, seed):
    rng = np.random.default_rng(seed)
    b = rng.integers(0, 2 ** 32, n, dtype=np.uint64).astype(U)
    b[::7] &= U(0x807FFFFF)  # subnormals and zeros
    b[::1001] |= U(0x7F800000)  # infinities and NaNs
    return b


@pytest.mark.parametrize("n,seed", [(1, 0), (1000, 1), (2 ** 20 + 1, 2), (3 * 2 ** 20 + 17, 3)])
def test_words_equal_python_integer_sums(n, seed):
    b = random_bits(n, seed)
    out = limbs(bits=b)
    check(out, b)
    if n > 1:
        assert np.array_equal(limbs(bits=np.random.default_rng(seed).permutation(b)), out)


def test_same_words_for_any_worker_count(threads):  # noqa: F811
    b = random_bits(5 * 2 ** 20 + 3, 9)
    outs = []
    for t in THREADS:
        threads(t)
        outs.append(limbs(bits=b).tobytes())
    assert outs[0] == outs[1] == outs[2]


def test_spot_values():
    one = limbs([1.0])
    assert one.tolist() == [0] * 4 + [2 ** 21] + [0] * 13 + [1024] + [0] * 9
    minus = limbs([-1.0])
    assert minus[:9].tolist() == [0] * 4 + [2 ** 32 - 2 ** 21] + [2 ** 32 - 1] * 3 + [-1]
    assert minus[9:].tolist() == one[9:].tolist()
    assert limbs([1.0, -1.0])[:9].tolist() == [0] * 9
    tiny = limbs(bits=[1])
    assert tiny[0] == 1 and tiny[9] == 1 and np.count_nonzero(tiny) == 2
    special = limbs([np.inf, -np.inf, np.nan, 0.0, -0.0])
    assert special.tolist() == [0] * 27 + [3]
    big = limbs([np.finfo(np.float32).max] * 3 + [-np.finfo(np.float32).max])
    check(big, np.array([np.finfo(np.float32).max] * 3 + [-np.finfo(np.float32).max], np.float32).view(U))


def test_arguments():
    out = np.full(28, 5, np.int64)
    assert sv.scale_gamma_limbs(0, 0, out.ctypes.data) == 0 and not out.any()
    x = np.ones(3, np.float32)
    assert sv.scale_gamma_limbs(x.ctypes.data, True, out.ctypes.data) == 1  # int() of a bool
    assert out[4] == 2 ** 21
    msg = "scale_gamma_limbs: null buffer or negative count"
    for args in [(0, 0, 0), (x.ctypes.data, -1, out.ctypes.data), (0, 3, out.ctypes.data)]:
        assert refusal(sv.scale_gamma_limbs, *args) == msg
    assert refusal(sv.scale_gamma_limbs, 1, 2).startswith("TypeError: <dizu function>() missing 1")


def test_linear_flags_probe():
    assert sv.py2dizu_linear_flags() == 3
    assert refusal(sv.py2dizu_linear_flags, 1) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"


def test_module_probes():
    assert sv.svm_host_numeric_mode() == 1 and sv.svm_numeric_mode() == 1
    assert sv.svm_host_vendor() == sv.svm_vendor() == sv.svm_host_column() == "cpu"
    assert sv.svm_host_sabotage() is False
    assert refusal(sv.svm_vendor, 0).startswith("TypeError: <dizu function>() takes 0 positional")
