"""A fitted model saved, loaded and applied to new data: the fitted units
placed where the fit put them, new units where a hand computation with the
module's functions puts them, a saved model read back bit for bit, damaged
or crafted folders refused with one line naming the file, and the command
`derovid project` end to end."""
import csv
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from numpy.lib import format as npy

import _derovid
import derovid
from derovid import InputError
from derovid.cli import main
from derovid.output import MODEL_FILE

pa = pytest.importorskip("pyarrow")
pacsv = pytest.importorskip("pyarrow.csv")

SCRIPT = Path(sys.executable).parent / "derovid"
CODES = derovid.reading.SAMPLE_CODES
SAMPLE = {"covariate": "experience", "codes": CODES}
# The model's options of the cases below, from the plainest model on.
MODELS = {
    "plain": {},
    "ordered": {"ordered": True},
    "weighted whole window": {"weighted": True, "window": "whole"},
    "ordered weighted whole window": {"ordered": True, "weighted": True, "window": "whole", "self_weight": 1.5},
    "forward window, unit circle": {"window": 3, "window_forward": 2, "unit_circle": True},
    "svd": {"rotation": "svd"},
}


class Where(os.PathLike):
    """A path-like object that is not a `pathlib.Path`."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


def sample_table():
    return pacsv.read_csv(derovid.sample_path())


def half(table, odd):
    """The conversations of the sample numbered odd (or even): guided-01, open-03, …"""
    number = np.array([int(name.split("-")[1]) for name in table.column("conversation").to_pylist()])
    return table.filter(pa.array(number % 2 == (1 if odd else 0)))


@pytest.fixture(scope="module")
def halves():
    table = sample_table()
    return half(table, odd=True), half(table, odd=False)


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    """A model of the sample, saved: its folder, and the model."""
    model = derovid.fit(derovid.sample_lines())
    folder = tmp_path_factory.mktemp("saved") / "model"
    model.save(folder)
    return folder, model


def by_hand(space, table):
    """The new units of `table` placed with the module's functions called
    directly: each conversation's line weights, summed per speaker, scaled
    to length 1, less the fitted centre, times the fitted axes; centroids
    as node weights times nodes."""
    stanza = space.stanza
    whole = 1 << 30
    arguments = {"window_back": whole if stanza.back == "whole" else stanza.back,
                 "window_forward": whole if stanza.forward == "whole" else stanza.forward,
                 "binary": not stanza.weighted, "ordered": stanza.ordered}
    rows = table.to_pylist()
    speakers = sorted({row["speaker"] for row in rows})
    sums = {speaker: 0.0 for speaker in speakers}
    for conversation in dict.fromkeys(row["conversation"] for row in rows):
        lines = [row for row in rows if row["conversation"] == conversation]
        codes = np.array([[row[code] for code in CODES] for row in lines], dtype=float)
        weights = _derovid.accumulate_stanza(codes, **arguments)
        for row, line_weights in zip(lines, weights):
            sums[row["speaker"]] = sums[row["speaker"]] + line_weights
    vectors = np.array([sums[speaker] for speaker in speakers])
    vectors /= np.linalg.norm(vectors, axis=1, keepdims=True)
    from_, to = (_derovid.directed_connection_key(len(CODES)) if stanza.ordered
                 else _derovid.undirected_connection_key(len(CODES)))
    node_weights = _derovid.node_weights_by_key(vectors, from_, to, len(CODES), space.self_weight)
    return speakers, vectors, (vectors - space.centre) @ space.axes, node_weights @ space.nodes


@pytest.mark.parametrize("options", MODELS.values(), ids=MODELS.keys())
def test_the_fitted_lines_are_placed_where_the_fit_put_them(options, tmp_path):
    lines = derovid.sample_lines()
    model = derovid.fit(lines, **options)
    loaded = derovid.load_model(model.save(tmp_path / "model"))
    for placed in (model.project(lines), loaded.project(lines)):
        assert placed.unit_names == model.unit_names
        np.testing.assert_array_equal(placed.line_weights, model.line_weights)
        np.testing.assert_array_equal(placed.points, model.points)
        np.testing.assert_array_equal(placed.centroids, model.centroids)


@pytest.mark.parametrize("options", MODELS.values(), ids=MODELS.keys())
def test_new_units_are_placed_as_a_hand_computation_places_them(halves, options):
    fitted_half, new_half = halves
    model = derovid.fit(derovid.read_lines(fitted_half, **SAMPLE), **options)
    placed = model.project(derovid.read_lines(new_half, **SAMPLE))
    speakers, vectors, points, centroids = by_hand(model.space, new_half)
    assert placed.unit_names == speakers and len(speakers) == 48
    assert placed.group_names == ["guided", "open"]
    assert [placed.group_names[g] for g in placed.unit_groups] == [s.split("-")[0] for s in speakers]
    np.testing.assert_allclose(placed.line_weights, vectors, rtol=1e-13, atol=1e-15)
    np.testing.assert_allclose(placed.points, points, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(placed.centroids, centroids, rtol=1e-12, atol=1e-14)
    # Centred by the fitted centre: the new units' own mean point is not 0.
    assert np.abs(placed.points.mean(axis=0)).max() > 1e-3


def test_saved_and_loaded_back_bit_for_bit(saved, tmp_path):
    folder, model = saved
    loaded = derovid.load_model(Where(folder))
    space, again = model.space, loaded.space
    for name in ("centre", "axes", "nodes"):
        assert getattr(again, name).dtype == np.float64
        np.testing.assert_array_equal(getattr(again, name), getattr(space, name))
    for name in ("code_names", "axis_names", "rotation", "stanza", "self_weight", "unit_circle"):
        assert getattr(again, name) == getattr(space, name), name
    for a, b in zip(again.connections, space.connections):
        np.testing.assert_array_equal(a, b)
    assert loaded.group_networks.names == ["guided", "open"]
    means = [model.line_weights[model.unit_groups == g].mean(axis=0) for g in range(2)]
    np.testing.assert_array_equal(loaded.group_networks.line_weights, np.array(means))
    # Saved again from the loaded model: the same files, byte for byte.
    resaved = loaded.save(str(tmp_path / "again"))
    assert sorted(p.name for p in resaved.iterdir()) == sorted(p.name for p in folder.iterdir())
    for path in folder.iterdir():
        assert (resaved / path.name).read_bytes() == path.read_bytes(), path.name
    new = derovid.read_lines(half(sample_table(), odd=False), **SAMPLE)
    first, second = model.project(new), loaded.project(new)
    np.testing.assert_array_equal(first.points, second.points)
    np.testing.assert_array_equal(first.centroids, second.centroids)


def test_the_folder_is_the_documented_format(saved):
    folder, model = saved
    description = json.loads((folder / MODEL_FILE).read_text())
    assert description["format"] == "derovid-model" and description["format_version"] == 1
    assert description["derovid_version"] == derovid.__version__
    assert description["codes"] == CODES
    assert description["connections"][:2] == ["Data & Hypothesis", "Data & Method"]
    assert len(description["connections"]) == 21 and description["axes"][:2] == ["MR1", "SVD2"]
    assert description["rotation"] == "means" and description["groups"] == ["guided", "open"]
    assert description["stanza"] == {"window_back": 4, "window_forward": 0, "weighting": "binary", "ordered": False}
    assert description["self_weight"] == 2.0 and description["unit_circle"] is False
    expected = {"centre": model.space.centre, "rotation": model.space.axes, "nodes": model.space.nodes}
    assert set(description["arrays"]) == {*expected, "group_line_weights"}
    for name, entry in description["arrays"].items():
        assert entry["file"] == f"{name}.npy" and entry["dtype"] == "float64"
        array = np.load(folder / entry["file"], allow_pickle=False)
        assert array.dtype == np.dtype("<f8") and list(array.shape) == entry["shape"]
        if name in expected:
            np.testing.assert_array_equal(array, expected[name])


def test_a_model_of_one_population_keeps_one_mean_network(tmp_path):
    model = derovid.fit(derovid.sample_lines(group=None), rotation="svd", ordered=True)
    loaded = derovid.load_model(model.save(tmp_path / "model"))
    assert loaded.group_networks.names == [] and loaded.group_networks.labels == ["all units"]
    np.testing.assert_array_equal(loaded.group_networks.line_weights, model.line_weights.mean(axis=0)[None])
    placed = loaded.project(derovid.sample_lines(group=None))
    assert placed.group_names == [] and "units: 96, no groups" in placed.summary()
    np.testing.assert_array_equal(placed.points, model.points)


# Damaged and crafted folders: each edit of a saved model's folder, and the
# message after the file's path.

def edit_json(change):
    def edit(folder):
        description = json.loads((folder / MODEL_FILE).read_text())
        change(description)
        (folder / MODEL_FILE).write_text(json.dumps(description))
        return MODEL_FILE
    return edit


def write_npy(name, header, data=b""):
    """A .npy file of `name` with the given header fields and data bytes."""
    def edit(folder):
        with open(folder / name, "wb") as handle:
            npy.write_array_header_1_0(handle, header)
            handle.write(data)
        return name
    return edit


def replace_file(name, write):
    def edit(folder):
        write(folder / name)
        return name
    return edit


def truncate(name, by):
    def edit(folder):
        path = folder / name
        path.write_bytes(path.read_bytes()[:-by])
        return name
    return edit


def remove(name):
    def edit(folder):
        (folder / name).unlink()
        return name
    return edit


def many_axes(description):
    """A description of 100,000 axes, which a rotation of 21 × 100,000 would need."""
    description["axes"] = [f"A{i}" for i in range(100_000)]
    description["arrays"]["rotation"]["shape"] = [21, 100_000]


def set_rotation_header_to_many_axes(folder):
    edit_json(many_axes)(folder)
    write_npy("rotation.npy", {"descr": "<f8", "fortran_order": False, "shape": (21, 100_000)},
              b"\0" * 64)(folder)
    return MODEL_FILE


def link_outside(name):
    def edit(folder):
        outside = folder.parent / f"outside-{name}"
        (folder / name).rename(outside)
        (folder / name).symlink_to(outside)
        return name
    return edit


def scale_array(name, factor, add=0.0):
    def edit(folder):
        path = folder / name
        np.save(path, np.load(path) * factor + add)
        return MODEL_FILE
    return edit


def nan_in_centre(path):
    centre = np.load(path)
    centre[3] = np.nan
    np.save(path, centre)


HEADER_SIZE = 128  # np.save's header of a small array, magic string included
BAD_FOLDERS = [
    ("truncated array", truncate("rotation.npy", 8),
     f"{HEADER_SIZE + 21 * 21 * 8 - 8} bytes, but its header and shape [21, 21] of float64 need "
     f"{HEADER_SIZE + 21 * 21 * 8}: truncated"),
    ("bytes after the data", replace_file("centre.npy", lambda p: p.write_bytes(p.read_bytes() + b"\0" * 8)),
     f"{HEADER_SIZE + 21 * 8 + 8} bytes, but its header and shape [21] of float64 need "
     f"{HEADER_SIZE + 21 * 8}: bytes after the data"),
    ("header claiming a huge shape",
     write_npy("rotation.npy", {"descr": "<f8", "fortran_order": False, "shape": (10**9, 10**9)}),
     f"its header gives shape [1000000000, 1000000000], but {MODEL_FILE} gives [21, 21]"),
    ("header and description claiming more axes than connections", set_rotation_header_to_many_axes,
     "100000 axes, but 7 codes have only 21 connections to span"),
    ("description alone claiming another shape",
     edit_json(lambda d: d["arrays"]["nodes"].update(shape=[7, 10**12])),
     "nodes has shape [7, 1000000000000], but the model's 7 codes × 21 axes give [7, 21]"),
    ("array of another shape", replace_file("nodes.npy", lambda p: np.save(p, np.zeros((6, 21)))),
     f"its header gives shape [6, 21], but {MODEL_FILE} gives [7, 21]"),
    ("object array", replace_file("nodes.npy", lambda p: np.save(p, np.array([{}, "x"], dtype=object))),
     "holds Python objects (dtype object), not float64 numbers: refused"),
    ("integer array", replace_file("centre.npy", lambda p: np.save(p, np.arange(21))),
     "holds int64 values, not float64"),
    ("not a .npy file", replace_file("centre.npy", lambda p: p.write_bytes(b"centre = [0.1, 0.2]\n")),
     "not a readable .npy file (the magic string is not correct; expected b'\\x93NUMPY', got b'centre')"),
    (".npy of a later version", replace_file("centre.npy", lambda p: p.write_bytes(b"\x93NUMPY\x03\x00" + b" " * 64)),
     "not a readable .npy file (format version 3.0, not 1.0 or 2.0)"),
    ("header too long to parse safely",
     replace_file("centre.npy", lambda p: p.write_bytes(b"\x93NUMPY\x01\x00\xff\xff" + b" " * 65535)),
     "not a readable .npy file (Header info length (65535) is large and may not be safe to load securely)"),
    ("empty .npy file", replace_file("centre.npy", lambda p: p.write_bytes(b"")),
     "not a readable .npy file (EOF: reading magic string, expected 8 bytes got 0)"),
    ("values that are not finite", replace_file("centre.npy", nan_in_centre),
     "holds values that are not finite numbers"),
    ("missing array", remove("nodes.npy"), "no such file"),
    ("a pipe in an array's place", replace_file("nodes.npy", lambda p: (p.unlink(), os.mkfifo(p))),
     "not a regular file"),
    ("missing description", remove(MODEL_FILE), "no such file (not a saved model's folder)"),
    ("broken JSON", replace_file(MODEL_FILE, lambda p: p.write_text('{"format": "derovid-model",\n  "codes": [')),
     "not valid JSON (Expecting value, line 2, column 13)"),
    ("JSON nested too deeply", replace_file(MODEL_FILE, lambda p: p.write_text("[" * 100_000 + "]" * 100_000)),
     "not valid JSON (maximum recursion depth exceeded while decoding a JSON array from a unicode string)"),
    ("JSON number of too many digits", replace_file(MODEL_FILE, lambda p: p.write_text("9" * 5000)),
     "not valid JSON (Exceeds the limit (4300 digits) for integer string conversion: value has 5000 digits)"),
    ("JSON that is not an object", replace_file(MODEL_FILE, lambda p: p.write_text("[1, 2]")),
     "not a saved model: a JSON object is expected, not list"),
    ("another format", edit_json(lambda d: d.update(format="other-model")),
     "not a saved model of this package (format 'other-model', expected 'derovid-model')"),
    ("newer format version", edit_json(lambda d: d.update(format_version=2)),
     f"format version 2 is newer than this derovid ({derovid.__version__}) reads (up to 1); "
     "update derovid to load this model"),
    ("format version not a number", edit_json(lambda d: d.update(format_version="1")),
     "'format_version' must be a whole number of at least 1, not '1'"),
    ("a key missing", edit_json(lambda d: d.pop("stanza")), "'stanza' is missing"),
    ("codes named twice", edit_json(lambda d: d.update(codes=["Data", "Data", "Method"])),
     "'codes' must be a list of at least 3 distinct names, not ['Data', 'Data', 'Method']"),
    ("unknown rotation", edit_json(lambda d: d.update(rotation="varimax")),
     "'rotation' must be one of means, svd, gmr, not 'varimax'"),
    ("bad window", edit_json(lambda d: d["stanza"].update(window_back=0)),
     "'stanza.window_back' must be a whole number from 1 to 2147483646 or 'whole', not 0"),
    ("window beyond what the module takes", edit_json(lambda d: d["stanza"].update(window_back=2 ** 31)),
     "'stanza.window_back' must be a whole number from 1 to 2147483646 or 'whole', not 2147483648"),
    ("ordered with a forward window", edit_json(lambda d: d["stanza"].update(ordered=True, window_forward=2)),
     "an ordered model has no forward window: its connections run from earlier lines to the focal line "
     "(drop the forward window or the ordering)"),
    ("fewer connections than the codes have", edit_json(lambda d: d["connections"].pop()),
     "20 connections named, but 7 codes undirected have 21"),
    ("connection names out of order", edit_json(lambda d: d["connections"].reverse()),
     "connection 1 is named 'Planning & Social', but the codes give 'Data & Hypothesis' there"),
    ("array file outside the folder", edit_json(lambda d: d["arrays"]["nodes"].update(file="../nodes.npy")),
     "'arrays.nodes.file' must be 'nodes.npy', not '../nodes.npy'"),
    ("array file named with a NUL", edit_json(lambda d: d["arrays"]["nodes"].update(file="nodes\0.npy")),
     "'arrays.nodes.file' must be 'nodes.npy', not 'nodes\\x00.npy'"),
    ("array file named with a lone surrogate",
     edit_json(lambda d: d["arrays"]["nodes"].update(file="nodes\ud800.npy")),
     "'arrays.nodes.file' must be 'nodes.npy', not 'nodes\\ud800.npy'"),
    ("array file of 5,000 characters", edit_json(lambda d: d["arrays"]["nodes"].update(file="n" * 5000)),
     f"'arrays.nodes.file' must be 'nodes.npy', not '{'n' * 27}...{'n' * 28}'"),
    ("array linked to a file outside the folder", link_outside("nodes.npy"),
     "a link to a file outside the model's folder: refused"),
    ("array in a loop of links", replace_file("nodes.npy", lambda p: (p.unlink(), p.symlink_to(p.name))),
     "cannot be followed to a file (a loop of links?)"),
    ("a key twice", replace_file(MODEL_FILE, lambda p: p.write_text(p.read_text().replace(
        '"rotation": ', '"rotation": "svd", "rotation": ', 1))), "the key 'rotation' appears twice in one object"),
    ("description past its size cap", replace_file(MODEL_FILE, lambda p: os.truncate(p, 64 * 2 ** 20 + 1)),
     "larger than 64 MiB, more than a saved model's description holds; refused"),
    ("rotation scaled by 1,000", scale_array("rotation.npy", 1000), "the rotation's axes are not orthonormal "
     "(their products differ from the identity by up to 1e+06; the tolerance is 1e-06)"),
    ("rotation of zeros", scale_array("rotation.npy", 0), "the rotation's axes are not orthonormal "
     "(their products differ from the identity by up to 1; the tolerance is 1e-06)"),
    ("nodes of 1e308", scale_array("nodes.npy", 0, add=1e308), "nodes holds values beyond ±1e+06"),
    ("centre beyond 1", scale_array("centre.npy", 1, add=2), "centre holds values beyond ±1, which mean line "
     "weights of length 1 cannot take"),
    ("array of another dtype described", edit_json(lambda d: d["arrays"]["centre"].update(dtype="object")),
     "'arrays.centre.dtype' must be 'float64', not 'object'"),
    ("self-weight not finite", edit_json(lambda d: d.update(self_weight=float("inf"))),
     "'self_weight' must be a finite number of at least 0, not inf"),
]


@pytest.mark.parametrize("damage, message", [case[1:] for case in BAD_FOLDERS],
                         ids=[case[0] for case in BAD_FOLDERS])
def test_a_damaged_or_crafted_folder_is_refused_with_one_line(saved, tmp_path, damage, message):
    folder = tmp_path / "model"
    derovid.load_model(saved[1].save(folder))  # loads before the damage
    name = damage(folder)
    with pytest.raises(InputError) as raised:
        derovid.load_model(folder)
    assert str(raised.value) == f"{folder / name}: {message}"
    assert "\n" not in str(raised.value)


# Paths that hold no saved model (made in the current folder), and the line about them.
MODEL_PATHS = [
    ("absent", "absent", "absent: no such folder"),
    ("a file", "file", "file is not a folder (a saved model is a folder)"),
    ("a NUL in the name", "mo\0del", "'mo\\x00del': not a folder that can be read (embedded null byte)"),
    ("5,000 characters", "m" * 5000, f"'{'m' * 27}...{'m' * 28}': not a folder that can be read (File name too long)"),
    ("a lone surrogate", "m\ud800", "'m\\ud800': not a folder that can be read ('utf-8' codec can't encode "
                                    "character '\\ud800' in position 1: surrogates not allowed)"),
]


@pytest.mark.parametrize("name, message", [case[1:] for case in MODEL_PATHS], ids=[case[0] for case in MODEL_PATHS])
def test_a_path_without_a_saved_model_is_one_line(tmp_path, monkeypatch, capsys, name, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("x")
    with pytest.raises(InputError) as raised:
        derovid.load_model(name)
    assert str(raised.value) == message
    assert main(["project", name, str(derovid.sample_path()), "--quiet", "--out", "o"]) == 2
    assert capsys.readouterr().err == f"derovid: error: {message}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]


def test_saving_replaces_a_saved_model_but_not_other_files(saved, tmp_path):
    folder, model = saved
    target = tmp_path / "model"
    derovid.fit(derovid.sample_lines(), rotation="svd").save(target)
    model.save(target)
    assert derovid.load_model(target).space.rotation == "means"
    assert [p.name for p in tmp_path.iterdir()] == ["model"]  # no temporary folder left
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "mine.txt").write_text("keep")
    with pytest.raises(InputError, match="notes: the folder holds files but no saved model; save into a "
                                         "new or empty folder$"):
        model.save(tmp_path / "notes")
    assert [p.name for p in (tmp_path / "notes").iterdir()] == ["mine.txt"]


@pytest.mark.parametrize("codes, message", [
    (["Data", "Hypothesis", "Method", "Evidence", "Critique", "Planning"],
     "the new data's codes differ from the model's (missing: Social); the model's codes are "
     "Data, Hypothesis, Method, Evidence, Critique, Planning, Social"),
    ([*CODES, "experience"],
     "the new data's codes differ from the model's (not in the model: experience); the model's codes are "
     "Data, Hypothesis, Method, Evidence, Critique, Planning, Social"),
    (["Hypothesis", "Method", "Evidence", "Critique", "Planning", "experience"],
     "the new data's codes differ from the model's (missing: Data, Social; not in the model: experience); "
     "the model's codes are Data, Hypothesis, Method, Evidence, Critique, Planning, Social"),
    ([*reversed(CODES)],
     "the new data's codes are the model's in another order (Social, Planning, Critique, Evidence, Method, "
     "Hypothesis, Data); give them in the model's order: Data, Hypothesis, Method, Evidence, Critique, "
     "Planning, Social"),
])
def test_new_data_with_other_codes_are_refused_by_name(saved, codes, message):
    lines = derovid.read_lines(derovid.sample_path(), codes=codes)
    for model in (saved[1], derovid.load_model(saved[0])):
        with pytest.raises(InputError) as raised:
            model.project(lines)
        assert str(raised.value) == message


def test_the_placed_units_are_reported_and_written(saved, halves, tmp_path):
    placed = saved[1].project(derovid.read_lines(halves[1], **SAMPLE))
    written = placed.write(Where(tmp_path / "out"))
    assert sorted(p.name for p in written.values()) == ["kova_projection.png", "projection.json",
                                                        "summary.txt", "units.csv"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == sorted(p.name for p in written.values())
    record = json.loads(written["record"].read_text())
    assert record == json.loads(json.dumps(placed.to_dict()))
    assert record["refitted"] is False and record["units"] == 48 and record["lines"] == 934
    guided = placed.unit_groups == placed.group_names.index("guided")
    assert record["groups"][0]["name"] == "guided" and record["groups"][0]["units"] == 24
    assert record["groups"][0]["mean_point"]["MR1"] == pytest.approx(placed.points[guided, 0].mean(), abs=1e-15)
    assert record["model"]["groups"][1]["name"] == "open"
    with open(written["units"], newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [row["unit"] for row in rows] == placed.unit_names
    assert [float(row["point_SVD2"]) for row in rows] == placed.points[:, 1].tolist()
    assert [float(row["covariate"]) for row in rows] == placed.unit_covariate.tolist()
    summary = written["summary"].read_text()
    assert summary == placed.summary() + "\n"
    assert "units: 48 in groups guided (24), open (24)" in summary and "934 in 12 conversations" in summary
    assert written["picture"].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_command_saves_the_model_and_places_new_data_in_it(halves, tmp_path):
    fitted_file, new_file = tmp_path / "fitted.csv", tmp_path / "new.csv"
    pacsv.write_csv(halves[0], fitted_file)
    pacsv.write_csv(halves[1], new_file)
    codes = ["--codes", ",".join(CODES)]
    subprocess.run([SCRIPT, fitted_file, *codes, "--out", "fitted", "--quiet"], cwd=tmp_path, check=True,
                   capture_output=True)
    result = subprocess.run([SCRIPT, "project", "fitted/model", new_file, "--out", "placed", "--quiet"],
                            cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.startswith("placed in a fitted model without refitting it: means rotation")
    assert f"results: {tmp_path / 'placed'}" in result.stdout
    expected = derovid.load_model(tmp_path / "fitted" / "model").project(derovid.read_lines(new_file, codes=CODES))
    with open(tmp_path / "placed" / "units.csv", newline="") as handle:
        rows = list(csv.DictReader(handle))
    assert [row["unit"] for row in rows] == expected.unit_names
    assert [float(row["centroid_MR1"]) for row in rows] == expected.centroids[:, 0].tolist()
    assert sorted(p.name for p in (tmp_path / "placed").iterdir()) == ["kova_projection.png", "projection.json",
                                                                        "summary.txt", "units.csv"]


def break_json(model_folder):
    (model_folder / MODEL_FILE).write_text("{")
    return model_folder


COMMAND_ERRORS = [
    ("missing model folder", lambda t, m: [str(t / "absent"), str(derovid.sample_path())],
     lambda t, m: f"{t / 'absent'}: no such folder"),
    ("damaged model", lambda t, m: [str(break_json(m)), str(derovid.sample_path())],
     lambda t, m: f"{m / MODEL_FILE}: not valid JSON (Expecting property name enclosed in double quotes, "
                  "line 1, column 2)"),
    ("codes that differ", lambda t, m: [str(m), str(derovid.sample_path()), "--codes", "Data,Method,Social"],
     lambda t, m: "the new data's codes differ from the model's (missing: Hypothesis, Evidence, Critique, "
                  "Planning); the model's codes are Data, Hypothesis, Method, Evidence, Critique, Planning, Social"),
    ("missing data file", lambda t, m: [str(m), str(t / "absent.csv")],
     lambda t, m: f"{t / 'absent.csv'}: no such file"),
    ("output folder is a file", lambda t, m: [str(m), str(derovid.sample_path()), "--out", str(t / "taken")],
     lambda t, m: f"{t / 'taken'} is not a folder"),
]


@pytest.mark.parametrize("arguments, message", [case[1:] for case in COMMAND_ERRORS],
                         ids=[case[0] for case in COMMAND_ERRORS])
def test_the_command_refuses_bad_input_in_one_line(saved, tmp_path, capsys, arguments, message):
    model_folder = tmp_path / "model"
    saved[1].save(model_folder)
    (tmp_path / "taken").write_text("a file")
    arguments = arguments(tmp_path, model_folder)
    if "--out" not in arguments:
        arguments += ["--out", str(tmp_path / "placed")]
    before = sorted(tmp_path.rglob("*"))
    status = main(["project", *arguments, "--quiet"])
    captured = capsys.readouterr()
    assert status == 2 and captured.out == ""
    assert captured.err == f"derovid: error: {message(tmp_path, model_folder)}\n"
    assert sorted(tmp_path.rglob("*")) == before  # nothing written


def test_the_command_without_data_is_a_usage_error(tmp_path):
    result = subprocess.run([SCRIPT, "project", str(tmp_path)], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr == "derovid: error: the following arguments are required: DATA\n"
    assert list(tmp_path.iterdir()) == []


@pytest.mark.cluster
def test_partitions_on_a_cluster_are_placed_as_lines_here_are(saved, tmp_path):
    pytest.importorskip("distributed")
    table = sample_table()
    files = [str(tmp_path / "odd.csv"), str(tmp_path / "even.csv")]
    pacsv.write_csv(half(table, odd=True), files[0])
    pacsv.write_csv(half(table, odd=False), files[1])
    loaded = derovid.load_model(saved[0])
    expected = loaded.project(derovid.read_lines(files, **SAMPLE))
    with derovid.cluster.connect(workers=2) as client:
        placed = loaded.project(derovid.read_lines(files, client=client, **SAMPLE))
    assert placed.unit_names == expected.unit_names
    np.testing.assert_allclose(placed.points, expected.points, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(placed.centroids, expected.centroids, rtol=1e-12, atol=1e-14)
