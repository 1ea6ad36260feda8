"""The model's results as text, as a JSON record and as a table of units,
and writing them into an output folder."""
from __future__ import annotations

import json
import os
import tempfile
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from dataclasses import asdict
from pathlib import Path
from typing import TYPE_CHECKING, Any, Iterator

import numpy as np

from . import inference
from .errors import require

if TYPE_CHECKING:
    from .model import Model

SUMMARY_FILE = "summary.txt"
RECORD_FILE = "model.json"
UNITS_FILE = "units.csv"
PICTURE_FILE = "kova_model.png"


def _version() -> str:
    from . import __version__
    return __version__


_RELABELLED = {"conversation": "whole conversations", "unit": "single units"}


def by_construction(model: Model) -> str | None:
    """Why the groups' separation on the first axis is no finding, or None
    when the axis was not chosen from the groups."""
    if not model.axis_from_groups:
        return None
    return f"{model.column_names[0]} is built to separate the groups"


def fit_interval_method(model: Model) -> str | None:
    bootstrap = model.fit_bootstrap
    if bootstrap is None:
        return None
    within = " within groups" if model.conversations_nested_in_groups else ""
    failed = f", {bootstrap.failed} without a model left out" if bootstrap.failed else ""
    scale = " on Fisher's z" if bootstrap.method == "basic" else ""
    return (f"{bootstrap.level:.0%} {bootstrap.method} bootstrap interval{scale}, {bootstrap.replicates} resamples "
            f"of conversations{within} with the model refitted, seed {model.options['seed']}{failed}")


def permutation_line(model: Model) -> str | None:
    test = model.permutation
    if test is None:
        if model.axis_from_groups and len(model.group_names) == 2:
            return (f"no test of the group difference: {by_construction(model)}, so its separation "
                    f"is there by construction (--permutations B tests it)")
        return None
    refitted = f"; {test.axis} refitted for each" if model.axis_from_groups else ""
    return (f"permutation test of the difference of the group means on {test.axis}: "
            f"p = {test.pvalue:.4g} ({test.permutations} relabellings of {_RELABELLED[test.level]}, "
            f"seed {test.seed}{refitted})")


def summary(model: Model) -> str:
    names = model.column_names
    window = model.window
    if window["scanned"]:
        window_line = f"window: {window['window_size']} lines (lag profile peaks at lag {window['peak_lag']})"
    else:
        window_line = f"window: {window['window_size']} lines (given, no scan)"
    lines = [
        f"lines: {model.n_lines} in {model.n_conversations} conversations",
        window_line,
        f"units: {len(model.units)} in groups " + ", ".join(
            f"{s.name} ({s.units})" for s in model.group_statistics),
        "variance on the first (orthonormal) axes: " + ", ".join(
            f"{n} {share:.1%}" for n, share in zip(names[:4], model.variance_shares[:4])),
        "goodness of fit (points vs centroids, r over unit pairs, descriptive):",
    ]
    for name, (r, low, high) in zip(names, model.correlation):
        interval = f"  [{low:.3f}, {high:.3f}]" if model.fit_bootstrap is not None else ""
        lines.append(f"  {name:>5}: r = {r:.3f}{interval}")
    method = fit_interval_method(model)
    lines.append(f"  intervals: {method}" if method else
                 "  no interval (--bootstrap B resamples conversations)")
    lines.append(f"group means ({model.group_interval}, half-widths):")
    for s in model.group_statistics:
        lines.append(f"  {s.name:>10}: {names[0]} {s.mean[0]:+.3f} (±{s.half_width[0]:.3f})   "
                     f"{names[1]} {s.mean[1]:+.3f} (±{s.half_width[1]:.3f})   "
                     f"[{s.units} units, {s.conversations} conversations]")
    if model.effect_size is not None:
        first, second = model.group_names
        reason = by_construction(model)
        lines.append(f"effect size on {names[0]} ({first} − {second}): "
                     f"Cohen's d = {model.effect_size:+.2f}" + (f" (descriptive: {reason})" if reason else ""))
    test = permutation_line(model)
    if test:
        lines.append(test)
    lines += [f"note: {n}" for n in model.notes]
    return "\n".join(lines)


def record(model: Model) -> dict[str, Any]:
    names = model.column_names
    plotted = names[:model.correlation.shape[0]]
    effect = None
    if model.effect_size is not None:
        effect = {"statistic": "cohens_d", "axis": names[0], "groups": list(model.group_names),
                  "value": model.effect_size, "descriptive": True,
                  "axis_built_from_groups": model.axis_from_groups}
    bootstrap = model.fit_bootstrap
    fit_interval = None if bootstrap is None else {
        "method": fit_interval_method(model), "level": bootstrap.level,
        "replicates": bootstrap.replicates, "seed": model.options["seed"], "failed": bootstrap.failed}
    permutation = None
    if model.permutation is not None:
        permutation = {**asdict(model.permutation), "statistic_name": "abs_difference_of_group_means",
                       "groups": list(model.group_names), "axis_refitted": model.axis_from_groups}
    result = {
        "derovid_version": _version(),
        "inputs": model.inputs,
        "options": model.options,
        "lines": model.n_lines,
        "conversations": model.n_conversations,
        "units": len(model.units),
        "window": model.window,
        "rotation": {"name": model.rotation_name, "axes": names,
                     "orthonormalised": model.axes_orthonormalised,
                     "module_orthonormality_error": inference.orthonormality_error(model.module_rotation),
                     "variance_shares": model.variance_shares.tolist()},
        "nodes": {code: dict(zip(names, row)) for code, row in zip(model.code_names, model.nodes.tolist())},
        "units_nested_in_conversations": model.units_nested_in_conversations,
        "conversations_nested_in_groups": model.conversations_nested_in_groups,
        "group_interval": model.group_interval,
        "groups": [{**s.to_dict(), "axes": plotted} for s in model.group_statistics],
        "effect_size": effect,
        "fit": [{"axis": axis, "r": r, "lower": low, "upper": high}
                for axis, (r, low, high) in zip(plotted, model.correlation.tolist())],
        "fit_interval": fit_interval,
        "separation_by_construction": by_construction(model),
        "permutation_test": permutation,
        "notes": list(model.notes),
    }
    return _finite_or_none(result)


def _finite_or_none(value: Any) -> Any:
    """JSON has no NaN: non-finite numbers become null."""
    if isinstance(value, dict):
        return {k: _finite_or_none(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite_or_none(v) for v in value]
    if isinstance(value, (float, np.floating)):
        return float(value) if np.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    return value


@contextmanager
def replacing(path: Path, mode: str = "w") -> Iterator[Any]:
    """A file written under a temporary name beside `path` and renamed to it
    only when complete; on failure the temporary file is removed."""
    handle = tempfile.NamedTemporaryFile(mode, dir=path.parent, prefix=f".{path.name}.", delete=False)
    try:
        with handle:
            yield handle
        os.replace(handle.name, path)
    except BaseException:
        os.unlink(handle.name)
        raise


def write_unit_table(model: Model, path: Path) -> None:
    """One row per unit: group, lines, covariate, points and centroids on every axis."""
    pa = require("pyarrow", "writing the unit table")
    pacsv = require("pyarrow.csv", "writing the unit table")
    columns = {
        "unit": _arrow_strings(pa, model.units),
        "group": _arrow_strings(pa, [model.group_names[g] for g in model.unit_groups.tolist()]),
        "lines": _arrow_numbers(pa, model.unit_lines.astype(np.int64)),
        "covariate": _arrow_numbers(pa, model.unit_covariate),
    }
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


def write_results(model: Model, out_dir: Path, picture: Path | None = None) -> dict[str, Path]:
    """Writes the summary, the JSON record, the unit table and the picture
    (into `out_dir`, or to `picture` when given); returns the paths written."""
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
        written["picture"] = model.draw(out_dir / PICTURE_FILE if picture is None else picture)
        unit_table.result()
    return written
