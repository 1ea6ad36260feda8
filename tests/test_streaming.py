"""Lines read in record batches at each pass against the same lines read
whole: the same names and numbers, window, unit sums and model, on the
sample cut into tiny batches (conversations split across batches and
files), in CSV, Parquet and data frames; a scanned window in two passes
(the second reading back what the first kept), a given one in one;
interleaved input found however late and read whole; the checks' messages
as the whole reading gives them."""
import gc
import re
import weakref

import numpy as np
import pytest

import derovid
from derovid.accumulation import Stanza, choose_window, unit_sums
from derovid.reading import StreamedLines, read_one, read_streamed, streamed

pa = pytest.importorskip("pyarrow")
pd = pytest.importorskip("pandas")
pq = pytest.importorskip("pyarrow.parquet")

CODES = list(derovid.reading.SAMPLE_CODES)
COLUMNS = dict(conversation="conversation", unit="speaker", group="group", covariate="experience", codes=CODES)
# Tiny batches: a record batch of 7 rows and pieces of about 50 lines cut
# most of the sample's 24 conversations (about 80 lines each) across batches.
ROWS = 7
BATCH_LINES = 50


@pytest.fixture(scope="module")
def sample():
    frame = pd.read_csv(derovid.sample_path())
    # Weighted codes: counts rather than 0/1, so that weighting matters, and
    # fractions, which are kept as floats between passes.
    counts, fractions = frame.copy(), frame.copy()
    weights = np.random.default_rng(5).integers(1, 4, (len(frame), len(CODES)))
    counts[CODES] = frame[CODES].to_numpy() * weights
    fractions[CODES] = frame[CODES].to_numpy() / weights
    # A fraction late in the input: CSV codes are read as small whole
    # numbers until then, as floats from its batch on.
    late = frame.astype({"Method": object})
    late.loc[1800, "Method"] = 0.5
    return {"binary": frame, "counts": counts, "fractions": fractions, "late fraction": late}


def write(frame, folder, form, name="lines"):
    """The frame as a CSV or Parquet file (small row groups), or itself."""
    if form == "csv":
        path = folder / f"{name}.csv"
        frame.to_csv(path, index=False)
        return str(path)
    if form == "parquet":
        path = folder / f"{name}.parquet"
        pq.write_table(pa.Table.from_pandas(frame, preserve_index=False), path, row_group_size=100)
        return str(path)
    return frame if form == "pandas" else pa.Table.from_pandas(frame, preserve_index=False)


def streamed_lines(source, files=None):
    found = read_streamed(source, files, rows=ROWS, **COLUMNS)
    assert isinstance(found, StreamedLines)
    return found


def assert_same_corpus(found, expected):
    assert found.code_names == expected.code_names
    assert found.unit_names == expected.unit_names
    assert found.group_names == expected.group_names
    assert (found.n_lines, found.n_conversations) == (expected.n_lines, expected.n_conversations)
    for name in ["unit_group", "unit_lines", "unit_covariate", "conversation_starts", "unit_conversation"]:
        np.testing.assert_array_equal(getattr(found, name), getattr(expected, name), err_msg=name)
    for found_array, expected_array in zip(found.unit_conversation_pairs, expected.unit_conversation_pairs):
        np.testing.assert_array_equal(found_array, expected_array, err_msg="unit_conversation_pairs")
    groups = np.arange(len(expected.group_names))
    np.testing.assert_array_equal(found.conversations_per_group(groups, len(groups)),
                                  expected.conversations_per_group(groups, len(groups)))


def assert_same_model(found, expected):
    assert found.window == expected.window
    np.testing.assert_array_equal(found.line_weights, expected.line_weights)
    np.testing.assert_allclose(found.points, expected.points, rtol=0, atol=1e-12)
    np.testing.assert_allclose(found.nodes, expected.nodes, rtol=0, atol=1e-12)
    assert [s.to_dict() for s in found.group_statistics] == [s.to_dict() for s in expected.group_statistics]


@pytest.mark.parametrize("form", ["csv", "parquet", "pandas", "arrow"])
@pytest.mark.parametrize("codes, options", [
    ("binary", {}),
    ("binary", {"ordered": True}),
    ("counts", {"weighted": True}),
    ("counts", {"weighted": True, "ordered": True, "window": 3}),
    ("fractions", {"weighted": True}),
    ("late fraction", {"weighted": True}),
    ("binary", {"window": "whole", "window_forward": 2}),
])
def test_the_streamed_reading_fits_the_model_of_the_whole_one(sample, tmp_path, form, codes, options):
    source = write(sample[codes], tmp_path, form)
    files = None if form in ("pandas", "arrow") else [source]
    found = streamed_lines(source if files is None else None, files)
    whole = read_one(source, **COLUMNS)
    model = derovid.fit(found, batch_lines=BATCH_LINES, **options)
    assert found.passes == (1 if "window" in options else 2) and found.input_passes == 1
    assert_same_corpus(found, whole)
    assert_same_model(model, derovid.fit(whole, batch_lines=BATCH_LINES, **options))


@pytest.mark.parametrize("form", ["csv", "parquet"])
def test_units_spanning_conversations_stream_their_blocks(sample, tmp_path, form):
    """Speakers of two conversations each (a team over two activities):
    the streamed reading keeps the unit–conversation pairs the blocks are
    found from, across batches."""
    frame = sample["binary"].copy()
    number = frame["conversation"].str[-2:].astype(int)
    frame["speaker"] = (frame["group"] + "-team" + ((number + 1) // 2).astype(str) + "-"
                        + frame["speaker"].str[-2:])
    source = write(frame, tmp_path, form)
    found, whole = streamed_lines(None, [source]), read_one(source, **COLUMNS)
    model = derovid.fit(found, batch_lines=BATCH_LINES, permutations=30, bootstrap=4, seed=2)
    assert_same_corpus(found, whole)
    expected = derovid.fit(whole, batch_lines=BATCH_LINES, permutations=30, bootstrap=4, seed=2)
    assert_same_model(model, expected)
    assert model.assignment == expected.assignment and model.assignment["blocks_per_group"] == {"guided": 6,
                                                                                              "open": 6}
    assert model.permutation == expected.permutation and model.permutation.level == "block"


@pytest.mark.parametrize("frame_type", ["pandas", "polars"])
def test_keys_of_several_columns_stream_as_they_read_whole(sample, frame_type):
    """Units named by group and speaker, conversations by group and
    conversation, from pandas and polars frames."""
    frame = sample["binary"] if frame_type == "pandas" else \
        pytest.importorskip("polars").from_pandas(sample["binary"])
    columns = {**COLUMNS, "conversation": ["group", "conversation"], "unit": ["group", "speaker"]}
    found = read_streamed(frame, rows=ROWS, **columns)
    whole = read_one(frame, **columns)
    model = derovid.fit(found, batch_lines=BATCH_LINES)
    assert_same_corpus(found, whole)
    assert found.unit_names[0] == "guided / guided-01-s1"
    assert_same_model(model, derovid.fit(whole, batch_lines=BATCH_LINES))


@pytest.mark.parametrize("rows", [3, ROWS, 1000])
@pytest.mark.parametrize("batch_lines", [1, BATCH_LINES, 400, 10_000])
def test_the_first_pass_cuts_the_pieces_the_whole_reading_cuts(sample, tmp_path, rows, batch_lines):
    """Pieces cut as the lines arrive: the same conversations, lines and
    units (once renumbered) as the pieces of the lines read whole."""
    path = write(sample["counts"], tmp_path, "csv")
    found = read_streamed(None, [path], rows=rows, **COLUMNS)
    pieces = list(found.first_pass(batch_lines))
    expected = read_one(path, **COLUMNS).pieces(batch_lines).handles
    assert len(pieces) == len(expected)
    for piece, whole in zip(pieces, expected):
        np.testing.assert_array_equal(piece.conversation_starts, whole.conversation_starts)
        np.testing.assert_array_equal(piece.codes, whole.codes)
        np.testing.assert_array_equal(found.unit_rank[piece.unit], whole.unit)


@pytest.mark.parametrize("ordered", [False, True])
def test_window_and_unit_sums_batch_for_batch(sample, tmp_path, ordered):
    """The scan's sums and the unit sums as the whole reading gives them,
    bit for bit: the pieces are the same conversations."""
    path = write(sample["binary"], tmp_path, "csv")
    found, whole = streamed_lines(None, [path]).make_first_pass(), read_one(path, **COLUMNS)
    assert choose_window(found, 20, None, BATCH_LINES) == choose_window(whole, 20, None, BATCH_LINES)
    stanza = Stanza(back=4, ordered=ordered)
    np.testing.assert_array_equal(unit_sums(found, stanza, BATCH_LINES), unit_sums(whole, stanza, BATCH_LINES))


@pytest.mark.parametrize("window, summary", [
    (None, "reading: streamed in batches, 2 passes over the lines, 1 over the input (the first checks it and "
           "learns the names; the second reads back the lines it kept)"),
    (4, "reading: streamed in batches, 1 pass over the lines, 1 over the input (the first checks it and "
        "learns the names)"),
])
def test_a_scan_takes_one_pass_more_than_a_given_window(sample, tmp_path, window, summary):
    path = write(sample["binary"], tmp_path, "csv")
    found = streamed_lines(None, [path])
    model = derovid.fit(found, window=window, batch_lines=BATCH_LINES)
    assert model.window["window_size"] == 4
    assert model.to_dict()["inputs"]["passes"] == (2 if window is None else 1)
    assert summary in model.summary().splitlines()
    # The scan's window, given: the same sums from one pass as from two.
    np.testing.assert_array_equal(model.line_weights, derovid.fit(read_one(path, **COLUMNS), window=4).line_weights)


class SpillWatch:
    """Records the temporary files of kept lines that passes open."""

    def __init__(self, monkeypatch):
        self.opened = []
        original = streamed._Spill.__init__

        def init(spill, *args):
            original(spill, *args)
            self.opened.append(spill)
        monkeypatch.setattr(streamed._Spill, "__init__", init)


def test_a_full_disk_makes_the_second_pass_read_the_input_again(sample, tmp_path, monkeypatch):
    watch = SpillWatch(monkeypatch)

    def full(spill, codes, unit):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(streamed._Spill, "write", full)
    path = write(sample["binary"], tmp_path, "csv")
    found = streamed_lines(None, [path])
    model = derovid.fit(found, batch_lines=BATCH_LINES)
    assert (found.passes, found.input_passes) == (2, 2)
    assert [spill.file.closed for spill in watch.opened] == [True]
    assert_same_model(model, derovid.fit(read_one(path, **COLUMNS), batch_lines=BATCH_LINES))


@pytest.mark.parametrize("failure", ["bad value in the first pass", "interrupted in the second pass"])
def test_the_kept_lines_are_removed_when_a_pass_fails(sample, tmp_path, monkeypatch, failure):
    watch = SpillWatch(monkeypatch)
    frame = sample["binary"].astype({"Method": object})
    if failure.startswith("bad value"):
        frame.loc[1800, "Method"] = "x"
        expected = derovid.InputError
    else:
        def interrupt(*args, **kwargs):
            raise KeyboardInterrupt
        monkeypatch.setattr(derovid.accumulation.sums, "_batch_unit_sums", interrupt)
        expected = KeyboardInterrupt
    found = streamed_lines(None, [write(frame, tmp_path, "csv")])
    with pytest.raises(expected):
        derovid.fit(found, batch_lines=BATCH_LINES)
    assert len(watch.opened) == 1 and watch.opened[0].file.closed


@pytest.mark.parametrize("options, message", [
    ({"groups": ["guided", "closed"]}, "no group 'closed'; the groups are: guided, open"),
    ({"pairs": [("guided", "closed")]}, "no group 'closed'; the groups are: guided, open"),
])
def test_options_naming_groups_are_checked_before_the_second_pass(sample, tmp_path, options, message):
    path = write(sample["binary"], tmp_path, "csv")
    found = streamed_lines(None, [path])
    with pytest.raises(derovid.InputError, match=re.escape(message)):
        derovid.fit(found, **options)
    assert found.passes == 1


@pytest.fixture
def split_files(sample, tmp_path):
    """The sample in three CSV files cut inside conversations: a
    conversation and its units span two files."""
    frame = sample["binary"]
    cuts = [0, 500, 1234, len(frame)]
    starts = set(np.flatnonzero(frame["conversation"].ne(frame["conversation"].shift())).tolist())
    assert not starts & set(cuts[1:-1])  # each cut falls inside a conversation
    return [write(frame.iloc[a:b], tmp_path, "csv", f"part_{k}") for k, (a, b) in enumerate(zip(cuts, cuts[1:]))]


def test_files_join_as_the_whole_reading_joins_them(split_files, sample, tmp_path):
    found = streamed_lines(None, split_files)
    whole = derovid.reading.partitions.read_files(split_files, **COLUMNS)
    assert_same_corpus(found.make_first_pass(), whole)
    assert found.source["files"] == split_files
    assert_same_model(derovid.fit(found, batch_lines=BATCH_LINES), derovid.fit(whole, batch_lines=BATCH_LINES))
    # The same lines in one file: the same corpus.
    assert_same_corpus(found, read_one(write(sample["binary"], tmp_path, "csv"), **COLUMNS))


def interleave_late(frame):
    """The last line of the second-to-last conversation moved after the
    first line of the last one."""
    last = frame["conversation"].iloc[-1]
    first_of_last = int(np.flatnonzero(frame["conversation"].eq(last))[0])
    order = list(range(len(frame)))
    order[first_of_last - 1], order[first_of_last] = order[first_of_last], order[first_of_last - 1]
    return frame.iloc[order].reset_index(drop=True)


@pytest.mark.parametrize("form", ["csv", "parquet", "pandas"])
@pytest.mark.parametrize("rows", [ROWS, 100_000])
def test_interleaving_late_in_the_input_is_read_whole(sample, tmp_path, monkeypatch, form, rows):
    """Interleaving within one batch or across batches, found in the last
    batches: the lines are read whole, as today."""
    monkeypatch.setenv("DEROVID_READING", "streamed")
    monkeypatch.setattr(streamed, "STREAM_ROWS", rows)
    source = write(interleave_late(sample["binary"]), tmp_path, form)
    found = derovid.read_lines(source, **COLUMNS)
    model = derovid.fit(found)
    reading = ("whole (conversations interleaved: the lines of conversation 'open-11' come back after another "
               "conversation began)")
    assert model.to_dict()["inputs"]["reading"] == found.source["reading"] == reading
    assert f"reading: {reading}" in model.summary()
    assert_same_model(model, derovid.fit(read_one(source, **COLUMNS)))
    # Read by its own first pass before any stage reads it, the corpus is
    # learned, found interleaved and read whole alike.
    again = derovid.read_lines(source, **COLUMNS).make_first_pass()
    assert_same_corpus(again, read_one(source, **COLUMNS))
    assert again.source["reading"] == reading


def test_a_conversation_coming_back_in_a_later_file_is_read_whole(split_files, tmp_path, monkeypatch):
    monkeypatch.setenv("DEROVID_READING", "streamed")
    first = pd.read_csv(split_files[0])
    again = write(first.iloc[:3], tmp_path, "csv", "part_3")
    found = derovid.read_lines([*split_files, again], **COLUMNS)
    derovid.fit(found, window=4)
    assert "'guided-01' come back" in found.source["reading"]


@pytest.mark.parametrize("form, row, value, message", [
    ("csv", 1800, "x", "column 'Method', line 1802: 'x' is not a finite number"),
    ("csv", 1800, "", "column 'Method', line 1802: an empty value is not a finite number"),
    ("csv", 1800, "inf", "column 'Method', line 1802: inf is not a finite number"),
    ("parquet", 1800, np.nan, "column 'Method', row 1801: an empty value is not a finite number"),
    ("pandas", 1800, "x", "column 'Method', row 1801: 'x' is not a finite number"),
])
def test_a_bad_value_late_in_the_input_is_named_as_the_whole_reading_names_it(
        sample, tmp_path, form, row, value, message):
    frame = sample["binary"].astype({"Method": object if form != "parquet" else float})
    frame.loc[row, "Method"] = value
    source = write(frame, tmp_path, form)
    with pytest.raises(derovid.InputError) as whole:
        read_one(source, **COLUMNS)
    with pytest.raises(derovid.InputError) as found:
        derovid.fit(streamed_lines(*((source, None) if form == "pandas" else (None, [source]))))
    assert str(found.value) == str(whole.value)
    assert str(found.value).endswith(message)


def test_a_unit_in_two_groups_across_batches(sample, tmp_path):
    frame = sample["binary"].copy()
    frame.loc[1900, "speaker"] = frame.loc[0, "speaker"]  # a guided speaker in an open conversation
    path = write(frame, tmp_path, "csv")
    with pytest.raises(derovid.InputError, match=re.escape(
            f"unit {frame.loc[0, 'speaker']!r} has lines in two groups: 'guided' and 'open'")):
        derovid.fit(streamed_lines(None, [path]), window=4)
    with pytest.raises(derovid.InputError, match="has lines in two groups: 'guided' and 'open'"):
        read_one(path, **COLUMNS)


@pytest.mark.parametrize("mode, reading", [("whole", "whole"), ("streamed", "streamed"), ("", "whole")])
def test_the_environment_chooses_the_reading(mode, reading, monkeypatch):
    monkeypatch.setenv("DEROVID_READING", mode)
    lines = derovid.sample_lines()
    assert lines.source["reading"] == reading
    assert isinstance(lines, StreamedLines) == (reading == "streamed")


def test_an_unknown_reading_is_refused(monkeypatch):
    monkeypatch.setenv("DEROVID_READING", "lazy")
    with pytest.raises(derovid.InputError, match="DEROVID_READING is 'whole', 'streamed' or unset, not 'lazy'"):
        derovid.sample_lines()


def test_pieces_are_read_when_taken_and_not_kept(sample, tmp_path):
    """Each piece is read from the input when its task runs: a pass holds
    one piece at a time, whatever the number of pieces."""
    path = write(sample["binary"], tmp_path, "csv")
    found = streamed_lines(None, [path])
    pieces = found.pieces(BATCH_LINES)
    first = pieces.handles[0].value()
    assert first.n_lines == int(found.conversation_starts[pieces.conversations[0]])
    taken = weakref.ref(first)
    del first
    gc.collect()
    assert taken() is None
    assert pieces.handles[1].value().n_lines == int(found.conversation_starts[sum(pieces.conversations[:2])]
                                                    - found.conversation_starts[pieces.conversations[0]])


def test_a_one_time_arrow_stream_is_read_whole(sample, monkeypatch):
    """A stream can be read once: it is not opened for a pass that checks."""
    monkeypatch.setenv("DEROVID_READING", "streamed")
    table = pa.Table.from_pandas(sample["binary"], preserve_index=False)
    found = derovid.read_lines(pa.RecordBatchReader.from_batches(table.schema, table.to_batches()), **COLUMNS)
    assert found.source["reading"] == "whole"
    assert_same_corpus(found, read_one(table, **COLUMNS))
