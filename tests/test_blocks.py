"""The level at which groups are compared: blocks found from small designs
by hand, exact enumeration against a hand count, the orientation of the
axes under reordered groups, groups in too few blocks, and the slips that
end in one line."""
import csv
import itertools
import re

import numpy as np
import pytest

import derovid
from derovid import inference
from derovid.cli import main

MIXED = inference.MIXED


def pairs(*unit_conversations):
    """(unit, conversation) arrays from each unit's list of conversations."""
    unit = [u for u, conversations in enumerate(unit_conversations) for _ in conversations]
    return np.array(unit), np.array([c for conversations in unit_conversations for c in conversations])


# Each case: the units' conversations, their groups, explicit clusters (or
# None), then by hand: each unit's block, each block's group, the level and
# the bridging units.
DESIGNS = [
    ("nested, numbered by conversation", pairs([3], [1], [1], [0], [2], [2]), [1, 0, 0, 0, 1, 1], None,
     [3, 1, 1, 0, 2, 2], [0, 0, 1, 1], "conversation", []),
    ("teams over activities", pairs([0, 1], [0, 1], [2, 3], [3, 2]), [0, 0, 1, 1], None,
     [0, 0, 1, 1], [0, 1], "block", []),
    ("crossed: everyone meets everyone", pairs([0, 1], [0, 1], [0, 1], [0, 1]), [0, 1, 0, 1], None,
     [0, 0, 0, 0], [MIXED], "block", []),
    ("a student who switched teams", pairs([0, 1], [0, 1], [2, 3], [2, 3], [1, 2]), [0, 0, 0, 0, 0], None,
     [0, 0, 0, 0, 0], [0], "block", [4]),
    ("a team's only student bridges nothing", pairs([2, 3], [0], [1], [1]), [1, 0, 0, 0], None,
     [2, 0, 1, 1], [0, 0, 1], "block", []),
    ("explicit clusters: classrooms", pairs([0], [1], [2], [3]), [0, 0, 1, 1], [7, 7, 2, 2],
     [1, 1, 0, 0], [1, 0], "cluster", []),
]


@pytest.mark.parametrize("unit_pairs, groups, clusters, unit_block, block_groups, level, bridges",
                         [case[1:] for case in DESIGNS], ids=[case[0] for case in DESIGNS])
def test_blocks_of_small_designs(unit_pairs, groups, clusters, unit_block, block_groups, level, bridges):
    found = inference.find_blocks(unit_pairs, np.array(groups), None if clusters is None else np.array(clusters))
    assert found.unit_block.tolist() == unit_block
    assert found.block_groups.tolist() == block_groups
    assert (found.level, found.bridges) == (level, bridges)


@pytest.fixture(scope="module")
def six_blocks():
    """Six conversations of three units, three per group: C(6, 3) = 20 relabellings."""
    rng = np.random.default_rng(11)
    unit_block = np.repeat(np.arange(6), 3)
    block_groups = np.array([0, 1, 0, 1, 0, 1])
    labels = block_groups[unit_block]
    points = rng.normal(size=(18, 3)) + 0.7 * labels[:, None]
    return points - points.mean(axis=0), labels, block_groups, unit_block


def hand_count(points, unit_block, observed):
    distances = []
    for chosen in itertools.combinations(range(6), 3):
        row = np.isin(unit_block, chosen).astype(int)
        distances.append(np.linalg.norm(points[row == 0].mean(axis=0) - points[row == 1].mean(axis=0)))
    distances = np.array(distances)
    return np.mean(distances >= observed * (1 - 1e-10)), np.mean(distances >= distances.max() * (1 - 1e-10))


@pytest.mark.parametrize("permutations, exact", [(20, True), (999, True), (19, False)])
def test_few_relabellings_are_enumerated_exactly(six_blocks, permutations, exact):
    points, labels, block_groups, unit_block = six_blocks
    test = inference.permutation_test(points, labels, inference.means_axis, block_groups, unit_block,
                                      permutations, seed=5, batch_size=7)
    pvalue, smallest = hand_count(points, unit_block, test.statistic)
    assert test.exact == exact
    if exact:
        assert (test.permutations, len(test.null_statistics)) == (20, 20)
        assert test.pvalue == pytest.approx(pvalue) and test.smallest_pvalue == pytest.approx(smallest)
    else:
        assert test.permutations == 19 and test.smallest_pvalue == pytest.approx(1 / 20)


def write_rows(path, rows):
    with open(path, "w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    return path


def sample_rows(edit=lambda row: None):
    with open(derovid.sample_path(), newline="") as handle:
        rows = list(csv.DictReader(handle))
    for row in rows:
        edit(row)
    return rows


def read(path, **options):
    return derovid.read_lines(path, covariate="experience", codes=derovid.reading.SAMPLE_CODES, **options)


@pytest.fixture(scope="module")
def three_groups(tmp_path_factory):
    """The sample with conversations open-09 … open-12 as a third group, 'mixed'."""
    def third(row):
        if row["conversation"] in {f"open-{i:02d}" for i in range(9, 13)}:
            row["group"] = "mixed"
    return read(write_rows(tmp_path_factory.mktemp("three") / "lines.csv", sample_rows(third)))


def side_means(model, pair_index, axis):
    a, b = (model.group_names.index(name) for name in model.pairs[pair_index].groups) if model.pairs else (0, 1)
    return [model.points[model.unit_groups == g, axis].mean() for g in (a, b)]


@pytest.mark.parametrize("groups", [None, ["open", "guided"], ["guided", "open"]])
@pytest.mark.parametrize("rotation", ["means", "gmr"])
def test_the_first_group_lies_on_the_positive_side(groups, rotation):
    lines = derovid.sample_lines()
    model = derovid.fit(lines, rotation=rotation, groups=groups)
    first, second = side_means(model, 0, 0)
    assert first > 0 > second
    reversed_model = derovid.fit(lines, rotation=rotation, groups=model.group_names[::-1])
    np.testing.assert_allclose(reversed_model.points[:, 0], -model.points[:, 0], atol=1e-10)
    np.testing.assert_allclose(reversed_model.nodes[:, 0], -model.nodes[:, 0], atol=1e-10)
    assert model.to_dict()["orientation"].startswith(f"{model.group_names[0]} on the positive side of")


@pytest.mark.parametrize("groups", list(itertools.permutations(["guided", "mixed", "open"])))
def test_each_pair_of_three_groups_is_oriented_by_its_first_group(three_groups, groups):
    model = derovid.fit(three_groups, groups=list(groups))
    for j, pair in enumerate(model.pairs):
        assert pair.groups == (groups[0], groups[j + 1])
        first, second = side_means(model, j, j)
        assert first > second
        assert pair.means[0] > pair.means[1]


def test_the_pairs_test_has_a_line_of_its_own(three_groups):
    model = derovid.fit(three_groups, permutations=19, seed=4)
    lines = model.summary().splitlines()
    axis_lines = [line for line in lines if re.match(r"\s+MR\d: \w+ [+-]", line)]
    test_lines = [line for line in lines if "permutation test of the distance between the two groups' mean" in line]
    assert len(axis_lines) == len(test_lines) == 2
    assert not any("p = " in line for line in axis_lines)
    for pair, line in zip(model.pairs, test_lines):
        assert line.strip().startswith(f"{pair.groups[0]}:{pair.groups[1]} permutation test")
        assert f"Holm-adjusted over 2 pairs p = {pair.adjusted_pvalue:.4g}" in line


def test_a_group_in_one_conversation_gets_no_interval_effect_or_test(tmp_path):
    def pilot(row):
        if row["conversation"] == "open-01":
            row["group"] = "pilot"
    lines = read(write_rows(tmp_path / "lines.csv", sample_rows(pilot)))
    model = derovid.fit(lines, groups=["guided", "pilot"], permutations=19, bootstrap=5, seed=1)
    text = model.summary()
    assert model.effect_size is None and model.permutation is None
    assert "nan" not in text and "Cohen's d" not in text and "permutation test" not in text
    assert "pilot: MR1" in text and "(no interval)" in text
    assert [note for note in model.notes if "fewer than two" in note] == [
        "no interval, effect size or test for 'pilot': its units speak in fewer than two conversations, "
        "the level at which groups are compared, so the variation between them cannot be estimated"]
    assert model.to_dict()["groups"][1]["half_width"] == [None, None]
    three = derovid.fit(lines, permutations=19, seed=1)
    tested = {pair.groups: pair.permutation is not None for pair in three.pairs}
    assert tested == {("guided", "open"): True, ("guided", "pilot"): False}
    assert three.pairs[0].adjusted_pvalue == three.pairs[0].permutation.pvalue  # one test made
    guided, pilot = three.pairs[1].half_widths
    assert np.isfinite(guided) and np.isnan(pilot) and np.isnan(three.pairs[1].cohens_d)
    assert "Holm-adjusted over 1 pair p = " in three.summary()


SLIPS = [
    ("groups as one string", {"groups": "guided,open"},
     "groups is a list of group names, not one string: groups=['guided', 'open']"),
    ("pairs as one string", {"pairs": "guided:open"},
     "pairs is a list of pairs of group names, not strings: pairs=[('guided', 'open')]"),
    ("pairs as strings", {"pairs": ["guided:open"]},
     "pairs is a list of pairs of group names, not strings: pairs=[('guided', 'open')]"),
]


@pytest.mark.parametrize("options, message", [case[1:] for case in SLIPS], ids=[case[0] for case in SLIPS])
def test_a_string_for_a_list_is_refused_with_the_list_form(options, message):
    with pytest.raises(derovid.InputError, match=re.escape(message)):
        derovid.fit(derovid.sample_lines(), **options)


def test_fit_says_what_it_takes():
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_csv(derovid.sample_path())
    with pytest.raises(derovid.InputError, match=re.escape(
            "fit takes the lines that derovid.read_lines returns, not a DataFrame: read them first")):
        derovid.fit(frame)


@pytest.mark.parametrize("arguments, message", [
    (["--permutations", "many"], "argument --permutations: "),
    (["--rotation", "polar"], "argument --rotation: invalid choice: 'polar'"),
    (["--no-such-option"], "unrecognized arguments: --no-such-option"),
    (["project"], "the following arguments are required: MODEL, DATA"),
])
def test_a_bad_option_ends_in_one_line(capsys, arguments, message):
    with pytest.raises(SystemExit) as stopped:
        main(arguments)
    err = capsys.readouterr().err
    assert stopped.value.code == 2
    assert err.count("\n") == 1 and err.startswith("derovid: error: ") and message in err, err


def last_line_of(conversation, speaker, rows):
    """A line with no code by a new speaker at the end of a conversation:
    the other lines' windows do not reach it."""
    at = max(i for i, row in enumerate(rows) if row["conversation"] == conversation)
    blank = {**rows[at], "speaker": speaker, **{code: "0" for code in derovid.reading.SAMPLE_CODES}}
    return rows[:at + 1] + [blank] + rows[at + 1:]


def shuffled_in_conversations(rows):
    """The rows with a time column, shuffled within each conversation."""
    rng = np.random.default_rng(3)
    timed = [{**row, "time": f"2024-05-01 10:{i // 60 % 60:02d}:{i % 60:02d}"} for i, row in enumerate(rows)]
    by_conversation = {}
    for row in timed:
        by_conversation.setdefault(row["conversation"], []).append(row)
    return [row for group in by_conversation.values() for row in rng.permutation(np.array(group, dtype=object))]


# Each guard rail: the data edited, the options of reading and fitting, the
# note, and the data (with its options) whose model the edited data's model
# must equal apart from the note.
GUARD_RAILS = [
    ("group names alike but for case",
     lambda rows: [{**r, "group": "Guided" if r["conversation"] == "guided-01" else r["group"]} for r in rows],
     {}, {"groups": ["guided", "open", "Guided"]},
     "group names that differ only in case or surrounding spaces are different groups: 'Guided' and 'guided'",
     lambda rows: [{**r, "group": "pilot" if r["conversation"] == "guided-01" else r["group"]} for r in rows],
     {"groups": ["guided", "open", "pilot"]}),
    ("a unit without co-occurrence",
     lambda rows: last_line_of("open-03", "open-03-s9", rows), {}, {},
     "1 unit with no co-occurrence of codes at all", lambda rows: rows, {}),
    ("lines out of order", shuffled_in_conversations, {"order": "time"}, {},
     "24 conversations had lines out of the order column's order and were sorted by it", lambda rows: rows, {}),
    ("a code on every line", lambda rows: [{**r, "Always": "1"} for r in rows],
     {"codes": [*derovid.reading.SAMPLE_CODES, "Always"]}, {}, "code present on every line: Always", None, {}),
    ("an identifier taken as a code", lambda rows: [{**r, "line": str(i)} for i, r in enumerate(rows)],
     {"codes": [*derovid.reading.SAMPLE_CODES, "line"]}, {},
     "code holding values other than 0 and 1: line; binary counting records only whether", None, {}),
]


@pytest.mark.parametrize("edit, reading, options, note, same_as, same_options",
                         [case[1:] for case in GUARD_RAILS], ids=[case[0] for case in GUARD_RAILS])
def test_a_guard_rail_notes_and_warns_and_changes_nothing_else(tmp_path, edit, reading, options, note, same_as,
                                                               same_options):
    reading = {"covariate": "experience", "codes": derovid.reading.SAMPLE_CODES, **reading}
    lines = derovid.read_lines(write_rows(tmp_path / "edited.csv", edit(sample_rows())), **reading)
    with pytest.warns(derovid.DataWarning, match=re.escape(note)):
        model = derovid.fit(lines, **options)
    assert [n for n in model.notes if note in n] and f"note: {note}" in model.summary()
    assert any(note in n for n in model.to_dict()["notes"])
    if same_as is None:
        return
    plain_reading = {key: value for key, value in reading.items() if key != "order"}
    expected = derovid.fit(derovid.read_lines(write_rows(tmp_path / "plain.csv", same_as(sample_rows())),
                                              **plain_reading), **same_options)
    assert model.unit_names == expected.unit_names
    np.testing.assert_allclose(model.points, expected.points, atol=1e-12)
    np.testing.assert_allclose(model.nodes, expected.nodes, atol=1e-12)


def test_a_unit_left_out_is_named_in_the_record(tmp_path):
    rows = last_line_of("open-03", "open-03-s9", sample_rows())
    with pytest.warns(derovid.DataWarning):
        model = derovid.fit(read(write_rows(tmp_path / "lines.csv", rows)))
    assert model.units_left_out == ["open-03-s9"] and "open-03-s9" not in model.unit_names
    assert model.to_dict()["units_left_out"] == ["open-03-s9"]


def test_a_model_with_too_few_units_for_its_nodes_says_so(tmp_path):
    rows = [r for r in sample_rows() if r["speaker"] in {"guided-01-s1", "guided-01-s2", "open-01-s1", "open-01-s2"}]
    lines = derovid.read_lines(write_rows(tmp_path / "lines.csv", rows), codes=derovid.reading.SAMPLE_CODES)
    with pytest.warns(derovid.DataWarning, match="the node positions are not determined by the data"):
        derovid.fit(lines, rotation="svd")


def test_order_and_cluster_columns_are_never_codes(tmp_path):
    rows = [{**r, "time": str(i), "school": r["conversation"][:-1]} for i, r in enumerate(sample_rows())]
    path = write_rows(tmp_path / "lines.csv", rows)
    lines = derovid.read_lines(path, codes="all", order="time", cluster="school")
    assert "time" not in lines.code_names and "school" not in lines.code_names
    assert lines.source["columns"]["order"] == "time" and lines.source["columns"]["cluster"] == "school"


def test_cluster_columns_name_the_level(tmp_path):
    """Schools of conversations (guided-0x, guided-1x, …): four clusters, two per group."""
    rows = [{**r, "school": r["conversation"][:-1]} for r in sample_rows()]
    path = write_rows(tmp_path / "lines.csv", rows)
    model = derovid.fit(read(path, cluster="school"), permutations=50, seed=1)
    assert model.assignment["level"] == "cluster"
    assert model.assignment["blocks_per_group"] == {"guided": 2, "open": 2}
    assert (model.permutation.level, model.permutation.exact, model.permutation.permutations) == ("cluster", True, 6)
    school = np.array([name[:-4] for name in model.unit_names])
    for g, statistics in enumerate(model.group_statistics):
        means = [model.points[(model.unit_groups == g) & (school == s), 0].mean()
                 for s in np.unique(school[model.unit_groups == g])]
        assert statistics.mean[0] == pytest.approx(np.mean(means))
    moved = [{**r, "school": "guided-9"} if r["speaker"] == "guided-01-s1" and i % 2 else r
             for i, r in enumerate(rows)]
    with pytest.raises(derovid.InputError, match=re.escape(
            "unit 'guided-01-s1' has lines in two clusters: 'guided-9' and 'guided-0'")):
        read(write_rows(tmp_path / "moved.csv", moved), cluster="school")
