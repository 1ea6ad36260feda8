"""Writing the results into an output folder: the summary, the JSON record,
the table of units and the picture, each under a temporary name renamed
when complete."""
from __future__ import annotations

import json
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

from ..base.errors import require
from .files import replacing
from .picture import draw
from .record import record
from .summary import summary
from ..inference import StudyResults

SUMMARY_FILE = "summary.txt"
RECORD_FILE = "model.json"
UNITS_FILE = "units.csv"
PICTURE_FILE = "kova_model.png"


def write_unit_table(model: StudyResults, path: Path) -> None:
    """One row per unit: group, lines, covariate (when there is one), points
    and centroids on every axis."""
    pa = require("pyarrow", "writing the unit table")
    pacsv = require("pyarrow.csv", "writing the unit table")
    columns = {
        "unit": _arrow_strings(pa, model.units),
        "group": _arrow_strings(pa, [model.group_names[g] if model.group_names else ""
                                     for g in model.unit_groups.tolist()]),
        "lines": _arrow_numbers(pa, model.unit_lines.astype(np.int64)),
    }
    if model.unit_covariate is not None:
        columns["covariate"] = _arrow_numbers(pa, model.unit_covariate)
    for d, name in enumerate(model.column_names):
        columns[f"point_{name}"] = _arrow_numbers(pa, model.points[:, d])
    for d, name in enumerate(model.column_names[:model.centroids.shape[1]]):
        columns[f"centroid_{name}"] = _arrow_numbers(pa, model.centroids[:, d])
    with replacing(path, "wb") as handle:
        pacsv.write_csv(pa.Table.from_arrays(list(columns.values()), names=list(columns)), handle)


# Arrays built from buffers: pyarrow's conversions from Python and NumPy
# objects import pandas when it is installed, which costs more than the table.

def _arrow_numbers(pa, values: np.ndarray):
    values = np.ascontiguousarray(values)
    kind = {np.dtype(np.int64): pa.int64(), np.dtype(np.float64): pa.float64()}[values.dtype]
    return pa.Array.from_buffers(kind, len(values), [None, pa.py_buffer(values)])


def _arrow_strings(pa, texts: list[str]):
    encoded = [text.encode() for text in texts]
    offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
    np.cumsum([len(e) for e in encoded], out=offsets[1:])
    return pa.Array.from_buffers(pa.large_string(), len(encoded),
                                 [None, pa.py_buffer(offsets), pa.py_buffer(b"".join(encoded))])


def write_results(model: StudyResults, out_dir: str | os.PathLike[str],
                  picture: str | os.PathLike[str] | None = None) -> dict[str, Path]:
    """Writes the summary, the JSON record, the unit table and the picture
    (into `out_dir`, or to `picture` when given); returns the paths written."""
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    written = {"summary": out_dir / SUMMARY_FILE, "record": out_dir / RECORD_FILE,
               "units": out_dir / UNITS_FILE}
    # pyarrow formats the unit table without holding the interpreter, so it
    # is written on a thread of its own while the rest is written here.
    with ThreadPoolExecutor(max_workers=1) as pool:
        unit_table = pool.submit(write_unit_table, model, written["units"])
        with replacing(written["summary"]) as handle:
            handle.write(summary(model) + "\n")
        with replacing(written["record"]) as handle:
            json.dump(record(model), handle, indent=2, allow_nan=False, ensure_ascii=False)
            handle.write("\n")
        written["picture"] = draw(model, out_dir / PICTURE_FILE if picture is None else Path(picture))
        unit_table.result()
    return written
