"""deruzo_dask on a LocalCluster of two worker processes: a random forest fitted as tree
ranges on both workers and an exact k-NN search over row blocks, each compared with the
one call in this process."""
import logging

import numpy as np
from distributed import Client, LocalCluster

import deruzo_base as db
import deruzo_dask as dd
import deruzo_randforest as rf


def main():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=":0",
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as client:
        rng = np.random.default_rng(0)
        x = rng.standard_normal((6, 2000)).astype(np.float32)  # column-major: 2000 rows, 6 columns
        y = (x[0] + x[1] * x[2] > 0).astype(np.int32)
        params = [2000, 6, 2, 16, 8, -1, 1.0, 32, 1, 2, 0.0, 1, 1.0, 7, 4, 8]  # 16 trees of depth 8
        forest = dd.fit_forest(client, "rf_classifier_fit", x, y, params, 0, n_shards=4)
        one = rf.rf_classifier_fit(x.ctypes.data, y.ctypes.data, params, 0)
        print(f"deruzo_dask on {len(client.scheduler_info()['workers'])} worker processes")
        print(f"  fit_forest: {forest[5][0]} trees, {forest[0][-1]} nodes as 4 tree ranges; "
              f"equal to the one call: {forest == one}")

        index = rng.standard_normal((5000, 8)).astype(np.float32)
        queries = rng.standard_normal((200, 8)).astype(np.float32)
        dist, ids = dd.knn_search(client, np.array_split(index, 3), queries, 5)
        d1, i1 = np.empty((200, 5), np.float32), np.empty((200, 5), np.uint32)
        db.knn_search(index.ctypes.data, queries.ctypes.data, d1.ctypes.data, i1.ctypes.data,
                      [5000, 200, 8, 5, 0, 0], (0, 2.0, 0))
        print(f"  knn_search: 3 row blocks, 200 queries, k 5; equal to the one call: "
              f"{dist.tobytes() == d1.tobytes() and ids.tobytes() == i1.tobytes()}")


if __name__ == "__main__":
    main()
