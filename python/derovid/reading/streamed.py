"""Coded lines read in record batches and never held whole.

When each conversation's lines are contiguous in the input (transcripts
appended conversation by conversation, across files too), a corpus needs in
memory only what grows with its units and conversations: the lines are read
in batches, each batch checked and then dropped. A first pass, made when the
corpus is read, checks every value and learns the names and counts the stages
ask for (units and groups in the sorted order of their names, conversations
in the order they first appear, each unit's group, lines and covariate mean,
where each conversation starts); every later pass reads the batches again and
hands them on as pieces of whole conversations, the units numbered as the
whole corpus numbers them. A conversation whose lines come back after another
conversation began (interleaved input) is found in the first pass and raises
`Interleaved`: such input is read whole (`Lines`).
"""
from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Iterator, Sequence

import numpy as np

from ..base.errors import InputError
from ..base.runner import LOCAL, Runner, Unkept
from .lines import (Lines, Pieces, _Reader, _TableReader, _arrow_table, _key_codes, _module_frame,
                    _number_matrix, _open, batch_ranges,
                    column_spec, is_frame, resolve_columns, table_part)
from .nesting import constant_within

# Rows per record batch read from a source. pyarrow's CSV reader holds
# about forty blocks' worth of buffers while it streams (measured: 26 MB for
# blocks of 16,384 rows of the sample's format, 100 MB for 65,536), so the
# blocks stay small; fewer rows per batch cost more Python per line.
STREAM_ROWS = 1 << 15


class Interleaved(Exception):
    """A conversation's lines are not contiguous in the input."""


class _Sources:
    """The sources of one corpus (files in order, or one data frame), each
    opened afresh for every pass."""

    def __init__(self, source: Any, files: Sequence[str] | None):
        self.source, self.files = source, files

    def open(self) -> Iterator[tuple[_Reader, dict[str, Any]]]:
        if self.files is None:
            yield _open(self.source, True)
            return
        for name in self.files:
            yield _open(Path(name), False)


def streamable(source: Any, files: Sequence[str] | None) -> bool:
    """Whether the source can be read more than once in batches: local
    files, or a data frame that is not a one-time Arrow stream."""
    if files is not None:
        return all("://" not in name for name in files)
    # An object that only offers an Arrow stream may be read once: it is
    # not opened here.
    return is_frame(source) and (_module_frame(source, "pandas") or _module_frame(source, "polars")
                                 or _arrow_table(source) is not None)


def read_streamed(source: Any, files: Sequence[str] | None = None, rows: int | None = None,
                  conversation: str | Sequence[str] = "conversation", unit: str | Sequence[str] = "speaker",
                  group: str | None = "group", covariate: str | None = None,
                  codes: Sequence[str] | str | None = None) -> StreamedLines:
    """The lines of `files` (in this order, joined by name as `read_files`
    joins them) or of a data frame `source`, read in batches of `rows` rows
    by a first pass that checks them (see the module's description).
    Raises `Interleaved` when a conversation's lines are not contiguous."""
    rows = STREAM_ROWS if rows is None else rows
    columns = column_spec(conversation, unit, group, covariate, codes)
    survey = _Survey(columns)
    sources = _Sources(source, files)
    record: dict[str, Any] = {}
    for reader, source_record in sources.open():
        code_names = resolve_columns(reader, columns)
        if survey.code_names is None:
            survey.code_names, record = code_names, source_record
        elif code_names != survey.code_names:
            raise InputError("the parts do not have the same code columns")
        rows_before = survey.n_lines
        for offset, table in _offsets(reader.batches(columns.keys, [*columns.covariates, *code_names], rows)):
            survey.add(table, _TableReader(reader, table, offset))
        if survey.n_lines == rows_before:
            raise InputError(f"{reader.path}: no lines")
    record = columns.record(record, survey.code_names)
    if files is not None and len(files) > 1:
        formats = sorted({"parquet" if Path(name).suffix.lower() in {".parquet", ".pq"} else "csv"
                          for name in files})
        record = {"files": list(files), "format": "+".join(formats), **{
            key: value for key, value in record.items() if key not in ("file", "format")}}
    return survey.lines(sources, columns, rows, record)


def _offsets(tables: Iterator[Any]) -> Iterator[tuple[int, Any]]:
    """Each table with the row of the source it begins at."""
    offset = 0
    for table in tables:
        yield offset, table
        offset += table.num_rows


class _Survey:
    """What the first pass learns, batch by batch: units and groups by
    name (numbered as they first appear until the end), each unit's lines,
    covariate sum, group and conversation, each conversation's length and
    each group's conversations."""

    def __init__(self, columns):
        self.columns = columns
        self.code_names: list[str] | None = None
        self.n_lines = 0
        self.units: dict[str, int] = {}
        self.groups: dict[str, int] = {}
        self.unit_lines = np.zeros(0, dtype=np.int64)
        self.covariate_sums = np.zeros(0)
        self.unit_group = np.zeros(0, dtype=np.int64)
        self.unit_conversation = np.zeros(0, dtype=np.int64)
        self.unit_conversations = np.zeros(0, dtype=np.int64)
        self.unit_last_conversation = np.zeros(0, dtype=np.int64)
        self.nested = True
        self.seen: set[str] = set()
        self.last_conversation: str | None = None
        self.last_groups: set[int] = set()
        self.continued = False
        self.lengths: list[np.ndarray] = []
        self.n_conversations = 0
        self.group_conversations = np.zeros(0, dtype=np.int64)

    def _grow(self) -> None:
        more = len(self.units) - len(self.unit_lines)
        if more > 0:
            self.unit_lines = np.concatenate([self.unit_lines, np.zeros(more, dtype=np.int64)])
            self.covariate_sums = np.concatenate([self.covariate_sums, np.zeros(more)])
            self.unit_group = np.concatenate([self.unit_group, np.full(more, -1, dtype=np.int64)])
            self.unit_conversation = np.concatenate([self.unit_conversation, np.full(more, -1, dtype=np.int64)])
            self.unit_conversations = np.concatenate([self.unit_conversations, np.zeros(more, dtype=np.int64)])
            self.unit_last_conversation = np.concatenate([self.unit_last_conversation,
                                                          np.full(more, -1, dtype=np.int64)])
        more = len(self.groups) - len(self.group_conversations)
        if more > 0:
            self.group_conversations = np.concatenate([self.group_conversations, np.zeros(more, dtype=np.int64)])

    def add(self, table, reader: _TableReader) -> None:
        if table.num_rows == 0:
            return
        part = table_part(table, reader, self.columns, sort_units=False)
        _number_matrix(table.select(self.code_names), reader, compact=True)
        conversation = self._conversations(part)
        unit = np.fromiter((self.units.setdefault(name, len(self.units)) for name in part.unit_names),
                           dtype=np.int64, count=len(part.unit_names))
        group = np.fromiter((self.groups.setdefault(name, len(self.groups)) for name in part.group_names),
                            dtype=np.int64, count=len(part.group_names))
        self._grow()
        line_unit = unit[part.unit]
        self.unit_lines += np.bincount(line_unit, minlength=len(self.unit_lines))
        if part.covariate is not None:
            # Added line by line in input order, as one bincount over the
            # whole input adds them: the same sums to the last bit.
            np.add.at(self.covariate_sums, line_unit, part.covariate)
        self.n_lines += table.num_rows
        if self.columns.group is not None:
            self._check_groups(unit, group[part.unit_group], part)
        self._nest_units(unit, part.unit, conversation)
        self._count_unit_conversations(line_unit, conversation)
        if self.columns.group is not None:
            self._count_group_conversations(conversation, group[part.unit_group][part.unit])

    def _conversations(self, part) -> np.ndarray:
        """Each line's conversation number; a conversation continued from
        the last batch keeps its number. Raises `Interleaved`."""
        code, names = part.conversation, part.conversation_names
        changes = np.flatnonzero(code[1:] != code[:-1]) + 1
        if len(changes) + 1 != len(names):
            # Conversations are numbered as they first appear: a run whose
            # number is not a new one is a conversation that came back.
            runs = code[np.concatenate([[0], changes])]
            back = int(np.flatnonzero(runs[1:] <= np.maximum.accumulate(runs)[:-1])[0]) + 1
            raise Interleaved(f"the lines of conversation {names[runs[back]]!r} come back after another "
                              "conversation began")
        lengths = np.diff(np.concatenate([[0], changes, [len(code)]]))
        continued = names[0] == self.last_conversation
        self.continued = continued
        for name in names[1:] if continued else names:
            if name in self.seen:
                raise Interleaved(f"the lines of conversation {name!r} come back after another "
                                  "conversation began")
            self.seen.add(name)
        first = self.n_conversations - 1 if continued else self.n_conversations
        if continued:
            self.lengths[-1][-1] += lengths[0]
            lengths = lengths[1:]
        if len(lengths):
            self.lengths.append(lengths)
        self.n_conversations += len(lengths)
        self.last_conversation = names[-1]
        return first + code

    def _check_groups(self, unit: np.ndarray, group: np.ndarray, part) -> None:
        known = self.unit_group[unit]
        elsewhere = np.flatnonzero((known >= 0) & (known != group))
        if len(elsewhere):
            k = elsewhere[0]
            names = list(self.groups)
            raise InputError(f"unit {part.unit_names[k]!r} has lines in two groups: "
                             f"{names[known[k]]!r} and {names[group[k]]!r}")
        self.unit_group[unit] = group

    def _nest_units(self, unit: np.ndarray, line_unit: np.ndarray, line_conversation: np.ndarray) -> None:
        if not self.nested:
            return
        shared = constant_within(line_unit, line_conversation)
        known = self.unit_conversation[unit] if shared is not None else None
        if shared is None or np.any((known >= 0) & (known != shared)):
            self.nested = False
            return
        self.unit_conversation[unit] = shared

    def _count_unit_conversations(self, line_unit: np.ndarray, line_conversation: np.ndarray) -> None:
        """Counts each unit once per conversation it speaks in. Conversations
        are contiguous, so a unit's conversations come in increasing order and
        only the one continued from the last batch can have been counted."""
        span = int(line_conversation.max()) + 1
        pairs = np.unique(line_unit.astype(np.int64) * span + line_conversation)
        unit, conversation = pairs // span, pairs % span
        first = np.concatenate([[True], unit[1:] != unit[:-1]])
        last = np.concatenate([unit[1:] != unit[:-1], [True]])
        counted = first & (conversation == self.unit_last_conversation[unit])
        np.add.at(self.unit_conversations, unit, 1)
        np.subtract.at(self.unit_conversations, unit[counted], 1)
        self.unit_last_conversation[unit[last]] = conversation[last]

    def _count_group_conversations(self, line_conversation: np.ndarray, line_group: np.ndarray) -> None:
        """Counts each group once per conversation it speaks in, a
        conversation split across batches once."""
        pairs = np.unique(line_conversation * len(self.groups) + line_group)
        conversation, group = pairs // len(self.groups), pairs % len(self.groups)
        first, last = int(line_conversation[0]), self.n_conversations - 1
        counted = self.last_groups if self.continued else set()
        repeated = (conversation == first) & np.isin(group, list(counted))
        np.add.at(self.group_conversations, group[~repeated], 1)
        groups_of_last = set(group[conversation == last].tolist())
        self.last_groups = (counted | groups_of_last) if first == last else groups_of_last

    def lines(self, sources: _Sources, columns, rows: int, record: dict[str, Any]) -> StreamedLines:
        names = list(self.units)
        order = sorted(range(len(names)), key=names.__getitem__)
        group_names = sorted(self.groups)
        group_rank = np.zeros(len(self.groups) + 1, dtype=np.int64)
        group_rank[[self.groups[name] for name in group_names]] = np.arange(len(group_names))
        group_rank[-1] = -1  # no group
        unit_lines = self.unit_lines[order]
        unit_covariate = self.covariate_sums[order] / unit_lines if columns.covariate is not None else None
        starts = np.concatenate([[0], np.cumsum(np.concatenate(self.lengths))]).astype(np.int64)
        group_conversations = np.zeros(len(group_names), dtype=np.int64)
        group_conversations[group_rank[:-1]] = self.group_conversations
        return StreamedLines(
            sources=sources, columns=columns, rows=rows, code_names=list(self.code_names),
            unit_names=[names[i] for i in order], unit_group=group_rank[self.unit_group[order]],
            group_names=group_names, unit_lines=unit_lines, unit_covariate=unit_covariate,
            conversation_starts=starts, group_conversations=group_conversations,
            unit_conversation=self.unit_conversation[order] if self.nested else None,
            unit_conversations=self.unit_conversations[order], source=record)


class StreamedLines:
    """Coded lines read afresh in batches at each pass, with what the stages
    ask of a corpus (as `Lines` answers it) learned by the first pass:
    `code_names`, `unit_names`, `unit_group`, `group_names`, `unit_lines`,
    `unit_covariate`, `unit_conversation`, `n_lines`, `n_conversations`,
    `conversation_starts` and `source`. `derovid.fit` takes it in place of
    `Lines`; `passes` counts the passes over the input."""

    def __init__(self, sources: _Sources, columns, rows: int, code_names: list[str], unit_names: list[str],
                 unit_group: np.ndarray, group_names: list[str], unit_lines: np.ndarray,
                 unit_covariate: np.ndarray | None, conversation_starts: np.ndarray,
                 group_conversations: np.ndarray, unit_conversation: np.ndarray | None,
                 unit_conversations: np.ndarray, source: dict[str, Any]):
        self._sources, self._columns, self._rows = sources, columns, rows
        self.code_names, self.unit_names, self.unit_group = code_names, unit_names, unit_group
        self.group_names, self.unit_lines, self.unit_covariate = group_names, unit_lines, unit_covariate
        self.conversation_starts = conversation_starts
        self.group_conversations = group_conversations
        self.unit_conversation = unit_conversation
        self.unit_conversations = unit_conversations
        self.source = source
        self._unit_number = {name: i for i, name in enumerate(unit_names)}
        self.passes = 1
        self.source["reading"] = "streamed"
        self.source["passes"] = self.passes

    @property
    def runner(self) -> Runner:
        """Where the lines are read: in this process."""
        return LOCAL

    @property
    def n_lines(self) -> int:
        return int(self.conversation_starts[-1])

    @property
    def n_conversations(self) -> int:
        return len(self.conversation_starts) - 1

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
        return per_model_group(self.group_conversations, model_group_of, n_groups)

    def pieces(self, batch_lines: int) -> Pieces:
        """The lines in batches of conversations of about `batch_lines`
        lines, as `Lines.pieces` cuts them; each is read when its task runs,
        in order, and is not kept."""
        batches = batch_ranges(self.conversation_starts, batch_lines)
        stream = self._pieces([int(self.conversation_starts[stop]) for _, stop in batches], batches)
        return Pieces(handles=[Unkept(_next, (stream, k), {}) for k in range(len(batches))],
                      unit_index=[None] * len(batches),
                      conversations=[stop - first for first, stop in batches])

    def _pieces(self, ends: list[int], batches: list[tuple[int, int]]) -> Iterator[Lines]:
        """The pieces ending at the lines `ends`, from a new pass."""
        self.passes += 1
        self.source["passes"] = self.passes
        held_codes: list[np.ndarray] = []
        held_units: list[np.ndarray] = []
        held, line, k = 0, 0, 0
        for codes, unit in self._batches():
            held_codes.append(codes)
            held_units.append(unit)
            held += len(unit)
            while k < len(ends) and line + held >= ends[k]:
                all_codes, all_units = np.concatenate(held_codes), np.concatenate(held_units)
                size = ends[k] - line
                yield self._piece(all_codes[:size], all_units[:size], *batches[k])
                held_codes, held_units = [all_codes[size:]], [all_units[size:]]
                held -= size
                line = ends[k]
                k += 1
        if k < len(ends) or held:
            raise InputError(f"the input changed while it was read: {line + held} lines, "
                             f"not {ends[-1]} as in its first reading")

    def _piece(self, codes: np.ndarray, unit: np.ndarray, first: int, stop: int) -> Lines:
        starts = self.conversation_starts[first:stop + 1]
        return Lines(codes=codes, code_names=self.code_names, conversation_starts=starts - starts[0],
                     unit=unit, unit_names=self.unit_names, unit_group=self.unit_group,
                     group_names=self.group_names, unit_lines=self.unit_lines,
                     unit_covariate=self.unit_covariate, source=self.source)

    def _batches(self) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        """Each batch's codes and units (numbered as the corpus numbers them)."""
        columns = self._columns
        for reader, _ in self._sources.open():
            for offset, table in _offsets(reader.batches(columns.unit, self.code_names, self._rows)):
                if table.num_rows == 0:
                    continue
                table_reader = _TableReader(reader, table, offset)
                code, names = _key_codes(table, columns.unit, table_reader, "unit", sort=False)
                number = np.fromiter((self._unit_number[name] for name in names), dtype=np.int64,
                                     count=len(names))
                yield _number_matrix(table.select(self.code_names), table_reader, compact=True), number[code]


def _next(item: tuple[Iterator[Lines], int]) -> Lines:
    stream, _ = item
    return next(stream)


def per_model_group(group_conversations: np.ndarray, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
    """Per model group, the conversations its data group speaks in
    (`model_group_of` maps the data's groups to the model's, −1 for a group
    left out)."""
    counts = np.zeros(n_groups, dtype=np.int64)
    chosen = model_group_of >= 0
    np.add.at(counts, model_group_of[chosen], group_conversations[chosen])
    return counts
