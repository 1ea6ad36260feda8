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


@dataclass
class StudyResults:
    """A model's results for this study, with the fitted space they refer
    to (`space`, what places new units in it).

    Per unit (rows in the order of `units`): `unit_groups` (index into
    `group_names`), `unit_lines`, `unit_conversations` (the number of
    conversations the unit speaks in), `unit_covariate` (None without one), `line_weights` (summed,
    scaled to length 1, not centred), `points` (centred, rotated),
    `centroids`. `correlation` holds, per plotted axis, the point-centroid
    r and the bounds of its bootstrap interval over conversations (NaN
    without a bootstrap; `fit_bootstrap` says how it was made).
    `group_interval` names how the group intervals were made, which depends
    on whether every unit speaks in one conversation; when also every
    conversation belongs to one group, resampling and relabelling move whole
    conversations. `permutation` is the permutation test of the group
    difference on the first axis, if one was asked for, for a model of two
    groups; `pairs` describes each pair of groups of a means rotation on
    its own axis (with its permutation test when there are several). The
    space's
    `nodes`, `rotation`, `column_names`, `code_names`, `connections`,
    `window` and `rotation_name` are read through the model as well."""
    space: FittedSpace
    units: list[str]
    unit_groups: np.ndarray
    unit_lines: np.ndarray
    unit_conversations: np.ndarray
    unit_covariate: np.ndarray | None
    group_names: list[str]
    line_weights: np.ndarray
    points: np.ndarray
    centroids: np.ndarray
    correlation: np.ndarray
    group_statistics: list[GroupStatistics]
    group_interval: str
    units_nested_in_conversations: bool
    conversations_nested_in_groups: bool
    effect_size: float | None
    n_lines: int
    n_conversations: int
    window: dict[str, Any]
    module_rotation: np.ndarray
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
    def rotation_name(self) -> str:
        return self.space.rotation_name

    @property
    def rotation(self) -> np.ndarray:
        """The axes the points are projected on, orthonormal."""
        return self.space.rotation

    @property
    def column_names(self) -> list[str]:
        return self.space.column_names

    @property
    def nodes(self) -> np.ndarray:
        """One row per code: its position on every axis."""
        return self.space.nodes

    @property
    def axes_orthonormalised(self) -> bool:
        """Whether the module's rotation (`module_rotation`) had to be orthonormalised."""
        return not np.array_equal(self.rotation, self.module_rotation)

    @property
    def axis_from_groups(self) -> bool:
        """Whether the first axis was chosen to separate the groups."""
        return self.rotation_name != "svd"

    @property
    def variance_shares(self) -> np.ndarray:
        """Each axis's share of the points' variance."""
        variances = self.points.var(axis=0, ddof=1)
        return variances / variances.sum()
