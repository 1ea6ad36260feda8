"""The picture and the page drawn in processes of their own.

Importing matplotlib and Bokeh and drawing with them costs more than
reading and fitting a small model, and holds the interpreter all along. The
command therefore starts one process per drawing while it reads and fits
the data, as soon as a core is free (when its plan is ready at the latest):
each imports its library meanwhile, then receives its drawing's plan, draws
it and writes it while the command writes the other files. A plan is
plain values and arrays (`picture_plan`, `page_plan`), handed over in a
temporary folder as JSON and .npy files (never pickle); the process answers
with one JSON line on its standard output.

A process that fails makes the command fail: an error the user can fix
(a folder that cannot be written, a missing library) is raised here as the
same kind of error, anything else (a fault, a process killed) as
`DrawingFailed`, one line with the process's traceback beside it. A
process dies with its parent (on Linux; elsewhere it sees the end of its
standard input and exits); `Drawers.close` ends the processes still
running and removes the plans.
"""
from __future__ import annotations

import gc
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import traceback
from pathlib import Path
from typing import Any, Callable

import numpy as np

from ..base.errors import InputError, MissingExtra, require
from ..base.signals import signals_held
from ..base.threads import usable_cores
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
    """The process drawing the picture or the page failed; the message says
    how in one line, `details` holds what the process wrote on its
    standard error (its traceback)."""

    def __init__(self, message: str, details: str = ""):
        super().__init__(message)
        self.details = details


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


# How the drawing processes wait for a core: the machine's runnable tasks
# looked at every FREE_CORE_POLL seconds, a core free when FREE_POLLS looks
# in a row find fewer of them than the cores this process may use.
FREE_CORE_POLL = 0.05
FREE_POLLS = 3


def drawing_command(kind: str) -> list[str]:
    """The command of the process drawing `kind`."""
    return [sys.executable, "-c", f"from derovid.output.background import serve; serve({kind!r})"]


def a_core_is_free() -> bool:
    """Whether fewer tasks are runnable on the machine (the kernel's count,
    the thread asking among them) than the cores this process may use."""
    try:
        with open("/proc/loadavg", encoding="ascii") as handle:
            runnable = int(handle.read().split()[3].split("/")[0])
    except (OSError, ValueError, IndexError):
        return True
    return runnable - 1 < usable_cores()


def other_work_fills_the_cores() -> bool:
    """Whether the machine's load over the last minute (before this
    command's own work) is at least the cores this process may use: no core
    will be free, and waiting for one would only delay the drawings."""
    try:
        return os.getloadavg()[0] >= usable_cores()
    except OSError:
        return False


class _WhenACoreIsFree:
    """Calls `start()` once, on a thread of its own, as soon as a core is
    free (at once when other work already fills the cores), or when `now()`
    asks (then waiting for it to return and raising what it raised);
    `cancel()` makes sure it is never called.

    The drawing processes start this way rather than at once: on two cores
    their imports (seconds of CPU for matplotlib and Bokeh) halve the
    reading's share of the cores. Started at a lower priority instead, they
    starved for as long as other jobs kept the cores busy, and so did
    processes waiting for a free core on a machine that other work kept
    full: the command then waited for their imports after its own work
    (measured: benchmarks/README.md)."""

    def __init__(self, start: Callable[[], None]):
        self._asked = threading.Event()
        self._started = threading.Event()
        self._ended = threading.Event()
        self._cancelled = False
        self._error: BaseException | None = None
        self._thread = threading.Thread(target=self._wait_then, args=(start,), name="derovid-drawing-start",
                                        daemon=True)
        self._thread.start()

    def _wait_then(self, start: Callable[[], None]) -> None:
        free = FREE_POLLS if other_work_fills_the_cores() else 0
        while free < FREE_POLLS and not self._asked.wait(FREE_CORE_POLL):
            free = free + 1 if a_core_is_free() else 0
        try:
            if not self._cancelled:
                start()
        except BaseException as error:  # raised by `now`
            self._error = error
        finally:
            self._started.set()
        # Linux sends the drawing processes' parent-death signal when the
        # thread that started them ends, not the process: this thread lives
        # until `cancel`.
        self._ended.wait()

    def now(self) -> None:
        self._asked.set()
        self._started.wait()
        if self._error is not None:
            raise self._error

    def cancel(self) -> None:
        self._cancelled = True
        self._asked.set()
        self._started.wait()
        self._ended.set()
        self._thread.join()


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
        self._start = _WhenACoreIsFree(lambda: self._start_processes(kinds))

    def _start_processes(self, kinds: list[str]) -> None:
        for kind in kinds:
            self._processes[kind] = subprocess.Popen(
                drawing_command(kind), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def __enter__(self) -> Drawers:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def draw(self, kind: str, plan: dict[str, Any], path: Path) -> None:
        self._start.now()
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
        raise DrawingFailed(f"drawing {what} failed: {_how_it_ended(status, err)}", err.strip())

    def close(self) -> None:
        self._start.cancel()
        # Done whole even when an interrupt arrives meanwhile: it is raised after.
        with signals_held():
            for process in self._processes.values():
                if process.poll() is None:
                    process.kill()
                process.wait()
                for stream in (process.stdin, process.stdout, process.stderr):
                    if stream is not None and not stream.closed:
                        stream.close()
            shutil.rmtree(self._plans, ignore_errors=True)


def _how_it_ended(status: int, err: str) -> str:
    if status < 0:
        try:
            name = signal.Signals(-status).name
        except ValueError:
            name = f"signal {-status}"
        return f"its process was killed by {name}"
    last = err.strip().splitlines()[-1:] or ["no message"]
    return f"its process ended with status {status} ({last[0]})"


def _end_with_parent() -> None:
    """Asks Linux to kill this process when the process that started it
    ends, however it ends (elsewhere the end of standard input does it,
    once the request has been read)."""
    if not sys.platform.startswith("linux"):
        return
    try:
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


# prctl's option: the signal sent to this process when its parent ends.
PR_SET_PDEATHSIG = 1


def serve(kind: str) -> None:
    """A drawing process: imports its library, reads one request from
    standard input, draws its plan into its path and answers on standard
    output; it ends without the interpreter's teardown, which for these
    libraries takes longer than the drawing of a small model."""
    preload, draw = KINDS[kind]
    status = 0
    _end_with_parent()
    # Ctrl-C in a terminal reaches the whole process group: the command
    # decides, and ends this process if it must.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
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
