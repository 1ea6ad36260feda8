"""Accumulation: the window chosen from the lag profile of the
conversations, and each unit's line weights summed with it."""
from .passes import Accumulated, window_and_sums
from .stanza import MAX_LINES, WHOLE, Extent, Stanza, parse_extent
from .sums import add_piece_sums, unit_sums
from .window import MIN_OVERLAP, add_scan_sums, choose_window, scan_window, window_from_totals

__all__ = ["Accumulated", "add_piece_sums", "MAX_LINES", "MIN_OVERLAP", "WHOLE", "Extent", "Stanza", "parse_extent", "add_scan_sums", "choose_window",
           "scan_window", "unit_sums", "window_and_sums", "window_from_totals"]
