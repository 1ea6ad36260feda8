"""Huge pages for the command's processes.

Large arrays (the parsed lines, the unit sums, the space's matrices) are
mostly touched once after they are allocated, so what their memory costs is
the system zeroing it at first touch. Where the system backs an array with
2 MiB huge pages (NumPy, Arrow's allocator and the module ask for them),
each huge page must be found and zeroed whole; on virtual machines whose
host takes freed memory back, that cost 1 to 20 ms a huge page, and at
10,000,000 lines a quarter of the command's CPU (`benchmarks/README.md`).
Small pages come from memory already in use and cost far less there, and
about the same elsewhere for memory touched once.

The command therefore turns huge pages off for its own process and the
processes it starts (the drawing processes, a local cluster's workers);
the API leaves the caller's process as it is.
"""
from __future__ import annotations

import ctypes
import os
import sys
from typing import Callable

from .errors import InputError

HUGE_PAGES_VARIABLE = "DEROVID_HUGE_PAGES"
HUGE_PAGES_OFF = "off"
HUGE_PAGES_SYSTEM = "system"
# prctl(2): PR_SET_THP_DISABLE; the setting is inherited by children and
# kept across exec.
_SET_THP_DISABLE = 41


def _prctl() -> Callable[..., int] | None:
    if not sys.platform.startswith("linux"):
        return None
    try:
        prctl = ctypes.CDLL(None, use_errno=True).prctl
    except (OSError, AttributeError):
        return None
    prctl.restype = ctypes.c_int
    prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]
    return prctl


def huge_pages_setting() -> str:
    """What `DEROVID_HUGE_PAGES` asks for: "off" (the default) or "system"
    (huge pages as the system sets them)."""
    setting = os.environ.get(HUGE_PAGES_VARIABLE, "") or HUGE_PAGES_OFF
    if setting not in (HUGE_PAGES_OFF, HUGE_PAGES_SYSTEM):
        raise InputError(f"{HUGE_PAGES_VARIABLE} is {HUGE_PAGES_OFF!r}, {HUGE_PAGES_SYSTEM!r} or unset, "
                         f"not {setting!r}")
    return setting


def disable_huge_pages() -> bool:
    """Turns transparent huge pages off for this process and those it
    starts from now on; False where the system cannot (not Linux, or a
    kernel without the setting), which changes nothing else."""
    prctl = _prctl()
    return prctl is not None and prctl(_SET_THP_DISABLE, 1, 0, 0, 0) == 0


def apply_huge_pages_setting() -> None:
    """Huge pages off for this process and those it starts, unless
    `DEROVID_HUGE_PAGES` is "system" (an unknown value is an `InputError`)."""
    if huge_pages_setting() == HUGE_PAGES_OFF:
        disable_huge_pages()
