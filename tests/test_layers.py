"""The package's layers: each stage imports only from the stages below it,
declared as an import-linter contract and checked on the source tree."""
import ast
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "python" / "derovid"
LINT_IMPORTS = Path(sys.executable).with_name("lint-imports")


def lint_imports(source: Path, config: Path = ROOT / "pyproject.toml") -> subprocess.CompletedProcess:
    return subprocess.run([str(LINT_IMPORTS), "--config", str(config), "--no-cache"],
                          cwd=source, env={"PYTHONPATH": str(source), "PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True)


def test_the_layer_contract_is_kept():
    result = lint_imports(ROOT / "python")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "1 kept, 0 broken" in result.stdout


def test_an_import_that_points_back_up_breaks_the_contract(tmp_path):
    shutil.copytree(PACKAGE, tmp_path / "derovid", ignore=shutil.ignore_patterns("__pycache__"))
    reading = tmp_path / "derovid" / "reading" / "lines.py"
    reading.write_text(reading.read_text() + "\nfrom ..api import fit  # noqa\n")
    result = lint_imports(tmp_path)
    assert result.returncode != 0
    assert "derovid.reading is not allowed to import derovid.api" in result.stdout
    assert "derovid.reading.lines -> derovid.api" in result.stdout


def _package_imports_in_functions(path: Path) -> list[str]:
    """Imports of the package's own modules (relative, or by the package's
    names) made inside a function body, and any loading of them by name."""
    found = []
    tree = ast.parse(path.read_text(), filename=str(path))
    for function in ast.walk(tree):
        if not isinstance(function, (ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        for node in ast.walk(function):
            if isinstance(node, ast.ImportFrom) and (node.level > 0 or
                                                     (node.module or "").split(".")[0] in ("derovid", "_derovid")):
                found.append(f"{path.name}:{node.lineno}")
            if isinstance(node, ast.Import) and any(a.name.split(".")[0] in ("derovid", "_derovid")
                                                    for a in node.names):
                found.append(f"{path.name}:{node.lineno}")
    for node in ast.walk(tree):
        if not isinstance(node, ast.Call) or not node.args:
            continue
        name = getattr(node.func, "id", getattr(node.func, "attr", ""))
        target = node.args[0]
        if name in ("__import__", "import_module", "require") and isinstance(target, ast.Constant) and \
                str(target.value).startswith(("derovid", "_derovid", ".")):
            found.append(f"{path.name}:{node.lineno} {name}({target.value!r})")
    return found


@pytest.mark.parametrize("path", sorted(PACKAGE.rglob("*.py")), ids=lambda p: str(p.relative_to(PACKAGE)))
def test_no_module_imports_the_package_inside_a_function(path):
    assert _package_imports_in_functions(path) == []
