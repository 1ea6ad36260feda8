"""How lines are accumulated: the stanza window (back from each line, and
for undirected models forward), binary or weighted counts, undirected or
ordered (ground in earlier lines → response in the focal line)."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Union

import numpy as np

import _derovid

from ..base.errors import InputError

WHOLE = "whole"
# The module's window length that reaches to the first (back) or last
# (forward) line of the conversation.
WHOLE_WINDOW = 2147483647
# The largest window or scan the module takes (its lags are C ints, the
# largest standing for "whole").
MAX_LINES = WHOLE_WINDOW - 1

Extent = Union[int, str]
"""A number of lines, or "whole": every earlier (later) line of the conversation."""


def parse_extent(value: Any, what: str, least: int) -> Extent:
    """A window part as given by the user: a whole number of at least
    `least` lines, or "whole"."""
    if isinstance(value, str):
        text = value.strip().lower()
        if text == WHOLE:
            return WHOLE
        try:
            value = int(text)
        except ValueError:
            raise InputError(f"{what} must be a whole number of lines or 'whole', not {value!r}") from None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise InputError(f"{what} must be a whole number of lines or 'whole', not {value!r}")
    if value < least:
        raise InputError(f"{what} must be at least {least} line{'s' if least != 1 else ''}, not {value}")
    if value > MAX_LINES:
        raise InputError(f"{what} must be at most {MAX_LINES} lines (or 'whole'), not {value}")
    return int(value)


@dataclass(frozen=True)
class Stanza:
    """The accumulation of a model. `back`: the lines up to and including
    the focal line (1: the line alone); `forward`: the lines after it, for
    undirected models only; either may be "whole". `weighted`: products of
    the codes' values rather than 1 for any co-occurrence. `ordered`: the
    directed layout, ground code in an earlier line of the window →
    response code in the focal line (self-connections included)."""
    back: Extent
    forward: Extent = 0
    weighted: bool = False
    ordered: bool = False

    def __post_init__(self) -> None:
        if self.ordered and self.forward != 0:
            raise InputError("an ordered model has no forward window: its connections run from earlier "
                             "lines to the focal line (drop the forward window or the ordering)")

    def arguments(self) -> dict[str, Any]:
        """The arguments of `_derovid.accumulate_stanza`."""
        def lines(extent: Extent) -> int:
            return WHOLE_WINDOW if extent == WHOLE else int(extent)
        return {"window_back": lines(self.back), "window_forward": lines(self.forward),
                "binary": not self.weighted, "ordered": self.ordered}

    def n_connections(self, n_codes: int) -> int:
        return n_codes * n_codes if self.ordered else n_codes * (n_codes - 1) // 2

    def connections(self, n_codes: int) -> tuple[np.ndarray, np.ndarray]:
        """The code pairs (from, to) naming the connection columns: ground →
        response when ordered."""
        if self.ordered:
            return _derovid.directed_connection_key(n_codes)
        return _derovid.undirected_connection_key(n_codes)

    def accumulate(self, codes: np.ndarray) -> np.ndarray:
        """One conversation's line weights."""
        return _derovid.accumulate_stanza(codes, **self.arguments())

    @property
    def is_default_shape(self) -> bool:
        """Backward window only, binary, undirected: the plainest model."""
        return self.forward == 0 and not self.weighted and not self.ordered

    def describe(self) -> str:
        back = "every earlier line" if self.back == WHOLE else f"{self.back} line{'s' if self.back != 1 else ''}"
        parts = [back]
        if self.forward == WHOLE:
            parts.append("and every later line")
        elif self.forward:
            parts.append(f"and {self.forward} line{'s' if self.forward != 1 else ''} forward")
        return " ".join(parts)

    def record(self) -> dict[str, Any]:
        return {"window_back": self.back, "window_forward": self.forward,
                "weighting": "weighted" if self.weighted else "binary", "ordered": self.ordered}
