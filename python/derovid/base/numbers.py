"""Options that count things, as callers give them: R and JSON hand every
number over as a float, so an integral float counts as its integer."""
from __future__ import annotations

import numbers
from typing import Any

from .errors import InputError


def whole_number(value: Any, name: str) -> int:
    """`value` as an int: an integer, or a float with no fractional part
    (4.0 is 4). Anything else (4.5, "4", True, NaN) is an `InputError`
    naming the option in one line."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise InputError(f"{name} must be a whole number, not {value!r}")
    if isinstance(value, numbers.Integral):
        return int(value)
    number = float(value)
    if not number.is_integer():
        raise InputError(f"{name} must be a whole number, not {value!r}")
    return int(number)
