"""A cluster as a user runs one: a scheduler and two workers started from the command line as
processes of their own, over TCP on the loopback address, the client connecting by address;
the forest fit and the k-NN search on it give the one calls' bits."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

import numpy as np
import pytest

from dask_support import distributed
import rf_support

import deruzo_base as db
import deruzo_dask as dd
import deruzo_randforest as rf

pytestmark = pytest.mark.xdist_group("dask_cli")


def command(name, module):
    found = shutil.which(name)
    return [found] if found else [sys.executable, "-m", module]


@pytest.fixture
def cli_cluster(tmp_path):
    env = dict(os.environ)
    # the workers import the modules and deruzo_dask from where this process finds them
    here = str(pathlib.Path(dd.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    file = tmp_path / "scheduler.json"
    procs = [subprocess.Popen(command("dask-scheduler", "distributed.cli.dask_scheduler")
                              + ["--host", "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file", str(file)],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path)]
    try:
        deadline = time.monotonic() + 60
        while not file.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        address = json.loads(file.read_text())["address"]
        assert address.startswith("tcp://127.0.0.1:")
        for _ in range(2):
            procs.append(subprocess.Popen(command("dask-worker", "distributed.cli.dask_worker")
                                          + [address, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard"],
                                          env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=tmp_path))
        client = distributed.Client(address, timeout=60)
        client.wait_for_workers(2, timeout=60)
        yield client
        client.shutdown()
        client.close()
    finally:
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def test_command_line_cluster_gives_the_one_calls(cli_cluster):
    workers = cli_cluster.scheduler_info()["workers"]
    assert len(workers) == 2 and all(w.startswith("tcp://127.0.0.1:") for w in workers)
    x, y = rf_support.data(300, 4, 3, seed=2)
    p = rf_support.params(300, 4, 3, n_trees=7)
    assert dd.fit_forest(cli_cluster, "rf_classifier_fit", x, y, p, 0, n_shards=3) == \
        rf.rf_classifier_fit(x.ctypes.data, y.ctypes.data, p, 0)
    index = np.random.default_rng(3).integers(-3, 4, size=(90, 5)).astype(np.float32)
    queries = index[::7].copy()
    dist = np.empty((len(queries), 4), np.float32)
    ids = np.empty((len(queries), 4), np.uint32)
    db.knn_search(index.ctypes.data, queries.ctypes.data, dist.ctypes.data, ids.ctypes.data,
                  [90, len(queries), 5, 4, 0, 0], (0, 2.0, 0))
    got = dd.knn_search(cli_cluster, np.array_split(index, 3), queries, 4)
    assert got[0].tobytes() == dist.tobytes() and got[1].tobytes() == ids.tobytes()
