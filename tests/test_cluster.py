"""The main job on a Dask cluster of two local worker processes: the same
model as in one process, whatever the files' split; the same permutation
p-value for the same seed, also when a worker is killed during the
permutations; the command's switches and its clear errors."""
import csv
import json
import os
import pickle
import re
import signal
import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import derovid
from derovid.cli import main

distributed = pytest.importorskip("distributed")
pq = pytest.importorskip("pyarrow.parquet")
pa = pytest.importorskip("pyarrow")
from derovid import cluster, inference  # noqa: E402

pytestmark = pytest.mark.cluster
# What a file in the sample's layout is read with: a named file needs its codes named.
SAMPLE = dict(covariate="experience", codes=derovid.reading.SAMPLE_CODES)
SAMPLE_OPTIONS = ["--codes", ",".join(SAMPLE["codes"]), "--covariate", "experience"]


@pytest.fixture(scope="module")
def client():
    with cluster.connect(workers=2) as client:
        yield client


def sample_rows():
    with open(derovid.sample_path(), newline="") as handle:
        return list(csv.reader(handle))


def write_rows(path, header, rows):
    with open(path, "w", newline="") as handle:
        csv.writer(handle).writerows([header, *rows])
    return path


def by_conversation(rows, files):
    """Whole conversations per file, the conversations dealt out in turn."""
    names = list(dict.fromkeys(r[0] for r in rows))
    return [[r for r in rows if names.index(r[0]) % files == k] for k in range(files)]


def by_position(rows, files):
    """Runs of lines in file order: conversations straddle files."""
    return [list(chunk) for chunk in np.array_split(np.array(rows, dtype=object), files)]


def one_speaker_in_many(rows):
    """Speakers named by their seat in the group, not their conversation:
    each unit speaks in several conversations."""
    return [[r[0], f"{r[2]}-{r[1].rsplit('-', 1)[1]}", *r[2:]] for r in rows]


def speakers_in_two_conversations(rows):
    """Speakers named by their seat in a team of two conversations
    (guided-01 and guided-02 make a team, …): blocks of two conversations."""
    def team(conversation):
        group, number = conversation.rsplit("-", 1)
        return f"{group}-team{(int(number) + 1) // 2}"
    return [[r[0], f"{team(r[0])}-{r[1].rsplit('-', 1)[1]}", *r[2:]] for r in rows]


def write_split(folder, split, files, edit=lambda rows: rows, parquet_every=0):
    """The sample (edited) split into files named part-00 …; every
    `parquet_every`-th file in Parquet."""
    header, *rows = sample_rows()
    rows = edit(rows)
    paths = []
    for k, chunk in enumerate(split(rows, files)):
        path = write_rows(folder / f"part-{k:02d}.csv", header, chunk)
        if parquet_every and k % parquet_every == 0:
            table = pa.csv.read_csv(path)
            path.unlink()
            path = folder / f"part-{k:02d}.parquet"
            pq.write_table(table, path)
        paths.append(path)
    return paths


import pyarrow.csv  # noqa: E402  (pa.csv above)

ROTATIONS = ["means", "gmr", "svd"]


def assert_close(found, expected):
    """Equal records, numbers to rounding."""
    if isinstance(expected, dict):
        assert sorted(found) == sorted(expected)
        for key in expected:
            assert_close(found[key], expected[key])
    elif isinstance(expected, list):
        assert len(found) == len(expected)
        for a, b in zip(found, expected):
            assert_close(a, b)
    elif isinstance(expected, float):
        assert found == pytest.approx(expected, rel=1e-9, abs=1e-12)
    else:
        assert found == expected


def assert_same_model(found, expected):
    """The same model, to rounding (sums are added in another order)."""
    window, expected_window = dict(found.window), dict(expected.window)
    assert window.pop("lag_profile") == pytest.approx(expected_window.pop("lag_profile"), rel=1e-12)
    assert window == expected_window
    assert found.unit_names == expected.unit_names
    assert found.axis_names == expected.axis_names
    assert (found.n_lines, found.n_conversations) == (expected.n_lines, expected.n_conversations)
    np.testing.assert_array_equal(found.unit_groups, expected.unit_groups)
    np.testing.assert_array_equal(found.unit_lines, expected.unit_lines)
    np.testing.assert_array_equal(found.unit_conversations, expected.unit_conversations)
    np.testing.assert_allclose(found.unit_covariate, expected.unit_covariate, rtol=1e-12)
    for name in ["line_weights", "axes", "points", "nodes", "centroids", "fit"]:
        np.testing.assert_allclose(getattr(found, name), getattr(expected, name), rtol=1e-9, atol=1e-11,
                                   err_msg=name)
    assert_close([s.to_dict() for s in found.group_statistics],
                 [s.to_dict() for s in expected.group_statistics])


@pytest.fixture(scope="module")
def sample_models():
    lines = derovid.sample_lines()
    return {rotation: derovid.fit(lines, rotation=rotation, groups=["guided", "open"])
            for rotation in ROTATIONS}


@pytest.mark.parametrize("split, files, parquet_every, reading", [
    (by_conversation, 5, 0, "whole"),      # whole conversations per file
    (by_conversation, 3, 2, "whole"),      # CSV and Parquet together
    (by_position, 4, 0, "whole"),          # conversations straddle files: joined in one task
    (by_conversation, 5, 2, "streamed"),   # each pass reads the partitions again
    (by_position, 4, 0, "streamed"),
])
def test_cluster_and_many_files_give_the_model_of_one_file(tmp_path, monkeypatch, client, sample_models, split,
                                                           files, parquet_every, reading):
    write_split(tmp_path, split, files, parquet_every=parquet_every)
    pattern = str(tmp_path / "part-*")
    monkeypatch.setenv("DEROVID_READING", reading)
    prepared = []
    monkeypatch.setattr(derovid.api, "import_t_quantile", lambda: prepared.append(True))
    partitions = derovid.read_lines(pattern, client=client, **SAMPLE)
    monkeypatch.delenv("DEROVID_READING")
    assert prepared == [True]    # once while the workers read, whatever the rounds of joining
    kept = reading == "whole"
    assert all(isinstance(part, distributed.Future) == kept for part in partitions.parts)
    in_process = derovid.read_lines(pattern, **SAMPLE)
    if split is by_position:
        assert len(partitions.files) < files    # files sharing a conversation went to one task
    else:
        assert len(partitions.files) == files
    for rotation, expected in sample_models.items():
        for lines in [partitions, in_process]:
            assert_same_model(derovid.fit(lines, rotation=rotation, groups=["guided", "open"]), expected)


@pytest.mark.parametrize("edit, level, split", [
    (lambda rows: rows, "conversation", by_conversation),
    (lambda rows: rows, "conversation", by_position),
    (speakers_in_two_conversations, "block", by_conversation),
    (speakers_in_two_conversations, "block", by_position),
])
def test_permutation_pvalue_is_the_same_on_the_cluster(tmp_path, client, edit, level, split):
    write_split(tmp_path, split, 4, edit=edit)
    files = sorted(str(p) for p in tmp_path.iterdir())
    found = {}
    for name, lines, where in [("cluster", derovid.read_lines(files, client=client, **SAMPLE), client),
                               ("in process", derovid.read_lines(files, **SAMPLE), None)]:
        found[name] = derovid.fit(lines, permutations=60, seed=7, client=where).permutation
    assert found["cluster"] == found["in process"]
    test = found["cluster"]
    assert test.level == level and test.permutations == 60 and 0 < test.pvalue <= 1
    # The observed statistic is the groups' distance on the model's first axis.
    model = derovid.fit(derovid.read_lines(files, **SAMPLE))
    first = model.points[:, 0]
    assert test.statistic == pytest.approx(abs(first[model.unit_groups == 0].mean()
                                               - first[model.unit_groups == 1].mean()))


@pytest.mark.parametrize("split", [by_conversation, by_position])
def test_conversations_per_unit_are_counted_over_partitions(tmp_path, client, split):
    write_split(tmp_path, split, 4, edit=one_speaker_in_many)
    files = sorted(str(p) for p in tmp_path.iterdir())
    spoken_in = {}
    for row in one_speaker_in_many(sample_rows()[1:]):
        spoken_in.setdefault(row[1], set()).add(row[0])
    for lines in [derovid.read_lines(files, client=client, **SAMPLE), derovid.read_lines(files, **SAMPLE)]:
        model = derovid.fit(lines)
        assert model.unit_conversations.tolist() == [len(spoken_in[u]) for u in model.unit_names]
    assert max(len(c) for c in spoken_in.values()) > 1


def test_a_worker_killed_during_the_permutations_does_not_change_the_pvalue():
    lines = derovid.sample_lines()
    model = derovid.fit(lines)
    points = model.line_weights - model.line_weights.mean(axis=0)
    blocks = inference.find_blocks(lines.unit_conversation_pairs, model.unit_groups)
    arguments = (points, model.unit_groups, inference.means_axis, blocks.block_groups, blocks.unit_block, 400, 11)
    expected = inference.permutation_test(*arguments)
    with cluster.connect(workers=2) as client:
        found = {}
        runner = threading.Thread(target=lambda: found.update(
            test=inference.permutation_test(*arguments, runner=cluster.DaskRunner(client))))
        runner.start()
        # Kill a worker process as soon as it is running a batch.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            busy = [address for address, keys in client.processing().items()
                    if any("permutation_batch" in str(k) for k in keys)]
            if busy:
                break
            time.sleep(0.01)
        assert busy, "no batch ran"
        pid = client.run(os.getpid, workers=[busy[0]])[busy[0]]
        os.kill(pid, signal.SIGKILL)
        runner.join(120)
        assert not runner.is_alive()
    assert blocks.level == "conversation"
    assert found["test"].pvalue == expected.pvalue
    np.testing.assert_array_equal(found["test"].null_statistics, expected.null_statistics)


def test_a_worker_killed_between_the_passes_does_not_change_the_model(tmp_path, sample_models):
    """The partitions the killed worker held are read again elsewhere."""
    write_split(tmp_path, by_conversation, 6)
    with cluster.connect(workers=2) as client, distributed.get_task_stream(client) as stream:
        lines = derovid.read_lines(str(tmp_path / "part-*.csv"), client=client, **SAMPLE)
        holders = client.who_has(lines.parts)
        victim = next(iter(holders[lines.parts[0].key]))
        os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
        model = derovid.fit(lines, rotation="means", groups=["guided", "open"])
    assert_same_model(model, sample_models["means"])
    reads = [task for task in stream.data if "read_partition" in task["key"]]
    assert len(reads) > len(lines.parts)


@pytest.mark.parametrize("name_lists, names, numbers", [
    ([["a", "b"], ["c"]], ["a", "b", "c"], [[0, 1], [2]]),              # sorted already
    ([["b", "c"], ["a", "b"], []], ["a", "b", "c"], [[1, 2], [0, 1], []]),
    ([["x\0"], ["x"], ["x\0\0"]], ["x", "x\0", "x\0\0"], [[1], [0], [2]]),  # not one name
    ([["b" * 100, "a"], ["b"]], ["a", "b", "b" * 100], [[2, 0], [1]]),  # long names
    ([[], []], [], [[], []]),
])
def test_names_are_joined_sorted_and_once(name_lists, names, numbers):
    found, index = derovid.reading.partitions.join_names(name_lists)
    assert found == names
    assert [i.tolist() for i in index] == numbers


def test_units_in_two_groups_across_files_fail_as_in_one_file(tmp_path, client):
    header, *rows = sample_rows()
    first_unit = rows[0][1]
    write_rows(tmp_path / "a.csv", header, rows[:100])
    moved = [r[:2] + ["open"] + r[3:] for r in rows if r[1] == first_unit]
    write_rows(tmp_path / "b.csv", header, moved)
    message = f"unit {first_unit!r} has lines in two groups: 'open' and 'guided'"
    for where in [client, None]:
        with pytest.raises(derovid.InputError, match=re.escape(message)):
            derovid.read_lines(str(tmp_path / "*.csv"), client=where, **SAMPLE)


def run_command(args, out):
    completed = subprocess.run([sys.executable, "-m", "derovid", *args, *SAMPLE_OPTIONS, "--out", str(out),
                                "--quiet"],
                               capture_output=True, text=True, timeout=300)
    return completed.returncode, completed.stdout, completed.stderr


def record_without_inputs(out):
    record = json.loads((out / "model.json").read_text())
    del record["inputs"]
    return record


def test_command_on_a_cluster_writes_what_it_writes_in_process(tmp_path, client):
    write_split(tmp_path, by_conversation, 3)
    pattern = str(tmp_path / "part-*.csv")
    options = ["--permutations", "30", "--seed", "5"]
    status, _, error = run_command([pattern, *options, "--workers", "2"], tmp_path / "workers")
    assert (status, error) == (0, "")
    status, _, error = run_command([f"file://{pattern}", *options, "--scheduler", client.scheduler.address],
                                   tmp_path / "scheduler")
    assert (status, error) == (0, "")
    status, _, error = run_command([pattern, *options], tmp_path / "alone")
    assert (status, error) == (0, "")
    alone = record_without_inputs(tmp_path / "alone")
    for out in ["workers", "scheduler"]:
        found = record_without_inputs(tmp_path / out)
        assert found["permutation_test"] == alone["permutation_test"]
        assert_close(found, alone)


def test_command_imports_only_what_its_run_needs(tmp_path):
    """Without a cluster, no Dask; reading CSV, no Parquet reader."""
    script = ("import sys; from derovid.cli import main; "
              f"status = main(['--quiet', '--permutations', '5', '--out', {str(tmp_path)!r}]); "
              "loaded = [m for m in ('dask', 'distributed', 'pyarrow.parquet') if m in sys.modules]; "
              "print(status, loaded)")
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert completed.stdout.splitlines()[-1] == "0 []"


def edited_groups(folder):
    """The sample with a third group."""
    header, *rows = sample_rows()
    return write_rows(folder / "three.csv", header,
                      [r[:2] + ["third"] + r[3:] if r[0].endswith("-01") else r for r in rows])


def closed_port():
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("args, message", [
    (lambda t, c: [str(t / "absent-*.csv"), "--scheduler", c.scheduler.address],
     r"(.*/)?absent-\*\.csv: no file matches"),
    (lambda t, c: [str(derovid.sample_path()), str(t / "absent.csv"), "--workers", "1"],
     r"(.*/)?absent\.csv: no such file"),
    (lambda t, c: [str(write_rows(t / "bad.csv", ["conversation", "speaker"], [["a", "b"]])),
                   str(derovid.sample_path()), "--scheduler", c.scheduler.address],
     r"(.*/)?bad\.csv: no columns 'group', 'experience', 'Data', 'Hypothesis', 'Method', 'Evidence', "
     r"'Critique', 'Planning', 'Social'; the columns are: conversation, speaker"),
    (lambda t, c: ["--groups", "guided,open,x", "--scheduler", c.scheduler.address],
     r"no group 'x'; the groups are: guided, open"),
    (lambda t, c: ["--rotation", "svd", "--permutations", "10", "--scheduler", c.scheduler.address,
                   str(edited_groups(t))],
     r"the permutation test compares two groups; the model has 3 \(pick two with --groups A,B\)"),
])
def test_command_errors_on_a_cluster_are_one_line_and_write_nothing(tmp_path, client, args, message):
    out = tmp_path / "out"
    status, stdout, error = run_command(args(tmp_path, client), out)
    assert status == 2
    assert re.fullmatch(f"derovid: error: {message}\n", error), error
    assert stdout == "" and not out.exists()


def test_an_unreachable_scheduler_is_one_line(tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(cluster, "CONNECT_TIMEOUT", "1s")
    address = f"tcp://127.0.0.1:{closed_port()}"
    assert main(["--scheduler", address, "--quiet", "--out", str(tmp_path / "out")]) == 2
    captured = capsys.readouterr()
    assert captured.err.startswith(f"derovid: error: cannot reach the scheduler at {address}: ")
    assert captured.err.count("\n") == 1 and captured.out == ""
    assert not (tmp_path / "out").exists()


def test_large_arrays_reach_the_workers_without_a_large_graph(client):
    """Points of 100,000 units (12.8 MB) and their blocks go to the workers
    in pieces: Dask warns of no large graph, and the null distribution is
    the one computed in process (to rounding: the relabellings are batched
    otherwise)."""
    import warnings

    rng = np.random.default_rng(5)
    n_units = 100_000
    points = rng.normal(size=(n_units, 16))
    unit_block = np.arange(n_units) // 4
    block_groups = np.arange(n_units // 4) % 2
    arguments = (points, block_groups[unit_block], inference.means_axis, block_groups, unit_block, 12, 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        found = inference.permutation_test(*arguments, runner=cluster.DaskRunner(client))
    assert [str(w.message) for w in caught if "graph" in str(w.message)] == []
    expected = inference.permutation_test(*arguments)
    np.testing.assert_allclose(found.null_statistics, expected.null_statistics, rtol=1e-12)
    assert found.pvalue == expected.pvalue


@pytest.fixture(scope="module")
def many_units(tmp_path_factory):
    """Three CSV files of 900 conversations of three groups, four speakers
    each: 3,600 units, whose points (21 connections) take 600 kB."""
    rng = np.random.default_rng(21)
    header, *_ = sample_rows()
    rows = []
    for c in range(900):
        group = ["guided", "open", "mixed"][c % 3]
        experience = rng.integers(1, 10, size=4)
        for line in range(10):
            seat = rng.integers(4)
            codes = (rng.random(7) < np.array([0.3, 0.2, 0.25, 0.15, 0.2, 0.1, 0.3]) + 0.1 * (c % 3)).astype(int)
            rows.append([f"c{c:04d}", f"c{c:04d}-s{seat}", group, experience[seat], *codes])
    folder = tmp_path_factory.mktemp("many_units")
    for k in range(3):
        write_rows(folder / f"part-{k}.csv", header, [r for r in rows if int(r[0][1:]) % 3 == k])
    return sorted(str(p) for p in folder.iterdir())


def payload(value):
    """Bytes a task argument takes in the graph (a future: none)."""
    if isinstance(value, distributed.Future):
        return 0
    if isinstance(value, (list, tuple)):
        return sum(map(payload, value))
    if isinstance(value, dict):
        return sum(map(payload, value.values()))
    return len(pickle.dumps(value))


@pytest.fixture
def task_sizes(client, monkeypatch):
    """The largest argument of each task the client sends."""
    sizes = []
    submit, map_ = client.submit, client.map

    def recorded_submit(func, *args, **kwargs):
        sizes.append(payload([args, kwargs]))
        return submit(func, *args, **kwargs)

    def recorded_map(func, items, **kwargs):
        items = list(items)
        sizes.append(max(map(payload, items), default=0) + payload(kwargs))
        return map_(func, items, **kwargs)

    monkeypatch.setattr(client, "submit", recorded_submit)
    monkeypatch.setattr(client, "map", recorded_map)
    return sizes


@pytest.fixture
def null_statistics(monkeypatch):
    """The relabellings' statistics of each test, as the caller counts them."""
    found = []
    counted = inference.permutation.permutation_pvalue

    def recorded(statistic, null):
        found.append((statistic, np.array(null)))
        return counted(statistic, null)

    monkeypatch.setattr(inference.permutation, "permutation_pvalue", recorded)
    return found


@pytest.mark.parametrize("options", [
    dict(rotation="means", groups=["guided", "open"]),
    dict(rotation="means"),                                  # two pairs, each tested
    dict(rotation="gmr", groups=["open", "guided"]),        # the covariate refitted with every relabelling
])
def test_relabellings_read_arrays_built_by_the_workers(many_units, client, task_sizes, null_statistics, options,
                                                       monkeypatch):
    """The points, blocks and covariate the relabellings read are built on
    the workers from the partitions' sums: no task sends more than a few
    kB, Dask warns of nothing, and every test's null statistics are those
    computed in process in the same batches, bit for bit (a batch's matrix
    products round by its size)."""
    options = dict(options, permutations=40, seed=3)
    with monkeypatch.context() as batched:
        batched.setattr(derovid.base.runner.LocalRunner, "split",
                        lambda self, *arguments: cluster.DaskRunner(client).split(*arguments))
        in_process = derovid.fit(derovid.read_lines(many_units, **SAMPLE), **options)
    expected_null, null_statistics[:] = list(null_statistics), []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lines = derovid.read_lines(many_units, client=client, **SAMPLE)
        found = derovid.fit(lines, client=client, **options)
        # The sums and what was built from them are let go once tested (the
        # scheduler forgets them soon after).
        deadline = time.monotonic() + 10
        while (kept := [key for key in client.who_has() if re.match("_piece_unit_sums|tested_units|relabelled",
                                                                    key)]) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert kept == []
        lines.release()
    # The data's own notes (units without co-occurrence) are the package's warnings, not Dask's.
    assert [str(w.message) for w in caught if not issubclass(w.category, derovid.DataWarning)] == []
    assert max(task_sizes) < 8_000
    assert len(found.units_left_out) == len(in_process.units_left_out) > 0
    assert len(found.unit_names) == len(in_process.unit_names)
    assert len(found.unit_names) + len(found.units_left_out) > 2_000
    assert len(null_statistics) == len(expected_null) == (2 if options.get("groups") is None else 1)
    for (statistic, null), (expected_statistic, expected) in zip(null_statistics, expected_null):
        assert statistic == expected_statistic
        np.testing.assert_array_equal(null, expected)
    assert found.permutation == in_process.permutation
    assert [p.permutation for p in found.pairs] == [p.permutation for p in in_process.pairs]
    assert [p.adjusted_pvalue for p in found.pairs] == [p.adjusted_pvalue for p in in_process.pairs]


def test_a_worker_killed_while_the_model_is_tested_changes_nothing(many_units):
    """The killed worker's partitions, sums and the units built from them
    are computed again elsewhere."""
    options = dict(rotation="means", permutations=200, seed=4)
    expected = derovid.fit(derovid.read_lines(many_units, **SAMPLE), **options)
    with cluster.connect(workers=2) as client, distributed.get_task_stream(client) as stream:
        lines = derovid.read_lines(many_units, client=client, **SAMPLE)
        found = {}
        fitting = threading.Thread(target=lambda: found.update(model=derovid.fit(lines, client=client, **options)))
        fitting.start()
        deadline = time.monotonic() + 60
        holders = {}
        while time.monotonic() < deadline and not holders:
            holders = {key: where for key, where in client.who_has().items()
                       if "tested_units" in str(key) and where}
            time.sleep(0.01)
        assert holders, "the units were not built"
        victim = next(iter(next(iter(holders.values()))))
        os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
        fitting.join(120)
        assert not fitting.is_alive()
    built = [task for task in stream.data if "tested_units" in task["key"]]
    assert len(built) > 1
    assert [p.permutation for p in found["model"].pairs] == [p.permutation for p in expected.pairs]


@pytest.mark.parametrize("split", [by_conversation, by_position])
def test_order_and_cluster_columns_read_on_the_cluster_as_here(tmp_path, client, split):
    """Schools of conversations as clusters, and a time column by which the
    lines, shuffled within each conversation (across files when split by
    position), are sorted: the cluster's model and test are those read here."""
    header, *rows = sample_rows()
    rng = np.random.default_rng(4)
    rows = [[*row, row[0][:-1], str(k)] for k, row in enumerate(rows)]
    by_name = {}
    for row in rows:
        by_name.setdefault(row[0], []).append(row)
    rows = [row for group in by_name.values() for row in rng.permutation(np.array(group, dtype=object)).tolist()]
    for k, chunk in enumerate(split(rows, 3)):
        write_rows(tmp_path / f"part-{k}.csv", [*header, "school", "time"], chunk)
    files = sorted(str(p) for p in tmp_path.iterdir())
    options = dict(SAMPLE, order="time", cluster="school")
    models = [derovid.fit(derovid.read_lines(files, client=where, **options), permutations=20, seed=2, client=where)
              for where in (client, None)]
    assert models[0].assignment == models[1].assignment and models[0].assignment["level"] == "cluster"
    assert models[0].permutation == models[1].permutation
    np.testing.assert_allclose(models[0].points, models[1].points, atol=1e-12)
    assert [n for n in models[0].notes if "sorted by it" in n] == [n for n in models[1].notes if "sorted by it" in n]
    expected = derovid.fit(derovid.read_lines(derovid.sample_path(), **SAMPLE))
    np.testing.assert_allclose(models[1].points, expected.points, atol=1e-12)
