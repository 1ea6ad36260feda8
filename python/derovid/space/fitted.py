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

from ..base.errors import InputError
from .axes import orthonormalise, orthonormality_error

ROTATIONS = ("means", "svd", "gmr")
PLOT_DIMS = 2
# Below this the two groups' mean networks are taken to coincide (the
# module's own floor for norms).
MEAN_DIFFERENCE_FLOOR = 1e-12


def normalise(sums: np.ndarray) -> np.ndarray:
    """Each unit's vector scaled to length 1 (a unit without weights stays 0)."""
    lengths = np.linalg.norm(sums, axis=1, keepdims=True)
    return sums / np.where(lengths > 0, lengths, 1.0)


@dataclass(frozen=True)
class FittedSpace:
    """What places units in a fitted space: the codes and the connection
    columns, the window the line weights are accumulated with, the centre
    the units' length-1 vectors are taken from, the orthonormal axes
    (`rotation`, one column per axis, named by `column_names`) and the nodes
    (one row per code) whose weighted means are the units' centroids."""
    code_names: list[str]
    connections: tuple[np.ndarray, np.ndarray]
    window_size: int
    rotation_name: str
    column_names: list[str]
    centre: np.ndarray
    rotation: np.ndarray
    nodes: np.ndarray
    unit_circle: bool

    def points(self, line_weights: np.ndarray) -> np.ndarray:
        """The points of units whose length-1 vectors are `line_weights`."""
        return (np.asarray(line_weights, dtype=float) - self.centre) @ self.rotation

    def centroids(self, line_weights: np.ndarray) -> np.ndarray:
        """The centroids of units whose length-1 vectors are `line_weights`:
        their node weights times the nodes."""
        from_, to = self.connections
        return _derovid.node_centroids_by_key(np.asarray(line_weights, dtype=float), self.nodes,
                                              from_, to)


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
    def column_names(self) -> list[str]:
        return list(self.rotated["column_names"])

    @property
    def axes_orthonormalised(self) -> bool:
        return not np.array_equal(self.axes, self.rotated["rotation"])


def fit_space(normalised: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray,
              group_names: list[str], rotation: str, unit_circle: bool, notes: list[str]) -> SpaceFit:
    """Centre, rotate, project on orthonormal axes, fit the nodes and
    correlate points with centroids on the plotted axes. What the fit
    should tell the reader is added to `notes`."""
    centre = normalised.mean(axis=0)
    centred = normalised - centre
    rotated = _rotate(centred, unit_groups, covariate, group_names, rotation, notes)
    axes, _ = orthonormalise(rotated["rotation"])
    points = centred @ axes
    fitted = _derovid.node_positions(normalised, points, points.shape[1])
    nodes, centroids = fitted["nodes"], fitted["centroids"]
    if unit_circle:
        moved = _derovid.move_nodes_to_unit_circle(normalised, nodes, 0, 1, "equal")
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


def _rotate(centred: np.ndarray, unit_groups: np.ndarray, covariate: np.ndarray,
            group_names: list[str], rotation: str, notes: list[str]) -> dict[str, Any]:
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
