"""The API a notebook calls: read coded lines, fit a model, look at it.

    lines = derovid.read_lines("lines.csv", conversation="team", unit="person",
                               group="condition", covariate="age", codes=["A", "B", "C"])
    model = derovid.fit(lines)                 # rotation="means" | "svd" | "gmr"
    print(model.summary()); model.to_dict(); model.draw("model.png")

`fit` is a short sequence of named stages, each a function of the layer
below that does it: the window (accumulation), the unit sums
(accumulation), the unit space (space), the group statistics, the bootstrap
and the permutation test (inference). Where work runs is chosen here, once:
with a Dask `client`, reading, accumulation and the permutation test run on
its workers.
"""
from __future__ import annotations

import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Sequence

import numpy as np

import _derovid

from .accumulation import choose_window, unit_sums
from .base.errors import InputError
from .base.progress import SILENT, Progress
from .base.runner import Runner
from .cluster import runner_for
from .inference import (StudyResults, assignment_blocks, effect_size, first_axis_test, fit_interval,
                        group_statistics, interval_method)
from .output import draw, record, summary, write_results
from .reading import (DEFAULT_BATCH_LINES, SAMPLE_CODES, Lines, Partitions, read_here,
                      read_partitions, sample_path)
from .space import PLOT_DIMS, ROTATIONS, FittedSpace, SpaceFit, fit_space, normalise


class Model(StudyResults):
    """A fitted model: the fitted space (`space`, what places new units in
    it) and this study's results (see `StudyResults`), with the means to
    report them."""

    def summary(self) -> str:
        """The results as text, as the command prints them."""
        return summary(self)

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready record of the inputs, the options and the results."""
        return record(self)

    def draw(self, path: str | os.PathLike[str]) -> Path:
        """Writes the picture of the group networks (PNG, needs matplotlib)
        and returns its path."""
        return draw(self, Path(path))

    def write(self, out_dir: str | os.PathLike[str], picture: str | os.PathLike[str] | None = None
              ) -> dict[str, Path]:
        """Writes the results into `out_dir` (see `derovid.write_results`)."""
        return write_results(self, out_dir, picture)


def read_lines(path: str | os.PathLike[str] | Sequence[str | os.PathLike[str]] | None = None,
               conversation: str = "conversation", unit: str = "speaker", group: str = "group",
               covariate: str = "experience", codes: Sequence[str] = tuple(SAMPLE_CODES),
               client: Any = None) -> Lines | Partitions:
    """Reads coded lines from a CSV or Parquet file (by its suffix: .parquet or .pq).

    `path` None reads the bundled sample. Codes and the covariate must be
    finite numbers; a unit belongs to one group. Errors name the column and
    the line (CSV, the header being line 1) or the row (Parquet, from 1).

    `path` may also be several files or glob patterns, local or fsspec URLs,
    read as one corpus (units, groups and conversations joined by name);
    with a Dask `client` the files are read by the cluster's workers and
    stay there (`Partitions`, which `fit` takes like `Lines`).
    """
    source = sample_path() if path is None else path
    columns = {"conversation": conversation, "unit": unit, "group": group, "covariate": covariate,
               "codes": codes}
    if client is None:
        return read_here(source, **columns)
    return read_partitions(source, runner_for(client), **columns)


def _check_options(lines: Lines | Partitions, rotation: str, window: int | None, permutations: int,
                   bootstrap: int) -> None:
    if rotation not in ROTATIONS:
        raise InputError(f"unknown rotation {rotation!r}; choose one of {', '.join(ROTATIONS)}")
    if window is not None and window < 1:
        raise InputError(f"the window must be at least 1 line, not {window}")
    if permutations < 0 or bootstrap < 0:
        raise InputError("the numbers of permutations and bootstrap replicates cannot be negative")
    if len(lines.code_names) < 3:
        raise InputError(f"a model needs at least 3 codes; given {len(lines.code_names)}")


def choose_groups(found: list[str], groups: Sequence[str] | None, rotation: str) -> list[str]:
    """The groups to model, in order: `groups` as given, or all of them."""
    listed = ", ".join(found)
    if groups is not None:
        groups = list(groups)
        unknown = [g for g in groups if g not in found]
        if unknown:
            raise InputError(f"no group {unknown[0]!r}; the groups are: {listed}")
        if len(set(groups)) != len(groups) or not groups:
            raise InputError(f"groups must be distinct and at least one: {', '.join(groups)}")
    chosen = list(groups) if groups is not None else list(found)
    if rotation != "svd" and len(chosen) != 2:
        raise InputError(f"the {rotation} rotation needs exactly two groups; the data have "
                         f"{len(chosen)}: {', '.join(chosen)} (pick two with --groups A,B, "
                         f"or use --rotation svd)")
    return chosen


@dataclass
class ModelUnits:
    """The units of the chosen groups: their numbers among the data's units,
    their group among the chosen ones, and how the data's groups map to the
    chosen (−1 for a group left out)."""
    selected: np.ndarray
    unit_groups: np.ndarray
    model_group_of: np.ndarray


def select_units(lines: Lines | Partitions, chosen: list[str]) -> ModelUnits:
    group_index = {name: i for i, name in enumerate(lines.group_names)}
    model_group_of = np.full(len(lines.group_names), -1)
    model_group_of[[group_index[name] for name in chosen]] = np.arange(len(chosen))
    unit_groups_all = model_group_of[lines.unit_group]
    selected = np.flatnonzero(unit_groups_all >= 0)
    if len(selected) < 3:
        raise InputError(f"a model needs at least 3 units; the data have {len(selected)}")
    return ModelUnits(selected=selected, unit_groups=unit_groups_all[selected],
                      model_group_of=model_group_of)


def _space_of(fitted: SpaceFit, lines: Lines | Partitions, window_size: int, rotation: str,
              unit_circle: bool) -> FittedSpace:
    return FittedSpace(code_names=list(lines.code_names),
                       connections=_derovid.undirected_connection_key(len(lines.code_names)),
                       window_size=window_size, rotation_name=rotation, column_names=fitted.column_names,
                       centre=fitted.centre, rotation=fitted.axes, nodes=fitted.nodes,
                       unit_circle=unit_circle)


def fit(lines: Lines | Partitions, rotation: str = "means", max_window: int = 20,
        window: int | None = None, unit_circle: bool = False, groups: Sequence[str] | None = None,
        batch_lines: int = DEFAULT_BATCH_LINES, permutations: int = 0, bootstrap: int = 0,
        seed: int = 0, progress: Progress = SILENT, client: Any = None) -> Model:
    """Fits the model of `lines`.

    `window` given skips the scan of lags up to `max_window`. `groups` picks
    the groups to model (two for the means and GMR rotations, which need
    exactly two; the first is the positive side); by default all groups, in
    sorted order. `permutations` > 0 tests the two groups' difference on the
    first axis by relabelling them that many times; `bootstrap` > 0 gives the
    fit correlation an interval from that many resamples of conversations;
    both draw from `seed`. `lines` may be partitions held by a Dask cluster
    (`read_lines(..., client=client)`); with a `client` the relabellings
    run in batches on its workers, with the same result."""
    runner: Runner = runner_for(client)
    _check_options(lines, rotation, window, permutations, bootstrap)
    chosen = choose_groups(lines.group_names, groups, rotation)
    if permutations and len(chosen) != 2:
        raise InputError(f"the permutation test compares two groups; the model has {len(chosen)} "
                         f"(pick two with --groups A,B)")

    window_record = choose_window(lines, max_window, window, batch_lines, progress)
    window_size = int(window_record["window_size"])
    progress.stage(f"accumulating {lines.n_lines} lines with a window of {window_size}")
    sums = unit_sums(lines, window_size, batch_lines, progress)

    progress.stage("building the unit space")
    units = select_units(lines, chosen)
    selected, unit_groups = units.selected, units.unit_groups
    normalised = normalise(sums[selected])
    covariate = lines.unit_covariate[selected]
    all_unit_conversation = lines.unit_conversation
    unit_conversation = None if all_unit_conversation is None else all_unit_conversation[selected]

    progress.stage(f"rotating {len(selected)} units ({rotation}) and fitting node positions")
    notes: list[str] = []
    fitted = fit_space(normalised, unit_groups, covariate, chosen, rotation, unit_circle, notes)
    space = _space_of(fitted, lines, window_size, rotation, unit_circle)

    statistics = group_statistics(fitted.points[:, :PLOT_DIMS], unit_groups, chosen,
                                  lines.conversations_per_group(units.model_group_of, len(chosen)),
                                  unit_conversation)
    block_groups, unit_block, level = assignment_blocks(unit_conversation, unit_groups)
    correlation = np.full((len(fitted.fit_r), 3), np.nan)
    correlation[:, 0] = fitted.fit_r
    fit_bootstrap = None
    if bootstrap and unit_conversation is None:
        notes.append("no bootstrap interval for the fit: units speak in several conversations, "
                     "so conversations cannot be resampled whole")
    elif bootstrap:
        fit_bootstrap = fit_interval(normalised, unit_groups, covariate, chosen, rotation, unit_circle,
                                     fitted, unit_conversation, block_groups, level, bootstrap, seed,
                                     progress)
        correlation[:, 1], correlation[:, 2] = fit_bootstrap.low, fit_bootstrap.high
    permutation = None
    if permutations:
        permutation = first_axis_test(fitted, unit_groups, covariate, rotation, block_groups, unit_block,
                                      level, permutations, seed, runner, progress)

    return Model(
        space=space, units=[lines.unit_names[i] for i in selected.tolist()], unit_groups=unit_groups,
        unit_lines=lines.unit_lines[selected], unit_covariate=covariate, group_names=chosen,
        line_weights=normalised, points=fitted.points, centroids=fitted.centroids,
        correlation=correlation, group_statistics=statistics,
        group_interval=interval_method(unit_conversation is not None),
        units_nested_in_conversations=unit_conversation is not None,
        conversations_nested_in_groups=level == "cluster",
        effect_size=effect_size(fitted.points, unit_groups, len(chosen)),
        n_lines=lines.n_lines, n_conversations=lines.n_conversations, window=window_record,
        module_rotation=fitted.rotated["rotation"], fit_bootstrap=fit_bootstrap,
        permutation=permutation, inputs=dict(lines.source),
        options={"rotation": rotation, "max_window": max_window, "window": window,
                 "unit_circle": unit_circle, "groups": list(chosen), "permutations": permutations,
                 "bootstrap": bootstrap, "seed": seed},
        notes=notes)
