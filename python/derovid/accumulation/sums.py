"""Each unit's line weights, summed conversation by conversation with the
chosen window."""
from __future__ import annotations

import numpy as np

from .._kernels import sums_by_unit
from ..base.progress import SILENT, Progress
from ..reading import DEFAULT_BATCH_LINES, Corpus, Lines, Partitions
from .stanza import Stanza


def _piece_unit_sums(lines: Lines, stanza: Stanza, batch_lines: int) -> tuple[np.ndarray, np.ndarray]:
    """The line weights of one piece added by unit: the units' numbers and
    their sums (units × connections).

    The piece's conversations are taken in batches of about `batch_lines`
    lines; a batch's line weights are added into the sums by unit and then
    dropped, so the lines × connections matrix never exists whole."""
    n_connections = stanza.n_connections(lines.codes.shape[1])
    batches = lines.conversation_batches(batch_lines)
    if len(batches) == 1:
        return _batch_unit_sums(lines, stanza, n_connections)
    sums = np.zeros((int(lines.unit.max()) + 1, n_connections))
    for first, stop in batches:
        units, batch_sums = _batch_unit_sums(lines.slice(first, stop), stanza, n_connections)
        sums[units] += batch_sums
    present = np.flatnonzero(np.bincount(lines.unit))
    return present, sums[present]


def _batch_unit_sums(lines: Lines, stanza: Stanza, n_connections: int) -> tuple[np.ndarray, np.ndarray]:
    weights = np.empty((lines.n_lines, n_connections))
    row = 0
    for codes in lines.conversations():
        weights[row:row + len(codes)] = stanza.accumulate(codes)
        row += len(codes)
    return _sum_by_unit(lines.unit, weights)


def _sum_by_unit(unit: np.ndarray, weights: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The units present and, per unit, the sum of its rows of `weights`
    (added in line order, whatever the units' numbers)."""
    first, last = int(unit.min()), int(unit.max())
    if last - first < 4 * len(unit):
        # The units of a batch are numbered within a few times its lines:
        # those present are renumbered densely by counting (a batch of a few
        # hundred units among many thousands gives a few hundred rows of
        # sums, not one per unit between its first and last).
        offset = unit - first
        present = np.flatnonzero(np.bincount(offset))
        dense = np.empty(last - first + 1, dtype=np.int64)
        dense[present] = np.arange(len(present))
        present, rows = present + first, dense[offset]
    else:
        # Numbered far apart: renumbered by sorting.
        present, rows = np.unique(unit, return_inverse=True)
    return present, sums_by_unit(np.ascontiguousarray(weights, dtype=np.float64),
                                 rows.astype(np.int64, copy=False), len(present))


def unit_sums(lines: Corpus, stanza: Stanza | int, batch_lines: int = DEFAULT_BATCH_LINES,
              progress: Progress = SILENT) -> np.ndarray:
    """Per unit, the sum of its lines' weights (units × connections) as
    `stanza` accumulates them (a number: a window of that many lines back),
    the pieces' sums (batches of conversations here, partitions on a
    cluster) added by unit."""
    sums, handles = held_unit_sums(lines, stanza, batch_lines, progress)
    lines.runner.release(handles)
    return sums


def held_unit_sums(lines: Corpus, stanza: Stanza | int, batch_lines: int = DEFAULT_BATCH_LINES,
                   progress: Progress = SILENT) -> tuple[np.ndarray, list]:
    """`unit_sums`, and the handles of the pieces' sums where they were
    computed, which hold them until released (on a cluster, what the
    workers build the model's arrays from; here they hold nothing)."""
    if not isinstance(stanza, Stanza):
        stanza = Stanza(back=stanza)
    sums = np.zeros((len(lines.unit_names), stanza.n_connections(len(lines.code_names))))
    pieces = lines.pieces(batch_lines)
    runner = lines.runner
    with progress.bar(lines.n_conversations, "conversations") as bar:
        handles = runner.map(_piece_unit_sums, pieces.handles, stanza=stanza,
                             batch_lines=batch_lines)
        for (units, piece_sums), unit_index, conversations in zip(
                runner.results(handles), pieces.unit_index, pieces.conversations):
            add_piece_sums(sums, units, piece_sums, unit_index)
            bar.update(conversations)
    return sums, handles


def add_piece_sums(sums: np.ndarray, units: np.ndarray, piece_sums: np.ndarray,
                   unit_index: np.ndarray | None) -> None:
    """Adds a piece's sums into the rows of its units (numbered within the
    piece when `unit_index` maps them to the corpus's numbers)."""
    sums[units if unit_index is None else unit_index[units]] += piece_sums
