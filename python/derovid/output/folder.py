"""Writing the results into an output folder: the saved model, the
summary, the JSON record, the table of units and the picture, each under a
temporary name renamed when complete."""
from __future__ import annotations

import json
import os
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from pathlib import Path
from typing import Any, Callable, Iterator

import numpy as np

from .._kernels import csv_rows
from .files import replacing
from .background import PAGE, PICTURE, Drawers
from .page import page_plan, write_page
from .picture import draw, picture_plan
from .record import connection_name, record
from .saved import save_model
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
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    return max(1, min(4, cores))


def in_order(work: Callable[[Any], bytes], items: list[Any], threads: int | None = None) -> Iterator[bytes]:
    """`work(item)` for each item, in the items' order, computed by
    `threads` threads (`formatting_threads()` by default) a few items
    ahead of the one the caller takes (`work` must let go of the
    interpreter to gain from them). When the caller stops, or `work`
    fails, the items not yet started are not started."""
    threads = formatting_threads() if threads is None else threads
    if threads <= 1 or len(items) <= 1:
        yield from map(work, items)
        return
    ahead = 2 * threads
    with ThreadPoolExecutor(max_workers=threads) as pool:
        pending: deque[Future[bytes]] = deque()
        try:
            for item in items:
                pending.append(pool.submit(work, item))
                if len(pending) > ahead:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()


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
    the rest is written here; the files are the same."""
    out_dir = Path(out_dir)
    picture_path = out_dir / PICTURE_FILE if picture is None else Path(picture)
    if drawers is None:
        saved = save_model(model.space, model.group_networks, out_dir / MODEL_DIR)
        written = write_folder(model, out_dir, (SUMMARY_FILE, RECORD_FILE, UNITS_FILE), summary, record,
                               draw, picture_path)
        if html:
            written["page"] = write_page(model, out_dir / PAGE_FILE)
        return {**written, "model": saved}
    out_dir.mkdir(parents=True, exist_ok=True)
    drawers.draw(PICTURE, picture_plan(model), picture_path)
    if html:
        drawers.draw(PAGE, page_plan(model), out_dir / PAGE_FILE)
    saved = save_model(model.space, model.group_networks, out_dir / MODEL_DIR)
    written = write_folder(model, out_dir, (SUMMARY_FILE, RECORD_FILE, UNITS_FILE), summary, record)
    return {**written, **drawers.wait(), "model": saved}


def write_folder(results: StudyResults | Projected, out_dir: Path, names: tuple[str, str, str],
                 summary_of: Callable[[Any], str], record_of: Callable[[Any], dict[str, Any]],
                 draw_picture: Callable[[Any, Path], Path] | None = None, picture_path: Path | None = None
                 ) -> dict[str, Path]:
    """Writes the summary, the JSON record and the unit table of `results`
    into `out_dir` under `names` and, with `draw_picture`, the picture to
    `picture_path`, each file under a temporary name renamed when complete."""
    out_dir.mkdir(parents=True, exist_ok=True)
    summary_name, record_name, units_name = names
    written = {"summary": out_dir / summary_name, "record": out_dir / record_name, "units": out_dir / units_name}
    # The unit table is formatted without holding the interpreter, so it is
    # written on a thread of its own while the rest is written here.
    with ThreadPoolExecutor(max_workers=1) as pool:
        unit_table = pool.submit(write_unit_table, results, written["units"])
        with replacing(written["summary"]) as handle:
            handle.write(summary_of(results) + "\n")
        with replacing(written["record"]) as handle:
            json.dump(record_of(results), handle, indent=2, allow_nan=False, ensure_ascii=False)
            handle.write("\n")
        if draw_picture is not None and picture_path is not None:
            written["picture"] = draw_picture(results, picture_path)
        unit_table.result()
    return written
