"""The inference stages of a fitted model: the groups' means and intervals,
the effect size, the bootstrap interval of the fit and the permutation test
of the group difference on the first axis."""
from __future__ import annotations

from dataclasses import dataclass, replace
from functools import partial
from typing import Any

import numpy as np

from ..accumulation import add_piece_sums
from ..base.errors import InputError
from ..base.progress import SILENT, Progress
from ..base.runner import LOCAL, Runner
from ..reading import JoinedUnits, joined_unit_conversation_pairs
from ..space import PLOT_DIMS, SpaceFit, centre_units, fit_space, normalise
from .bootstrap import FISHER_Z, BootstrapInterval, bootstrap_interval
from .groups import INTERVAL_LEVEL, cohens_d
from .intervals import group_intervals
from .blocks import Blocks, find_blocks, pairs_of
from .permutation import (AxisFinder, PermutationTest, Relabelled, fixed_axis, gmr_axis, means_axis,
                          permutation_test)

LEVEL_NAMES = {"conversation": "conversations", "block": "blocks of conversations that share units",
               "cluster": "clusters"}


@dataclass(frozen=True)
class Permutation:
    """A permutation test: on `axis`, the observed `statistic` (the
    difference of two groups' means, or the distance between their mean
    points for a pair of several), its `pvalue` from `permutations`
    relabellings drawn from `seed`; `level` is the level of the blocks
    relabelled (see `derovid.inference.blocks.LEVELS`), `mixed` whether some block
    spans groups (its units' groups were then shuffled within it),
    `exact` whether every distinct relabelling was made, `smallest_pvalue`
    the smallest p-value the design allows with these relabellings."""
    axis: str
    statistic: float
    pvalue: float
    permutations: int
    seed: int
    level: str
    mixed: bool = False
    exact: bool = False
    smallest_pvalue: float = 0.0

    @classmethod
    def of(cls, tested: PermutationTest, axis: str, seed: int, blocks: Blocks) -> Permutation:
        return cls(axis=axis, statistic=tested.statistic, pvalue=tested.pvalue,
                   permutations=tested.permutations, seed=seed, level=blocks.level, mixed=blocks.mixed,
                   exact=tested.exact, smallest_pvalue=tested.smallest_pvalue)


def effect_size(points: np.ndarray, unit_groups: np.ndarray, n_groups: int) -> float | None:
    """Cohen's d of the two groups on the first axis (None unless there are two)."""
    if n_groups != 2:
        return None
    with np.errstate(divide="ignore", invalid="ignore"):
        return cohens_d(points[unit_groups == 0, 0], points[unit_groups == 1, 0])


def _resample_fit_r(normalised: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray | None,
                    group_names: list[str], rotation: str, unit_circle: bool, space_options: dict,
                    units: np.ndarray) -> np.ndarray:
    """The fit correlation of the model refitted on a resample of units
    (NaN when the resample admits no model)."""
    try:
        return fit_space(normalised[units], unit_groups[units],
                         None if covariate is None else covariate[units], group_names,
                         rotation, unit_circle, [], **space_options).fit_r
    except (InputError, RuntimeError):
        return np.full(PLOT_DIMS, np.nan)


def fit_interval(normalised: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray | None,
                 group_names: list[str], rotation: str, unit_circle: bool, fitted: SpaceFit,
                 blocks: Blocks, replicates: int, seed: int, progress: Progress = SILENT,
                 space_options: dict | None = None) -> BootstrapInterval:
    """The fit correlation's basic bootstrap interval on Fisher's z from
    `replicates` resamples of the blocks, the model refitted for each
    (with `space_options` of `fit_space`: pairs, ordering, self-weight)."""
    progress.stage(f"bootstrap of the fit: {replicates} resamples of {LEVEL_NAMES[blocks.level]}")
    refit = partial(_resample_fit_r, normalised, unit_groups, covariate, group_names, rotation, unit_circle,
                    space_options or {})
    # Blocks are drawn within groups when each belongs to one, so every
    # resample keeps each group's number of blocks.
    strata = None if blocks.mixed else blocks.block_groups
    with progress.bar(replicates, "resamples") as bar:
        return bootstrap_interval(refit, blocks.unit_block, replicates, seed, strata=strata,
                                  estimate=fitted.fit_r, transform=FISHER_Z, on_batch=bar.update)


def model_groups(unit_group: np.ndarray, model_group_of: np.ndarray) -> np.ndarray:
    """Each unit's group among the chosen ones (`model_group_of` maps the
    data's groups to them, −1 for a group left out): −1 for a unit left
    out, and 0 for every unit when the data have no groups."""
    if len(model_group_of) == 0:
        return np.zeros(len(unit_group), dtype=np.int64)
    return model_group_of[unit_group]


@dataclass(frozen=True)
class UnitsUnderTest:
    """The model's units as its permutation tests read them: the units'
    centred points, their groups among the chosen ones, their distinct
    (unit, conversation) pairs, their covariate (None without one) and
    their cluster (None unless cluster columns were named)."""
    centred: np.ndarray
    unit_groups: np.ndarray
    pairs: tuple[np.ndarray, np.ndarray]
    covariate: np.ndarray | None
    unit_cluster: np.ndarray | None = None

    def blocks(self, members: np.ndarray | None = None, labels: np.ndarray | None = None) -> Blocks:
        """The blocks of all the units, or of `members` only, labelled by
        `labels` (a pair's: 0 and 1)."""
        if members is None:
            return find_blocks(self.pairs, self.unit_groups, self.unit_cluster)
        return find_blocks(pairs_of(self.pairs, members, len(self.unit_groups)),
                           self.unit_groups[members] if labels is None else labels,
                           None if self.unit_cluster is None else self.unit_cluster[members])


def tested_units(descriptions: list, piece_sums: list[tuple[np.ndarray, np.ndarray]],
                 model_group_of: np.ndarray, n_connections: int,
                 unit_cluster: np.ndarray | None = None) -> UnitsUnderTest:
    """The model's units built from the partitions' descriptions and sums
    (a task on the workers that hold them): the sums added by unit name as
    `unit_sums` adds them, the chosen groups' units scaled to length 1 and
    centred as the fit does, so that the points are those of the fit, bit
    for bit. Units without any co-occurrence are left out, as the fit
    leaves them out; `unit_cluster` gives every unit's cluster."""
    joined = JoinedUnits(descriptions)
    sums = np.zeros((len(joined.unit_names), n_connections))
    for (units, part_sums), unit_index in zip(piece_sums, joined.unit_index):
        add_piece_sums(sums, units, part_sums, unit_index)
    unit_groups = model_groups(joined.unit_group, model_group_of)
    selected = np.flatnonzero(unit_groups >= 0)
    selected = selected[sums[selected].any(axis=1)]
    _, centred = centre_units(normalise(sums[selected]))
    pairs = pairs_of(joined_unit_conversation_pairs(descriptions, joined.unit_index), selected,
                     len(joined.unit_names))
    return UnitsUnderTest(centred=centred, unit_groups=unit_groups[selected], pairs=pairs,
                          covariate=None if joined.unit_covariate is None else joined.unit_covariate[selected],
                          unit_cluster=None if unit_cluster is None else unit_cluster[selected])


def pair_members(unit_groups: np.ndarray, a: int, b: int) -> tuple[np.ndarray, np.ndarray]:
    """The units of groups a and b, and their labels: 0 for a, 1 for b."""
    members = np.flatnonzero((unit_groups == a) | (unit_groups == b))
    return members, (unit_groups[members] == b).astype(np.int64)


def relabelled(units: UnitsUnderTest, pair: tuple[int, int] | None, with_covariate: bool) -> Relabelled:
    """What the relabellings of a test read: of all the units (`pair`
    None), or of a pair of groups, relabelled where their groups were
    assigned (see `find_blocks`)."""
    points, labels, blocks = units.centred, units.unit_groups, None
    if pair is not None:
        members, labels = pair_members(units.unit_groups, *pair)
        points, blocks = points[members], units.blocks(members, labels)
    blocks = blocks or units.blocks()
    return Relabelled(points, blocks.block_groups, blocks.unit_block, units.covariate if with_covariate else None,
                      labels if blocks.mixed else None)


def _first_axis_finder(rotation: str, axes: np.ndarray) -> AxisFinder:
    """The first axis as a function of the group labels: refitted for the
    rotations built from the groups (the GMR's with the covariate as well),
    fixed for the SVD."""
    if rotation == "means":
        return means_axis
    if rotation == "gmr":
        return gmr_axis
    return partial(fixed_axis, axis=axes[:, 0])


def first_axis_test(fitted: SpaceFit, unit_groups: np.ndarray, covariate: np.ndarray | None, rotation: str,
                    blocks: Blocks, permutations: int,
                    seed: int, runner: Runner = LOCAL, progress: Progress = SILENT,
                    units: Any = None) -> Permutation:
    """The permutation test of the two groups' difference on the first axis,
    refitted for each of `permutations` relabellings of the blocks.
    `units`, a handle of the runner to the `UnitsUnderTest` these are, lets
    its tasks build what they read where they run."""
    progress.stage(f"permutation test: {permutations} relabellings of {LEVEL_NAMES[blocks.level]}")
    finder = _first_axis_finder(rotation, fitted.axes)
    gmr = rotation == "gmr"
    with progress.bar(permutations, "relabellings") as bar:
        tested = permutation_test(fitted.centred, unit_groups, finder, blocks.block_groups, blocks.unit_block,
                                  permutations, seed, on_batch=bar.update, runner=runner,
                                  covariates=covariate if gmr else None,
                                  rebuild=None if units is None else (relabelled, units, None, gmr))
    return Permutation.of(tested, fitted.axis_names[0], seed, blocks)


@dataclass(frozen=True)
class PairResult:
    """One pair of groups of a means rotation (`groups`), on the `axis`
    built for it: each group's mean there (`means`) and the half-width of
    its t interval (`half_widths`), `cohens_d` (descriptive: the axis is
    built to separate them) and, when asked for, the `permutation` test of
    the distance between the two groups' mean points in the unit space,
    its p-value adjusted over the pairs by Holm's method
    (`adjusted_pvalue`)."""
    groups: tuple[str, str]
    axis: str
    means: tuple[float, float]
    half_widths: tuple[float, float]
    cohens_d: float
    permutation: Permutation | None = None
    adjusted_pvalue: float | None = None


def holm(pvalues: list[float]) -> list[float]:
    """Holm's step-down adjustment of p-values for the number of tests."""
    order = np.argsort(pvalues, kind="stable")
    adjusted = np.empty(len(pvalues))
    running = 0.0
    for rank, index in enumerate(order):
        running = max(running, min(1.0, (len(pvalues) - rank) * pvalues[index]))
        adjusted[index] = running
    return adjusted.tolist()


def too_few_blocks(blocks: Blocks, labels: np.ndarray, n_groups: int) -> bool:
    """Whether some group speaks in fewer than two blocks: it then has no
    interval, no effect size and no test."""
    return bool(np.any(blocks.group_blocks(labels, n_groups) < 2))


def pair_results(points: np.ndarray, units: UnitsUnderTest, group_names: list[str],
                 pairs: list[tuple[int, int]], axis_names: list[str], permutations: int, seed: int,
                 runner: Runner = LOCAL, progress: Progress = SILENT, held: Any = None) -> list[PairResult]:
    """Per pair (a, b) of group indices, axis j of the means rotation:
    the two groups' statistics on it and, with `permutations`, the test of
    the distance between their mean points in the unit space, by
    relabelling the blocks of the pair's units (see `find_blocks`). A pair
    with a group in fewer than two blocks has no interval, no effect size
    and no test. `held` as `units` for `first_axis_test`."""
    results = []
    for j, (a, b) in enumerate(pairs):
        members, labels = pair_members(units.unit_groups, a, b)
        blocks = units.blocks(members, labels)
        few = too_few_blocks(blocks, labels, 2)
        intervals = group_intervals(points[members, j:j + 1], labels, blocks.unit_block, INTERVAL_LEVEL)
        d = None if few else effect_size(points[members, j:j + 1], labels, 2)
        test = None
        if permutations and not few:
            progress.stage(f"permutation test of {group_names[a]}:{group_names[b]}: {permutations} "
                           f"relabellings of {LEVEL_NAMES[blocks.level]}")
            with progress.bar(permutations, "relabellings") as bar:
                tested = permutation_test(units.centred[members], labels, means_axis, blocks.block_groups,
                                          blocks.unit_block, permutations, seed, on_batch=bar.update,
                                          runner=runner,
                                          rebuild=None if held is None else (relabelled, held, (a, b), False))
            test = Permutation.of(tested, axis_names[j], seed, blocks)
        results.append(PairResult(groups=(group_names[a], group_names[b]), axis=axis_names[j],
                                  means=(float(intervals[0].mean[0]), float(intervals[1].mean[0])),
                                  half_widths=(float(intervals[0].half_width[0]), float(intervals[1].half_width[0])),
                                  cohens_d=float("nan") if d is None else float(d), permutation=test))
    tested_pairs = [index for index, r in enumerate(results) if r.permutation is not None]
    if tested_pairs:
        adjusted = holm([test.pvalue for test in (results[i].permutation for i in tested_pairs) if test])
        for index, p in zip(tested_pairs, adjusted):
            results[index] = replace(results[index], adjusted_pvalue=p)
    return results
