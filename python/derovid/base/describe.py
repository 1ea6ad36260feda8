"""Short descriptions of the package's objects, for `repr` and a
notebook's cell: a few facts (sizes, names, options), never arrays."""
from __future__ import annotations

import html
from typing import Sequence

# Names listed before the rest are counted.
LISTED_NAMES = 4


def listed(names: Sequence[str]) -> str:
    """The first names, and how many there are when there are more."""
    names = [str(name) for name in names]
    shown = ", ".join(names[:LISTED_NAMES])
    return f"[{shown}, … {len(names)} in all]" if len(names) > LISTED_NAMES else f"[{shown}]"


Facts = list[tuple[str, object]]


def describe(kind: str, facts: Facts) -> str:
    """One line: `kind(name=value, …)`."""
    return f"{kind}(" + ", ".join(f"{name}={value}" for name, value in facts) + ")"


def describe_html(kind: str, facts: Facts) -> str:
    """The same facts as a small table, every text escaped."""
    rows = "".join(f'<tr><th scope="row">{html.escape(name)}</th><td>{html.escape(str(value))}</td></tr>'
                   for name, value in facts)
    return (f'<table style="text-align:left"><caption style="text-align:left">{html.escape(kind)}</caption>'
            f"{rows}</table>")


class Described:
    """A `repr` and a notebook view from the class's `_facts()`."""

    def _facts(self) -> Facts:
        raise NotImplementedError

    def __repr__(self) -> str:
        return describe(type(self).__name__, self._facts())

    def _repr_html_(self) -> str:
        return describe_html(type(self).__name__, self._facts())
