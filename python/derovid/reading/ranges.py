"""A CSV file read in batches parsed in parallel: its bytes cut into ranges
of whole rows, in order, each parsed on its own by pyarrow on a thread of a
small pool, the tables handed on in the file's order.

pyarrow's streaming reader parses one block at a time, on one core; here
every core the process may use parses a range, while at most a few ranges
beyond the one being worked on are held, so memory stays flat in the lines.
Each range is parsed with the file's header before it, so that its columns
are named and converted exactly as a reading of the whole file would."""
from __future__ import annotations

import re
from pathlib import Path
from typing import Any, Callable, Iterator

from .._kernels import after_last_row
from ..base.threads import in_order, usable_cores

# Bytes read from the file at a time while looking for the header's end.
HEADER_READ = 1 << 16


def row_ranges(path: Path | str, size: int, start: int = 0) -> Iterator[bytes]:
    """The file's bytes from `start` (the start of a row) to its end, in
    ranges of whole rows of about `size` bytes (longer when a row is); the
    last ends where the file does, with or without a row end."""
    size = max(1, size)
    with open(path, "rb") as handle:
        handle.seek(start)
        held = b""
        while True:
            more = handle.read(size)
            if not more:
                if held:
                    yield held
                return
            held += more
            end = after_last_row(held)
            if end:
                yield held[:end]
                held = held[end:]


def header(path: Path | str) -> bytes:
    """The file's first row, with its row end (the whole file when no row
    ends in it)."""
    with open(path, "rb") as handle:
        held = b""
        while True:
            more = handle.read(HEADER_READ)
            held += more
            # The first line break whose prefix ends a row (one after it
            # taken too: a carriage return may be followed by a newline).
            for found in re.finditer(rb"[\r\n]", held):
                end = after_last_row(held[:found.end() + 1])
                if end:
                    return held[:end]
            if not more:
                return held


def parallel_batches(path: Path | str, parse: Callable[[bytes], Any], range_bytes: int,
                     threads: int | None = None, ahead: int | None = None) -> Iterator[Any]:
    """`parse(header + range)` for each range of whole rows after the
    file's header (see `row_ranges`), in the file's order, computed on
    `threads` threads (the cores the process may use by default) at most
    `ahead` ranges beyond the one taken."""
    first = header(path)
    threads = usable_cores() if threads is None else threads
    return in_order(lambda rows: parse(first + rows), row_ranges(path, range_bytes, len(first)), threads, ahead)
