"""The saved model: a fitted space and its groups' mean networks as a folder
of plain files, and reading them back.

Format "derovid-model", version 1. The folder holds one JSON file,
`saved_model.json` (UTF-8), an object with the keys

- `format`: "derovid-model"; `format_version`: 1, an integer raised
  whenever a reader of an earlier version could not read the folder (a
  reader refuses a version newer than its own);
- `derovid_version`: the version of the package that wrote it;
- `codes`: the code names, in the order of the data's code columns;
- `connections`: the names of the connection columns in their order, the
  module's connection key for the codes: "A & B" (undirected), or
  "A → B" (ground → response) for an ordered model;
- `axes`: the names of the axes, in order (MR1, SVD2, …);
- `rotation`: "means", "svd" or "gmr";
- `stanza`: `window_back` (lines up to and including the focal line, a
  number of at least 1 or "whole"), `window_forward` (0 or more, or
  "whole"), `weighting` ("binary" or "weighted"), `ordered` (true, false);
- `self_weight`: the weight of a self-connection in its code's node
  weight (ordered models); `unit_circle`: whether the nodes were moved
  onto the unit circle;
- `groups`: the names of the fitted groups, in the model's order (empty
  for a model of one population);
- `arrays`: for each array below, `{"file": …, "dtype": "float64",
  "shape": [...]}`;

and the arrays, each a `.npy` file of little-endian float64 in C order,
for K codes, C connections (K(K−1)/2 undirected, K² ordered), D axes and
G groups:

- `centre.npy` (C): the mean of the fitted units' length-1 line weights;
- `rotation.npy` (C × D): the orthonormal axes, one column each;
- `nodes.npy` (K × D): one row per code;
- `group_line_weights.npy` (max(1, G) × C): each fitted group's mean of
  its units' length-1 line weights (one row, all units, without groups);
  not needed to place units, but to draw them over the fitted networks.

A unit's point is (its length-1 line weights − centre) · rotation; its
centroid is its node weights (from the connection key and the
self-weight) times the nodes.

Reading runs no code from the files: the JSON is plain data, and each
`.npy` header is read and checked (version, float64, shape against the
JSON and the code and axis counts, file size against the header and the
shape) before its data are read without pickle, so that a damaged or
crafted folder ends in one `InputError` naming the file.
"""
from __future__ import annotations

import json
import math
import os
import reprlib
from pathlib import Path
from typing import Any, Callable, NoReturn

import numpy as np
from numpy.lib import format as npy

from ..accumulation import WHOLE, Stanza
from ..base.errors import InputError
from ..base.version import __version__
from ..space import ROTATIONS, FittedSpace, GroupNetworks
from .files import replacing_folder
from .record import connection_name

FORMAT = "derovid-model"
FORMAT_VERSION = 1
MODEL_FILE = "saved_model.json"
ARRAY_FILES = {"centre": "centre.npy", "rotation": "rotation.npy", "nodes": "nodes.npy",
               "group_line_weights": "group_line_weights.npy"}
FLOAT64 = np.dtype("<f8")
WEIGHTINGS = ("binary", "weighted")
LEAST_CODES = 3
# The .npy header versions read here: np.save writes 1.0, and 2.0 for a
# header too long for 1.0; each reader bounds the header it will parse.
NPY_HEADERS: dict[tuple[int, int], Callable[[Any], tuple[tuple[int, ...], bool, np.dtype]]] = {
    (1, 0): npy.read_array_header_1_0, (2, 0): npy.read_array_header_2_0}
_shown = reprlib.Repr()
_shown.maxstring = _shown.maxother = 60
_shown.maxlist = 6


def save_model(space: FittedSpace, networks: GroupNetworks, path: Path) -> Path:
    """Writes the model into the folder `path` (see the module's
    docstring), under a temporary name renamed when complete. A folder
    already there is replaced if it holds a saved model or nothing."""
    if path.exists() and not path.is_dir():
        raise InputError(f"{path} is not a folder")
    if path.is_dir() and not (path / MODEL_FILE).is_file() and any(path.iterdir()):
        raise InputError(f"{path}: the folder holds files but no saved model; save into a new or empty folder")
    arrays = {"centre": space.centre, "rotation": space.axes, "nodes": space.nodes,
              "group_line_weights": networks.line_weights}
    arrays = {name: np.ascontiguousarray(array, dtype=FLOAT64) for name, array in arrays.items()}
    description = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "derovid_version": __version__,
        "codes": list(space.code_names),
        "connections": _connection_names(space.code_names, space.stanza),
        "axes": list(space.axis_names),
        "rotation": space.rotation,
        "stanza": space.stanza.record(),
        "self_weight": float(space.self_weight),
        "unit_circle": bool(space.unit_circle),
        "groups": list(networks.names),
        "arrays": {name: {"file": ARRAY_FILES[name], "dtype": "float64", "shape": list(array.shape)}
                   for name, array in arrays.items()},
    }
    with replacing_folder(path) as folder:
        for name, array in arrays.items():
            with open(folder / ARRAY_FILES[name], "wb") as handle:
                np.save(handle, array, allow_pickle=False)
        with open(folder / MODEL_FILE, "w", encoding="utf-8") as handle:
            json.dump(description, handle, indent=2, allow_nan=False, ensure_ascii=False)
            handle.write("\n")
    return path


def load_model(path: Path) -> tuple[FittedSpace, GroupNetworks]:
    """Reads a saved model back (see the module's docstring for what is
    checked)."""
    if not path.exists():
        raise InputError(f"{path}: no such folder")
    if not path.is_dir():
        raise InputError(f"{path} is not a folder (a saved model is a folder)")
    description = _Description(path / MODEL_FILE)
    code_names = description.names("codes", least=LEAST_CODES)
    axis_names = description.names("axes", least=1)
    group_names = description.names("groups", least=0)
    rotation = description.choice("rotation", ROTATIONS)
    stanza = description.stanza()
    self_weight = description.number("self_weight")
    unit_circle = description.boolean("unit_circle")
    connection_names = description.names("connections", least=1)

    n_codes, n_axes = len(code_names), len(axis_names)
    n_connections = stanza.n_connections(n_codes)
    # Counts first: the key of the connections is made only for as many
    # codes as the file names connections.
    if len(connection_names) != n_connections:
        description.fail(f"{len(connection_names)} connections named, but {n_codes} codes "
                         f"{'ordered' if stanza.ordered else 'undirected'} have {n_connections}")
    expected = _connection_names(code_names, stanza)
    for i, (given, wanted) in enumerate(zip(connection_names, expected)):
        if given != wanted:
            description.fail(f"connection {i + 1} is named {given!r}, but the codes give {wanted!r} there")
    groups = f"{len(group_names)} groups" if group_names else "one population"
    shapes = {"centre": ((n_connections,), f"{n_connections} connections"),
              "rotation": ((n_connections, n_axes), f"{n_connections} connections × {n_axes} axes"),
              "nodes": ((n_codes, n_axes), f"{n_codes} codes × {n_axes} axes"),
              "group_line_weights": ((max(1, len(group_names)), n_connections),
                                     f"{groups} × {n_connections} connections")}
    arrays = {name: description.array(name, shape, what) for name, (shape, what) in shapes.items()}
    space = FittedSpace(code_names=code_names, connections=stanza.connections(n_codes), stanza=stanza,
                        rotation=rotation, axis_names=axis_names, centre=arrays["centre"],
                        axes=arrays["rotation"], nodes=arrays["nodes"], unit_circle=unit_circle,
                        self_weight=self_weight)
    return space, GroupNetworks(names=group_names, line_weights=arrays["group_line_weights"])


def _connection_names(code_names: list[str], stanza: Stanza) -> list[str]:
    from_, to = stanza.connections(len(code_names))
    return [connection_name(code_names, a, b, stanza.ordered) for a, b in zip(from_.tolist(), to.tolist())]


class _Description:
    """The JSON file of a saved model, read and checked key by key; every
    failure names the file."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.folder = path.parent
        _regular_file(path)
        try:
            text = path.read_text(encoding="utf-8")
        except FileNotFoundError:
            raise InputError(f"{path}: no such file (not a saved model's folder)") from None
        except UnicodeDecodeError:
            raise InputError(f"{path}: not UTF-8 text, so not a saved model") from None
        except OSError as error:
            raise InputError(f"{path}: cannot be read ({error.strerror})") from None
        try:
            self.data = json.loads(text)
        except json.JSONDecodeError as error:
            raise InputError(f"{path}: not valid JSON ({error.msg}, line {error.lineno}, "
                             f"column {error.colno})") from None
        except (ValueError, RecursionError) as error:
            # Parsed JSON that Python refuses: a number of too many digits,
            # arrays nested too deeply.
            raise InputError(f"{path}: not valid JSON ({_first_sentence(error).split('; ')[0]})") from None
        if not isinstance(self.data, dict):
            self.fail(f"not a saved model: a JSON object is expected, not {type(self.data).__name__}")
        found = self.get("format")
        if found != FORMAT:
            self.fail(f"not a saved model of this package (format {_shown.repr(found)}, expected {FORMAT!r})")
        version = self.get("format_version")
        if isinstance(version, bool) or not isinstance(version, int) or version < 1:
            self.fail(f"'format_version' must be a whole number of at least 1, not {_shown.repr(version)}")
        if version > FORMAT_VERSION:
            self.fail(f"format version {version} is newer than this derovid ({__version__}) reads "
                      f"(up to {FORMAT_VERSION}); update derovid to load this model")

    def fail(self, text: str) -> NoReturn:
        raise InputError(f"{self.path}: {text}")

    def get(self, key: str, within: dict[str, Any] | None = None, where: str = "") -> Any:
        data = self.data if within is None else within
        if key not in data:
            self.fail(f"'{where}{key}' is missing")
        return data[key]

    def _wrong(self, key: str, what: str, value: Any) -> NoReturn:
        self.fail(f"'{key}' must be {what}, not {_shown.repr(value)}")

    def names(self, key: str, least: int) -> list[str]:
        value = self.get(key)
        what = f"a list of at least {least} distinct names" if least else "a list of distinct names"
        if (not isinstance(value, list) or len(value) < least
                or not all(isinstance(v, str) and v for v in value) or len(set(value)) != len(value)):
            self._wrong(key, what, value)
        return list(value)

    def choice(self, key: str, choices: tuple[str, ...]) -> str:
        value = self.get(key)
        if value not in choices:
            self._wrong(key, f"one of {', '.join(choices)}", value)
        return value

    def boolean(self, key: str, within: dict[str, Any] | None = None, where: str = "") -> bool:
        value = self.get(key, within, where)
        if not isinstance(value, bool):
            self._wrong(where + key, "true or false", value)
        return value

    def number(self, key: str) -> float:
        value = self.get(key)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not (0 <= value < math.inf):
            self._wrong(key, "a finite number of at least 0", value)
        return float(value)

    def stanza(self) -> Stanza:
        entry = self.get("stanza")
        if not isinstance(entry, dict):
            self._wrong("stanza", "an object", entry)
        extents = {}
        for key, least in (("window_back", 1), ("window_forward", 0)):
            value = self.get(key, entry, "stanza.")
            if value != WHOLE and (isinstance(value, bool) or not isinstance(value, int) or value < least):
                self._wrong(f"stanza.{key}", f"a whole number of at least {least} or {WHOLE!r}", value)
            extents[key] = value
        weighting = self.get("weighting", entry, "stanza.")
        if weighting not in WEIGHTINGS:
            self._wrong("stanza.weighting", f"one of {', '.join(WEIGHTINGS)}", weighting)
        ordered = self.boolean("ordered", entry, "stanza.")
        try:
            return Stanza(back=extents["window_back"], forward=extents["window_forward"],
                          weighted=weighting == "weighted", ordered=ordered)
        except InputError as error:
            self.fail(str(error))

    def array(self, name: str, shape: tuple[int, ...], what: str) -> np.ndarray:
        """The array `name`, of the `shape` that the model's counts (`what`)
        give, checked against its entry here and its file's header and size
        before its data are read."""
        arrays = self.get("arrays")
        if not isinstance(arrays, dict):
            self._wrong("arrays", "an object", arrays)
        entry = self.get(name, arrays, "arrays.")
        if not isinstance(entry, dict):
            self._wrong(f"arrays.{name}", "an object", entry)
        file = self.get("file", entry, f"arrays.{name}.")
        if not isinstance(file, str) or file in ("", ".", "..") or "/" in file or "\\" in file:
            self._wrong(f"arrays.{name}.file", "a file name in the model's folder", file)
        if self.get("dtype", entry, f"arrays.{name}.") != "float64":
            self._wrong(f"arrays.{name}.dtype", "'float64'", entry["dtype"])
        listed = self.get("shape", entry, f"arrays.{name}.")
        if listed != list(shape):
            self.fail(f"{name} has shape {_shown.repr(listed)}, but the model's {what} give {list(shape)}")
        return _read_npy(self.folder / file, shape, self.path.name)


def _first_sentence(error: BaseException) -> str:
    return " ".join(str(error).split()).split(". ")[0].rstrip(".")


def _regular_file(path: Path) -> None:
    """A folder, a pipe or a device in a file's place is refused before it
    is opened: opening a pipe would wait for a writer."""
    if path.exists() and not path.is_file():
        raise InputError(f"{path}: not a regular file")


def _read_npy(path: Path, shape: tuple[int, ...], described_in: str) -> np.ndarray:
    def fail(text: str) -> NoReturn:
        raise InputError(f"{path}: {text}")

    _regular_file(path)
    try:
        handle = open(path, "rb")
    except FileNotFoundError:
        raise InputError(f"{path}: no such file") from None
    except OSError as error:
        raise InputError(f"{path}: cannot be read ({error.strerror})") from None
    with handle:
        try:
            version = npy.read_magic(handle)
            if version not in NPY_HEADERS:
                raise ValueError(f"format version {version[0]}.{version[1]}, not 1.0 or 2.0")
            header_shape, _, dtype = NPY_HEADERS[version](handle)
        except (ValueError, TypeError) as error:
            # NumPy's first sentence: what follows is advice for np.load.
            fail(f"not a readable .npy file ({_first_sentence(error)})")
        if dtype.hasobject:
            fail(f"holds Python objects (dtype {dtype}), not float64 numbers: refused")
        if dtype.kind != "f" or dtype.itemsize != FLOAT64.itemsize:
            fail(f"holds {dtype} values, not float64")
        if header_shape != shape:
            fail(f"its header gives shape {list(header_shape)}, but {described_in} gives {list(shape)}")
        needed = handle.tell() + math.prod(shape) * dtype.itemsize
        size = os.fstat(handle.fileno()).st_size
        if size != needed:
            fail(f"{size} bytes, but its header and shape {list(shape)} of float64 need {needed}: "
                 f"{'truncated' if size < needed else 'bytes after the data'}")
        handle.seek(0)
        array = npy.read_array(handle, allow_pickle=False)
    array = np.ascontiguousarray(array, dtype=np.float64)
    if not np.isfinite(array).all():
        fail("holds values that are not finite numbers")
    return array
