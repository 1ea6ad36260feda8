"""The picture and the page drawn in processes of their own.

Importing matplotlib and Bokeh and drawing with them costs more than
reading and fitting a small model, and holds the interpreter all along. The
command therefore starts one process per drawing before it reads the data:
each imports its library while the data are read and fitted, then receives
its drawing's plan, draws it and writes it while the command writes the
other files. A plan is plain values and arrays (`picture_plan`,
`page_plan`), handed over in a temporary folder as JSON and .npy files
(never pickle); the process answers with one JSON line on its standard
output.

A process that fails makes the command fail: an error the user can fix
(a folder that cannot be written, a missing library) is raised here as the
same kind of error, anything else as `DrawingFailed` with the process's
traceback. A process whose parent is gone sees the end of its standard
input and exits; `Drawers.close` ends the processes still running.
"""
from __future__ import annotations

import gc
import json
import os
import shutil
import subprocess
import sys
import tempfile
import traceback
from pathlib import Path
from typing import Any, Callable

import numpy as np

from ..base.errors import InputError, MissingExtra, require
from .page import PURPOSE as PAGE_PURPOSE, _bokeh, write_page_plan
from .picture import draw_plan

PICTURE = "picture"
PAGE = "page"
PLAN_FILE = "plan.json"
# The errors a process reports that the user can act on, raised again here
# as their own kind; any other is a fault of the package.
USER_ERRORS: dict[str, type[Exception]] = {"OSError": OSError, "MissingExtra": MissingExtra,
                                           "InputError": InputError}


class DrawingFailed(RuntimeError):
    """The process drawing the picture or the page failed."""


def _preload_picture() -> None:
    require("matplotlib.figure", "the picture")
    require("matplotlib.backends.backend_agg", "the picture")


def _preload_page() -> None:
    _bokeh()


# What each process imports ahead, and how it draws its plan into a path.
KINDS: dict[str, tuple[Callable[[], None], Callable[[dict[str, Any], Path], Path]]] = {
    PICTURE: (_preload_picture, draw_plan),
    PAGE: (_preload_page, write_page_plan),
}
WHAT = {PICTURE: "the picture", PAGE: PAGE_PURPOSE}


def pack(plan: dict[str, Any], folder: Path) -> None:
    """Writes a plan into `folder`: its arrays as .npy files, the rest as JSON."""
    values = {key: value for key, value in plan.items() if not isinstance(value, np.ndarray)}
    arrays = {key: value for key, value in plan.items() if isinstance(value, np.ndarray)}
    for key, value in arrays.items():
        np.save(folder / f"{key}.npy", value, allow_pickle=False)
    (folder / PLAN_FILE).write_text(json.dumps({"values": values, "arrays": list(arrays)}), encoding="utf-8")


def unpack(folder: Path) -> dict[str, Any]:
    """The plan `pack` wrote into `folder`."""
    packed = json.loads((folder / PLAN_FILE).read_text(encoding="utf-8"))
    arrays = {key: np.load(folder / f"{key}.npy", allow_pickle=False) for key in packed["arrays"]}
    return {**packed["values"], **arrays}


class Drawers:
    """One process per kind of drawing (`PICTURE`, `PAGE`), started now.

    `draw` hands a process its plan and the path to write; `wait` waits for
    every process given a plan and returns the paths written, or raises the
    first failure; `close` (also at the end of a `with` block) ends every
    process still running and removes the plans."""

    def __init__(self, kinds: list[str]):
        self._plans = Path(tempfile.mkdtemp(prefix="derovid-plans-"))
        self._processes: dict[str, subprocess.Popen] = {}
        self._paths: dict[str, Path] = {}
        try:
            for kind in kinds:
                self._processes[kind] = subprocess.Popen(
                    [sys.executable, "-c", f"from derovid.output.background import serve; serve({kind!r})"],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> Drawers:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def draw(self, kind: str, plan: dict[str, Any], path: Path) -> None:
        folder = self._plans / kind
        folder.mkdir()
        pack(plan, folder)
        process = self._processes[kind]
        self._paths[kind] = path
        assert process.stdin is not None  # started with a pipe
        try:
            process.stdin.write(json.dumps({"plan": str(folder), "path": str(path)}).encode() + b"\n")
            process.stdin.flush()
        except BrokenPipeError:
            pass  # the process has already ended: `wait` says why

    def wait(self) -> dict[str, Path]:
        written = {}
        for kind in self._paths:
            process = self._processes[kind]
            out, err = process.communicate()
            written[kind] = self._answer(kind, process.returncode, out.decode(errors="replace"),
                                         err.decode(errors="replace"))
        return written

    def _answer(self, kind: str, status: int, out: str, err: str) -> Path:
        what = WHAT[kind]
        try:
            answer = json.loads(out.strip().splitlines()[-1]) if out.strip() else {}
        except json.JSONDecodeError:
            answer = {}
        if status == 0 and "written" in answer:
            # What the library warned of while drawing, as drawing here would show it.
            sys.stderr.write(err)
            return Path(answer["written"])
        if "error" in answer and answer["kind"] in USER_ERRORS:
            raise USER_ERRORS[answer["kind"]](f"{what}: {answer['error']}")
        raise DrawingFailed(f"drawing {what} failed (its process ended with status {status}):\n{err.strip()}")

    def close(self) -> None:
        for process in self._processes.values():
            if process.poll() is None:
                process.kill()
            process.wait()
            for stream in (process.stdin, process.stdout, process.stderr):
                if stream is not None and not stream.closed:
                    stream.close()
        shutil.rmtree(self._plans, ignore_errors=True)


def serve(kind: str) -> None:
    """A drawing process: imports its library, reads one request from
    standard input, draws its plan into its path and answers on standard
    output; it ends without the interpreter's teardown, which for these
    libraries takes longer than the drawing of a small model."""
    preload, draw = KINDS[kind]
    status = 0
    try:
        preload()
        # What the library left in memory lives as long as the process: the
        # collector need not walk it again at every collection while the
        # drawing makes its objects (a sixth of the page's drawing time for
        # small models).
        gc.freeze()
        request = sys.stdin.readline()
        if request:
            request = json.loads(request)
            path = draw(unpack(Path(request["plan"])), Path(request["path"]))
            _answer({"written": str(path)})
    except BaseException as error:
        status = 1
        traceback.print_exc()
        name = next((name for name, kind_ in USER_ERRORS.items() if isinstance(error, kind_)), type(error).__name__)
        _answer({"error": str(error), "kind": name})
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os._exit(status)


def _answer(answer: dict[str, Any]) -> None:
    sys.stdout.write(json.dumps(answer) + "\n")
