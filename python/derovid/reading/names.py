"""Names from several sources joined into one sorted list."""
from __future__ import annotations

from typing import Sequence

import numpy as np

# Names up to this many characters are sorted as NumPy's fixed-width strings.
FIXED_WIDTH_NAMES = 64


def join_names(name_lists: Sequence[Sequence[str]]) -> tuple[list[str], list[np.ndarray]]:
    """The names of all lists, sorted and each once, and per list the
    numbers of its names among them (int64)."""
    bounds = np.cumsum([0, *(len(names) for names in name_lists)])
    everything = [name for names in name_lists for name in names]
    # NumPy's fixed-width strings take the longest name's room for every
    # name and drop trailing NUL characters, which would make two names
    # one: long names, or names with NULs, are compared as Python strings.
    fixed = max(map(len, everything), default=0) <= FIXED_WIDTH_NAMES and "\0" not in "".join(everything)
    array = np.array(everything, dtype=str if fixed else object)
    if len(array) == 0 or np.all(array[1:] > array[:-1]):
        # Sorted already, each name once: files split in the order of the
        # names, as corpora usually are.
        return everything, [np.arange(start, stop) for start, stop in zip(bounds[:-1], bounds[1:])]
    _, first, inverse = np.unique(array, return_index=True, return_inverse=True)
    return [everything[k] for k in first.tolist()], np.split(inverse.astype(np.int64), bounds[1:-1])
