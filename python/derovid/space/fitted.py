"""Fitting the space to the units' summed line weights, and the fitted
space that places units in it.

Each unit's vector of summed line weights is scaled to length 1 and
centred; the rotation (means rotation between two groups, a plain SVD, or a
generalized means rotation on the group that adjusts for the covariate)
gives the axes, orthonormalised when the module's are not (keeping the
first); the points are the centred vectors projected on them; the nodes are
fitted by least squares, optionally moved onto the unit circle, and the fit
is checked by the point-centroid correlation on the plotted axes.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

import _derovid

from ..accumulation import Stanza
from ..base.describe import Described, Facts, listed
from ..base.errors import InputError
from .axes import axis_signs, orthonormalise, orthonormality_error

ROTATIONS = ("means", "svd", "gmr")
PLOT_DIMS = 2
# Below this the two groups' mean networks are taken to coincide (the
# module's own floor for norms).
MEAN_DIFFERENCE_FLOOR = 1e-12
# A pair of groups whose difference of means keeps less than this share of
# its length once the earlier pairs' axes are removed gives no axis of its
# own: what is left is rounding (about 1e-16 for a difference that is the
# sum of earlier ones), which the rotation would otherwise scale up into an
# arbitrary direction.
PAIR_DEPENDENCE = 1e-8
DEFAULT_SELF_WEIGHT = 2.0
GMR_NEEDS_COVARIATE = ("the gmr rotation adjusts the group axis for a covariate: name its column "
                       "(--covariate COLUMN, or covariate= in read_lines)")


def normalise(sums: np.ndarray) -> np.ndarray:
    """Each unit's vector scaled to length 1 (a unit without weights stays 0)."""
    lengths = np.linalg.norm(sums, axis=1, keepdims=True)
    return sums / np.where(lengths > 0, lengths, 1.0)


@dataclass(frozen=True, repr=False)
class FittedSpace(Described):
    """What places units in a fitted space.

    Attributes
    ----------
    code_names : list of str
        The codes, in the model's order.
    connections : (ndarray, ndarray)
        The code pairs (from, to) that name the connection columns: ground
        → response when ordered.
    stanza : Stanza
        How lines are accumulated into connections: window, weighting,
        ordering.
    rotation : str
        How the axes were chosen: "means", "svd" or "gmr".
    axis_names : list of str
        The axes' names (MR1, SVD2, …).
    centre : ndarray, connections
        The centre the units' length-1 vectors are taken from.
    axes : ndarray, connections × axes
        The orthonormal axes, one column each.
    nodes : ndarray, codes × axes
        The nodes, whose weighted means are the units' centroids.
    unit_circle : bool
        Whether the points' first two coordinates are scaled to the unit circle.
    self_weight : float
        What a self-connection of an ordered model counts in its code's node
        weight."""
    code_names: list[str]
    connections: tuple[np.ndarray, np.ndarray]
    stanza: Stanza
    rotation: str
    axis_names: list[str]
    centre: np.ndarray
    axes: np.ndarray
    nodes: np.ndarray
    unit_circle: bool
    self_weight: float = DEFAULT_SELF_WEIGHT

    @property
    def ordered(self) -> bool:
        return self.stanza.ordered

    def _facts(self) -> Facts:
        return [("codes", listed(self.code_names)), ("axes", listed(self.axis_names)), ("rotation", self.rotation),
                ("window", self.stanza.describe())] + ([("ordered", True)] if self.ordered else [])

    def points(self, line_weights: np.ndarray) -> np.ndarray:
        """The points of units whose length-1 vectors are `line_weights`."""
        return (np.asarray(line_weights, dtype=float) - self.centre) @ self.axes

    def centroids(self, line_weights: np.ndarray) -> np.ndarray:
        """The centroids of units whose length-1 vectors are `line_weights`:
        their node weights times the nodes."""
        from_, to = self.connections
        return _derovid.node_centroids_by_key(np.asarray(line_weights, dtype=float), self.nodes,
                                              from_.tolist(), to.tolist(), self.self_weight)


@dataclass
class SpaceFit:
    """The space fitted to a set of units, and what the fit gave them."""
    centre: np.ndarray
    centred: np.ndarray
    rotated: dict[str, Any]
    """The module's rotation result, as returned."""
    axes: np.ndarray
    points: np.ndarray
    nodes: np.ndarray
    centroids: np.ndarray
    fit_r: np.ndarray

    @property
    def axis_names(self) -> list[str]:
        return list(self.rotated["column_names"])

    @property
    def axes_orthonormalised(self) -> bool:
        return not np.array_equal(self.axes, self.rotated["rotation"])


def centre_units(normalised: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The units' mean, and the units less it."""
    centre = normalised.mean(axis=0)
    return centre, normalised - centre


def fit_space(normalised: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray | None,
              group_names: list[str], rotation: str, unit_circle: bool, notes: list[str],
              pairs: list[tuple[int, int]] | None = None, ordered: bool = False,
              self_weight: float = DEFAULT_SELF_WEIGHT) -> SpaceFit:
    """Centre, rotate, project on orthonormal axes, fit the nodes (directed
    nodes for an ordered model) and correlate points with centroids on the
    plotted axes. `pairs` names the pairs of groups (indices into
    `group_names`) whose means the means rotation separates, one axis each
    (by default the first group against the second). What the fit should
    tell the reader is added to `notes`."""
    centre, centred = centre_units(normalised)
    rotated = _rotate(centred, unit_groups, covariate, group_names, rotation,
                      [(0, 1)] if pairs is None else pairs, notes)
    axes, _ = orthonormalise(rotated["rotation"])
    signs = axis_signs(axes, named_differences(centred, unit_groups, rotation,
                                               [(0, 1)] if pairs is None else pairs))
    axes = axes * signs
    rotated = {**rotated, "rotation": rotated["rotation"] * signs}
    points = centred @ axes
    if ordered:
        fitted = _derovid.directed_node_positions(normalised, points, points.shape[1], self_weight)
    else:
        fitted = _derovid.node_positions(normalised, points, points.shape[1])
    nodes, centroids = fitted["nodes"], fitted["centroids"]
    if unit_circle:
        moved = _derovid.move_nodes_to_unit_circle(normalised, nodes, 0, 1, "equal", directed=ordered,
                                                   self_weight=self_weight)
        nodes, centroids = moved["nodes"], moved["centroids"]
        notes.append("nodes moved onto the unit circle in the plane of the first two axes")
    fit_r = _derovid.kova_correlation(points[:, :PLOT_DIMS], centroids[:, :PLOT_DIMS])[:, 0]
    if not np.array_equal(axes, rotated["rotation"]):
        error = orthonormality_error(rotated["rotation"])
        notes.append(f"the {rotation} rotation's axes are not orthonormal (‖RᵀR − I‖ = {error:.2g}); "
                     f"they were orthonormalised in order, keeping {rotated['column_names'][0]}, "
                     "before projecting")
    return SpaceFit(centre=centre, centred=centred, rotated=rotated, axes=axes, points=points,
                    nodes=nodes, centroids=centroids, fit_r=fit_r)


def named_differences(centred: np.ndarray, unit_groups: np.ndarray, rotation: str,
                      pairs: list[tuple[int, int]]) -> list[np.ndarray]:
    """Per axis built for a pair of groups (none for the SVD), the first
    group's mean less the second's, which orients it (see `axis_signs`)."""
    if rotation == "svd":
        return []
    return [centred[unit_groups == a].mean(axis=0) - centred[unit_groups == b].mean(axis=0) for a, b in pairs]


def group_means(centred: np.ndarray, unit_groups: np.ndarray, n_groups: int) -> np.ndarray:
    """Each group's mean of the centred units (groups × connections)."""
    return np.array([centred[unit_groups == g].mean(axis=0) for g in range(n_groups)])



def check_pairs(centred: np.ndarray, unit_groups: np.ndarray, group_names: list[str],
                pairs: list[tuple[int, int]]) -> None:
    """Fails on a pair whose groups have the same mean network, or whose
    difference of means depends on the earlier pairs' (see PAIR_DEPENDENCE)."""
    check_pair_means(group_means(centred, unit_groups, len(group_names)), group_names, pairs)


def check_pair_means(means: np.ndarray, group_names: list[str], pairs: list[tuple[int, int]]) -> None:
    """`check_pairs` on the groups' means."""
    axes: list[np.ndarray] = []
    for a, b in pairs:
        difference = means[a] - means[b]
        length = np.linalg.norm(difference)
        if length < MEAN_DIFFERENCE_FLOOR:
            raise InputError(f"the model cannot be fitted from these data: groups {group_names[a]!r} and "
                             f"{group_names[b]!r} have the same mean network, so no axis separates them")
        for axis in axes:
            difference = difference - (difference @ axis) * axis
        left = np.linalg.norm(difference) / length
        if left < PAIR_DEPENDENCE:
            raise InputError(f"the pair {group_names[a]}:{group_names[b]} gives no axis of its own: its "
                             f"difference of group means lies in the span of the earlier pairs' "
                             f"(what is left of it is {left:.1g} of its length, below {PAIR_DEPENDENCE:g}); "
                             f"leave it out or choose other pairs")
        axes.append(difference / np.linalg.norm(difference))


def _rotate(centred: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray | None,
            group_names: list[str], rotation: str, pairs: list[tuple[int, int]],
            notes: list[str]) -> dict[str, Any]:
    if rotation == "svd":
        return _derovid.kova_svd(centred)
    check_pairs(centred, unit_groups, group_names, pairs)
    if rotation == "means":
        return _derovid.means_rotation(centred, [(np.flatnonzero(unit_groups == a).tolist(),
                                                  np.flatnonzero(unit_groups == b).tolist())
                                                 for a, b in pairs])
    if covariate is None:
        raise InputError(GMR_NEEDS_COVARIATE)
    group_code = (unit_groups == 0).astype(float)
    model_matrix = np.column_stack([group_code, covariate])
    notes.append("GMR1: the group axis after the covariate's effect is removed by a cross-validated Lasso")
    try:
        return _derovid.generalized_means_rotation(
            centred, model_matrix, group_code, [0], True, 2, [], False,
            np.zeros((0, 0)), np.zeros(0), [], False, 2)
    except RuntimeError as error:
        raise InputError(f"the model cannot be fitted from these data: {error}") from None
