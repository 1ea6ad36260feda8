"""Descriptive statistics of the unit groups on the model's axes."""
from __future__ import annotations

from dataclasses import asdict, dataclass

import numpy as np

Z_95 = 1.959963984540054


@dataclass
class GroupStatistics:
    """One group's units and conversations, and per plotted axis the mean of
    its points and the half-width of the mean's 95% interval (normal quantile)."""
    name: str
    units: int
    conversations: int
    mean: list[float]
    half_width: list[float]

    def to_dict(self) -> dict:
        return asdict(self)


def group_statistics(points: np.ndarray, unit_group: np.ndarray, group_names: list[str],
                     conversations: np.ndarray) -> list[GroupStatistics]:
    """`points`: units × plotted axes; `unit_group`: each unit's group index;
    `conversations`: per group, the number of conversations it speaks in."""
    result = []
    for index, name in enumerate(group_names):
        members = points[unit_group == index]
        n = len(members)
        spread = members.std(axis=0, ddof=1) if n > 1 else np.full(points.shape[1], np.nan)
        result.append(GroupStatistics(name=name, units=n, conversations=int(conversations[index]),
                                      mean=members.mean(axis=0).tolist(),
                                      half_width=(Z_95 * spread / np.sqrt(n)).tolist()))
    return result


def cohens_d(first: np.ndarray, second: np.ndarray) -> float:
    """Difference of the means over the pooled standard deviation."""
    n1, n2 = len(first), len(second)
    pooled = ((n1 - 1) * first.var(ddof=1) + (n2 - 1) * second.var(ddof=1)) / (n1 + n2 - 2)
    return float((first.mean() - second.mean()) / np.sqrt(pooled))
