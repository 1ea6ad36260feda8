"""The space fitted from what the workers reduce, so that the caller holds
numbers per connection and per group, never per unit.

After the sums pass, each unit's sums are brought together in one range of
unit names (`gather_units`): every partition splits its units at the same
names and each range's task joins the pieces the partitions made for it,
where the tasks run; the ranges follow the sorted order of the names, which
is the model's order of its units, so that a count per range gives each
unit its rank. From the ranges (`fit_reduced`):

- the centre and the groups' means are sums;
- the axes come from R, the triangular factor of the centred units' QR
  factorisation, assembled from the ranges' own factors (a tall-skinny QR:
  the factors of the stacked factors): the named axes (one per pair of
  groups) are the deflated differences of group means, and the rest are
  the right singular vectors of R restricted to their complement, which are
  those of the centred units themselves. A Gram matrix XᵀX would do in
  exact arithmetic, but it squares the condition: an axis whose singular
  value is 1e-4 of the first loses eight digits, where R loses none;
- the nodes solve their normal equations, whose matrix (the node weights'
  Gram matrix) and right-hand side (the weights times the points) are sums;
- the fit's correlation over all pairs of units i < j reduces to sums per
  dimension: Σ over pairs of (x_i − x_j)(y_i − y_j) is nΣxy − ΣxΣy, and Σ
  over pairs of (x_i − x_j) is Σ (n − 1 − 2i) x_i for the unit of rank i;
- the groups' means and unit-level intervals are sums of the points and
  their squares per group.

Axes are signed by one convention (`axis_signs`), which the one-process fit
follows too.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
import _derovid

from ..base.errors import InputError, require
from ..base.runner import Runner
from .axes import axis_signs
from .fitted import PLOT_DIMS, check_pair_means, normalise

# Names each partition offers for choosing the ranges' bounds: enough that
# ranges come out near equal, few enough that the caller holds a handful
# of names per partition whatever the number of units.
SAMPLED_NAMES = 64
# Ranges per worker: a few, so that a worker lost costs a part of its work.
RANGES_PER_WORKER = 2
INTERVAL_LEVEL = 0.95
REDUCED_PATH = "reduced sums on the workers: units by ranges of names, the caller holding per-connection numbers"


@dataclass
class UnitRange:
    """The units of one range of names, each whole: sorted `names`, their
    `groups` among the model's, their length-1 vectors (`normalised`) and
    their `lines`."""
    names: np.ndarray
    groups: np.ndarray
    normalised: np.ndarray
    lines: np.ndarray


def name_sample(description: Any, count: int = SAMPLED_NAMES) -> list[str]:
    """Up to `count` of a partition's unit names, evenly spaced in sorted order."""
    names = sorted(description.unit_names)
    if len(names) <= count:
        return names
    return [names[i] for i in np.linspace(0, len(names) - 1, count).round().astype(int).tolist()]


def range_bounds(samples: Sequence[Sequence[str]], ranges: int) -> list[str]:
    """The names that start ranges 1 … `ranges` − 1, from the partitions' samples."""
    names = sorted(set(name for sample in samples for name in sample))
    if ranges <= 1 or not names:
        return []
    picks = np.linspace(0, len(names), ranges + 1)[1:-1].astype(int)
    return sorted(set(names[i] for i in picks.tolist()))


def _model_groups(description: Any, chosen: list[str]) -> np.ndarray:
    """Each of a partition's units' group among the chosen (−1 for a unit
    left out; 0 for all when the data have no groups)."""
    if not chosen:
        return np.zeros(len(description.unit_names), dtype=np.int64)
    index = {name: i for i, name in enumerate(chosen)}
    of_group = np.array([index.get(name, -1) for name in description.group_names] + [-1], dtype=np.int64)
    return of_group[description.unit_group]


def split_units(description: Any, piece_sums: tuple[np.ndarray, np.ndarray], bounds: list[str],
                chosen: list[str]) -> list[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """A partition's units of the chosen groups split at `bounds`: per range,
    their names, groups, sums and lines."""
    units, part_sums = piece_sums
    sums = np.zeros((len(description.unit_names), part_sums.shape[1]))
    sums[units] += part_sums
    groups = _model_groups(description, chosen)
    kept = np.flatnonzero(groups >= 0)
    names = np.array(description.unit_names, dtype=object)[kept]
    which = np.searchsorted(np.array(bounds, dtype=object), names, side="right") if bounds else \
        np.zeros(len(kept), dtype=np.int64)
    return [(names[which == r], groups[kept][which == r], sums[kept][which == r],
             np.asarray(description.unit_lines)[kept][which == r]) for r in range(len(bounds) + 1)]


def piece_of(split: list, index: int) -> tuple:
    """Range `index`'s piece of a partition's split."""
    return split[index]


def join_range(pieces: Sequence[tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]]) -> UnitRange:
    """One range's units from the partitions' pieces: each unit once, its
    sums and lines added, in name order, scaled to length 1."""
    names = np.concatenate([p[0] for p in pieces]) if pieces else np.zeros(0, dtype=object)
    width = pieces[0][2].shape[1] if pieces else 0
    unique, first, inverse = np.unique(names.astype(object), return_index=True, return_inverse=True)
    sums = np.zeros((len(unique), width))
    np.add.at(sums, inverse, np.concatenate([p[2] for p in pieces]))
    lines = np.bincount(inverse, weights=np.concatenate([p[3] for p in pieces]),
                        minlength=len(unique)).astype(np.int64)
    groups = np.concatenate([p[1] for p in pieces])[first]
    return UnitRange(names=unique, groups=groups, normalised=normalise(sums), lines=lines)


def gather_units(runner: Runner, described: Sequence[Any], piece_sums: Sequence[Any],
                 chosen: list[str]) -> list[Any]:
    """The units of the `chosen` groups brought together by ranges of names
    where the runner's tasks run, as handles to `UnitRange`s in name order:
    `described` and `piece_sums` are the handles of the partitions'
    descriptions and sums. This process receives a sample of names per
    partition, nothing per unit."""
    samples = list(runner.results(runner.map(name_sample, described)))
    bounds = range_bounds(samples, RANGES_PER_WORKER * runner.workers)
    splits = [runner.map(_split_pair, [[d, s]], bounds=bounds, chosen=chosen)[0]
              for d, s in zip(described, piece_sums)]
    ranges = []
    for index in range(len(bounds) + 1):
        pieces = runner.map(piece_of, splits, index=index)
        ranges.append(runner.map(join_range, [pieces])[0])
    return ranges


def _split_pair(pair: Sequence[Any], bounds: list[str], chosen: list[str]) -> list:
    description, sums = pair
    return split_units(description, sums, bounds, chosen)


# ---------------------------------------------------------------------------
# What each range reduces, and what the caller makes of the totals

def range_sums(units: UnitRange, n_groups: int) -> dict[str, np.ndarray]:
    """Units, sums and lines per group."""
    width = units.normalised.shape[1]
    group_sums = np.zeros((n_groups, width))
    np.add.at(group_sums, units.groups, units.normalised)
    return {"counts": np.bincount(units.groups, minlength=n_groups).astype(np.int64),
            "sums": group_sums, "lines": np.bincount(units.groups, weights=units.lines, minlength=n_groups)}


def range_r(units: UnitRange, centre: np.ndarray) -> np.ndarray:
    """The triangular factor of the range's centred units."""
    if len(units.names) == 0:
        return np.zeros((0, len(centre)))
    return np.asarray(np.linalg.qr(units.normalised - centre, mode="r"))


def stacked_r(factors: Sequence[np.ndarray], width: int) -> np.ndarray:
    """The triangular factor of all units, from the ranges' factors."""
    stacked = np.vstack([f for f in factors if len(f)] or [np.zeros((0, width))])
    return np.asarray(np.linalg.qr(stacked, mode="r")) if len(stacked) else np.zeros((0, width))


def _node_weights(units: UnitRange, connections: tuple[np.ndarray, np.ndarray], n_codes: int,
                  self_weight: float) -> np.ndarray:
    from_, to = connections
    return _derovid.node_weights_by_key(units.normalised, from_.tolist(), to.tolist(), n_codes, self_weight)


def range_normal_equations(units: UnitRange, centre: np.ndarray, axes: np.ndarray,
                           connections: tuple[np.ndarray, np.ndarray], n_codes: int,
                           self_weight: float) -> tuple[np.ndarray, np.ndarray]:
    """The node weights' Gram matrix and their products with the points."""
    weights = _node_weights(units, connections, n_codes, self_weight)
    points = (units.normalised - centre) @ axes
    return weights.T @ weights, weights.T @ points


def unit_rows(units: UnitRange, centre: np.ndarray, axes: np.ndarray, nodes: np.ndarray,
              connections: tuple[np.ndarray, np.ndarray], n_codes: int,
              self_weight: float) -> tuple[np.ndarray, np.ndarray]:
    """The range's points and centroids."""
    return (units.normalised - centre) @ axes, _node_weights(units, connections, n_codes, self_weight) @ nodes


def range_fit_sums(units: UnitRange, centre: np.ndarray, axes: np.ndarray, nodes: np.ndarray,
                   connections: tuple[np.ndarray, np.ndarray], n_codes: int, self_weight: float,
                   first_rank: int, n_units: int, n_groups: int) -> dict[str, np.ndarray]:
    """Per dimension, the sums the fit's correlation and the groups'
    statistics are made of: of points x and centroids y, their squares and
    products, and x and y weighted by n − 1 − 2i for the unit of rank i;
    per group, the points' sums and sums of squares."""
    points, centroids = unit_rows(units, centre, axes, nodes, connections, n_codes, self_weight)
    x, y = points[:, :PLOT_DIMS], centroids[:, :PLOT_DIMS]
    order_weight = (n_units - 1 - 2 * (first_rank + np.arange(len(x)))).astype(float)
    group_sums = np.zeros((n_groups, x.shape[1]))
    group_squares = np.zeros((n_groups, x.shape[1]))
    np.add.at(group_sums, units.groups, x)
    np.add.at(group_squares, units.groups, x * x)
    return {"x": x.sum(axis=0), "y": y.sum(axis=0), "xx": (x * x).sum(axis=0), "yy": (y * y).sum(axis=0),
            "xy": (x * y).sum(axis=0), "wx": order_weight @ x, "wy": order_weight @ y,
            "group_sums": group_sums, "group_squares": group_squares}


def pair_correlation(totals: dict[str, np.ndarray], n_units: int) -> np.ndarray:
    """Per dimension, the correlation of the points' and the centroids'
    differences over all pairs of units i < j, from `range_fit_sums` added."""
    n = float(n_units)
    pairs = n * (n - 1) / 2
    dx, dy = totals["wx"], totals["wy"]
    sxx = n * totals["xx"] - totals["x"] ** 2 - dx * dx / pairs
    syy = n * totals["yy"] - totals["y"] ** 2 - dy * dy / pairs
    sxy = n * totals["xy"] - totals["x"] * totals["y"] - dx * dy / pairs
    with np.errstate(divide="ignore", invalid="ignore"):
        return sxy / np.sqrt(sxx * syy)


def solve_nodes(gram: np.ndarray, products: np.ndarray) -> np.ndarray:
    """The nodes from their normal equations; when the data do not
    determine them (a singular Gram matrix: fewer units than codes, or a
    code on no unit), the least-squares solution of least norm, as the
    one-process fit's solver falls back to."""
    if np.linalg.matrix_rank(gram) < len(gram):
        return np.linalg.lstsq(gram, products, rcond=None)[0]
    return np.linalg.solve(gram, products)


def reduced_axes(r: np.ndarray, n_units: int, centred_means: np.ndarray, pairs: list[tuple[int, int]] | None,
                 ) -> tuple[np.ndarray, list[str], np.ndarray]:
    """The axes, their names and eigenvalues from the triangular factor `r`
    of the centred units: a means rotation for `pairs` (the deflated
    differences of the groups' centred means), an SVD for None; signed by
    `axis_signs`."""
    width = r.shape[1]
    divisor = float(n_units - 1) if n_units >= 2 else 1.0
    named: list[np.ndarray] = []
    differences = []
    for a, b in pairs or []:
        difference = centred_means[a] - centred_means[b]
        differences.append(difference)
        for axis in named:
            difference = difference - (difference @ axis) * axis
        named.append(difference / np.linalg.norm(difference))
    k = len(named)
    if k:
        q = np.linalg.qr(np.column_stack(named), mode="complete")[0]
        complement = q[:, k:]
        _, values, right = np.linalg.svd(r @ complement)
        rest = complement @ right.T
        axes = np.column_stack([q[:, :k], rest])
    else:
        _, values, right = np.linalg.svd(r if len(r) else np.zeros((0, width)))
        axes = right.T
    eigenvalues = np.zeros(width)
    eigenvalues[k:k + len(values)] = values ** 2 / divisor
    names = [f"MR{i + 1}" for i in range(k)] + [f"SVD{i + 1}" for i in range(k, width)]
    return axes * axis_signs(axes, differences), names, eigenvalues


@dataclass(frozen=True)
class ReducedFit:
    """The space fitted from the ranges' sums: what the one-process fit
    gives, without a row per unit."""
    n_units: int
    centre: np.ndarray
    axes: np.ndarray
    axis_names: list[str]
    eigenvalues: np.ndarray
    variance_shares: np.ndarray
    nodes: np.ndarray
    fit_r: np.ndarray
    group_units: np.ndarray
    group_means: np.ndarray
    group_half_widths: np.ndarray
    range_units: list[int]

    def to_dict(self, group_names: list[str]) -> dict[str, Any]:
        """A JSON-ready record of the fit (the groups named by
        `group_names`), which says that it was fitted from reduced sums."""
        names = group_names or [""]
        return {"path": REDUCED_PATH, "units": self.n_units, "ranges": len(self.range_units),
                "axes": list(self.axis_names), "variance_shares": self.variance_shares.tolist(),
                "eigenvalues": self.eigenvalues.tolist(), "fit": self.fit_r.tolist(),
                "groups": [{"group": name, "units": int(units), "mean": means.tolist(),
                            "half_width": [None if np.isnan(h) else float(h) for h in half]}
                           for name, units, means, half in zip(names, self.group_units, self.group_means,
                                                               self.group_half_widths)]}


def fit_reduced(runner: Runner, ranges: Sequence[Any], group_names: list[str], rotation: str,
                connections: tuple[np.ndarray, np.ndarray], n_codes: int, self_weight: float,
                pairs: list[tuple[int, int]] | None = None) -> ReducedFit:
    """The space of the units the `ranges` hold (from `gather_units`),
    fitted from their sums: rotation "means" (`pairs` of group indices, by
    default the first group against the second) or "svd"."""
    if rotation not in ("means", "svd"):
        raise InputError(f"the {rotation} rotation reads every unit: it is fitted in one process")
    n_groups = max(1, len(group_names))
    counted = list(runner.results(runner.map(range_sums, ranges, n_groups=n_groups)))
    range_units = [int(c["counts"].sum()) for c in counted]
    group_units = sum(c["counts"] for c in counted)
    n_units = int(group_units.sum())
    if n_units < 3:
        raise InputError(f"a model needs at least 3 units; the data have {n_units}")
    centre = sum(c["sums"] for c in counted).sum(axis=0) / n_units
    with np.errstate(divide="ignore", invalid="ignore"):
        centred_means = sum(c["sums"] for c in counted) / group_units[:, None] - centre
    if rotation == "means":
        pairs = [(0, 1)] if pairs is None else pairs
        check_pair_means(centred_means, group_names, pairs)
    else:
        pairs = None
    r = stacked_r(list(runner.results(runner.map(range_r, ranges, centre=centre))), len(centre))
    axes, names, eigenvalues = reduced_axes(r, n_units, centred_means, pairs)
    variances = np.sum((r @ axes) ** 2, axis=0) / (n_units - 1)
    equations = list(runner.results(runner.map(range_normal_equations, ranges, centre=centre, axes=axes,
                                               connections=connections, n_codes=n_codes, self_weight=self_weight)))
    nodes = solve_nodes(sum(e[0] for e in equations), sum(e[1] for e in equations))
    first_ranks = np.concatenate([[0], np.cumsum(range_units)[:-1]]).astype(int).tolist()
    handles = [runner.map(range_fit_sums, [units], centre=centre, axes=axes, nodes=nodes,
                          connections=connections, n_codes=n_codes, self_weight=self_weight, first_rank=first,
                          n_units=n_units, n_groups=n_groups)[0] for units, first in zip(ranges, first_ranks)]
    sums = list(runner.results(handles))
    totals = {name: sum(s[name] for s in sums) for name in sums[0]}
    means, half_widths = unit_intervals(totals["group_sums"], totals["group_squares"], group_units)
    return ReducedFit(n_units=n_units, centre=centre, axes=axes, axis_names=names, eigenvalues=eigenvalues,
                      variance_shares=variances / variances.sum(), nodes=nodes,
                      fit_r=pair_correlation(totals, n_units), group_units=group_units, group_means=means,
                      group_half_widths=half_widths, range_units=range_units)


def unit_intervals(sums: np.ndarray, squares: np.ndarray, counts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per group and dimension, the units' mean and the half-width of its
    t interval, from sums of the points and of their squares."""
    stdtrit = require("scipy.special", "the groups' intervals").stdtrit
    n = counts[:, None].astype(float)
    with np.errstate(divide="ignore", invalid="ignore"):
        means = sums / n
        variances = (squares - n * means ** 2) / (n - 1)
        quantile = stdtrit(n - 1, 0.5 + INTERVAL_LEVEL / 2)
        half_widths = quantile * np.sqrt(np.maximum(variances, 0.0) / n)
    return means, np.where(n > 1, half_widths, np.nan)
