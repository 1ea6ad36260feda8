"""Running on a Dask cluster: a client, and the runner that sends the
stages' tasks to its workers.

    with derovid.cluster.connect(workers=4) as client:          # or scheduler="tcp://…:8786"
        lines = derovid.read_lines("corpus/*.parquet", conversation="team", …, client=client)
        model = derovid.fit(lines, permutations=1000, seed=1, client=client)

The files are read by the workers, a partition of files per task, and stay
there while they fit in the workers' memory (else each pass reads them
again); each task returns small sums, which the client adds up before it
fits the model from the totals, so the model is the one fitted in one
process, to rounding. The permutation test sends batches of relabellings to the
workers, which build the points they relabel from the sums they hold, as
the client builds them; a relabelling depends only on the seed and its
number, so the p-value is the one computed in one process.

Tasks are pure functions of their arguments and of the tasks they depend on,
so when a worker dies the scheduler recomputes what it held elsewhere. Dask
(`distributed`) is imported only when a client or a runner is made.
"""
from __future__ import annotations

import logging
from contextlib import contextmanager
from typing import Any, Callable, Iterable, Iterator, Sequence

import numpy as np

from .base.errors import InputError, require
from .base.runner import LOCAL, Unkept

CLUSTER_EXTRA = "cluster"
CONNECT_TIMEOUT = "10s"
# Dask starts its worker processes with glibc's trim threshold set, which
# also fixes the threshold above which every allocation is a fresh mapping:
# each result of a few megabytes that the kernels allocate then faults in
# all its pages again, call after call (a relabelling of 20,000 units took
# twice as long). Left unset, glibc adapts as in any other process.
WORKER_CONFIG = {"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}


def _distributed() -> Any:
    return require("distributed", "running on a cluster", extra=CLUSTER_EXTRA)


@contextmanager
def connect(workers: int | None = None, scheduler: str | None = None,
            timeout: str | None = None) -> Iterator[Any]:
    """A client of an existing cluster (`scheduler`, an address such as
    tcp://127.0.0.1:8786, given up after `timeout`, by default
    CONNECT_TIMEOUT), or of a local cluster of `workers` processes with one
    thread each, closed on leaving."""
    if (workers is None) == (scheduler is None):
        raise InputError("name either a number of workers or a scheduler's address")
    distributed = _distributed()
    if scheduler is not None:
        try:
            client = distributed.Client(scheduler, timeout=timeout or CONNECT_TIMEOUT,
                                        set_as_default=False)
        except (OSError, TimeoutError, ValueError) as error:
            reason = str(error).splitlines()[0] if str(error) else type(error).__name__
            raise InputError(f"cannot reach the scheduler at {scheduler}: {reason}") from None
        with client:
            yield client
        return
    if workers is None or workers < 1:
        raise InputError(f"the cluster needs at least 1 worker, not {workers}")
    # The scheduler's HTTP server always listens; on a free loopback port it
    # meets no other cluster's. A task's failure reaches the client as its
    # exception, so the workers' own reports of it are not shown.
    with require("dask", "running on a cluster", extra=CLUSTER_EXTRA).config.set(WORKER_CONFIG), \
            distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                     host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                     silence_logs=logging.CRITICAL) as cluster, \
            distributed.Client(cluster, set_as_default=False) as client:
        yield client


# Dask warns of a graph of more than 10 MB sent in one call: a larger array
# that the workers cannot rebuild (one this process read or made itself) is
# sent in pieces of this size, each its own small graph, and joined by a
# task on a worker.
PIECE_BYTES = 4 << 20


def _hold(value: Any) -> Any:
    return value


def _join(pieces: list[np.ndarray]) -> np.ndarray:
    return np.concatenate(pieces)


def _on_value(item: Unkept, task: Callable[..., Any], **kwargs: Any) -> Any:
    return task(item.value(), **kwargs)


class DaskRunner:
    """The stages' tasks on the workers of a Dask `client` (see
    `derovid.base.runner` for the calls)."""

    def __init__(self, client: Any):
        _distributed()
        self.client = client

    def __eq__(self, other: object) -> bool:
        # The runners of one client send their tasks to the same workers,
        # where each can read what the other's tasks hold.
        return isinstance(other, DaskRunner) and other.client is self.client

    def __hash__(self) -> int:
        return id(self.client)

    @property
    def workers(self) -> int:
        return max(1, len(self.client.scheduler_info().get("workers", {})))

    @property
    def memory(self) -> int | None:
        """The memory of the smallest worker (None: no limit is set)."""
        limits = [w.get("memory_limit") or 0 for w in self.client.scheduler_info().get("workers", {}).values()]
        return min(limits) if limits and min(limits) > 0 else None

    def map(self, func: Callable[..., Any], items: Iterable[Any], **kwargs: Any) -> list[Any]:
        items = list(items)
        if any(isinstance(item, Unkept) for item in items):
            # Each task computes its item's value (reads its partition, say)
            # and drops it when done: nothing stays on the worker.
            return [self.client.submit(_on_value, item, task=func, pure=False, **kwargs)
                    if isinstance(item, Unkept) else self.client.submit(func, item, pure=False, **kwargs)
                    for item in items]
        return self.client.map(func, items, pure=False, **kwargs)

    def results(self, handles: Sequence[Any]) -> Iterator[Any]:
        # In order: the first failure in order is the one raised (the same
        # as reading the files one by one gives), and sums are added in one
        # order, run after run.
        for future in handles:
            yield future.result()

    def put(self, value: Any, rebuild: tuple | None = None) -> Any:
        # The value reaches the workers as the result of a task, not
        # scattered: a task's result is recomputed when the worker holding
        # it dies, from the arguments the scheduler keeps. Rebuilt from
        # results the workers hold, it is not sent at all; sent, a large
        # array goes in row pieces, so that no single graph is large.
        if rebuild is not None:
            func, *args = rebuild
            return self.client.submit(func, *args, pure=False)
        if isinstance(value, np.ndarray) and value.ndim >= 1 and value.nbytes > PIECE_BYTES:
            rows = max(1, PIECE_BYTES * len(value) // value.nbytes)
            pieces = [self.client.submit(_hold, np.array(value[start:start + rows]), pure=False)
                      for start in range(0, len(value), rows)]
            return self.client.submit(_join, pieces, pure=False)
        return self.client.submit(_hold, value, pure=False)

    def call(self, func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        return self.client.submit(func, *args, pure=False, **kwargs).result()

    def split(self, count: int, batch_size: int, tasks_per_worker: int) -> list[tuple[int, int]]:
        """A few tasks per worker: enough to balance uneven tasks and to lose
        little when a worker dies, few enough that scheduling costs nothing."""
        tasks = min(count, tasks_per_worker * self.workers)
        bounds = np.linspace(0, count, tasks + 1).round().astype(int).tolist()
        return list(zip(bounds[:-1], bounds[1:]))

    def release(self, handles: Sequence[Any]) -> None:
        self.client.cancel([handle for handle in handles if not isinstance(handle, Unkept)])


def runner_for(client: Any) -> Any:
    """The runner of a Dask `client`, or the local one for None."""
    return LOCAL if client is None else DaskRunner(client)
