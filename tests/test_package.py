"""What `pip install .` puts in place besides the module: the package, its
sample data, the command and the optional extra."""
import importlib.metadata
import subprocess
import sys

import derovid


def test_distribution_holds_the_package_the_command_and_the_extra():
    distribution = importlib.metadata.distribution("derovid")
    scripts = {e.name: e.value for e in distribution.entry_points if e.group == "console_scripts"}
    assert scripts == {"derovid": "derovid.cli:main"}
    files = {str(f) for f in distribution.files}
    assert {"derovid/__init__.py", "derovid/cli.py", "derovid/data/sample_lines.csv",
            "derovid/py.typed"} <= files
    requirements = distribution.requires
    assert "numpy>=1.24" in requirements
    pipeline = sorted(r.split(";")[0].split(">")[0] for r in requirements if 'extra == "pipeline"' in r)
    assert pipeline == ["bokeh", "matplotlib", "pyarrow", "scipy", "tqdm"]
    assert derovid.__version__ == distribution.version


def test_the_module_alone_needs_only_numpy():
    """Importing the package pulls in neither pyarrow, matplotlib, tqdm nor
    SciPy; each is loaded when its piece is used."""
    code = ("import sys, derovid; "
            "print(sorted(m for m in ['pyarrow', 'matplotlib', 'tqdm', 'scipy', 'pandas', 'dask', 'distributed'] if m in sys.modules))")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "[]"
