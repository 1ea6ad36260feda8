"""Work spread over threads gives what one thread gives, bit for bit: the
private kernels with 1, 2 and 4 threads against one thread and against
their pieces added in order; CSV files cut into ranges of whole rows and
parsed in parallel against the reader that streams them block by block,
and their model against the model of the whole reading; at most a few
ranges held at once, however small; and the drawing processes started
when a core is free, or when their plan is ready."""
import re
import time

import numpy as np
import pytest

import _derovid
import derovid
from derovid import _kernels
from derovid.output import background
from derovid.output.background import PAGE, PICTURE, Drawers
from derovid.output.picture import picture_plan
from derovid.reading import ranges, read_one, read_streamed
from derovid.reading.lines import _CsvReader

pa = pytest.importorskip("pyarrow")

THREADS = [1, 2, 4]


def bits(array):
    """The array's bits, so that -0 and +0 (or two NaNs) are told apart."""
    return np.ascontiguousarray(array, dtype=np.float64).view(np.uint64)


def fractional_conversations(n_codes, n_conversations, seed):
    """Conversations of 1 to 60 lines with fractional codes: their sums
    round, so the order of any addition shows in the last bits."""
    rng = np.random.default_rng(seed)
    return [rng.random((int(n), n_codes)) * rng.integers(0, 2, (int(n), n_codes))
            for n in rng.integers(1, 60, n_conversations)]


@pytest.mark.parametrize("n_codes, n_conversations, max_window, min_overlap", [
    (4, 300, 8, 3),      # many small conversations, some too short to count
    (40, 150, 20, 10),   # large sums: scanned in several stretches of conversations
    (3, 1, 5, 2),        # one conversation
    (5, 0, 4, 2),        # none
])
def test_window_scan_sums_are_the_same_on_any_number_of_threads(n_codes, n_conversations, max_window,
                                                                min_overlap):
    conversations = fractional_conversations(n_codes, n_conversations, seed=n_codes)
    # Each conversation's own sums added in order, as one thread adds them.
    expected = None
    for lines in conversations:
        own = _kernels.window_scan_sums([lines], max_window, min_overlap)
        expected = own if expected is None else {key: expected[key] + own[key] for key in own}
    for threads in THREADS:
        found = _kernels.window_scan_sums(conversations, max_window, min_overlap, threads=threads)
        if expected is None:
            assert found["cross_products"].shape == (max_window + 1, 0, 0) and not found["pairs"].any()
            continue
        for key in expected:
            np.testing.assert_array_equal(bits(found[key]), bits(expected[key]), err_msg=f"{key}, {threads}")


@pytest.mark.parametrize("options", [
    {"window_back": 4},
    {"window_back": 3, "window_forward": 2},
    {"window_back": 2147483647, "binary": False},
    {"window_back": 5, "ordered": True},
    {"window_back": 5, "ordered": True, "binary": False},
])
@pytest.mark.parametrize("dtype", [np.int8, np.float64])
def test_a_batch_is_accumulated_as_its_conversations_are_one_by_one(options, dtype):
    rng = np.random.default_rng(7)
    # One-line conversations, an empty one (a start repeated) and long ones.
    starts = np.array([0, 1, 2, 2, 40, 41, 300, 301, 700], dtype=np.int64)
    codes = rng.integers(0, 3, (starts[-1], 6)).astype(dtype)
    if dtype == np.float64:
        codes *= rng.random(codes.shape)
    expected = np.vstack([_derovid.accumulate_stanza(codes[first:stop], **options)
                          for first, stop in zip(starts[:-1], starts[1:])])
    for threads in THREADS:
        found = _kernels.accumulate_batch(codes, starts, **options, threads=threads)
        np.testing.assert_array_equal(bits(found), bits(expected), err_msg=f"{threads} threads")


@pytest.mark.parametrize("n_lines, starts, message", [
    (5, [0, 3, 2, 5], "accumulate_stanza_batch: starts[2] is before starts[1]"),
    (5, [0, 3], "accumulate_stanza_batch: the starts must run from 0 to the 5 lines"),
    (5, [1, 5], "accumulate_stanza_batch: the starts must run from 0 to the 5 lines"),
    (5, [], "accumulate_batch: starts must hold at least the end of the lines"),
    (0, [0], None),
])
def test_a_batch_whose_starts_do_not_cut_its_lines_is_refused(n_lines, starts, message):
    codes = np.ones((n_lines, 3))
    starts = np.array(starts, dtype=np.int64)
    if message is None:
        assert _kernels.accumulate_batch(codes, starts, threads=2).shape == (0, 3)
        return
    with pytest.raises(ValueError, match=re.escape(message)):
        _kernels.accumulate_batch(codes, starts, threads=2)


def test_a_refused_window_is_refused_before_any_conversation_is_written():
    with pytest.raises(ValueError, match=re.escape("accumulate_stanza: window_back must be >= 0")):
        _kernels.accumulate_batch(np.ones((6, 3)), np.array([0, 2, 6]), window_back=-1, threads=2)


@pytest.mark.parametrize("n_rows, n_cols, n_units", [(5000, 21, 40), (300, 1, 7), (10, 49, 10), (0, 3, 2)])
def test_unit_sums_are_the_same_on_any_number_of_threads(n_rows, n_cols, n_units):
    rng = np.random.default_rng(n_cols)
    weights = rng.random((n_rows, n_cols)) / 3
    unit = rng.integers(0, n_units, n_rows).astype(np.int64)
    expected = np.zeros((n_units, n_cols))
    np.add.at(expected, unit, weights)  # one row after another
    for threads in THREADS:
        found = _kernels.sums_by_unit(weights, unit, n_units, threads=threads)
        np.testing.assert_array_equal(bits(found), bits(expected), err_msg=f"{threads} threads")


@pytest.mark.parametrize("data, end", [
    (b"a,b\n1,2\n", 8),
    (b"a,b\n1,2", 4),                    # the last row has no end yet
    (b"a,b", 0),
    (b'"x\ny",1\n2,3', 8),               # a newline within quotes ends no row
    (b'"a""\n",1\n', 9),                 # nor after a doubled quote
    (b'"a"\n"\n', 4),                    # a quote opened and not closed
    (b'ab"c\nd', 5),                     # a quote within a field is a character
    (b"a\r\nb\r\n", 6),
    (b"a\rb\r", 2),                      # a last carriage return may start \r\n
    (b"a\rb\rc", 4),
    (b"\n\n", 2),
])
def test_rows_end_where_the_csv_reader_ends_them(data, end):
    assert _kernels.after_last_row(data) == end


def corpus_text(line_end="\n", quoted=False, final_end=True, seed=3):
    """Coded lines of 30 conversations (among them a run of one-line ones)
    in two groups, as CSV text; `quoted`: speakers' names holding quoted
    newlines, commas and quotes."""
    rng = np.random.default_rng(seed)
    lengths = [1, 1, 1, 9, 1, 4] + rng.integers(1, 25, 24).tolist()
    rows = ["conversation,speaker,group,A,B,C,D,E"]
    for c, length in enumerate(lengths):
        group = ("guided", "open")[c % 2]
        for line in range(length):
            speaker = f"c{c}-s{line % 3}"
            if quoted and line % 3 == 1:
                speaker = '"' + f'{speaker}{line_end}says ""hi"", then' + '"'
            codes = ",".join(str(v) for v in rng.integers(0, 2, 5))
            rows.append(f"talk-{c},{speaker},{group},{codes}")
    return line_end.join(rows) + (line_end if final_end else "")


FILES = {
    "plain": {},
    "windows line ends": {"line_end": "\r\n"},
    "quoted newlines": {"quoted": True},
    "quoted newlines, windows line ends": {"quoted": True, "line_end": "\r\n"},
    "no end on the last line": {"final_end": False},
}
COLUMNS = dict(conversation="conversation", unit="speaker", group="group", codes=list("ABCDE"))


@pytest.fixture(params=list(FILES))
def corpus_file(request, tmp_path):
    path = tmp_path / "lines.csv"
    path.write_bytes(corpus_text(**FILES[request.param]).encode())
    return path


def rows_of(tables):
    return [row for table in tables for row in table.to_pylist()]


@pytest.mark.parametrize("range_bytes", [1, 40, 300, 1 << 20])
@pytest.mark.parametrize("threads", THREADS)
def test_ranges_parse_to_the_rows_the_streaming_reader_gives(corpus_file, range_bytes, threads):
    reader = _CsvReader(corpus_file)
    dictionary = pa.dictionary(pa.int32(), pa.string())
    types = {"conversation": dictionary, "speaker": dictionary, **{code: pa.int8() for code in "ABCDE"}}
    found = list(ranges.parallel_batches(corpus_file, lambda data: reader._parse_range(data, types, types),
                                         range_bytes, threads))
    expected = rows_of(reader._stream(types))
    assert rows_of(found) == expected
    if range_bytes == 1:  # every row a range of its own: a cut at every row, inside every conversation
        assert [table.num_rows for table in found] == [1] * len(expected)


@pytest.mark.parametrize("threads", THREADS)
def test_the_model_read_in_parallel_ranges_is_the_model_of_the_whole_reading(corpus_file, monkeypatch,
                                                                             threads):
    expected = derovid.fit(read_one(corpus_file, **COLUMNS), batch_lines=20)
    monkeypatch.setattr(ranges, "usable_cores", lambda: threads)
    monkeypatch.setattr(derovid.base.threads, "usable_cores", lambda: threads)
    streamed = read_streamed(None, [str(corpus_file)], rows=2, **COLUMNS)
    found = derovid.fit(streamed, batch_lines=20)
    assert streamed.input_passes == 1
    assert found.window == expected.window
    for name in ("line_weights", "points", "nodes"):
        np.testing.assert_array_equal(bits(getattr(found, name)), bits(getattr(expected, name)), err_msg=name)


@pytest.mark.parametrize("threads, ahead", [(2, 1), (2, None), (4, 3)])
def test_at_most_a_few_ranges_are_held_however_small(tmp_path, monkeypatch, threads, ahead):
    path = tmp_path / "lines.csv"
    path.write_bytes(corpus_text().encode())
    drawn = 0
    row_ranges = ranges.row_ranges

    def counted(*args):
        nonlocal drawn
        for data in row_ranges(*args):
            drawn += 1
            yield data

    monkeypatch.setattr(ranges, "row_ranges", counted)
    held = []
    for taken, table in enumerate(ranges.parallel_batches(path, len, 1, threads, ahead), start=1):
        held.append(drawn - taken)
    limit = 2 * threads if ahead is None else ahead
    assert taken == corpus_text().count("\n") - 1  # every row after the header
    assert max(held) == limit  # reached, and never passed


def wait_for_a_start(drawers, seconds=2.0):
    """Gives the drawing processes' starter up to `seconds` to start them."""
    deadline = time.monotonic() + seconds
    while not drawers._processes and time.monotonic() < deadline:
        time.sleep(0.01)


@pytest.mark.parametrize("free", [True, False])
def test_the_drawing_processes_start_when_a_core_is_free_or_their_plan_is_ready(monkeypatch, tmp_path, free):
    monkeypatch.setattr(background, "other_work_fills_the_cores", lambda: False)
    monkeypatch.setattr(background, "a_core_is_free", lambda: free)
    with Drawers([PICTURE]) as drawers:
        wait_for_a_start(drawers)
        assert bool(drawers._processes) == free
        plan = picture_plan(derovid.fit(derovid.sample_lines()))
        drawers.draw(PICTURE, plan, tmp_path / "picture.png")
        assert drawers.wait() == {PICTURE: tmp_path / "picture.png"}
    assert (tmp_path / "picture.png").stat().st_size > 0


def test_drawing_processes_start_at_once_when_other_work_fills_the_cores(monkeypatch):
    monkeypatch.setattr(background, "other_work_fills_the_cores", lambda: True)
    monkeypatch.setattr(background, "a_core_is_free", lambda: False)
    with Drawers([PICTURE]) as drawers:
        wait_for_a_start(drawers)
        assert list(drawers._processes) == [PICTURE]


def test_drawing_processes_closed_before_a_core_is_free_never_start(monkeypatch):
    monkeypatch.setattr(background, "other_work_fills_the_cores", lambda: False)
    monkeypatch.setattr(background, "a_core_is_free", lambda: False)
    started = []
    monkeypatch.setattr(background.subprocess, "Popen", lambda *args, **kwargs: started.append(args))
    Drawers([PICTURE, PAGE]).close()
    assert started == []
