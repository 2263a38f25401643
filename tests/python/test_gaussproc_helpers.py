"""deruzo_gaussproc's hyper-parameter transforms: float64 logarithms, float32 exponentials of
log-hyperparameters and the optimiser's restart uniforms."""
import math

import numpy as np
import pytest

import deruzo_gaussproc as gp
from testutil import refusal


def philox(ctr, key):
    """Philox4x32-10 written out."""
    c, (k0, k1) = list(ctr), key
    for _ in range(10):
        p0, p1 = 0xD2511F53 * c[0], 0xCD9E8D57 * c[2]
        c = [((p1 >> 32) ^ c[1] ^ k0) & 0xFFFFFFFF, p1 & 0xFFFFFFFF, ((p0 >> 32) ^ c[3] ^ k1) & 0xFFFFFFFF,
             p0 & 0xFFFFFFFF]
        k0, k1 = (k0 + 0x9E3779B9) & 0xFFFFFFFF, (k1 + 0xBB67AE85) & 0xFFFFFFFF
    return c


def test_log64():
    out = gp.gp_log64([1.0, 0.0, -1.0, float("inf"), 2, 1e-300, 5e-324, np.float32(3.5)])
    assert out[:2] == [0.0, -math.inf] and math.isnan(out[2]) and out[3] == math.inf
    np.testing.assert_allclose(out[4:], [math.log(2), math.log(1e-300), math.log(5e-324), math.log(3.5)],
                               rtol=1e-15)
    assert gp.gp_log64(()) == []
    assert "could not convert" in refusal(gp.gp_log64, ["x"]) or "must be real number" in refusal(gp.gp_log64, ["x"])


def test_theta_params():
    out = gp.gp_theta_params([0.0, 89.0, -88.0, float("nan"), 1.0, -2.5, 1e-42])
    assert out[:3] == [1.0, math.inf, 0.0] and math.isnan(out[3]) and out[6] == 1.0
    for v, x in zip(out[4:6], [1.0, -2.5]):
        assert v == float(np.float32(v)) and v == pytest.approx(math.exp(x), rel=2e-7)


def test_restart_uniforms():
    u = gp.gp_restart_uniforms([2, 3, 42, 7])
    want = [(philox([r, k, 0, 0x47504F52], (42, 7))[0] >> 8) * 2.0 ** -24 for r in range(2) for k in range(3)]
    assert u == want and all(0 <= v < 1 for v in u)
    assert gp.gp_restart_uniforms([5, 3, 42, 7])[:6] == u
    # The seed halves: seed_lo | seed_hi << 32, split into the two key words.
    assert gp.gp_restart_uniforms([1, 1, 42 + (5 << 32), 2]) == gp.gp_restart_uniforms([1, 1, 42, 7])
    assert gp.gp_restart_uniforms([0, 3, 1, 1]) == [] and gp.gp_restart_uniforms((2, 0, 1, 1)) == []
    assert refusal(gp.gp_restart_uniforms, [1, 2, 3]) == ("gp_restart_uniforms: params must contain 4 values "
                                                          "(n_restarts, n_dims, seed_lo, seed_hi), got 3")
    assert refusal(gp.gp_restart_uniforms, [-1, 2, 3, 4]) == ("gp_restart_uniforms: n_restarts and n_dims cannot be "
                                                              "negative")
    assert refusal(gp.gp_restart_uniforms, [2**40, 2**40, 3, 4]) == "gp_restart_uniforms: size product overflows int64"
