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
import warnings
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Sequence, overload

import numpy as np

import _derovid

from .accumulation import Stanza, parse_extent, window_and_sums
from .base.errors import DataWarning, InputError
from .base.progress import SILENT, Progress
from .base.runner import Runner
from .cluster import runner_for
from .inference import (StudyResults, UnitsUnderTest, assignment_record, effect_size, few_blocks_note,
                        first_axis_test, fit_interval, group_statistics, import_t_quantile, interval_method,
                        model_groups, pair_results, pairs_of, tested_units, too_few_blocks)
from .inference.guards import (empty_units, rank_deficient_nodes, similar_group_names, suspect_codes,
                               unordered_lines)
from .output import (draw, draw_projection, figure, load_model as read_saved_model, notebook_html,
                     projection_record, projection_summary, record, save_model, summary, write_page,
                     write_projection, write_results)
from .reading import (DEFAULT_BATCH_LINES, SAMPLE_CODES, SAMPLE_COLUMNS, Lines, Partitions, StreamedLines,
                      is_frame, names_files, read_here, read_partitions, sample_path)
from .space import (DEFAULT_SELF_WEIGHT, GMR_NEEDS_COVARIATE, PLOT_DIMS, ROTATIONS, FittedSpace, GroupNetworks,
                    Projected, fit_space, normalise, project as place_units)


class Projection(Projected):
    """New units placed in a fitted model (see `Projected`: their names,
    groups, lines, points and centroids, the fitted space and the fitted
    groups' mean networks), with the means to report them."""

    def summary(self) -> str:
        """The new units' placement as text, as the command prints it."""
        return projection_summary(self)

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready record: the model, the inputs and each new group's
        mean point and centroid on the plotted axes."""
        return projection_record(self)

    def draw(self, path: str | os.PathLike[str]) -> Path:
        """Writes the picture of the new units over the fitted groups' mean
        networks (PNG, needs matplotlib) and returns its path."""
        return draw_projection(self, Path(path))

    def write(self, out_dir: str | os.PathLike[str], picture: str | os.PathLike[str] | None = None
              ) -> dict[str, Path]:
        """Writes the summary, the record (`projection.json`), the unit table
        and the picture into `out_dir`; returns the paths written."""
        return write_projection(self, out_dir, picture)


class _PlacesUnits:
    """What a fitted model and a saved one loaded back share: placing new
    units in the fitted space, and saving it with the fitted groups' mean
    networks."""
    space: FittedSpace
    group_networks: GroupNetworks

    def project(self, lines: Lines | Partitions, batch_lines: int = DEFAULT_BATCH_LINES,
                progress: Progress = SILENT) -> Projection:
        """Places the units of `lines` (from `read_lines`, here or on a
        cluster) in the fitted space without refitting it: their line
        weights accumulated with the fitted stanza, scaled to length 1,
        centred by the fitted centre, rotated by the fitted axes, their
        centroids from the fitted nodes. The new data's codes must be the
        model's, in its order."""
        return Projection(**vars(place_units(self.space, self.group_networks, lines, batch_lines, progress)))

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the fitted space and the fitted groups' mean networks into
        the folder `path` (plain JSON and .npy files, see `load_model`),
        whole or not at all; returns its path."""
        return save_model(self.space, self.group_networks, Path(path))


@dataclass(frozen=True)
class SavedModel(_PlacesUnits):
    """A fitted model as `load_model` reads it back: the fitted space
    (`space`) and the fitted groups' mean networks (`group_networks`); it
    places new units (`project`) and saves again (`save`)."""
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


class Model(StudyResults, _PlacesUnits):
    """A fitted model: the fitted space (`space`, what places new units in
    it) and this study's results (see `StudyResults`), with the means to
    report them, to place new units (`project`) and to save it (`save`)."""

    def summary(self) -> str:
        """The results as text, as the command prints them."""
        return summary(self)

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready record of the inputs, the options and the results."""
        return record(self)

    @overload
    def draw(self, path: None = None) -> Any: ...

    @overload
    def draw(self, path: str | os.PathLike[str]) -> Path: ...

    def draw(self, path: str | os.PathLike[str] | None = None) -> Path | Any:
        """Writes the picture of the group networks (PNG, needs matplotlib)
        to `path` and returns its path; without a path, returns the
        matplotlib figure (which a notebook shows inline)."""
        if path is None:
            return figure(self)
        return draw(self, Path(path))

    def to_html(self, path: str | os.PathLike[str]) -> Path:
        """Writes the interactive page of the model (one self-contained HTML
        file that opens offline in any current browser) and returns its path."""
        return write_page(self, Path(path))

    def _repr_html_(self) -> str:
        """The model in a notebook: the summary as a small table, and the
        page's plot in a frame of its own, or the static picture where the
        page would be too large for a cell."""
        return notebook_html(self)

    def write(self, out_dir: str | os.PathLike[str], picture: str | os.PathLike[str] | None = None,
              html: bool = True) -> dict[str, Path]:
        """Writes the results into `out_dir` (see `derovid.write_results`)."""
        return write_results(self, out_dir, picture, html)


def read_lines(source: Any = None, conversation: str | Sequence[str] = "conversation",
               unit: str | Sequence[str] = "speaker", group: str | None = "group",
               covariate: str | None = None, codes: Sequence[str] | str | None = None,
               client: Any = None, *, order: str | None = None,
               cluster: str | Sequence[str] | None = None) -> Lines | Partitions:
    """Reads coded lines from a CSV or Parquet file (by its suffix: .parquet
    or .pq) or from a data frame: pandas, polars, a pyarrow Table or
    RecordBatch, or any object with the Arrow stream interface
    (`__arrow_c_stream__`).

    `conversation` and `unit` are each a column or a list of columns: a
    conversation or a unit is a distinct combination of their values, named
    by the values joined with " / ". `group` None makes one population (no
    groups); `covariate` None leaves `unit_covariate` None. `codes` lists
    the code columns, or "all" takes every numeric column that is not a
    key, the group or the covariate, in column order. `source` None reads
    the bundled sample, with the sample's codes and covariate unless others
    are given; a named source needs its codes named. `order` names a
    column of numbers, dates or times: each conversation's lines are sorted
    by it (stable) before accumulation, and the conversations it reordered
    are noted. `cluster` names the column(s) whose combinations are the
    level at which groups were assigned (classrooms, teams whose students
    never share a conversation): a unit belongs to one cluster, and tests
    and intervals then work on whole clusters. The order and cluster
    columns, like the keys, the group and the covariate, are never codes.
    Lines with an order or cluster column are read whole. Codes and the
    covariate must be finite numbers; a unit belongs to one group. Errors
    name the column and the line (CSV, the header being line 1) or the row
    (Parquet and data frames, from 1).

    `source` may also be several files or glob patterns, local or fsspec
    URLs, read as one corpus (units, groups and conversations joined by
    name); with a Dask `client` the files are read by the cluster's workers
    and stay there (`Partitions`, which `fit` takes like `Lines`).
    """
    if source is None:
        source = sample_path()
        codes = SAMPLE_CODES if codes is None else codes
        covariate = SAMPLE_COLUMNS["covariate"] if covariate is None else covariate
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
        listed = [name.strip() for name in groups.split(",")]
        raise InputError(f"groups is a list of group names, not one string: groups={listed!r}")
    if isinstance(pairs, str) or (pairs is not None and any(isinstance(pair, str) for pair in pairs)):
        text = pairs if isinstance(pairs, str) else ",".join(pairs)
        listed = [tuple(name.strip() for name in pair.split(":")) for pair in text.split(",")]
        raise InputError(f"pairs is a list of pairs of group names, not strings: pairs={listed!r}")


def _check_options(lines: Lines | Partitions, rotation: str, permutations: int, bootstrap: int,
                   self_weight: float) -> None:
    if rotation not in ROTATIONS:
        raise InputError(f"unknown rotation {rotation!r}; choose one of {', '.join(ROTATIONS)}")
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


def select_units(lines: Lines | Partitions, chosen: list[str]) -> ModelUnits:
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


def fit(lines: Lines | Partitions | StreamedLines, rotation: str = "means", max_window: int = 20,
        window: int | str | None = None, window_forward: int | str = 0, weighted: bool = False,
        ordered: bool = False, self_weight: float = DEFAULT_SELF_WEIGHT, unit_circle: bool = False,
        groups: Sequence[str] | None = None, pairs: Sequence[tuple[str, str]] | None = None,
        batch_lines: int = DEFAULT_BATCH_LINES, permutations: int = 0, bootstrap: int = 0,
        seed: int = 0, progress: Progress = SILENT, client: Any = None) -> Model:
    """Fits the model of `lines`.

    The window: `window` lines back from each line (a number, or "whole":
    every earlier line of the conversation) skips the scan of lags up to
    `max_window`; `window_forward` adds later lines (undirected models
    only). `weighted` counts products of the codes' values instead of 1
    per co-occurrence; `ordered` fits a directed model (ground codes in the
    window's earlier lines → response codes in the focal line), whose nodes
    weigh a self-connection `self_weight` times.

    `groups` picks the groups to model (by default all groups, in sorted
    order; a list, not one string). The means rotation gives one axis per
    pair of groups, the pair's first group on its positive side: `pairs`
    as (A, B) names, or by default the first group against each other one;
    the GMR rotation needs exactly two groups (the first is the positive
    side) and a covariate; the SVD rotation takes any groups, or none.
    Groups are compared at the level of blocks: units and the conversations
    they share, or the clusters `read_lines(cluster=...)` names.
    `permutations` > 0 tests each pair's difference (the two groups'
    difference on the first axis for two groups) by relabelling blocks that
    many times (every distinct relabelling, once, when there are no more);
    `bootstrap` > 0 gives the fit correlation an interval from that many
    resamples of blocks; both draw from `seed`. Notes on the data are
    warned of as `DataWarning` and kept in `notes`. `lines` may be
    partitions held by a Dask cluster (`read_lines(..., client=client)`);
    with a `client` the relabellings run in batches on its workers, with
    the same result."""
    _check_lines(lines)
    _check_names(groups, pairs)
    runner: Runner = runner_for(client)
    _check_options(lines, rotation, permutations, bootstrap, self_weight)
    back = None if window is None else parse_extent(window, "the window", 1)
    stanza_forward = parse_extent(window_forward, "the forward window", 0)
    Stanza(back=1, forward=stanza_forward, ordered=ordered)  # an ordered model has no forward part

    def check_groups(lines: Lines | Partitions | StreamedLines) -> tuple[list[str], Any]:
        chosen = choose_groups(lines.group_names, groups, rotation, pairs)
        pair_index = choose_pairs(chosen, pairs) if rotation == "means" else None
        if permutations and rotation != "means" and len(chosen) != 2:
            raise InputError(f"the permutation test compares two groups; the model has {len(chosen)} "
                             f"(pick two with --groups A,B)")
        return chosen, pair_index

    # Streamed lines not yet read are checked and learned by the pass that
    # scans or sums them; the groups are checked as soon as it has ended.
    accumulated = window_and_sums(
        lines, max_window, back, lambda size: Stanza(back=size, forward=stanza_forward, weighted=weighted,
                                                     ordered=ordered),
        batch_lines, progress, check_groups)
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
                        stanza=stanza, rotation_name=rotation, column_names=fitted.column_names,
                        centre=fitted.centre, rotation=fitted.axes, nodes=fitted.nodes,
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
    correlation = np.full((len(fitted.fit_r), 3), np.nan)
    correlation[:, 0] = fitted.fit_r
    fit_bootstrap = None
    if bootstrap:
        fit_bootstrap = fit_interval(normalised, unit_groups, covariate, chosen, rotation, unit_circle,
                                     fitted, blocks, bootstrap, seed, progress, space_options)
        correlation[:, 1], correlation[:, 2] = fit_bootstrap.low, fit_bootstrap.high

    several = pair_index is not None and len(pair_index) > 1
    permutation = None
    if permutations and not several and not few:
        permutation = first_axis_test(fitted, unit_groups, covariate, rotation, blocks, permutations, seed,
                                      runner, progress, held_units)
    pair_list = []
    if pair_index is not None:
        pair_list = pair_results(fitted.points, tested, chosen, pair_index, fitted.column_names,
                                 permutations if several else 0, seed, runner, progress, held_units)
        if permutation is not None:
            pair_list = [replace(pair_list[0], permutation=permutation, adjusted_pvalue=permutation.pvalue)]
    if held_units is not None:
        runner.release([held_units, *accumulated.piece_sums])

    return Model(
        space=space, units=_picked(lines.unit_names, selected), unit_groups=unit_groups,
        unit_lines=lines.unit_lines[selected], unit_conversations=lines.unit_conversations[selected],
        unit_covariate=covariate, group_names=chosen,
        line_weights=normalised, points=fitted.points, centroids=fitted.centroids,
        correlation=correlation, group_statistics=statistics,
        group_interval=interval_method(blocks.level, blocks.mixed),
        units_nested_in_conversations=bool(np.all(lines.unit_conversations[selected] == 1)),
        conversations_nested_in_groups=not blocks.mixed,
        effect_size=effect_size(fitted.points, unit_groups, len(chosen)) if not several and not few else None,
        assignment=assignment_record(blocks, unit_groups, chosen, _picked(lines.unit_names, selected)),
        units_left_out=empty,
        n_lines=lines.n_lines, n_conversations=lines.n_conversations, window=window_record,
        module_rotation=fitted.rotated["rotation"], fit_bootstrap=fit_bootstrap,
        permutation=permutation, pairs=pair_list, inputs=dict(lines.source),
        options=_options(rotation, max_window, window, stanza, self_weight, unit_circle, chosen, pairs,
                         permutations, bootstrap, seed),
        notes=notes)


def data_notes(lines: Lines | Partitions | StreamedLines, weighted: bool) -> list[str]:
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
