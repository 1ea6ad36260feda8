"""How units nest in clusters and clusters in groups."""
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
