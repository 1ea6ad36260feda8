"""Coded lines read in record batches and never held whole.

When each conversation's lines are contiguous in the input (transcripts
appended conversation by conversation, across files too), a corpus needs in
memory only what grows with its units and conversations: the lines are read
in batches, each batch checked and then dropped. Opening the corpus reads
only the sources' columns; the first pass over the lines is made by the
first stage that needs them, and does that stage's work as it goes: it
checks every value, learns the names and counts the stages ask for (units
and groups in the sorted order of their names, conversations in the order
they first appear, each unit's group, lines and covariate mean, where each
conversation starts) and hands the lines on as pieces of whole
conversations, the units numbered as they first appear until the pass ends
(`StreamedLines.first_pass`). A pass may keep its pieces in a temporary
file, compactly (codes of 0 and 1 as bits), so that a second pass reads
them back instead of parsing the input again; later passes number the
units as the whole corpus numbers them. A conversation whose lines come back
after another conversation began (interleaved input) is found in the first
pass and raises `Interleaved`: such input is read whole (`Lines`).
"""
from __future__ import annotations

import queue
import tempfile
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from ..base.arrays import grown
from ..base.describe import Described, Facts, listed
from ..base.errors import InputError
from ..base.runner import LOCAL, Runner, Unkept
from .lines import (PARQUET_SUFFIXES, Lines, Pieces, split_pairs, _Reader, _TableReader, _arrow_table, _key_codes, _module_frame,
                    _number_matrix, _open, batch_ranges,
                    column_spec, is_frame, resolve_columns, table_part)
from .arranged import CodeProfile
from .corpus import NotYetRead, corpus_facts, per_model_group, unit_in_two_groups
from .names import join_names
from .nesting import constant_within

# Rows per record batch read from a source. pyarrow's CSV reader holds
# about forty blocks' worth of buffers while it streams (measured: 26 MB for
# blocks of 16,384 rows of the sample's format, 100 MB for 65,536), so the
# blocks stay small; fewer rows per batch cost more Python per line.
STREAM_ROWS = 1 << 15
# Record batches parsed ahead of the one being worked on, in a thread of
# their own (pyarrow parses without the interpreter lock).
READ_AHEAD = 2
# Per line in a kept piece: its unit's number, and its codes as bits when
# every code is 0 or 1, else as small whole numbers or as float64.
BITS, SMALL, FLOATS = 0, 1, 2
UNIT_DTYPE = np.dtype(np.int32)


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
                  codes: Sequence[str] | str | None = None,
                  whole: Callable[[Interleaved], Lines] | None = None) -> StreamedLines:
    """The lines of `files` (in this order, joined by name as `read_files`
    joins them) or of a data frame `source`, to be read in batches of
    `rows` rows (see the module's description); here only the sources'
    columns are read and checked. `whole(found)` reads the input whole when
    its first pass finds conversations interleaved (without it, the pass
    raises `Interleaved`)."""
    rows = STREAM_ROWS if rows is None else rows
    columns = column_spec(conversation, unit, group, covariate, codes)
    sources = _Sources(source, files)
    code_names: list[str] | None = None
    record: dict[str, Any] = {}
    for reader, source_record in sources.open():
        found = resolve_columns(reader, columns)
        if code_names is None:
            code_names, record = found, source_record
        elif found != code_names:
            raise InputError("the parts do not have the same code columns")
    assert code_names is not None  # the sources open at least one reader or raise
    record = columns.record(record, code_names)
    if files is not None and len(files) > 1:
        formats = sorted({"parquet" if Path(name).suffix.lower() in PARQUET_SUFFIXES else "csv"
                          for name in files})
        record = {"files": list(files), "format": "+".join(formats), **{
            key: value for key, value in record.items() if key not in ("file", "format")}}
    return StreamedLines(sources, columns, rows, code_names, record, whole)


def _offsets(tables: Iterator[Any]) -> Iterator[tuple[int, Any]]:
    """Each table with the row of the source it begins at."""
    offset = 0
    for table in tables:
        yield offset, table
        offset += table.num_rows


def _read_ahead(items: Iterator[Any], depth: int = READ_AHEAD) -> Iterator[Any]:
    """The items of `items`, produced in a thread of their own up to
    `depth` ahead of the one taken; an error there is raised here, in turn.
    Leaving early (an error here, or the consumer closing) stops the thread
    at its next item."""
    handed: queue.Queue = queue.Queue(maxsize=depth)
    stop = threading.Event()
    done = object()

    def produce() -> None:
        try:
            for item in items:
                while not stop.is_set():
                    try:
                        handed.put((item, None), timeout=0.1)
                        break
                    except queue.Full:
                        continue
                if stop.is_set():
                    return
            handed.put((done, None))
        except BaseException as error:  # handed over, raised in the consumer
            handed.put((done, error))

    thread = threading.Thread(target=produce, name="derovid-read-ahead", daemon=True)
    thread.start()
    try:
        while True:
            item, error = handed.get()
            if error is not None:
                raise error
            if item is done:
                return
            yield item
    finally:
        stop.set()
        while thread.is_alive():
            try:
                handed.get(timeout=0.1)
            except queue.Empty:
                pass
        thread.join()


def _distinct(values: np.ndarray) -> np.ndarray:
    """The distinct values, sorted (`np.unique` hashes them first: several
    times slower on a batch's few hundred distinct pairs)."""
    ordered = np.sort(values)
    return ordered[np.concatenate([[True], ordered[1:] != ordered[:-1]])]


class _Survey:
    """What the first pass learns, batch by batch: units and groups by
    name (numbered as they first appear until the end), each unit's lines,
    covariate sum, group and conversation, each conversation's length and
    each group's conversations."""

    def __init__(self, columns, code_names: list[str]):
        self.columns = columns
        self.code_names = code_names
        self.n_lines = 0
        self.units: dict[str, int] = {}
        self.groups: dict[str, int] = {}
        # Per unit, in arrays grown by doubling (units keep appearing in
        # large corpora, batch after batch).
        self.unit_lines = np.zeros(0, dtype=np.int64)
        self.covariate_sums = np.zeros(0)
        self.unit_group = np.zeros(0, dtype=np.int64)
        self.unit_conversation = np.zeros(0, dtype=np.int64)
        self.unit_conversations = np.zeros(0, dtype=np.int64)
        self.unit_last_conversation = np.zeros(0, dtype=np.int64)
        self.nested = True
        # Each batch's distinct (unit, conversation) pairs, units as numbered in the pass.
        self.pairs: list[tuple[np.ndarray, np.ndarray]] = []
        self.code_profile = CodeProfile.of(np.zeros((0, len(code_names))))
        self.seen: set[str] = set()
        self.last_conversation: str | None = None
        self.last_groups: set[int] = set()
        self.continued = False
        self.lengths: list[np.ndarray] = []
        self.n_conversations = 0
        self.group_conversations = np.zeros(0, dtype=np.int64)

    def _grow(self) -> None:
        for name, fill in [("unit_lines", 0), ("covariate_sums", 0), ("unit_group", -1),
                           ("unit_conversation", -1), ("unit_conversations", 0), ("unit_last_conversation", -1)]:
            setattr(self, name, grown(getattr(self, name), len(self.units), fill))
        more = len(self.groups) - len(self.group_conversations)
        if more > 0:
            self.group_conversations = np.concatenate([self.group_conversations, np.zeros(more, dtype=np.int64)])

    def add(self, table, reader: _TableReader) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Checks and learns a table of lines; gives its code rows, and per
        line its unit (numbered as the units first appear) and its
        conversation (numbered likewise, over the whole pass)."""
        part = table_part(table, reader, self.columns, sort_units=False)
        codes = _number_matrix(table.select(self.code_names), reader, compact=True)
        self.code_profile = self.code_profile + CodeProfile.of(codes)
        conversation = self._conversations(part)
        unit = np.fromiter((self.units.setdefault(name, len(self.units)) for name in part.unit_names),
                           dtype=np.int64, count=len(part.unit_names))
        group = np.fromiter((self.groups.setdefault(name, len(self.groups)) for name in part.group_names),
                            dtype=np.int64, count=len(part.group_names))
        self._grow()
        line_unit = unit[part.unit]
        counts = np.bincount(line_unit)
        self.unit_lines[:len(counts)] += counts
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
        return codes, line_unit, conversation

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
            raise unit_in_two_groups(part.unit_names[k], names[known[k]], names[group[k]])
        self.unit_group[unit] = group

    def _nest_units(self, unit: np.ndarray, line_unit: np.ndarray, line_conversation: np.ndarray) -> None:
        if not self.nested:
            return
        shared = constant_within(line_unit, line_conversation)
        if shared is None:
            self.nested = False
            return
        known = self.unit_conversation[unit]
        if np.any((known >= 0) & (known != shared)):
            self.nested = False
            return
        self.unit_conversation[unit] = shared

    def _count_unit_conversations(self, line_unit: np.ndarray, line_conversation: np.ndarray) -> None:
        """Counts each unit once per conversation it speaks in. Conversations
        are contiguous, so a unit's conversations come in increasing order and
        only the one continued from the last batch can have been counted."""
        span = int(line_conversation.max()) + 1
        pairs = _distinct(line_unit.astype(np.int64) * span + line_conversation)
        unit, conversation = pairs // span, pairs % span
        first = np.concatenate([[True], unit[1:] != unit[:-1]])
        last = np.concatenate([unit[1:] != unit[:-1], [True]])
        counted = first & (conversation == self.unit_last_conversation[unit])
        np.add.at(self.unit_conversations, unit, 1)
        np.subtract.at(self.unit_conversations, unit[counted], 1)
        self.unit_last_conversation[unit[last]] = conversation[last]
        self.pairs.append((unit, conversation))

    def _count_group_conversations(self, line_conversation: np.ndarray, line_group: np.ndarray) -> None:
        """Counts each group once per conversation it speaks in, a
        conversation split across batches once."""
        pairs = _distinct(line_conversation * len(self.groups) + line_group)
        conversation, group = pairs // len(self.groups), pairs % len(self.groups)
        first, last = int(line_conversation[0]), self.n_conversations - 1
        counted = self.last_groups if self.continued else set()
        repeated = (conversation == first) & np.isin(group, list(counted))
        np.add.at(self.group_conversations, group[~repeated], 1)
        groups_of_last = set(group[conversation == last].tolist())
        self.last_groups = (counted | groups_of_last) if first == last else groups_of_last

    def corpus(self) -> _Corpus:
        """What the pass learned, units and groups in the sorted order of
        their names."""
        unit_names, (rank,) = join_names([list(self.units)])
        order = np.empty(len(rank), dtype=np.int64)
        order[rank] = np.arange(len(rank))
        group_names, (group_rank,) = join_names([list(self.groups)])
        group_rank = np.append(group_rank, -1)  # no group
        unit_lines = self.unit_lines[order]
        unit_covariate = self.covariate_sums[order] / unit_lines if self.columns.covariate is not None else None
        starts = np.concatenate([[0], np.cumsum(np.concatenate(self.lengths))]).astype(np.int64)
        group_conversations = np.zeros(len(group_names), dtype=np.int64)
        group_conversations[group_rank[:-1]] = self.group_conversations
        return _Corpus(
            unit_names=unit_names, unit_group=group_rank[self.unit_group[order]],
            group_names=group_names, unit_lines=unit_lines, unit_covariate=unit_covariate,
            conversation_starts=starts, group_conversations=group_conversations,
            unit_conversation=self.unit_conversation[order] if self.nested else None,
            unit_conversations=self.unit_conversations[order], unit_rank=rank,
            unit_conversation_pairs=self._joined_pairs(rank, starts), code_profile=self.code_profile)

    def _joined_pairs(self, rank: np.ndarray, starts: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """The distinct (unit, conversation) pairs of the pass, units in the
        corpus's numbering (a conversation split across batches gives its
        pairs twice: they are counted once)."""
        span = max(len(starts) - 1, 1)
        if not self.pairs:
            return split_pairs(np.zeros(0, dtype=np.int64), span)
        unit = np.concatenate([u for u, _ in self.pairs])
        conversation = np.concatenate([c for _, c in self.pairs])
        return split_pairs(np.unique(rank[unit] * span + conversation), span)


@dataclass
class _Corpus:
    """What a first pass learned of a corpus (see `StreamedLines`);
    `unit_rank` maps the units' numbers in that pass (as they first
    appeared) to the corpus's (the sorted order of their names)."""
    unit_names: list[str]
    unit_group: np.ndarray
    group_names: list[str]
    unit_lines: np.ndarray
    unit_covariate: np.ndarray | None
    conversation_starts: np.ndarray
    group_conversations: np.ndarray
    unit_conversation: np.ndarray | None
    unit_conversations: np.ndarray
    unit_rank: np.ndarray
    unit_conversation_pairs: tuple[np.ndarray, np.ndarray]
    code_profile: CodeProfile
    # A streamed reading has no order or cluster columns (those are read whole).
    unit_cluster = None
    cluster_names: tuple[str, ...] = ()
    unordered_conversations: tuple[str, ...] = ()

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
        return per_model_group(self.group_conversations, model_group_of, n_groups)


class _Cutter:
    """Lines in, in input order with their conversation numbers; pieces of
    whole conversations out, cut where `batch_ranges` cuts a corpus's
    conversations (a new piece at each multiple of `batch_lines` lines that
    a conversation starts beyond), each as soon as its last conversation
    has ended."""

    def __init__(self, batch_lines: int):
        if batch_lines < 1:
            raise InputError(f"batch_lines must be at least 1, not {batch_lines}")
        self.batch_lines = batch_lines
        self.codes: list[np.ndarray] = []
        self.units: list[np.ndarray] = []
        self.starts: list[np.ndarray] = []
        self.first_line = 0  # of the lines held
        self.n_held = 0
        self.last_conversation = -1

    def add(self, codes: np.ndarray, unit: np.ndarray,
            conversation: np.ndarray) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        begins = np.flatnonzero(np.diff(conversation, prepend=self.last_conversation) != 0)
        self.starts.append(begins + self.first_line + self.n_held)
        self.codes.append(codes)
        self.units.append(unit)
        self.n_held += len(unit)
        self.last_conversation = int(conversation[-1])
        starts = np.concatenate(self.starts)
        piece_of = starts // self.batch_lines
        # The last conversation may go on in the next batch: the pieces
        # before its own are complete.
        complete = int(np.searchsorted(piece_of, piece_of[-1]))
        if complete:
            yield from self._cut(starts, piece_of, complete)

    def finish(self) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        if self.n_held:
            starts = np.concatenate(self.starts)
            yield from self._cut(starts, starts // self.batch_lines, len(starts))

    def _cut(self, starts: np.ndarray, piece_of: np.ndarray,
             complete: int) -> Iterator[tuple[np.ndarray, np.ndarray, np.ndarray]]:
        """The pieces of the first `complete` conversations held: code
        rows, units, and where each conversation starts (and the end)."""
        codes = np.concatenate(self.codes) if len(self.codes) > 1 else self.codes[0]
        units = np.concatenate(self.units) if len(self.units) > 1 else self.units[0]
        end = self.first_line + self.n_held
        ends = np.append(starts, end) - self.first_line
        edges = np.concatenate([[0], np.flatnonzero(np.diff(piece_of[:complete])) + 1, [complete]]).tolist()
        for first, stop in zip(edges[:-1], edges[1:]):
            begin, finish = int(ends[first]), int(ends[stop])
            yield codes[begin:finish], units[begin:finish], ends[first:stop + 1] - begin
        kept = int(ends[complete])
        self.codes, self.units = [codes[kept:]], [units[kept:]]
        self.starts = [starts[complete:]]
        self.first_line += kept
        self.n_held -= kept


class _Spill:
    """Pieces of lines kept in an unnamed temporary file (the system
    removes it when it is closed, or when the process ends however it
    ends), to be read back in the order they were written: per line its
    unit, and its codes as bits when every code is 0 or 1."""

    def __init__(self, batch_lines: int):
        self.batch_lines = batch_lines
        self.file = tempfile.TemporaryFile(prefix="derovid-lines-")
        self.pieces = 0

    def write(self, codes: np.ndarray, unit: np.ndarray) -> None:
        if codes.dtype == np.int8 and bool(np.all(codes.view(np.uint8) <= 1)):
            kind, data = BITS, np.packbits(codes.view(np.uint8), axis=1)
        else:
            kind, data = (SMALL if codes.dtype == np.int8 else FLOATS), codes
        header = np.array([len(unit), codes.shape[1], kind], dtype=np.int64)
        for array in (header, unit.astype(UNIT_DTYPE), data):
            self.file.write(np.ascontiguousarray(array).data.cast("B"))
        self.pieces += 1

    def read(self) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        self.file.flush()
        self.file.seek(0)
        for _ in range(self.pieces):
            n_lines, n_codes, kind = np.frombuffer(self._read(24), dtype=np.int64).tolist()
            unit = np.frombuffer(self._read(n_lines * UNIT_DTYPE.itemsize), dtype=UNIT_DTYPE)
            if kind == BITS:
                packed = np.frombuffer(self._read(n_lines * -(-n_codes // 8)), dtype=np.uint8)
                codes = np.unpackbits(packed.reshape(n_lines, -1), axis=1, count=n_codes).view(np.int8)
            else:
                dtype = np.dtype(np.int8 if kind == SMALL else np.float64)
                codes = np.frombuffer(self._read(n_lines * n_codes * dtype.itemsize),
                                      dtype=dtype).reshape(n_lines, n_codes)
            yield codes, unit

    def _read(self, size: int) -> bytes:
        data = self.file.read(size)
        if len(data) != size:
            raise OSError("the temporary file of the lines ended early")
        return data

    def close(self) -> None:
        self.file.close()


class StreamedLines(Described):
    """Coded lines read afresh in batches at each pass. `code_names` and
    `source` are known when opened; what the stages ask of a corpus (as
    `Lines` answers it: `unit_names`, `unit_group`, `group_names`,
    `unit_lines`, `unit_covariate`, `unit_conversation`,
    `unit_conversations`, `n_lines`, `n_conversations`,
    `conversation_starts`) is learned by the first pass, which
    `make_first_pass()` makes (`derovid.fit` makes it while it works);
    asked before, they raise `NotYetRead`. `derovid.fit` takes it in place of `Lines`; `passes`
    counts the passes over the lines, `input_passes` those that read the
    input itself (the others read back what a pass kept)."""

    def __init__(self, sources: _Sources, columns, rows: int, code_names: list[str], source: dict[str, Any],
                 whole: Callable[[Interleaved], Lines] | None = None):
        self._sources, self._columns, self._rows = sources, columns, rows
        self._whole_reading = whole
        self.code_names = code_names
        self._source = source
        self._known: _Corpus | Lines | None = None
        self._spill: _Spill | None = None
        self.passes = self.input_passes = 0
        source.update(reading="streamed", passes=0, input_passes=0)

    @property
    def runner(self) -> Runner:
        """Where the lines are read: in this process."""
        return LOCAL

    @property
    def surveyed(self) -> bool:
        """Whether a first pass has been made (or the lines read whole)."""
        return self._known is not None

    @property
    def has_covariate(self) -> bool:
        return self._columns.covariate is not None

    def make_first_pass(self) -> StreamedLines:
        """Reads the input once, in batches, checking every value and
        learning the units, groups and conversations (what `Corpus` lists
        as known once read); nothing when a pass has been made. `fit` makes
        it itself, scanning or summing the lines as it reads them. Returns
        the lines."""
        if self._known is None:
            try:
                for _ in self.first_pass(self._rows):
                    pass
            except Interleaved as found:
                self.read_whole(found)
        return self

    def _corpus(self) -> _Corpus | Lines:
        if self._known is None:
            raise NotYetRead("the streamed lines are not read yet: make_first_pass() reads them "
                             "(fit makes that pass as it works)")
        return self._known

    @property
    def source(self) -> dict[str, Any]:
        return self._known.source if isinstance(self._known, Lines) else self._source

    @property
    def unit_rank(self) -> np.ndarray:
        """Per unit as numbered in the first pass (as the units first
        appeared), its number in the corpus (the sorted order of names)."""
        known = self._corpus()
        assert isinstance(known, _Corpus)  # lines read whole are numbered as the corpus is
        return known.unit_rank

    unit_names = property(lambda self: self._corpus().unit_names)
    unit_group = property(lambda self: self._corpus().unit_group)
    group_names = property(lambda self: self._corpus().group_names)
    unit_lines = property(lambda self: self._corpus().unit_lines)
    unit_covariate = property(lambda self: self._corpus().unit_covariate)
    unit_conversation = property(lambda self: self._corpus().unit_conversation)
    unit_conversations = property(lambda self: self._corpus().unit_conversations)
    unit_conversation_pairs = property(lambda self: self._corpus().unit_conversation_pairs)
    code_profile = property(lambda self: self._corpus().code_profile)
    unit_cluster = property(lambda self: self._corpus().unit_cluster)
    cluster_names = property(lambda self: self._corpus().cluster_names)
    unordered_conversations = property(lambda self: self._corpus().unordered_conversations)
    conversation_starts = property(lambda self: self._corpus().conversation_starts)

    @property
    def n_lines(self) -> int:
        return int(self.conversation_starts[-1])

    @property
    def n_conversations(self) -> int:
        return len(self.conversation_starts) - 1

    def _facts(self) -> Facts:
        if self.surveyed:
            return corpus_facts(self)
        return [("codes", listed(self.code_names)), ("read", "not yet (the first pass learns the lines)")]

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
        return self._corpus().conversations_per_group(model_group_of, n_groups)

    def read_whole(self, found: Interleaved) -> Lines:
        """The lines read whole, as they must be when a pass found them
        interleaved (`found`); this object then answers as they do."""
        if self._whole_reading is None:
            raise found
        self.drop_kept()
        self._known = self._whole_reading(found)
        return self._known

    def first_pass(self, batch_lines: int, keep: bool = False) -> Iterator[Lines]:
        """Reads the input once, checking every value and learning the
        corpus, and gives its lines as pieces of whole conversations, cut
        as `Lines.pieces(batch_lines)` cuts them, the units numbered as they
        first appear (the corpus's numbers follow when the pass ends, with
        `unit_rank` mapping them). With `keep`, the pieces are also kept for
        the next pass (`pieces(batch_lines)` then reads them back), unless
        the temporary file cannot be written."""
        self._count_pass(input_pass=True)
        self.drop_kept()
        columns = self._columns
        survey = _Survey(columns, self.code_names)
        cutter = _Cutter(batch_lines)
        spill = _Spill(batch_lines) if keep else None
        try:
            for reader, _ in self._sources.open():
                lines_before = survey.n_lines
                tables = _read_ahead(reader.batches(columns.keys, columns.covariates, self._rows,
                                                    codes=self.code_names))
                for offset, table in _offsets(tables):
                    if table.num_rows == 0:
                        continue
                    codes, unit, conversation = survey.add(table, _TableReader(reader, table, offset))
                    for piece in cutter.add(codes, unit, conversation):
                        spill = self._kept(spill, piece)
                        yield self._piece(*piece)
                if survey.n_lines == lines_before:
                    raise InputError(f"{reader.path}: no lines")
            for piece in cutter.finish():
                spill = self._kept(spill, piece)
                yield self._piece(*piece)
        except BaseException:
            if spill is not None:
                spill.close()
            raise
        self._known = survey.corpus()
        self._spill = spill

    @staticmethod
    def _kept(spill: _Spill | None, piece: tuple[np.ndarray, np.ndarray, np.ndarray]) -> _Spill | None:
        """The spill after keeping `piece` in it; none once a write fails
        (a full disk, say): the next pass then reads the input again."""
        if spill is None:
            return None
        try:
            spill.write(piece[0], piece[1])
            return spill
        except OSError:
            spill.close()
            return None

    def drop_kept(self) -> None:
        """Removes the pieces a pass kept, if any."""
        if self._spill is not None:
            self._spill.close()
            self._spill = None

    def _piece(self, codes: np.ndarray, unit: np.ndarray, starts: np.ndarray) -> Lines:
        """Lines of whole conversations; only their codes, units and
        conversations are asked of them."""
        return Lines(codes=codes, code_names=self.code_names, conversation_starts=starts, unit=unit,
                     unit_names=[], unit_group=np.zeros(0, dtype=np.int64), group_names=[],
                     unit_lines=np.zeros(0, dtype=np.int64), unit_covariate=None)

    def _count_pass(self, input_pass: bool) -> None:
        self.passes += 1
        self.input_passes += input_pass
        self._source.update(passes=self.passes, input_passes=self.input_passes)

    def pieces(self, batch_lines: int) -> Pieces:
        """The lines in batches of conversations of about `batch_lines`
        lines, as `Lines.pieces` cuts them, the units numbered as the
        corpus numbers them; each is read when its task runs, in order, and
        is not kept: read back from what the first pass kept when it cut
        the same pieces, else from the input."""
        known = self.make_first_pass()._corpus()
        if isinstance(known, Lines):
            return known.pieces(batch_lines)
        batches = batch_ranges(known.conversation_starts, batch_lines)
        if self._spill is not None and self._spill.batch_lines == batch_lines:
            stream = self._kept_pieces(batches)
        else:
            stream = self._pieces([int(known.conversation_starts[stop]) for _, stop in batches], batches)
        return Pieces(handles=[Unkept(_next, (stream, k), {}) for k in range(len(batches))],
                      unit_index=[None] * len(batches),
                      conversations=[stop - first for first, stop in batches])

    def _kept_pieces(self, batches: list[tuple[int, int]]) -> Iterator[Lines]:
        """The pieces the first pass kept, read back."""
        self._count_pass(input_pass=False)
        rank = self.unit_rank
        assert self._spill is not None  # asked for only when a pass kept its pieces
        for (codes, unit), (first, stop) in zip(self._spill.read(), batches):
            yield self._sorted_piece(codes, rank[unit], first, stop)

    def _pieces(self, ends: list[int], batches: list[tuple[int, int]]) -> Iterator[Lines]:
        """The pieces ending at the lines `ends`, from a new pass over the input."""
        self._count_pass(input_pass=True)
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
                yield self._sorted_piece(all_codes[:size], all_units[:size], *batches[k])
                held_codes, held_units = [all_codes[size:]], [all_units[size:]]
                held -= size
                line = ends[k]
                k += 1
        if k < len(ends) or held:
            raise InputError(f"the input changed while it was read: {line + held} lines, "
                             f"not {ends[-1]} as in its first reading")

    def _sorted_piece(self, codes: np.ndarray, unit: np.ndarray, first: int, stop: int) -> Lines:
        known = self._corpus()
        starts = known.conversation_starts[first:stop + 1]
        return Lines(codes=codes, code_names=self.code_names, conversation_starts=starts - starts[0],
                     unit=unit, unit_names=known.unit_names, unit_group=known.unit_group,
                     group_names=known.group_names, unit_lines=known.unit_lines,
                     unit_covariate=known.unit_covariate, source=self.source)

    def _batches(self) -> Iterator[tuple[np.ndarray, np.ndarray]]:
        """Each batch's codes and units (numbered as the corpus numbers them)."""
        columns = self._columns
        unit_number = {name: i for i, name in enumerate(self.unit_names)}
        for reader, _ in self._sources.open():
            tables = _read_ahead(reader.batches(columns.unit, [], self._rows, codes=self.code_names))
            for offset, table in _offsets(tables):
                if table.num_rows == 0:
                    continue
                table_reader = _TableReader(reader, table, offset)
                code, names = _key_codes(table, columns.unit, table_reader, "unit", sort=False)
                number = np.fromiter((unit_number[name] for name in names), dtype=np.int64, count=len(names))
                yield _number_matrix(table.select(self.code_names), table_reader, compact=True), number[code]


def _next(item: tuple[Iterator[Lines], int]) -> Lines:
    stream, _ = item
    return next(stream)
