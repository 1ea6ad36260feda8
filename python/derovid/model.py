"""The KOVA model of coded lines: window, accumulation, rotation and fit.

Steps: choose the stanza window from the lag profile of the conversations
(or take a given one); accumulate each conversation's lines, a batch of
conversations at a time, adding the line weights straight into per-unit
sums; scale each unit's vector to length 1 and centre; rotate (means
rotation between two groups, a plain SVD, or a generalized means rotation on
the group that adjusts for the covariate); fit the nodes by least squares;
check the fit with the point-centroid correlation; optionally move the nodes
onto the unit circle. The module's rotation is orthonormalised when it is
not (keeping its first axis), group intervals respect the nesting of units
in conversations, and on request the fit correlation gets a bootstrap
interval over conversations and the group difference a permutation test.
"""
from __future__ import annotations

from dataclasses import dataclass, field
from functools import partial
from pathlib import Path
from typing import Any, Sequence

import numpy as np

import _derovid

from . import _kernels

from . import inference
from .errors import InputError, require
from .groups import GroupStatistics, cohens_d, group_statistics, interval_method
from .lines import Lines
from .progress import SILENT, Progress

ROTATIONS = ("means", "svd", "gmr")
PLOT_DIMS = 2
MIN_OVERLAP = 10
GROUP_BITS = 62
DEFAULT_BATCH_LINES = 1 << 16
# Below this the two groups' mean networks are taken to coincide (the
# module's own floor for norms).
MEAN_DIFFERENCE_FLOOR = 1e-12
_LEVEL_NAMES = {"cluster": "conversation", "unit": "unit"}


@dataclass
class Model:
    """A fitted model. Per unit (rows in the order of `units`): `unit_groups`
    (index into `group_names`), `unit_lines`, `unit_conversations` (the
    number of conversations the unit speaks in), `unit_covariate`, `line_weights`
    (summed, scaled to length 1, not centred), `points` (centred, rotated),
    `centroids`. `nodes` has one row per code. `rotation` holds the axes the
    points are projected on, orthonormal (`module_rotation` is the module's
    own, which the generalized means rotation does not always return
    orthonormal). `correlation` holds, per plotted axis, the point-centroid
    r and the bounds of its bootstrap interval over conversations (NaN
    without a bootstrap; `fit_bootstrap` says how it was made).
    `group_interval` names how the group intervals were made, which depends
    on whether every unit speaks in one conversation; when also every
    conversation belongs to one group, resampling and relabelling move whole
    conversations.
    `permutation` is the permutation test of the group difference on the
    first axis, if one was asked for. `ordered` models have directed
    connections, column j from ground `connections[0][j]` to response
    `connections[1][j]`."""
    code_names: list[str]
    window: dict[str, Any]
    units: list[str]
    unit_groups: np.ndarray
    unit_lines: np.ndarray
    unit_conversations: np.ndarray
    unit_covariate: np.ndarray
    group_names: list[str]
    line_weights: np.ndarray
    rotation_name: str
    rotation: np.ndarray
    module_rotation: np.ndarray
    column_names: list[str]
    points: np.ndarray
    nodes: np.ndarray
    centroids: np.ndarray
    correlation: np.ndarray
    group_statistics: list[GroupStatistics]
    group_interval: str
    units_nested_in_conversations: bool
    conversations_nested_in_groups: bool
    effect_size: float | None
    connections: tuple[np.ndarray, np.ndarray]
    n_lines: int
    n_conversations: int
    fit_bootstrap: inference.BootstrapInterval | None = None
    permutation: Permutation | None = None
    ordered: bool = False
    inputs: dict[str, Any] = field(default_factory=dict)
    options: dict[str, Any] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)

    @property
    def axes_orthonormalised(self) -> bool:
        """Whether the module's rotation had to be orthonormalised."""
        return not np.array_equal(self.rotation, self.module_rotation)

    @property
    def axis_from_groups(self) -> bool:
        """Whether the first axis was chosen to separate the groups."""
        return self.rotation_name != "svd"

    @property
    def variance_shares(self) -> np.ndarray:
        variances = self.points.var(axis=0, ddof=1)
        return variances / variances.sum()

    def summary(self) -> str:
        from .report import summary
        return summary(self)

    def to_dict(self) -> dict[str, Any]:
        """A JSON-ready record of the inputs, the options and the results."""
        from .report import record
        return record(self)

    def draw(self, path: str | Path) -> Path:
        """Writes the picture of the group networks (PNG, needs matplotlib)."""
        from .picture import draw
        return draw(self, Path(path))


@dataclass(frozen=True)
class Permutation:
    """The permutation test of the difference of the two groups' means on
    the first axis: `level` "conversation" when whole conversations were
    relabelled, "unit" when single units were."""
    axis: str
    statistic: float
    pvalue: float
    permutations: int
    seed: int
    level: str


def scan_window(lines: Lines, max_window: int, batch_lines: int = DEFAULT_BATCH_LINES,
                progress: Progress = SILENT) -> dict[str, Any]:
    """The lag profile of the codes over all conversations and the window it picks.

    The conversations are scanned in batches of about `batch_lines` lines;
    each batch's per-lag sums are added up and the statistics are computed
    once from the totals, so the result does not depend on the batching."""
    if not isinstance(lines, Lines):  # partitions on a cluster
        return lines.scan_window(max_window)
    totals = None
    with progress.bar(lines.n_conversations, "scan") as bar:
        for first, stop in conversation_batches(lines, batch_lines):
            sums = _kernels.window_scan_sums(list(lines.conversations(first, stop)), max_window,
                                             MIN_OVERLAP)
            totals = add_scan_sums(totals, sums)
            bar.update(stop - first)
    return window_from_totals(totals, max_window)


def window_from_totals(totals: dict[str, np.ndarray] | None, max_window: int) -> dict[str, Any]:
    """The lag profile and window from window-scan sums added over batches
    (None: no batch at all)."""
    if totals is None:
        return _derovid.ccd_window([], max_window, MIN_OVERLAP)
    return _kernels.window_from_sums(totals["cross_products"], totals["variance"], totals["pairs"])


def add_scan_sums(total: dict[str, np.ndarray] | None,
                  sums: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """`total` plus one batch's window-scan sums; a batch without codes
    (no columns) adds nothing."""
    if sums["cross_products"].shape[1] == 0 and total is not None:
        return total
    if total is None or total["cross_products"].shape[1] == 0:
        return {key: np.array(value, copy=True) for key, value in sums.items()}
    for key in ("cross_products", "variance", "pairs"):
        total[key] += sums[key]
    return total


def conversation_batches(lines: Lines, batch_lines: int) -> list[tuple[int, int]]:
    """Ranges (first, stop) of consecutive conversations of about
    `batch_lines` lines each; a longer conversation is a batch of its own."""
    if batch_lines < 1:
        raise InputError(f"batch_lines must be at least 1, not {batch_lines}")
    starts = lines.conversation_starts
    batch_of = starts[:-1] // batch_lines
    edges = np.concatenate([[0], np.flatnonzero(np.diff(batch_of)) + 1, [lines.n_conversations]])
    return list(zip(edges[:-1].tolist(), edges[1:].tolist()))


def unit_sums(lines: Lines, window_size: int, batch_lines: int = DEFAULT_BATCH_LINES,
              progress: Progress = SILENT) -> np.ndarray:
    """Per unit, the sum of its lines' weights (units × connections).

    The conversations are taken in batches of about `batch_lines` lines; a
    batch's line weights are added into the sums by unit and then dropped,
    so the lines × connections matrix never exists whole."""
    if not isinstance(lines, Lines):  # partitions on a cluster
        return lines.unit_sums(window_size, batch_lines, progress)
    batches = conversation_batches(lines, batch_lines)
    n_codes = lines.codes.shape[1]
    n_connections = n_codes * (n_codes - 1) // 2
    sums = np.zeros((len(lines.unit_names), n_connections))
    starts = lines.conversation_starts
    with progress.bar(lines.n_conversations, "conversations") as bar:
        for first, stop in batches:
            begin, end = int(starts[first]), int(starts[stop])
            weights = np.empty((end - begin, n_connections))
            row = 0
            for codes in lines.conversations(first, stop):
                weights[row:row + len(codes)] = _derovid.accumulate_stanza(codes, window_back=window_size)
                row += len(codes)
            _add_by_unit(sums, lines.unit[begin:end], weights)
            bar.update(stop - first)
    return sums


def _add_by_unit(sums: np.ndarray, unit: np.ndarray, weights: np.ndarray) -> None:
    """sums[unit[i]] += weights[i] for every row i."""
    first, last = int(unit.min()), int(unit.max())
    if last - first < 4 * len(unit):
        # The units of a batch of conversations are usually close in number:
        # a sparse units × lines indicator times the weights, in one product.
        sparse = require("scipy.sparse", "summing line weights by unit")
        indicator = sparse.csr_matrix((np.ones(len(unit)), (unit - first, np.arange(len(unit)))),
                                      shape=(last - first + 1, len(unit)))
        sums[first:last + 1] += indicator @ weights
        return
    order = np.argsort(unit, kind="stable")
    sorted_unit = unit[order]
    firsts = np.flatnonzero(np.concatenate([[True], sorted_unit[1:] != sorted_unit[:-1]]))
    sums[sorted_unit[firsts]] += np.add.reduceat(weights[order], firsts, axis=0)


def fit(lines: Lines, rotation: str = "means", max_window: int = 20, window: int | None = None,
        unit_circle: bool = False, groups: Sequence[str] | None = None,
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
    if rotation not in ROTATIONS:
        raise InputError(f"unknown rotation {rotation!r}; choose one of {', '.join(ROTATIONS)}")
    if window is not None and window < 1:
        raise InputError(f"the window must be at least 1 line, not {window}")
    if permutations < 0 or bootstrap < 0:
        raise InputError("the numbers of permutations and bootstrap replicates cannot be negative")
    if len(lines.code_names) < 3:
        raise InputError(f"a model needs at least 3 codes; given {len(lines.code_names)}")
    chosen = _chosen_groups(lines.group_names, groups, rotation)
    if permutations and len(chosen) != 2:
        raise InputError(f"the permutation test compares two groups; the model has {len(chosen)} "
                         f"(pick two with --groups A,B)")

    window_record: dict[str, Any]
    if window is None:
        progress.stage(f"scanning lags 0-{max_window} over {lines.n_conversations} conversations")
        scanned = scan_window(lines, max_window, batch_lines, progress)
        window_record = {"window_size": int(scanned["window_size"]), "peak_lag": int(scanned["peak_lag"]),
                         "scanned": True, "max_window": max_window,
                         "lag_profile": _json_floats(scanned["frob_unbiased_signed"])}
    else:
        window_record = {"window_size": int(window), "peak_lag": None, "scanned": False}
    window_size = int(window_record["window_size"])

    progress.stage(f"accumulating {lines.n_lines} lines with a window of {window_size}")
    sums = unit_sums(lines, window_size, batch_lines, progress)

    progress.stage("building the unit space")
    unit_lines_all, covariate_all = lines.unit_lines, lines.unit_covariate
    group_index = {name: i for i, name in enumerate(lines.group_names)}
    model_group_of = np.full(len(lines.group_names), -1)
    model_group_of[[group_index[name] for name in chosen]] = np.arange(len(chosen))
    unit_groups_all = model_group_of[lines.unit_group]
    selected = np.flatnonzero(unit_groups_all >= 0)
    if len(selected) < 3:
        raise InputError(f"a model needs at least 3 units; the data have {len(selected)}")
    unit_groups = unit_groups_all[selected]

    selected_sums = sums[selected]
    lengths = np.linalg.norm(selected_sums, axis=1, keepdims=True)
    normalised = selected_sums / np.where(lengths > 0, lengths, 1.0)
    covariate = covariate_all[selected]
    all_unit_cluster = (inference.unit_clusters(lines.unit, lines.line_conversation())
                        if isinstance(lines, Lines) else lines.unit_clusters())
    unit_cluster = None if all_unit_cluster is None else all_unit_cluster[selected]

    progress.stage(f"rotating {len(selected)} units ({rotation}) and fitting node positions")
    notes: list[str] = []
    space = _fit_space(normalised, unit_groups, covariate, chosen, rotation, unit_circle, notes)
    points, nodes, centroids = space.points, space.nodes, space.centroids
    correlation = np.full((len(space.fit_r), 3), np.nan)
    correlation[:, 0] = space.fit_r
    column_names = list(space.rotated["column_names"])
    if not np.array_equal(space.axes, space.rotated["rotation"]):
        error = inference.orthonormality_error(space.rotated["rotation"])
        notes.append(f"the {rotation} rotation's axes are not orthonormal (‖RᵀR − I‖ = {error:.2g}); "
                     f"they were orthonormalised in order, keeping {column_names[0]}, before projecting")

    statistics = group_statistics(points[:, :PLOT_DIMS], unit_groups, chosen,
                                  _conversations_per_group(lines, model_group_of, len(chosen),
                                                           all_unit_cluster),
                                  unit_cluster)

    block_groups, unit_block, level = inference.assignment_blocks(unit_cluster, unit_groups)
    fit_bootstrap = None
    if bootstrap and unit_cluster is None:
        notes.append("no bootstrap interval for the fit: units speak in several conversations, "
                     "so conversations cannot be resampled whole")
    elif bootstrap:
        progress.stage(f"bootstrap of the fit: {bootstrap} resamples of conversations")
        refit = partial(_resample_fit_r, normalised, unit_groups, covariate, chosen, rotation, unit_circle)
        # Conversations are drawn within groups when each belongs to one, so
        # every resample keeps each group's number of conversations.
        conversation = np.unique(unit_cluster, return_inverse=True)[1]
        strata = block_groups if level == "cluster" else None
        with progress.bar(bootstrap, "resamples") as bar:
            fit_bootstrap = inference.bootstrap_interval(
                refit, conversation, bootstrap, seed, strata=strata, estimate=space.fit_r,
                transform=inference.FISHER_Z, on_batch=bar.update)
        correlation[:, 1], correlation[:, 2] = fit_bootstrap.low, fit_bootstrap.high

    permutation = None
    if permutations:
        progress.stage(f"permutation test: {permutations} relabellings of {_LEVEL_NAMES[level]}s")
        finder = _first_axis_finder(rotation, covariate, space.axes)
        with progress.bar(permutations, "relabellings") as bar:
            test = inference.permutation_test
            if client is not None:
                from .cluster import permutation_test as on_cluster
                test = partial(on_cluster, client=client)
            tested = test(space.centred, unit_groups, finder, block_groups, unit_block, permutations, seed,
                          on_batch=bar.update)
        permutation = Permutation(axis=column_names[0], statistic=tested.statistic,
                                  pvalue=tested.pvalue, permutations=permutations, seed=seed,
                                  level=_LEVEL_NAMES[level])

    effect_size = None
    if len(chosen) == 2:
        with np.errstate(divide="ignore", invalid="ignore"):
            effect_size = cohens_d(points[unit_groups == 0, 0], points[unit_groups == 1, 0])

    return Model(
        code_names=list(lines.code_names), window=window_record,
        units=[lines.unit_names[i] for i in selected.tolist()], unit_groups=unit_groups,
        unit_lines=unit_lines_all[selected],
        unit_conversations=_unit_conversations(lines, all_unit_cluster)[selected],
        unit_covariate=covariate_all[selected],
        group_names=chosen, line_weights=normalised, rotation_name=rotation,
        rotation=space.axes, module_rotation=space.rotated["rotation"], column_names=column_names,
        points=points, nodes=nodes, centroids=centroids, correlation=correlation,
        group_statistics=statistics, group_interval=interval_method(unit_cluster is not None),
        units_nested_in_conversations=unit_cluster is not None,
        conversations_nested_in_groups=level == "cluster",
        effect_size=effect_size, connections=_derovid.undirected_connection_key(len(lines.code_names)),
        n_lines=lines.n_lines, n_conversations=lines.n_conversations, fit_bootstrap=fit_bootstrap,
        permutation=permutation, inputs=dict(lines.source),
        options={"rotation": rotation, "max_window": max_window, "window": window,
                 "unit_circle": unit_circle, "groups": list(chosen), "permutations": permutations,
                 "bootstrap": bootstrap, "seed": seed},
        notes=notes)


@dataclass
class _Space:
    centred: np.ndarray
    rotated: dict
    """The module's rotation result, as returned."""
    axes: np.ndarray
    points: np.ndarray
    nodes: np.ndarray
    centroids: np.ndarray
    fit_r: np.ndarray


def _fit_space(normalised: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray,
               group_names: list[str], rotation: str, unit_circle: bool, notes: list[str]) -> _Space:
    """Centre, rotate, project on orthonormal axes, fit the nodes and
    correlate points with centroids on the plotted axes."""
    centred = normalised - normalised.mean(axis=0)
    rotated = _rotate(centred, unit_groups, covariate, group_names, rotation, notes)
    axes, _ = inference.orthonormalise(rotated["rotation"])
    points = centred @ axes
    fitted = _derovid.node_positions(normalised, points, points.shape[1])
    nodes, centroids = fitted["nodes"], fitted["centroids"]
    if unit_circle:
        moved = _derovid.move_nodes_to_unit_circle(normalised, nodes, 0, 1, "equal")
        nodes, centroids = moved["nodes"], moved["centroids"]
        notes.append("nodes moved onto the unit circle in the plane of the first two axes")
    fit_r = _derovid.kova_correlation(points[:, :PLOT_DIMS], centroids[:, :PLOT_DIMS])[:, 0]
    return _Space(centred=centred, rotated=rotated, axes=axes, points=points, nodes=nodes,
                  centroids=centroids, fit_r=fit_r)


def _resample_fit_r(normalised: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray,
                    group_names: list[str], rotation: str, unit_circle: bool,
                    units: np.ndarray) -> np.ndarray:
    """The fit correlation of the model refitted on a resample of units
    (NaN when the resample admits no model)."""
    try:
        return _fit_space(normalised[units], unit_groups[units], covariate[units], group_names,
                          rotation, unit_circle, []).fit_r
    except (InputError, RuntimeError):
        return np.full(PLOT_DIMS, np.nan)


def _first_axis_finder(rotation: str, covariate: np.ndarray, axes: np.ndarray) -> inference.AxisFinder:
    """The first axis as a function of the group labels: refitted for the
    rotations built from the groups, fixed for the SVD."""
    if rotation == "means":
        return inference.means_axis
    if rotation == "gmr":
        return partial(inference.gmr_axis, covariates=covariate)
    return partial(inference.fixed_axis, axis=axes[:, 0])


def _chosen_groups(found: list[str], groups: Sequence[str] | None, rotation: str) -> list[str]:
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


def _rotate(centred: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray,
            group_names: list[str], rotation: str, notes: list[str]) -> dict:
    if rotation == "svd":
        return _derovid.kova_svd(centred)
    in_first = unit_groups == 0
    difference = centred[in_first].mean(axis=0) - centred[~in_first].mean(axis=0)
    if np.linalg.norm(difference) < MEAN_DIFFERENCE_FLOOR:
        raise InputError(f"the model cannot be fitted from these data: groups {group_names[0]!r} and "
                         f"{group_names[1]!r} have the same mean network, so no axis separates them")
    if rotation == "means":
        return _derovid.means_rotation(centred, [(np.flatnonzero(in_first).tolist(),
                                                  np.flatnonzero(~in_first).tolist())])
    group_code = in_first.astype(float)
    model_matrix = np.column_stack([group_code, covariate])
    notes.append("GMR1: the group axis after the covariate's effect is removed by a cross-validated Lasso")
    try:
        return _derovid.generalized_means_rotation(
            centred, model_matrix, group_code, [0], True, 2, [], False,
            np.zeros((0, 0)), np.zeros(0), [], False, 2)
    except RuntimeError as error:
        raise InputError(f"the model cannot be fitted from these data: {error}") from None


def _conversations_per_group(lines: Lines, model_group_of: np.ndarray, n_groups: int,
                             unit_conversation: np.ndarray | None) -> np.ndarray:
    if unit_conversation is not None:
        # Each unit speaks in one conversation: count them unit by unit.
        unit_group = model_group_of[lines.unit_group]
        keep = unit_group >= 0
        pairs = np.unique(unit_conversation[keep] * n_groups + unit_group[keep])
        return np.bincount(pairs % n_groups, minlength=n_groups)
    if not isinstance(lines, Lines):  # partitions on a cluster
        return lines.conversations_per_group(model_group_of, n_groups)
    line_group = model_group_of[lines.unit_group][lines.unit]
    if n_groups <= GROUP_BITS:
        # One bit per group, or-ed over each conversation's lines.
        bits = np.where(line_group >= 0, np.left_shift(1, np.maximum(line_group, 0), dtype=np.int64), 0)
        present = np.bitwise_or.reduceat(bits, lines.conversation_starts[:-1])
        return np.array([np.count_nonzero(present & (1 << g)) for g in range(n_groups)])
    keep = line_group >= 0
    pairs = np.unique(lines.line_conversation()[keep] * n_groups + line_group[keep])
    return np.bincount(pairs % n_groups, minlength=n_groups)


def unit_conversation_counts(lines: Lines) -> np.ndarray:
    """Per unit, the number of conversations it speaks in."""
    pairs = np.unique(lines.unit.astype(np.int64) * lines.n_conversations + lines.line_conversation())
    return np.bincount(pairs // lines.n_conversations, minlength=len(lines.unit_names))


def _unit_conversations(lines: Lines, unit_conversation: np.ndarray | None) -> np.ndarray:
    if unit_conversation is not None:
        return np.ones(len(lines.unit_names), dtype=np.int64)
    if not isinstance(lines, Lines):  # partitions on a cluster
        return lines.unit_conversations()
    return unit_conversation_counts(lines)


def _json_floats(values: np.ndarray) -> list[float | None]:
    return [float(v) if np.isfinite(v) else None for v in values]
