"""The example pipeline end to end on the bundled sample data, checked against
values computed here from the raw lines."""
import importlib.util
import sys
from itertools import combinations
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent


def load_pipeline():
    spec = importlib.util.spec_from_file_location("pipeline", ROOT / "examples" / "pipeline.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # dataclasses look their module up
    spec.loader.exec_module(module)
    return module


pipeline = load_pipeline()


@pytest.fixture(scope="module")
def lines():
    return pipeline.load_lines(pipeline.SAMPLE, "conversation", "speaker", "group", "experience",
                               pipeline.SAMPLE_CODES)


@pytest.fixture(scope="module")
def model(lines):
    return pipeline.fit(lines)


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


def unit_vectors(lines, window):
    """Per unit: binary co-occurrence counts of each line with the lines
    before it in its window, summed, then scaled to length 1."""
    n_codes = lines.codes.shape[1]
    pairs = [(a, b) for b in range(n_codes) for a in range(b)]
    units = sorted(set(lines.unit))
    sums = np.zeros((len(units), len(pairs)))
    for conversation in dict.fromkeys(lines.conversation):
        rows = [i for i, c in enumerate(lines.conversation) if c == conversation]
        codes = lines.codes[rows]
        for i, row in enumerate(rows):
            window_rows = codes[max(0, i + 1 - window):i + 1]
            both = window_rows.sum(axis=0)
            before = window_rows[:-1].sum(axis=0)
            counts = np.array([both[a] * both[b] - before[a] * before[b] for a, b in pairs])
            sums[units.index(lines.unit[row])] += counts > 0
    return units, pairs, sums / np.linalg.norm(sums, axis=1, keepdims=True)


@pytest.fixture(scope="module")
def independent(lines):
    conversations = [lines.codes[[i for i, c in enumerate(lines.conversation) if c == name]]
                     for name in dict.fromkeys(lines.conversation)]
    peak, window = window_from_lag_profile(conversations)
    units, pairs, vectors = unit_vectors(lines, window)
    groups = np.array([lines.group[lines.unit.index(u)] for u in units])
    centred = vectors - vectors.mean(axis=0)
    difference = centred[groups == "guided"].mean(axis=0) - centred[groups == "open"].mean(axis=0)
    axis = difference / np.linalg.norm(difference)

    weights = np.zeros((len(units), lines.codes.shape[1]))
    for k, (a, b) in enumerate(pairs):
        weights[:, a] += vectors[:, k] / 2
        weights[:, b] += vectors[:, k] / 2
    weights /= weights.sum(axis=1, keepdims=True)
    return dict(peak=peak, window=window, units=units, groups=groups, centred=centred, axis=axis,
                weights=weights)


def pairwise_r(x, y):
    i, j = np.array(list(combinations(range(len(x)), 2))).T
    return np.corrcoef(x[i] - x[j], y[i] - y[j])[0, 1]


def test_window_matches_the_lag_profile(model, independent):
    assert (model.window["peak_lag"], model.window["window_size"]) == (independent["peak"], independent["window"])


def test_first_axis_separates_the_groups(model, independent):
    assert model.units == independent["units"]
    first_axis = model.rotation["rotation"][:, 0]
    sign = np.sign(first_axis @ independent["axis"])
    np.testing.assert_allclose(sign * first_axis, independent["axis"], atol=1e-10)
    scores = independent["centred"] @ independent["axis"]
    np.testing.assert_allclose(sign * model.points[:, 0], scores, atol=1e-10)

    text = pipeline.summary(model)
    total = (independent["centred"] @ model.rotation["rotation"]).var(axis=0, ddof=1).sum()
    assert f"MR1 {scores.var(ddof=1) / total:.1%}" in text
    for group in ["guided", "open"]:
        members = scores[independent["groups"] == group]
        half = 1.959963984540054 * members.std(ddof=1) / np.sqrt(len(members))
        assert f"MR1 {sign * members.mean():+.3f} (±{half:.3f})" in text


def test_nodes_fit_the_points_by_least_squares(model, independent):
    nodes, *_ = np.linalg.lstsq(independent["weights"], model.points, rcond=None)
    np.testing.assert_allclose(model.nodes, nodes, atol=1e-8)
    centroids = independent["weights"] @ nodes
    text = pipeline.summary(model)
    for d, name in enumerate(model.rotation["column_names"][:2]):
        r = pairwise_r(model.points[:, d], centroids[:, d])
        assert model.correlation[d, 0] == pytest.approx(r, abs=1e-10)
        assert f"{name}: r = {r:.3f}" in text


def test_main_job_writes_summary_and_picture(tmp_path, capsys):
    picture = tmp_path / "model.png"
    pipeline.main(["--picture", str(picture), "--unit-circle"])
    out = capsys.readouterr().out
    assert "window: " in out and "goodness of fit" in out
    assert picture.stat().st_size > 50_000
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("rotation, first_label", [("svd", "SVD1"), ("gmr", "GMR1")])
def test_other_rotations(lines, rotation, first_label):
    fitted = pipeline.fit(lines, rotation=rotation)
    assert fitted.rotation["column_names"][:2] == [first_label, "SVD2"]
    rotation_matrix = fitted.rotation["rotation"]
    np.testing.assert_allclose(np.linalg.norm(rotation_matrix, axis=0), 1.0, atol=1e-10)
    np.testing.assert_allclose(fitted.points, fitted.line_weights @ rotation_matrix
                               - (fitted.line_weights @ rotation_matrix).mean(axis=0), atol=1e-10)


def test_user_csv_with_named_columns(tmp_path):
    source = (ROOT / "data" / "sample_lines.csv").read_text().splitlines()
    header = source[0].replace("conversation", "team").replace("speaker", "person")
    own = tmp_path / "own.csv"
    own.write_text("\n".join([header, *source[1:]]) + "\n")
    args = ["--conversation", "team", "--unit", "person", "--codes", "Data,Evidence,Planning,Social"]
    lines = pipeline.load_lines(own, "team", "person", "group", "experience", args[-1].split(","))
    fitted = pipeline.fit(lines)
    assert fitted.nodes.shape[0] == 4 and len(fitted.units) == 96
