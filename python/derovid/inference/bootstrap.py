"""A bootstrap over clusters (conversations): resamples keyed by (seed,
replicate number), so a replicate is the same whichever batch computes it."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import numpy as np


def replicate_rng(seed: int, replicate: int) -> np.random.Generator:
    return np.random.default_rng(np.random.SeedSequence(seed, spawn_key=(replicate,)))


def cluster_resamples(unit_cluster: np.ndarray, seed: int, start: int, stop: int,
                      strata: np.ndarray | None = None) -> list[np.ndarray]:
    """Unit indices of bootstrap replicates start … stop − 1: clusters drawn
    with replacement (within each stratum when `strata` gives a stratum per
    cluster code, so each stratum keeps its number of clusters), each drawn
    cluster contributing all its units."""
    unit_cluster = np.asarray(unit_cluster)
    order = np.argsort(unit_cluster, kind="stable")
    codes, first = np.unique(unit_cluster[order], return_index=True)
    members = dict(zip(codes.tolist(), np.split(order, first[1:])))
    pools = [codes] if strata is None else \
        [codes[np.asarray(strata)[codes] == s] for s in np.unique(np.asarray(strata)[codes])]
    resamples = []
    for replicate in range(start, stop):
        rng = replicate_rng(seed, replicate)
        drawn = np.concatenate([rng.choice(pool, size=len(pool), replace=True) for pool in pools])
        resamples.append(np.concatenate([members[c] for c in drawn.tolist()]))
    return resamples


@dataclass(frozen=True)
class BootstrapInterval:
    """An interval per statistic from a cluster bootstrap: its bounds
    (`low`, `high`), `method`, `level`, the number of `replicates`, those
    that `failed` and the replicates' `statistics`."""
    low: np.ndarray
    high: np.ndarray
    method: str
    """"percentile", or "basic" (the percentiles reflected about the
    estimate, on the scale of `transform`)."""
    replicates: int
    level: float
    failed: int
    """Replicates whose refit gave no statistic (NaN); the interval is
    taken over the others."""
    statistics: np.ndarray
    """The replicates' statistics, one row each."""


Transform = tuple[Callable[[np.ndarray], np.ndarray], Callable[[np.ndarray], np.ndarray]]
IDENTITY: Transform = (np.asarray, np.asarray)
FISHER_Z: Transform = (np.arctanh, np.tanh)
"""For correlations: the basic interval is formed on atanh(r) and mapped
back, so it stays within (−1, 1)."""


def bootstrap_batch(refit: Callable[[np.ndarray], np.ndarray], unit_cluster: np.ndarray,
                    seed: int, start: int, stop: int,
                    strata: np.ndarray | None = None) -> np.ndarray:
    """The statistics (replicates start … stop − 1, one row each) that
    `refit(unit_indices)` returns on each cluster resample."""
    return np.array([np.atleast_1d(refit(indices)) for indices in
                     cluster_resamples(unit_cluster, seed, start, stop, strata)], dtype=float)


def bootstrap_interval(refit: Callable[[np.ndarray], np.ndarray], unit_cluster: np.ndarray,
                       replicates: int, seed: int, level: float = 0.95,
                       strata: np.ndarray | None = None, estimate: np.ndarray | None = None,
                       transform: Transform = IDENTITY, batch_size: int = 100,
                       on_batch: Callable[[int], object] = lambda done: None) -> BootstrapInterval:
    """Interval at `level` of the statistics `refit` computes, over
    `replicates` cluster resamples (see `cluster_resamples`).

    Without `estimate` (the statistics on the whole data), the percentile
    interval. With it, the basic interval: the estimate minus the
    resamples' deviations from it, [2t − q_high, 2t − q_low] on the scale
    of `transform`, which corrects for a statistic that the resampling
    itself shifts (a fit looks better on the fewer distinct units of a
    resample). A refit that cannot be made on a resample returns NaN; such
    replicates are counted and left out. `on_batch` is told each batch's
    size when it is done."""
    if replicates < 1:
        raise ValueError("bootstrap_interval: replicates must be at least 1")
    batches = []
    for start in range(0, replicates, batch_size):
        stop = min(start + batch_size, replicates)
        batches.append(bootstrap_batch(refit, unit_cluster, seed, start, stop, strata))
        on_batch(stop - start)
    statistics = np.vstack(batches)
    forward, back = transform
    tail = 50 * (1 - level)
    with np.errstate(divide="ignore", invalid="ignore"):
        low, high = np.nanpercentile(forward(statistics), [tail, 100 - tail], axis=0)
        if estimate is not None:
            centre = 2 * forward(np.asarray(estimate, dtype=float))
            low, high = centre - high, centre - low
        low, high = back(low), back(high)
    failed = int(np.count_nonzero(np.isnan(statistics).any(axis=1)))
    return BootstrapInterval(low=low, high=high, method="percentile" if estimate is None else "basic",
                             replicates=replicates, level=level, failed=failed, statistics=statistics)
