"""Reading coded lines of talk from CSV, Parquet or a data frame, columnar.

Only the named columns are read. Conversation, unit and group become integer
codes (pyarrow dictionary encoding), never per-row Python objects; a key of
several columns is numbered by the distinct combinations of their codes. The
lines are grouped by conversation with a stable sort, so each conversation
keeps its file order. Every check of the input happens here, before any output
is written, and fails with an InputError naming the column and the line (the
row of a data frame).
"""
from __future__ import annotations

import csv
import os
import sys
from collections import Counter
from contextlib import contextmanager
from dataclasses import dataclass, field, replace
from functools import cached_property
from importlib import resources
from pathlib import Path
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from ..base.describe import Described, Facts
from ..base.errors import InputError, check_file, require
from ..base.runner import LOCAL, Runner
from .arranged import CodeProfile, order_values, order_within_conversations, unit_clusters_of
from .corpus import corpus_facts, per_model_group, unit_in_two_groups
from .nesting import constant_within
from .types import EXACT_INTEGER_LIMIT, check_key_type, first_inexact_integer, inexact_integer, is_text_type, refuse_number_type
from .ranges import parallel_batches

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
ALL_CODES = "all"
NAME_JOINER = " / "
# pandas dtype kinds (NumPy's and the nullable extension types' alike) of
# booleans, integers and floats.
PANDAS_NUMBER_KINDS = set("biuf")
# pyarrow's CSV parser says this when a row does not fit in one block; the
# block then grows fourfold, up to the file (a block size is an int32).
STRADDLING = "straddles two block boundaries"
BLOCK_GROWTH = 4
MAX_BLOCK_SIZE = (1 << 31) - 1
# Codes of a key's columns combine by mixed radix below this bound (int64).
COMBINED_CODE_LIMIT = 1 << 62
# The bytes of a CSV file's beginning that tell the mean length of its rows.
SAMPLED_BYTES = 1 << 16


def sample_path() -> Path:
    """The bundled sample: 24 conversations of four speakers in two conditions."""
    return Path(str(resources.files("derovid") / "data" / "sample_lines.csv"))


@dataclass(repr=False)
class Lines(Described):
    """Coded lines grouped by conversation; within a conversation, in file order.

    Per line: `codes` (n_lines × n_codes; int8 when every value is a small
    whole number, else float64, the values exactly as read) and `unit`
    (index into `unit_names`). Conversation c holds the lines
    `conversation_starts[c]` up to `conversation_starts[c + 1]`. Units and
    groups are numbered in the sorted order of their names; per unit,
    `unit_group` gives its group (−1 for all when there are no groups:
    `group_names` is empty), `unit_lines` its number of lines and
    `unit_covariate` the mean of the covariate over its lines (None without
    a covariate). `conversation_names[c]` names conversation c.
    """
    codes: np.ndarray
    code_names: list[str]
    conversation_starts: np.ndarray
    unit: np.ndarray
    unit_names: list[str]
    unit_group: np.ndarray
    group_names: list[str]
    unit_lines: np.ndarray
    unit_covariate: np.ndarray | None
    source: dict[str, Any] = field(default_factory=dict)
    conversation_names: list[str] = field(default_factory=list)
    unit_cluster: np.ndarray | None = None
    """Per unit, its cluster (index into `cluster_names`) when cluster
    columns were named, else None."""
    cluster_names: list[str] = field(default_factory=list)
    line_order: np.ndarray | None = None
    """Per line, the order column's value (None without one): each
    conversation's lines are sorted by it."""
    unordered_conversations: list[str] = field(default_factory=list)
    """The conversations whose lines were not in the order column's order."""

    @property
    def n_lines(self) -> int:
        return int(self.codes.shape[0])

    @cached_property
    def code_profile(self) -> CodeProfile:
        """Per code column, its lines and whether it is binary (see `CodeProfile`)."""
        return CodeProfile.of(self.codes)

    @property
    def n_conversations(self) -> int:
        return len(self.conversation_starts) - 1

    def _facts(self) -> Facts:
        return corpus_facts(self)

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
        return batch_ranges(self.conversation_starts, batch_lines)

    def slice(self, first: int, stop: int) -> Lines:
        """Conversations first … stop − 1 as lines of their own (views), the
        units keeping their numbers."""
        begin, end = int(self.conversation_starts[first]), int(self.conversation_starts[stop])
        return replace(self, codes=self.codes[begin:end], unit=self.unit[begin:end],
                       line_order=None if self.line_order is None else self.line_order[begin:end],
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

    @cached_property
    def unit_conversations(self) -> np.ndarray:
        """Per unit, the number of conversations it speaks in."""
        if self.unit_conversation is not None:
            return np.ones(len(self.unit_names), dtype=np.int64)
        pairs = np.unique(self.unit.astype(np.int64) * self.n_conversations + self.line_conversation())
        return np.bincount(pairs // self.n_conversations, minlength=len(self.unit_names))

    @cached_property
    def unit_conversation_pairs(self) -> tuple[np.ndarray, np.ndarray]:
        """The distinct (unit, conversation) pairs of the lines, as two
        arrays sorted by unit then conversation: what the blocks of units
        and the conversations they share are found from."""
        return split_pairs(np.unique(self.unit.astype(np.int64) * self.n_conversations + self.line_conversation()),
                           self.n_conversations)

    @cached_property
    def group_conversations(self) -> np.ndarray:
        """Per group, the number of conversations it speaks in."""
        n_groups = len(self.group_names)
        if self.unit_conversation is not None:
            # Each unit speaks in one conversation: count them unit by unit.
            keep = self.unit_group >= 0
            pairs = np.unique(self.unit_conversation[keep] * n_groups + self.unit_group[keep])
            return np.bincount(pairs % max(n_groups, 1), minlength=n_groups)
        line_group = self.unit_group[self.unit]
        if n_groups <= GROUP_BITS:
            bits = np.where(line_group >= 0, np.left_shift(1, np.maximum(line_group, 0), dtype=np.int64), 0)
            present = np.bitwise_or.reduceat(bits, self.conversation_starts[:-1]) if self.n_lines else bits[:0]
            return np.array([np.count_nonzero(present & (1 << g)) for g in range(n_groups)], dtype=np.int64)
        keep = line_group >= 0
        pairs = np.unique(self.line_conversation()[keep] * n_groups + line_group[keep])
        return np.bincount(pairs % n_groups, minlength=n_groups)

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
        """Per model group (`model_group_of` maps the data's groups to them,
        −1 for a group left out), the number of conversations it speaks in."""
        return per_model_group(self.group_conversations, model_group_of, n_groups)


def split_pairs(keys: np.ndarray, span: int) -> tuple[np.ndarray, np.ndarray]:
    """Pairs coded as first × span + second, split into their two arrays."""
    keys = np.asarray(keys, dtype=np.int64)
    return keys // max(span, 1), keys % max(span, 1)


def batch_ranges(conversation_starts: np.ndarray, batch_lines: int) -> list[tuple[int, int]]:
    """Ranges (first, stop) of consecutive conversations of about
    `batch_lines` lines each, given where each conversation starts (and the
    end); a longer conversation is a batch of its own."""
    if batch_lines < 1:
        raise InputError(f"batch_lines must be at least 1, not {batch_lines}")
    batch_of = conversation_starts[:-1] // batch_lines
    edges = np.concatenate([[0], np.flatnonzero(np.diff(batch_of)) + 1, [len(conversation_starts) - 1]])
    return list(zip(edges[:-1].tolist(), edges[1:].tolist()))


@dataclass
class Pieces:
    """A corpus in pieces that tasks take one at a time: per piece its
    handle (lines here, or a partition held by a worker), the map from its
    unit numbers to the corpus's (None: the same numbers) and its number of
    conversations."""
    handles: list[Any]
    unit_index: list[np.ndarray | None]
    conversations: list[int]


def read_one(source: Any, conversation: str | Sequence[str] = "conversation",
             unit: str | Sequence[str] = "speaker", group: str | None = "group",
             covariate: str | None = None, codes: Sequence[str] | str | None = None,
             order: str | None = None, cluster: str | Sequence[str] | None = None) -> Lines:
    """Reads coded lines from one CSV or Parquet file (by its suffix:
    .parquet or .pq) or from a data frame: pandas, polars, a pyarrow Table
    or RecordBatch, or any object with the Arrow stream interface
    (`__arrow_c_stream__`).

    `conversation` and `unit` are each a column or a list of columns: a
    conversation or a unit is a distinct combination of their values, named
    by the values joined with " / ". `group` None makes one population (no
    groups: `group_names` empty, `unit_group` all −1); `covariate` None
    leaves `unit_covariate` None. `codes` lists the code columns, or "all"
    takes every numeric column that is not a key, the group or the
    covariate, in column order; a source needs its codes named. Codes and
    the covariate must be finite numbers; a unit belongs to one group.
    `order` names a column of numbers, dates or times by which each
    conversation's lines are sorted (stable); `cluster` names the column(s)
    whose combinations are the clusters units belong to, one each.
    Errors name the column and the line (CSV, the header being line 1) or
    the row (Parquet and data frames, from 1).
    """
    columns = column_spec(conversation, unit, group, covariate, codes, order, cluster)
    reader, source_record = _open(source, is_frame(source))
    code_names = resolve_columns(reader, columns)
    table = reader.read(columns.keys, columns.covariates, code_names)
    if table.num_rows == 0:
        raise InputError(f"{reader.path}: no lines")

    part = table_part(table, reader, columns, sort_units=True)
    unit_names = part.unit_names
    unit_lines = np.bincount(part.unit, minlength=len(unit_names))
    unit_covariate = None
    if part.covariate is not None:
        unit_covariate = np.bincount(part.unit, weights=part.covariate, minlength=len(unit_names)) / unit_lines
    code_matrix = _number_matrix(table.select(code_names), reader, compact=True)
    unit_cluster: np.ndarray | None = None
    cluster_names: list[str] = []
    if columns.cluster:
        line_cluster, cluster_names = _key_codes(table, columns.cluster, reader, "cluster", sort=True)
        unit_cluster = unit_clusters_of(part.unit, line_cluster, unit_names, cluster_names)
    line_order = None if columns.order is None else order_values(table.column(columns.order), reader, columns.order)
    del table
    reader.release()

    unit_code = part.unit
    unordered: list[str] = []
    if line_order is not None:
        line_sort, unordered_codes = order_within_conversations(part.conversation, line_order)
        unordered = [part.conversation_names[c] for c in unordered_codes.tolist()]
        starts = np.concatenate([[0], np.cumsum(np.bincount(part.conversation))]).astype(np.int64)
        code_matrix, unit_code, line_order = code_matrix[line_sort], unit_code[line_sort], line_order[line_sort]
    else:
        grouping, starts = _group_by_conversation(part.conversation)
        if grouping is not None:
            code_matrix, unit_code = code_matrix[grouping], unit_code[grouping]
    return Lines(codes=code_matrix, code_names=code_names, conversation_starts=starts,
                 unit=unit_code, unit_names=unit_names, unit_group=part.unit_group,
                 group_names=part.group_names, unit_lines=unit_lines, unit_covariate=unit_covariate,
                 source=columns.record(source_record, code_names), conversation_names=part.conversation_names,
                 unit_cluster=unit_cluster, cluster_names=cluster_names, line_order=line_order,
                 unordered_conversations=unordered)


@dataclass
class ColumnSpec:
    """The columns a reading takes, as the caller named them: the keys
    (conversation, unit, group: one column may serve several), the
    covariate, and the codes (a list, or "all")."""
    conversation: list[str]
    unit: list[str]
    group: str | None
    covariate: str | None
    codes: list[str] | str | None
    given: dict[str, Any]
    order: str | None = None
    cluster: list[str] = field(default_factory=list)

    @property
    def keys(self) -> list[str]:
        """The columns read as keys: conversation, unit, group, then the
        cluster and order columns (never codes)."""
        return list(dict.fromkeys([*self.conversation, *self.unit, *([] if self.group is None else [self.group]),
                                   *self.cluster, *([] if self.order is None else [self.order])]))

    @property
    def covariates(self) -> list[str]:
        return [] if self.covariate is None else [self.covariate]

    @property
    def all_codes(self) -> bool:
        return isinstance(self.codes, str)

    @property
    def wanted(self) -> list[str]:
        return [*self.keys, *self.covariates, *([] if self.all_codes or self.codes is None else self.codes)]

    def record(self, source_record: dict[str, Any], code_names: list[str]) -> dict[str, Any]:
        """What the record says of the source and the columns read."""
        source_record.update(columns=source_columns(**self.given), codes=code_names)
        if self.all_codes:
            source_record["codes_chosen"] = ALL_CODES
        return source_record


def column_spec(conversation: str | Sequence[str], unit: str | Sequence[str], group: str | None,
                covariate: str | None, codes: Sequence[str] | str | None, order: str | None = None,
                cluster: str | Sequence[str] | None = None) -> ColumnSpec:
    """The columns as named, checked before any source is opened."""
    conversation_columns = _key_columns(conversation, "conversation")
    unit_columns = _key_columns(unit, "unit")
    group, covariate = _optional_label(group), _optional_label(covariate)
    all_codes = isinstance(codes, str)
    if all_codes and codes != ALL_CODES:
        raise InputError(f"codes are a list of column names or {ALL_CODES!r}, not {codes!r}")
    code_names = [] if all_codes or codes is None else [column_label(name) for name in codes]
    if codes is not None and not all_codes and not code_names:
        raise InputError("no code columns given")
    spec = ColumnSpec(conversation=conversation_columns, unit=unit_columns, group=group, covariate=covariate,
                      codes=ALL_CODES if all_codes else None if codes is None else code_names,
                      given={"conversation": conversation, "unit": unit, "group": group, "covariate": covariate,
                             **({} if order is None else {"order": order}),
                             **({} if cluster is None else {"cluster": cluster})},
                      order=order, cluster=[] if cluster is None else _key_columns(cluster, "cluster"))
    # A column may serve as conversation, unit and group at once (a group per
    # conversation, say), but a number column has one role.
    numeric = [*spec.covariates, *code_names]
    wanted = spec.wanted
    repeated = [name for name in numeric if wanted.count(name) > 1]
    if repeated:
        raise InputError(f"column {repeated[0]!r} is named twice")
    return spec


def resolve_columns(reader: _Reader, columns: ColumnSpec) -> list[str]:
    """Checks the source's columns against those named and gives the code
    columns (with "all", every numeric column that is not a key, the group
    or the covariate, in column order)."""
    found = reader.column_names()
    wanted = columns.wanted
    _check_columns(reader, found, wanted, columns.codes)
    if not columns.all_codes:
        assert isinstance(columns.codes, list)  # _check_columns refuses sources without named codes
        return list(columns.codes)
    code_names = reader.numeric_columns([name for name in found if name not in wanted])
    if not code_names:
        raise InputError(f"{reader.path}: no numeric column to take as codes besides the keys, "
                         f"group and covariate; the columns are: {', '.join(found)}")
    return code_names


@dataclass
class TablePart:
    """The keys of a table of lines, checked: per line its conversation
    (numbered as they first appear) and unit, per unit its group (−1
    without groups), the names, and per line the covariate (None without
    one)."""
    conversation: np.ndarray
    conversation_names: list[str]
    unit: np.ndarray
    unit_names: list[str]
    unit_group: np.ndarray
    group_names: list[str]
    covariate: np.ndarray | None


def table_part(table, reader: _Reader, columns: ColumnSpec, sort_units: bool) -> TablePart:
    """The checked keys and covariate of a table (see `TablePart`). Units
    are numbered in the sorted order of their
    names with `sort_units`, else as they first appear."""
    conversation_code, conversation_names = _key_codes(table, columns.conversation, reader, "conversation",
                                                       sort=False)
    unit_code, unit_names = _key_codes(table, columns.unit, reader, "unit", sort=sort_units)
    if columns.group is None:
        group_names: list[str] = []
        unit_group = np.full(len(unit_names), -1, dtype=np.int64)
    else:
        group_code, group_names = _categories(table.column(columns.group), reader, columns.group, sort=True,
                                              role="group")
        unit_group = _group_of_each_unit(unit_code, group_code, unit_names, group_names)
        del group_code
    covariate = None
    if columns.covariate is not None:
        covariate = _number_matrix(table.select([columns.covariate]), reader)[:, 0]
    return TablePart(conversation=conversation_code, conversation_names=conversation_names, unit=unit_code,
                     unit_names=unit_names, unit_group=unit_group, group_names=group_names, covariate=covariate)


def source_columns(conversation: str | Sequence[str], unit: str | Sequence[str], group: str | None,
                   covariate: str | None, order: str | None = None,
                   cluster: str | Sequence[str] | None = None) -> dict[str, Any]:
    """The key, group and covariate columns as the record lists them: a
    name, a list where a key has several columns, None where absent (the
    order and cluster columns only when named)."""
    def one_or_list(columns):
        if isinstance(columns, (str, int, np.integer)):
            return column_label(columns)
        return column_label(columns[0]) if len(columns) == 1 else [column_label(c) for c in columns]
    named = {"conversation": one_or_list(conversation), "unit": one_or_list(unit), "group": _optional_label(group),
             "covariate": _optional_label(covariate)}
    if order is not None:
        named["order"] = column_label(order)
    if cluster is not None:
        named["cluster"] = one_or_list(cluster)
    return named


def column_label(label: Any) -> str:
    """A column as named: text, or an integer label (a data frame's), which
    the reader names as text."""
    if isinstance(label, str):
        return label
    if isinstance(label, (int, np.integer)) and not isinstance(label, (bool, np.bool_)):
        return str(label)
    raise InputError(f"a column is named by text or a whole number, not {label!r}")


def _optional_label(label: Any) -> str | None:
    return None if label is None else column_label(label)


def _key_columns(columns: str | Sequence[str], role: str) -> list[str]:
    if isinstance(columns, (str, int, np.integer)):
        names = [column_label(columns)]
    elif isinstance(columns, Sequence) or isinstance(columns, (set, frozenset)):
        names = [column_label(name) for name in columns]
    else:
        raise InputError(f"the {role} is named by a column or a list of columns, not {columns!r}")
    if not names:
        raise InputError(f"no {role} column given")
    repeated = [name for name in names if names.count(name) > 1]
    if repeated:
        raise InputError(f"column {repeated[0]!r} is named twice")
    return names


def _open(source: Any, frame: bool) -> tuple[_Reader, dict[str, Any]]:
    """The reader of a data frame or a file, and what the record says of it."""
    if frame:
        reader = _FrameReader(source)
        return reader, {"data_frame": reader.kind, "format": "data frame"}
    path = Path(source)
    check_file(path)
    parquet = path.suffix.lower() in PARQUET_SUFFIXES
    return (_ParquetReader(path) if parquet else _CsvReader(path),
            {"file": str(path), "format": "parquet" if parquet else "csv"})


def _check_columns(reader: _Reader, found: list[str], wanted: list[str],
                   codes: Sequence[str] | str | None) -> None:
    """The columns `found` hold each of those `wanted` once, and the codes
    are named. A name repeated among the columns is an error when it is read
    (with codes None or "all", any column may be)."""
    listed = ", ".join(found)
    if not found:
        raise InputError(f"{reader.path}: {reader.nothing}")
    counts = Counter(found)
    repeated = [name for name in found if counts[name] > 1 and (codes is None or isinstance(codes, str)
                                                               or name in wanted)]
    if repeated:
        times = "twice" if counts[repeated[0]] == 2 else f"{counts[repeated[0]]} times"
        raise InputError(f"{reader.path}: column {repeated[0]!r} appears {times} {reader.among}")
    if codes is None:
        raise InputError(f"{reader.path}: the code columns are not named: give codes=[...] (--codes A,B,C), "
                         f"or codes={ALL_CODES!r} (--codes {ALL_CODES}) for every numeric column; "
                         f"the columns are: {listed}")
    missing = [name for name in dict.fromkeys(wanted) if name not in counts]
    if len(missing) == 1:
        raise InputError(f"{reader.path}: no column {missing[0]!r}; the columns are: {listed}")
    if missing:
        raise InputError(f"{reader.path}: no columns {', '.join(map(repr, missing))}; the columns are: {listed}")


def is_frame(source: Any) -> bool:
    """Whether `source` is a data frame rather than file names."""
    if isinstance(source, (str, Path)):
        return False
    return (hasattr(source, "__arrow_c_stream__") or _module_frame(source, "pandas")
            or _module_frame(source, "polars") or _arrow_table(source) is not None)


def names_files(source: Any) -> bool:
    """Whether `source` is a file's name or path, or a list of them."""
    if isinstance(source, (list, tuple)):
        return all(isinstance(item, (str, os.PathLike)) for item in source)
    return isinstance(source, (str, os.PathLike))


def _module_frame(source: Any, module: str) -> bool:
    """Whether `source` is a DataFrame of that library (which, if so, the
    caller has imported already)."""
    library = sys.modules.get(module)
    return library is not None and isinstance(source, library.DataFrame)


def _arrow_table(source: Any):
    """A pyarrow Table or RecordBatch as a Table (no copy), else None."""
    pa = sys.modules.get("pyarrow")
    if pa is None:
        return None
    if isinstance(source, pa.Table):
        return source
    if isinstance(source, pa.RecordBatch):
        return pa.Table.from_batches([source])
    return None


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
        raise unit_in_two_groups(unit_names[unit_index], group_names[group_code[line]],
                                 group_names[unit_group[unit_index]])
    return unit_group


# pyarrow's own conversions to and from NumPy (to_numpy, pa.array of an
# ndarray) import pandas when it is installed, half a second on every run;
# the reading below goes through buffers and tensors instead.

def _integers(array) -> np.ndarray:
    """A null-free integer pyarrow array as a NumPy array: a view of its
    buffer when int32 or int64, else (dictionary indices of other widths,
    sort indices) converted to int64."""
    pa = require("pyarrow", "reading lines")
    data_type = array.type
    signed = pa.types.is_signed_integer(data_type)
    dtype = np.dtype(f"{'i' if signed else 'u'}{data_type.bit_width // 8}")
    values = np.frombuffer(array.buffers()[1], dtype=dtype, count=len(array),
                           offset=array.offset * dtype.itemsize)
    return values if signed and dtype.itemsize >= 4 else values.astype(np.int64)


def _categories(column, reader, name: str, sort: bool, role: str) -> tuple[np.ndarray, list[str]]:
    """Integer codes of a column's values, 0 … k − 1, and the k values as text
    (sorted as text when asked, else in the dictionary's order). A
    dictionary-encoded column is read by its values: equal values in its
    dictionary are one name, a null there is a row without a value."""
    pa = require("pyarrow", "reading lines")
    pc = require("pyarrow.compute", "reading lines")
    check_key_type(reader.path, name, column.type, role)
    if pa.types.is_dictionary(column.type) and _dictionary_needs_values(column):
        column = column.cast(column.type.value_type)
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
    values = [str(value) for value in dictionary.to_pylist()]
    if not sort:
        order = np.arange(len(dictionary))
    elif pa.types.is_string(dictionary.type) or pa.types.is_large_string(dictionary.type):
        order = _integers(pc.sort_indices(dictionary))
    else:
        # Names are text whatever the column's type (numbers in a Parquet
        # file or a frame, string views from polars): sorted as text, as a
        # CSV file's are and as joining files sorts them.
        order = np.array(sorted(range(len(values)), key=values.__getitem__), dtype=np.int64)
    order = order[used[order]]
    names = [values[i] for i in order.tolist()]
    if len(order) == len(dictionary) and (order == np.arange(len(order))).all():
        return indices, names  # the codes are the dictionary's own
    new_code = np.zeros(len(dictionary), dtype=np.int32)
    new_code[order] = np.arange(len(order), dtype=np.int32)
    return new_code[indices], names


def _dictionary_needs_values(column) -> bool:
    """Whether a dictionary column's dictionaries hold a null or a value twice."""
    for chunk in column.chunks:
        values = chunk.dictionary.to_pylist()
        if None in values or len(set(values)) < len(values):
            return True
    return False


def _key_codes(table, columns: list[str], reader, role: str, sort: bool) -> tuple[np.ndarray, list[str]]:
    """Integer codes of a key of one or several columns and the names of its
    values: a distinct combination of the columns' values, named by them
    joined with NAME_JOINER, numbered in sorted order of the names when
    asked, else in the order the combinations first appear."""
    if len(columns) == 1:
        return _categories(table.column(columns[0]), reader, columns[0], sort=sort, role=role)
    per_column = [_categories(table.column(name), reader, name, sort=False, role=role) for name in columns]
    combined, span = np.zeros(table.num_rows, dtype=np.int64), 1
    for codes, names in per_column:
        if span * len(names) > COMBINED_CODE_LIMIT:
            # Renumbered densely (fewer values than rows), so the product fits.
            combined = _first_appearance_codes(combined).astype(np.int64)
            span = int(combined.max()) + 1
        combined, span = combined * len(names) + codes, span * len(names)
    combination = _first_appearance_codes(combined)
    # Combinations are numbered as they first appear: the running maximum
    # grows by one at each first appearance.
    first_row = np.flatnonzero(np.diff(np.maximum.accumulate(combination), prepend=-1) > 0)
    key_names = [NAME_JOINER.join(names[codes[row]] for codes, names in per_column)
                 for row in first_row.tolist()]
    if len(set(key_names)) < len(key_names):
        seen: dict[str, int] = {}
        for index, name in enumerate(key_names):
            if name in seen:
                values = [tuple(names[codes[first_row[k]]] for codes, names in per_column)
                          for k in (seen[name], index)]
                raise InputError(f"{reader.path}: the {role} columns {', '.join(map(repr, columns))} "
                                 f"give the name {name!r} to two combinations of values: "
                                 f"{values[0]!r} and {values[1]!r}")
            seen[name] = index
    if not sort:
        return combination, key_names
    order = sorted(range(len(key_names)), key=key_names.__getitem__)
    new_code = np.empty(len(order), dtype=np.int32)
    new_code[order] = np.arange(len(order), dtype=np.int32)
    return new_code[combination], [key_names[i] for i in order]


def _first_appearance_codes(values: np.ndarray) -> np.ndarray:
    """Codes 0 … k − 1 of an int64 array's distinct values, numbered in the
    order they first appear (pyarrow's hash encoding: no sort)."""
    pa = require("pyarrow", "reading lines")
    pc = require("pyarrow.compute", "reading lines")
    values = np.ascontiguousarray(values, dtype=np.int64)
    array = pa.Array.from_buffers(pa.int64(), len(values), [None, pa.py_buffer(values)])
    return _integers(pc.dictionary_encode(array).indices)


def _is_number_type(data_type) -> bool:
    pa = require("pyarrow", "reading lines")
    return pa.types.is_integer(data_type) or pa.types.is_floating(data_type) or pa.types.is_boolean(data_type)


def _number_matrix(table, reader, compact: bool = False) -> np.ndarray:
    """Numeric columns as one rows × columns matrix in row order, filled
    batch by batch by pyarrow; every value must be a finite number. With
    `compact`, int8 when every value is a whole number that fits (codes
    usually are 0/1: an eighth of the memory, and exact), else float64."""
    pa = require("pyarrow", "reading lines")
    for name, data_type in zip(table.column_names, table.schema.types):
        if not _is_number_type(data_type):
            if not is_text_type(data_type):
                raise refuse_number_type(reader.path, name, data_type)
            raise reader.bad_value(name)
        row = first_inexact_integer(table.column(name))
        if row is not None:
            raise inexact_integer(reader.path, name, reader.where(row), table.column(name)[row].as_py())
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
        if compact:
            # Text parsed as float64 (a CSV file's codes) has already been
            # rounded: from 2**53 on, a whole number may not be the one written.
            beyond = np.abs(values) >= EXACT_INTEGER_LIMIT
            if beyond.any():
                first = int(np.flatnonzero(beyond.any(axis=1))[0])
                j = int(np.flatnonzero(beyond[first])[0])
                raise InputError(f"{reader.path}: column {table.column_names[j]!r}, {reader.where(row + first)}: "
                                 f"{values[first, j]:.17g} as read is 2**53 or more in size, which a float64 "
                                 f"cannot hold exactly")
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
    path: Path | str
    """The source as messages name it: the file, or "data frame"."""
    nothing = "empty, not even a header"
    among = "among the columns"

    def release(self) -> None:
        """Hands the memory of the tables read back to the system."""
        require("pyarrow", "reading lines").default_memory_pool().release_unused()

    def column_names(self) -> list[str]:
        raise NotImplementedError

    def where(self, row: int) -> str:
        return f"row {row + 1}"

    def numeric_columns(self, names: list[str]) -> list[str]:
        """Those of `names` whose type is a number's, in their order."""
        raise NotImplementedError

    def read(self, keys: list[str], floats: list[str], codes: list[str]):
        """A table of the key columns (as text or categories), of the columns
        read as floats and of the codes."""
        raise NotImplementedError

    def strings(self, name: str):
        raise NotImplementedError

    def batches(self, keys: list[str], floats: list[str], rows: int, codes: Sequence[str] = ()) -> Iterator[Any]:
        """The columns read as `read` reads them, in tables of about `rows`
        rows, in row order: the keys, `floats` as floats and `codes` as
        numbers (small whole numbers or floats: CSV's as int8 until a value
        does not fit, then as floats)."""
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
    among = "in the header"

    def __init__(self, path: Path):
        self.path = path
        self.csv = require("pyarrow.csv", "reading CSV files")
        self.pa = require("pyarrow", "reading CSV files")
        self.block_size: int | None = None  # pyarrow's default until a cell needs more

    def column_names(self) -> list[str]:
        try:
            with open(self.path, newline="", encoding="utf-8-sig") as handle:
                return next(csv.reader(handle), [])
        except UnicodeDecodeError:
            raise InputError(f"{self.path}: not a CSV file in UTF-8") from None
        except csv.Error as error:
            raise InputError(f"{self.path}: {error}") from None

    def where(self, row: int) -> str:
        return f"line {row + 2}"

    def _parse(self, parse: Callable[[Any, Any], Any], types: dict):
        """`parse(read_options, convert_options)` of the columns of `types`
        (a type None is pyarrow's guess).
        pyarrow parses in blocks that must each hold whole rows: a row longer
        than a block (a long cell) is parsed again with blocks grown up to
        the file's size."""
        convert = self.csv.ConvertOptions(include_columns=list(types), null_values=[],
                                          column_types={k: t for k, t in types.items() if t is not None},
                                          strings_can_be_null=False, quoted_strings_can_be_null=False)
        while True:
            options = self.csv.ReadOptions() if self.block_size is None else \
                self.csv.ReadOptions(block_size=self.block_size)
            try:
                return parse(options, convert)
            except self.pa.ArrowInvalid as error:
                whole_file = min(Path(self.path).stat().st_size + 1, MAX_BLOCK_SIZE)
                if STRADDLING not in str(error) or (self.block_size or 0) >= whole_file:
                    raise InputError(f"{self.path}: {str(error).splitlines()[0]}") from None
                self.block_size = min(BLOCK_GROWTH * (self.block_size or options.block_size), whole_file)

    def _read(self, types: dict):
        return self._parse(lambda read, convert: self.csv.read_csv(
            self.path, read_options=read, convert_options=convert), types)

    def _stream(self, types: dict, rows: int | None = None, wider: dict | None = None) -> Iterator[Any]:
        """The columns of `types` in tables of about `rows` rows (pyarrow's
        block size without `rows`). A block that a row straddles grows as in
        `_parse`, the reading going on after the rows already given; so does
        the reading of a block holding a value that does not parse as its
        column's type, with the types `wider` from then on, if given."""
        block_size = self.block_size or (None if rows is None else max(rows * self._bytes_per_row(), 1))
        done = 0
        while True:
            convert = self.csv.ConvertOptions(include_columns=list(types), null_values=[],
                                              column_types={k: t for k, t in types.items() if t is not None},
                                              strings_can_be_null=False, quoted_strings_can_be_null=False)
            read = self.csv.ReadOptions(skip_rows_after_names=done) if block_size is None else \
                self.csv.ReadOptions(block_size=block_size, skip_rows_after_names=done)
            try:
                with self.csv.open_csv(self.path, read_options=read, convert_options=convert) as stream:
                    for batch in stream:
                        done += batch.num_rows
                        yield self.pa.Table.from_batches([batch])
                return
            except self.pa.ArrowInvalid as error:
                if STRADDLING not in str(error) and wider:
                    types, wider = {**types, **wider}, None
                    continue
                whole_file = min(Path(self.path).stat().st_size + 1, MAX_BLOCK_SIZE)
                size = block_size or read.block_size
                if STRADDLING not in str(error) or size >= whole_file:
                    raise InputError(f"{self.path}: {str(error).splitlines()[0]}") from None
                block_size = self.block_size = min(BLOCK_GROWTH * size, whole_file)

    def _bytes_per_row(self) -> int:
        """The mean length of a row in the file's first bytes."""
        with open(self.path, "rb") as handle:
            head = handle.read(SAMPLED_BYTES)
        return max(1, len(head) // max(1, head.count(b"\n")))

    def batches(self, keys, floats, rows, codes=()):
        dictionary = self.pa.dictionary(self.pa.int32(), self.pa.string())
        types = {**{name: dictionary for name in keys}, **{name: self.pa.float64() for name in floats}}
        # Codes are usually 0/1: parsed as int8 while they fit, as in `read`.
        small = {name: self.pa.int8() for name in codes}
        try:
            yield from parallel_batches(self.path, lambda data: self._parse_range(
                data, {**types, **small}, {**types, **{name: self.pa.float64() for name in codes}}),
                rows * self._bytes_per_row())
        except InputError as error:
            # Pin the failure on the first line holding a value that is not a number.
            floats = [*floats, *codes]
            offset = 0
            for table in self._stream({name: self.pa.string() for name in floats}, rows):
                failures = [(_first_failing(table.column(name).combine_chunks(), _all_finite), name)
                            for name in floats]
                found = [(row, name) for row, name in failures if row is not None]
                if found:
                    row, name = min(found)
                    raise _TableReader(self, table, offset).bad_value(name, first=row) from None
                offset += table.num_rows
            raise error

    def _parse_range(self, data: bytes, types: dict, wider: dict):
        """The table of `data` (the header and whole rows), its columns of
        `types`, or of `wider` where a value does not parse as `types` say."""
        read = self.csv.ReadOptions(use_threads=False, block_size=min(len(data) + 1, MAX_BLOCK_SIZE))
        for attempt in (types, wider):
            convert = self.csv.ConvertOptions(include_columns=list(attempt), null_values=[],
                                              column_types=attempt, strings_can_be_null=False,
                                              quoted_strings_can_be_null=False)
            try:
                return self.csv.read_csv(self.pa.BufferReader(data), read_options=read, convert_options=convert)
            except self.pa.ArrowInvalid as error:
                failure = error
        raise InputError(f"{self.path}: {str(failure).splitlines()[0]}")

    def read(self, keys, floats, codes):
        dictionary = self.pa.dictionary(self.pa.int32(), self.pa.string())
        types = {name: dictionary for name in keys}
        numeric = [*floats, *codes]
        try:
            # Codes are usually 0/1: parsed as int8 they take an eighth of the memory.
            return self._read({**types, **{name: self.pa.float64() for name in floats},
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

    def numeric_columns(self, names: list[str]) -> list[str]:
        """Those of `names` whose every value parses as a number. Candidates
        are the columns pyarrow takes for numbers in the file's first block
        (so that text columns are never read whole); each must then parse
        as a number to the end of the file, read block by block."""
        def first_block_types(read, convert):
            with self.csv.open_csv(self.path, read_options=read, convert_options=convert) as stream:
                return stream.schema
        schema = self._parse(first_block_types, {name: None for name in names})
        candidates = [name for name in names
                      if self.pa.types.is_integer(schema.field(name).type)
                      or self.pa.types.is_floating(schema.field(name).type)]
        if not candidates:
            return []
        try:
            for _ in self._stream({name: self.pa.float64() for name in candidates}):
                pass
            return candidates
        except InputError:
            pass
        parsing = set(candidates)
        for strings in self._stream({name: self.pa.string() for name in candidates}):
            parsing = {name for name in parsing if _all_parse(strings.column(name))}
        return [name for name in candidates if name in parsing]

    def strings(self, name: str):
        return self._read({name: self.pa.string()}).column(name).combine_chunks()


@contextmanager
def parquet_errors(path: Any) -> Iterator[None]:
    """The Parquet library's errors while reading `path` (a damaged,
    truncated or mislabelled file) as the one line naming the file."""
    pa = require("pyarrow", "reading Parquet files")
    try:
        yield
    except (pa.ArrowException, OSError) as error:
        reason = " ".join(str(error).split()) or type(error).__name__
        raise InputError(f"{path}: not a readable Parquet file ({reason[:300]})") from None


class _ParquetReader(_Reader):
    def __init__(self, path: Path):
        self.path = path
        self.parquet = require("pyarrow.parquet", "reading Parquet files")
        self.pa = require("pyarrow", "reading Parquet files")

    def column_names(self) -> list[str]:
        return list(self._schema().names)

    def _schema(self):
        with parquet_errors(self.path):
            return self.parquet.read_schema(self.path)

    def numeric_columns(self, names: list[str]) -> list[str]:
        schema = self._schema()
        return [name for name in names if _is_number_type(schema.field(name).type)]

    def read(self, keys, floats, codes):
        with parquet_errors(self.path):
            return self.parquet.read_table(self.path, columns=[*keys, *floats, *codes])

    def batches(self, keys, floats, rows, codes=()):
        with parquet_errors(self.path):
            for batch in self.parquet.ParquetFile(self.path).iter_batches(batch_size=rows,
                                                                          columns=[*keys, *floats, *codes]):
                yield self.pa.Table.from_batches([batch])

    def strings(self, name: str):
        with parquet_errors(self.path):
            column = self.parquet.read_table(self.path, columns=[name]).column(name)
        return column.cast(self.pa.string()).combine_chunks()


class _FrameReader(_Reader):
    """A data frame's columns through pyarrow: only the columns read are
    converted (pandas, by pyarrow's own conversion, column by column) or
    taken (polars and Arrow sources, without a copy)."""
    nothing = "no columns"

    def __init__(self, frame: Any):
        self.path = "data frame"
        self.pa = require("pyarrow", "reading data frames")
        self.frame = frame
        self.kind = f"{type(frame).__module__.split('.')[0]}.{type(frame).__name__}"
        self.pandas = _module_frame(frame, "pandas")
        self.polars = _module_frame(frame, "polars")
        self.stream: Any = None
        self.table = _arrow_table(frame)
        if self.pandas:
            # Labels as text; a column is taken by its place (names read
            # appear once, and pandas allows labels that repeat).
            self.names = [str(label) for label in frame.columns]
            self.positions = {name: index for index, name in enumerate(self.names)}
        elif self.polars:
            self.names = list(frame.columns)
        elif self.table is not None:
            self.names = list(self.table.column_names)
        else:
            self.stream = _stream_reader(self.pa, frame)
            self.names = list(self.stream.schema.names)

    def column_names(self) -> list[str]:
        return self.names

    def numeric_columns(self, names: list[str]) -> list[str]:
        if self.pandas:
            dtypes = self.frame.dtypes
            return [name for name in names if dtypes.iloc[self.positions[name]].kind in PANDAS_NUMBER_KINDS]
        if self.polars:
            schema = _stream_reader(self.pa, self.frame.head(0)).schema
        else:
            schema = self.table.schema if self.table is not None else self.stream.schema
        return [name for name in names if _is_number_type(schema.field(name).type)]

    def read(self, keys, floats, codes):
        names = [*keys, *floats, *codes]
        if self.pandas:
            self.table = self.pa.Table.from_arrays([self._from_pandas(name) for name in names], names=names)
        elif self.table is not None:
            self.table = self.table.select(names)
        else:
            stream = _stream_reader(self.pa, self.frame.select(names)) if self.polars else self.stream
            # Each batch keeps only the columns read as it arrives.
            batches = [batch.select(names) for batch in stream]
            schema = self.pa.schema([stream.schema.field(name) for name in names])
            self.table = self.pa.Table.from_batches(batches, schema=schema)
        return self.table

    def batches(self, keys, floats, rows, codes=()):
        names = [*keys, *floats, *codes]
        if self.pandas:
            for start in range(0, len(self.frame), rows):
                rows_of = self.frame.iloc[start:start + rows]
                yield self.pa.Table.from_arrays([self._from_pandas(name, rows_of) for name in names], names=names)
            return
        if self.polars:
            table = self.pa.Table.from_batches(list(_stream_reader(self.pa, self.frame.select(names))))
        else:
            table = self.table.select(names)
        for batch in table.to_batches(max_chunksize=rows):
            yield self.pa.Table.from_batches([batch])

    def _from_pandas(self, name: str, frame: Any = None):
        series = (self.frame if frame is None else frame).iloc[:, self.positions[name]]
        if series.dtype.kind == "c":
            raise InputError(f"{self.path}: column {name!r} holds values of type {series.dtype}, which the "
                             f"reader does not take")
        try:
            return self.pa.array(series, from_pandas=True)
        except (self.pa.ArrowInvalid, self.pa.ArrowTypeError):
            # Values of mixed types (numbers and text in one object column):
            # as text, so that the checks name the value that is no number.
            return self.pa.array(series.astype("string"), from_pandas=True)

    def strings(self, name: str):
        return self.table.column(name).cast(self.pa.string()).combine_chunks()


class _TableReader(_Reader):
    """A table of rows read from a source, as messages name them: the
    source's path and its line or row numbers (the table beginning at row
    `offset` of the source)."""

    def __init__(self, source: _Reader, table, offset: int):
        self.source, self.table, self.offset = source, table, offset
        self.path = source.path
        self.pa = require("pyarrow", "reading lines")

    def where(self, row: int) -> str:
        return self.source.where(self.offset + row)

    def strings(self, name: str):
        return self.table.column(name).cast(self.pa.string()).combine_chunks()


def _stream_reader(pa, source: Any):
    """A RecordBatchReader over an object's Arrow C stream."""
    if hasattr(pa.RecordBatchReader, "from_stream"):
        return pa.RecordBatchReader.from_stream(source)
    return pa.RecordBatchReader._import_from_c_capsule(source.__arrow_c_stream__())  # pyarrow 14


def _all_parse(strings) -> bool:
    """Whether every value of a text column parses as a number."""
    pa = require("pyarrow", "reading lines")
    try:
        strings.cast(pa.float64())
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError):
        return False
    return True
