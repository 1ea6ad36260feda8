"""What is installed with the module: typed stubs, and a wheel that works in a
fresh environment."""
import os
import subprocess
import sys
import venv
from pathlib import Path

import pytest

import _derovid

ROOT = Path(__file__).resolve().parent.parent
INSTALLED = Path(_derovid.__file__).parent


def installed_stub_dir():
    # The sanitizer run imports the module from its build folder; the stubs
    # are those of the installed module.
    for entry in sys.path:
        candidate = Path(entry) / "_derovid.pyi"
        if candidate.exists():
            return Path(entry)
    pytest.fail("no _derovid.pyi installed")


def test_installed_stubs_match_the_module(tmp_path):
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "_derovid",
                    "-o", str(tmp_path / "_derovid.pyi")], check=True)
    generated = (tmp_path / "_derovid.pyi").read_text()
    where = installed_stub_dir()
    assert (where / "_derovid.pyi").read_text() == generated
    assert (where / "_derovid-stubs" / "__init__.pyi").read_text() == generated
    assert (where / "_derovid-stubs" / "py.typed").exists()
    for name in ["kova_svd", "generalized_means_rotation", "ccd_window"]:
        assert f"def {name}(" in generated


def test_type_checker_accepts_the_example_pipeline():
    result = subprocess.run([sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir",
                             str(ROOT / "build" / "mypy-cache"), str(ROOT / "examples" / "pipeline.py")],
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


def test_wheel_installs_and_imports_in_a_fresh_environment(tmp_path):
    wheel_dir = tmp_path / "wheels"
    subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps",
                    "-Cbuild-dir=build/wheel", "-w", str(wheel_dir), str(ROOT)],
                   check=True, cwd=ROOT)
    wheel, = wheel_dir.glob("derovid-*.whl")
    env_dir = tmp_path / "env"
    venv.create(env_dir, with_pip=True)
    python = env_dir / "bin" / "python"
    subprocess.run([python, "-m", "pip", "install", "-q", str(wheel)], check=True,
                   env={**os.environ, "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    check = ("import _derovid, numpy as np; "
             "r = _derovid.kova_svd(np.eye(3)); "
             "assert r['column_names'] == ['SVD1', 'SVD2', 'SVD3']; "
             "print(_derovid.__file__)")
    out = subprocess.run([python, "-c", check], check=True, capture_output=True, text=True, cwd=tmp_path)
    assert str(env_dir) in out.stdout


def test_readme_example_runs(capsys):
    readme = (ROOT / "README.md").read_text()
    example = readme.split("```python\n", 1)[1].split("```", 1)[0]
    exec(compile(example, "README.md", "exec"), {})
    assert "['SVD1', 'SVD2'] (4, 2)" in capsys.readouterr().out
