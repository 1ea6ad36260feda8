"""Reading: coded lines from files or data frames into `Lines` (in this
process) or from files into `Partitions` (held where a runner's tasks run),
with every check of the input made before anything is computed."""
from .lines import (ALL_CODES, DEFAULT_BATCH_LINES, NAME_JOINER, SAMPLE_CODES, SAMPLE_COLUMNS, Lines, Pieces,
                    is_frame, names_files, read_one, sample_path)
from .partitions import Partitions, read_here, read_partitions

__all__ = ["ALL_CODES", "DEFAULT_BATCH_LINES", "NAME_JOINER", "SAMPLE_CODES", "SAMPLE_COLUMNS", "Lines",
           "Partitions", "Pieces", "is_frame", "names_files", "read_here", "read_one", "read_partitions",
           "sample_path"]
