"""Reading coded lines of talk from CSV or Parquet, columnar.

Only the named columns are read. Conversation, unit and group become integer
codes (pyarrow dictionary encoding), never per-row Python objects; the lines
are grouped by conversation with a stable sort, so each conversation keeps
its file order. Every check of the input happens here, before any output is
written, and fails with an InputError naming the column and the line.
"""
from __future__ import annotations

import csv
import os
from dataclasses import dataclass, field, replace
from functools import cached_property
from importlib import resources
from pathlib import Path
from typing import Any, Iterator, Sequence

import numpy as np

from ..base.errors import InputError, require
from ..base.runner import LOCAL, Runner
from .nesting import constant_within

# The number of lines at most that a batch of conversations holds when it is
# accumulated at once (a longer conversation is a batch of its own).
DEFAULT_BATCH_LINES = 1 << 16
# One bit per group, or-ed over each conversation's lines, counts the groups
# that speak in each conversation up to this many groups.
GROUP_BITS = 62

SAMPLE_CODES = ["Data", "Hypothesis", "Method", "Evidence", "Critique", "Planning", "Social"]
SAMPLE_COLUMNS = {"conversation": "conversation", "unit": "speaker", "group": "group",
                  "covariate": "experience"}
PARQUET_SUFFIXES = {".parquet", ".pq"}


def sample_path() -> Path:
    """The bundled sample: 24 conversations of four speakers in two conditions."""
    return Path(str(resources.files("derovid") / "data" / "sample_lines.csv"))


@dataclass
class Lines:
    """Coded lines grouped by conversation; within a conversation, in file order.

    Per line: `codes` (n_lines × n_codes; int8 when every value is a small
    whole number, else float64, the values exactly as read) and `unit`
    (index into `unit_names`). Conversation c holds the lines
    `conversation_starts[c]` up to `conversation_starts[c + 1]`. Units and
    groups are numbered in the sorted order of their names; per unit,
    `unit_group` gives its group, `unit_lines` its number of lines and
    `unit_covariate` the mean of the covariate over its lines.
    `conversation_names[c]` names conversation c.
    """
    codes: np.ndarray
    code_names: list[str]
    conversation_starts: np.ndarray
    unit: np.ndarray
    unit_names: list[str]
    unit_group: np.ndarray
    group_names: list[str]
    unit_lines: np.ndarray
    unit_covariate: np.ndarray
    source: dict[str, Any] = field(default_factory=dict)
    conversation_names: list[str] = field(default_factory=list)

    @property
    def n_lines(self) -> int:
        return int(self.codes.shape[0])

    @property
    def n_conversations(self) -> int:
        return len(self.conversation_starts) - 1

    def conversations(self, first: int = 0, stop: int | None = None) -> Iterator[np.ndarray]:
        """The code rows of conversations first … stop − 1, as views."""
        starts = self.conversation_starts
        stop = self.n_conversations if stop is None else stop
        for begin, end in zip(starts[first:stop].tolist(), starts[first + 1:stop + 1].tolist()):
            yield self.codes[begin:end]

    def line_conversation(self) -> np.ndarray:
        """The conversation index of every line."""
        return np.repeat(np.arange(self.n_conversations), np.diff(self.conversation_starts))

    # What the stages ask of a corpus, here or on a cluster (`Partitions`
    # answers the same).

    @property
    def runner(self) -> Runner:
        """Where the lines are: in this process."""
        return LOCAL

    def conversation_batches(self, batch_lines: int) -> list[tuple[int, int]]:
        """Ranges (first, stop) of consecutive conversations of about
        `batch_lines` lines each; a longer conversation is a batch of its own."""
        if batch_lines < 1:
            raise InputError(f"batch_lines must be at least 1, not {batch_lines}")
        batch_of = self.conversation_starts[:-1] // batch_lines
        edges = np.concatenate([[0], np.flatnonzero(np.diff(batch_of)) + 1, [self.n_conversations]])
        return list(zip(edges[:-1].tolist(), edges[1:].tolist()))

    def slice(self, first: int, stop: int) -> Lines:
        """Conversations first … stop − 1 as lines of their own (views), the
        units keeping their numbers."""
        begin, end = int(self.conversation_starts[first]), int(self.conversation_starts[stop])
        return replace(self, codes=self.codes[begin:end], unit=self.unit[begin:end],
                       conversation_starts=self.conversation_starts[first:stop + 1] - begin,
                       conversation_names=self.conversation_names[first:stop])

    def pieces(self, batch_lines: int) -> Pieces:
        """The lines in batches of conversations of about `batch_lines` lines."""
        batches = self.conversation_batches(batch_lines)
        return Pieces(handles=[self.slice(first, stop) for first, stop in batches],
                      unit_index=[None] * len(batches),
                      conversations=[stop - first for first, stop in batches])

    @cached_property
    def unit_conversation(self) -> np.ndarray | None:
        """Per unit, the one conversation it speaks in; None when some unit
        speaks in several."""
        return constant_within(self.unit, self.line_conversation())

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
        """Per model group (`model_group_of` maps the data's groups to them,
        −1 for a group left out), the number of conversations it speaks in."""
        unit_group = model_group_of[self.unit_group]
        if self.unit_conversation is not None:
            # Each unit speaks in one conversation: count them unit by unit.
            keep = unit_group >= 0
            pairs = np.unique(self.unit_conversation[keep] * n_groups + unit_group[keep])
            return np.bincount(pairs % n_groups, minlength=n_groups)
        line_group = unit_group[self.unit]
        if n_groups <= GROUP_BITS:
            bits = np.where(line_group >= 0, np.left_shift(1, np.maximum(line_group, 0), dtype=np.int64), 0)
            present = np.bitwise_or.reduceat(bits, self.conversation_starts[:-1])
            return np.array([np.count_nonzero(present & (1 << g)) for g in range(n_groups)])
        keep = line_group >= 0
        pairs = np.unique(self.line_conversation()[keep] * n_groups + line_group[keep])
        return np.bincount(pairs % n_groups, minlength=n_groups)


@dataclass
class Pieces:
    """A corpus in pieces that tasks take one at a time: per piece its
    handle (lines here, or a partition held by a worker), the map from its
    unit numbers to the corpus's (None: the same numbers) and its number of
    conversations."""
    handles: list[Any]
    unit_index: list[np.ndarray | None]
    conversations: list[int]


def read_file_lines(path: str | os.PathLike[str], conversation: str = "conversation",
                    unit: str = "speaker", group: str = "group", covariate: str = "experience",
                    codes: Sequence[str] = tuple(SAMPLE_CODES)) -> Lines:
    """Reads coded lines from one CSV or Parquet file (by its suffix: .parquet or .pq).

    Codes and the covariate must be finite numbers; a unit belongs to one
    group. Errors name the column and the line (CSV, the header being line
    1) or the row (Parquet, from 1).
    """
    path = Path(path)
    code_names = list(codes)
    keys = {"conversation": conversation, "unit": unit, "group": group}
    numeric = [covariate, *code_names]
    wanted = [*keys.values(), *numeric]
    if not code_names:
        raise InputError("no code columns given")
    # A column may serve as conversation, unit and group at once (a group per
    # conversation, say), but a number column has one role.
    repeated = [name for name in numeric if wanted.count(name) > 1]
    if repeated:
        raise InputError(f"column {repeated[0]!r} is named twice")
    if not path.is_file():
        raise InputError(f"{path}: no such file")

    parquet = path.suffix.lower() in PARQUET_SUFFIXES
    reader = _ParquetReader(path) if parquet else _CsvReader(path)
    found = reader.column_names()
    if not found:
        raise InputError(f"{path}: empty, not even a header")
    missing = [name for name in wanted if name not in found]
    if missing:
        raise InputError(f"{path}: no column {missing[0]!r}; the columns are: {', '.join(found)}")
    table = reader.read(list(dict.fromkeys(keys.values())), numeric)
    if table.num_rows == 0:
        raise InputError(f"{path}: no lines")

    conversation_code, conversation_names = _categories(table.column(conversation), reader,
                                                        conversation, sort=False)
    unit_code, unit_names = _categories(table.column(unit), reader, unit, sort=True)
    group_code, group_names = _categories(table.column(group), reader, group, sort=True)
    unit_group = _group_of_each_unit(unit_code, group_code, unit_names, group_names)
    del group_code
    unit_lines = np.bincount(unit_code, minlength=len(unit_names))
    covariate_sums = np.bincount(unit_code, weights=_number_matrix(table.select([covariate]), reader)[:, 0],
                                 minlength=len(unit_names))
    code_matrix = _number_matrix(table.select(code_names), reader, compact=True)
    del table
    reader.release()

    order, starts = _group_by_conversation(conversation_code)
    if order is not None:
        code_matrix, unit_code = code_matrix[order], unit_code[order]
    return Lines(codes=code_matrix, code_names=code_names, conversation_starts=starts,
                 unit=unit_code, unit_names=unit_names, unit_group=unit_group,
                 group_names=group_names, unit_lines=unit_lines,
                 unit_covariate=covariate_sums / unit_lines,
                 source={"file": str(path), "format": "parquet" if parquet else "csv",
                         "columns": {**keys, "covariate": covariate}, "codes": code_names},
                 conversation_names=conversation_names)


def _group_by_conversation(conversation_code: np.ndarray) -> tuple[np.ndarray | None, np.ndarray]:
    """The stable order that groups the lines by conversation (None when they
    already are) and the first line of each conversation, plus the end."""
    n_lines = len(conversation_code)
    changes = np.flatnonzero(conversation_code[1:] != conversation_code[:-1]) + 1
    n_conversations = int(conversation_code.max()) + 1
    if len(changes) + 1 == n_conversations:
        return None, np.concatenate([[0], changes, [n_lines]]).astype(np.int64)
    order = np.argsort(conversation_code, kind="stable")
    counts = np.bincount(conversation_code, minlength=n_conversations)
    return order, np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)


def _group_of_each_unit(unit_code: np.ndarray, group_code: np.ndarray, unit_names: list[str],
                        group_names: list[str]) -> np.ndarray:
    unit_group = np.zeros(len(unit_names), dtype=group_code.dtype)
    unit_group[unit_code] = group_code
    elsewhere = np.flatnonzero(unit_group[unit_code] != group_code)
    if len(elsewhere):
        line = elsewhere[0]
        unit_index = unit_code[line]
        raise InputError(f"unit {unit_names[unit_index]!r} has lines in two groups: "
                         f"{group_names[group_code[line]]!r} and "
                         f"{group_names[unit_group[unit_index]]!r}")
    return unit_group


# pyarrow's own conversions to and from NumPy (to_numpy, pa.array of an
# ndarray) import pandas when it is installed, half a second on every run;
# the reading below goes through buffers and tensors instead.

def _integers(array) -> np.ndarray:
    """A null-free int32 or int64 pyarrow array as a NumPy view of its buffer."""
    dtype = np.dtype(np.int32 if array.type.bit_width == 32 else np.int64)
    return np.frombuffer(array.buffers()[1], dtype=dtype, count=len(array),
                         offset=array.offset * dtype.itemsize)


def _categories(column, reader, name: str, sort: bool) -> tuple[np.ndarray, list[str]]:
    """Integer codes of a column's values, 0 … k − 1, and the k values as text
    (sorted by value when asked, else in the dictionary's order)."""
    pa = require("pyarrow", "reading lines")
    pc = require("pyarrow.compute", "reading lines")
    if column.null_count:
        first = int(pc.index(pc.is_null(column), True).as_py())
        raise InputError(f"{reader.path}: column {name!r}, {reader.where(first)}: no value")
    if not pa.types.is_dictionary(column.type):
        column = pc.dictionary_encode(column)
    column = column.unify_dictionaries()
    dictionary = column.chunk(0).dictionary
    indices = np.concatenate([_integers(chunk.indices) for chunk in column.chunks])
    # Parquet dictionaries may hold values no row uses; those are dropped.
    used = np.zeros(len(dictionary), dtype=bool)
    used[indices] = True
    order = _integers(pc.sort_indices(dictionary)) if sort else np.arange(len(dictionary))
    order = order[used[order]]
    values = dictionary.to_pylist()
    names = [str(values[i]) for i in order.tolist()]
    if len(order) == len(dictionary) and (order == np.arange(len(order))).all():
        return indices, names  # the codes are the dictionary's own
    new_code = np.zeros(len(dictionary), dtype=np.int32)
    new_code[order] = np.arange(len(order), dtype=np.int32)
    return new_code[indices], names


def _number_matrix(table, reader, compact: bool = False) -> np.ndarray:
    """Numeric columns as one rows × columns matrix in row order, filled
    batch by batch by pyarrow; every value must be a finite number. With
    `compact`, int8 when every value is a whole number that fits (codes
    usually are 0/1: an eighth of the memory, and exact), else float64."""
    pa = require("pyarrow", "reading lines")
    for name, data_type in zip(table.column_names, table.schema.types):
        if not (pa.types.is_integer(data_type) or pa.types.is_floating(data_type)
                or pa.types.is_boolean(data_type)):
            raise reader.bad_value(name)
    doubles = pa.schema([(name, pa.float64()) for name in table.column_names])
    small_whole = compact and all(t == pa.int8() for t in table.schema.types) and \
        not any(column.null_count for column in table.columns)
    matrix = np.empty((table.num_rows, table.num_columns), dtype=np.int8 if compact else np.float64)
    row = 0
    for batch in table.to_batches():
        if small_whole:
            matrix[row:row + batch.num_rows] = np.asarray(batch.to_tensor(row_major=True))
            row += batch.num_rows
            continue
        values = np.asarray(batch.cast(doubles).to_tensor(row_major=True, null_to_nan=True))
        finite = np.isfinite(values)
        if not finite.all():
            first = int(np.flatnonzero(~finite.all(axis=1))[0])
            j = int(np.flatnonzero(~finite[first])[0])
            raise reader.bad_value(table.column_names[j], first=row + first,
                                   parsed=float(values[first, j]))
        if matrix.dtype == np.int8 and not np.array_equal(values.astype(np.int8), values):
            matrix = matrix.astype(np.float64)
        matrix[row:row + len(values)] = values
        row += len(values)
    return matrix


def _first_failing(strings, accept) -> int | None:
    """Position of the first value for which `accept` fails on its slice,
    by halving: each level casts half of what the last one did."""
    if accept(strings):
        return None
    begin, end = 0, len(strings)
    while end - begin > 1:
        middle = (begin + end) // 2
        if accept(strings.slice(begin, middle - begin)):
            begin = middle
        else:
            end = middle
    return begin


class _Reader:
    path: Path

    def release(self) -> None:
        """Hands the memory of the tables read back to the system."""
        require("pyarrow", "reading lines").default_memory_pool().release_unused()

    def where(self, row: int) -> str:
        raise NotImplementedError

    def strings(self, name: str):
        raise NotImplementedError

    def bad_value(self, name: str, first: int | None = None, parsed: float = np.nan) -> InputError:
        """The error for the first value of a numeric column that is not a
        finite number (at row `first` when known, `parsed` as read)."""
        if first is not None and not np.isnan(parsed):
            text = str(parsed)  # an infinity
        else:
            strings = self.strings(name)
            if first is None:
                first = _first_failing(strings, _all_finite)
                if first is None:
                    return InputError(f"{self.path}: column {name!r} is not numeric")
            value = strings[first].as_py()
            text = "an empty value" if value in (None, "") else repr(value)
        return InputError(f"{self.path}: column {name!r}, {self.where(first)}: "
                          f"{text} is not a finite number")


def _all_finite(strings) -> bool:
    pa = require("pyarrow", "reading lines")
    pc = require("pyarrow.compute", "reading lines")
    try:
        numbers = pc.cast(strings, pa.float64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return False
    return numbers.null_count == 0 and bool(pc.all(pc.is_finite(numbers)).as_py())


class _CsvReader(_Reader):
    def __init__(self, path: Path):
        self.path = path
        self.csv = require("pyarrow.csv", "reading CSV files")
        self.pa = require("pyarrow", "reading CSV files")

    def column_names(self) -> list[str]:
        try:
            with open(self.path, newline="", encoding="utf-8-sig") as handle:
                return next(csv.reader(handle), [])
        except UnicodeDecodeError:
            raise InputError(f"{self.path}: not a CSV file in UTF-8") from None

    def where(self, row: int) -> str:
        return f"line {row + 2}"

    def _read(self, types: dict):
        try:
            return self.csv.read_csv(self.path, convert_options=self.csv.ConvertOptions(
                include_columns=list(types), column_types=types, null_values=[],
                strings_can_be_null=False, quoted_strings_can_be_null=False))
        except self.pa.ArrowInvalid as error:
            raise InputError(f"{self.path}: {str(error).splitlines()[0]}") from None

    def read(self, keys, numeric):
        dictionary = self.pa.dictionary(self.pa.int32(), self.pa.string())
        types = {name: dictionary for name in keys}
        covariate, *codes = numeric
        try:
            # Codes are usually 0/1: parsed as int8 they take an eighth of the memory.
            return self._read({**types, covariate: self.pa.float64(),
                               **{name: self.pa.int8() for name in codes}})
        except InputError:
            pass
        try:
            return self._read({**types, **{name: self.pa.float64() for name in numeric}})
        except InputError as error:
            # Pin the failure on the first line holding a value that is not a number.
            failures = [(_first_failing(self.strings(name), _all_finite), name) for name in numeric]
            found = [(row, name) for row, name in failures if row is not None]
            if found:
                row, name = min(found)
                raise self.bad_value(name, first=row) from None
            raise error

    def strings(self, name: str):
        return self._read({name: self.pa.string()}).column(name).combine_chunks()


class _ParquetReader(_Reader):
    def __init__(self, path: Path):
        self.path = path
        self.parquet = require("pyarrow.parquet", "reading Parquet files")
        self.pa = require("pyarrow", "reading Parquet files")

    def column_names(self) -> list[str]:
        try:
            return list(self.parquet.read_schema(self.path).names)
        except (self.pa.ArrowInvalid, OSError) as error:
            raise InputError(f"{self.path}: not a Parquet file ({error})") from None

    def where(self, row: int) -> str:
        return f"row {row + 1}"

    def read(self, keys, numeric):
        return self.parquet.read_table(self.path, columns=[*keys, *numeric])

    def strings(self, name: str):
        column = self.parquet.read_table(self.path, columns=[name]).column(name)
        return column.cast(self.pa.string()).combine_chunks()
