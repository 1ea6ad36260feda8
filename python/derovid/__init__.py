"""KOVA network models of coded discourse: read coded lines, fit a model,
report it.

    import derovid
    lines = derovid.read_lines("lines.csv", conversation="team", unit="person",
                               group="condition", covariate="age", codes=["A", "B", "C"])
    model = derovid.fit(lines)                 # rotation="means" | "svd" | "gmr"
    print(model.summary())
    model.to_dict()                            # a JSON-ready record
    model.draw("model.png")

`derovid.read_lines()` without a file reads the bundled sample. The numerical
kernels are in the extension module `_derovid`.
"""
from importlib.metadata import PackageNotFoundError, version

from .errors import InputError, MissingExtra
from .lines import Lines, read_lines, sample_path
from .model import Model, fit
from .report import write_results

try:
    __version__ = version("derovid")
except PackageNotFoundError:  # imported from a source tree
    __version__ = "0+unknown"

__all__ = ["InputError", "Lines", "MissingExtra", "Model", "fit", "read_lines", "sample_path",
           "write_results", "__version__"]
