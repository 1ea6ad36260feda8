"""KOVA network models of coded discourse: read coded lines, fit a model,
report it.

    import derovid
    lines = derovid.read_lines("lines.csv", conversation="team", unit="person",
                               group="condition", covariate="age", codes=["A", "B", "C"])
    model = derovid.fit(lines, rotation="means")   # or "svd", "gmr"
    print(model.summary())
    model.to_dict()                            # a JSON-ready record
    model.draw("model.png")
    model.save("my_model")                     # plain JSON and .npy files
    placed = derovid.load_model("my_model").project(derovid.read_lines("new.csv", ...))

`derovid.sample_lines()` reads the bundled sample. What a user meets:

- reading: `read_lines` and `sample_lines` return a corpus (`Corpus`:
  `Lines`, `StreamedLines` or `Partitions`);
- fitting: `fit` returns a `Model` (a `FittedModel` with the study's
  results, `StudyResults`: its `group_statistics` are `GroupStatistics`,
  its `pairs` `PairResult`, its tests `Permutation` and
  `BootstrapInterval`), whose `space` is a `FittedSpace` and whose
  `group_networks` are `GroupNetworks`; `summary_table()` is a `Summary`;
- saved models: `Model.save`, and `load_model`, which returns a
  `SavedModel` (a `FittedModel` without the study's units); `project`
  places new units and returns a `Projection`;
- errors: `InputError` (bad data or options, one line), `MissingExtra`;
  notes on the data are warned of as `DataWarning`.

The stages, in the order a line of data passes through them, are the
sub-packages `reading`, `accumulation`, `space`, `inference` and `output`,
over `base` (errors, progress, and the runner that decides where work
runs); `api` strings them together and `cli` is the command. The
numerical kernels are in the extension module `_derovid`.
"""
from . import cluster
from .accumulation import Stanza
from .api import (FittedModel, Model, Projection, SavedModel, fit, fit_reduced, load_model, read_lines,
                  sample_lines)
from .base.errors import DataWarning, InputError, MissingExtra
from .base.version import __version__
from .inference import BootstrapInterval, GroupStatistics, PairResult, Permutation, StudyResults
from .output import Row, Summary, write_results
from .reading import Corpus, Lines, Partitions, StreamedLines, sample_path
from .space import FittedSpace, GroupNetworks, Projected
from .space.reduced import ReducedFit

__all__ = ["BootstrapInterval", "Corpus", "DataWarning", "FittedModel", "FittedSpace", "GroupNetworks", "GroupStatistics",
           "InputError", "Lines", "MissingExtra", "Model", "PairResult", "Partitions", "Permutation", "Projected",
           "Projection", "ReducedFit", "Row", "SavedModel", "Stanza", "StreamedLines", "StudyResults", "Summary",
           "cluster", "fit", "fit_reduced", "load_model", "read_lines", "sample_lines", "sample_path",
           "write_results", "__version__"]
