"""Files written whole or not at all, with the permissions the user's
umask gives new files (a temporary file is made readable by its owner
only until it is complete)."""
from __future__ import annotations

import errno
import os
import shutil
import tempfile
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Iterator, Sequence

from ..base.signals import signals_held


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


class OutputSet:
    """A set of outputs written into a temporary folder beside `out_dir` and
    moved into place together when every one is complete.

    `stage(name)` gives the path to write an output to; `place(staged,
    final)` names where it goes (in `out_dir` or elsewhere, as an explicit
    picture path). On success the outputs of `known` names already in
    `out_dir` (an earlier run's) are moved aside, the new ones renamed into
    place in the order they were placed, and the old ones removed; the
    user's other files in `out_dir` are never touched. SIGINT and SIGTERM
    wait while the outputs are renamed, so that an interrupt finds either
    the earlier set or the new one. On failure, or an interrupt before
    then, the temporary folder is removed and `out_dir` is as it was."""

    def __init__(self, out_dir: Path, known: Sequence[str]):
        self.out_dir = out_dir
        self.known = list(known)
        self._placed: list[tuple[Path, Path]] = []
        self._created = _missing_parents(out_dir)
        # Beside the folder itself (a link to a folder, ".", or a name with
        # ".." resolved), so that every rename stays on its file system.
        real = out_dir.resolve()
        real.parent.mkdir(parents=True, exist_ok=True)
        self.folder = Path(tempfile.mkdtemp(dir=real.parent, prefix=f".{real.name}.writing."))

    def stage(self, name: str) -> Path:
        return self.folder / name

    def place(self, staged: Path, final: Path) -> Path:
        self._placed.append((staged, final))
        return final

    def __enter__(self) -> OutputSet:
        return self

    def __exit__(self, kind: type[BaseException] | None, *rest: object) -> None:
        try:
            if kind is None:
                with signals_held():
                    self._commit()
        except BaseException:
            self._discard()
            raise
        if kind is not None:
            self._discard()
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def _commit(self) -> None:
        mode = 0o777 & ~current_umask()
        for staged, _ in self._placed:
            if staged.is_dir():
                os.chmod(staged, mode)
        self.out_dir.mkdir(exist_ok=True)
        aside = self.folder / ".earlier"
        aside.mkdir()
        moved: list[Path] = []
        finals = {final for _, final in self._placed}
        earlier = [self.out_dir / name for name in self.known]
        try:
            for path in earlier + sorted(finals - set(earlier)):
                if path.is_symlink() or path.exists():
                    os.replace(path, aside / str(len(moved)))
                    moved.append(path)
            done: list[Path] = []
            try:
                for staged, final in self._placed:
                    _move(staged, final)
                    done.append(final)
            except BaseException:
                for final in done:
                    _remove(final)
                raise
        except BaseException:
            for i, path in enumerate(moved):
                os.replace(aside / str(i), path)
            raise

    def _discard(self) -> None:
        with signals_held():
            shutil.rmtree(self.folder, ignore_errors=True)
            for folder in self._created:
                try:
                    folder.rmdir()
                except OSError:
                    break


def _missing_parents(path: Path) -> list[Path]:
    """The folders above `path` that do not exist yet, deepest first."""
    missing = []
    for parent in path.absolute().parents:
        if parent.exists():
            break
        missing.append(parent)
    return missing


def _move(source: Path, target: Path) -> None:
    """Renames `source` to `target`; across file systems (an explicit
    picture path elsewhere) the file is copied beside `target` first."""
    try:
        os.replace(source, target)
    except OSError as error:
        if error.errno != errno.EXDEV:
            raise
        with replacing(target, "wb") as handle, open(source, "rb") as copied:
            shutil.copyfileobj(copied, handle)


def _remove(path: Path) -> None:
    if path.is_dir() and not path.is_symlink():
        shutil.rmtree(path, ignore_errors=True)
    else:
        path.unlink(missing_ok=True)

