"""The command `derovid`: a full run, its help, and one clear line with exit
status 2 for each kind of bad input, with nothing written."""
import csv
import json
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import derovid
from derovid.cli import main

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

SCRIPT = Path(sys.executable).parent / "derovid"
# The sample's codes and covariate, which a named file needs named.
SAMPLE_OPTIONS = ["--codes", ",".join(derovid.reading.SAMPLE_CODES), "--covariate", "experience"]


def sample_rows():
    with open(derovid.sample_path(), newline="") as handle:
        return list(csv.reader(handle))


def write_rows(path, rows):
    with open(path, "w", newline="") as handle:
        csv.writer(handle).writerows(rows)
    return path


def edited(tmp_path, edit, name="lines.csv"):
    rows = sample_rows()
    edit(rows)
    return write_rows(tmp_path / name, rows)


def set_cell(line, column, value):
    """Edits the cell of a column on a file line (the header is line 1)."""
    def edit(rows):
        rows[line - 1][rows[0].index(column)] = value
    return edit


def parquet_with(tmp_path, column, row, value):
    table = pa.csv.read_csv(derovid.sample_path())
    values = table.column(column).to_pylist()
    values[row - 1] = value
    table = table.set_column(table.schema.get_field_index(column), column, pa.array(values))
    path = tmp_path / "lines.parquet"
    pq.write_table(table, path)
    return path


def rename_groups(rows, renamed):
    for row in rows[1:]:
        row[2] = renamed.get(row[0], row[2])


def copies_of_one_group(rows):
    """Group "open" becomes an exact copy of group "guided", units renamed."""
    guided = [r for r in rows[1:] if r[2] == "guided"]
    rows[1:] = guided + [[f"copy-{r[0]}", f"copy-{r[1]}", "open", *r[3:]] for r in guided]


import pyarrow.csv  # noqa: E402  (pa.csv above)

BAD_INPUTS = [
    ("missing file", lambda t: [str(t / "absent.csv")],
     "absent.csv: no such file"),
    ("missing column", lambda t: ["--unit", "person"],
     "no column 'person'; the columns are: conversation, speaker, group, experience, Data, "
     "Hypothesis, Method, Evidence, Critique, Planning, Social"),
    ("code not a number", lambda t: [str(edited(t, set_cell(5, "Method", "x")))],
     "lines.csv: column 'Method', line 5: 'x' is not a finite number"),
    ("code empty", lambda t: [str(edited(t, set_cell(1200, "Social", "")))],
     "lines.csv: column 'Social', line 1200: an empty value is not a finite number"),
    ("code NaN", lambda t: [str(edited(t, set_cell(17, "Data", "nan")))],
     "lines.csv: column 'Data', line 17: 'nan' is not a finite number"),
    ("code infinite", lambda t: [str(edited(t, set_cell(1931, "Critique", "inf")))],
     "lines.csv: column 'Critique', line 1931: inf is not a finite number"),
    ("Parquet code NaN", lambda t: [str(parquet_with(t, "Evidence", 10, float("nan")))],
     "lines.parquet: column 'Evidence', row 10: 'nan' is not a finite number"),
    ("Parquet code missing", lambda t: [str(parquet_with(t, "Evidence", 3, None))],
     "lines.parquet: column 'Evidence', row 3: an empty value is not a finite number"),
    ("empty file", lambda t: [str(write_rows(t / "lines.csv", []))],
     "lines.csv: empty, not even a header"),
    ("no lines", lambda t: [str(write_rows(t / "lines.csv", sample_rows()[:1]))],
     "lines.csv: no lines"),
    ("three groups for the GMR rotation",
     lambda t: [str(edited(t, lambda rows: rename_groups(rows, {"open-02": "mixed"}))), "--rotation", "gmr"],
     "the gmr rotation needs exactly two groups; the data have 3: guided, mixed, open"),
    ("one group for the means rotation", lambda t: ["--groups", "guided"],
     "the means rotation needs at least two groups; the data have 1: guided"),
    ("one group for the GMR rotation",
     lambda t: [str(edited(t, lambda rows: rename_groups(rows, {f"open-{i:02d}": "guided" for i in range(1, 13)}))),
                "--rotation", "gmr"],
     "the gmr rotation needs exactly two groups; the data have 1: guided"),
    ("unknown group picked", lambda t: ["--groups", "guided,closed"],
     "no group 'closed'; the groups are: guided, open"),
    ("unit in two groups", lambda t: [str(edited(t, set_cell(3, "group", "open")))],
     "unit 'guided-01-s2' has lines in two groups"),
    ("covariate not numeric", lambda t: [str(edited(t, set_cell(9, "experience", "ten")))],
     "lines.csv: column 'experience', line 9: 'ten' is not a finite number"),
    ("groups whose means coincide", lambda t: [str(edited(t, copies_of_one_group))],
     "the model cannot be fitted from these data: groups 'guided' and 'open' have the same mean "
     "network, so no axis separates them"),
    ("code named twice", lambda t: ["--codes", "Data,Method,Data"],
     "column 'Data' is named twice"),
    ("too few codes", lambda t: ["--codes", "Data,Method"],
     "a model needs at least 3 codes; given 2"),
    ("output folder is a file", lambda t: ["--out", str(write_rows(t / "taken", [["x"]]))],
     "taken is not a folder"),
    ("malformed CSV", lambda t: [str(edited(t, lambda rows: rows[40].append("surplus")))],
     "lines.csv: CSV parse error: Expected 11 columns, got 12"),
]


@pytest.mark.parametrize("arguments, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_input_gives_one_line_and_status_2(tmp_path, capsys, arguments, message):
    arguments = arguments(tmp_path)
    if "--codes" not in arguments:
        arguments += SAMPLE_OPTIONS
    argv = ["--out", str(tmp_path / "out"), *arguments, "--quiet"]
    before = set(tmp_path.iterdir())
    status = main(argv)
    captured = capsys.readouterr()
    assert status == 2
    assert captured.out == ""
    assert captured.err.count("\n") == 1 and captured.err.startswith("derovid: error: ")
    assert message in captured.err, captured.err
    assert set(tmp_path.iterdir()) == before  # no output folder, no temporary file


@pytest.mark.parametrize("module, purpose", [("matplotlib", "the picture"), ("scipy", "the groups' intervals")])
def test_a_missing_piece_names_the_extra(tmp_path, capsys, monkeypatch, module, purpose):
    monkeypatch.setitem(sys.modules, module, None)
    out = tmp_path / "out"
    assert main(["--out", str(out), "--quiet"]) == 2
    assert capsys.readouterr().err == (f"derovid: error: {purpose} needs {module}, which is not "
                                       "installed: pip install 'derovid[pipeline]'\n")
    assert not out.exists()


def test_the_api_names_a_missing_piece_when_it_needs_it(monkeypatch):
    lines = derovid.sample_lines()
    monkeypatch.setitem(sys.modules, "scipy", None)
    monkeypatch.setitem(sys.modules, "scipy.special", None)
    with pytest.raises(derovid.MissingExtra, match="the groups' intervals needs scipy, which is not installed"):
        derovid.fit(lines)


def test_bad_input_in_a_subprocess_has_no_traceback(tmp_path):
    result = subprocess.run([SCRIPT, str(tmp_path / "absent.csv")], capture_output=True, text=True,
                            cwd=tmp_path)
    assert result.returncode == 2
    assert result.stderr.splitlines()[-1] == f"derovid: error: {tmp_path / 'absent.csv'}: no such file"
    assert "Traceback" not in result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("command", [[str(SCRIPT)], [sys.executable, "-m", "derovid"]])
def test_help_lists_the_options(command):
    result = subprocess.run([*command, "--help"], capture_output=True, text=True, check=True)
    for option in ["--conversation", "--unit", "--group", "--covariate", "--codes", "--rotation",
                   "--groups", "--max-window", "--window", "--unit-circle", "--out", "--picture", "--quiet"]:
        assert re.search(rf"{option}\b", result.stdout), option
    assert result.stdout.startswith("usage: derovid")


def test_full_run_writes_the_results(tmp_path):
    result = subprocess.run([SCRIPT, "--unit-circle"], capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = tmp_path / "derovid-out"
    assert f"results: {out}" in result.stdout
    summary = (out / "summary.txt").read_text()
    assert summary.strip() in result.stdout and "goodness of fit" in summary
    assert "note: nodes moved onto the unit circle" in summary
    record = json.loads((out / "model.json").read_text())
    assert record["options"]["unit_circle"] is True and record["units"] == 96
    with open(out / "units.csv", newline="") as handle:
        units = list(csv.DictReader(handle))
    assert len(units) == 96 and units[0]["unit"] == "guided-01-s1"
    assert {"point_MR1", "centroid_MR1", "point_SVD21"} <= set(units[0])
    assert (out / "kova_model.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert sorted(p.name for p in out.iterdir()) == ["kova_model.png", "model", "model.html", "model.json",
                                                     "summary.txt", "units.csv"]
    assert derovid.load_model(out / "model").space.unit_circle is True
    assert re.search(r"\[ *\d+\.\d{3}s\] accumulating 1931 lines with a window of 4", result.stderr)
    assert "%|" not in result.stderr  # progress bars are for terminals, not for a log


def test_quiet_run_with_a_given_window_and_picture(tmp_path):
    picture = tmp_path / "elsewhere.png"
    result = subprocess.run([sys.executable, "-m", "derovid", "--quiet", "--window", "3", "--rotation",
                             "svd", "--out", "res", "--picture", str(picture)],
                            capture_output=True, text=True, cwd=tmp_path)
    assert result.returncode == 0 and result.stderr == ""
    assert "window: 3 lines (given, no scan)" in result.stdout
    assert picture.exists() and not (tmp_path / "res" / "kova_model.png").exists()
    record = json.loads((tmp_path / "res" / "model.json").read_text())
    assert record["window"] == {"window_size": 3, "peak_lag": None, "scanned": False}
    assert record["rotation"]["axes"][:2] == ["SVD1", "SVD2"]


def page_without_ids(path):
    """The page with Bokeh's random element ids and its numbered model ids
    blanked, which differ from one run to the next."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", "ID", text)
    return re.sub(r"\bp\d{4,}\b", "pID", text)


@pytest.fixture(scope="module")
def ordered_model():
    return derovid.fit(derovid.sample_lines(), ordered=True, window=3, rotation="svd")


@pytest.mark.parametrize("model_of", [lambda request: derovid.fit(derovid.sample_lines()),
                                      lambda request: request.getfixturevalue("ordered_model")],
                         ids=["means", "ordered svd"])
def test_the_drawing_processes_write_the_same_files(tmp_path, request, model_of):
    from derovid.output.background import PAGE, PICTURE, Drawers

    model = model_of(request)
    here = derovid.write_results(model, tmp_path / "here")
    with Drawers([PICTURE, PAGE]) as drawers:
        apart = derovid.write_results(model, tmp_path / "apart", drawers=drawers)
    assert apart.keys() == here.keys()
    for name in ["summary", "record", "units", "picture"]:
        assert apart[name].read_bytes() == here[name].read_bytes(), name
    for saved in here["model"].iterdir():
        assert (apart["model"] / saved.name).read_bytes() == saved.read_bytes(), saved.name
    assert page_without_ids(apart["page"]) == page_without_ids(here["page"])
    assert sorted(p.name for p in (tmp_path / "apart").iterdir()) == sorted(p.name for p in (tmp_path / "here").iterdir())


@pytest.mark.parametrize("drawing", ["processes", "here"])
def test_a_picture_that_cannot_be_written_fails_the_command(tmp_path, drawing):
    picture = tmp_path / "absent" / "picture.png"
    result = subprocess.run([SCRIPT, "--out", "out", "--picture", str(picture)], capture_output=True, text=True,
                            cwd=tmp_path, env={**os.environ, "DEROVID_DRAWING": drawing})
    assert result.returncode == 2
    assert result.stdout == ""
    last = result.stderr.splitlines()[-1]
    assert last.startswith("derovid: error: cannot write the results: ") and str(picture.parent) in last, last
    assert ("the picture: " in last) == (drawing == "processes")
    assert "done" not in result.stderr and "Traceback" not in result.stderr


def test_a_fault_in_a_drawing_process_is_raised_with_its_traceback(tmp_path):
    from derovid.output.background import PICTURE, DrawingFailed, Drawers
    from derovid.output.picture import picture_plan

    plan = picture_plan(derovid.fit(derovid.sample_lines()))
    del plan["caption"]
    with Drawers([PICTURE]) as drawers:
        drawers.draw(PICTURE, plan, tmp_path / "picture.png")
        with pytest.raises(DrawingFailed, match=r"(?s)drawing the picture failed \(its process ended with "
                                                r"status 1\):\nTraceback.*KeyError: 'caption'"):
            drawers.wait()
    assert not (tmp_path / "picture.png").exists()


def test_an_unknown_way_of_drawing_is_refused(tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("DEROVID_DRAWING", "thread")
    assert main(["--out", str(tmp_path / "out"), "--quiet"]) == 2
    assert capsys.readouterr().err == ("derovid: error: DEROVID_DRAWING is 'here', 'processes' or unset, "
                                       "not 'thread'\n")


def process_state(pid):
    """The state and the parent of a process, None when it is gone."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else (fields[0], int(fields[1]))


def children_of(pid):
    return [int(p.name) for p in Path("/proc").glob("[0-9]*")
            if (state := process_state(p.name)) is not None and state[1] == pid]


def test_an_interrupted_command_leaves_no_drawing_process(tmp_path):
    command = subprocess.Popen([SCRIPT, "--out", "out", "--quiet"], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    deadline = time.monotonic() + 30
    while len(children := children_of(command.pid)) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(children) == 2
    # Only the command is interrupted, not its process group as a terminal's
    # Ctrl-C would: it must end its drawing processes itself.
    command.send_signal(signal.SIGINT)
    command.communicate(timeout=30)
    assert command.returncode != 0
    deadline = time.monotonic() + 10
    while any(process_state(child) for child in children) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(process_state(child) for child in children)


def huge_pages_enabled(pid):
    """Whether transparent huge pages may back the process's memory (None:
    the kernel does not say)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("THP_enabled:"):
            return line.split()[1] == "1"
    return None


@pytest.mark.skipif(huge_pages_enabled("self") is None, reason="the kernel does not report huge pages")
@pytest.mark.parametrize("setting", [None, "off", "system"])
def test_the_command_and_its_drawing_processes_run_without_huge_pages(tmp_path, setting):
    # "system" leaves the setting the command inherits from this process
    # (which the commands run here in process may have turned off).
    enabled = huge_pages_enabled("self") if setting == "system" else False
    env = {k: v for k, v in os.environ.items() if k != "DEROVID_HUGE_PAGES"}
    if setting is not None:
        env["DEROVID_HUGE_PAGES"] = setting
    command = subprocess.Popen([SCRIPT, "--out", "out", "--quiet"], cwd=tmp_path, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while len(children := children_of(command.pid)) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(children) == 2
        assert [huge_pages_enabled(pid) for pid in [command.pid, *children]] == [enabled] * 3
    finally:
        out, err = command.communicate(timeout=60)
    assert command.returncode == 0, err


def test_an_unknown_huge_pages_setting_is_refused(tmp_path, capsys, monkeypatch):
    monkeypatch.setenv("DEROVID_HUGE_PAGES", "on")
    assert main(["--out", str(tmp_path / "out"), "--quiet"]) == 2
    assert capsys.readouterr().err == ("derovid: error: DEROVID_HUGE_PAGES is 'off', 'system' or unset, "
                                       "not 'on'\n")
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_results_take_the_permissions_the_umask_gives(tmp_path, umask):
    model = derovid.fit(derovid.sample_lines())
    previous = os.umask(umask)
    try:
        written = derovid.write_results(model, tmp_path / "out")
    finally:
        os.umask(previous)
    for name, path in written.items():
        expected = (0o777 if path.is_dir() else 0o666) & ~umask
        assert path.stat().st_mode & 0o777 == expected, name
    assert {p.stat().st_mode & 0o777 for p in written["model"].iterdir()} == {0o666 & ~umask}
