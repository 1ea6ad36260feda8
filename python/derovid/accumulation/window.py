"""The stanza window: the lag profile of the codes over all conversations
and the window it picks, or a window given by the user."""
from __future__ import annotations

from typing import Any

import numpy as np

import _derovid

from .._kernels import window_from_sums, window_scan_sums
from ..base.progress import SILENT, Progress
from ..reading import DEFAULT_BATCH_LINES, Corpus, Lines, Partitions
from .stanza import Extent

# The fewest line pairs a lag needs to count in the profile.
MIN_OVERLAP = 10


def _piece_scan_sums(lines: Lines, max_window: int) -> dict[str, np.ndarray]:
    return window_scan_sums(list(lines.conversations()), max_window, MIN_OVERLAP)


def scan_window(lines: Corpus, max_window: int, batch_lines: int = DEFAULT_BATCH_LINES,
                progress: Progress = SILENT) -> dict[str, Any]:
    """The lag profile of the codes over all conversations and the window it picks.

    The conversations are scanned in pieces (batches of about `batch_lines`
    lines here, partitions on a cluster); each piece's per-lag sums are
    added up and the statistics are computed once from the totals, so the
    result does not depend on the batching."""
    pieces = lines.pieces(batch_lines)
    runner = lines.runner
    totals = None
    with progress.bar(lines.n_conversations, "scan") as bar:
        handles = runner.map(_piece_scan_sums, pieces.handles, max_window=max_window)
        for sums, conversations in zip(runner.results(handles), pieces.conversations):
            totals = add_scan_sums(totals, sums)
            bar.update(conversations)
    return window_from_totals(totals, max_window)


def window_from_totals(totals: dict[str, np.ndarray] | None, max_window: int) -> dict[str, Any]:
    """The lag profile and window from window-scan sums added over pieces
    (None: no piece at all)."""
    if totals is None:
        return _derovid.ccd_window([], max_window, MIN_OVERLAP)
    return window_from_sums(totals["cross_products"], totals["variance"], totals["pairs"])


def add_scan_sums(total: dict[str, np.ndarray] | None,
                  sums: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """`total` plus one piece's window-scan sums; a piece without codes
    (no columns) adds nothing."""
    if sums["cross_products"].shape[1] == 0 and total is not None:
        return total
    if total is None or total["cross_products"].shape[1] == 0:
        return {key: np.array(value, copy=True) for key, value in sums.items()}
    for key in ("cross_products", "variance", "pairs"):
        total[key] += sums[key]
    return total


def choose_window(lines: Corpus, max_window: int, window: Extent | None,
                  batch_lines: int = DEFAULT_BATCH_LINES, progress: Progress = SILENT) -> dict[str, Any]:
    """The backward window as the record states it: scanned over lags up to
    `max_window`, or `window` lines as given (a number or "whole"; no scan)."""
    if window is not None:
        return given_record(window)
    progress.stage(f"scanning lags 0-{max_window} over {lines.n_conversations} conversations")
    return scanned_record(scan_window(lines, max_window, batch_lines, progress), max_window)


def given_record(window: Extent) -> dict[str, Any]:
    """The record of a window given by the user."""
    return {"window_size": window, "peak_lag": None, "scanned": False}


def scanned_record(scanned: dict[str, Any], max_window: int) -> dict[str, Any]:
    """The record of a scanned window (`window_from_totals`' result)."""
    return {"window_size": int(scanned["window_size"]), "peak_lag": int(scanned["peak_lag"]),
            "scanned": True, "max_window": max_window,
            "lag_profile": [float(v) if np.isfinite(v) else None for v in scanned["frob_unbiased_signed"]]}
