"""The window and the unit sums of a corpus in as few passes over its
lines as they need: for lines held here or on a cluster, the scan (unless
the window is given) and then the sums; for lines streamed from their
input and not yet read, the first pass reads, checks and learns them while
it scans the window, keeping the lines compactly for the second pass that
sums them, or, with a given window, sums them itself."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from ..base.arrays import grown
from ..base.progress import SILENT, Progress
from ..reading import DEFAULT_BATCH_LINES, Corpus, Interleaved, Lines, StreamedLines
from .stanza import Extent, Stanza
from .sums import _piece_unit_sums, held_unit_sums, unit_sums
from .window import (_piece_scan_sums, add_scan_sums, choose_window, given_record, scanned_record,
                     window_from_totals)


@dataclass
class Accumulated:
    """The corpus (read whole instead when its stream turned out
    interleaved), what `check` gave, the window's record, the stanza and
    the unit sums (units × connections, the units in the corpus's order),
    and the handles of the pieces' sums where the corpus's runner computed
    them (to be released by the caller)."""
    lines: Corpus
    checked: Any
    window: dict[str, Any]
    stanza: Stanza
    sums: np.ndarray
    piece_sums: list = field(default_factory=list)


def window_and_sums(lines: Corpus, max_window: int, window: Extent | None,
                    stanza_of: Callable[[Extent], Stanza], batch_lines: int = DEFAULT_BATCH_LINES,
                    progress: Progress = SILENT,
                    check: Callable[[Any], Any] = lambda lines: None) -> Accumulated:
    """The window (scanned over lags up to `max_window`, or `window` as
    given), the stanza `stanza_of(window size)` and the unit sums it gives.
    `check(lines)` checks what depends on the names the corpus holds: it
    runs before the scan when the names are known, else as soon as the
    first pass has learned them, before its results are used."""
    if isinstance(lines, StreamedLines) and not lines.surveyed:
        try:
            if window is None:
                return _scanned_in_two_passes(lines, max_window, stanza_of, batch_lines, progress, check)
            return _given_in_one_pass(lines, window, stanza_of, batch_lines, progress, check)
        except Interleaved as found:
            progress.stage(f"reading the lines whole: {found}")
            lines = lines.read_whole(found)
    checked = check(lines)
    window_record = choose_window(lines, max_window, window, batch_lines, progress)
    stanza = stanza_of(window_record["window_size"])
    progress.stage(f"accumulating {lines.n_lines} lines with a window of {stanza.describe()}")
    return Accumulated(lines, checked, window_record, stanza, *held_unit_sums(lines, stanza, batch_lines, progress))


def _scanned_in_two_passes(lines: StreamedLines, max_window: int, stanza_of: Callable[[Extent], Stanza],
                           batch_lines: int, progress: Progress, check: Callable[[Any], Any]) -> Accumulated:
    progress.stage(f"reading and checking the lines, scanning lags 0-{max_window}")
    totals = None
    try:
        with progress.bar(None, "lines") as bar:
            for piece in lines.first_pass(batch_lines, keep=True):
                totals = add_scan_sums(totals, _piece_scan_sums(piece, max_window))
                bar.update(piece.n_lines)
        checked = check(lines)
        window_record = scanned_record(window_from_totals(totals, max_window), max_window)
        stanza = stanza_of(window_record["window_size"])
        progress.stage(f"accumulating {lines.n_lines} lines with a window of {stanza.describe()}")
        sums = unit_sums(lines, stanza, batch_lines, progress)
    finally:
        lines.drop_kept()
    return Accumulated(lines, checked, window_record, stanza, sums)


def _given_in_one_pass(lines: StreamedLines, window: Extent, stanza_of: Callable[[Extent], Stanza],
                       batch_lines: int, progress: Progress, check: Callable[[Any], Any]) -> Accumulated:
    stanza = stanza_of(window)
    progress.stage(f"reading and checking the lines, accumulating them with a window of {stanza.describe()}")
    sums = _GrowingSums(stanza.n_connections(len(lines.code_names)))
    with progress.bar(None, "lines") as bar:
        for piece in lines.first_pass(batch_lines):
            sums.add(*_piece_unit_sums(piece, stanza, batch_lines))
            bar.update(piece.n_lines)
    checked = check(lines)
    return Accumulated(lines, checked, given_record(window), stanza, sums.in_order(lines.unit_rank))


class _GrowingSums:
    """Unit sums under numbers given as the units appear, the rows grown
    by doubling; each unit's pieces added in the order they come, as
    `unit_sums` adds them."""

    def __init__(self, n_connections: int):
        self.rows = np.zeros((0, n_connections))
        self.n_units = 0

    def add(self, units: np.ndarray, piece_sums: np.ndarray) -> None:
        needed = int(units.max()) + 1 if len(units) else 0
        self.rows = grown(self.rows, needed)
        self.n_units = max(self.n_units, needed)
        self.rows[units] += piece_sums

    def in_order(self, rank: np.ndarray) -> np.ndarray:
        """The sums with unit i as row `rank[i]`."""
        ordered = np.zeros((len(rank), self.rows.shape[1]))
        ordered[rank[:self.n_units]] = self.rows[:self.n_units]
        return ordered
