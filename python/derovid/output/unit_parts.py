"""The unit table where the units are: a folder `units/` of parts, one per
range of unit names (see `derovid.space.reduced`), each written by the task
that holds its range, so that no row passes through this process. The
parts are written into a temporary folder beside `units/` and renamed into
place once all are written: the folder is whole or absent. The workers
write it, so it must be on storage they share with this process."""
from __future__ import annotations

import os
import shutil
import uuid
from pathlib import Path
from typing import Any, Sequence

import numpy as np

from ..base.errors import InputError, require
from ..base.runner import Runner
from ..space.reduced import ReducedFit, UnitRange, unit_rows

UNITS_DIR = "units"
PART_FORMATS = ("parquet", "csv")


def part_name(index: int, format: str) -> str:
    return f"part-{index:05d}.{format}"


def write_part(units: UnitRange, folder: str, index: int, fit: ReducedFit, group_names: list[str],
               connections: tuple[np.ndarray, np.ndarray], n_codes: int, self_weight: float, format: str) -> str:
    """One range's rows (`unit`, `group`, `lines`, `point_<axis>`,
    `centroid_<axis>`, as the unit table has them) as a part in `folder`."""
    pa = require("pyarrow", "the unit table's parts")
    points, centroids = unit_rows(units, fit.centre, fit.axes, fit.nodes, connections, n_codes, self_weight)
    columns: dict[str, Any] = {
        "unit": pa.array(units.names.tolist(), type=pa.string()),
        "group": pa.array([group_names[g] if group_names else "" for g in units.groups.tolist()], type=pa.string()),
        "lines": pa.array(units.lines, type=pa.int64())}
    columns.update({f"point_{name}": points[:, d] for d, name in enumerate(fit.axis_names)})
    columns.update({f"centroid_{name}": centroids[:, d] for d, name in enumerate(fit.axis_names)})
    table = pa.table(columns)
    path = Path(folder) / part_name(index, format)
    if format == "parquet":
        require("pyarrow.parquet", "the unit table's parts").write_table(table, path)
    else:
        require("pyarrow.csv", "the unit table's parts").write_csv(table, path)
    return str(path)


def write_unit_parts(runner: Runner, ranges: Sequence[Any], fit: ReducedFit, group_names: list[str],
                     connections: tuple[np.ndarray, np.ndarray], n_codes: int, self_weight: float, out_dir: Path,
                     format: str = "parquet") -> Path:
    """The folder `out_dir/units` of parts, one per range, written where the
    ranges are; returns its path. An existing folder of that name is
    replaced only once every part is written."""
    if format not in PART_FORMATS:
        raise InputError(f"the unit table's parts are {' or '.join(PART_FORMATS)}, not {format!r}")
    target = Path(out_dir) / UNITS_DIR
    staging = Path(out_dir) / f".{UNITS_DIR}-{uuid.uuid4().hex}"
    staging.mkdir(parents=True)
    try:
        handles = [runner.map(write_part, [units], folder=str(staging), index=index, fit=fit,
                              group_names=group_names, connections=connections, n_codes=n_codes,
                              self_weight=self_weight, format=format)[0] for index, units in enumerate(ranges)]
        list(runner.results(handles))
        if target.exists():
            shutil.rmtree(target)
        os.replace(staging, target)
    finally:
        if staging.exists():
            shutil.rmtree(staging)
    return target
