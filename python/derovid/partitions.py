"""Coded lines from many files, read as one corpus.

Files are named by paths or glob patterns, local or any fsspec URL; they are
taken in sorted name order. Units, groups and conversations are names across
files: a unit is the same unit in every file (and must keep its group), and a
conversation whose lines are spread over several files is one conversation,
its lines in file order and then line order. Joining works on what each file
gave, by name, so the same join serves files read in this process and
partitions read by the workers of a cluster (`derovid.cluster`).
"""
from __future__ import annotations

import glob
import shutil
import tempfile
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from .errors import InputError, require
from .lines import Lines, _group_by_conversation, read_lines

GLOB_CHARACTERS = "*?["
URL_MARK = "://"


def _as_list(paths) -> list[str]:
    if isinstance(paths, (str, Path)):
        return [str(paths)]
    return [str(p) for p in paths]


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
            matches = [name] if Path(name).is_file() else []
        if not matches:
            raise InputError(f"{name}: no file matches" if _has_pattern(name) else f"{name}: no such file")
        found.update(matches)
    return sorted(found)


def read_file(name: str, **columns: Any) -> Lines:
    """One file's lines; a URL is copied to a temporary local file first
    (errors name the URL)."""
    if not _is_url(name):
        return read_lines(Path(name), **columns)
    fsspec = require("fsspec", "reading files by URL")
    with tempfile.TemporaryDirectory(prefix="derovid-") as folder:
        local = Path(folder) / name.rsplit("/", 1)[-1]
        try:
            with fsspec.open(name, "rb") as source, open(local, "wb") as target:
                shutil.copyfileobj(source, target, 1 << 22)
        except OSError as error:
            raise InputError(f"{name}: cannot read ({error})") from None
        try:
            lines = read_lines(local, **columns)
        except InputError as error:
            raise InputError(str(error).replace(str(local), name)) from None
    lines.source["file"] = name
    return lines


def read_files(paths, client: Any = None, **columns: Any) -> Lines:
    """The lines of every file `paths` names, joined into one corpus (see
    the module's description); with a Dask `client`, read by its workers
    (`derovid.cluster.read_partitions`)."""
    if client is not None:
        from .cluster import read_partitions
        return read_partitions(paths, client, **columns)
    files = expand_paths(paths)
    return join_lines([read_file(name, **columns) for name in files], files)


class JoinedUnits:
    """Units and groups of several parts joined by name. Each part has
    `unit_names`, `unit_group`, `group_names`, `unit_lines` and
    `unit_covariate`, as `Lines` has; `unit_index[p]` gives the joined index
    of part p's units, `group_index[p]` that of its groups. Parts without
    groups (`unit_group` −1) join to units without a group, and parts without
    a covariate to `unit_covariate` None."""

    def __init__(self, parts: Sequence[Any]):
        self.unit_names = sorted(set().union(*(p.unit_names for p in parts)))
        self.group_names = sorted(set().union(*(p.group_names for p in parts)))
        units = {name: i for i, name in enumerate(self.unit_names)}
        groups = {name: i for i, name in enumerate(self.group_names)}
        self.unit_index = [np.array([units[n] for n in p.unit_names], dtype=np.int64) for p in parts]
        self.group_index = [np.array([groups[n] for n in p.group_names], dtype=np.int64) for p in parts]
        n_units = len(self.unit_names)
        self.unit_group = np.full(n_units, -1, dtype=np.int64)
        self.unit_lines = np.zeros(n_units, dtype=np.int64)
        with_covariate = all(p.unit_covariate is not None for p in parts)
        covariate_sums = np.zeros(n_units)
        for part, unit_index, group_index in zip(parts, self.unit_index, self.group_index):
            # -1 (no group) stays -1: the index is extended by it.
            group = np.append(group_index, -1)[part.unit_group]
            known = self.unit_group[unit_index]
            elsewhere = np.flatnonzero((known >= 0) & (known != group))
            if len(elsewhere):
                k = elsewhere[0]
                raise InputError(f"unit {self.unit_names[unit_index[k]]!r} has lines in two groups: "
                                 f"{self.group_names[group[k]]!r} and {self.group_names[known[k]]!r}")
            self.unit_group[unit_index] = group
            self.unit_lines[unit_index] += part.unit_lines
            if with_covariate:
                covariate_sums[unit_index] += part.unit_covariate * part.unit_lines
        self.unit_covariate = covariate_sums / self.unit_lines if with_covariate else None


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
    order, starts = _group_by_conversation(np.concatenate(line_conversation))
    if order is not None:
        codes, unit = codes[order], unit[order]
    first = parts[0].source
    formats = sorted({p.source.get("format") for p in parts})
    source = {"files": list(files), "format": "+".join(formats),
              "columns": first.get("columns"), "codes": first.get("codes")}
    if "codes_chosen" in first:
        source["codes_chosen"] = first["codes_chosen"]
    return Lines(codes=codes, code_names=list(parts[0].code_names), conversation_starts=starts,
                 unit=unit, unit_names=joined.unit_names, unit_group=joined.unit_group,
                 group_names=joined.group_names, unit_lines=joined.unit_lines,
                 unit_covariate=joined.unit_covariate, source=source,
                 conversation_names=list(conversations))
