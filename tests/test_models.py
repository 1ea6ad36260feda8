"""The models of a real study: windows back and forward (a number or the
whole conversation), weighted counts, ordered models with directed nodes,
several groups with one means axis per pair, each against an independent
computation with the module's own functions."""
import csv

import numpy as np
import pytest

import _derovid
import derovid
from derovid.accumulation import Stanza, unit_sums
from derovid.cli import main
from derovid.inference import holm

WHOLE = 2147483647
SAMPLE = {"covariate": "experience", "codes": derovid.reading.SAMPLE_CODES}


@pytest.fixture(scope="module")
def lines():
    return derovid.sample_lines()


def by_hand_sums(lines, **arguments):
    """Each conversation accumulated alone, each line's weights added to its unit one by one."""
    n_codes = len(lines.code_names)
    sums = None
    for (begin, end), codes in zip(zip(lines.conversation_starts[:-1], lines.conversation_starts[1:]),
                                   lines.conversations()):
        weights = _derovid.accumulate_stanza(codes.astype(float), **arguments)
        if sums is None:
            sums = np.zeros((len(lines.unit_names), weights.shape[1]))
        for row, unit in enumerate(lines.unit[begin:end]):
            sums[unit] += weights[row]
    assert sums.shape[1] in (n_codes * n_codes, n_codes * (n_codes - 1) // 2)
    return sums


@pytest.mark.parametrize("stanza, arguments", [
    (Stanza(back=4), {"window_back": 4}),
    (Stanza(back="whole"), {"window_back": WHOLE}),
    (Stanza(back=3, forward=2), {"window_back": 3, "window_forward": 2}),
    (Stanza(back=2, forward="whole"), {"window_back": 2, "window_forward": WHOLE}),
    (Stanza(back=4, weighted=True), {"window_back": 4, "binary": False}),
    (Stanza(back=4, ordered=True), {"window_back": 4, "ordered": True}),
    (Stanza(back="whole", ordered=True, weighted=True), {"window_back": WHOLE, "ordered": True, "binary": False}),
])
@pytest.mark.parametrize("batch_lines", [50, 1 << 16])
def test_unit_sums_follow_the_stanza(lines, stanza, arguments, batch_lines):
    np.testing.assert_allclose(unit_sums(lines, stanza, batch_lines), by_hand_sums(lines, **arguments),
                               rtol=1e-13, atol=0)


def test_weighted_counts_differ_from_binary_on_counts(tmp_path):
    rows = list(csv.reader(open(derovid.sample_path(), newline="")))
    for row in rows[1:]:
        row[4] = str(int(row[4]) * 3)  # Data counted three times where present
    path = tmp_path / "counts.csv"
    csv.writer(open(path, "w", newline="")).writerows(rows)
    counted = derovid.read_lines(path, **SAMPLE)
    binary, weighted = (derovid.fit(counted, window=3, weighted=w) for w in (False, True))
    assert not np.allclose(binary.line_weights, weighted.line_weights)
    expected = by_hand_sums(counted, window_back=3, binary=False)
    expected /= np.linalg.norm(expected, axis=1, keepdims=True)
    np.testing.assert_allclose(weighted.line_weights, expected[weighted.unit_groups >= 0], rtol=1e-12)


@pytest.mark.parametrize("self_weight", [2.0, 1.0, 0.0])
def test_an_ordered_model_fits_directed_nodes(lines, self_weight):
    model = derovid.fit(lines, window=4, ordered=True, self_weight=self_weight)
    n_codes = len(lines.code_names)
    assert model.line_weights.shape == (96, n_codes * n_codes)
    expected = by_hand_sums(lines, window_back=4, ordered=True)
    expected /= np.linalg.norm(expected, axis=1, keepdims=True)
    np.testing.assert_allclose(model.line_weights, expected, rtol=1e-12)
    centred = model.line_weights - model.line_weights.mean(axis=0)
    np.testing.assert_allclose(model.points, centred @ model.axes, rtol=1e-10, atol=1e-12)
    fitted = _derovid.directed_node_positions(model.line_weights, model.points, model.points.shape[1],
                                              self_weight)
    np.testing.assert_array_equal(model.nodes, fitted["nodes"])
    np.testing.assert_array_equal(model.centroids, fitted["centroids"])
    from_, to = model.connections
    assert list(zip(from_, to))[:3] == [(0, 0), (1, 0), (2, 0)]  # ground → response, column c·g + r
    record = model.to_dict()
    assert record["accumulation"]["ordered"] and record["accumulation"]["self_weight"] == self_weight
    assert record["accumulation"]["connections"][1] == "Hypothesis → Data"
    assert "ordered model" in model.summary()


def test_self_weight_changes_an_ordered_model(lines):
    one, two = (derovid.fit(lines, window=4, ordered=True, self_weight=w) for w in (1.0, 2.0))
    np.testing.assert_array_equal(one.points, two.points)
    assert not np.allclose(one.nodes, two.nodes)


@pytest.fixture(scope="module")
def three_groups(tmp_path_factory):
    rows = list(csv.reader(open(derovid.sample_path(), newline="")))
    for row in rows[1:]:
        if row[0] in ("open-02", "open-03", "open-04", "guided-02", "guided-03", "guided-05"):
            row[2] = "mixed"
    path = tmp_path_factory.mktemp("three") / "three.csv"
    csv.writer(open(path, "w", newline="")).writerows(rows)
    return derovid.read_lines(path, **SAMPLE)


@pytest.mark.parametrize("pairs, expected", [
    (None, [("guided", "mixed"), ("guided", "open")]),
    ([("open", "guided"), ("open", "mixed")], [("open", "guided"), ("open", "mixed")]),
    ([("mixed", "open")], [("mixed", "open")]),
])
def test_several_groups_get_one_axis_per_pair(three_groups, pairs, expected):
    model = derovid.fit(three_groups, window=4, pairs=pairs)
    assert [p.groups for p in model.pairs] == expected
    index = {name: i for i, name in enumerate(model.group_names)}
    centred = model.line_weights - model.line_weights.mean(axis=0)
    rotated = _derovid.means_rotation(centred, [
        (np.flatnonzero(model.unit_groups == index[a]).tolist(), np.flatnonzero(model.unit_groups == index[b]).tolist())
        for a, b in expected])
    k = len(expected)
    assert model.axis_names[:k] == [f"MR{j + 1}" for j in range(k)]
    # The module's axes, each turned so that its pair's first group lies on its positive side.
    sides = [np.sign((centred[model.unit_groups == index[a]].mean(axis=0)
                      - centred[model.unit_groups == index[b]].mean(axis=0)) @ rotated["rotation"][:, j])
             for j, (a, b) in enumerate(expected)]
    np.testing.assert_allclose(model.axes[:, :k], rotated["rotation"][:, :k] * sides, atol=1e-12)
    for j, pair in enumerate(model.pairs):
        a, b = (model.unit_groups == index[g] for g in pair.groups)
        assert pair.means[0] > pair.means[1]
        # Axis j separates its pair: the difference of their means on it is
        # their difference's part orthogonal to the earlier axes.
        difference = centred[a].mean(axis=0) - centred[b].mean(axis=0)
        rest = difference - rotated["rotation"][:, :j] @ (rotated["rotation"][:, :j].T @ difference)
        assert abs(pair.means[0] - pair.means[1]) == pytest.approx(np.linalg.norm(rest), rel=1e-9)


def test_several_pairs_are_tested_with_holm_adjusted_pvalues(three_groups):
    model = derovid.fit(three_groups, window=4, permutations=49, seed=2)
    pvalues = [p.permutation.pvalue for p in model.pairs]
    assert [p.adjusted_pvalue for p in model.pairs] == pytest.approx(holm(pvalues))
    for pair in model.pairs:
        index = [model.group_names.index(g) for g in pair.groups]
        centred = model.line_weights - model.line_weights.mean(axis=0)
        means = [centred[model.unit_groups == i].mean(axis=0) for i in index]
        assert pair.permutation.statistic == pytest.approx(np.linalg.norm(means[0] - means[1]))
    assert "Holm-adjusted over 2 pairs" in model.summary()
    assert model.to_dict()["pairs"][1]["permutation_test"]["pairs_adjusted_for"] == 2


@pytest.mark.parametrize("pvalues, adjusted", [
    ([0.01, 0.04, 0.03], [0.03, 0.06, 0.06]),
    ([0.5, 0.2], [0.5, 0.4]),
    ([0.04], [0.04]),
])
def test_holm(pvalues, adjusted):
    assert holm(pvalues) == pytest.approx(adjusted)


def test_dependent_pairs_are_refused(three_groups):
    with pytest.raises(derovid.InputError, match="the pair open:mixed gives no axis of its own"):
        derovid.fit(three_groups, window=4, pairs=[("guided", "open"), ("guided", "mixed"), ("open", "mixed")])


def test_windows_are_named_in_the_summary_and_record(lines):
    model = derovid.fit(lines, window="whole", window_forward=2, weighted=True)
    assert "window: every earlier line and 2 lines forward (given, no scan), weighted counts" in model.summary()
    assert model.to_dict()["accumulation"] == {
        "window_back": "whole", "window_forward": 2, "weighting": "weighted", "ordered": False,
        "self_weight": 2.0, "connections": model.to_dict()["accumulation"]["connections"]}


BAD_OPTIONS = [
    ("window not a number", ["--window", "four"], "argument --window: the window must be a whole number of lines or 'whole', not 'four'"),
    ("window of none", ["--window", "0"], "argument --window: the window must be at least 1 line, not 0"),
    ("forward window not a number", ["--window-forward", "-"], "the forward window must be a whole number"),
    ("forward window with ordering", ["--ordered", "--window-forward", "2"], "an ordered model has no forward window"),
    ("negative self-weight", ["--self-weight", "-1"], "argument --self-weight: must be a finite number of at least 0: -1"),
    ("a pair of one group", ["--pairs", "guided"], "a pair is two groups as A:B, not 'guided'"),
    ("pairs for another rotation", ["--rotation", "svd", "--pairs", "guided:open"], "pairs of groups are for the means rotation"),
    ("an unknown group in a pair", ["--pairs", "guided:closed"], "no group 'closed'; the groups are: guided, open"),
    ("a pair named twice", ["--pairs", "guided:open,open:guided"], "the pair open:guided is named twice"),
    ("gmr without a covariate", ["--rotation", "gmr", str(derovid.sample_path()), "--codes", "all"],
     "the gmr rotation adjusts the group axis for a covariate: name its column"),
]


@pytest.mark.parametrize("arguments, message", [case[1:] for case in BAD_OPTIONS], ids=[c[0] for c in BAD_OPTIONS])
def test_bad_options_give_an_error_line_and_status_2(tmp_path, capsys, arguments, message):
    out = tmp_path / "out"
    try:
        status = main(["--out", str(out), "--quiet", *arguments])
    except SystemExit as stop:
        status = stop.code
    error = capsys.readouterr().err
    assert status == 2
    last = error.strip().splitlines()[-1]
    assert last.startswith("derovid: error: ")
    assert message is None or message in last, last
    assert not out.exists()


def test_gmr_asks_for_a_covariate():
    lines = derovid.read_lines(derovid.sample_path(), codes=derovid.reading.SAMPLE_CODES)
    with pytest.raises(derovid.InputError, match="the gmr rotation adjusts the group axis for a covariate"):
        derovid.fit(lines, rotation="gmr")


@pytest.mark.cluster
def test_an_ordered_weighted_model_on_a_cluster_is_the_one_fitted_in_process(tmp_path):
    pytest.importorskip("distributed")
    rows = list(csv.reader(open(derovid.sample_path(), newline="")))
    files = []
    for half, name in enumerate(["a.csv", "b.csv"]):
        path = tmp_path / name
        csv.writer(open(path, "w", newline="")).writerows(
            [rows[0]] + [r for r in rows[1:] if (r[0] < "guided-07" or r[0] >= "open-") == (half == 0)])
        files.append(str(path))
    options = {"ordered": True, "weighted": True, "permutations": 19, "seed": 3}
    expected = derovid.fit(derovid.read_lines(files, **SAMPLE), **options)
    with derovid.cluster.connect(workers=2) as client:
        found = derovid.fit(derovid.read_lines(files, client=client, **SAMPLE), client=client, **options)
    np.testing.assert_allclose(found.points, expected.points, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(found.nodes, expected.nodes, rtol=1e-10, atol=1e-12)
    assert found.window["window_size"] == expected.window["window_size"]
    assert found.permutation.pvalue == expected.permutation.pvalue


@pytest.mark.parametrize("reading, batch_rows", [("whole", None), ("streamed", 7), ("streamed", 100_000)])
def test_units_count_the_conversations_they_speak_in(tmp_path, monkeypatch, reading, batch_rows):
    rows = list(csv.reader(open(derovid.sample_path(), newline="")))
    for row in rows[1:]:
        row[1] = row[1].split("-")[-1] + "-" + row[2]  # a speaker in every conversation of the group
    path = tmp_path / "spread.csv"
    csv.writer(open(path, "w", newline="")).writerows(rows)
    monkeypatch.setenv("DEROVID_READING", reading)
    if batch_rows:  # batches of a few rows split conversations between them
        monkeypatch.setattr(derovid.reading.streamed, "STREAM_ROWS", batch_rows)
    lines = derovid.read_lines(path, **SAMPLE)
    assert lines.source["reading"].startswith(reading)
    spoken_in = {}
    for row in rows[1:]:
        spoken_in.setdefault(row[1], set()).add(row[0])
    model = derovid.fit(lines, window=3)
    assert model.unit_conversations.tolist() == [len(spoken_in[u]) for u in model.unit_names]
    assert max(model.unit_conversations) == 12


def test_the_unit_table_of_an_ordered_model_names_its_connections(lines, tmp_path):
    model = derovid.fit(lines, window=4, ordered=True)
    written = model.write(tmp_path / "out", html=False)
    with open(written["units"], newline="", encoding="utf-8") as handle:
        table = list(csv.DictReader(handle))
    assert float(table[5]["weight Hypothesis → Data"]) == pytest.approx(model.line_weights[5, 1], rel=1e-15)
    assert sum(name.startswith("weight ") for name in table[0]) == 49


def test_the_bootstrap_of_an_ordered_model_refits_it_ordered(lines):
    from derovid.inference import cluster_resamples
    from derovid.space import fit_space

    model = derovid.fit(lines, window=4, ordered=True, self_weight=1.0, bootstrap=3, seed=4)
    conversation = np.unique(lines.unit_conversation, return_inverse=True)[1]
    strata = np.array([0] * 12 + [1] * 12)  # guided-01 … guided-12, then open-01 … open-12
    first = cluster_resamples(conversation, 4, 0, 1, strata)[0]
    refitted = fit_space(model.line_weights[first], model.unit_groups[first], model.unit_covariate[first],
                         model.group_names, "means", False, [], ordered=True, self_weight=1.0).fit_r
    np.testing.assert_array_equal(model.fit_bootstrap.statistics[0], refitted)
