"""The main job and its permutation test on a Dask cluster.

    with derovid.cluster.connect(workers=4) as client:          # or scheduler="tcp://…:8786"
        lines = derovid.read_lines("corpus/*.parquet", conversation="team", …, client=client)
        model = derovid.fit(lines, permutations=1000, seed=1, client=client)

The files are read by the workers, a partition of files per task, and stay
there; a conversation never straddles two partitions (files that share a
conversation are read by one task). Each task returns small sums: the window
scan's per-lag partial sums, then its units' connection sums. The client
adds them up and fits the model from the totals, so the model is the one
fitted in one process, to rounding. The permutation test sends batches of
relabellings to the workers; a relabelling depends only on the seed and its
number, so the p-value is the one computed in one process.

Tasks are pure functions of their arguments and of the tasks they depend on,
so when a worker dies the scheduler recomputes what it held elsewhere.
Dask (`distributed`) is imported only when a client is asked for.
"""
from __future__ import annotations

import logging
import math
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from . import inference
from .errors import InputError, require
from .lines import Lines
from .model import (MIN_OVERLAP, _conversations_per_group, add_scan_sums, unit_conversation_counts, unit_sums,
                    window_from_totals)
from .partitions import JoinedUnits, expand_paths, join_lines, read_file
from .progress import SILENT, Progress

CLUSTER_EXTRA = "cluster"
CONNECT_TIMEOUT = "10s"
# A few large tasks per worker: enough to balance uneven partitions and to
# lose little when a worker dies, few enough that scheduling costs nothing.
TASKS_PER_WORKER = 4
PARTITIONS_PER_WORKER = 8
# Dask starts its worker processes with glibc's trim threshold set, which
# also fixes the threshold above which every allocation is a fresh mapping:
# each result of a few megabytes that the kernels allocate then faults in
# all its pages again, call after call (a relabelling of 20,000 units took
# twice as long). Left unset, glibc adapts as in any other process.
WORKER_CONFIG = {"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}


def _distributed():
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
    if workers < 1:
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


def _worker_count(client) -> int:
    return max(1, len(client.scheduler_info().get("workers", {})))


# ---------------------------------------------------------------------------
# Data in partitions

@dataclass
class PartDescription:
    """What the client needs to know of one partition: its units and groups
    (as `Lines` has them), its conversations' names, per group the
    conversations it speaks in, and per unit its one conversation (None when
    some unit speaks in several)."""
    code_names: list[str]
    unit_names: list[str]
    unit_group: np.ndarray
    group_names: list[str]
    unit_lines: np.ndarray
    unit_covariate: np.ndarray
    conversation_names: list[str]
    group_conversations: np.ndarray
    unit_conversation: np.ndarray | None
    n_lines: int
    format: str


def _read_partition(files: list[str], columns: dict[str, Any]) -> Lines:
    return join_lines([read_file(name, **columns) for name in files], files)


def _describe(lines: Lines) -> PartDescription:
    n_groups = len(lines.group_names)
    unit_conversation = inference.unit_clusters(lines.unit, lines.line_conversation())
    return PartDescription(
        code_names=list(lines.code_names), unit_names=list(lines.unit_names),
        unit_group=lines.unit_group, group_names=list(lines.group_names),
        unit_lines=lines.unit_lines, unit_covariate=lines.unit_covariate,
        conversation_names=list(lines.conversation_names),
        group_conversations=_conversations_per_group(lines, np.arange(n_groups), n_groups, unit_conversation),
        unit_conversation=unit_conversation,
        n_lines=lines.n_lines,
        format=str(lines.source.get("format", "")))


def _scan_sums(lines: Lines, max_window: int) -> dict[str, np.ndarray]:
    from . import _kernels
    return _kernels.window_scan_sums(list(lines.conversations()), max_window, MIN_OVERLAP)


def _partition_unit_sums(lines: Lines, window_size: int, batch_lines: int) -> np.ndarray:
    return unit_sums(lines, window_size, batch_lines)


def _results_in_order(futures: list) -> list:
    """Each future's result, in order: the first failure in order is the one
    raised (the same as reading the files one by one would give), and sums
    are added in one order, run after run."""
    return [future.result() for future in futures]


def _sharing_conversations(groups: list[list[str]],
                           descriptions: list[PartDescription]) -> list[list[str]]:
    """The partitions with each run of them that a conversation spans joined
    into one. Joining the whole run, not only the two ends, keeps the
    partitions in file order, and so the conversations in the order one
    process reading the files gives them."""
    first: dict[str, int] = {}
    joined_to_next = np.zeros(len(groups), dtype=bool)
    for index, description in enumerate(descriptions):
        for name in description.conversation_names:
            joined_to_next[first.setdefault(name, index):index] = True
    merged = [list(groups[0])]
    for index in range(1, len(groups)):
        if joined_to_next[index - 1]:
            merged[-1].extend(groups[index])
        else:
            merged.append(list(groups[index]))
    return merged


@dataclass
class Partitions:
    """Coded lines held by a cluster's workers, partition by partition, with
    the units and groups of all partitions joined by name on the client (the
    attributes `Lines` has for them). `derovid.fit` takes it in place of
    `Lines`."""
    client: Any
    parts: list[Any]
    files: list[list[str]]
    descriptions: list[PartDescription]
    source: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        joined = JoinedUnits(self.descriptions)
        self.code_names = list(self.descriptions[0].code_names)
        self.unit_names, self.group_names = joined.unit_names, joined.group_names
        self.unit_group, self.unit_lines = joined.unit_group, joined.unit_lines
        self.unit_covariate = joined.unit_covariate
        self.unit_index, self.group_index = joined.unit_index, joined.group_index
        self.n_lines = sum(d.n_lines for d in self.descriptions)
        self.n_conversations = sum(len(d.conversation_names) for d in self.descriptions)
        self.group_conversations = np.zeros(len(self.group_names), dtype=np.int64)
        for description, group_index in zip(self.descriptions, self.group_index):
            self.group_conversations[group_index] += description.group_conversations

    def scan_window(self, max_window: int) -> dict[str, Any]:
        """The lag profile over all partitions' conversations and the window
        it picks, from the partitions' summed per-lag sums."""
        totals = None
        for sums in _results_in_order(self.client.map(_scan_sums, self.parts, max_window=max_window,
                                                      pure=False)):
            totals = add_scan_sums(totals, sums)
        return window_from_totals(totals, max_window)

    def unit_sums(self, window_size: int, batch_lines: int, progress: Progress = SILENT) -> np.ndarray:
        """Per unit, the sum of its lines' weights, partition sums added by unit."""
        n_codes = len(self.code_names)
        sums = np.zeros((len(self.unit_names), n_codes * (n_codes - 1) // 2))
        futures = self.client.map(_partition_unit_sums, self.parts, window_size=window_size,
                                  batch_lines=batch_lines, pure=False)
        with progress.bar(len(futures), "partitions") as bar:
            for future, unit_index in zip(futures, self.unit_index):
                sums[unit_index] += future.result()
                bar.update(1)
        return sums

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
        counts = np.zeros(n_groups, dtype=np.int64)
        chosen = model_group_of >= 0
        np.add.at(counts, model_group_of[chosen], self.group_conversations[chosen])
        return counts

    def unit_clusters(self) -> np.ndarray | None:
        """Per unit, the number of the one conversation it speaks in, or None
        when some unit speaks in several (as `inference.unit_clusters` gives
        for lines in one process: conversations numbered in the order of the
        partitions and within each in its order, which is the order of the
        files). A unit in two partitions speaks in two conversations, since a
        conversation is never split."""
        cluster = np.full(len(self.unit_names), -1, dtype=np.int64)
        seen = np.zeros(len(self.unit_names), dtype=np.int64)
        offset = 0
        for description, unit_index in zip(self.descriptions, self.unit_index):
            if description.unit_conversation is None:
                return None
            cluster[unit_index] = offset + description.unit_conversation
            seen[unit_index] += 1
            offset += len(description.conversation_names)
        return None if np.any(seen != 1) else cluster

    def unit_conversations(self) -> np.ndarray:
        """Per unit, the number of conversations it speaks in: the
        partitions' counts added, since a conversation is never split."""
        counts = np.zeros(len(self.unit_names), dtype=np.int64)
        futures = self.client.map(unit_conversation_counts, self.parts, pure=False)
        for counted, unit_index in zip(_results_in_order(futures), self.unit_index):
            counts[unit_index] += counted
        return counts

    def release(self) -> None:
        """Lets the workers drop the partitions."""
        self.client.cancel(self.parts)


def read_partitions(paths: str | Sequence[str], client: Any, **columns: Any) -> Partitions:
    """The files that `paths` name (expanded on a worker: they must be
    readable there), read by the cluster's workers a partition at a time."""
    files = client.submit(expand_paths, paths, pure=False).result()
    per_task = math.ceil(len(files) / (PARTITIONS_PER_WORKER * _worker_count(client)))
    groups = [files[i:i + per_task] for i in range(0, len(files), per_task)]
    while True:
        parts = client.map(_read_partition, groups, columns=columns, pure=False)
        descriptions = _results_in_order(client.map(_describe, parts, pure=False))
        merged = _sharing_conversations(groups, descriptions)
        if len(merged) == len(groups):
            break
        client.cancel(parts)
        groups = merged
    formats = sorted({d.format for d in descriptions})
    source = {"files": files, "format": "+".join(formats),
              "columns": {k: columns[k] for k in ("conversation", "unit", "group", "covariate")
                          if k in columns},
              "codes": list(descriptions[0].code_names), "partitions": len(groups)}
    if any(d.code_names != descriptions[0].code_names for d in descriptions):
        raise InputError("the parts do not have the same code columns")
    return Partitions(client=client, parts=parts, files=groups, descriptions=descriptions,
                      source=source)


# ---------------------------------------------------------------------------
# The permutation test in batches

def _permutation_batch(points: np.ndarray, block_groups: np.ndarray, unit_block: np.ndarray,
                       seed: int, start: int, stop: int, first_axis: Any) -> np.ndarray:
    # The points arrive as a view into the message that brought them; every
    # relabelling refits the axis from them, and the kernels read a copy of
    # their own faster (measured on 20,000 units).
    points = np.array(points, dtype=np.float64, order="C")
    labels = inference.relabellings(block_groups, unit_block, seed, start, stop)
    return inference.permutation_batch(points, labels, first_axis)


def _hold(value: Any) -> Any:
    return value


def permutation_test(points: np.ndarray, labels: np.ndarray, first_axis: Any, block_groups: np.ndarray,
                     unit_block: np.ndarray, permutations: int, seed: int, client: Any,
                     on_batch: Callable[[int], object] = lambda done: None):
    """`inference.permutation_test` with the relabellings in batches on the
    workers of `client`, a few batches per worker: the same statistic, null
    distribution and p-value for the same seed."""
    if permutations < 1:
        raise ValueError("permutation_test: permutations must be at least 1")
    points = np.asarray(points, dtype=float)
    labels = np.asarray(labels)
    # The points reach the workers as the result of a task, not scattered:
    # a task's result is recomputed when the worker holding it dies.
    held = client.submit(_hold, points, pure=False)
    tasks = min(permutations, TASKS_PER_WORKER * _worker_count(client))
    bounds = np.linspace(0, permutations, tasks + 1).round().astype(int).tolist()
    futures = [client.submit(_permutation_batch, held, block_groups, unit_block, seed, start, stop,
                             first_axis, pure=False)
               for start, stop in zip(bounds[:-1], bounds[1:])]
    observed = float(inference.permutation_batch(points, labels[None, :], first_axis)[0])
    batches = []
    for future, start, stop in zip(futures, bounds[:-1], bounds[1:]):
        batches.append(future.result())
        on_batch(stop - start)
    client.cancel([held, *futures])
    null = np.concatenate(batches)
    return inference.PermutationTest(statistic=observed, pvalue=inference.permutation_pvalue(observed, null),
                                     permutations=permutations, null_statistics=null)
