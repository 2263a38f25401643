"""Shared pieces of the deruzo_dask tests: a cluster of three worker processes per test module,
the worker count inside the workers, and the workers a call's parts ran on."""
import logging
import os

import pytest

distributed = pytest.importorskip("distributed")

THREADS = ["1", "3", None]


def start_cluster(n_workers=3):
    """A LocalCluster of n_workers single-threaded worker processes on free loopback ports."""
    cluster = distributed.LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", scheduler_port=0, dashboard_address=":0",
                                       silence_logs=logging.CRITICAL)
    return cluster, distributed.Client(cluster)


def cluster_fixture():
    """A module-scoped (cluster, client) fixture, closed when the module is done."""
    @pytest.fixture(scope="module")
    def dask_client():
        cluster, client = start_cluster()
        yield client
        client.close()
        cluster.close()
    return dask_client


def use_threads(client, threads):
    """Sets DERUZO_CPU_THREADS in every worker process to threads, or unsets it (None)."""
    if threads is None:
        client.run(os.environ.pop, "DERUZO_CPU_THREADS", None)
    else:
        client.run(os.environ.__setitem__, "DERUZO_CPU_THREADS", threads)


def part_workers(stream, prefix):
    """The workers that ran tasks whose key starts with prefix."""
    return {t["worker"] for t in stream.data if str(t["key"]).startswith(prefix)}
