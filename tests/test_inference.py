"""Inference: orthonormal axes against a plain Gram–Schmidt, interval
arithmetic against scipy.stats, the cluster bootstrap and the permutation
test's reproducibility and its level of relabelling; then the same in the
package's model, summary, record and command."""
import csv
import dataclasses
import json
import re

import numpy as np
import pytest
from scipy import stats

import _derovid
import derovid
from derovid import inference, space
from derovid.inference.groups import cohens_d


def gram_schmidt(columns):
    basis = []
    for column in columns.T:
        residual = column - sum((b @ column) * b for b in basis)
        basis.append(residual / np.linalg.norm(residual))
    return np.column_stack(basis)


@pytest.fixture(scope="module")
def skewed_gmr():
    """A generalized means rotation whose first two axes are not orthogonal:
    the covariate is confounded with the group, so the group's mean
    difference is far from the covariate-adjusted group axis."""
    rng = np.random.default_rng(7)
    n, p = 60, 5
    group = np.repeat([0.0, 1.0], n // 2)
    covariate = group * 3 + rng.normal(size=n)
    points = rng.normal(size=(n, p)) * 0.3
    points[:, 0] += group
    points[:, 1] += covariate
    points -= points.mean(axis=0)
    rotated = _derovid.generalized_means_rotation(
        points, np.column_stack([group, covariate]), group, [0], True, 2, [], False,
        np.zeros((0, 0)), np.zeros(0), [], False, 2)
    return points, rotated["rotation"]


def test_non_orthogonal_rotation_is_orthonormalised_keeping_the_first_axis(skewed_gmr):
    _, rotation = skewed_gmr
    assert abs(rotation[:, 0] @ rotation[:, 1]) > 0.1
    assert space.orthonormality_error(rotation) > space.ORTHONORMAL_TOLERANCE

    axes, changed = space.orthonormalise(rotation)
    assert changed
    np.testing.assert_allclose(axes.T @ axes, np.eye(rotation.shape[1]), atol=1e-12)
    np.testing.assert_array_almost_equal(axes[:, 0], rotation[:, 0], decimal=14)
    np.testing.assert_allclose(axes, gram_schmidt(rotation), atol=1e-10)


def test_orthonormal_rotation_is_kept_as_it_is():
    points = np.random.default_rng(3).normal(size=(30, 6))
    rotation = _derovid.kova_svd(points - points.mean(axis=0))["rotation"]
    axes, changed = space.orthonormalise(rotation)
    assert not changed
    np.testing.assert_array_equal(axes, rotation)


def test_dependent_column_is_replaced_by_a_completing_direction():
    rng = np.random.default_rng(4)
    rotation = rng.normal(size=(4, 4))
    rotation[:, 2] = rotation[:, 0] - 2 * rotation[:, 1]
    axes, changed = space.orthonormalise(rotation)
    assert changed
    np.testing.assert_allclose(axes.T @ axes, np.eye(4), atol=1e-12)
    np.testing.assert_allclose(axes[:, :2], gram_schmidt(rotation[:, :2]), atol=1e-12)


@pytest.mark.parametrize("line_unit, line_cluster, expected", [
    ([0, 1, 0, 2, 1], [5, 3, 5, 5, 3], [5, 3, 5]),
    ([0, 1, 0, 2, 1], [5, 3, 4, 5, 3], None),   # unit 0 speaks in clusters 5 and 4
    ([1, 1, 0], [2, 2, 0], [0, 2]),
])
def test_unit_clusters(line_unit, line_cluster, expected):
    found = inference.unit_clusters(np.array(line_unit), np.array(line_cluster))
    assert (found is None and expected is None) or found.tolist() == expected


@pytest.mark.parametrize("unit_cluster, unit_group, expected", [
    ([0, 0, 1, 2, 2], [1, 1, 0, 1, 1], [1, 0, 1]),
    ([0, 0, 1, 2, 2], [1, 0, 0, 1, 1], None),    # cluster 0 holds both groups
    ([2, 2, 0], [1, 1, 0], [0, -1, 1]),          # code 1 has no units
])
def test_cluster_groups(unit_cluster, unit_group, expected):
    found = inference.cluster_groups(np.array(unit_cluster), np.array(unit_group))
    assert (found is None and expected is None) or found.tolist() == expected


# ---------------------------------------------------------------------------
# Group intervals

SMALL_TABLE = [  # (cluster, group, score on axis 1, score on axis 2)
    (0, 0, 0.3, -1.0), (0, 0, 0.5, -0.8), (0, 0, 0.1, -0.9),
    (1, 0, -0.2, 0.4), (1, 0, 0.0, 0.2),
    (2, 0, 0.9, 0.1),
    (3, 1, 1.5, 0.0), (3, 1, 1.1, 0.3),
    (4, 1, 0.4, -0.2), (4, 1, 0.6, -0.6), (4, 1, 0.2, -0.1),
    (5, 1, 0.8, 0.9), (6, 1, 1.9, 0.5), (6, 1, 1.7, 0.6),
]


@pytest.mark.parametrize("level", [0.95, 0.9])
def test_cluster_level_interval_matches_scipy(level):
    table = np.array(SMALL_TABLE)
    cluster, group, scores = table[:, 0].astype(int), table[:, 1].astype(int), table[:, 2:]
    found = inference.group_intervals(scores, group, cluster, level)
    for g in (0, 1):
        clusters = sorted(set(cluster[group == g]))
        means = np.array([scores[cluster == c].mean(axis=0) for c in clusters])
        for axis in (0, 1):
            low, high = stats.t.interval(level, len(means) - 1, loc=means[:, axis].mean(),
                                         scale=stats.sem(means[:, axis]))
            assert found[g].mean[axis] == pytest.approx((low + high) / 2, abs=1e-12)
            assert found[g].half_width[axis] == pytest.approx((high - low) / 2, abs=1e-12)
        assert (found[g].n_clusters, found[g].n_units) == (len(clusters), np.sum(group == g))


def test_unit_level_interval_matches_scipy():
    table = np.array(SMALL_TABLE)
    group, scores = table[:, 1].astype(int), table[:, 2:]
    found = inference.group_intervals(scores, group)
    for g in (0, 1):
        members = scores[group == g]
        low, high = stats.t.interval(0.95, len(members) - 1, loc=members.mean(axis=0),
                                     scale=stats.sem(members))
        np.testing.assert_allclose(found[g].half_width, (high - low) / 2, rtol=1e-12)
        assert found[g].n_clusters is None


def test_single_cluster_group_has_no_interval():
    found = inference.group_intervals(np.ones((4, 2)), np.array([0, 0, 1, 1]), np.array([0, 0, 1, 2]))
    assert np.isnan(found[0].half_width).all() and found[0].n_clusters == 1
    assert np.isfinite(found[1].half_width).all()


# ---------------------------------------------------------------------------
# Bootstrap over clusters

CLUSTER_SIZES = [3, 1, 4, 2, 2, 5]


@pytest.fixture
def clustered_units():
    return np.repeat(np.arange(len(CLUSTER_SIZES)), CLUSTER_SIZES)


@pytest.mark.parametrize("strata", [None, np.array([0, 0, 0, 1, 1, 1])])
def test_resamples_draw_whole_clusters(clustered_units, strata):
    sizes = np.array(CLUSTER_SIZES)
    for indices in inference.cluster_resamples(clustered_units, seed=5, start=0, stop=50, strata=strata):
        unit_counts = np.bincount(indices, minlength=len(clustered_units))
        drawn = unit_counts[np.cumsum(sizes) - 1]     # times each cluster was drawn
        np.testing.assert_array_equal(unit_counts, np.repeat(drawn, sizes))
        assert drawn.sum() == len(sizes)
        if strata is not None:
            assert drawn[:3].sum() == 3 and drawn[3:].sum() == 3


def test_resamples_do_not_depend_on_batching(clustered_units):
    whole = inference.cluster_resamples(clustered_units, seed=9, start=0, stop=12)
    pieces = [r for start, stop in [(0, 5), (5, 6), (6, 12)]
              for r in inference.cluster_resamples(clustered_units, seed=9, start=start, stop=stop)]
    assert all(np.array_equal(a, b) for a, b in zip(whole, pieces))
    other = inference.cluster_resamples(clustered_units, seed=10, start=0, stop=12)
    assert not all(np.array_equal(a, b) for a, b in zip(whole, other))


def test_bootstrap_interval_has_the_width_of_the_cluster_means():
    """Units in a cluster share its effect: the interval of their mean must be
    as wide as the cluster means' interval, not √(units per cluster) narrower."""
    rng = np.random.default_rng(11)
    n_clusters, size = 40, 6
    unit_cluster = np.repeat(np.arange(n_clusters), size)
    values = rng.normal(size=n_clusters)[unit_cluster] + 0.05 * rng.normal(size=len(unit_cluster))
    found = inference.bootstrap_interval(lambda idx: values[idx].mean(), unit_cluster, 2000, seed=1)
    cluster_means = values.reshape(n_clusters, size).mean(axis=1)
    expected = 2 * stats.norm.ppf(0.975) * cluster_means.std(ddof=1) / np.sqrt(n_clusters)
    assert (found.high - found.low)[0] == pytest.approx(expected, rel=0.15)
    assert found.low[0] < values.mean() < found.high[0]
    again = inference.bootstrap_interval(lambda idx: values[idx].mean(), unit_cluster, 2000, seed=1,
                                         batch_size=333)
    np.testing.assert_array_equal((found.low, found.high), (again.low, again.high))


def test_basic_interval_reflects_the_resamples_about_the_estimate():
    """A statistic that every resample shifts upward (here the fit of a few
    distinct values) gets an interval reflected about the estimate, on the
    Fisher z scale, so it stays inside (−1, 1)."""
    rng = np.random.default_rng(12)
    unit_cluster = np.repeat(np.arange(20), 3)
    values = np.tanh(2.0 + 0.3 * rng.normal(size=20))[unit_cluster]
    refit = lambda idx: values[idx].max()  # noqa: E731  the max of a resample never exceeds the estimate
    estimate = values.max()
    found = inference.bootstrap_interval(refit, unit_cluster, 400, seed=4, estimate=np.array([estimate]),
                                         transform=inference.FISHER_Z)
    z = np.arctanh(found.statistics[:, 0])
    low, high = np.tanh(2 * np.arctanh(estimate) - np.percentile(z, [97.5, 2.5]))
    assert found.method == "basic" and (found.low[0], found.high[0]) == pytest.approx((low, high), abs=1e-12)
    assert estimate <= found.high[0] < 1
    percentile = inference.bootstrap_interval(refit, unit_cluster, 400, seed=4)
    assert percentile.method == "percentile" and percentile.high[0] == pytest.approx(estimate)


def test_bootstrap_needs_a_replicate():
    with pytest.raises(ValueError, match=re.escape("bootstrap_interval: replicates must be at least 1")):
        inference.bootstrap_interval(lambda idx: 0.0, np.zeros(3, dtype=int), 0, seed=1)


# ---------------------------------------------------------------------------
# Permutation test

@pytest.fixture(scope="module")
def conversations():
    """12 conversations of 3 or 4 units, 6 per group, in 4 dimensions;
    the groups differ on the first dimension."""
    rng = np.random.default_rng(21)
    sizes = rng.integers(3, 5, size=12)
    unit_block = np.repeat(np.arange(12), sizes)
    block_groups = np.repeat([0, 1], 6)
    labels = block_groups[unit_block]
    points = rng.normal(size=(len(unit_block), 4)) + rng.normal(size=(12, 4))[unit_block]
    points[:, 0] += 0.8 * labels
    return points - points.mean(axis=0), labels, block_groups, unit_block


def test_relabelling_moves_whole_blocks(conversations):
    _, labels, block_groups, unit_block = conversations
    relabelled = inference.relabellings(block_groups, unit_block, seed=3, start=0, stop=200)
    for row in relabelled:
        per_block = inference.cluster_groups(unit_block, row)
        assert per_block is not None
        assert sorted(per_block) == sorted(block_groups)
    assert len({row.tobytes() for row in relabelled}) > 150   # 924 relabellings exist


@pytest.mark.parametrize("labels_per_product", [1 << 22, 1, 100])  # all rows in one product, one, a few
def test_means_statistic_is_the_distance_between_group_means(conversations, monkeypatch, labels_per_product):
    monkeypatch.setattr(inference.permutation, "_LABELS_PER_PRODUCT", labels_per_product)
    points, labels, block_groups, unit_block = conversations
    relabelled = inference.relabellings(block_groups, unit_block, seed=3, start=0, stop=20)
    found = inference.permutation_batch(points, relabelled, inference.means_axis)
    expected = [np.linalg.norm(points[row == 0].mean(axis=0) - points[row == 1].mean(axis=0))
                for row in relabelled]
    np.testing.assert_allclose(found, expected, rtol=1e-10)
    # The same as refitting the axis for each relabelling and scoring on it.
    one_by_one = inference.permutation_batch(points, relabelled, lambda p, l: inference.means_axis(p, l))
    np.testing.assert_allclose(found, one_by_one, rtol=1e-12)


def test_same_seed_same_pvalue_however_batched(conversations):
    points, labels, block_groups, unit_block = conversations
    runs = [inference.permutation_test(points, labels, inference.means_axis, block_groups, unit_block,
                                       permutations=150, seed=8, **batching)
            for batching in [{}, {"batch_size": 7}, {"batch_starts": [0, 1, 64, 100]}]]
    for run in runs[1:]:
        np.testing.assert_array_equal(run.null_statistics, runs[0].null_statistics)
        assert run.pvalue == runs[0].pvalue
    other_seed = inference.permutation_test(points, labels, inference.means_axis, block_groups,
                                            unit_block, permutations=150, seed=9)
    assert not np.array_equal(other_seed.null_statistics, runs[0].null_statistics)
    assert runs[0].permutations == 150 and len(runs[0].null_statistics) == 150


def test_exhaustive_relabelling_gives_the_exact_pvalue(conversations):
    """With many random relabellings the p-value approaches the exact one
    over all 924 ways to give 6 of 12 conversations to group 0."""
    from itertools import combinations
    points, labels, block_groups, unit_block = conversations
    observed = np.linalg.norm(points[labels == 0].mean(axis=0) - points[labels == 1].mean(axis=0))
    exact = []
    for chosen in combinations(range(12), 6):
        row = np.ones(12, dtype=int)
        row[list(chosen)] = 0
        u = row[unit_block]
        exact.append(np.linalg.norm(points[u == 0].mean(axis=0) - points[u == 1].mean(axis=0)))
    exact_p = np.mean(np.array(exact) >= observed * (1 - 1e-10))
    found = inference.permutation_test(points, labels, inference.means_axis, block_groups, unit_block,
                                       permutations=3000, seed=2)
    assert found.statistic == pytest.approx(observed, rel=1e-10)
    assert found.pvalue == pytest.approx(exact_p, abs=3 * np.sqrt(exact_p * (1 - exact_p) / 3000) + 1e-3)


@pytest.mark.parametrize("statistic, null, expected", [
    (2.0, [1.0, 3.0, 2.0, 0.5], 3 / 5),     # a tie counts as extreme
    (5.0, [1.0, 3.0, 2.0, 0.5], 1 / 5),
    (0.0, [0.0, 0.0], 1.0),
    (1.0, [1.0 - 1e-13], 1.0),               # equal up to rounding
])
def test_permutation_pvalue(statistic, null, expected):
    assert inference.permutation_pvalue(statistic, np.array(null)) == pytest.approx(expected)


@pytest.mark.parametrize("finder", ["means", "gmr", "fixed"])
def test_axis_finders_return_unit_axes(conversations, finder):
    points, labels, _, _ = conversations
    covariate = np.linspace(0, 1, len(labels))
    axis = {"means": lambda: inference.means_axis(points, labels),
            "gmr": lambda: inference.gmr_axis(points, labels, covariate),
            "fixed": lambda: inference.fixed_axis(points, labels, np.eye(4)[0])}[finder]()
    assert np.linalg.norm(axis) == pytest.approx(1.0)
    difference = points[labels == 0].mean(axis=0) - points[labels == 1].mean(axis=0)
    if finder == "means":
        np.testing.assert_allclose(abs(axis @ difference), np.linalg.norm(difference), rtol=1e-12)
        pair = (np.flatnonzero(labels == 0).tolist(), np.flatnonzero(labels == 1).tolist())
        mr1 = _derovid.means_rotation(points, [pair])["rotation"][:, 0]
        np.testing.assert_allclose(axis * np.sign(axis @ mr1), mr1, atol=1e-12)


def test_groups_with_equal_means_differ_by_zero_on_the_means_axis():
    points = np.array([[1.0, 2.0], [3.0, 0.0], [2.0, 1.0], [2.0, 1.0]])
    labels = np.array([0, 0, 1, 1])
    axis = inference.means_axis(points, labels)
    assert not axis.any()
    assert inference.group_difference(points @ axis, labels) == 0.0


def test_permutation_test_needs_a_relabelling(conversations):
    points, labels, block_groups, unit_block = conversations
    with pytest.raises(ValueError, match=re.escape("permutation_test: permutations must be at least 1")):
        inference.permutation_test(points, labels, inference.means_axis, block_groups, unit_block, 0, 1)


# ---------------------------------------------------------------------------
# In the model, its summary and its record

@pytest.fixture(scope="module")
def sample_lines():
    return derovid.sample_lines()


@pytest.fixture(scope="module")
def tested(sample_lines):
    return derovid.fit(sample_lines, permutations=99, bootstrap=30, seed=3)


def edited_sample(tmp_path, edit):
    with open(derovid.sample_path(), newline="") as handle:
        rows = list(csv.DictReader(handle))
    for row in rows:
        edit(row)
    path = tmp_path / "lines.csv"
    with open(path, "w", newline="") as handle:
        writer = csv.DictWriter(handle, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    return derovid.read_lines(path, covariate="experience", codes=derovid.reading.SAMPLE_CODES)


def test_gmr_axes_are_orthonormalised_in_the_model(sample_lines):
    """With experience raised by 12 in one condition, the covariate and the
    group overlap: the module's GMR axes are not orthogonal."""
    shifted = dataclasses.replace(sample_lines, unit_covariate=sample_lines.unit_covariate
                                  + 12.0 * (sample_lines.unit_group == 0))
    model = derovid.fit(shifted, rotation="gmr")
    module = model.module_axes
    assert abs(module[:, 0] @ module[:, 1]) > 0.05
    np.testing.assert_allclose(model.axes.T @ model.axes, np.eye(module.shape[1]), atol=1e-12)
    np.testing.assert_array_almost_equal(model.axes[:, 0], module[:, 0], decimal=14)
    np.testing.assert_allclose(model.axes, gram_schmidt(module), atol=1e-10)

    centred = model.line_weights - model.line_weights.mean(axis=0)
    np.testing.assert_allclose(model.points, centred @ model.axes, atol=1e-12)
    total = centred.var(axis=0, ddof=1).sum()
    np.testing.assert_allclose(model.variance_shares, (centred @ model.axes).var(axis=0, ddof=1) / total,
                               rtol=1e-10)
    assert "orthonormalised in order, keeping GMR1" in model.summary()
    rotation = model.to_dict()["rotation"]
    assert rotation["orthonormalised"] is True
    assert rotation["module_orthonormality_error"] == pytest.approx(space.orthonormality_error(module))


def test_means_axes_are_kept_as_returned(tested):
    assert not tested.axes_orthonormalised
    np.testing.assert_array_equal(tested.axes, tested.module_axes)
    assert "orthonormalised" not in tested.summary()
    assert tested.to_dict()["rotation"]["orthonormalised"] is False


def test_sample_is_relabelled_by_conversation(tested, sample_lines):
    assert tested.units_nested_in_conversations and tested.conversations_nested_in_groups
    test = tested.permutation
    assert (test.level, test.permutations, test.seed, test.axis) == ("conversation", 99, 3, "MR1")
    assert 1 / 100 <= test.pvalue <= 1
    again = derovid.fit(sample_lines, permutations=99, seed=3)
    assert again.permutation.pvalue == test.pvalue
    assert "p = " in tested.summary() and "99 relabellings of whole conversations, seed 3" in tested.summary()
    record = json.loads(json.dumps(tested.to_dict(), allow_nan=False))["permutation_test"]
    assert (record["pvalue"], record["level"], record["permutations"]) == (test.pvalue, "conversation", 99)
    assert record["statistic"] == pytest.approx(abs(np.subtract(
        *[tested.points[tested.unit_groups == g, 0].mean() for g in (0, 1)])))


def test_fit_interval_is_a_bootstrap_over_conversations_or_none(tested, sample_lines):
    assert tested.fit_bootstrap.replicates == 30 and tested.fit_bootstrap.failed == 0
    low, high = tested.fit[:, 1], tested.fit[:, 2]
    assert np.all((-1 <= low) & (low <= high) & (high <= 1))
    text = tested.summary()
    assert "r over unit pairs, descriptive" in text
    assert "basic bootstrap interval on Fisher's z, 30 resamples of conversations within groups" in text
    record = tested.to_dict()
    assert record["fit_interval"]["replicates"] == 30 and record["fit"][0]["lower"] == pytest.approx(low[0])

    plain = derovid.fit(sample_lines)
    assert np.isnan(plain.fit[:, 1:]).all() and plain.fit_bootstrap is None
    assert "no interval (--bootstrap B resamples conversations)" in plain.summary()
    assert plain.to_dict()["fit"][0]["lower"] is None and plain.to_dict()["fit_interval"] is None
    # The pair-based interval of the module is nowhere in the report.
    pair_based = _derovid.kova_correlation(plain.points[:, :2], plain.centroids[:, :2])
    assert f"{pair_based[0, 1]:.3f}, {pair_based[0, 2]:.3f}" not in plain.summary()


def test_a_conversation_mixing_groups_is_relabelled_within_itself(tmp_path):
    def mix(row):
        if row["speaker"] == "guided-01-s1":
            row["group"] = "open"
    model = derovid.fit(edited_sample(tmp_path, mix), permutations=19, seed=1)
    assert model.units_nested_in_conversations and not model.conversations_nested_in_groups
    assert (model.permutation.level, model.permutation.mixed) == ("conversation", True)
    assert model.assignment["mixed"] and model.assignment["blocks_per_group"] == {"guided": 12, "open": 13}
    assert ("19 relabellings of whole conversations (the units' groups shuffled within those that span "
            "groups); the smallest p this design allows is 0.05, seed 1") in model.summary()
    # Intervals from the means of each conversation's units in each group.
    conversation = np.array([name.rsplit("-", 1)[0] for name in model.unit_names])
    for g, statistics in enumerate(model.group_statistics):
        members = model.unit_groups == g
        means = np.array([model.points[members & (conversation == c), :2].mean(axis=0)
                          for c in np.unique(conversation[members])])
        low, high = stats.t.interval(0.95, len(means) - 1, loc=means.mean(axis=0), scale=stats.sem(means))
        np.testing.assert_allclose(statistics.half_width, (high - low) / 2, rtol=1e-10)


def test_relabelling_within_mixed_blocks_keeps_each_blocks_groups():
    block_groups = np.array([0, inference.MIXED, 1, inference.MIXED, 0, 1])
    unit_block = np.array([0, 1, 1, 1, 2, 3, 3, 4, 5])
    unit_labels = np.array([0, 0, 1, 1, 1, 0, 1, 0, 1])
    rows = inference.relabellings(block_groups, unit_block, 4, 0, 300, unit_labels)
    for members in (np.flatnonzero(unit_block == 1), np.flatnonzero(unit_block == 3)):
        assert np.all(np.sort(rows[:, members], axis=1) == np.sort(unit_labels[members]))
    pure = np.isin(unit_block, [0, 2, 4, 5])
    assert np.all(rows[:, pure].sum(axis=1) == 2)
    # 4!/(2!2!) for the pure blocks, 3 for block 1, 2 for block 3.
    assert inference.count_relabellings(block_groups, unit_block, unit_labels) == 36
    assert len({row.tobytes() for row in rows}) == 36
    every = inference.all_relabellings(block_groups, unit_block, unit_labels)
    assert {row.tobytes() for row in every} == {row.tobytes() for row in rows}


def test_units_spanning_conversations_join_them_in_one_block(tmp_path):
    def share(row):
        if row["speaker"] == "guided-02-s1":
            row["speaker"] = "guided-01-s1"
    model = derovid.fit(edited_sample(tmp_path, share), bootstrap=5, seed=2)
    assert not model.units_nested_in_conversations
    assert model.assignment == {"level": "block", "mixed": False, "blocks": 23,
                                "blocks_per_group": {"guided": 11, "open": 12}, "largest_block_units": 7,
                                "bridging_units": ["guided-01-s1"]}
    assert "block means" in model.summary() and model.fit_bootstrap.replicates == 5
    assert "resamples of blocks of conversations that share units within groups" in model.summary()
    block = np.array(["guided-01" if name.startswith(("guided-01", "guided-02")) else name.rsplit("-", 1)[0]
                      for name in model.unit_names])
    guided = model.unit_groups == 0
    means = np.array([model.points[block == b, :2].mean(axis=0) for b in np.unique(block[guided])])
    low, high = stats.t.interval(0.95, len(means) - 1, loc=means.mean(axis=0), scale=stats.sem(means))
    np.testing.assert_allclose(model.group_statistics[0].half_width, (high - low) / 2, rtol=1e-12)


@pytest.mark.parametrize("rotation, descriptive", [("means", True), ("gmr", True), ("svd", False)])
def test_separation_on_an_axis_built_from_the_groups_is_labelled(sample_lines, rotation, descriptive):
    from derovid.output import caption

    model = derovid.fit(sample_lines, rotation=rotation)
    first = model.axis_names[0]
    text, words = model.summary(), caption(model)
    assert ("(descriptive: " in text) == descriptive
    assert (f"{first} is built to separate the groups: their separation on it is there by construction"
            in words) == descriptive
    assert "95% t interval of the group's conversation means" in words
    assert model.to_dict()["effect_size"]["axis_built_from_groups"] == descriptive


def test_command_writes_the_tests_into_the_record(tmp_path, capsys):
    from derovid.cli import main

    out = tmp_path / "out"
    assert main(["--quiet", "--out", str(out), "--permutations", "19", "--bootstrap", "8", "--seed", "5"]) == 0
    record = json.loads((out / "model.json").read_text())
    assert record["options"] | {"permutations": 19, "bootstrap": 8, "seed": 5} == record["options"]
    assert record["permutation_test"]["level"] == "conversation"
    assert record["fit_interval"]["replicates"] == 8
    assert "permutation test" in (out / "summary.txt").read_text()
    assert "permutation test" in capsys.readouterr().out


@pytest.mark.parametrize("argument, message", [
    (["--permutations", "0"], "argument --permutations: must be at least 1: 0"),
    (["--seed", "-1"], "argument --seed: must not be negative: -1"),
])
def test_command_rejects_bad_counts(capsys, argument, message):
    from derovid.cli import main

    with pytest.raises(SystemExit) as stopped:
        main(argument)
    assert stopped.value.code == 2 and message in capsys.readouterr().err


def test_permutations_need_two_groups(sample_lines):
    with pytest.raises(derovid.InputError, match="the permutation test compares two groups; the model has 1"):
        derovid.fit(sample_lines, rotation="svd", groups=["open"], permutations=9)


@pytest.mark.parametrize("first, second", [([0.5], [1.0, 2.0, 4.0]), ([3.0, 1.0], [0.0]), ([1.0, 2.0], [4.0, 7.0])])
def test_cohens_d_takes_a_group_of_one_unit_without_a_warning(first, second, recwarn):
    first, second = np.array(first), np.array(second)
    squares = ((first - first.mean()) ** 2).sum() + ((second - second.mean()) ** 2).sum()
    expected = (first.mean() - second.mean()) / np.sqrt(squares / (len(first) + len(second) - 2))
    assert cohens_d(first, second) == pytest.approx(expected, rel=1e-14)
    assert not recwarn.list


@pytest.mark.parametrize("units, dims", [(37, 2), (1000, 21)])
def test_mean_distances_do_not_depend_on_the_rows_sharing_a_product(units, dims):
    # The BLAS may sum in an order that follows a product's number of rows:
    # cut anywhere, the statistics must be the same to the last bit.
    rng = np.random.default_rng(units)
    points = rng.normal(size=(units, dims))
    labels = rng.integers(0, 2, size=(300, units))
    labels[:, :2] = [0, 1]
    whole = inference.mean_distances(points, labels)
    for cuts in ([0, 1, 2, 300], [0, 63, 64, 65, 200, 300], [0, 7, 150, 299, 300]):
        pieces = [inference.mean_distances(points, labels[a:b]) for a, b in zip(cuts[:-1], cuts[1:])]
        np.testing.assert_array_equal(np.concatenate(pieces), whole)
