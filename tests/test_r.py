"""The package from R: the README's R script run end to end through
reticulate (Debian's r-base-core and r-cran-reticulate), its results the
same as Python's."""
import csv
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import derovid

pytestmark = [
    pytest.mark.r,
    pytest.mark.skipif(sys.version_info >= (3, 12), reason="Debian's reticulate 1.28 imports the imp module, "
                       "which Python 3.12 removed"),
    pytest.mark.skipif(shutil.which("Rscript") is None, reason="R is not installed (./dev installs it)"),
]

SCRIPT = Path(__file__).parent / "r" / "from_r.R"


def read_csv(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


@pytest.fixture(scope="module")
def from_r(tmp_path_factory):
    out = tmp_path_factory.mktemp("from_r")
    environment = {**os.environ, "RETICULATE_PYTHON": sys.executable}
    run = subprocess.run(["Rscript", str(SCRIPT), str(derovid.sample_path()), str(out)], env=environment,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return out


def test_r_fits_the_model_python_fits(from_r):
    model = derovid.fit(derovid.sample_lines(), window=4, permutations=19, bootstrap=10, seed=1)
    assert (from_r / "summary.txt").read_text() == model.summary() + "\n"
    units = read_csv(from_r / "units.csv")
    assert [row["unit"] for row in units] == model.unit_names
    for column, values in model.unit_table().items():
        if column not in ("unit", "group"):
            np.testing.assert_allclose([float(row[column]) for row in units], values, rtol=1e-12)
    groups = read_csv(from_r / "groups.csv")
    assert [(row["group"], int(row["units"])) for row in groups] == \
        [(s.name, s.units) for s in model.group_statistics]
    rows = read_csv(from_r / "rows.csv")
    assert [(row["label"], row["value"]) for row in rows] == \
        [(row.label, row.value) for row in model.summary_table().rows]


def test_the_readme_r_example_runs_as_written(tmp_path):
    readme = (Path(__file__).parent.parent / "README.md").read_text()
    (tmp_path / "example.R").write_text(readme.split("```r\n", 1)[1].split("```", 1)[0])
    run = subprocess.run(["Rscript", "example.R"], cwd=tmp_path, capture_output=True, text=True, timeout=600,
                         env={**os.environ, "RETICULATE_PYTHON": sys.executable})
    assert run.returncode == 0, run.stderr
    assert "permutation test of the difference of the group means on MR1: p = " in run.stdout
    assert derovid.load_model(tmp_path / "my_model").space.axis_names[0] == "MR1"


def test_r_places_the_lines_in_the_model_it_saved(from_r):
    placed = read_csv(from_r / "placed.csv")
    units = read_csv(from_r / "units.csv")
    assert [row["unit"] for row in placed] == [row["unit"] for row in units]
    point_columns = [name for name in units[0] if name.startswith("point_")]
    np.testing.assert_allclose([[float(row[c]) for c in point_columns] for row in placed],
                               [[float(row[c]) for c in point_columns] for row in units], atol=1e-10)
    assert derovid.load_model(from_r / "model").space.code_names == derovid.reading.SAMPLE_CODES
