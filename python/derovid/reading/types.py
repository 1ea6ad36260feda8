"""The column types the reader takes, and one line for every other: a key
(conversation, unit, group) is named by text, numbers, dates or times; a
code or the covariate is a number. Whole numbers beyond 2**53 are refused
by row: a float64, the type the model counts in, holds them only
approximately."""
from __future__ import annotations

from typing import Any

from ..base.errors import InputError, require

# The largest whole number a float64 holds together with all smaller ones.
EXACT_INTEGER_LIMIT = 2 ** 53


def _pa() -> Any:
    return require("pyarrow", "reading lines")


def is_text_type(data_type: Any) -> bool:
    pa = _pa()
    if pa.types.is_dictionary(data_type):
        return is_text_type(data_type.value_type)
    return (pa.types.is_string(data_type) or pa.types.is_large_string(data_type)
            or getattr(pa.types, "is_string_view", lambda _: False)(data_type))


def is_name_type(data_type: Any) -> bool:
    """Whether a key column of this type gives names: text, numbers,
    booleans, dates, times and timestamps (each value written as text)."""
    pa = _pa()
    if pa.types.is_dictionary(data_type):
        return is_name_type(data_type.value_type)
    return (is_text_type(data_type) or pa.types.is_integer(data_type) or pa.types.is_floating(data_type)
            or pa.types.is_boolean(data_type) or pa.types.is_temporal(data_type) and not
            pa.types.is_interval(data_type) and not pa.types.is_duration(data_type) or pa.types.is_null(data_type))


def check_key_type(source: Any, name: str, data_type: Any, role: str) -> None:
    if not is_name_type(data_type):
        raise InputError(f"{source}: column {name!r} holds values of type {data_type}, which cannot name "
                         f"a {role}: names are text, numbers, dates or times")


def refuse_number_type(source: Any, name: str, data_type: Any) -> InputError:
    return InputError(f"{source}: column {name!r} holds values of type {data_type}, not numbers")


def first_inexact_integer(column: Any) -> int | None:
    """The row of the first whole number of a 64-bit integer column beyond
    2**53 in size, or None."""
    pa = _pa()
    if not pa.types.is_integer(column.type) or column.type.bit_width < 64:
        return None
    pc = require("pyarrow.compute", "reading lines")
    beyond = pc.greater(column, EXACT_INTEGER_LIMIT)
    if pa.types.is_signed_integer(column.type):
        beyond = pc.or_(beyond, pc.less(column, -EXACT_INTEGER_LIMIT))
    row = int(pc.index(beyond, True).as_py())
    return None if row < 0 else row


def inexact_integer(source: Any, name: str, where: str, value: int) -> InputError:
    return InputError(f"{source}: column {name!r}, {where}: {value} is a whole number beyond 2**53, "
                      f"which a float64 cannot hold exactly")
