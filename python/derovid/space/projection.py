"""New units placed in a fitted space without refitting it.

Their lines are accumulated with the fitted stanza into per-unit sums, each
unit's sums scaled to length 1 as in the fit, centred by the fitted centre
(not the new units' own mean) and projected on the fitted axes; their
centroids come from the fitted nodes. The fitted groups' mean networks
(`GroupNetworks`) go with a model that places units, for drawing the new
units over them."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import numpy as np

from ..accumulation import unit_sums
from ..base.describe import Described, Facts, listed
from ..base.errors import InputError
from ..base.progress import SILENT, Progress
from ..reading import DEFAULT_BATCH_LINES, Corpus, Lines, Partitions
from .fitted import FittedSpace, normalise

ONE_POPULATION = "all units"


@dataclass(frozen=True, repr=False)
class GroupNetworks(Described):
    """The fitted groups' mean networks: per group of the fit (`names`, in
    the model's order), the mean of its units' length-1 line weights, one
    row each of `line_weights`; a model of one population (no `names`) has
    one row, the mean of all its units. `labels` names every row."""
    names: list[str]
    line_weights: np.ndarray

    @classmethod
    def of_units(cls, line_weights: np.ndarray, unit_groups: np.ndarray,
                 group_names: list[str]) -> GroupNetworks:
        """The mean networks of fitted units (`unit_groups` indexes
        `group_names`; all 0 without groups)."""
        rows = [line_weights[unit_groups == g].mean(axis=0) for g in range(max(1, len(group_names)))]
        return cls(names=list(group_names), line_weights=np.stack(rows))

    @property
    def labels(self) -> list[str]:
        """A name for every row: the groups', or one for a single population."""
        return self.names or [ONE_POPULATION]

    def _facts(self) -> Facts:
        return [("groups", listed(self.labels)), ("connections", self.line_weights.shape[1])]


@dataclass(repr=False)
class Projected(Described):
    """New units placed in a fitted space without refitting it.

    Attributes
    ----------
    space : FittedSpace
        The fitted space they were placed in.
    group_networks : GroupNetworks
        The fitted groups' mean networks, drawn under the new units.
    unit_names : list of str
        The new units; every per-unit array below has a row per unit, in
        this order.
    unit_groups : ndarray of int
        Each unit's group, an index into `group_names` (the new data's
        groups; −1 for all when the new data have none).
    group_names : list of str
        The new data's groups.
    unit_lines : ndarray of int
        Each unit's lines.
    unit_covariate : ndarray or None
        Each unit's mean covariate (None without a covariate).
    line_weights : ndarray, units × connections
        Summed with the fitted stanza, scaled to length 1, not centred.
    points : ndarray, units × axes
        Centred by the fitted centre and projected on the fitted axes.
    centroids : ndarray, units × plotted axes
        From the fitted nodes.
    n_lines, n_conversations : int
        The new lines and conversations read.
    inputs : dict
        What was read, as the record states it."""
    space: FittedSpace
    group_networks: GroupNetworks
    unit_names: list[str]
    unit_groups: np.ndarray
    group_names: list[str]
    unit_lines: np.ndarray
    unit_covariate: np.ndarray | None
    line_weights: np.ndarray
    points: np.ndarray
    centroids: np.ndarray
    n_lines: int
    n_conversations: int
    inputs: dict[str, Any] = field(default_factory=dict)

    def _facts(self) -> Facts:
        return [("units", len(self.unit_names)), ("groups", listed(self.group_names)), *self.space._facts(),
                ("lines", self.n_lines), ("conversations", self.n_conversations)]

    @property
    def axis_names(self) -> list[str]:
        return self.space.axis_names

    @property
    def code_names(self) -> list[str]:
        return self.space.code_names


def check_codes(space: FittedSpace, code_names: list[str]) -> None:
    """Fails unless the new data's code columns are the model's, in its order."""
    if list(code_names) == space.code_names:
        return
    missing = [c for c in space.code_names if c not in code_names]
    extra = [c for c in code_names if c not in space.code_names]
    model_codes = ", ".join(space.code_names)
    if not missing and not extra:
        raise InputError(f"the new data's codes are the model's in another order ({', '.join(code_names)}); "
                         f"give them in the model's order: {model_codes}")
    differences = ([f"missing: {', '.join(missing)}"] if missing else []) + \
        ([f"not in the model: {', '.join(extra)}"] if extra else [])
    raise InputError(f"the new data's codes differ from the model's ({'; '.join(differences)}); "
                     f"the model's codes are {model_codes}")


def project(space: FittedSpace, networks: GroupNetworks, lines: Corpus,
            batch_lines: int = DEFAULT_BATCH_LINES, progress: Progress = SILENT) -> Projected:
    """Places every unit of `lines` in `space` (see the module's docstring)."""
    check_codes(space, lines.code_names)
    progress.stage(f"accumulating {lines.n_lines} lines with the model's window of {space.stanza.describe()}")
    line_weights = normalise(unit_sums(lines, space.stanza, batch_lines, progress))
    progress.stage(f"placing {len(lines.unit_names)} units in the fitted space")
    return Projected(space=space, group_networks=networks, unit_names=list(lines.unit_names),
                     unit_groups=np.asarray(lines.unit_group), group_names=list(lines.group_names),
                     unit_lines=np.asarray(lines.unit_lines), unit_covariate=lines.unit_covariate,
                     line_weights=line_weights, points=space.points(line_weights),
                     centroids=space.centroids(line_weights), n_lines=lines.n_lines,
                     n_conversations=lines.n_conversations, inputs=dict(lines.source))
