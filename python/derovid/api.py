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

import inspect
import os
import warnings
from dataclasses import dataclass, replace
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence, overload

import numpy as np

import _derovid

from .accumulation import MAX_LINES, Stanza, parse_extent, window_and_sums
from .base.describe import Described, Facts, listed
from .base.errors import DataWarning, InputError
from .base.numbers import whole_number
from .base.progress import SILENT, Progress
from .base.runner import Runner
from .cluster import runner_for
from .inference import (StudyResults, UnitsUnderTest, assignment_record, effect_size, few_blocks_note,
                        first_axis_test, fit_interval, group_statistics, import_t_quantile, interval_method,
                        model_groups, pair_results, pairs_of, tested_units, too_few_blocks)
from .inference.guards import (empty_units, rank_deficient_nodes, similar_group_names, suspect_codes,
                               unordered_lines)
from .output import (Summary, draw, draw_projection, figure, load_model as read_saved_model, notebook_html,
                     page_html, projection_figure, projection_record, projection_summary, record, save_model,
                     summarise, summary, unit_columns, write_page, write_projection, write_results)
from .reading import (DEFAULT_BATCH_LINES, Corpus, SAMPLE_CODES, SAMPLE_COLUMNS, Lines, Partitions, StreamedLines,
                      is_frame, names_files, read_here, read_partitions, sample_path)
from .output.unit_parts import write_unit_parts
from .space.reduced import ReducedFit, fit_reduced as reduced_space, gather_units
from .space import (DEFAULT_SELF_WEIGHT, GMR_NEEDS_COVARIATE, PLOT_DIMS, ROTATIONS, FittedSpace, GroupNetworks,
                    Projected, fit_space, normalise, project as place_units)



class Projection(Projected):
    """New units placed in a fitted model by `project`, without refitting
    it (see `Projected` for its attributes), with the means to report them."""

    def summary(self) -> str:
        """The new units' placement as text, as the command prints it."""
        return projection_summary(self)

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready record: the model, the inputs and each new group's
        mean point and centroid on the plotted axes."""
        return projection_record(self)

    def unit_table(self) -> dict[str, list[Any]]:
        """The unit table as columns (see `Model.unit_table`)."""
        return plain_columns(unit_columns(self))

    @overload
    def draw(self, path: None = None) -> Any: ...

    @overload
    def draw(self, path: str | os.PathLike[str]) -> Path: ...

    def draw(self, path: str | os.PathLike[str] | None = None) -> Path | Any:
        """The picture of the new units over the fitted groups' mean
        networks (needs matplotlib): written to `path` as PNG, its path
        returned; without a path, the matplotlib figure."""
        if path is None:
            return projection_figure(self)
        return draw_projection(self, Path(path))

    def write(self, out_dir: str | os.PathLike[str], *, picture: str | os.PathLike[str] | None = None
              ) -> dict[str, Path]:
        """Writes the summary, the record (`projection.json`), the unit table
        and the picture into `out_dir`; returns the paths written."""
        return write_projection(self, out_dir, picture)


class FittedModel(Described):
    """A fitted model, as `fit` returns it (`Model`) or `load_model` reads
    it back (`SavedModel`).

    Attributes
    ----------
    space : FittedSpace
        What places new units: the codes, connections, stanza, centre, axes
        and nodes.
    group_networks : GroupNetworks
        The fitted groups' mean networks, over which new units are drawn.

    Every method that writes a file takes its path and returns it; without
    a path, `draw` and `to_html` return what they would have written."""
    space: FittedSpace
    # Read-only to the checker: a fitted model computes its networks from
    # its units, a loaded one holds them.
    if TYPE_CHECKING:
        @property
        def group_networks(self) -> GroupNetworks: ...
    else:
        group_networks: GroupNetworks

    def project(self, lines: Corpus, *, batch_lines: int = DEFAULT_BATCH_LINES,
                progress: bool = False) -> Projection:
        """Places the units of `lines` (from `read_lines`, here or on a
        cluster) in the fitted space without refitting it: their line
        weights accumulated with the fitted stanza, scaled to length 1,
        centred by the fitted centre, rotated by the fitted axes, their
        centroids from the fitted nodes. The new data's codes must be the
        model's, in its order. `batch_lines` and `progress` as for `fit`."""
        return project_reporting(self, lines, Progress(quiet=not progress), batch_lines=batch_lines)

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the fitted space and the fitted groups' mean networks into
        the folder `path` (plain JSON and .npy files, see `load_model`),
        whole or not at all; returns its path."""
        return save_model(self.space, self.group_networks, Path(path))

    def _facts(self) -> Facts:
        return [("groups", listed(self.group_networks.names)), *self.space._facts()]


def plain_columns(columns: dict[str, Any]) -> dict[str, list[Any]]:
    """Columns as plain lists (of Python numbers and texts), which every
    caller converts, R's reticulate among them."""
    return {name: values.tolist() if isinstance(values, np.ndarray) else list(values)
            for name, values in columns.items()}


def project_reporting(model: FittedModel, lines: Corpus, progress: Progress, *,
                      batch_lines: int = DEFAULT_BATCH_LINES) -> Projection:
    """`model.project(lines)`, reporting its stages to `progress`."""
    placed = place_units(model.space, model.group_networks, lines, whole_number(batch_lines, "batch_lines"),
                         progress)
    return Projection(**vars(placed))


@dataclass(frozen=True, repr=False)
class SavedModel(FittedModel):
    """A fitted model as `load_model` reads it back: the fitted space and
    the groups' mean networks, without the study's units (see
    `FittedModel`); it places new units (`project`) and saves again
    (`save`)."""
    space: FittedSpace
    group_networks: GroupNetworks


def load_model(path: str | os.PathLike[str]) -> SavedModel:
    """Reads a model saved by `Model.save` (or the command, into
    `derovid-out/model`). The folder holds `saved_model.json` (format
    "derovid-model", a `format_version`, the codes, connections, axes,
    rotation, stanza, self-weight, unit circle and groups, and each
    array's file, dtype and shape) and the arrays as float64 `.npy` files
    (centre, rotation, nodes, group_line_weights). Nothing in the files is
    run: each array's header, dtype, shape and size are checked before its
    data are read, and a missing, damaged or newer folder is refused with
    one `InputError` line naming the file."""
    space, networks = read_saved_model(Path(path))
    return SavedModel(space=space, group_networks=networks)


class Model(StudyResults, FittedModel):
    """A fitted model, as `fit` returns it: the fitted space (`space`, what
    places new units) and this study's results (attributes listed on
    `StudyResults`), with the means to report them, to place new units
    (`project`) and to save the fitted space (`save`)."""
    page_path: Path | None = None
    """The interactive page last written by `to_html` or `write`, linked
    from the notebook's view."""

    def summary(self) -> str:
        """The results as text, as the command prints them (the text form
        of `summary_table()`)."""
        return summary(self)

    def summary_table(self) -> Summary:
        """The summary as rows of label and value, rendered as text
        (`as_text()`), HTML (`as_html()`) or columns (`columns()`)."""
        return summarise(self)

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready record of the inputs, the options and the results."""
        return record(self)

    def unit_table(self) -> dict[str, list[Any]]:
        """The unit table (`units.csv`) as columns, one row per unit:
        `unit`, `group`, `lines`, the covariate when there is one,
        `point_<axis>` and `centroid_<axis>` (and for an ordered model each
        connection's line weight). A plain dict of lists of numbers and
        texts, which `pandas.DataFrame` takes and R's reticulate turns into
        a list that `as.data.frame` takes."""
        return plain_columns(unit_columns(self))

    def group_table(self) -> dict[str, list[Any]]:
        """One row per group: `group`, `units`, `conversations`, and per
        plotted axis `mean_<axis>` and `half_width_<axis>` (as
        `unit_table`, a plain dict of lists)."""
        stats = self.group_statistics
        columns: dict[str, list[Any]] = {"group": [s.name for s in stats], "units": [s.units for s in stats],
                                         "conversations": [s.conversations for s in stats]}
        for d, axis in enumerate(self.axis_names[:len(stats[0].mean) if stats else 0]):
            columns[f"mean_{axis}"] = [s.mean[d] for s in stats]
            columns[f"half_width_{axis}"] = [s.half_width[d] for s in stats]
        return columns

    @overload
    def draw(self, path: None = None) -> Any: ...

    @overload
    def draw(self, path: str | os.PathLike[str]) -> Path: ...

    def draw(self, path: str | os.PathLike[str] | None = None) -> Path | Any:
        """The picture of the group networks (needs matplotlib): written to
        `path` as PNG, its path returned; without a path, the matplotlib
        figure."""
        if path is None:
            return figure(self)
        return draw(self, Path(path))

    @overload
    def to_html(self, path: None = None) -> str: ...

    @overload
    def to_html(self, path: str | os.PathLike[str]) -> Path: ...

    def to_html(self, path: str | os.PathLike[str] | None = None) -> Path | str:
        """The interactive page of the model (one self-contained HTML file
        that opens offline in any current browser, needs Bokeh): written to
        `path`, its path returned; without a path, the page's text."""
        if path is None:
            return page_html(self)
        self.page_path = write_page(self, Path(path))
        return self.page_path

    def _repr_html_(self) -> str:
        """The model in a notebook: the summary as a table, the picture,
        and a link to the page when one was written."""
        return notebook_html(self, self.page_path)

    def _facts(self) -> Facts:
        return [("units", len(self.unit_names)), ("groups", listed(self.group_names)), *self.space._facts(),
                ("lines", self.n_lines), ("conversations", self.n_conversations)]

    def write(self, out_dir: str | os.PathLike[str], *, picture: str | os.PathLike[str] | None = None,
              html: bool = True) -> dict[str, Path]:
        """Writes the results into `out_dir` (see `derovid.write_results`)."""
        written = write_results(self, out_dir, picture, html)
        self.page_path = written.get("page", self.page_path)
        return written


def read_lines(source: Any, *, conversation: str | Sequence[str] = "conversation",
               unit: str | Sequence[str] = "speaker", group: str | None = "group", covariate: str | None = None,
               codes: Sequence[str] | str | None = None, client: Any = None, order: str | None = None,
               cluster: str | Sequence[str] | None = None) -> Corpus:
    """Reads coded lines from a CSV or Parquet file (by its suffix: .parquet
    or .pq) or from a data frame: pandas, polars, a pyarrow Table or
    RecordBatch, or any object with the Arrow stream interface
    (`__arrow_c_stream__`).

    Parameters
    ----------
    source
        A file, several files or glob patterns (local or fsspec URLs, read
        as one corpus: units, groups and conversations joined by name), or
        a data frame. `sample_lines()` reads the bundled sample.
    conversation, unit
        Each a column or a list of columns: a conversation or a unit is a
        distinct combination of their values, named by the values joined
        with " / ".
    group
        The column of the units' groups; None makes one population.
    covariate
        A numeric column averaged per unit (`unit_covariate`); None for none.
    codes
        The code columns, or "all": every numeric column that is not a key,
        the group or the covariate, in column order.
    order
        A column of numbers, dates or times: each conversation's lines are
        sorted by it (stable) before accumulation, and the conversations it
        reordered are noted.
    cluster
        The column(s) whose combinations are the level at which groups were
        assigned (classrooms, teams whose students never share a
        conversation): a unit belongs to one cluster, and tests and
        intervals work on whole clusters. The order and cluster columns,
        like the keys, the group and the covariate, are never codes; lines
        with either are read whole.
    client
        A Dask client: the files are read by the cluster's workers and stay
        there (`Partitions`, which `fit` takes like `Lines`).

    Returns
    -------
    Lines | StreamedLines | Partitions
        `Lines` held here; `StreamedLines` for large files whose
        conversations each run in one stretch (read in batches when the
        model is fitted, never held whole); `Partitions` with a `client`.

    Codes and the covariate must be finite numbers; a unit belongs to one
    group. Errors (`InputError`) name the column and the line (CSV, the
    header being line 1) or the row (Parquet and data frames, from 1).
    """
    frame = is_frame(source)
    if not frame and not names_files(source):
        raise InputError(f"cannot read a {type(source).__name__}: name files (a path, a glob pattern or a "
                         "list of them) or give a data frame (pandas, polars, pyarrow, or any object with "
                         "__arrow_c_stream__)")
    if frame and client is not None:
        raise InputError("a cluster reads files: name the files (paths or glob patterns) "
                         "instead of a data frame, or read the frame without a client")
    columns = {"conversation": conversation, "unit": unit, "group": group, "covariate": covariate,
               "codes": codes, **({} if order is None else {"order": order}),
               **({} if cluster is None else {"cluster": cluster})}
    if client is None:
        return read_here(source, **columns)
    # The client has nothing to do while the workers read: it imports what
    # the groups' intervals will need, so that the fit does not wait for it.
    return read_partitions(source, runner_for(client),
                           while_reading=None if group is None else import_t_quantile, **columns)


def _check_lines(lines: Any) -> None:
    if not isinstance(lines, (Lines, Partitions, StreamedLines)):
        raise InputError(f"fit takes the lines that derovid.read_lines returns, not a {type(lines).__name__}: "
                         "read them first, e.g. lines = derovid.read_lines(frame, conversation=..., unit=..., "
                         "codes=...), then derovid.fit(lines)")


def _check_names(groups: Any, pairs: Any) -> None:
    """`groups` and `pairs` are lists: one string is refused with the list form it likely meant."""
    if isinstance(groups, str):
        names = [name.strip() for name in groups.split(",")]
        raise InputError(f"groups is a list of group names, not one string: groups={names!r}")
    if isinstance(pairs, str) or (pairs is not None and any(isinstance(pair, str) for pair in pairs)):
        text = pairs if isinstance(pairs, str) else ",".join(pairs)
        named = [tuple(name.strip() for name in pair.split(":")) for pair in text.split(",")]
        raise InputError(f"pairs is a list of pairs of group names, not strings: pairs={named!r}")


def sample_lines(**options: Any) -> Corpus:
    """Reads the bundled sample (`sample_path()`: 24 conversations of four
    speakers in two conditions). `options` are those of `read_lines`; the
    columns, the codes and the covariate default to the sample's."""
    defaults = {**SAMPLE_COLUMNS, "codes": SAMPLE_CODES}
    given = {name: value for name, value in options.items() if value is not None or name == "group"}
    return read_lines(sample_path(), **{**defaults, **given})


def _check_options(lines: Corpus, rotation: str, permutations: int, bootstrap: int,
                   self_weight: float, max_window: int) -> None:
    if rotation not in ROTATIONS:
        raise InputError(f"unknown rotation {rotation!r}; choose one of {', '.join(ROTATIONS)}")
    if isinstance(max_window, bool) or not isinstance(max_window, (int, np.integer)) \
            or not 1 <= max_window <= MAX_LINES:
        raise InputError(f"the scan's largest lag (max_window) must be a whole number from 1 to {MAX_LINES}, "
                         f"not {max_window!r}")
    if permutations < 0 or bootstrap < 0:
        raise InputError("the numbers of permutations and bootstrap replicates cannot be negative")
    if not (self_weight >= 0 and np.isfinite(self_weight)):
        raise InputError(f"the self-weight must be a finite number of at least 0, not {self_weight}")
    if len(lines.code_names) < 3:
        raise InputError(f"a model needs at least 3 codes; given {len(lines.code_names)}")
    has_covariate = lines.has_covariate if isinstance(lines, StreamedLines) else lines.unit_covariate is not None
    if rotation == "gmr" and not has_covariate:
        raise InputError(GMR_NEEDS_COVARIATE)


def choose_groups(found: list[str], groups: Sequence[str] | None, rotation: str,
                  pairs: Sequence[tuple[str, str]] | None = None) -> list[str]:
    """The groups to model, in order: `groups` as given, else the groups the
    `pairs` name, else all of them (none when the data have no groups)."""
    listed = ", ".join(found)
    for pair in pairs or ():
        if len(pair) == 2 and pair[0] == pair[1]:
            raise InputError(f"the pair {':'.join(pair)} names one group twice; a pair is two groups")
    named = list(groups) if groups is not None else \
        (list(dict.fromkeys(g for pair in pairs for g in pair)) if pairs else None)
    if named is not None:
        unknown = [g for g in named if g not in found]
        if unknown:
            raise InputError(f"no group {unknown[0]!r}; the groups are: {listed or 'none'}")
        if len(set(named)) != len(named) or not named:
            raise InputError(f"groups must be distinct and at least one: {', '.join(named)}")
    chosen = named if named is not None else list(found)
    if rotation == "gmr" and len(chosen) != 2:
        raise InputError(f"the gmr rotation needs exactly two groups; the data have "
                         f"{len(chosen)}: {', '.join(chosen)} (pick two with --groups A,B, "
                         f"or use --rotation means or svd)")
    if rotation == "means" and len(chosen) < 2:
        raise InputError(f"the means rotation needs at least two groups; the data have "
                         f"{len(chosen)}: {', '.join(chosen) or 'no group column'} "
                         f"(use --rotation svd for one population)")
    return chosen


def choose_pairs(chosen: list[str], pairs: Sequence[tuple[str, str]] | None) -> list[tuple[int, int]]:
    """The pairs of groups the means rotation separates, as indices into
    `chosen`: as named, or the first group against each other group."""
    if pairs is None:
        return [(0, j) for j in range(1, len(chosen))]
    index = {name: i for i, name in enumerate(chosen)}
    found = []
    for pair in pairs:
        if len(pair) != 2:
            raise InputError(f"a pair names two groups, A:B, not {':'.join(pair)!r}")
        unknown = [g for g in pair if g not in index]
        if unknown:
            raise InputError(f"the pair {':'.join(pair)} names {unknown[0]!r}, which is not among the "
                             f"groups modelled: {', '.join(chosen)}")
        a, b = index[pair[0]], index[pair[1]]
        if a == b:
            raise InputError(f"the pair {':'.join(pair)} names one group twice")
        if (a, b) in found or (b, a) in found:
            raise InputError(f"the pair {':'.join(pair)} is named twice")
        found.append((a, b))
    if not found:
        raise InputError("name at least one pair of groups")
    return found


@dataclass
class ModelUnits:
    """The units of the chosen groups: their numbers among the data's units,
    their group among the chosen ones (0 for all when the data have no
    groups), and how the data's groups map to the chosen (−1 for a group
    left out)."""
    selected: np.ndarray
    unit_groups: np.ndarray
    model_group_of: np.ndarray


def select_units(lines: Corpus, chosen: list[str]) -> ModelUnits:
    """The units the model is fitted to: those of the chosen groups."""
    group_index = {name: i for i, name in enumerate(lines.group_names)}
    model_group_of = np.full(len(lines.group_names), -1)
    model_group_of[[group_index[name] for name in chosen]] = np.arange(len(chosen))
    unit_groups_all = model_groups(lines.unit_group, model_group_of)
    selected = np.flatnonzero(unit_groups_all >= 0)
    if len(selected) < 3:
        raise InputError(f"a model needs at least 3 units; the data have {len(selected)}")
    return ModelUnits(selected=selected, unit_groups=unit_groups_all[selected],
                      model_group_of=model_group_of)


def fit(lines: Corpus, *, rotation: str = "means", window: int | str | None = None, max_window: int = 20,
        window_forward: int | str = 0, weighted: bool = False, ordered: bool = False,
        self_weight: float = DEFAULT_SELF_WEIGHT, unit_circle: bool = False, groups: Sequence[str] | None = None,
        pairs: Sequence[tuple[str, str]] | None = None, permutations: int = 0, bootstrap: int = 0,
        seed: int = 0, batch_lines: int = DEFAULT_BATCH_LINES, progress: bool = False,
        client: Any = None) -> Model:
    """Fits the model of `lines` (from `read_lines` or `sample_lines`).

    Parameters
    ----------
    rotation
        "means" (one axis per pair of groups), "svd" (any groups, or none)
        or "gmr" (exactly two groups, the first the positive side, and a
        covariate).
    window, max_window
        `window` lines back from each line (a number, or "whole": every
        earlier line of the conversation); None scans the lags up to
        `max_window` and takes the one the lag profile picks.
    window_forward
        Later lines added to the window (undirected models only).
    weighted
        Count products of the codes' values instead of 1 per co-occurrence.
    ordered
        A directed model: ground codes in the window's earlier lines →
        response codes in the focal line, the nodes weighing a
        self-connection `self_weight` times.
    unit_circle
        Scale the points' first two coordinates to the unit circle.
    groups
        The groups to model (by default all groups, in sorted order).
    pairs
        The means rotation's pairs as (A, B) names; by default the first
        group against each other one.
    permutations
        Relabellings testing each pair's difference (the two groups'
        difference on the first axis for two groups); 0 for no test.
    bootstrap
        Resamples of conversations giving the fit an interval; 0 for none.
    seed
        The seed both draw from.
    batch_lines, progress, client
        How the work runs: lines accumulated per batch, stage lines and a
        progress bar on standard error, and a Dask client whose workers run
        the reading, the accumulation and the relabellings (with the same
        result).

    Groups are compared at the level of blocks: units and the
    conversations they share, or the clusters `read_lines(cluster=...)`
    names; relabellings are of whole blocks (all of them, once each, when
    they number no more than `permutations`), resamples draw whole blocks.
    Notes on the data are warned of as `DataWarning` and kept in `notes`.
    Whole-number options accept integral floats (4.0), as R and JSON give
    them. Returns the fitted `Model`; bad data or options raise
    `InputError` in one line."""
    return fit_reporting(lines, Progress(quiet=not progress), rotation=rotation, window=window,
                         max_window=max_window, window_forward=window_forward, weighted=weighted,
                         ordered=ordered, self_weight=self_weight, unit_circle=unit_circle, groups=groups,
                         pairs=pairs, permutations=permutations, bootstrap=bootstrap, seed=seed,
                         batch_lines=batch_lines, client=client)


def fit_options(**given: Any) -> dict[str, Any]:
    """`fit`'s options with their defaults, updated by `given` (for
    `fit_reporting`, which takes them all)."""
    defaults = {name: parameter.default for name, parameter in inspect.signature(fit).parameters.items()
                if parameter.kind is inspect.Parameter.KEYWORD_ONLY and name != "progress"}
    unknown = set(given) - set(defaults)
    if unknown:
        raise TypeError(f"fit() has no option {sorted(unknown)[0]!r}")
    return {**defaults, **given}


def fit_reporting(lines: Corpus, progress: Progress, *, rotation: str, window: int | str | None,
                  max_window: int, window_forward: int | str, weighted: bool, ordered: bool,
                  self_weight: float, unit_circle: bool, groups: Sequence[str] | None,
                  pairs: Sequence[tuple[str, str]] | None, permutations: int, bootstrap: int, seed: int,
                  batch_lines: int, client: Any) -> Model:
    """`fit`, reporting its stages to `progress` (the command's, whose clock
    started before the reading)."""
    _check_lines(lines)
    _check_names(groups, pairs)
    max_window, permutations, bootstrap, seed, batch_lines = (
        whole_number(value, name) for value, name in
        [(max_window, "max_window"), (permutations, "permutations"), (bootstrap, "bootstrap"), (seed, "seed"),
         (batch_lines, "batch_lines")])
    window = window if window is None or isinstance(window, str) else whole_number(window, "window")
    if not isinstance(window_forward, str):
        window_forward = whole_number(window_forward, "window_forward")
    runner: Runner = runner_for(client)
    _check_options(lines, rotation, permutations, bootstrap, self_weight, max_window)
    accumulated = _accumulate(lines, progress, rotation=rotation, window=window, max_window=max_window,
                              window_forward=window_forward, weighted=weighted, ordered=ordered, groups=groups,
                              pairs=pairs, permutations=permutations, batch_lines=batch_lines)
    lines, (chosen, pair_index) = accumulated.lines, accumulated.checked
    window_record, stanza, sums = accumulated.window, accumulated.stanza, accumulated.sums

    progress.stage("building the unit space")
    units = select_units(lines, chosen)
    notes = data_notes(lines, weighted)
    # Units without any co-occurrence have no direction: they are left out.
    connected = np.flatnonzero(sums[units.selected].any(axis=1))
    empty = [lines.unit_names[u] for u in units.selected[np.setdiff1d(np.arange(len(units.selected)), connected)]]
    if empty:
        units = replace(units, selected=units.selected[connected], unit_groups=units.unit_groups[connected])
        notes.append(empty_units(empty))
        if len(units.selected) < 3:
            raise InputError(f"a model needs at least 3 units with co-occurring codes; the data have "
                             f"{len(units.selected)}")
    held_units = None
    if permutations and isinstance(lines, Partitions) and lines.runner == runner:
        # The workers hold the partitions' descriptions and sums: the units
        # the relabellings read are built there, while the model is fitted
        # here, and not sent. (This process gives no value of its own: a
        # runner that has none to build from returns None, and the tests
        # then read the fit's arrays.)
        held_units = runner.put(
            None, rebuild=(tested_units, lines.described, accumulated.piece_sums, units.model_group_of,
                           sums.shape[1], lines.unit_cluster))
    else:
        lines.runner.release(accumulated.piece_sums)
    selected, unit_groups = units.selected, units.unit_groups
    normalised = normalise(sums[selected])
    covariate = None if lines.unit_covariate is None else lines.unit_covariate[selected]
    unit_cluster = None if lines.unit_cluster is None else lines.unit_cluster[selected]
    unit_pairs = pairs_of(lines.unit_conversation_pairs, selected, len(lines.unit_names))

    progress.stage(f"rotating {len(selected)} units ({rotation}) and fitting node positions")
    connections = stanza.connections(len(lines.code_names))
    singular = rank_deficient_nodes(normalised, connections, len(lines.code_names), self_weight)
    if singular:
        notes.append(singular)
    _warn(notes)
    space_options = {"pairs": pair_index, "ordered": ordered, "self_weight": self_weight}
    fitted = fit_space(normalised, unit_groups, covariate, chosen, rotation, unit_circle, notes,
                       **space_options)
    space = FittedSpace(code_names=list(lines.code_names), connections=connections,
                        stanza=stanza, rotation=rotation, axis_names=fitted.axis_names,
                        centre=fitted.centre, axes=fitted.axes, nodes=fitted.nodes,
                        unit_circle=unit_circle, self_weight=self_weight)

    tested = UnitsUnderTest(centred=fitted.centred, unit_groups=unit_groups, pairs=unit_pairs,
                            covariate=covariate, unit_cluster=unit_cluster)
    blocks = tested.blocks()
    few = bool(chosen) and too_few_blocks(blocks, unit_groups, len(chosen))
    statistics = [] if not chosen else \
        group_statistics(fitted.points[:, :PLOT_DIMS], unit_groups, chosen,
                         lines.conversations_per_group(units.model_group_of, len(chosen)), blocks.unit_block)
    if few:
        notes.append(few_blocks_note(statistics, blocks.level))
    fit_table = np.full((len(fitted.fit_r), 3), np.nan)
    fit_table[:, 0] = fitted.fit_r
    fit_bootstrap = None
    if bootstrap:
        fit_bootstrap = fit_interval(normalised, unit_groups, covariate, chosen, rotation, unit_circle,
                                     fitted, blocks, bootstrap, seed, progress, space_options)
        fit_table[:, 1], fit_table[:, 2] = fit_bootstrap.low, fit_bootstrap.high

    several = pair_index is not None and len(pair_index) > 1
    permutation = None
    if permutations and not several and not few:
        permutation = first_axis_test(fitted, unit_groups, covariate, rotation, blocks, permutations, seed,
                                      runner, progress, held_units)
    pair_list = []
    if pair_index is not None:
        pair_list = pair_results(fitted.points, tested, chosen, pair_index, fitted.axis_names,
                                 permutations if several else 0, seed, runner, progress, held_units)
        if permutation is not None:
            pair_list = [replace(pair_list[0], permutation=permutation, adjusted_pvalue=permutation.pvalue)]
    if held_units is not None:
        runner.release([held_units, *accumulated.piece_sums])

    return Model(
        space=space, unit_names=_picked(lines.unit_names, selected), unit_groups=unit_groups,
        unit_lines=lines.unit_lines[selected], unit_conversations=lines.unit_conversations[selected],
        unit_covariate=covariate, group_names=chosen,
        line_weights=normalised, points=fitted.points, centroids=fitted.centroids,
        fit=fit_table, group_statistics=statistics,
        group_interval=interval_method(blocks.level, blocks.mixed),
        units_nested_in_conversations=bool(np.all(lines.unit_conversations[selected] == 1)),
        conversations_nested_in_groups=not blocks.mixed,
        effect_size=effect_size(fitted.points, unit_groups, len(chosen)) if not several and not few else None,
        assignment=assignment_record(blocks, unit_groups, chosen, _picked(lines.unit_names, selected)),
        units_left_out=empty,
        n_lines=lines.n_lines, n_conversations=lines.n_conversations, window=window_record,
        module_axes=fitted.rotated["rotation"], fit_bootstrap=fit_bootstrap,
        permutation=permutation, pairs=pair_list, inputs=dict(lines.source),
        options=_options(rotation, max_window, window, stanza, self_weight, unit_circle, chosen, pairs,
                         permutations, bootstrap, seed),
        notes=notes)


def _accumulate(lines: Corpus, progress: Progress, *, rotation: str, window: int | str | None, max_window: int,
                window_forward: int | str, weighted: bool, ordered: bool, groups: Sequence[str] | None,
                pairs: Sequence[tuple[str, str]] | None, permutations: int, batch_lines: int) -> Any:
    """The window and the units' sums of `fit`'s options, with the chosen
    groups and the pairs' indices (`checked`)."""
    back = None if window is None else parse_extent(window, "the window", 1)
    stanza_forward = parse_extent(window_forward, "the forward window", 0)
    Stanza(back=1, forward=stanza_forward, ordered=ordered)  # an ordered model has no forward part

    def check_groups(lines: Corpus) -> tuple[list[str], Any]:
        chosen = choose_groups(lines.group_names, groups, rotation, pairs)
        pair_index = choose_pairs(chosen, pairs) if rotation == "means" else None
        if permutations and rotation != "means" and len(chosen) != 2:
            raise InputError(f"the permutation test compares two groups; the model has {len(chosen)} "
                             f"(pick two with --groups A,B)")
        return chosen, pair_index

    # Streamed lines not yet read are checked and learned by the pass that
    # scans or sums them; the groups are checked as soon as it has ended.
    return window_and_sums(
        lines, max_window, back, lambda size: Stanza(back=size, forward=stanza_forward, weighted=weighted,
                                                     ordered=ordered),
        batch_lines, progress, check_groups)


def fit_reduced(lines: Partitions, *, rotation: str = "means", window: int | str | None = None,
                max_window: int = 20, window_forward: int | str = 0, weighted: bool = False,
                ordered: bool = False, self_weight: float = DEFAULT_SELF_WEIGHT,
                groups: Sequence[str] | None = None, pairs: Sequence[tuple[str, str]] | None = None,
                batch_lines: int = DEFAULT_BATCH_LINES, progress: bool = False,
                units_to: str | os.PathLike[str] | None = None, units_format: str = "parquet") -> ReducedFit:
    """The space of `lines` read on a cluster (`read_lines(..., client=)`),
    fitted from what the workers reduce: the units' sums are brought
    together by ranges of unit names on the workers, and this process
    holds numbers per connection and per group, never per unit (see
    `derovid.space.reduced`). The options are `fit`'s; the rotation is
    "means" or "svd" (the GMR's Lasso reads every unit: `fit` fits it).
    The centre, axes, eigenvalues, variance shares, nodes, the fit's
    correlation and the groups' unit-level means and intervals are those of
    `fit` to rounding. With `units_to`, a folder, the workers write the
    unit table there as `units/`, a part per range of names ("parquet" or
    "csv" by `units_format`): the folder must be on storage the workers
    share."""
    if not isinstance(lines, Partitions):
        raise InputError("the model is fitted from reduced sums on a cluster: read the lines with a client")
    max_window, batch_lines = whole_number(max_window, "max_window"), whole_number(batch_lines, "batch_lines")
    _check_options(lines, rotation, 0, 0, self_weight, max_window)
    reporting = Progress(quiet=not progress)
    accumulated = _accumulate(lines, reporting, rotation=rotation, window=window, max_window=max_window,
                              window_forward=window_forward, weighted=weighted, ordered=ordered, groups=groups,
                              pairs=pairs, permutations=0, batch_lines=batch_lines)
    chosen, pair_index = accumulated.checked
    runner = lines.runner
    reporting.stage("bringing each unit's sums together by ranges of names")
    ranges = gather_units(runner, lines.described, accumulated.piece_sums, chosen)
    try:
        reporting.stage(f"fitting the space from the ranges' sums ({rotation})")
        n_codes = len(lines.code_names)
        key = accumulated.stanza.connections(n_codes)
        fitted = reduced_space(runner, ranges, chosen, rotation, key, n_codes, self_weight, pair_index)
        if units_to is not None:
            reporting.stage("the workers write the unit table's parts")
            write_unit_parts(runner, ranges, fitted, chosen, key, n_codes, self_weight, Path(units_to),
                             units_format)
        return fitted
    finally:
        runner.release([*ranges, *accumulated.piece_sums])


def data_notes(lines: Corpus, weighted: bool) -> list[str]:
    """The notes on the data themselves: group names alike but for case or
    spaces, columns unlikely to be codes, conversations out of order."""
    profile = lines.code_profile
    found = [similar_group_names(list(lines.group_names)),
             *suspect_codes(list(lines.code_names), profile.lines_present, profile.non_binary,
                            profile.n_lines, weighted),
             unordered_lines(list(lines.unordered_conversations))]
    return [note for note in found if note]


def _warn(notes: list[str]) -> None:
    for note in notes:
        warnings.warn(note, DataWarning, stacklevel=3)


def _picked(names: list[str], selected: np.ndarray) -> list[str]:
    """The names at `selected` (the names read once: streamed lines give
    them through a property)."""
    return [names[i] for i in selected.tolist()]


def _options(rotation: str, max_window: int, window: Any, stanza: Stanza, self_weight: float,
             unit_circle: bool, chosen: list[str], pairs: Sequence[tuple[str, str]] | None,
             permutations: int, bootstrap: int, seed: int) -> dict[str, Any]:
    """The options as the record states them; those of a plain model
    (backward window, binary, undirected, default pairs) only when set."""
    options: dict[str, Any] = {"rotation": rotation, "max_window": max_window, "window": window,
                               "unit_circle": unit_circle, "groups": list(chosen),
                               "permutations": permutations, "bootstrap": bootstrap, "seed": seed}
    if not stanza.is_default_shape:
        options.update({"window_forward": stanza.forward, "weighted": stanza.weighted,
                        "ordered": stanza.ordered})
    if stanza.ordered:
        options["self_weight"] = self_weight
    if pairs is not None:
        options["pairs"] = [list(pair) for pair in pairs]
    return options
