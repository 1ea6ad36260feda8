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
from ..reading import JoinedUnits, joined_unit_conversation
from ..space import PLOT_DIMS, SpaceFit, centre_units, fit_space, normalise
from .bootstrap import FISHER_Z, BootstrapInterval, bootstrap_interval
from .groups import INTERVAL_LEVEL, cohens_d
from .intervals import group_intervals
from .nesting import assignment_blocks
from .permutation import AxisFinder, Relabelled, fixed_axis, gmr_axis, means_axis, permutation_test

LEVEL_NAMES = {"cluster": "conversation", "unit": "unit"}


@dataclass(frozen=True)
class Permutation:
    """A permutation test: on `axis`, the observed `statistic` (the
    difference of two groups' means, or the distance between their mean
    points for a pair of several), its `pvalue` from `permutations`
    relabellings drawn from `seed`; `level` "conversation" when whole
    conversations were relabelled, "unit" when single units were."""
    axis: str
    statistic: float
    pvalue: float
    permutations: int
    seed: int
    level: str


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
                 unit_conversation: np.ndarray, block_groups: np.ndarray, level: str,
                 replicates: int, seed: int, progress: Progress = SILENT,
                 space_options: dict | None = None) -> BootstrapInterval:
    """The fit correlation's basic bootstrap interval on Fisher's z from
    `replicates` resamples of conversations, the model refitted for each
    (with `space_options` of `fit_space`: pairs, ordering, self-weight)."""
    progress.stage(f"bootstrap of the fit: {replicates} resamples of conversations")
    refit = partial(_resample_fit_r, normalised, unit_groups, covariate, group_names, rotation, unit_circle,
                    space_options or {})
    # Conversations are drawn within groups when each belongs to one, so
    # every resample keeps each group's number of conversations.
    conversation = np.unique(unit_conversation, return_inverse=True)[1]
    strata = block_groups if level == "cluster" else None
    with progress.bar(replicates, "resamples") as bar:
        return bootstrap_interval(refit, conversation, replicates, seed, strata=strata,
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
    centred points, their groups among the chosen ones, the one
    conversation each speaks in (None when some speak in several) and
    their covariate (None without one)."""
    centred: np.ndarray
    unit_groups: np.ndarray
    unit_conversation: np.ndarray | None
    covariate: np.ndarray | None


def tested_units(descriptions: list, piece_sums: list[tuple[np.ndarray, np.ndarray]],
                 model_group_of: np.ndarray, n_connections: int) -> UnitsUnderTest:
    """The model's units built from the partitions' descriptions and sums
    (a task on the workers that hold them): the sums added by unit name as
    `unit_sums` adds them, the chosen groups' units scaled to length 1 and
    centred as the fit does, so that the points are those of the fit, bit
    for bit."""
    joined = JoinedUnits(descriptions)
    sums = np.zeros((len(joined.unit_names), n_connections))
    for (units, part_sums), unit_index in zip(piece_sums, joined.unit_index):
        add_piece_sums(sums, units, part_sums, unit_index)
    unit_groups = model_groups(joined.unit_group, model_group_of)
    selected = np.flatnonzero(unit_groups >= 0)
    _, centred = centre_units(normalise(sums[selected]))
    conversation = joined_unit_conversation(descriptions, joined.unit_index)
    return UnitsUnderTest(centred=centred, unit_groups=unit_groups[selected],
                       unit_conversation=None if conversation is None else conversation[selected],
                       covariate=None if joined.unit_covariate is None else joined.unit_covariate[selected])


def pair_members(unit_groups: np.ndarray, a: int, b: int) -> tuple[np.ndarray, np.ndarray]:
    """The units of groups a and b, and their labels: 0 for a, 1 for b."""
    members = np.flatnonzero((unit_groups == a) | (unit_groups == b))
    return members, (unit_groups[members] == b).astype(np.int64)


def relabelled(units: UnitsUnderTest, pair: tuple[int, int] | None, with_covariate: bool) -> Relabelled:
    """What the relabellings of a test read: of all the units (`pair`
    None), or of a pair of groups, relabelled where their groups were
    assigned (see `assignment_blocks`)."""
    points, labels, conversation = units.centred, units.unit_groups, units.unit_conversation
    if pair is not None:
        members, labels = pair_members(units.unit_groups, *pair)
        points, conversation = points[members], None if conversation is None else conversation[members]
    block_groups, unit_block, _ = assignment_blocks(conversation, labels)
    return Relabelled(points, block_groups, unit_block, units.covariate if with_covariate else None)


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
                    block_groups: np.ndarray, unit_block: np.ndarray, level: str, permutations: int,
                    seed: int, runner: Runner = LOCAL, progress: Progress = SILENT,
                    units: Any = None) -> Permutation:
    """The permutation test of the two groups' difference on the first axis,
    refitted for each of `permutations` relabellings of the blocks.
    `units`, a handle of the runner to the `UnitsUnderTest` these are, lets
    its tasks build what they read where they run."""
    progress.stage(f"permutation test: {permutations} relabellings of {LEVEL_NAMES[level]}s")
    finder = _first_axis_finder(rotation, fitted.axes)
    gmr = rotation == "gmr"
    with progress.bar(permutations, "relabellings") as bar:
        tested = permutation_test(fitted.centred, unit_groups, finder, block_groups, unit_block,
                                  permutations, seed, on_batch=bar.update, runner=runner,
                                  covariates=covariate if gmr else None,
                                  rebuild=None if units is None else (relabelled, units, None, gmr))
    return Permutation(axis=fitted.axis_names[0], statistic=tested.statistic, pvalue=tested.pvalue,
                       permutations=permutations, seed=seed, level=LEVEL_NAMES[level])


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


def pair_results(points: np.ndarray, centred: np.ndarray, unit_groups: np.ndarray, group_names: list[str],
                 pairs: list[tuple[int, int]], axis_names: list[str],
                 unit_conversation: np.ndarray | None, permutations: int, seed: int,
                 runner: Runner = LOCAL, progress: Progress = SILENT, units: Any = None) -> list[PairResult]:
    """Per pair (a, b) of group indices, axis j of the means rotation:
    the two groups' statistics on it and, with `permutations`, the test of
    their difference by relabelling within the pair at the level the
    groups were assigned (whole conversations when each belongs to one
    group, else units). `units` as for `first_axis_test`."""
    results = []
    for j, (a, b) in enumerate(pairs):
        members, labels = pair_members(unit_groups, a, b)
        conversation = None if unit_conversation is None else unit_conversation[members]
        intervals = group_intervals(points[members, j:j + 1], labels, conversation, INTERVAL_LEVEL)
        d = effect_size(points[members, j:j + 1], labels, 2)
        test = None
        if permutations:
            block_groups, unit_block, level = assignment_blocks(conversation, labels)
            progress.stage(f"permutation test of {group_names[a]}:{group_names[b]}: {permutations} "
                           f"relabellings of {LEVEL_NAMES[level]}s")
            with progress.bar(permutations, "relabellings") as bar:
                tested = permutation_test(centred[members], labels, means_axis, block_groups, unit_block,
                                          permutations, seed, on_batch=bar.update, runner=runner,
                                          rebuild=None if units is None else (relabelled, units, (a, b), False))
            test = Permutation(axis=axis_names[j], statistic=tested.statistic, pvalue=tested.pvalue,
                               permutations=permutations, seed=seed, level=LEVEL_NAMES[level])
        results.append(PairResult(groups=(group_names[a], group_names[b]), axis=axis_names[j],
                                  means=(float(intervals[0].mean[0]), float(intervals[1].mean[0])),
                                  half_widths=(float(intervals[0].half_width[0]),
                                               float(intervals[1].half_width[0])),
                                  cohens_d=float(d) if d is not None else float("nan"),
                                  permutation=test))
    if permutations:
        adjusted = holm([r.permutation.pvalue for r in results if r.permutation is not None])
        results = [replace(r, adjusted_pvalue=p) for r, p in zip(results, adjusted)]
    return results
