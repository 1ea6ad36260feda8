"""What a reading learns beyond the keys and codes: the order of lines
within each conversation (an order column), the cluster each unit belongs
to (cluster columns), and a profile of the code columns that shows a
column read as codes by mistake."""
from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ..base.errors import InputError, require
from .nesting import constant_within


def order_values(column, reader, name: str) -> np.ndarray:
    """An order column's values as sortable numbers: numbers as they are,
    dates and times (typed, or text in ISO form: 2024-03-01, 2024-03-01
    10:15:02, 10:15:02) as their count of time units. Anything else is an
    error naming the column and the first value that is none of these."""
    pa = require("pyarrow", "reading lines")
    pc = require("pyarrow.compute", "reading lines")
    column = column.combine_chunks() if hasattr(column, "combine_chunks") else column
    if pa.types.is_dictionary(column.type):
        column = column.cast(column.type.value_type)
    if column.null_count:
        first = int(pc.index(pc.is_null(column), True).as_py())
        raise InputError(f"{reader.path}: column {name!r}, {reader.where(first)}: no value")
    kind = column.type
    if pa.types.is_integer(kind) or pa.types.is_floating(kind):
        return column.cast(pa.float64()).to_numpy(zero_copy_only=False)
    if pa.types.is_temporal(kind):
        return _as_count(column, pa)
    text = column.cast(pa.string())
    parsed = _parsed_text(text, pa, pc)
    if parsed is not None:
        return parsed
    values = text.to_pylist()
    first = next(i for i, value in enumerate(values) if _parsed_text(pa.array([value]), pa, pc) is None)
    raise InputError(f"{reader.path}: column {name!r}, {reader.where(first)}: {values[first]!r} is not a "
                     "number, a date or a time (the order column sorts each conversation's lines)")


def _as_count(column, pa) -> np.ndarray:
    """A temporal column as int64 counts of its unit, as floats."""
    if pa.types.is_date(column.type):
        column = column.cast(pa.timestamp("s"))
    width = pa.int32() if column.type.bit_width == 32 else pa.int64()
    return column.cast(width).to_numpy(zero_copy_only=False).astype(np.float64)


def _parsed_text(text, pa, pc) -> np.ndarray | None:
    """Text as numbers, as ISO dates and times, or as times of day (read on
    one day); None when some value is none of these."""
    for values in (text, pc.binary_join_element_wise("1970-01-01 ", text, "")):
        for target in (pa.float64(), pa.timestamp("ns")):
            try:
                parsed = pc.cast(values, target)
            except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
                continue
            return parsed.to_numpy(zero_copy_only=False) if target == pa.float64() else _as_count(parsed, pa)
    return None


def order_within_conversations(line_conversation: np.ndarray, line_order: np.ndarray
                               ) -> tuple[np.ndarray, np.ndarray]:
    """The stable order that groups the lines by conversation and sorts
    each conversation's lines by `line_order` (ties keep their file order),
    and the codes of the conversations whose lines were not in that order."""
    line_conversation = np.asarray(line_conversation)
    grouped = np.argsort(line_conversation, kind="stable")
    order = np.lexsort((line_order, line_conversation))
    conversation, values = line_conversation[grouped], np.asarray(line_order)[grouped]
    backwards = (conversation[1:] == conversation[:-1]) & (values[1:] < values[:-1])
    return order, np.unique(conversation[1:][backwards])


def unit_clusters_of(line_unit: np.ndarray, line_cluster: np.ndarray, unit_names: list[str],
                     cluster_names: list[str]) -> np.ndarray:
    """Per unit, its one cluster; a unit with lines in two is an error naming it."""
    shared = constant_within(line_unit, line_cluster)
    if shared is not None:
        return shared
    line_unit, line_cluster = np.asarray(line_unit), np.asarray(line_cluster)
    first = np.full(len(unit_names), -1, dtype=np.int64)
    first[line_unit[::-1]] = line_cluster[::-1]
    k = int(np.flatnonzero(first[line_unit] != line_cluster)[0])
    raise InputError(f"unit {unit_names[line_unit[k]]!r} has lines in two clusters: "
                     f"{cluster_names[first[line_unit[k]]]!r} and {cluster_names[line_cluster[k]]!r}; "
                     "with cluster columns named, a unit belongs to one cluster")


@dataclass(frozen=True)
class CodeProfile:
    """Per code column: the lines where it is not 0, whether it holds values
    other than 0 and 1, and the lines in all."""
    lines_present: np.ndarray
    non_binary: np.ndarray
    n_lines: int

    @classmethod
    def of(cls, codes: np.ndarray) -> CodeProfile:
        codes = np.asarray(codes)
        return cls(lines_present=np.count_nonzero(codes, axis=0).astype(np.int64),
                   non_binary=np.any((codes != 0) & (codes != 1), axis=0), n_lines=len(codes))

    def __add__(self, other: CodeProfile) -> CodeProfile:
        return CodeProfile(self.lines_present + other.lines_present, self.non_binary | other.non_binary,
                           self.n_lines + other.n_lines)
