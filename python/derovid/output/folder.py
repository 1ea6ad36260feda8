"""Writing the results into an output folder: the saved model, the
summary, the JSON record, the table of units, the page and the picture,
written as one set, all or nothing."""
from __future__ import annotations

import json
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, Iterator, Sequence

import numpy as np

from .._kernels import csv_rows
from ..base.errors import InputError
from ..base.threads import in_order as threads_in_order, usable_cores
from .files import OutputSet, replacing
from .background import PAGE, PICTURE, Drawers
from .page import page_plan, write_page
from .picture import draw, picture_plan
from .record import connection_name, record
from .saved import check_model_target, write_model_files
from .summary import summary
from ..inference import StudyResults
from ..space import Projected

SUMMARY_FILE = "summary.txt"
RECORD_FILE = "model.json"
UNITS_FILE = "units.csv"
PICTURE_FILE = "kova_model.png"
PAGE_FILE = "model.html"
MODEL_DIR = "model"


def unit_columns(model: StudyResults | Projected) -> dict[str, Any]:
    """The unit table's columns, one row per unit: `unit` and `group`
    (texts), `lines` (integers), the covariate when there is one, points
    and centroids on every axis (`point_MR1`, `centroid_MR1`, …) and, for
    an ordered model, the unit's line weights, one column per connection
    named ground → response (floats)."""
    doubles: dict[str, np.ndarray] = {}
    if model.unit_covariate is not None:
        doubles["covariate"] = model.unit_covariate
    for d, name in enumerate(model.axis_names):
        doubles[f"point_{name}"] = model.points[:, d]
    for d, name in enumerate(model.axis_names[:model.centroids.shape[1]]):
        doubles[f"centroid_{name}"] = model.centroids[:, d]
    if model.space.ordered:
        for j, (ground, response) in enumerate(zip(*model.space.connections)):
            name = connection_name(model.space.code_names, ground, response, ordered=True)
            doubles[f"weight {name}"] = model.line_weights[:, j]
    groups = [model.group_names[g] if model.group_names else "" for g in model.unit_groups.tolist()]
    return {"unit": list(model.unit_names), "group": groups,
            "lines": np.ascontiguousarray(model.unit_lines, dtype=np.int64), **doubles}


def write_unit_table(model: StudyResults | Projected, path: Path) -> None:
    """The unit table (`unit_columns`) as CSV. Texts are quoted, numbers
    written with the shortest digits that read back to them, as pyarrow's
    CSV writer writes a table."""
    columns = unit_columns(model)
    texts = [_texts(columns.pop("unit")), _texts(columns.pop("group"))]
    integers = [columns.pop("lines")]
    numbers = [np.ascontiguousarray(values, dtype=np.float64) for values in columns.values()]
    header = ",".join(_quoted(name) for name in ["unit", "group", "lines", *columns])
    spans = [(first, min(first + UNIT_TABLE_ROWS, len(model.unit_names)))
             for first in range(0, len(model.unit_names), UNIT_TABLE_ROWS)]
    with replacing(path, "wb") as handle:
        handle.write(f"{header}\n".encode())
        for text in in_order(lambda span: csv_rows(texts, integers, numbers, *span), spans):
            handle.write(text)


# Rows formatted at a time: about a MB of text.
UNIT_TABLE_ROWS = 1024


def formatting_threads() -> int:
    """Threads that format the unit table: the cores this process may
    run on, at most four."""
    return max(1, min(4, usable_cores()))


def in_order(work: Callable[[Any], bytes], items: list[Any], threads: int | None = None) -> Iterator[bytes]:
    """`work(item)` for each item, in the items' order, on `threads`
    threads (`formatting_threads()` by default), as `base.threads.in_order`
    computes them."""
    yield from threads_in_order(work, items, formatting_threads() if threads is None else threads)


def _quoted(text: str) -> str:
    return '"' + text.replace('"', '""') + '"'


def _texts(texts: list[str]) -> tuple[np.ndarray, bytes]:
    """Texts as their UTF-8 bytes joined, and where each starts and ends."""
    encoded = [text.encode() for text in texts]
    offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
    np.cumsum([len(e) for e in encoded], out=offsets[1:])
    return offsets, b"".join(encoded)


def write_results(model: StudyResults, out_dir: str | os.PathLike[str],
                  picture: str | os.PathLike[str] | None = None, html: bool = True,
                  drawers: Drawers | None = None) -> dict[str, Path]:
    """Writes the saved model (the folder `model`, see `derovid.load_model`),
    the summary, the JSON record, the unit table, the picture (into
    `out_dir`, or to `picture` when given) and, unless `html` is False, the
    interactive page `model.html`; returns the paths written. With
    `drawers` (started with the picture's and, for `html`, the page's
    processes) the picture and the page are drawn in those processes while
    the rest is written here; the files are the same.

    All or nothing: the paths are checked first, every file is written
    into a temporary folder beside `out_dir`, and the set is moved into
    place when complete (the picture last), replacing an earlier run's
    outputs together (a page or a picture the new set does not hold is
    removed with them); on failure `out_dir` is left as it was. Other files
    in `out_dir` are never touched."""
    out_dir = Path(out_dir)
    picture_path = check_picture(out_dir, picture, RESULT_OUTPUTS)
    check_model_target(out_dir / MODEL_DIR)
    texts = _texts_of(model, summary, record)
    with OutputSet(out_dir, RESULT_OUTPUTS) as outputs:
        staged_picture, staged_page = outputs.stage(PICTURE_FILE), outputs.stage(PAGE_FILE)
        if drawers is not None:
            drawers.draw(PICTURE, picture_plan(model), staged_picture)
            if html:
                drawers.draw(PAGE, page_plan(model), staged_page)
        staged_model = outputs.stage(MODEL_DIR)
        staged_model.mkdir()
        write_model_files(model.space, model.group_networks, staged_model)
        written = {"model": outputs.place(staged_model, out_dir / MODEL_DIR)}
        written.update(_write_tables(model, outputs, (SUMMARY_FILE, RECORD_FILE, UNITS_FILE), texts))
        if drawers is None:
            if html:
                write_page(model, staged_page)
            draw(model, staged_picture)
        else:
            drawers.wait()
        if html:
            written["page"] = outputs.place(staged_page, out_dir / PAGE_FILE)
        written["picture"] = outputs.place(staged_picture, picture_path)
    return written


# The names this package writes into an output folder, replaced together.
RESULT_OUTPUTS = (MODEL_DIR, SUMMARY_FILE, RECORD_FILE, UNITS_FILE, PAGE_FILE, PICTURE_FILE)


def check_picture(out_dir: Path, picture: str | os.PathLike[str] | None, outputs: Sequence[str],
                  default: str = PICTURE_FILE) -> Path:
    """The picture's path: `default` in `out_dir`, or `picture`, which may
    not be a folder, lie in a missing folder (other than `out_dir`, made
    when the outputs are written) or be the path of another output. The
    output folder, if it exists, must be a folder."""
    if out_dir.exists() and not out_dir.is_dir():
        raise InputError(f"{out_dir} is not a folder")
    if picture is None:
        return out_dir / default
    path = Path(picture)
    if path.is_dir():
        raise InputError(f"the picture's path {path} is a folder")
    target = path.resolve()
    if not path.parent.is_dir() and path.parent.resolve() != out_dir.resolve():
        raise InputError(f"the picture's folder {path.parent} does not exist")
    for name in outputs:
        other = (out_dir / name).resolve()
        if name != default and (target == other or other in target.parents):
            raise InputError(f"the picture's path {path} is where the {name} output goes; choose another")
    return path


def _texts_of(results: Any, summary_of: Callable[[Any], str], record_of: Callable[[Any], dict[str, Any]]
              ) -> tuple[str, str]:
    """The summary and the JSON record as text, made before any file is written."""
    return (summary_of(results) + "\n",
            json.dumps(record_of(results), indent=2, allow_nan=False, ensure_ascii=False) + "\n")


def _write_tables(results: StudyResults | Projected, outputs: OutputSet, names: tuple[str, str, str],
                  texts: tuple[str, str]) -> dict[str, Path]:
    """Writes the summary, the JSON record and the unit table into the
    output set under `names`."""
    out_dir = outputs.out_dir
    keys = ("summary", "record", "units")
    staged = [outputs.stage(name) for name in names]
    # The unit table is formatted without holding the interpreter, so it is
    # written on a thread of its own while the rest is written here.
    with ThreadPoolExecutor(max_workers=1) as pool:
        unit_table = pool.submit(write_unit_table, results, staged[2])
        for path, text in zip(staged, texts):
            path.write_text(text, encoding="utf-8")
        unit_table.result()
    return {key: outputs.place(path, out_dir / name) for key, path, name in zip(keys, staged, names)}


def write_folder(results: StudyResults | Projected, out_dir: Path, names: tuple[str, str, str],
                 summary_of: Callable[[Any], str], record_of: Callable[[Any], dict[str, Any]],
                 draw_picture: Callable[[Any, Path], Path], picture_name: str,
                 picture: str | os.PathLike[str] | None = None) -> dict[str, Path]:
    """Writes the summary, the JSON record and the unit table of `results`
    into `out_dir` under `names` and the picture drawn by `draw_picture`
    (`picture_name` in `out_dir`, or `picture`), all or nothing as
    `write_results` does."""
    known = (*names, picture_name)
    picture_path = check_picture(out_dir, picture, known, default=picture_name)
    texts = _texts_of(results, summary_of, record_of)
    with OutputSet(out_dir, known) as outputs:
        written = _write_tables(results, outputs, names, texts)
        staged_picture = outputs.stage(picture_name)
        draw_picture(results, staged_picture)
        written["picture"] = outputs.place(staged_picture, picture_path)
    return written
