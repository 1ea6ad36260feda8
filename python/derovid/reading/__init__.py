"""Reading: coded lines from files into `Lines` (in this process) or
`Partitions` (held where a runner's tasks run), with every check of the
input made before anything is computed."""
from .lines import DEFAULT_BATCH_LINES, SAMPLE_CODES, SAMPLE_COLUMNS, Lines, Pieces, sample_path
from .partitions import Partitions, read_here, read_partitions

__all__ = ["DEFAULT_BATCH_LINES", "SAMPLE_CODES", "SAMPLE_COLUMNS", "Lines", "Partitions", "Pieces",
           "read_here", "read_partitions", "sample_path"]
