"""The results of a study: its units' points and centroids, the group
statistics, the fit and its tests, referring to the fitted space."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..space import FittedSpace, GroupNetworks
from .bootstrap import BootstrapInterval
from .groups import GroupStatistics
from .model import PairResult, Permutation


@dataclass(repr=False)
class StudyResults:
    """A model's results for this study, with the fitted space they refer
    to.

    Attributes
    ----------
    space : FittedSpace
        What places new units: codes, connections, stanza, centre, axes, nodes.
    unit_names : list of str
        The modelled units; every per-unit array below has a row per unit,
        in this order.
    unit_groups : ndarray of int
        Each unit's group, an index into `group_names` (0 for all in a model
        of one population).
    unit_lines, unit_conversations : ndarray of int
        Each unit's lines, and the conversations it speaks in.
    unit_covariate : ndarray or None
        Each unit's mean covariate (None without a covariate).
    group_names : list of str
        The modelled groups, in the model's order (empty: one population).
    line_weights : ndarray, units × connections
        Each unit's summed line weights, scaled to length 1, not centred.
    points : ndarray, units × axes
        The units' points: centred line weights projected on `axes`.
    centroids : ndarray, units × plotted axes
        The units' centroids, from the fitted nodes.
    fit : ndarray, plotted axes × 3
        Per plotted axis, the point-centroid r over unit pairs and the
        bounds of its bootstrap interval (NaN without a bootstrap;
        `fit_bootstrap` says how it was made).
    group_statistics : list of GroupStatistics
        Per group, its units, conversations, means and interval half-widths.
    group_interval : str
        How the group intervals were made (it depends on whether every unit
        speaks in one conversation).
    units_nested_in_conversations, conversations_nested_in_groups : bool
        The nesting the intervals and tests respect: when both hold,
        resampling and relabelling move whole conversations.
    effect_size : float or None
        Cohen's d of two groups on the first axis (None otherwise).
    n_lines, n_conversations : int
        The lines and conversations read.
    window : dict
        The window as the record states it (`window_size`, `peak_lag`,
        `scanned`, and the lag profile when scanned).
    module_axes : ndarray
        The axes as the rotation gave them, before orthonormalisation.
    fit_bootstrap : BootstrapInterval or None
        The bootstrap behind `fit`'s intervals.
    permutation : Permutation or None
        The test of two groups' difference on the first axis, when asked for.
    pairs : list of PairResult
        Each pair of groups of a means rotation, on its own axis.
    inputs, options : dict
        What was read and the options given, as the record states them.
    notes : list of str
        What the summary notes about the data and the fit.

    Read through the space as well: `code_names`, `connections`, `ordered`,
    `rotation` ("means", "svd" or "gmr"), `axes`, `axis_names`, `nodes`."""
    space: FittedSpace
    unit_names: list[str]
    unit_groups: np.ndarray
    unit_lines: np.ndarray
    unit_conversations: np.ndarray
    unit_covariate: np.ndarray | None
    group_names: list[str]
    line_weights: np.ndarray
    points: np.ndarray
    centroids: np.ndarray
    fit: np.ndarray
    group_statistics: list[GroupStatistics]
    group_interval: str
    units_nested_in_conversations: bool
    conversations_nested_in_groups: bool
    effect_size: float | None
    n_lines: int
    n_conversations: int
    window: dict[str, Any]
    module_axes: np.ndarray
    fit_bootstrap: BootstrapInterval | None = None
    permutation: Permutation | None = None
    pairs: list[PairResult] = field(default_factory=list)
    inputs: dict[str, Any] = field(default_factory=dict)
    options: dict[str, Any] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    assignment: dict[str, Any] = field(default_factory=dict)
    units_left_out: list[str] = field(default_factory=list)
    """Units with no co-occurrence at all, left out of the space and the statistics."""
    """The level at which the groups are compared (see `assignment_record`)."""

    @property
    def code_names(self) -> list[str]:
        return self.space.code_names

    @property
    def connections(self) -> tuple[np.ndarray, np.ndarray]:
        """The code pairs (from, to) that name the connection columns."""
        return self.space.connections

    @property
    def group_networks(self) -> GroupNetworks:
        """The groups' mean networks: the mean of each group's `line_weights`
        rows (one row of all units for a model of one population)."""
        return GroupNetworks.of_units(self.line_weights, self.unit_groups, self.group_names)

    @property
    def ordered(self) -> bool:
        """Whether the connections are directed: column j runs from ground
        `connections[0][j]` to response `connections[1][j]`."""
        return self.space.ordered

    @property
    def rotation(self) -> str:
        """How the axes were chosen: "means", "svd" or "gmr"."""
        return self.space.rotation

    @property
    def axes(self) -> np.ndarray:
        """The axes the points are projected on (connections × axes), orthonormal."""
        return self.space.axes

    @property
    def axis_names(self) -> list[str]:
        return self.space.axis_names

    @property
    def nodes(self) -> np.ndarray:
        """One row per code: its position on every axis."""
        return self.space.nodes

    @property
    def axes_orthonormalised(self) -> bool:
        """Whether the module's rotation (`module_axes`) had to be orthonormalised."""
        return not np.array_equal(self.axes, self.module_axes)

    @property
    def axis_from_groups(self) -> bool:
        """Whether the first axis was chosen to separate the groups."""
        return self.rotation != "svd"

    @property
    def variance_shares(self) -> np.ndarray:
        """Each axis's share of the points' variance."""
        variances = self.points.var(axis=0, ddof=1)
        return variances / variances.sum()
