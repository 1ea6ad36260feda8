"""KOVA network models of coded discourse: read coded lines, fit a model,
report it.

    import derovid
    lines = derovid.read_lines("lines.csv", conversation="team", unit="person",
                               group="condition", covariate="age", codes=["A", "B", "C"])
    model = derovid.fit(lines)                 # rotation="means" | "svd" | "gmr"
    print(model.summary())
    model.to_dict()                            # a JSON-ready record
    model.draw("model.png")
    model.save("my_model")                     # plain JSON and .npy files
    placed = derovid.load_model("my_model").project(derovid.read_lines("new.csv", ...))

`derovid.read_lines()` without a file reads the bundled sample. The stages,
in the order a line of data passes through them, are the sub-packages
`reading`, `accumulation`, `space`, `inference` and `output`, over `base`
(errors, progress, and the runner that decides where work runs); `api`
strings them together and `cli` is the command. The numerical kernels are in
the extension module `_derovid`.
"""
from . import cluster
from .api import Model, Projection, SavedModel, fit, load_model, read_lines
from .base.errors import DataWarning, InputError, MissingExtra
from .base.version import __version__
from .output import write_results
from .reading import Lines, Partitions, sample_path
from .space import FittedSpace

__all__ = ["DataWarning", "FittedSpace", "InputError", "Lines", "MissingExtra", "Model", "Partitions", "Projection", "SavedModel",
           "cluster", "fit", "load_model", "read_lines", "sample_path", "write_results", "__version__"]
