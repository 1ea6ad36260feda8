"""Output: the summary, the JSON record, the table of units and the picture,
and writing them into a folder; the saved model, written and read back;
the report of new units placed in a fitted model."""
from .folder import (MODEL_DIR, PAGE_FILE, PICTURE_FILE, RECORD_FILE, SUMMARY_FILE, UNITS_FILE, unit_columns,
                     write_folder, write_results, write_unit_table)
from .notebook import notebook_html, picture_png
from .page import page_html, write_page
from .picture import caption, draw, figure
from .projection import draw_projection, projection_figure, projection_record, projection_summary, write_projection
from .record import record
from .saved import FORMAT, FORMAT_VERSION, MODEL_FILE, load_model, save_model
from .summary import Row, Summary, summarise, summary

__all__ = ["FORMAT", "FORMAT_VERSION", "MODEL_DIR", "MODEL_FILE", "PAGE_FILE", "PICTURE_FILE", "RECORD_FILE",
           "SUMMARY_FILE", "UNITS_FILE", "Row", "Summary", "caption", "draw", "draw_projection", "figure",
           "load_model", "notebook_html", "page_html", "picture_png", "projection_figure", "projection_record",
           "projection_summary", "record", "save_model", "summarise", "summary", "unit_columns", "write_folder",
           "write_page", "write_projection", "write_results", "write_unit_table"]
