"""The permutation test of the difference of the group means on the first
axis, the axis refitted for every relabelling of the blocks the groups were
assigned by. A relabelling depends only on the seed and its number, so the
test gives the same answer in batches here or in tasks on a cluster."""
from __future__ import annotations

from dataclasses import dataclass
from functools import partial
from typing import Callable, Sequence

import numpy as np

import _derovid

from ..base.runner import LOCAL, Runner
from .blocks import all_relabellings, count_relabellings, relabellings

# Relabelled statistics within this relative distance of the observed one
# count as ties (a relabelling that reproduces the observed grouping gives the
# observed statistic up to rounding, and must count as at least as extreme).
_TIE_TOLERANCE = 1e-10
# Labels (relabellings × units) that one product of group sums takes at most.
_LABELS_PER_PRODUCT = 1 << 22
# Relabellings that one product takes at most; every product takes this many
# rows, or as many as _LABELS_PER_PRODUCT allows for many units.
_RELABELLINGS_PER_PRODUCT = 64

AxisFinder = Callable[..., np.ndarray]
"""Given centred points (n_units × n_dims) and group labels 0/1 per unit,
returns the unit-length first axis of the rotation fitted with those labels."""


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
    groups' mean scores is exactly that. A relabelling's statistic must not
    depend, even in its last bit, on which other relabellings shared its
    product, nor on how many threads the BLAS had (a cluster's workers have
    one): the groups' sums come from NumPy's own summation loops over points
    in C order, in products of one fixed number of rows (a short last piece
    padded with empty rows)."""
    points = np.ascontiguousarray(points, dtype=float)
    count = len(labels_matrix)
    distances = np.empty(count)
    step = min(_RELABELLINGS_PER_PRODUCT, max(1, _LABELS_PER_PRODUCT // max(1, labels_matrix.shape[1])))
    members = np.zeros((step, labels_matrix.shape[1]))
    for first in range(0, count, step):
        rows = labels_matrix[first:first + step]
        means = []
        for group in (0, 1):
            members[:len(rows)] = rows == group
            members[len(rows):] = 0
            sums = np.einsum("ij,jk->ik", members, points)
            means.append(sums[:len(rows)] / members[:len(rows)].sum(axis=1)[:, None])
        distances[first:first + len(rows)] = np.linalg.norm(means[0] - means[1], axis=1)
    return distances


@dataclass(frozen=True)
class PermutationTest:
    statistic: float
    """|difference of the group means| on the first axis fitted with the true labels."""
    pvalue: float
    permutations: int
    """The relabellings made: as asked, or all the distinct ones when enumerated."""
    null_statistics: np.ndarray
    exact: bool = False
    """Whether every distinct relabelling was made (they numbered no more
    than the permutations asked for)."""
    smallest_pvalue: float = 0.0
    """The smallest p-value the test could give: 1 / (relabellings + 1), or
    when enumerated, the share of relabellings tied with the most extreme."""


def permutation_pvalue(statistic: float, null_statistics: np.ndarray) -> float:
    """(1 + relabellings at least as extreme) / (1 + relabellings): never 0,
    and never below its level (P(p ≤ α) ≤ α) for any number of random
    relabellings."""
    null_statistics = np.asarray(null_statistics, dtype=float)
    return (1 + _at_least(statistic, null_statistics)) / (1 + len(null_statistics))


def _at_least(statistic: float, null_statistics: np.ndarray) -> int:
    return int(np.count_nonzero(null_statistics >= statistic * (1 - _TIE_TOLERANCE)))


def exact_pvalue(statistic: float, all_statistics: np.ndarray) -> float:
    """The share of all distinct relabellings (the observed one among them)
    at least as extreme as the observed statistic."""
    all_statistics = np.asarray(all_statistics, dtype=float)
    return _at_least(statistic, all_statistics) / len(all_statistics)


# Tasks of relabellings per worker on a cluster: enough to balance them and
# to lose little when a worker dies.
TASKS_PER_WORKER = 4


@dataclass(frozen=True)
class Relabelled:
    """What every batch of relabellings reads: the centred points, each
    block's group and each unit's block (see `relabellings`), the
    covariates the first axis is fitted with (None: an axis finder of the
    points and labels alone)."""
    points: np.ndarray
    block_groups: np.ndarray
    unit_block: np.ndarray
    covariates: np.ndarray | None = None
    unit_labels: np.ndarray | None = None
    """The observed labels, which relabelling shuffles within the blocks
    that span groups (None when none does)."""


def _with_covariates(first_axis: AxisFinder, covariates: np.ndarray | None) -> AxisFinder:
    return first_axis if covariates is None else partial(first_axis, covariates=covariates)


def _permutation_batch(bounds: tuple[int, int], data: Relabelled, seed: int,
                       first_axis: AxisFinder, exact: bool = False) -> np.ndarray:
    # On a cluster the points may arrive as a view into the message that
    # brought them; every relabelling refits the axis from them, and the
    # kernels read a copy of their own faster (measured on 20,000 units).
    points = np.array(data.points, dtype=np.float64, order="C")
    start, stop = bounds
    # Every distinct relabelling is rebuilt by each batch (they are few:
    # no more than the permutations asked for) and the batch's share taken.
    labels = all_relabellings(data.block_groups, data.unit_block, data.unit_labels)[start:stop] if exact else \
        relabellings(data.block_groups, data.unit_block, seed, start, stop, data.unit_labels)
    return permutation_batch(points, labels, _with_covariates(first_axis, data.covariates))


def permutation_test(points: np.ndarray, labels: np.ndarray, first_axis: AxisFinder,
                     block_groups: np.ndarray, unit_block: np.ndarray,
                     permutations: int, seed: int, batch_size: int = 100,
                     batch_starts: Sequence[int] | None = None,
                     on_batch: Callable[[int], object] = lambda done: None,
                     runner: Runner = LOCAL, covariates: np.ndarray | None = None,
                     rebuild: tuple | None = None) -> PermutationTest:
    """Permutation test of the difference of the group means on the first
    axis, the axis refitted for every relabelling of the blocks.

    `labels` are the observed groups (0/1 per unit), `block_groups` the
    group of each block and `unit_block` each unit's block; relabelling
    shuffles groups among blocks (see `relabellings`). `covariates`, when
    given, are passed to `first_axis` by name. The relabellings
    are computed in batches as the `runner` splits them (batches of
    `batch_size` in this process, a few tasks per worker on a cluster), or
    from the given `batch_starts`, each by `permutation_batch`; the result
    depends only on the seed and the number of permutations. `rebuild` (a
    function and its arguments, see `Runner.put`) makes the same
    `Relabelled` where the runner's tasks run from what they hold; without
    it the arrays are sent there. `on_batch` is told each batch's size when
    it is done."""
    if permutations < 1:
        raise ValueError("permutation_test: permutations must be at least 1")
    points = np.asarray(points, dtype=float)
    labels = np.asarray(labels)
    unit_labels = labels if np.any(np.asarray(block_groups) < 0) else None
    distinct = count_relabellings(block_groups, unit_block, unit_labels)
    exact = distinct <= permutations
    if exact:
        permutations, batch_starts = distinct, None
    if batch_starts is None:
        bounds = runner.split(permutations, batch_size, TASKS_PER_WORKER)
    else:
        starts = sorted(set(batch_starts))
        if starts[0] != 0 or starts[-1] >= permutations:
            raise ValueError("permutation_test: batches must start at 0 and below the number of permutations")
        bounds = list(zip(starts, starts[1:] + [permutations]))
    data = Relabelled(points, np.asarray(block_groups), np.asarray(unit_block), covariates, unit_labels)
    sent = []
    if rebuild is None:
        sent = [runner.put(array) for array in (data.points, data.block_groups, data.unit_block, covariates,
                                                unit_labels)]
        rebuild = (Relabelled, *sent)
    held = runner.put(data, rebuild=rebuild)
    handles = runner.map(_permutation_batch, bounds, data=held, seed=seed, first_axis=first_axis, exact=exact)
    observed = float(permutation_batch(points, labels[None, :], _with_covariates(first_axis, covariates))[0])
    batches = []
    for (start, stop), batch in zip(bounds, runner.results(handles)):
        batches.append(batch)
        on_batch(stop - start)
    runner.release([*sent, held, *handles])
    null = np.concatenate(batches)
    if exact:
        return PermutationTest(statistic=observed, pvalue=exact_pvalue(observed, null), permutations=permutations,
                               null_statistics=null, exact=True,
                               smallest_pvalue=exact_pvalue(float(null.max()), null))
    return PermutationTest(statistic=observed, pvalue=permutation_pvalue(observed, null),
                           permutations=permutations, null_statistics=null, exact=False,
                           smallest_pvalue=1 / (permutations + 1))
