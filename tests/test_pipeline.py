"""The package's model of the bundled sample, checked against values computed
here from the raw lines (read with the csv module, one line at a time)."""
import csv
from itertools import combinations
from types import SimpleNamespace

import numpy as np
import pytest
from scipy import stats as scipy_stats

import _derovid
import derovid
from derovid import inference
from derovid.accumulation import scan_window, unit_sums
from derovid.accumulation.sums import _sum_by_unit

CODES = ["Data", "Hypothesis", "Method", "Evidence", "Critique", "Planning", "Social"]
# What a file in the sample's layout is read with: a named file needs its codes named.
SAMPLE = dict(covariate="experience", codes=CODES)


@pytest.fixture(scope="module")
def raw():
    with open(derovid.sample_path(), newline="") as handle:
        rows = list(csv.DictReader(handle))
    return SimpleNamespace(conversation=[r["conversation"] for r in rows],
                           unit=[r["speaker"] for r in rows], group=[r["group"] for r in rows],
                           codes=np.array([[float(r[c]) for c in CODES] for r in rows]))


@pytest.fixture(scope="module")
def lines():
    return derovid.sample_lines()


@pytest.fixture(scope="module")
def model(lines):
    return derovid.fit(lines)


def window_from_lag_profile(conversations, max_window=20, min_overlap=10):
    signed = []
    for lag in range(max_window + 1):
        pooled, pairs, variance = 0.0, 0, 0.0
        for x in conversations:
            m = len(x) - lag
            if m < min_overlap:
                continue
            later, earlier = x[lag:], x[:m]
            a, b = later.mean(axis=0), earlier.mean(axis=0)
            pooled = pooled + (earlier - b).T @ (later - a)
            pairs += m
            variance += ((earlier - b) ** 2).sum() / (m - 1) * ((later - a) ** 2).sum() / (m - 1) * m
        u = ((pooled / pairs) ** 2).sum() - variance / pairs ** 2
        signed.append(np.sign(u) * np.sqrt(abs(u)))
    peak = 1 + int(np.argmax(signed[1:]))
    window = next(w for w in range(peak, max_window + 1) if signed[w] / signed[peak] <= 0.5)
    return peak, window


def unit_vectors(raw, window):
    """Per unit: binary co-occurrence counts of each line with the lines
    before it in its window, summed, then scaled to length 1."""
    n_codes = raw.codes.shape[1]
    pairs = [(a, b) for b in range(n_codes) for a in range(b)]
    units = sorted(set(raw.unit))
    sums = np.zeros((len(units), len(pairs)))
    for conversation in dict.fromkeys(raw.conversation):
        rows = [i for i, c in enumerate(raw.conversation) if c == conversation]
        codes = raw.codes[rows]
        for i, row in enumerate(rows):
            window_rows = codes[max(0, i + 1 - window):i + 1]
            both = window_rows.sum(axis=0)
            before = window_rows[:-1].sum(axis=0)
            counts = np.array([both[a] * both[b] - before[a] * before[b] for a, b in pairs])
            sums[units.index(raw.unit[row])] += counts > 0
    return units, pairs, sums / np.linalg.norm(sums, axis=1, keepdims=True)


@pytest.fixture(scope="module")
def independent(raw):
    conversations = [raw.codes[[i for i, c in enumerate(raw.conversation) if c == name]]
                     for name in dict.fromkeys(raw.conversation)]
    peak, window = window_from_lag_profile(conversations)
    units, pairs, vectors = unit_vectors(raw, window)
    groups = np.array([raw.group[raw.unit.index(u)] for u in units])
    centred = vectors - vectors.mean(axis=0)
    difference = centred[groups == "guided"].mean(axis=0) - centred[groups == "open"].mean(axis=0)
    axis = difference / np.linalg.norm(difference)

    weights = np.zeros((len(units), raw.codes.shape[1]))
    for k, (a, b) in enumerate(pairs):
        weights[:, a] += vectors[:, k] / 2
        weights[:, b] += vectors[:, k] / 2
    weights /= weights.sum(axis=1, keepdims=True)
    conversations_of = {g: {c for c, gg in zip(raw.conversation, raw.group) if gg == g}
                        for g in ["guided", "open"]}
    unit_conversation = np.array([raw.conversation[raw.unit.index(u)] for u in units])
    return dict(peak=peak, window=window, units=units, groups=groups, centred=centred, axis=axis,
                weights=weights, vectors=vectors, conversations_of=conversations_of,
                unit_conversation=unit_conversation)


def pairwise_r(x, y):
    i, j = np.array(list(combinations(range(len(x)), 2))).T
    return np.corrcoef(x[i] - x[j], y[i] - y[j])[0, 1]


def test_lines_are_grouped_by_conversation_in_file_order(lines, raw):
    starts = lines.conversation_starts
    names = list(dict.fromkeys(raw.conversation))
    assert lines.n_conversations == len(names) and lines.n_lines == len(raw.unit)
    for c, name in enumerate(names):
        rows = [i for i, n in enumerate(raw.conversation) if n == name]
        np.testing.assert_array_equal(lines.codes[starts[c]:starts[c + 1]], raw.codes[rows])
        assert [lines.unit_names[u] for u in lines.unit[starts[c]:starts[c + 1]]] == \
            [raw.unit[i] for i in rows]


def test_window_matches_the_lag_profile(model, independent):
    assert (model.window["peak_lag"], model.window["window_size"]) == (independent["peak"], independent["window"])


def test_first_axis_separates_the_groups(model, independent):
    assert model.unit_names == independent["units"]
    np.testing.assert_allclose(model.line_weights, independent["vectors"], atol=1e-12)
    first_axis = model.axes[:, 0]
    sign = np.sign(first_axis @ independent["axis"])
    np.testing.assert_allclose(sign * first_axis, independent["axis"], atol=1e-10)
    scores = independent["centred"] @ independent["axis"]
    np.testing.assert_allclose(sign * model.points[:, 0], scores, atol=1e-10)

    text = model.summary()
    total = (independent["centred"] @ model.axes).var(axis=0, ddof=1).sum()
    assert f"MR1 {scores.var(ddof=1) / total:.1%}" in text
    members = {g: scores[independent["groups"] == g] for g in ["guided", "open"]}
    assert "group means (95% t interval of the group's conversation means" in text
    for group, stats in zip(["guided", "open"], model.group_statistics):
        # Every speaker talks in one conversation: the interval comes from
        # the conversation means, with a t quantile.
        conversation_means = [scores[independent["unit_conversation"] == c].mean()
                              for c in sorted(independent["conversations_of"][group])]
        low, high = scipy_stats.t.interval(0.95, len(conversation_means) - 1,
                                           loc=np.mean(conversation_means),
                                           scale=scipy_stats.sem(conversation_means))
        assert f"MR1 {sign * (low + high) / 2:+.3f} (±{(high - low) / 2:.3f})" in text
        assert (stats.name, stats.units) == (group, len(members[group]))
        assert stats.conversations == len(independent["conversations_of"][group])
    a, b = members["guided"], members["open"]
    pooled = np.sqrt(((a - a.mean()) @ (a - a.mean()) + (b - b.mean()) @ (b - b.mean())) / (len(a) + len(b) - 2))
    assert model.effect_size == pytest.approx(sign * (a.mean() - b.mean()) / pooled, abs=1e-10)
    assert f"Cohen's d = {sign * (a.mean() - b.mean()) / pooled:+.2f}" in text


def test_nodes_fit_the_points_by_least_squares(model, independent):
    nodes, *_ = np.linalg.lstsq(independent["weights"], model.points, rcond=None)
    np.testing.assert_allclose(model.nodes, nodes, atol=1e-8)
    centroids = independent["weights"] @ nodes
    text = model.summary()
    for d, name in enumerate(model.axis_names[:2]):
        r = pairwise_r(model.points[:, d], centroids[:, d])
        assert model.fit[d, 0] == pytest.approx(r, abs=1e-10)
        assert f"{name}: r = {r:.3f}" in text


def test_record_is_json_ready_and_holds_the_model(model):
    import json

    record = json.loads(json.dumps(model.to_dict(), allow_nan=False))
    assert record["window"]["window_size"] == model.window["window_size"]
    assert record["rotation"]["axes"] == model.axis_names
    assert sum(record["rotation"]["variance_shares"]) == pytest.approx(1.0)
    assert list(record["nodes"]) == CODES
    assert record["nodes"]["Data"]["MR1"] == pytest.approx(model.nodes[0, 0])
    assert [f["r"] for f in record["fit"]] == pytest.approx(model.fit[:, 0])
    assert [g["name"] for g in record["groups"]] == ["guided", "open"]
    assert record["inputs"]["codes"] == CODES and record["inputs"]["columns"]["unit"] == "speaker"
    assert record["derovid_version"] == derovid.__version__


@pytest.mark.parametrize("batch_lines", [1, 150, 1000, 1 << 30])
def test_batch_size_does_not_change_the_model(lines, model, batch_lines):
    batched = derovid.fit(lines, batch_lines=batch_lines)
    np.testing.assert_allclose(batched.line_weights, model.line_weights, rtol=0, atol=1e-14)
    np.testing.assert_allclose(batched.points, model.points, rtol=0, atol=1e-12)


@pytest.mark.parametrize("batch_lines", [1, 150, 1000, 1 << 30])
def test_batched_scan_equals_one_scan_of_all_conversations(lines, batch_lines):
    whole = _derovid.ccd_window([c.astype(float) for c in lines.conversations()], 20, 10)
    batched = scan_window(lines, 20, batch_lines=batch_lines)
    assert list(batched) == list(whole)
    assert (batched["window_size"], batched["peak_lag"]) == (whole["window_size"], whole["peak_lag"])
    for key in ("frob", "frob_sq_unbiased", "total_weight"):
        np.testing.assert_allclose(batched[key], whole[key], rtol=1e-12, atol=1e-15)


def test_parquet_and_csv_give_the_same_model(tmp_path, model):
    pacsv = pytest.importorskip("pyarrow.csv")
    pq = pytest.importorskip("pyarrow.parquet")
    path = tmp_path / "lines.parquet"
    pq.write_table(pacsv.read_csv(derovid.sample_path()), path, row_group_size=500)
    from_parquet = derovid.fit(derovid.read_lines(path, **SAMPLE))
    assert from_parquet.unit_names == model.unit_names
    assert from_parquet.window == model.window
    np.testing.assert_allclose(from_parquet.points, model.points, atol=1e-12)
    np.testing.assert_allclose(from_parquet.nodes, model.nodes, atol=1e-12)


def test_lines_out_of_conversation_order_are_regrouped_stably(tmp_path, model):
    """Shuffling whole conversations' lines among each other, keeping each
    conversation's own order, gives the same model."""
    source = derovid.sample_path().read_text().splitlines()
    header, body = source[0], source[1:]
    conversation = [row.split(",")[0] for row in body]
    names = list(dict.fromkeys(conversation))
    rng = np.random.default_rng(5)
    # Deal each line to a random position in a merged stream, conversation by conversation.
    slots = rng.permutation(np.repeat(np.arange(len(names)), [conversation.count(n) for n in names]))
    queues = {c: iter([r for r, n in zip(body, conversation) if n == names[c]]) for c in range(len(names))}
    interleaved = tmp_path / "interleaved.csv"
    interleaved.write_text("\n".join([header, *(next(queues[c]) for c in slots)]) + "\n")
    again = derovid.fit(derovid.read_lines(interleaved, **SAMPLE))
    assert again.window["window_size"] == model.window["window_size"]
    assert again.window["lag_profile"] == pytest.approx(model.window["lag_profile"], abs=1e-14)
    np.testing.assert_allclose(again.points, model.points, atol=1e-12)


@pytest.mark.parametrize("rotation, first_label", [("svd", "SVD1"), ("gmr", "GMR1")])
def test_other_rotations(lines, rotation, first_label):
    fitted = derovid.fit(lines, rotation=rotation)
    assert fitted.axis_names[:2] == [first_label, "SVD2"]
    np.testing.assert_allclose(np.linalg.norm(fitted.axes, axis=0), 1.0, atol=1e-10)
    np.testing.assert_allclose(fitted.points, fitted.line_weights @ fitted.axes
                               - (fitted.line_weights @ fitted.axes).mean(axis=0), atol=1e-10)


def test_given_window_skips_the_scan(lines, independent):
    fitted = derovid.fit(lines, window=independent["window"])
    assert fitted.window == {"window_size": independent["window"], "peak_lag": None, "scanned": False}
    np.testing.assert_allclose(fitted.line_weights, independent["vectors"], atol=1e-12)
    assert "(given, no scan)" in fitted.summary()


def test_user_csv_with_named_columns(tmp_path):
    source = derovid.sample_path().read_text().splitlines()
    header = source[0].replace("conversation", "team").replace("speaker", "person")
    own = tmp_path / "own.csv"
    own.write_text("\n".join([header, *source[1:]]) + "\n")
    lines = derovid.read_lines(own, conversation="team", unit="person", group="group",
                               covariate="experience", codes=["Data", "Evidence", "Planning", "Social"])
    fitted = derovid.fit(lines)
    assert fitted.nodes.shape[0] == 4 and len(fitted.unit_names) == 96


def test_many_groups_with_the_svd_rotation(tmp_path, raw):
    """Three groups: the svd rotation models them all, or two picked by name
    with the first as the positive side of the effect size."""
    source = derovid.sample_path().read_text().splitlines()
    third = [row.replace(",open,", ",mixed,") if row.split(",")[0] in {"open-01", "open-02", "open-03"}
             else row for row in source]
    path = tmp_path / "three.csv"
    path.write_text("\n".join(third) + "\n")
    lines = derovid.read_lines(path, **SAMPLE)
    assert lines.group_names == ["guided", "mixed", "open"]
    every = derovid.fit(lines, rotation="svd")
    assert [s.name for s in every.group_statistics] == ["guided", "mixed", "open"]
    assert [s.units for s in every.group_statistics] == [48, 12, 36]
    assert every.effect_size is None
    picked = derovid.fit(lines, rotation="means", groups=["open", "guided"])
    assert picked.group_names == ["open", "guided"] and len(picked.unit_names) == 84
    first = picked.points[:, 0]
    assert picked.effect_size * np.sign(first[picked.unit_groups == 0].mean()) > 0


def test_picture_is_a_png(tmp_path, model):
    pytest.importorskip("matplotlib")
    path = model.draw(tmp_path / "model.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n" and path.stat().st_size > 50_000
    assert [p.name for p in tmp_path.iterdir()] == ["model.png"]


@pytest.mark.parametrize("n_units, batch_lines", [(3, 40), (3, 10_000), (900, 40), (900, 10_000)])
def test_unit_sums_add_every_line_once(n_units, batch_lines):
    """Units spread over many conversations or few, small batches or one:
    the sums equal each line's weights added to its unit one by one."""
    import _derovid

    rng = np.random.default_rng(n_units)
    lengths = rng.integers(1, 60, size=80)
    starts = np.concatenate([[0], np.cumsum(lengths)])
    codes = (rng.random((starts[-1], 5)) < 0.4).astype(np.int8)
    unit = rng.integers(0, n_units, size=starts[-1]).astype(np.int32)
    lines = derovid.Lines(codes=codes, code_names=list("ABCDE"), conversation_starts=starts, unit=unit,
                          unit_names=[str(u) for u in range(n_units)], unit_group=np.zeros(n_units, int),
                          group_names=["g"], unit_lines=np.bincount(unit, minlength=n_units),
                          unit_covariate=np.zeros(n_units))
    expected = np.zeros((n_units, 10))
    for begin, end in zip(starts[:-1], starts[1:]):
        weights = _derovid.accumulate_stanza(codes[begin:end].astype(float), window_back=3)
        for row, u in enumerate(unit[begin:end]):
            expected[u] += weights[row]
    np.testing.assert_array_equal(unit_sums(lines, 3, batch_lines=batch_lines), expected)


@pytest.mark.parametrize("n_lines, spread", [(1, 1), (500, 1), (16_384, 1), (70_000, 1), (500, 50), (5_000, 50)])
def test_sums_by_unit_add_in_line_order_on_both_paths(n_lines, spread):
    """Units numbered closely (renumbered densely) or far apart (sorted):
    each unit's rows of non-dyadic weights added in line order, bit for bit
    as a loop adds them."""
    rng = np.random.default_rng(n_lines)
    unit = (40 + spread * rng.integers(0, max(1, n_lines // 5), size=n_lines)).astype(np.int32)
    weights = rng.random((n_lines, 6)) / 3 * (rng.random((n_lines, 6)) < 0.6)
    present, sums = _sum_by_unit(unit, weights)
    expected = {}
    for u, row in zip(unit.tolist(), weights):
        expected[u] = expected[u] + row if u in expected else 0.0 + row
    assert present.tolist() == sorted(expected)
    assert sums.tobytes() == np.array([expected[u] for u in sorted(expected)]).tobytes()


def test_codes_of_any_numeric_type_give_the_same_model(tmp_path, model):
    """Codes as 0/0.5 floats (CSV), as booleans and as int64 (Parquet): with
    binary line weights and a window chosen from ratios, the model is the one
    of the 0/1 sample."""
    pacsv = pytest.importorskip("pyarrow.csv")
    pq = pytest.importorskip("pyarrow.parquet")
    import pyarrow as pa
    import pyarrow.compute as pc

    table = pacsv.read_csv(derovid.sample_path())
    halves = table
    for name in CODES:
        halves = halves.set_column(halves.schema.get_field_index(name), name,
                                   pc.multiply(table.column(name), 0.5))
    pacsv.write_csv(halves, tmp_path / "halves.csv")
    as_bool = table.select(["conversation", "speaker", "group", "experience"])
    for name in CODES:
        as_bool = as_bool.append_column(name, pc.cast(table.column(name), pa.bool_()))
    pq.write_table(as_bool, tmp_path / "bool.parquet")
    pq.write_table(table, tmp_path / "int64.parquet")

    for path, dtype in [("halves.csv", np.float64), ("bool.parquet", np.int8), ("int64.parquet", np.int8)]:
        lines = derovid.read_lines(tmp_path / path, **SAMPLE)
        assert lines.codes.dtype == dtype
        other = derovid.fit(lines)
        assert other.window["window_size"] == model.window["window_size"]
        np.testing.assert_allclose(other.points, model.points, atol=1e-12)


@pytest.mark.parametrize("group_column, n_groups, conversations_each", [
    ("conversation", 24, 1),   # a group per conversation
    ("speaker", 96, 1),        # a group per unit: more groups than bits
])
def test_group_counts_with_many_groups(group_column, n_groups, conversations_each):
    lines = derovid.sample_lines(group=group_column)
    fitted = derovid.fit(lines, rotation="svd")
    assert len(fitted.group_statistics) == n_groups
    assert {s.conversations for s in fitted.group_statistics} == {conversations_each}
    assert sum(s.units for s in fitted.group_statistics) == 96


@pytest.mark.parametrize("n_groups", [3, 70])  # fewer groups than bits, and more
@pytest.mark.parametrize("nested", [True, False])
def test_conversations_per_group_count_each_conversation_once(tmp_path, n_groups, nested):
    # Units nested in conversations are counted unit by unit; units that
    # span conversations, line by line.
    rng = np.random.default_rng(n_groups)
    conversation = np.sort(rng.integers(0, 40, 3000))
    unit = conversation * 5 + rng.integers(0, 5, 3000) if nested else rng.integers(0, 150, 3000)
    group = unit % n_groups
    path = tmp_path / "lines.csv"
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["conversation", "speaker", "group", "experience", *CODES])
        for c, u, g, codes in zip(conversation, unit, group, rng.integers(0, 2, (3000, len(CODES)))):
            writer.writerow([f"c{c}", f"u{u}", f"g{g}", 1, *codes])
    lines = derovid.read_lines(path, **SAMPLE)
    unit_conversation = inference.unit_clusters(lines.unit, lines.line_conversation())
    assert (unit_conversation is not None) == nested
    found = lines.conversations_per_group(np.arange(len(lines.group_names)), len(lines.group_names))
    expected = [len(set(conversation[group == int(name[1:])])) for name in lines.group_names]
    assert found.tolist() == expected
