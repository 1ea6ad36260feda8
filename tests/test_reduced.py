"""The space fitted on a cluster from what the workers reduce: the same
centre, axes, variance shares, nodes, fit and group statistics as one
process, whatever the files' split, the options and the number of workers;
the axes' signs by the one convention both paths follow; a worker killed
while the units are brought together or reduced changes nothing; and what
this process holds does not grow with the units."""
import json
import os
import signal
import tracemalloc

import numpy as np
import pytest

import derovid
from derovid.space import reduced

distributed = pytest.importorskip("distributed")
pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
pytest.importorskip("pyarrow.csv")
from derovid import cluster  # noqa: E402
from test_cluster import SAMPLE, by_conversation, by_position, one_speaker_in_many, write_split  # noqa: E402

pytestmark = pytest.mark.cluster
GROUPS = ["guided", "open"]


@pytest.fixture(scope="module")
def client():
    with cluster.connect(workers=2) as client:
        yield client


def close_to(found, expected, name, scale=None):
    """Within 1e-9 of the expected array's largest value (or of `scale`)."""
    expected = np.asarray(expected, dtype=float)
    if scale is None:
        scale = max(np.nanmax(np.abs(expected)), 1e-300) if expected.size else 1.0
    np.testing.assert_allclose(found, expected, rtol=0, atol=1e-9 * scale, err_msg=name)


def determined(found):
    """The axes the data fix: those built for pairs of groups, and those
    whose eigenvalue is neither zero (fewer units than connections leave a
    null space, any basis of which will do) nor near another's."""
    values = found.eigenvalues
    named = np.array([name.startswith("MR") for name in found.axis_names])
    gaps = np.abs(values[:, None] - values[None, :]) + np.eye(len(values)) * values.max()
    return named | ((values > 1e-9 * values.max()) & (gaps.min(axis=1) > 1e-8 * values.max()))


def assert_same_space(found, model):
    """The reduced fit `found` is the one-process `model`'s space."""
    assert found.axis_names == model.axis_names
    assert found.n_units == len(model.unit_names)
    close_to(found.centre, model.space.centre, "centre")
    fixed = determined(found)
    assert fixed[:2].all()
    close_to(found.axes[:, fixed], model.axes[:, fixed], "axes")
    close_to(found.variance_shares, model.variance_shares, "variance shares")
    if found.n_units >= len(model.nodes):
        # With fewer units than codes the nodes are not determined (their
        # centroids, and so the fit, are).
        close_to(found.nodes[:, fixed], model.nodes[:, fixed], "nodes")
    close_to(found.fit_r, model.fit[:, 0], "fit")
    stats = model.group_statistics
    assert found.group_units.tolist() == [s.units for s in stats]
    if not model.units_nested_in_conversations:
        # One group's means are 0 but for rounding: measured against the points' spread.
        spread = np.sqrt(found.eigenvalues.max())
        close_to(found.group_means, [s.mean for s in stats], "group means", spread)


OPTIONS = [
    dict(rotation="means", groups=GROUPS),
    dict(rotation="svd", groups=GROUPS),
    dict(rotation="svd", groups=["guided"]),                     # one population
    dict(rotation="means", groups=GROUPS, ordered=True, window=3),
    dict(rotation="svd", weighted=True, window=2),
    dict(rotation="means", window_forward=1, window=2),          # all groups, pairs by default
]


@pytest.mark.parametrize("options", OPTIONS)
@pytest.mark.parametrize("split, files, edit", [
    (by_conversation, 4, lambda rows: rows),
    (by_position, 3, lambda rows: rows),        # conversations straddle files
    (by_conversation, 5, one_speaker_in_many),  # a unit's conversations in different files
])
def test_reduced_space_is_the_one_process_space(tmp_path, client, options, split, files, edit):
    write_split(tmp_path, split, files, edit=edit)
    pattern = str(tmp_path / "part-*")
    found = derovid.fit_reduced(derovid.read_lines(pattern, client=client, **SAMPLE), **options)
    expected = derovid.fit(derovid.read_lines(pattern, **SAMPLE), **options)
    assert_same_space(found, expected)
    assert len(found.range_units) > 1 and sum(found.range_units) == found.n_units


@pytest.mark.parametrize("workers", [1, 3])
def test_reduced_space_does_not_depend_on_the_workers(tmp_path, workers):
    write_split(tmp_path, by_position, 4, edit=one_speaker_in_many)
    pattern = str(tmp_path / "part-*")
    expected = derovid.fit(derovid.read_lines(pattern, **SAMPLE), rotation="means", groups=GROUPS)
    with cluster.connect(workers=workers) as client:
        lines = derovid.read_lines(pattern, client=client, **SAMPLE)
        found = derovid.fit_reduced(lines, rotation="means", groups=GROUPS)
    assert_same_space(found, expected)
    assert len(found.range_units) == reduced.RANGES_PER_WORKER * workers


@pytest.mark.parametrize("rotation", ["means", "svd"])
def test_axes_are_signed_by_one_convention_on_both_paths(tmp_path, client, rotation):
    write_split(tmp_path, by_conversation, 3)
    pattern = str(tmp_path / "part-*")
    model = derovid.fit(derovid.read_lines(pattern, **SAMPLE), rotation=rotation, groups=GROUPS)
    found = derovid.fit_reduced(derovid.read_lines(pattern, client=client, **SAMPLE), rotation=rotation,
                                groups=GROUPS)
    named = 1 if rotation == "means" else 0
    for axes in [model.axes, found.axes]:
        largest = axes[np.argmax(np.abs(axes), axis=0), np.arange(axes.shape[1])]
        assert np.all(largest[named:] > 0)
    first = model.points[:, 0]
    if named:
        assert first[model.unit_groups == 0].mean() > first[model.unit_groups == 1].mean()
        assert found.group_means[0, 0] > found.group_means[1, 0]
    fixed = determined(found)
    np.testing.assert_array_equal(np.sign(found.axes[:, fixed]), np.sign(model.axes[:, fixed]))


@pytest.mark.parametrize("when", ["while the units are brought together", "before the reduction"])
def test_a_killed_worker_changes_nothing(tmp_path, when):
    write_split(tmp_path, by_position, 6, edit=one_speaker_in_many)
    pattern = str(tmp_path / "part-*")
    expected = derovid.fit(derovid.read_lines(pattern, **SAMPLE), rotation="svd", groups=GROUPS)
    with cluster.connect(workers=2) as client:
        lines = derovid.read_lines(pattern, client=client, **SAMPLE)
        accumulated = derovid.api._accumulate(
            lines, derovid.base.progress.SILENT, rotation="svd", window=None, max_window=20, window_forward=0,
            weighted=False, ordered=False, groups=GROUPS, pairs=None, permutations=0, batch_lines=10_000)
        runner = lines.runner
        ranges = reduced.gather_units(runner, lines.described, accumulated.piece_sums, GROUPS)
        if when == "before the reduction":
            client.gather(ranges)
        # The worker holding the first range (or, while it is being joined, the first worker).
        holders = client.who_has(ranges[0]).get(ranges[0].key) or sorted(client.scheduler_info()["workers"])
        victim = next(iter(holders))
        os.kill(client.run(os.getpid, workers=[victim])[victim], signal.SIGKILL)
        n_codes = len(lines.code_names)
        found = reduced.fit_reduced(runner, ranges, GROUPS, "svd", accumulated.stanza.connections(n_codes),
                                    n_codes, 2.0)
    assert_same_space(found, expected)


def many_units(folder, units, seed=0):
    """Files of few lines per unit: three lines each, in conversations of two units."""
    rng = np.random.default_rng(seed)
    codes = rng.integers(0, 2, size=(units * 3, 4))
    speaker = np.repeat(np.arange(units), 3)
    conversation = speaker // 2
    group = np.where(conversation % 2 == 0, "a", "b")
    header = "conversation,speaker,group,A,B,C,D\n"
    for part, rows in enumerate(np.array_split(np.arange(units * 3), 4)):
        text = "".join(f"c{conversation[i]},u{speaker[i]:07d},{group[i]},{','.join(map(str, codes[i]))}\n"
                       for i in rows)
        (folder / f"part-{part}.csv").write_text(header + text)
    return str(folder / "part-*.csv")


def test_what_this_process_holds_does_not_grow_with_the_units(tmp_path, client):
    peaks = {}
    for units in [2_000, 20_000]:
        folder = tmp_path / str(units)
        folder.mkdir()
        lines = derovid.read_lines(many_units(folder, units), client=client, codes=["A", "B", "C", "D"])
        accumulated = derovid.api._accumulate(
            lines, derovid.base.progress.SILENT, rotation="means", window=1, max_window=20, window_forward=0,
            weighted=False, ordered=False, groups=None, pairs=None, permutations=0, batch_lines=10_000)
        runner = lines.runner
        tracemalloc.start()
        ranges = reduced.gather_units(runner, lines.described, accumulated.piece_sums, ["a", "b"])
        found = reduced.fit_reduced(runner, ranges, ["a", "b"], "means", accumulated.stanza.connections(4), 4, 2.0)
        peaks[units] = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        assert found.n_units == units
    # One unit's sums alone are 48 bytes: 18,000 more units would add 864 kB.
    assert peaks[20_000] - peaks[2_000] < 200_000, peaks


@pytest.mark.parametrize("format", ["parquet", "csv"])
def test_workers_write_the_unit_table_in_parts(tmp_path, client, format):
    write_split(tmp_path, by_position, 3, edit=one_speaker_in_many)
    pattern = str(tmp_path / "part-*")
    out = tmp_path / "out"
    found = derovid.fit_reduced(derovid.read_lines(pattern, client=client, **SAMPLE), rotation="svd",
                                groups=GROUPS, units_to=out, units_format=format)
    expected = derovid.fit(derovid.read_lines(pattern, **SAMPLE), rotation="svd", groups=GROUPS).unit_table()
    parts = sorted((out / "units").iterdir())
    assert [p.name for p in parts] == [f"part-{i:05d}.{format}" for i in range(len(found.range_units))]
    assert sorted(os.listdir(out)) == ["units"]
    read = pq.read_table if format == "parquet" else pa.csv.read_csv
    table = pa.concat_tables([read(p) for p in parts]).to_pydict()
    assert [len(read(p)) for p in parts] == found.range_units
    record = json.loads(json.dumps(found.to_dict(GROUPS)))
    assert record["path"] == reduced.REDUCED_PATH and record["units"] == len(expected["unit"])
    assert [g["units"] for g in record["groups"]] == [expected["group"].count(g) for g in GROUPS]
    expected.pop("covariate")
    assert sorted(table) == sorted(expected)
    for name in ["unit", "group", "lines"]:
        assert table[name] == expected[name]
    for axis in np.array(found.axis_names)[determined(found)]:
        for name in [f"point_{axis}", f"centroid_{axis}"]:
            close_to(table[name], expected[name], name)
