"""Output: the summary, the JSON record, the table of units and the picture,
and writing them into a folder."""
from .folder import PICTURE_FILE, RECORD_FILE, SUMMARY_FILE, UNITS_FILE, write_results, write_unit_table
from .picture import caption, draw
from .record import record
from .summary import summary

__all__ = ["PICTURE_FILE", "RECORD_FILE", "SUMMARY_FILE", "UNITS_FILE", "caption", "draw",
           "record", "summary", "write_results", "write_unit_table"]
