"""Files written whole or not at all, with the permissions the user's
umask gives new files (a temporary file is made readable by its owner
only until it is complete)."""
from __future__ import annotations

import os
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Iterator


def current_umask() -> int:
    """The process's umask, read where the system shows it (setting it to
    read it back would change it for a moment for every thread)."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


@contextmanager
def replacing(path: Path, mode: str = "w") -> Iterator[Any]:
    """A file written under a temporary name beside `path` and renamed to it
    only when complete, text as UTF-8; on failure the temporary file is
    removed."""
    handle = tempfile.NamedTemporaryFile(mode, encoding=None if "b" in mode else "utf-8", dir=path.parent,
                                         prefix=f".{path.name}.", delete=False)
    try:
        with handle:
            yield handle
        os.chmod(handle.name, 0o666 & ~current_umask())
        os.replace(handle.name, path)
    except BaseException:
        os.unlink(handle.name)
        raise


@contextmanager
def replacing_folder(path: Path) -> Iterator[Path]:
    """A folder written under a temporary name beside `path` and renamed to
    it only when complete, replacing a folder of that name then; on
    failure the temporary folder is removed and `path` is left as it was."""
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = Path(tempfile.mkdtemp(dir=path.parent, prefix=f".{path.name}."))
    try:
        yield temporary
        os.chmod(temporary, 0o777 & ~current_umask())
        if path.is_dir():
            # A directory renames onto an empty one: the old folder is moved
            # aside into a fresh empty name, the new one put in its place.
            old = Path(tempfile.mkdtemp(dir=path.parent, prefix=f".{path.name}.old."))
            os.replace(path, old)
            try:
                os.replace(temporary, path)
            except BaseException:
                os.replace(old, path)
                raise
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.replace(temporary, path)
    except BaseException:
        shutil.rmtree(temporary, ignore_errors=True)
        raise
