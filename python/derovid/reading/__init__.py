"""Reading: coded lines from files or data frames into `Lines` (in this
process, whole), `StreamedLines` (in this process, read in batches at each
pass) or from files into `Partitions` (held where a runner's tasks run),
with every check of the input made before anything is computed."""
from .corpus import Corpus, NotYetRead, corpus_facts
from .lines import (ALL_CODES, DEFAULT_BATCH_LINES, NAME_JOINER, PARQUET_SUFFIXES, SAMPLE_CODES, SAMPLE_COLUMNS,
                    Lines, Pieces,
                    is_frame, names_files, read_one, sample_path)
from .partitions import (READING_VARIABLE, STREAM_FROM_LINES, JoinedUnits, Partitions, joined_unit_conversation,
                         joined_unit_conversation_pairs,
                         read_here, read_partitions)
from .streamed import Interleaved, StreamedLines, read_streamed

__all__ = ["Corpus", "NotYetRead", "corpus_facts", "ALL_CODES", "DEFAULT_BATCH_LINES", "Interleaved", "JoinedUnits", "NAME_JOINER", "PARQUET_SUFFIXES", "SAMPLE_CODES", "SAMPLE_COLUMNS", "Lines",
           "Partitions", "Pieces", "READING_VARIABLE", "STREAM_FROM_LINES", "StreamedLines", "is_frame", "joined_unit_conversation", "joined_unit_conversation_pairs", "names_files", "read_here", "read_one", "read_partitions",
           "read_streamed", "sample_path"]
