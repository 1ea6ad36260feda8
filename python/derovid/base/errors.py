"""What goes wrong with the user's input, as opposed to a fault in the package."""
from __future__ import annotations

import importlib
import importlib.util
import os
import stat
import sys
from pathlib import Path
from types import ModuleType

EXTRA = "pipeline"


class InputError(ValueError):
    """The data or the options cannot give a model; the message says why in one line."""


class DataWarning(UserWarning):
    """Something in the data that the results may silently suffer from (a
    group named twice in different case, a code on every line, …); the
    results also carry it as a note."""


class MissingExtra(ImportError):
    """A piece of the package needs a library that is not installed."""


def _missing(module: str, purpose: str, extra: str = EXTRA) -> MissingExtra:
    return MissingExtra(f"{purpose} needs {module.split('.')[0]}, which is not installed: "
                        f"pip install 'derovid[{extra}]'")


def check_installed(module: str, purpose: str, extra: str = EXTRA) -> None:
    """Fails early when a library is missing, without the cost of importing it."""
    top = module.split(".")[0]
    if top in sys.modules and sys.modules[top] is not None:
        return
    if top in sys.modules or importlib.util.find_spec(top) is None:
        raise _missing(module, purpose, extra)


def require(module: str, purpose: str, extra: str = EXTRA) -> ModuleType:
    """Imports an optional library, or says which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise _missing(module, purpose, extra) from error


def check_file(path: Path) -> None:
    """A file to read: it must exist and be a regular file, checked before
    it is opened (opening a pipe would wait for a writer)."""
    try:
        mode = os.stat(path).st_mode
    except (FileNotFoundError, NotADirectoryError):
        raise InputError(f"{path}: no such file") from None
    except (OSError, ValueError) as error:
        # A name the system refuses: too long, or holding a NUL.
        raise InputError(f"{str(path)[:200]!r}: cannot be read ({getattr(error, 'strerror', None) or error})") \
            from None
    if not stat.S_ISREG(mode):
        raise InputError(f"{path}: not a regular file")
