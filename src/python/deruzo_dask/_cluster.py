"""What every call of the package does with the cluster: where the parts go, how the data
reaches the workers once, and how a refusal of a part becomes the one call's refusal."""
import itertools
import operator
import uuid

import numpy as np


def worker_addresses(client):
    """The cluster's workers, in a fixed order, so that parts are dealt out round robin."""
    return sorted(client.scheduler_info()["workers"])


def scatter_everywhere(client, arrays):
    """Sends each array to every worker once. A copy on each worker is what lets a part run
    again elsewhere when its worker dies: scattered data has no task to recompute it."""
    return client.scatter(list(arrays), broadcast=True, hash=False)


def scatter_blocks(client, blocks, copies=2):
    """Sends block b to one worker (round robin) and one more copy to another, so that the
    loss of one worker during the call leaves every block somewhere. The copy is a replica,
    which the cluster's memory manager may drop within seconds once no task waits for it:
    data kept between calls takes scatter_spared."""
    workers = worker_addresses(client)
    futures = _scatter_dealt(client, blocks, workers, 0)
    if len(workers) > 1:
        client.replicate(futures, n=min(copies, len(workers)))
    return futures


def scatter_spared(client, blocks):
    """Sends block b to one worker (round robin) and a second copy to the next worker under a
    key of its own: (the first copies, the second copies, the second copies' workers), the
    seconds None on a cluster of one worker. Data kept between calls needs this: the cluster's
    memory manager keeps one replica of data that no task waits for and drops the others
    within seconds, so a replica would not outlive the loss of the first copy's worker."""
    workers = worker_addresses(client)
    first = _scatter_dealt(client, blocks, workers, 0)
    if len(workers) < 2:
        return first, [None] * len(blocks), [None] * len(blocks)
    where = [workers[(i + 1) % len(workers)] for i in range(len(blocks))]
    return first, _scatter_dealt(client, blocks, workers, 1), where


def _scatter_dealt(client, blocks, workers, shift):
    """Block b sent to workers[(b + shift) % len(workers)] alone, as data of its own."""
    return [client.scatter([b], workers=[workers[(i + shift) % len(workers)]], hash=False)[0]
            for i, b in enumerate(blocks)]


def run_parts(client, name, fn, arg_lists, workers=None):
    """Submits fn(*args) for every entry of arg_lists, one task per part, dealt out over the
    workers round robin (a preference, not a bind: a part whose worker is lost runs on
    another), and returns the futures in part order."""
    workers = workers or worker_addresses(client)
    token = uuid.uuid4().hex[:12]
    futures = []
    for i, args in zip(itertools.count(), arg_lists):
        futures.append(client.submit(fn, *args, key=f"{name}-{token}-{i}", workers=[workers[i % len(workers)]],
                                     allow_other_workers=True, pure=False, retries=0))
    return futures


def gather_or_one_call(client, futures, one_call, *args):
    """(True, the parts' results), or, when a part refuses, (False, the one call's answer):
    its refusal is raised with its own text; should it accept what a part refused, its
    result comes back instead. Nothing of the parts is kept, so no output is half-formed."""
    try:
        return True, client.gather(futures)
    except Exception:  # noqa: BLE001 - a refusal is a plain Exception
        client.cancel(futures)
    return False, client.submit(one_call, *args, pure=False).result()


def positive(name, value):
    value = operator.index(value)
    if value < 1:
        raise ValueError(f"{name} must be at least 1; got {value}")
    return value


def plain_int(value):
    """value as an int when it is an integer (not a boolean), else None."""
    if isinstance(value, bool):
        return None
    try:
        return operator.index(value)
    except TypeError:
        return None


def same_width(name, rows, width):
    """Refuses rows whose width differs from the index's: the call would read past them."""
    if rows.ndim != 2 or rows.shape[1] != width:
        raise ValueError(f"{name}: queries must be rows of {width} values; got shape {rows.shape}")


def ready(a):
    """a as the modules read it: C-contiguous and aligned to its element. An array rebuilt
    from the bytes a worker received can start at any byte, and an 8-byte id read from an
    odd address is undefined behaviour."""
    return None if a is None else np.require(a, requirements=["C_CONTIGUOUS", "ALIGNED"])
