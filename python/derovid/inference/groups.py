"""Descriptive statistics of the unit groups on the model's axes."""
from __future__ import annotations

from dataclasses import asdict, dataclass

import numpy as np

from .intervals import group_intervals

INTERVAL_LEVEL = 0.95


_BLOCK_MEANS = {"conversation": "conversation means",
                "block": "block means (a block: conversations joined by the units they share)",
                "cluster": "cluster means"}


def interval_method(level: str, mixed: bool = False) -> str:
    """How the group intervals are made: from the means of the blocks at
    the level the groups were assigned (see `find_blocks`); when some block
    spans groups, from the means of each block's units in each group."""
    if mixed:
        return (f"95% t interval of the means of each block's units in the group (some "
                f"{'conversations' if level == 'conversation' else 'blocks'} hold several groups: "
                "this assumes the blocks independent and, within a block, the groups' units exchangeable)")
    return f"95% t interval of the group's {_BLOCK_MEANS[level]}"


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
    blocks: int = 0
    """The blocks the group's units speak in; with fewer than two the
    half-widths are NaN (no interval)."""

    def to_dict(self) -> dict:
        return asdict(self)


def group_statistics(points: np.ndarray, unit_group: np.ndarray, group_names: list[str],
                     conversations: np.ndarray, unit_block: np.ndarray) -> list[GroupStatistics]:
    """`points`: units × plotted axes; `unit_group`: each unit's group index;
    `conversations`: per group, the number of conversations it speaks in;
    `unit_block`: each unit's block (see `find_blocks`). A group's mean is
    the mean of its blocks' means (of its units in each block)."""
    intervals = group_intervals(points, unit_group, unit_block, INTERVAL_LEVEL)
    result = []
    for index, name in enumerate(group_names):
        interval = intervals[index]
        result.append(GroupStatistics(name=name, units=interval.n_units,
                                      conversations=int(conversations[index]),
                                      mean=interval.mean.tolist(),
                                      half_width=interval.half_width.tolist(),
                                      blocks=int(interval.n_clusters or 0)))
    return result


def cohens_d(first: np.ndarray, second: np.ndarray) -> float:
    """Difference of the means over the pooled standard deviation."""
    n1, n2 = len(first), len(second)
    # A group of one unit adds no squares (its sample variance is undefined,
    # and NumPy would warn of it).
    squares = [(len(g) - 1) * g.var(ddof=1) if len(g) > 1 else 0.0 for g in (first, second)]
    pooled = sum(squares) / (n1 + n2 - 2)
    return float((first.mean() - second.mean()) / np.sqrt(pooled))
