"""Group means with t intervals that respect the nesting of units in
conversations."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..base.errors import require


@dataclass(frozen=True)
class GroupInterval:
    """A group's mean per axis and the half-width of its t interval."""
    mean: np.ndarray
    half_width: np.ndarray
    n_units: int
    n_clusters: int | None
    """Clusters whose means the interval is computed from; None when the
    units were treated as independent."""


def import_t_quantile() -> None:
    """Imports the library of the t quantile that the intervals need
    (scipy.special, a tenth of a second or two), for a caller that has time
    to spare before it fits: a cluster's client while the workers read.
    (scipy.stats computes the quantile the same way but takes a second or
    so to import.) Without it, nothing happens here: the intervals say
    what is missing when they need it."""
    try:
        import scipy.special  # noqa: F401
    except ImportError:
        pass


def group_intervals(scores: np.ndarray, unit_group: np.ndarray,
                    unit_cluster: np.ndarray | None = None,
                    level: float = 0.95) -> dict[int, GroupInterval]:
    """Per group code: the mean of the scores (n_units × n_axes) and a
    t interval at `level`.

    With `unit_cluster`, each cluster's units are first averaged and the
    group's mean and interval come from its cluster means (m clusters, m − 1
    degrees of freedom), so units that share a cluster are not counted as
    independent observations. Without it, the units are the observations.
    A group with a single observation gets a NaN half-width."""
    stdtrit = require("scipy.special", "the groups' intervals").stdtrit

    scores = np.asarray(scores, dtype=float)
    unit_group = np.asarray(unit_group)
    result = {}
    for group in np.unique(unit_group):
        members = np.flatnonzero(unit_group == group)
        if unit_cluster is None:
            observations, n_clusters = scores[members], None
        else:
            codes, inverse = np.unique(np.asarray(unit_cluster)[members], return_inverse=True)
            sums = np.zeros((len(codes), scores.shape[1]))
            np.add.at(sums, inverse, scores[members])
            observations = sums / np.bincount(inverse)[:, None]
            n_clusters = len(codes)
        count = len(observations)
        if count > 1:
            standard_error = observations.std(axis=0, ddof=1) / np.sqrt(count)
            half_width = stdtrit(count - 1, 0.5 + level / 2) * standard_error
        else:
            half_width = np.full(scores.shape[1], np.nan)
        result[int(group)] = GroupInterval(mean=observations.mean(axis=0), half_width=half_width,
                                           n_units=len(members), n_clusters=n_clusters)
    return result
