"""deruzo_dask.fit_forest on a cluster of three worker processes: the joined tree ranges are the
one fit's lists bit for bit, at every shard count and worker count inside the workers; the
parts run on several workers; a refusal is the one call's; a worker killed mid-fit is survived."""
import os
import signal
import threading
import time

import numpy as np
import pytest

from dask_support import THREADS, cluster_fixture, distributed, part_workers, use_threads
import et_support
import rf_support

import deruzo_dask as dd
import deruzo_randforest as rf
import deruzo_randtrees as et

pytestmark = pytest.mark.xdist_group("dask_forest")
dask_client = cluster_fixture()


def rf_case(n_classes, **kw):
    x, y = rf_support.data(400, 5, n_classes, seed=3)
    return x, y, rf_support.params(400, 5, n_classes, n_trees=9, **kw), (0 if n_classes else 2,)


def et_case(n_classes, **kw):
    x, y = et_support.data(400, 5, n_classes, seed=4)
    return et_support.col_major(x), y, et_support.params(400, 5, n_classes, n_estimators=9, **kw), ()


CASES = {
    "rf_classifier_fit": rf_case(3),
    "rf_regressor_fit": rf_case(0, max_depth=4),
    "et_classifier_fit": et_case(3, bootstrap=1),
    "et_classifier_fit capped": et_case(2, max_depth=2),
    "et_regressor_fit": et_case(0),
}
MODULES = {"rf": rf, "et": et}
_ONE = {}


def one_call(case):
    if case not in _ONE:
        entry = case.split()[0]
        x, y, p, rest = CASES[case]
        _ONE[case] = getattr(MODULES[entry[:2]], entry)(x.ctypes.data, y.ctypes.data, p, *rest)
    return _ONE[case]


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("n_shards", [1, 2, 3, 5, 12])
@pytest.mark.parametrize("case", list(CASES))
def test_joined_shards_are_the_one_fit(dask_client, case, n_shards, threads):
    use_threads(dask_client, threads)
    x, y, p, rest = CASES[case]
    with distributed.get_task_stream(dask_client) as stream:
        got = dd.fit_forest(dask_client, case.split()[0], x, y, p, *rest, n_shards=n_shards)
    assert got == one_call(case)
    # joined from the shards, not answered by the one call
    assert not part_workers(stream, "_one_fit")


def test_parts_run_on_several_workers(dask_client):
    use_threads(dask_client, None)
    x, y, p, rest = CASES["rf_classifier_fit"]
    with distributed.get_task_stream(dask_client) as stream:
        got = dd.fit_forest(dask_client, "rf_classifier_fit", x, y, p, *rest, n_shards=3)
    assert got == one_call("rf_classifier_fit")
    assert len(part_workers(stream, "deruzo-forest-part")) > 1


@pytest.mark.parametrize("entry,change,message", [
    ("rf_classifier_fit", dict(max_depth=-1), "Invalid max depth -1"),
    ("rf_regressor_fit", dict(n_classes=2), "rf_regressor_fit: n_classes (slot 2) must be 0"),
    ("et_classifier_fit", dict(criterion=5),
     "et_classifier_fit: criterion (slot 21) must be GINI (0) or ENTROPY (1); got 5"),
])
def test_refusal_is_the_one_calls(dask_client, entry, change, message):
    x, y, p, rest = CASES[entry]
    fields = rf_support.FIELDS if entry.startswith("rf") else et_support.FIELDS
    p = list(p)
    for name, value in change.items():
        p[fields.index(name)] = value
    with pytest.raises(Exception) as plain:
        getattr(MODULES[entry[:2]], entry)(x.ctypes.data, y.ctypes.data, p, *rest)
    assert str(plain.value) == message
    with pytest.raises(Exception) as e:
        dd.fit_forest(dask_client, entry, x, y, p, *rest, n_shards=3)
    assert type(e.value) is Exception and str(e.value) == message
    with pytest.raises(Exception) as e:
        dd.fit_forest(dask_client, entry, x, y, p[:-1], *rest, n_shards=2)
    assert str(e.value).endswith(f"values, got {len(p) - 1}")


def test_a_worker_killed_mid_fit_is_survived(dask_client):
    use_threads(dask_client, "1")
    x, y = rf_support.data(5000, 8, 3, seed=9)
    p = rf_support.params(5000, 8, 3, n_trees=180, max_depth=10, n_bins=64)
    pids = dask_client.run(os.getpid)
    out = {}
    fit = threading.Thread(target=lambda: out.setdefault(
        "forest", dd.fit_forest(dask_client, "rf_classifier_fit", x, y, p, 0, n_shards=3)))
    fit.start()
    victim, deadline = None, time.monotonic() + 60
    while victim is None and time.monotonic() < deadline:
        for worker, keys in dask_client.processing().items():
            if any(str(k).startswith("deruzo-forest-part") for k in keys) and worker in pids:
                victim = worker
                break
        time.sleep(0.01)
    assert victim is not None
    os.kill(pids[victim], signal.SIGKILL)
    fit.join(120)
    assert not fit.is_alive()
    assert victim not in dask_client.scheduler_info()["workers"]
    assert out["forest"] == rf.rf_classifier_fit(x.ctypes.data, y.ctypes.data, p, 0)
    dask_client.wait_for_workers(3, timeout=60)
