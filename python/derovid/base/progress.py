"""Stage lines with elapsed time and a progress bar, or nothing at all."""
from __future__ import annotations

import io
import sys
import time
from typing import Any

from .errors import require


class Progress:
    """Reports to standard error; `quiet` silences every report."""

    def __init__(self, quiet: bool = False):
        self.quiet = quiet
        self.started = time.perf_counter()

    def stage(self, message: str) -> None:
        if not self.quiet:
            print(f"[{time.perf_counter() - self.started:8.3f}s] {message}", file=sys.stderr, flush=True)

    def prepare(self) -> None:
        """Sets the progress bar's library up (its first bar costs several
        milliseconds), so that the stages that show bars are timed without it."""
        if not self.quiet:
            tqdm = require("tqdm", "the progress bar").tqdm
            tqdm(total=1, file=io.StringIO(), leave=False).close()

    def bar(self, total: int | None, unit: str) -> Any:
        """A bar counting up to `total` (None: unknown) (tqdm's, drawn where standard error is a
        terminal), or one that shows nothing; either closes at the end of a
        `with` block."""
        if self.quiet:
            return _SilentBar()
        tqdm = require("tqdm", "the progress bar").tqdm
        # disable=None: drawn only where standard error is a terminal, so that
        # a log keeps the stage lines without the bars' redrawing.
        return tqdm(total=total, unit=f" {unit}", file=sys.stderr, leave=False,
                    dynamic_ncols=True, mininterval=0.5, disable=None)


class _SilentBar:
    def update(self, n: int = 1) -> None:
        pass

    def close(self) -> None:
        pass

    def __enter__(self) -> _SilentBar:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


SILENT = Progress(quiet=True)
