"""Arrays that grow as a pass over the lines meets new units."""
from __future__ import annotations

from typing import Any

import numpy as np


def grown(array: np.ndarray, rows: int, fill: Any = 0) -> np.ndarray:
    """`array` itself when it has at least `rows` rows, else a copy with
    `rows` rows or twice as many as it had, whichever is more (so that a
    pass that meets units one batch at a time copies each row a bounded
    number of times), the new rows set to `fill`."""
    if rows <= len(array):
        return array
    larger = np.full((max(rows, 2 * len(array)), *array.shape[1:]), fill, dtype=array.dtype)
    larger[:len(array)] = array
    return larger
