"""Coded lines from many files, read as one corpus.

Files are named by paths or glob patterns, local or any fsspec URL; they are
taken in sorted name order. Units, groups and conversations are names across
files: a unit is the same unit in every file (and must keep its group), and a
conversation whose lines are spread over several files is one conversation,
its lines in file order and then line order. Joining works on what each file
gave, by name, so the same join serves files read in this process and
partitions read by the workers of a cluster (`read_partitions`).
"""
from __future__ import annotations

import glob
import math
import os
import shutil
import tempfile
from pathlib import Path
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import numpy as np

from ..base.describe import Described, Facts
from ..base.errors import InputError, check_file, require
from ..base.runner import Runner, Unkept
from .lines import (ALL_CODES, PARQUET_SUFFIXES, SAMPLED_BYTES, Lines, Pieces, _group_by_conversation, is_frame,
                    parquet_errors, read_one, source_columns, split_pairs)
from .arranged import order_within_conversations, unit_clusters_of
from .corpus import corpus_facts, per_model_group, unit_in_two_groups
from .names import join_names
from .streamed import Interleaved, StreamedLines, read_streamed, streamable

# Inputs of at least this many lines are read in batches rather than whole;
# see the README of the benchmarks for the measurement behind it.
STREAM_FROM_LINES = 2_000_000
READING_VARIABLE = "DEROVID_READING"
WHOLE, STREAMED = "whole", "streamed"

GLOB_CHARACTERS = "*?["
URL_MARK = "://"


def _as_list(paths) -> list[str]:
    if isinstance(paths, (str, os.PathLike)):
        return [os.fspath(paths)]
    return [os.fspath(p) for p in paths]


def _is_url(name: str) -> bool:
    return URL_MARK in name


def _has_pattern(name: str) -> bool:
    return any(c in name for c in GLOB_CHARACTERS)


def _is_local_pattern(name: str) -> bool:
    """A glob pattern, unless a file of that very name exists."""
    return _has_pattern(name) and not Path(name).is_file()


def names_several_files(paths) -> bool:
    """Whether `paths` is more than one plain local file: a list, a glob
    pattern or a URL (a pattern character in the name of a file that exists
    is taken literally)."""
    names = _as_list(paths)
    if len(names) != 1:
        return True
    name = names[0]
    return _is_url(name) or _is_local_pattern(name)


def expand_paths(paths: str | Path | Sequence[str | Path]) -> list[str]:
    """The files that `paths` name, sorted by name, each once. A pattern
    that matches nothing fails, as does a path that is not a file."""
    found: set[str] = set()
    for name in _as_list(paths):
        if _is_url(name):
            fsspec = require("fsspec", "reading files by URL")
            fs, inner = fsspec.core.url_to_fs(name)
            matches = fs.glob(inner) if _has_pattern(inner) else \
                ([inner] if fs.isfile(inner) else [])
            matches = [fs.unstrip_protocol(m) for m in matches if fs.isfile(m)]
        elif _is_local_pattern(name):
            matches = [m for m in glob.glob(name, recursive=True) if Path(m).is_file()]
        else:
            check_file(Path(name))
            matches = [name]
        if not matches:
            raise InputError(f"{name}: no file matches" if _has_pattern(name) else f"{name}: no such file")
        found.update(matches)
    return sorted(found)


def read_file(name: str, **columns: Any) -> Lines:
    """One file's lines; a URL is copied to a temporary local file first
    (errors name the URL)."""
    if not _is_url(name):
        return read_one(Path(name), **columns)
    fsspec = require("fsspec", "reading files by URL")
    with tempfile.TemporaryDirectory(prefix="derovid-") as folder:
        local = Path(folder) / name.rsplit("/", 1)[-1]
        try:
            with fsspec.open(name, "rb") as source, open(local, "wb") as target:
                shutil.copyfileobj(source, target, 1 << 22)
        except OSError as error:
            raise InputError(f"{name}: cannot read ({error})") from None
        try:
            lines = read_one(local, **columns)
        except InputError as error:
            raise InputError(str(error).replace(str(local), name)) from None
    lines.source["file"] = name
    return lines


def read_files(paths, **columns: Any) -> Lines:
    """The lines of every file `paths` names, joined into one corpus in this
    process (see the module's description)."""
    files = expand_paths(paths)
    return join_lines([read_file(name, **columns) for name in files], files)


def reading_mode() -> str:
    """The way of reading that DEROVID_READING forces, or "" to let the size decide."""
    mode = os.environ.get(READING_VARIABLE, "")
    if mode not in ("", WHOLE, STREAMED):
        raise InputError(f"{READING_VARIABLE} is {WHOLE!r}, {STREAMED!r} or unset, not {mode!r}")
    return mode


def read_here(source: Any, **columns: Any) -> Lines | StreamedLines:
    """The lines of a data frame, of one file, or of several files joined
    into one corpus, read in this process: in batches at each pass
    (`StreamedLines`) when the input holds at least STREAM_FROM_LINES lines
    and each conversation's lines are contiguous in it, else whole
    (`Lines`). The environment variable DEROVID_READING, "whole" or
    "streamed", forces one way whatever the size (for benchmarks and
    tests); input whose conversations turn out interleaved (in the first
    pass over the streamed lines) is read whole."""
    mode = reading_mode()
    frame = is_frame(source)
    several = not frame and names_several_files(source)
    files = expand_paths(source) if several else None if frame else _as_list(source)

    def whole(interleaved: Interleaved | None = None) -> Lines:
        if frame:
            lines = read_one(source, **columns)
        else:
            assert files is not None
            lines = join_lines([read_file(name, **columns) for name in files], files) if several else \
                read_one(files[0], **columns)
        lines.source["reading"] = WHOLE if interleaved is None else \
            f"{WHOLE} (conversations interleaved: {interleaved})"
        return lines

    # Lines sorted by an order column, or units with clusters, are read whole.
    arranged = columns.get("order") is not None or columns.get("cluster") is not None
    if mode != WHOLE and not arranged and (frame or all(Path(name).is_file() for name in files or [])) \
            and streamable(source, files) \
            and (mode == STREAMED or estimated_lines(source, files) >= STREAM_FROM_LINES):
        return read_streamed(source, None if frame else files, whole=whole, **columns)
    return whole()


def estimated_lines(source: Any, files: list[str] | None) -> int:
    """The number of lines of a data frame or of files, from their sizes
    (CSV: the bytes of a row at the file's beginning) or their metadata
    (Parquet)."""
    if files is None:
        return len(source) if not hasattr(source, "num_rows") else source.num_rows
    total = 0
    for name in files:
        if _is_url(name):
            fs, inner = require("fsspec", "reading files by URL").core.url_to_fs(name)
            opened, size = fs.open(inner, "rb"), fs.size(inner)
        else:
            opened, size = open(name, "rb"), Path(name).stat().st_size
        with opened as handle:
            if Path(name).suffix.lower() in PARQUET_SUFFIXES:
                with parquet_errors(name):
                    total += require("pyarrow.parquet", "reading Parquet files").ParquetFile(handle).metadata.num_rows
                continue
            head = handle.read(SAMPLED_BYTES)
        total += size * max(1, head.count(b"\n")) // max(1, len(head))
    return total


class JoinedUnits:
    """Units and groups of several parts joined by name. Each part has
    `unit_names`, `unit_group`, `group_names`, `unit_lines` and
    `unit_covariate`, as `Lines` has; `unit_index[p]` gives the joined index
    of part p's units, `group_index[p]` that of its groups. Parts without
    groups (`unit_group` −1) join to units without a group, and parts without
    a covariate to `unit_covariate` None."""

    def __init__(self, parts: Sequence[Any]):
        self.unit_names, self.unit_index = join_names([p.unit_names for p in parts])
        self.group_names, self.group_index = join_names([p.group_names for p in parts])
        # -1 (no group) stays -1: each part's index is extended by it.
        part_group = np.concatenate([np.append(group_index, -1)[part.unit_group]
                                     for part, group_index in zip(parts, self.group_index)])
        part_unit = np.concatenate(self.unit_index)
        part_lines = np.concatenate([part.unit_lines for part in parts])
        n_units = len(self.unit_names)
        self.unit_group = np.full(n_units, -1, dtype=np.int64)
        grouped = part_group >= 0
        self.unit_group[part_unit[grouped]] = part_group[grouped]
        disagree = np.flatnonzero(grouped & (self.unit_group[part_unit] != part_group))
        if len(disagree):
            # Named as reading the parts in order meets them: the unit's
            # group in a later part, then the one it had before.
            unit = part_unit[disagree[0]]
            groups = part_group[(part_unit == unit) & grouped]
            first, other = groups[0], groups[groups != groups[0]][0]
            raise unit_in_two_groups(self.unit_names[unit], self.group_names[other], self.group_names[first])
        self.unit_lines = np.bincount(part_unit, weights=part_lines, minlength=n_units).astype(np.int64)
        self.unit_covariate = None
        if all(part.unit_covariate is not None for part in parts):
            covariate_sums = np.bincount(part_unit, minlength=n_units, weights=np.concatenate(
                [part.unit_covariate * part.unit_lines for part in parts]))
            self.unit_covariate = covariate_sums / self.unit_lines


def join_lines(parts: list[Lines], files: list[str]) -> Lines:
    """One corpus of the parts' lines (see the module's description)."""
    if len(parts) == 1:
        return parts[0]
    if any(p.code_names != parts[0].code_names for p in parts):
        raise InputError("the parts do not have the same code columns")
    joined = JoinedUnits(parts)
    conversations: dict[str, int] = {}
    line_conversation = []
    for part in parts:
        index = np.array([conversations.setdefault(n, len(conversations))
                          for n in part.conversation_names], dtype=np.int64)
        line_conversation.append(np.repeat(index, np.diff(part.conversation_starts)))
    codes = np.concatenate([p.codes for p in parts])
    unit = np.concatenate([index[p.unit] for p, index in zip(parts, joined.unit_index)])
    conversation = np.concatenate(line_conversation)
    line_order, unordered = None, sorted({name for p in parts for name in p.unordered_conversations})
    if parts[0].line_order is not None:
        # A conversation continued in a later file is sorted again as a whole.
        line_order = np.concatenate([p.line_order for p in parts])
        order, late = order_within_conversations(conversation, line_order)
        names = list(conversations)
        unordered = sorted(set(unordered) | {names[c] for c in late.tolist()})
        starts = np.concatenate([[0], np.cumsum(np.bincount(conversation))]).astype(np.int64)
        codes, unit, line_order = codes[order], unit[order], line_order[order]
    else:
        grouping, starts = _group_by_conversation(conversation)
        if grouping is not None:
            codes, unit = codes[grouping], unit[grouping]
    unit_cluster, cluster_names = joined_clusters(parts, joined)
    first = parts[0].source
    formats = sorted({p.source["format"] for p in parts})
    source = {"files": list(files), "format": "+".join(formats),
              "columns": first.get("columns"), "codes": first.get("codes")}
    if "codes_chosen" in first:
        source["codes_chosen"] = first["codes_chosen"]
    return Lines(codes=codes, code_names=list(parts[0].code_names), conversation_starts=starts,
                 unit=unit, unit_names=joined.unit_names, unit_group=joined.unit_group,
                 group_names=joined.group_names, unit_lines=joined.unit_lines,
                 unit_covariate=joined.unit_covariate, source=source,
                 conversation_names=list(conversations), unit_cluster=unit_cluster, cluster_names=cluster_names,
                 line_order=line_order, unordered_conversations=unordered)


def joined_clusters(parts: Sequence[Any], joined: JoinedUnits) -> tuple[np.ndarray | None, list[str]]:
    """Per joined unit its cluster, the parts' clusters joined by name
    (None without cluster columns); a unit in two clusters is an error."""
    if parts[0].unit_cluster is None:
        return None, []
    cluster_names, cluster_index = join_names([p.cluster_names for p in parts])
    line_unit = np.concatenate(joined.unit_index)
    line_cluster = np.concatenate([index[p.unit_cluster] for p, index in zip(parts, cluster_index)])
    return unit_clusters_of(line_unit, line_cluster, joined.unit_names, cluster_names), cluster_names


# ---------------------------------------------------------------------------
# Partitions held where a runner's tasks run

# Partitions per worker: enough to balance uneven files, few enough that
# reading them costs no scheduling.
PARTITIONS_PER_WORKER = 8
# Workers keep their partitions from one pass over the lines to the next
# when all they hold takes at most this share of a worker's memory; beyond
# it, each pass reads its partition again and drops it. Holding is the
# faster (reading costs more than the scan and the accumulation together:
# see the cluster section of the benchmarks' README).
HOLD_SHARE = 0.25
# What a held line may take: its unit and each code at 8 bytes (codes that
# are small whole numbers take one), and the code columns assumed when all
# numeric columns are taken.
HELD_BYTES_PER_COLUMN = 8
ASSUMED_CODES = 16
HELD, READ_AT_EACH_PASS = "whole, kept by the workers", "by the workers at each pass"


@dataclass
class PartDescription:
    """What the caller needs to know of one partition: its units and groups
    (as `Lines` has them), its conversations' names, per group the
    conversations it speaks in, and per unit its one conversation (None when
    some unit speaks in several). Without groups, `unit_group` is all −1;
    without a covariate, `unit_covariate` is None."""
    code_names: list[str]
    unit_names: list[str]
    unit_group: np.ndarray
    group_names: list[str]
    unit_lines: np.ndarray
    unit_covariate: np.ndarray | None
    conversation_names: list[str]
    group_conversations: np.ndarray
    unit_conversation: np.ndarray | None
    unit_conversations: np.ndarray
    n_lines: int
    format: str
    unit_conversation_pairs: tuple[np.ndarray, np.ndarray] = (np.zeros(0, dtype=np.int64),
                                                              np.zeros(0, dtype=np.int64))
    """The distinct (unit, conversation) pairs, in the partition's numbering."""
    unit_cluster: np.ndarray | None = None
    cluster_names: list[str] = field(default_factory=list)
    unordered_conversations: list[str] = field(default_factory=list)
    code_profile: Any = None


def _read_partition(files: list[str], columns: dict[str, Any]) -> Lines:
    return join_lines([read_file(name, **columns) for name in files], files)


def _describe(lines: Lines) -> PartDescription:
    n_groups = len(lines.group_names)
    group_conversations = np.zeros(0, dtype=np.int64) if n_groups == 0 else \
        lines.conversations_per_group(np.arange(n_groups), n_groups)
    return PartDescription(
        code_names=list(lines.code_names), unit_names=list(lines.unit_names),
        unit_group=lines.unit_group, group_names=list(lines.group_names),
        unit_lines=lines.unit_lines, unit_covariate=lines.unit_covariate,
        conversation_names=list(lines.conversation_names),
        group_conversations=group_conversations,
        unit_conversation=lines.unit_conversation,
        unit_conversations=lines.unit_conversations,
        n_lines=lines.n_lines,
        format=str(lines.source.get("format", "")),
        unit_conversation_pairs=lines.unit_conversation_pairs,
        unit_cluster=lines.unit_cluster, cluster_names=list(lines.cluster_names),
        unordered_conversations=list(lines.unordered_conversations), code_profile=lines.code_profile)


def _sharing_conversations(groups: list[list[str]],
                           descriptions: list[PartDescription]) -> list[list[str]]:
    """The partitions with each run of them that a conversation spans joined
    into one. Joining the whole run, not only the two ends, keeps the
    partitions in file order, and so the conversations in the order one
    process reading the files gives them."""
    names, numbers = join_names([d.conversation_names for d in descriptions])
    partition = np.repeat(np.arange(len(descriptions)), [len(n) for n in numbers])
    number = np.concatenate(numbers)
    first = np.full(len(names), len(descriptions))
    last = np.zeros(len(names), dtype=np.int64)
    np.minimum.at(first, number, partition)
    np.maximum.at(last, number, partition)
    # Partitions first … last − 1 of each conversation are joined to the next.
    spanned = np.zeros(len(groups) + 1, dtype=np.int64)
    np.add.at(spanned, first, 1)
    np.add.at(spanned, last, -1)
    joined_to_next = np.cumsum(spanned)[:-1] > 0
    merged = [list(groups[0])]
    for index in range(1, len(groups)):
        if joined_to_next[index - 1]:
            merged[-1].extend(groups[index])
        else:
            merged.append(list(groups[index]))
    return merged


def joined_unit_conversation(descriptions: Sequence[PartDescription],
                             unit_index: Sequence[np.ndarray]) -> np.ndarray | None:
    """Per unit of the partitions joined (`unit_index`, as `JoinedUnits`
    numbers them), the number of the one conversation it speaks in, or None
    when some unit speaks in several (as `Lines.unit_conversation` gives for
    lines in one process: conversations numbered in the order of the
    partitions and within each in its order, which is the order of the
    files). A unit in two partitions speaks in two conversations, since a
    conversation is never split."""
    n_units = max((int(index.max()) + 1 for index in unit_index if len(index)), default=0)
    cluster = np.full(n_units, -1, dtype=np.int64)
    seen = np.zeros(n_units, dtype=np.int64)
    offset = 0
    for description, index in zip(descriptions, unit_index):
        if description.unit_conversation is None:
            return None
        cluster[index] = offset + description.unit_conversation
        seen[index] += 1
        offset += len(description.conversation_names)
    return None if np.any(seen != 1) else cluster


def joined_unit_conversation_pairs(descriptions: Sequence[PartDescription],
                                   unit_index: Sequence[np.ndarray]) -> tuple[np.ndarray, np.ndarray]:
    """The distinct (unit, conversation) pairs of the partitions joined,
    units numbered as `JoinedUnits` numbers them and conversations as
    `joined_unit_conversation` does (a conversation is never split between
    partitions), sorted by unit then conversation."""
    n_conversations = max(sum(len(d.conversation_names) for d in descriptions), 1)
    keys, offset = [], 0
    for description, index in zip(descriptions, unit_index):
        unit, conversation = description.unit_conversation_pairs
        keys.append(np.asarray(index, dtype=np.int64)[unit] * n_conversations + offset + conversation)
        offset += len(description.conversation_names)
    return split_pairs(np.unique(np.concatenate(keys)) if keys else np.zeros(0, dtype=np.int64),
                       n_conversations)


@dataclass(repr=False)
class Partitions(Described):
    """Coded lines held where a runner's tasks run, partition by partition,
    with the units and groups of all partitions joined by name here (the
    attributes `Lines` has for them). `derovid.fit` takes it in place of
    `Lines`."""
    runner: Runner
    parts: list[Any]
    files: list[list[str]]
    descriptions: list[PartDescription]
    source: dict[str, Any] = field(default_factory=dict)
    described: list[Any] = field(default_factory=list)
    """The handles of the descriptions where they were made."""

    def __post_init__(self) -> None:
        joined = JoinedUnits(self.descriptions)
        self.code_names = list(self.descriptions[0].code_names)
        self.unit_names, self.group_names = joined.unit_names, joined.group_names
        self.unit_group, self.unit_lines = joined.unit_group, joined.unit_lines
        self.unit_covariate = joined.unit_covariate
        self.unit_index, self.group_index = joined.unit_index, joined.group_index
        self.n_lines = sum(d.n_lines for d in self.descriptions)
        self.n_conversations = sum(len(d.conversation_names) for d in self.descriptions)
        self.group_conversations = np.zeros(len(self.group_names), dtype=np.int64)
        for description, group_index in zip(self.descriptions, self.group_index):
            self.group_conversations[group_index] += description.group_conversations
        # A conversation is never split between partitions: their counts add up.
        self.unit_conversations = np.zeros(len(self.unit_names), dtype=np.int64)
        for description, unit_index in zip(self.descriptions, self.unit_index):
            self.unit_conversations[unit_index] += description.unit_conversations
        self.unit_cluster, self.cluster_names = joined_clusters(self.descriptions, joined)
        self.unordered_conversations = sorted({name for d in self.descriptions
                                               for name in d.unordered_conversations})
        self.code_profile = sum((d.code_profile for d in self.descriptions[1:]), self.descriptions[0].code_profile)

    def pieces(self, batch_lines: int) -> Pieces:
        """The partitions, each a piece (they batch their own lines)."""
        return Pieces(handles=list(self.parts), unit_index=list(self.unit_index),
                      conversations=[len(d.conversation_names) for d in self.descriptions])

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
        return per_model_group(self.group_conversations, model_group_of, n_groups)

    @property
    def unit_conversation(self) -> np.ndarray | None:
        """Per unit, the number of the one conversation it speaks in, or None
        when some unit speaks in several (see `joined_unit_conversation`)."""
        return joined_unit_conversation(self.descriptions, self.unit_index)

    @property
    def unit_conversation_pairs(self) -> tuple[np.ndarray, np.ndarray]:
        """The distinct (unit, conversation) pairs (see `joined_unit_conversation_pairs`)."""
        return joined_unit_conversation_pairs(self.descriptions, self.unit_index)

    def _facts(self) -> Facts:
        return [("partitions", len(self.parts)), *corpus_facts(self)]

    def release(self) -> None:
        """Lets the workers drop the partitions and their descriptions."""
        self.runner.release([*self.parts, *self.described])


def _plan(paths: list[str], estimate: bool) -> tuple[list[str], int | None]:
    """The files that `paths` name and, if asked for, their estimated lines."""
    files = expand_paths(paths)
    return files, estimated_lines(None, files) if estimate else None


def _holds(lines: int | None, runner: Runner, columns: dict[str, Any]) -> bool:
    """Whether the workers keep their partitions of `lines` lines (None:
    DEROVID_READING decides) between passes (see HOLD_SHARE)."""
    if lines is None:
        return reading_mode() != STREAMED
    if runner.memory is None:
        return True
    codes = columns["codes"]
    n_columns = 1 + (ASSUMED_CODES if isinstance(codes, str) or codes is None else len(codes))
    return lines * n_columns * HELD_BYTES_PER_COLUMN / runner.workers <= HOLD_SHARE * runner.memory


def read_partitions(paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
                    runner: Runner, while_reading: Callable[[], Any] | None = None,
                    **columns: Any) -> Partitions:
    """The files that `paths` name (expanded where the tasks run: they must
    be readable there), read by the runner's tasks a partition at a time,
    and kept where they were read if there is room (see HOLD_SHARE);
    DEROVID_READING "whole" keeps them whatever their size, "streamed" reads
    them again at each pass. `while_reading()` is called here once the
    reading tasks are under way, before their results are awaited."""
    files, lines = runner.call(_plan, _as_list(paths), not reading_mode() and runner.memory is not None)
    held = _holds(lines, runner, columns)
    per_task = math.ceil(len(files) / (PARTITIONS_PER_WORKER * runner.workers))
    groups = [files[i:i + per_task] for i in range(0, len(files), per_task)]
    while True:
        parts = runner.map(_read_partition, groups, columns=columns) if held else \
            [Unkept(_read_partition, group, {"columns": columns}) for group in groups]
        described = runner.map(_describe, parts)
        if while_reading is not None:
            while_reading()
            while_reading = None
        descriptions = list(runner.results(described))
        merged = _sharing_conversations(groups, descriptions)
        if len(merged) == len(groups):
            break
        runner.release([*parts, *described])
        groups = merged
    formats = sorted({d.format for d in descriptions})
    source = {"files": files, "format": "+".join(formats),
              "columns": source_columns(columns["conversation"], columns["unit"], columns["group"],
                                        columns["covariate"], columns.get("order"), columns.get("cluster")),
              "codes": list(descriptions[0].code_names), "partitions": len(groups),
              "reading": HELD if held else READ_AT_EACH_PASS}
    if isinstance(columns["codes"], str):  # ALL_CODES, the one name read_lines takes
        source["codes_chosen"] = ALL_CODES
    if any(d.code_names != descriptions[0].code_names for d in descriptions):
        raise InputError("the parts do not have the same code columns")
    return Partitions(runner=runner, parts=parts, files=groups, descriptions=descriptions,
                      source=source, described=described)
