"""Descriptive statistics of the unit groups on the model's axes."""
from __future__ import annotations

from dataclasses import asdict, dataclass

import numpy as np

from .intervals import group_intervals

INTERVAL_LEVEL = 0.95


def interval_method(nested: bool) -> str:
    """How the group intervals are made: from conversation means when every
    unit speaks in one conversation, else from the units themselves."""
    if nested:
        return "95% t interval of the group's conversation means"
    return ("95% t interval of the group's unit scores, units treated as independent "
            "(some speak in several conversations)")


@dataclass
class GroupStatistics:
    """One group of a model: its `name`, how many `units` and
    `conversations` it has, and per plotted axis its `mean` and the
    `half_width` of the mean's 95% t interval (from conversation means when
    units are nested in conversations, see `interval_method`)."""
    name: str
    units: int
    conversations: int
    mean: list[float]
    half_width: list[float]

    def to_dict(self) -> dict:
        return asdict(self)


def group_statistics(points: np.ndarray, unit_group: np.ndarray, group_names: list[str],
                     conversations: np.ndarray,
                     unit_conversation: np.ndarray | None = None) -> list[GroupStatistics]:
    """`points`: units × plotted axes; `unit_group`: each unit's group index;
    `conversations`: per group, the number of conversations it speaks in;
    `unit_conversation`: each unit's one conversation, or None when units
    span conversations (the units are then the observations). The mean of a
    group nested in conversations is the mean of its conversation means."""
    intervals = group_intervals(points, unit_group, unit_conversation, INTERVAL_LEVEL)
    result = []
    for index, name in enumerate(group_names):
        interval = intervals[index]
        result.append(GroupStatistics(name=name, units=interval.n_units,
                                      conversations=int(conversations[index]),
                                      mean=interval.mean.tolist(),
                                      half_width=interval.half_width.tolist()))
    return result


def cohens_d(first: np.ndarray, second: np.ndarray) -> float:
    """Difference of the means over the pooled standard deviation."""
    n1, n2 = len(first), len(second)
    # A group of one unit adds no squares (its sample variance is undefined,
    # and NumPy would warn of it).
    squares = [(len(g) - 1) * g.var(ddof=1) if len(g) > 1 else 0.0 for g in (first, second)]
    pooled = sum(squares) / (n1 + n2 - 2)
    return float((first.mean() - second.mean()) / np.sqrt(pooled))
