"""What goes wrong with the user's input, as opposed to a fault in the package."""
from __future__ import annotations

import importlib
from types import ModuleType

EXTRA = "pipeline"


class InputError(ValueError):
    """The data or the options cannot give a model; the message says why in one line."""


class MissingExtra(ImportError):
    """A piece of the package needs a library that is not installed."""


def require(module: str, purpose: str) -> ModuleType:
    """Imports an optional library, or says which extra brings it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise MissingExtra(
            f"{purpose} needs {module.split('.')[0]}, which is not installed: "
            f"pip install 'derovid[{EXTRA}]'") from error
