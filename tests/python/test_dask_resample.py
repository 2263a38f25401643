"""deruzo_dask.bootstrap on a cluster of three worker processes: the replicate ranges joined
give every output of the one call bit for bit (the distributions, the sorted copy, and the
interval, standard error, p-value and counts formed from the whole distribution; the Monte
Carlo sum from its chunk sums), at every part count and worker count inside the workers;
refusals are the one call's."""
import numpy as np
import pytest

from dask_support import THREADS, cluster_fixture, distributed, part_workers, use_threads

import deruzo_bootstrap as m
import deruzo_dask as dd
from deruzo_dask.resample import ENTRIES, _run

pytestmark = pytest.mark.xdist_group("dask_resample")
dask_client = cluster_fixture()
F = np.float32

RNG = np.random.default_rng(12)
X2 = np.ascontiguousarray(RNG.normal(size=(40, 2)).astype(F))
X2[:, 1] = (0.6 * X2[:, 0] + 0.8 * X2[:, 1]).astype(F)
A = np.exp(RNG.normal(size=33)).astype(F)
B = RNG.normal(size=27).astype(F)
P = RNG.normal(size=33).astype(F)


def boot(statistic, method, alternative, q=0.25, R=301, cl=0.9):
    return "bootstrap", [X2], [40, 2, statistic, R, 7, method, cl, alternative, q, 0]


CASES = {
    "mean percentile": boot(0, 0, 0),
    "std basic": boot(1, 1, 0),
    "quantile less": boot(2, 0, 1),
    "pearson basic greater": boot(3, 1, 2),
    "diff_means": boot(4, 0, 0, cl=0.95),
    # codes read as the call's int() reads them: basic, greater
    "std float codes": boot(1, 1.9, 2.2),
    "trimmed_mean basic": boot(5, 1, 0, q=0.2),
    "unpaired": ("bootstrap_unpaired", [A, B], [33, 27, 256, 5, 0, 0.95, 0, 0]),
    "unpaired basic less": ("bootstrap_unpaired", [A, B], [33, 27, 257, 5, 1, 0.8, 1, 0]),
    "permutation diff_means": ("permutation_test", [A, B], [33, 27, 4, 199, -3, 0, 0]),
    "permutation std less": ("permutation_test", [A, B], [33, 27, 1, 200, 4, 1, 0]),
    "permutation mean greater": ("permutation_test", [A, B], [33, 27, 0, 150, 4, 2, 0]),
    "paired samples": ("permutation_samples", [A, P], [33, 33, 177, 9, 0, 0]),
    "one sample less": ("permutation_samples", [A, None], [33, 0, 160, 9, 1, 0]),
    "monte carlo sum": ("monte_carlo_integrate", [F([0, -1]), F([2, 3])], [1, 1792, 3, 0]),
    "monte carlo product": ("monte_carlo_integrate", [F([0.5, -1]), F([2, 3.25])], [2, 1024, -8, 77]),
    # a last chunk of 232 samples: one call
    "monte carlo whole": ("monte_carlo_integrate", [F([0, -1]), F([2, 3])], [2, 1000, 3, 0]),
}
_ONE = {}


def one_call(case):
    if case not in _ONE:
        entry, arrays, params = CASES[case]
        _ONE[case] = _run(entry, arrays, params)
    return _ONE[case]


def same(got, want):
    return len(got) == len(want) and all(g.tobytes() == w.tobytes() for g, w in zip(got, want))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("n_parts", [1, 2, 3, 7])
@pytest.mark.parametrize("case", list(CASES))
def test_joined_ranges_are_the_one_call(dask_client, case, n_parts, threads):
    use_threads(dask_client, threads)
    entry, arrays, params = CASES[case]
    with distributed.get_task_stream(dask_client) as stream:
        got = dd.bootstrap(dask_client, entry, arrays, params, n_parts)
    assert same(got, one_call(case))
    # joined from the parts, not answered by the one call
    assert not part_workers(stream, "_run") or n_parts == 1 or case == "monte carlo whole"


def test_first_replicate_offsets_the_ranges(dask_client):
    entry, arrays, params = CASES["std basic"]
    params = list(params)
    params[ENTRIES[entry][3]] = 1000
    assert same(dd.bootstrap(dask_client, entry, arrays, params, 3), _run(entry, arrays, params))


def test_parts_run_on_several_workers(dask_client):
    use_threads(dask_client, None)
    entry, arrays, params = CASES["permutation diff_means"]
    with distributed.get_task_stream(dask_client) as stream:
        assert same(dd.bootstrap(dask_client, entry, arrays, params, 3), one_call("permutation diff_means"))
    assert len(part_workers(stream, "deruzo-resample-part")) > 1


def test_bca_runs_as_one_call_only(dask_client):
    entry, arrays, params = boot(0, 2, 0)
    assert same(dd.bootstrap(dask_client, entry, arrays, params, 1), _run(entry, arrays, params))
    with pytest.raises(ValueError, match="BCa"):
        dd.bootstrap(dask_client, entry, arrays, params, 2)


@pytest.mark.parametrize("entry,arrays,params", [
    boot(0, 0, 0, cl=1.5),
    boot(5, 0, 0, q=0.5),
    boot(1, 0, 0, R=1),
    ("bootstrap_unpaired", [A, B], [33, 27, 100, 5, 0, 0.95, 0, -4]),
    ("permutation_test", [A, B], [33, 27, 2, 100, 4, 0, 0]),
    ("permutation_samples", [A, B], [33, 27, 100, 9, 0, 0]),
    ("monte_carlo_integrate", [F([0, 1]), F([2, 1])], [1, 512, 3, 0]),
    ("monte_carlo_integrate", [F([0, 0]), F([2, 1])], [3, 512, 3, 0]),
])
def test_refusal_is_the_one_calls(dask_client, entry, arrays, params):
    with pytest.raises(Exception) as plain:
        _run(entry, arrays, params)
    with pytest.raises(Exception) as e:
        dd.bootstrap(dask_client, entry, arrays, params, 3)
    assert type(e.value) is Exception and str(e.value) == str(plain.value)
