"""Inference for a KOVA model: orthonormal axes, intervals that respect the
nesting of units in conversations, a bootstrap of the fit correlation over
conversations and a permutation test of the group difference.

Every function takes NumPy arrays and returns new ones; rotations, fits and
correlations come from `_derovid`, quantiles from `scipy.special` (imported
when first needed). Random draws are keyed by (seed, replicate number), so a
replicate is the same whichever batch computes it: a run split into batches,
or sent to other processes, gives the same answer as one sequential run.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Sequence

import numpy as np

import _derovid

ORTHONORMAL_TOLERANCE = 1e-8
"""Largest ‖RᵀR − I‖ (Frobenius) for which a rotation counts as orthonormal."""

# A Gram–Schmidt residual below this means the column lies in the span of the
# earlier ones; it is replaced by a direction that completes the basis.
_DEPENDENT_COLUMN = 1e-10

# Relabelled statistics within this relative distance of the observed one
# count as ties (a relabelling that reproduces the observed grouping gives the
# observed statistic up to rounding, and must count as at least as extreme).
_TIE_TOLERANCE = 1e-10
# Labels (relabellings × units) that one product of group sums takes at most.
_LABELS_PER_PRODUCT = 1 << 22

AxisFinder = Callable[[np.ndarray, np.ndarray], np.ndarray]
"""Given centred points (n_units × n_dims) and group labels 0/1 per unit,
returns the unit-length first axis of the rotation fitted with those labels."""


# ---------------------------------------------------------------------------
# Orthonormal axes

def orthonormality_error(rotation: np.ndarray) -> float:
    """‖RᵀR − I‖ in the Frobenius norm."""
    rotation = np.asarray(rotation, dtype=float)
    return float(np.linalg.norm(rotation.T @ rotation - np.eye(rotation.shape[1])))


def orthonormalise(rotation: np.ndarray,
                   tolerance: float = ORTHONORMAL_TOLERANCE) -> tuple[np.ndarray, bool]:
    """The rotation itself when it is orthonormal within `tolerance`;
    otherwise its columns orthonormalised in order (Gram–Schmidt), so the
    first axis keeps its direction and each later axis keeps the part of its
    direction that is orthogonal to the axes before it. Returns the axes and
    whether they were changed."""
    rotation = np.asarray(rotation, dtype=float)
    if orthonormality_error(rotation) <= tolerance:
        return rotation.copy(), False
    # Householder QR gives the Gram–Schmidt basis up to the signs of its
    # columns, more stably; the signs are turned back to the original
    # columns' own. A dependent column's Q column still completes the basis.
    q, r = np.linalg.qr(rotation)
    diagonal = np.diag(r)
    signs = np.where(np.abs(diagonal) > _DEPENDENT_COLUMN, np.sign(diagonal), 1.0)
    return q * signs, True


# ---------------------------------------------------------------------------
# Nesting of units in conversations and of conversations in groups

def _constant_within(keys: np.ndarray, values: np.ndarray) -> np.ndarray | None:
    """Per key code 0 … max, the value its items share (−1 for a code with
    no items); None when some key's items differ."""
    keys = np.asarray(keys)
    values = np.asarray(values)
    shared = np.full(int(keys.max()) + 1 if keys.size else 0, -1, dtype=np.int64)
    shared[keys] = values
    if np.any(shared[keys] != values):
        return None
    return shared


def unit_clusters(line_unit: np.ndarray, line_cluster: np.ndarray) -> np.ndarray | None:
    """Per unit code, the cluster of its lines when every unit's lines lie in
    one cluster; None when some unit spans clusters."""
    return _constant_within(line_unit, line_cluster)


def cluster_groups(unit_cluster: np.ndarray, unit_group: np.ndarray) -> np.ndarray | None:
    """Per cluster code, the group of its units when each cluster's units all
    belong to one group (−1 for a code without units); None otherwise."""
    return _constant_within(unit_cluster, unit_group)


def assignment_blocks(unit_cluster: np.ndarray | None,
                      unit_group: np.ndarray) -> tuple[np.ndarray, np.ndarray, str]:
    """The level at which the groups were assigned, for relabelling: whole
    clusters when units lie in one cluster each and each cluster belongs to
    one group, else single units. Returns each block's group, each unit's
    block (blocks numbered 0 … m − 1) and the level, "cluster" or "unit"."""
    unit_group = np.asarray(unit_group)
    if unit_cluster is not None:
        _, unit_block = np.unique(unit_cluster, return_inverse=True)
        block_groups = _constant_within(unit_block, unit_group)
        if block_groups is not None:
            return block_groups, unit_block, "cluster"
    return unit_group.copy(), np.arange(len(unit_group)), "unit"


# ---------------------------------------------------------------------------
# Group means with intervals

@dataclass(frozen=True)
class GroupInterval:
    """A group's mean per axis and the half-width of its t interval."""
    mean: np.ndarray
    half_width: np.ndarray
    n_units: int
    n_clusters: int | None
    """Clusters whose means the interval is computed from; None when the
    units were treated as independent."""


def group_intervals(scores: np.ndarray, unit_group: np.ndarray,
                    unit_cluster: np.ndarray | None = None,
                    level: float = 0.95) -> dict[int, GroupInterval]:
    """Per group code: the mean of the scores (n_units × n_axes) and a
    t interval at `level`.

    With `unit_cluster`, each cluster's units are first averaged and the
    group's mean and interval come from its cluster means (m clusters, m − 1
    degrees of freedom), so units that share a cluster are not counted as
    independent observations. Without it, the units are the observations.
    A group with a single observation gets a NaN half-width."""
    # The t quantile from scipy.special: scipy.stats computes it the same way
    # but takes a second or so to import.
    from scipy.special import stdtrit

    scores = np.asarray(scores, dtype=float)
    unit_group = np.asarray(unit_group)
    result = {}
    for group in np.unique(unit_group):
        members = np.flatnonzero(unit_group == group)
        if unit_cluster is None:
            observations, n_clusters = scores[members], None
        else:
            codes, inverse = np.unique(np.asarray(unit_cluster)[members], return_inverse=True)
            sums = np.zeros((len(codes), scores.shape[1]))
            np.add.at(sums, inverse, scores[members])
            observations = sums / np.bincount(inverse)[:, None]
            n_clusters = len(codes)
        count = len(observations)
        if count > 1:
            standard_error = observations.std(axis=0, ddof=1) / np.sqrt(count)
            half_width = stdtrit(count - 1, 0.5 + level / 2) * standard_error
        else:
            half_width = np.full(scores.shape[1], np.nan)
        result[int(group)] = GroupInterval(mean=observations.mean(axis=0), half_width=half_width,
                                           n_units=len(members), n_clusters=n_clusters)
    return result


# ---------------------------------------------------------------------------
# Bootstrap over clusters

def _replicate_rng(seed: int, replicate: int) -> np.random.Generator:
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
        rng = _replicate_rng(seed, replicate)
        drawn = np.concatenate([rng.choice(pool, size=len(pool), replace=True) for pool in pools])
        resamples.append(np.concatenate([members[c] for c in drawn.tolist()]))
    return resamples


@dataclass(frozen=True)
class BootstrapInterval:
    """An interval per statistic from a cluster bootstrap."""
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


# ---------------------------------------------------------------------------
# Permutation test of the group difference on the first axis

def means_axis(points: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """First axis of the means rotation between group 0 and group 1: the
    unit direction between their means, which is MR1 of
    `_derovid.means_rotation` up to its sign and rounding. The rest of that
    rotation (the SVD of the data left over) does not bear on the first
    axis, so it is not computed. Groups with equal means have no direction:
    the zero vector, on which they differ by 0."""
    difference = points[labels == 0].mean(axis=0) - points[labels == 1].mean(axis=0)
    length = np.linalg.norm(difference)
    return difference / length if length > 0 else difference


def gmr_axis(points: np.ndarray, labels: np.ndarray, covariates: np.ndarray) -> np.ndarray:
    """First axis of the generalized means rotation with the group as a
    categorical target and the covariates' effect removed by the Lasso."""
    target = (np.asarray(labels) == 0).astype(float)
    model = np.column_stack([target, np.asarray(covariates, dtype=float)])
    rotated = _derovid.generalized_means_rotation(
        points, model, target, [0], True, 2, [], False,
        np.zeros((0, 0)), np.zeros(0), [], False, 2)
    return rotated["rotation"][:, 0]


def fixed_axis(points: np.ndarray, labels: np.ndarray, axis: np.ndarray) -> np.ndarray:
    """An axis that does not depend on the labels (an SVD axis, say)."""
    return np.asarray(axis, dtype=float)


def group_difference(scores: np.ndarray, labels: np.ndarray) -> float:
    """|mean of group 0 − mean of group 1| of one axis's scores."""
    return float(abs(scores[labels == 0].mean() - scores[labels == 1].mean()))


def relabellings(block_groups: np.ndarray, unit_block: np.ndarray, seed: int,
                 start: int, stop: int) -> np.ndarray:
    """Group labels per unit for relabellings start … stop − 1: the blocks'
    groups (a block is whatever was assigned to a group: a conversation, or a
    single unit) shuffled among the blocks, then read off for each unit
    through its block. One row per relabelling."""
    block_groups = np.asarray(block_groups)
    unit_block = np.asarray(unit_block)
    labels = np.empty((stop - start, len(unit_block)), dtype=block_groups.dtype)
    for row, relabelling in enumerate(range(start, stop)):
        labels[row] = _replicate_rng(seed, relabelling).permutation(block_groups)[unit_block]
    return labels


def permutation_batch(points: np.ndarray, labels_matrix: np.ndarray,
                      first_axis: AxisFinder) -> np.ndarray:
    """For each row of labels (0/1 per unit), refit the first axis with those
    labels and return the difference of the two groups' mean scores on it."""
    labels_matrix = np.asarray(labels_matrix)
    if first_axis is means_axis:
        return mean_distances(points, labels_matrix)
    statistics = np.empty(len(labels_matrix))
    for row, labels in enumerate(labels_matrix):
        statistics[row] = group_difference(points @ first_axis(points, labels), labels)
    return statistics


def mean_distances(points: np.ndarray, labels_matrix: np.ndarray) -> np.ndarray:
    """For each row of labels, the distance between the two groups' mean
    points: on the means axis (their unit direction) the difference of the
    groups' mean scores is exactly that. Each group's sums for the whole
    batch come from one matrix product."""
    points = np.asarray(points, dtype=float)
    distances = np.empty(len(labels_matrix))
    step = max(1, _LABELS_PER_PRODUCT // max(1, labels_matrix.shape[1]))
    for first in range(0, len(labels_matrix), step):
        rows = labels_matrix[first:first + step]
        means = []
        for group in (0, 1):
            members = (rows == group).astype(float)
            means.append((members @ points) / members.sum(axis=1)[:, None])
        distances[first:first + len(rows)] = np.linalg.norm(means[0] - means[1], axis=1)
    return distances


@dataclass(frozen=True)
class PermutationTest:
    statistic: float
    """|difference of the group means| on the first axis fitted with the true labels."""
    pvalue: float
    permutations: int
    null_statistics: np.ndarray


def permutation_pvalue(statistic: float, null_statistics: np.ndarray) -> float:
    """(1 + relabellings at least as extreme) / (1 + relabellings): never 0,
    and never below its level (P(p ≤ α) ≤ α) for any number of random
    relabellings."""
    null_statistics = np.asarray(null_statistics, dtype=float)
    extreme = np.count_nonzero(null_statistics >= statistic * (1 - _TIE_TOLERANCE))
    return (1 + extreme) / (1 + len(null_statistics))


def permutation_test(points: np.ndarray, labels: np.ndarray, first_axis: AxisFinder,
                     block_groups: np.ndarray, unit_block: np.ndarray,
                     permutations: int, seed: int, batch_size: int = 100,
                     batch_starts: Sequence[int] | None = None,
                     on_batch: Callable[[int], object] = lambda done: None) -> PermutationTest:
    """Permutation test of the difference of the group means on the first
    axis, the axis refitted for every relabelling of the blocks.

    `labels` are the observed groups (0/1 per unit), `block_groups` the
    group of each block and `unit_block` each unit's block; relabelling
    shuffles groups among blocks (see `relabellings`). The relabellings
    are computed in batches of `batch_size` (or from the given
    `batch_starts`), each by `permutation_batch`; the result depends only on
    the seed and the number of permutations. `on_batch` is told each
    batch's size when it is done."""
    if permutations < 1:
        raise ValueError("permutation_test: permutations must be at least 1")
    points = np.asarray(points, dtype=float)
    labels = np.asarray(labels)
    observed = float(permutation_batch(points, labels[None, :], first_axis)[0])
    starts = list(range(0, permutations, batch_size)) if batch_starts is None else sorted(set(batch_starts))
    if starts[0] != 0 or starts[-1] >= permutations:
        raise ValueError("permutation_test: batches must start at 0 and below the number of permutations")
    bounds = list(zip(starts, starts[1:] + [permutations]))
    batches = []
    for start, stop in bounds:
        labels_matrix = relabellings(block_groups, unit_block, seed, start, stop)
        batches.append(permutation_batch(points, labels_matrix, first_axis))
        on_batch(stop - start)
    null = np.concatenate(batches)
    return PermutationTest(statistic=observed, pvalue=permutation_pvalue(observed, null),
                           permutations=permutations, null_statistics=null)
