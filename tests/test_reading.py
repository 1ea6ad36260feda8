"""Reading a study's own data: keys of several columns, no group or
covariate, codes named or all, data frames of every kind, and the faults of
reading (repeated column names, long cells, bad values), each checked against
the same rows read another way: the columns joined by hand, the same rows
written to CSV, the codes listed by hand."""
import csv
import json
import os
import re

import numpy as np
import pytest

import derovid
from derovid.cli import main
from derovid.accumulation import unit_sums

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

CODES = list(derovid.reading.SAMPLE_CODES)
SAMPLE = dict(covariate="experience", codes=CODES)
# The sample's keys split the way studies record them: a conversation is a
# condition and a number, a unit a conversation and a seat (seat "s1" sits
# in every conversation, so the seat alone is no unit); the same keys joined
# by hand, and each speaker's number.
HEADER = ["condition", "number", "conversation", "seat", "student", "joined_conversation", "joined_unit",
          "group", "experience", *CODES]
SPLIT_KEYS = dict(conversation=["condition", "number"], unit=["conversation", "seat"])
JOINED_KEYS = dict(conversation="joined_conversation", unit="joined_unit")


def sample_rows():
    with open(derovid.sample_path(), newline="") as handle:
        return list(csv.reader(handle))[1:]


def write_csv(path, header, rows):
    with open(path, "w", newline="") as handle:
        csv.writer(handle).writerows([header, *rows])
    return path


@pytest.fixture(scope="module")
def rows():
    """The sample's lines in a random order (conversations interleaved), with
    split and joined keys."""
    lines = sample_rows()
    speakers = sorted({line[1] for line in lines})
    table = []
    for index in np.random.default_rng(3).permutation(len(lines)).tolist():
        conversation, speaker, group, experience, *codes = lines[index]
        condition, number = conversation.split("-")
        seat = speaker.rsplit("-", 1)[1]
        table.append([condition, str(int(number)), conversation, seat, str(speakers.index(speaker) + 1),
                      f"{condition} / {int(number)}", f"{conversation} / {seat}", group, experience, *codes])
    return table


@pytest.fixture(scope="module")
def keyed_csv(tmp_path_factory, rows):
    return write_csv(tmp_path_factory.mktemp("keyed") / "lines.csv", HEADER, rows)


def assert_same_lines(found, expected):
    assert found.code_names == expected.code_names
    np.testing.assert_array_equal(found.codes, expected.codes)
    for name in ["conversation_starts", "unit", "unit_group", "unit_lines"]:
        np.testing.assert_array_equal(getattr(found, name), getattr(expected, name), err_msg=name)
    assert found.conversation_names == expected.conversation_names
    assert found.unit_names == expected.unit_names
    assert found.group_names == expected.group_names
    if expected.unit_covariate is None:
        assert found.unit_covariate is None
    else:
        np.testing.assert_allclose(found.unit_covariate, expected.unit_covariate, rtol=1e-12)


def as_parquet(path):
    parquet = path.with_suffix(".parquet")
    pq.write_table(pa.csv.read_csv(path, convert_options=pa.csv.ConvertOptions(
        column_types={name: pa.string() for name in HEADER[:7]})), parquet, row_group_size=300)
    return parquet


def in_two_files(path):
    """Runs of lines in two files: every conversation has lines in both."""
    with open(path, newline="") as handle:
        header, *body = list(csv.reader(handle))
    half = len(body) // 2
    return [str(write_csv(path.with_name(f"part-{k}.csv"), header, chunk))
            for k, chunk in enumerate([body[:half], body[half:]])]


import pyarrow.csv  # noqa: E402  (pa.csv above)


@pytest.mark.parametrize("source", [lambda path: path, as_parquet, in_two_files],
                         ids=["one CSV file", "Parquet", "two files joined"])
@pytest.mark.parametrize("group, covariate", [("group", "experience"), (None, None)])
def test_keys_of_several_columns_are_the_columns_joined_by_hand(keyed_csv, tmp_path, source, group,
                                                                covariate):
    path = tmp_path / "lines.csv"
    path.write_bytes(keyed_csv.read_bytes())
    columns = dict(group=group, covariate=covariate, codes=CODES)
    found = derovid.read_lines(source(path), **SPLIT_KEYS, **columns)
    expected = derovid.read_lines(keyed_csv, **JOINED_KEYS, **columns)
    assert_same_lines(found, expected)
    assert found.n_conversations == 24 and len(found.unit_names) == 96
    assert "guided / 1" in found.conversation_names and "open-12 / s4" in found.unit_names
    assert found.source["columns"] == {"conversation": ["condition", "number"],
                                       "unit": ["conversation", "seat"], "group": group,
                                       "covariate": covariate}
    if group is None:
        assert found.group_names == [] and found.unit_group.dtype == np.int64
        assert (found.unit_group == -1).all()


def test_two_combinations_with_one_joined_name_are_an_error(tmp_path):
    path = write_csv(tmp_path / "lines.csv", ["team", "activity", "speaker", "A", "B", "C"],
                     [["a / b", "c", "s1", 1, 0, 1], ["a", "b / c", "s2", 0, 1, 1]])
    message = ("lines.csv: the conversation columns 'team', 'activity' give the name 'a / b / c' to two "
               "combinations of values: ('a / b', 'c') and ('a', 'b / c')")
    with pytest.raises(derovid.InputError, match=re.escape(message)):
        derovid.read_lines(path, conversation=["team", "activity"], group=None, codes=["A", "B", "C"])


def frame_columns(rows):
    """The rows as typed columns: numbers as numbers, keys as text."""
    columns = dict(zip(HEADER, map(list, zip(*rows))))
    for name in ["number", "student", *CODES]:
        columns[name] = [int(v) for v in columns[name]]
    columns["experience"] = [float(v) for v in columns["experience"]]
    return columns


class ArrowStream:
    """An object that has nothing but the Arrow stream interface."""

    def __init__(self, table):
        self._table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self._table.__arrow_c_stream__(requested_schema)


def pandas_frame(columns, categorical=False):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(columns)
    if categorical:
        # Category codes narrower than 32 bits, a category no row uses, and
        # codes in pandas' nullable integer type.
        for name in ["condition", "group"]:
            frame[name] = pd.Categorical(frame[name], categories=["unused", *sorted(set(frame[name]))])
        frame[CODES] = frame[CODES].astype("Int64")
    return frame


def polars_frame(columns, categorical=False):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(columns)
    return frame.with_columns(pl.col("condition", "group").cast(pl.Categorical)) if categorical else frame


FRAMES = {
    "pandas": pandas_frame,
    "pandas, categories": lambda columns: pandas_frame(columns, categorical=True),
    "polars": polars_frame,
    "polars, categories": lambda columns: polars_frame(columns, categorical=True),
    "pyarrow Table": lambda columns: pa.table(columns),
    "pyarrow RecordBatch": lambda columns: pa.record_batch(columns),
    "Arrow stream, several batches": lambda columns: ArrowStream(
        pa.Table.from_batches(pa.table(columns).to_batches(max_chunksize=500))),
}


@pytest.mark.parametrize("make", FRAMES.values(), ids=FRAMES.keys())
def test_a_data_frame_reads_as_its_rows_written_to_csv(keyed_csv, rows, make):
    """Numbers as keys name units as the text of a CSV file does, and are
    sorted as text (student 10 before student 2)."""
    columns = dict(conversation=["condition", "number"], unit="student", group="group", **SAMPLE)
    found = derovid.read_lines(make(frame_columns(rows)), **columns)
    assert_same_lines(found, derovid.read_lines(keyed_csv, **columns))
    assert found.unit_names[:3] == ["1", "10", "11"]
    assert found.source["format"] == "data frame"


def test_codes_all_takes_the_columns_whose_every_value_is_a_number(tmp_path):
    """A column that looks numeric for the parser's whole first block and
    holds text further on is no code; nor is one with an empty cell. The
    bundled sample's codes are its seven."""
    rng = np.random.default_rng(1)
    n = 60_000  # past the parser's first block of 1 MB
    header = ["conversation", "speaker", "group", "experience", "A", "note", "B", "blank", "C", "score", "label"]
    rows = [[f"c{i // 40}", f"s{i % 9}", f"g{i % 9 % 2}", i % 7, rng.integers(0, 2),
             "late text" if i == n - 3 else i, rng.integers(0, 2), "" if i == 7 else 1, rng.integers(0, 2),
             rng.random(), "text"] for i in range(n)]
    path = write_csv(tmp_path / "lines.csv", header, rows)
    found = derovid.read_lines(path, covariate="experience", codes="all")
    assert found.code_names == ["A", "B", "C", "score"]
    assert found.source["codes_chosen"] == "all" and found.source["codes"] == ["A", "B", "C", "score"]
    assert_same_lines(found, derovid.read_lines(path, covariate="experience", codes=["A", "B", "C", "score"]))
    assert derovid.sample_lines(codes="all").code_names == CODES


def test_codes_all_in_a_frame_takes_numbers_and_booleans(rows):
    pd = pytest.importorskip("pandas")
    frame = pandas_frame(frame_columns(rows))
    frame.insert(9, "flag", frame["Data"] == 1)
    frame["remark"] = "text"
    frame["stamp"] = pd.Timestamp("2024-01-01")
    found = derovid.read_lines(frame, conversation="conversation", unit="student", group="group",
                               covariate="experience", codes="all")
    # "number" is no key here: a numeric column like the codes.
    assert found.code_names == ["number", "flag", *CODES]
    np.testing.assert_array_equal(found.codes[:, 1], found.codes[:, 2])


def test_a_cell_of_five_megabytes_is_read(tmp_path):
    name = "x" * (5 << 20)
    lines = sample_rows()
    speaker = lines[950][1]
    for line in lines[900:1000]:
        if line[1] == speaker:
            line[1] = name
    header = ["conversation", "speaker", "group", "experience", *CODES]
    path = write_csv(tmp_path / "lines.csv", header, lines)
    for codes in [CODES, "all"]:
        found = derovid.read_lines(path, covariate="experience", codes=codes)
        assert name in found.unit_names and speaker in found.unit_names
        expected = derovid.sample_lines(covariate="experience", codes=codes)
        np.testing.assert_array_equal(found.codes, expected.codes)
        assert found.unit_lines.sum() == expected.unit_lines.sum()
        assert found.unit_lines[found.unit_names.index(name)] > 0


# ---------------------------------------------------------------------------
# Bad inputs: one line naming the source ("data frame" for a frame), the
# column and the line or row.

def small_columns():
    return {"team": ["t1", "t1", "t2"], "speaker": ["s1", "s2", "s3"], "group": ["g", "g", "h"],
            "A": [1, 0, 1], "B": [0, 1, 1], "C": [1, 1, 0]}


def small_csv(tmp_path, header=None, body=None):
    columns = small_columns()
    return write_csv(tmp_path / "lines.csv", header or list(columns), body or list(zip(*columns.values())))


def pandas_with(column, row, value):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(small_columns())
    frame[column] = frame[column].astype(object)
    frame.loc[row - 1, column] = value
    return frame


def polars_with(column, row, value):
    pl = pytest.importorskip("polars")
    columns = small_columns()
    columns[column][row - 1] = value
    return pl.DataFrame(columns, strict=False)


def arrow_with(column, row, value):
    columns = small_columns()
    columns[column][row - 1] = value
    return pa.table(columns)


def repeated_name_table():
    columns = small_columns()
    return pa.Table.from_arrays([pa.array(v) for v in [*columns.values(), columns["A"]]], names=[*columns, "A"])


def repeated_name_pandas():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(small_columns())
    return pd.concat([frame, frame[["B"]]], axis=1)


def repeated_name_parquet(tmp_path):
    path = tmp_path / "lines.parquet"
    pq.write_table(repeated_name_table(), path)
    return path


class NotAClient:
    """Stands for a cluster's client: reading a frame must not touch it."""


KEYS = dict(conversation="team", unit="speaker", group="group")
ABC = dict(KEYS, codes=["A", "B", "C"])
COLUMNS_FOUND = "the columns are: team, speaker, group, A, B, C"

BAD_INPUTS = [
    ("codes not named, file", small_csv, KEYS,
     "{}: the code columns are not named: give codes=[...] (--codes A,B,C), or codes='all' (--codes all) "
     f"for every numeric column; {COLUMNS_FOUND}"),
    ("codes not named, frame", lambda t: pa.table(small_columns()), KEYS,
     "data frame: the code columns are not named: give codes=[...] (--codes A,B,C), or codes='all' "
     f"(--codes all) for every numeric column; {COLUMNS_FOUND}"),
    ("codes one string", small_csv, dict(KEYS, codes="A"), "codes are a list of column names or 'all', not 'A'"),
    ("one column missing", small_csv, dict(ABC, covariate="age"), f"{{}}: no column 'age'; {COLUMNS_FOUND}"),
    ("several columns missing", lambda t: pa.table(small_columns()),
     dict(ABC, unit=["speaker", "seat"], covariate="age", codes=["A", "D", "E"]),
     f"data frame: no columns 'seat', 'age', 'D', 'E'; {COLUMNS_FOUND}"),
    ("CSV header repeats a code", lambda t: small_csv(t, ["team", "speaker", "group", "A", "B", "A"]), ABC,
     "{}: column 'A' appears twice in the header"),
    ("CSV header repeats a key thrice",
     lambda t: small_csv(t, ["team", "team", "speaker", "team", "group", "A", "B", "C"],
                         [["t", "t", "s", "t", "g", 1, 0, 1]]), ABC,
     "{}: column 'team' appears 3 times in the header"),
    ("Parquet repeats a name", repeated_name_parquet, ABC, "{}: column 'A' appears twice among the columns"),
    ("pyarrow Table repeats a name", lambda t: repeated_name_table(), ABC,
     "data frame: column 'A' appears twice among the columns"),
    ("pandas repeats a name, codes all", lambda t: repeated_name_pandas(), dict(KEYS, codes="all"),
     "data frame: column 'B' appears twice among the columns"),
    ("pandas text among codes", lambda t: pandas_with("B", 3, "x"), ABC,
     "data frame: column 'B', row 3: 'x' is not a finite number"),
    ("pandas code missing", lambda t: pandas_with("C", 2, None), ABC,
     "data frame: column 'C', row 2: an empty value is not a finite number"),
    ("polars code infinite", lambda t: polars_with("A", 3, float("inf")), ABC,
     "data frame: column 'A', row 3: inf is not a finite number"),
    ("Arrow code NaN", lambda t: arrow_with("A", 2, float("nan")), ABC,
     "data frame: column 'A', row 2: 'nan' is not a finite number"),
    ("Arrow text column as a code", lambda t: pa.table({**small_columns(), "note": ["1", "2", "x"]}),
     dict(ABC, codes=["A", "B", "note"]), "data frame: column 'note', row 3: 'x' is not a finite number"),
    ("Arrow key missing", lambda t: arrow_with("speaker", 2, None), ABC,
     "data frame: column 'speaker', row 2: no value"),
    ("frame without lines", lambda t: pa.table(small_columns()).slice(0, 0), ABC, "data frame: no lines"),
    ("frame without columns", lambda t: pa.table({}), ABC, "data frame: no columns"),
    ("codes all, none numeric", lambda t: pa.table(small_columns()).select(["team", "speaker", "group"]),
     dict(KEYS, codes="all"), "data frame: no numeric column to take as codes besides the keys, group and "
     "covariate; the columns are: team, speaker, group"),
    ("neither files nor a frame", lambda t: {"team": ["t1"]}, ABC,
     "cannot read a dict: name files (a path, a glob pattern or a list of them) or give a data frame "
     "(pandas, polars, pyarrow, or any object with __arrow_c_stream__)"),
    ("frame on a cluster", lambda t: pa.table(small_columns()), dict(ABC, client=NotAClient()),
     "a cluster reads files: name the files (paths or glob patterns) instead of a data frame, "
     "or read the frame without a client"),
]


@pytest.mark.parametrize("make, columns, message", [case[1:] for case in BAD_INPUTS],
                         ids=[case[0] for case in BAD_INPUTS])
def test_bad_input_is_one_clear_error(tmp_path, make, columns, message):
    source = make(tmp_path)
    with pytest.raises(derovid.InputError) as raised:
        derovid.read_lines(source, **columns)
    assert str(raised.value) == message.format(source)


# ---------------------------------------------------------------------------
# Column types the reader does not take, and files it cannot read: one line
# from the API and, for files, from the command (status 2).

def parquet_of(**replaced):
    """A Parquet file of the small columns with some replaced by Arrow arrays."""
    def make(tmp_path):
        path = tmp_path / "lines.parquet"
        pq.write_table(pa.table({**small_columns(), **replaced}), path)
        return path
    return make


def pandas_of(column, values):
    def make(tmp_path):
        pd = pytest.importorskip("pandas")
        frame = pd.DataFrame(small_columns())
        frame[column] = values(pd)
        return frame
    return make


def dictionary(indices, values):
    return pa.DictionaryArray.from_arrays(pa.array(indices, pa.int32()), pa.array(values))


def written(content):
    def make(tmp_path):
        path = tmp_path / "lines.parquet"
        path.write_bytes(content(tmp_path))
        return path
    return make


def truncated_parquet(tmp_path):
    parquet_of()(tmp_path)
    return (tmp_path / "lines.parquet").read_bytes()[:-100]


def fifo(tmp_path):
    path = tmp_path / "lines.csv"
    os.mkfifo(path)
    return path


def folder(tmp_path):
    path = tmp_path / "lines.csv"
    path.mkdir()
    return path


UNREADABLE = [
    ("key of lists", parquet_of(speaker=pa.array([["a"], ["b"], ["c"]])),
     "{}: column 'speaker' holds values of type list<element: string>, which cannot name a unit: names are "
     "text, numbers, dates or times"),
    ("key of structs", parquet_of(team=pa.array([{"x": 1}, {"x": 1}, {"x": 2}])),
     "{}: column 'team' holds values of type struct<x: int64>, which cannot name a conversation: names are "
     "text, numbers, dates or times"),
    ("group of maps", parquet_of(group=pa.array([[("k", 1)]] * 3, pa.map_(pa.string(), pa.int64()))),
     "{}: column 'group' holds values of type map<string, int64 ('group')>, which cannot name a group: names are "
     "text, numbers, dates or times"),
    ("key of periods", pandas_of("speaker", lambda pd: pd.period_range("2020-01", periods=3, freq="M")),
     "data frame: column 'speaker' holds values of type extension<pandas.period<ArrowPeriodType>>, which "
     "cannot name a unit: names are text, numbers, dates or times"),
    ("key of intervals", pandas_of("speaker", lambda pd: pd.interval_range(0, 3)),
     "data frame: column 'speaker' holds values of type extension<pandas.interval<ArrowIntervalType>>, which "
     "cannot name a unit: names are text, numbers, dates or times"),
    ("code of lists", parquet_of(C=pa.array([[1], [0], [1]])),
     "{}: column 'C' holds values of type list<element: int64>, not numbers"),
    ("code of complex numbers", pandas_of("C", lambda pd: [1 + 0j, 0j, 1j]),
     "data frame: column 'C' holds values of type complex128, which the reader does not take"),
    ("code beyond 2**53", parquet_of(C=pa.array([1, 2 ** 53 + 1, 0], pa.int64())),
     "{}: column 'C', row 2: 9007199254740993 is a whole number beyond 2**53, which a float64 cannot hold "
     "exactly"),
    ("unsigned code beyond 2**53", parquet_of(B=pa.array([0, 0, 2 ** 60], pa.uint64())),
     "{}: column 'B', row 3: 1152921504606846976 is a whole number beyond 2**53, which a float64 cannot hold "
     "exactly"),
    ("CSV code beyond 2**53", lambda t: small_csv(t, body=[("t1", "s1", "g", 1, 0, 1),
                                                           ("t1", "s2", "g", 0, 1, 9007199254740993),
                                                           ("t2", "s3", "h", 1, 1, 0)]),
     "{}: column 'C', line 3: 9007199254740992 as read is 2**53 or more in size, which a float64 cannot hold "
     "exactly"),
    ("null in a key's dictionary", lambda t: pa.table({**small_columns(),
                                                       "speaker": dictionary([0, 1, 2], ["s1", None, "s3"])}),
     "data frame: column 'speaker', row 2: no value"),
    ("garbage named .parquet", written(lambda t: b"PAR1" + b"\x07" * 3000),
     "{}: not a readable Parquet file (Parquet magic bytes not found in footer. Either the file is corrupted "
     "or this is not a parquet file.)"),
    ("truncated Parquet", written(truncated_parquet), None),
    ("a pipe as the data file", fifo, "{}: not a regular file"),
    ("a folder as the data file", folder, "{}: not a regular file"),
]


@pytest.mark.parametrize("make, message", [case[1:] for case in UNREADABLE], ids=[case[0] for case in UNREADABLE])
def test_what_the_reader_cannot_take_is_one_line(tmp_path, capsys, make, message):
    source = make(tmp_path)
    with pytest.raises(derovid.InputError) as raised:
        derovid.read_lines(source, **ABC)
    if message is None:
        # pyarrow's words for a damaged footer vary; the line names the file.
        message = f"{{}}: not a readable Parquet file ({str(raised.value).split(' file (', 1)[1]}"
        assert "\n" not in message
    assert str(raised.value) == message.format(source)
    if not isinstance(source, os.PathLike):
        return
    argv = [str(source), "--conversation", "team", "--unit", "speaker", "--group", "group", "--codes", "A,B,C",
            "--out", str(tmp_path / "out"), "--quiet"]
    assert main(argv) == 2
    assert capsys.readouterr().err == f"derovid: error: {message.format(source)}\n"
    assert not (tmp_path / "out").exists()


def test_a_dictionary_column_is_read_by_its_values():
    plain = derovid.read_lines(pa.table(small_columns()), **ABC)
    columns = small_columns()
    encoded = pa.table({**columns, "speaker": dictionary([0, 1, 2], ["s1", "s1", "s3"]),
                        "team": dictionary([1, 0, 2], ["t1", "t1", "t2"])})
    read = derovid.read_lines(encoded, **ABC)
    assert read.unit_names == ["s1", "s3"] and plain.unit_names == ["s1", "s2", "s3"]
    assert read.unit_lines.tolist() == [2, 1] and read.n_conversations == plain.n_conversations == 2
    np.testing.assert_array_equal(read.codes, plain.codes)


def test_integer_column_labels_are_matched_as_the_reader_names_them():
    pd = pytest.importorskip("pandas")
    named = pd.DataFrame(small_columns())
    numbered = named.set_axis(range(6), axis=1)
    by_name = derovid.read_lines(named, **ABC)
    by_number = derovid.read_lines(numbered, conversation=0, unit=[1], group=2, codes=[3, 4, 5])
    assert by_number.code_names == ["3", "4", "5"] and by_number.unit_names == by_name.unit_names
    np.testing.assert_array_equal(by_number.codes, by_name.codes)
    assert by_number.source["columns"] == {"conversation": "0", "unit": "1", "group": "2", "covariate": None}
    with pytest.raises(derovid.InputError, match=r"^the conversation is named by a column or a list of columns, "
                                                 r"not 1\.5$"):
        derovid.read_lines(numbered, conversation=1.5, unit=1, codes=[3, 4, 5])


# ---------------------------------------------------------------------------
# The command

def test_command_takes_keys_of_several_columns_and_all_codes(keyed_csv, tmp_path, capsys):
    out = tmp_path / "out"
    assert main([str(keyed_csv), "--conversation", "condition,number", "--unit", "conversation,seat",
                 "--covariate", "experience", "--codes", "all", "--rotation", "svd", "--quiet",
                 "--out", str(out)]) == 0
    inputs = json.loads((out / "model.json").read_text())["inputs"]
    assert inputs["columns"] == {"conversation": ["condition", "number"], "unit": ["conversation", "seat"],
                                 "group": "group", "covariate": "experience"}
    # The number of a conversation is a key; the students' numbers are not.
    assert inputs["codes"] == ["student", *CODES] and inputs["codes_chosen"] == "all"
    assert "units: 96 in groups guided (48), open (48)" in capsys.readouterr().out


def test_command_with_a_file_and_no_codes_says_how_to_name_them(keyed_csv, tmp_path, capsys):
    assert main([str(keyed_csv), "--quiet", "--out", str(tmp_path / "out")]) == 2
    error = capsys.readouterr().err
    assert error == (f"derovid: error: {keyed_csv}: the code columns are not named: give codes=[...] "
                     f"(--codes A,B,C), or codes='all' (--codes all) for every numeric column; the columns "
                     f"are: {', '.join(HEADER)}\n")
    assert not (tmp_path / "out").exists()


# ---------------------------------------------------------------------------
# On a cluster

@pytest.mark.cluster
@pytest.mark.parametrize("group, covariate", [("group", "experience"), (None, None)])
def test_workers_read_keys_of_several_columns_as_one_process_does(tmp_path, rows, group, covariate):
    pytest.importorskip("distributed")
    from derovid import cluster

    by_condition = {}
    for row in rows:
        by_condition.setdefault(row[0], []).append(row)
    files = [str(write_csv(tmp_path / f"{condition}.csv", HEADER, part))
             for condition, part in sorted(by_condition.items())]
    columns = dict(SPLIT_KEYS, group=group, covariate=covariate, codes=CODES)
    lines = derovid.read_lines(files, **columns)
    with cluster.connect(workers=2) as client:
        partitions = derovid.read_lines(files, client=client, **columns)
        held = unit_sums(partitions, 3, 1 << 16)
        conversation_names = [n for d in partitions.descriptions for n in d.conversation_names]
        partitions.release()
    assert partitions.unit_names == lines.unit_names and partitions.group_names == lines.group_names
    np.testing.assert_array_equal(partitions.unit_group, lines.unit_group)
    np.testing.assert_array_equal(partitions.unit_lines, lines.unit_lines)
    if covariate is None:
        assert partitions.unit_covariate is None
    else:
        np.testing.assert_allclose(partitions.unit_covariate, lines.unit_covariate, rtol=1e-12)
    assert (partitions.n_lines, partitions.n_conversations) == (lines.n_lines, lines.n_conversations)
    assert conversation_names == lines.conversation_names
    assert partitions.source["columns"] == lines.source["columns"]
    np.testing.assert_array_equal(held, unit_sums(lines, 3))
