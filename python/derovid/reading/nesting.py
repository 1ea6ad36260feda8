"""How items nest in one another: units in conversations, conversations in
groups."""
from __future__ import annotations

import numpy as np


def constant_within(keys: np.ndarray, values: np.ndarray) -> np.ndarray | None:
    """Per key code 0 … max, the value its items share (−1 for a code with
    no items); None when some key's items differ."""
    keys = np.asarray(keys)
    values = np.asarray(values)
    shared = np.full(int(keys.max()) + 1 if keys.size else 0, -1, dtype=np.int64)
    shared[keys] = values
    if np.any(shared[keys] != values):
        return None
    return shared
