"""The level at which groups were assigned: whole conversations, or single
units."""
from __future__ import annotations

import numpy as np

from ..reading.nesting import constant_within


def unit_clusters(line_unit: np.ndarray, line_cluster: np.ndarray) -> np.ndarray | None:
    """Per unit code, the cluster of its lines when every unit's lines lie in
    one cluster; None when some unit spans clusters."""
    return constant_within(line_unit, line_cluster)


def cluster_groups(unit_cluster: np.ndarray, unit_group: np.ndarray) -> np.ndarray | None:
    """Per cluster code, the group of its units when each cluster's units all
    belong to one group (−1 for a code without units); None otherwise."""
    return constant_within(unit_cluster, unit_group)


def assignment_blocks(unit_cluster: np.ndarray | None,
                      unit_group: np.ndarray) -> tuple[np.ndarray, np.ndarray, str]:
    """The level at which the groups were assigned, for relabelling: whole
    clusters when units lie in one cluster each and each cluster belongs to
    one group, else single units. Returns each block's group, each unit's
    block (blocks numbered 0 … m − 1) and the level, "cluster" or "unit"."""
    unit_group = np.asarray(unit_group)
    if unit_cluster is not None:
        _, unit_block = np.unique(unit_cluster, return_inverse=True)
        block_groups = constant_within(unit_block, unit_group)
        if block_groups is not None:
            return block_groups, unit_block, "cluster"
    return unit_group.copy(), np.arange(len(unit_group)), "unit"
