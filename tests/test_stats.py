"""Point-centroid correlation and the conversation window scan, through the module."""

import math
import re
from pathlib import Path
import statistics

import numpy as np
import pytest

import _derovid as kv
from derovid import _kernels

ARRAY = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"


def read_only(array):
    array = np.array(array, dtype=float)
    array.flags.writeable = False
    return array


# ---------------------------------------------------------------- correlation


def pairwise_reference(points, centroids, conf_level):
    """All unordered pairs formed explicitly, r per dimension by NumPy."""
    n, p = points.shape
    first, second = np.triu_indices(n, 1)
    d_points = points[first] - points[second]
    d_centroids = centroids[first][:, :p] - centroids[second][:, :p]
    pairs = first.size
    h = statistics.NormalDist().inv_cdf((conf_level + 1.0) * 0.5)
    rows = []
    for j in range(p):
        r = np.corrcoef(d_points[:, j], d_centroids[:, j])[0, 1]
        s = h / math.sqrt(pairs - 3.0)
        rows.append([r, math.tanh(math.atanh(r) - s), math.tanh(math.atanh(r) + s)])
    return np.array(rows)


def correlated(n, p, seed, noise=0.7):
    rng = np.random.default_rng(seed)
    points = rng.normal(size=(n, p))
    return points, points + noise * rng.normal(size=(n, p))


@pytest.mark.parametrize("n, p", [(4, 1), (7, 3), (12, 2)])
@pytest.mark.parametrize("ordered", [False, True])
def test_correlation_matches_explicit_pair_differences(n, p, ordered):
    points, centroids = correlated(n, p, seed=n * p)
    if ordered:
        # Sorted units make the mean pair difference far from zero.
        points = np.sort(points, axis=0) * 3.0 + 10.0
        centroids = np.sort(centroids, axis=0)
    result = kv.kova_correlation(points, centroids, 0.9)
    # Acklam's quantile is within 1.2e-9 of the exact one.
    np.testing.assert_allclose(result, pairwise_reference(points, centroids, 0.9), rtol=1e-8, atol=1e-10)


def test_correlation_ignores_extra_centroid_rows_and_columns():
    points, centroids = correlated(9, 2, seed=1)
    padded = np.pad(centroids, ((0, 3), (0, 2)), constant_values=100.0)
    np.testing.assert_array_equal(kv.kova_correlation(points, padded), kv.kova_correlation(points, centroids))


@pytest.mark.parametrize(
    "conf_level, quantile", [(0.95, 1.959963986120195), (0.90, 1.644853625133699), (0.99, 2.5758293064439264)]
)
def test_correlation_interval_uses_pair_count_and_acklam_quantile(conf_level, quantile):
    points, centroids = correlated(10, 3, seed=2)
    result = kv.kova_correlation(points, centroids, conf_level)
    z = np.arctanh(result[:, 0])
    s = quantile / math.sqrt(45 - 3)
    np.testing.assert_allclose(result[:, 1], np.tanh(z - s), rtol=1e-14)
    np.testing.assert_allclose(result[:, 2], np.tanh(z + s), rtol=1e-14)


def test_correlation_default_level_is_095():
    points, centroids = correlated(10, 2, seed=3)
    np.testing.assert_array_equal(kv.kova_correlation(points, centroids), kv.kova_correlation(points, centroids, 0.95))


def test_correlation_with_three_units_spans_the_whole_range():
    points, centroids = correlated(3, 2, seed=4)
    result = kv.kova_correlation(points, centroids, 0.95)
    assert np.all(np.abs(result[:, 0]) < 1.0)
    np.testing.assert_array_equal(result[:, 1:], [[-1.0, 1.0], [-1.0, 1.0]])


def test_correlation_at_confidence_zero_has_empty_interval():
    points, centroids = correlated(6, 3, seed=5)
    result = kv.kova_correlation(points, centroids, 0.0)
    np.testing.assert_allclose(result[:, 1], result[:, 0], rtol=1e-14)
    np.testing.assert_allclose(result[:, 2], result[:, 0], rtol=1e-14)


def test_correlation_depends_only_on_differences_and_is_symmetric():
    points, centroids = correlated(8, 3, seed=6)
    expected = kv.kova_correlation(points, centroids)
    shifted = kv.kova_correlation(points + [1e3, -7.0, 0.5], centroids - [2.0, 1e4, 3.0])
    np.testing.assert_allclose(shifted, expected, rtol=1e-9)
    np.testing.assert_allclose(kv.kova_correlation(centroids, points), expected, rtol=1e-12)


def test_correlation_of_identical_and_constant_dimensions():
    points, centroids = correlated(27, 3, seed=7)
    # A value whose column mean is off by rounding: the differences are still
    # exactly zero, so r is 0/0 whatever the centroids do.
    points[:, 1] = -62.492912822545975
    result = kv.kova_correlation(points, points.copy())
    np.testing.assert_array_equal(result[[0, 2]], 1.0)
    assert np.isnan(result[1]).all()
    assert np.isnan(kv.kova_correlation(points, centroids)[1]).all()


def test_correlation_of_collinear_centroids_has_a_finite_interval():
    # Rounding must not push |r| past 1, where the interval would be NaN.
    rng = np.random.default_rng(12)
    points = rng.normal(size=(18, 12))
    scale = rng.normal(size=12) * 3.0
    result = kv.kova_correlation(points, points * scale + rng.normal(size=12))
    np.testing.assert_allclose(result, np.sign(scale)[:, None] * np.ones((12, 3)), rtol=0, atol=1e-14)


def test_correlation_beyond_the_32_bit_pair_count():
    # Palindromic units: the pair differences then have mean zero, and their
    # correlation is the plain Pearson correlation of the units.
    n = 46_342
    half_points, half_centroids = correlated(n // 2, 2, seed=8)
    points = np.vstack([half_points, half_points[::-1]])
    centroids = np.vstack([half_centroids, half_centroids[::-1]])
    result = kv.kova_correlation(points, centroids, 0.95)
    expected_r = [np.corrcoef(points[:, j], centroids[:, j])[0, 1] for j in range(2)]
    np.testing.assert_allclose(result[:, 0], expected_r, rtol=1e-12)
    s = 1.959963986120195 / math.sqrt(n * (n - 1) // 2 - 3)
    np.testing.assert_allclose(result[:, 1], np.tanh(np.arctanh(result[:, 0]) - s), rtol=1e-12)


@pytest.mark.parametrize("scale", [1e-150, 1e-100, 1e-30, 1.0, 1e30, 1e80, 1e150])
def test_correlation_does_not_depend_on_the_scale(scale):
    # Products of pair differences at these scales leave the double range;
    # the reference normalises the explicit differences before correlating.
    points, centroids = correlated(40, 2, seed=13, noise=0.3)
    points, centroids = scale * points, scale * centroids
    first, second = np.triu_indices(40, 1)
    expected_r = []
    for j in range(2):
        d_points, d_centroids = (values[first, j] - values[second, j] for values in (points, centroids))
        unit = [d / np.abs(d).max() for d in (d_points, d_centroids)]
        expected_r.append(np.corrcoef(*unit)[0, 1])
    result = kv.kova_correlation(points, centroids)
    np.testing.assert_allclose(result[:, 0], expected_r, rtol=1e-12)
    s = 1.959963986120195 / math.sqrt(780 - 3)
    np.testing.assert_allclose(result[:, 1], np.tanh(np.arctanh(expected_r) - s), rtol=1e-12)
    np.testing.assert_allclose(result[:, 2], np.tanh(np.arctanh(expected_r) + s), rtol=1e-12)


def test_correlation_of_the_largest_values_and_of_infinity():
    points, centroids = correlated(10, 2, seed=14)
    points[:, 1] = [1e308, -1e308] * 5
    centroids[3, 0] = np.inf
    result = kv.kova_correlation(points, centroids)
    assert np.isnan(result[0]).all()
    assert np.isfinite(result[1]).all()


@pytest.mark.parametrize("p", [1, 3])
def test_correlation_of_a_single_pair_is_undefined(p):
    points, centroids = correlated(2, p, seed=9)
    result = kv.kova_correlation(points, centroids)
    assert result.shape == (p, 3) and np.isnan(result).all()


def test_correlation_nan_stays_in_its_dimension():
    points, centroids = correlated(6, 2, seed=10)
    points[2, 1] = np.nan
    result = kv.kova_correlation(points, centroids)
    assert np.isfinite(result[0]).all() and np.isnan(result[1]).all()


@pytest.mark.parametrize(
    "points, centroids, message",
    [
        (np.ones((1, 2)), np.ones((1, 2)), "Mat::operator(): index out of bounds"),
        (np.ones((0, 1)), np.ones((0, 1)), "Mat::operator(): index out of bounds"),
        (np.ones((5, 2)), np.ones((4, 2)), "Mat::elem(): index out of bounds"),
        (np.ones((5, 2)), np.ones((5, 1)), "Mat::operator(): index out of bounds"),
    ],
)
def test_correlation_failures(points, centroids, message):
    with pytest.raises(IndexError, match=re.escape(message)):
        kv.kova_correlation(points, centroids)


def test_correlation_without_dimensions_is_empty():
    assert kv.kova_correlation(np.ones((1, 0)), np.ones((1, 0))).shape == (0, 3)


def test_correlation_accepts_read_only_arrays():
    points, centroids = correlated(5, 2, seed=11)
    np.testing.assert_array_equal(
        kv.kova_correlation(read_only(points), read_only(centroids)), kv.kova_correlation(points, centroids)
    )


def test_correlation_signature():
    signature, doc, defaults = kv.kova_correlation.__nb_signature__[0]
    assert signature == (
        f"def kova_correlation(points: {ARRAY}, centroids: {ARRAY}, conf_level: float = \\0) "
        "-> numpy.ndarray[dtype=float64, shape=(*, *)]"
    )
    assert doc == (
        "Pearson correlation + CI between unit points and centroids.\n"
        "Returns (n_dims \u00d7 3) array: columns are [r, ci_lower, ci_upper]."
    )
    assert defaults == (0.95,)


# ---------------------------------------------------------------- window scan

KEYS = ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]


def lag_sums_reference(conversations, max_window, min_overlap):
    """Per lag: the summed centred cross-products, variance term and pair
    count, with every row block formed explicitly."""
    n = max(max_window, 0)
    d = next(c.shape[1] for c in conversations if c.shape[1] > 0)
    cross, variance, pairs = np.zeros((n + 1, d, d)), np.zeros(n + 1), np.zeros(n + 1)
    for lag in range(n + 1):
        for conversation in conversations:
            m = conversation.shape[0] - lag
            if m < min_overlap:
                continue
            later, earlier = conversation[lag:], conversation[:m]
            a, b = later.mean(axis=0), earlier.mean(axis=0)
            cross[lag] += m * (earlier.T @ later / m - np.outer(b, a))
            with np.errstate(invalid="ignore"):  # a single pair: 0/0
                var_later = ((later - a) ** 2).sum() / (m - 1)
                var_earlier = ((earlier - b) ** 2).sum() / (m - 1)
            variance[lag] += var_earlier * var_later * m
            pairs[lag] += m
    return cross, variance, pairs


def window_reference(conversations, max_window, min_overlap):
    """The lag statistics from the explicit sums."""
    cross, variance, pairs = lag_sums_reference(conversations, max_window, min_overlap)
    stats = {key: np.full(pairs.size, np.nan) for key in KEYS[3:6]}
    stats["total_weight"] = np.zeros(pairs.size)
    for lag in np.flatnonzero(pairs > 0):
        square = np.sum((cross[lag] / pairs[lag]) ** 2)
        unbiased = square - variance[lag] / pairs[lag] ** 2
        stats["frob"][lag] = math.sqrt(square)
        stats["frob_sq_unbiased"][lag] = unbiased
        stats["frob_unbiased_signed"][lag] = math.copysign(math.sqrt(abs(unbiased)), unbiased)
        stats["total_weight"][lag] = pairs[lag]
    return stats


def coded_lines(n_lines, n_codes, seed):
    return (np.random.default_rng(seed).random((n_lines, n_codes)) < 0.4).astype(float)


def test_window_statistics_match_explicit_row_blocks():
    conversations = [coded_lines(t, 4, seed=t) for t in (40, 25, 12, 9)]
    result = kv.ccd_window(conversations, 8, 10)
    assert list(result) == KEYS
    np.testing.assert_array_equal(result["lag"], np.arange(9.0))
    assert result["lag"].dtype == np.float64
    expected = window_reference(conversations, 8, 10)
    for key, values in expected.items():
        np.testing.assert_allclose(result[key], values, rtol=1e-10, atol=1e-14, err_msg=key)
    # The 9-line conversation never contributes; the 12-line one up to lag 2.
    np.testing.assert_array_equal(result["total_weight"][:4], [77, 74, 71, 59])


def test_window_defaults_are_20_and_10():
    conversations = [coded_lines(35, 3, seed=1)]
    default = kv.ccd_window(conversations)
    explicit = kv.ccd_window(conversations, 20, 10)
    assert default["lag"].size == 21
    for key in KEYS[2:]:
        np.testing.assert_array_equal(default[key], explicit[key])
    assert default["window_size"] == explicit["window_size"]
    np.testing.assert_array_equal(np.isnan(default["frob"]), np.arange(21) > 25)


def test_window_correction_removes_the_chance_level():
    # Unrelated lines: the corrected squared norm averages out near zero while
    # the raw one stays well above it.
    conversations = [np.random.default_rng(s).normal(size=(200, 5)) for s in range(10)]
    result = kv.ccd_window(conversations, 10, 10)
    raw = result["frob"][1:] ** 2
    assert abs(result["frob_sq_unbiased"][1:].mean()) < 0.2 * raw.mean()


def bumped_conversation(bumps, n_lines=20_000, seed=0):
    """Code pairs whose cross-covariance is `size` at exactly lag `lag`."""
    rng = np.random.default_rng(seed)
    columns = []
    for lag, size in bumps.items():
        noise = rng.normal(size=n_lines + lag)
        columns += [noise[lag:], size * noise[:n_lines]]
    return np.column_stack(columns)


def test_window_peak_and_halving_window():
    conversation = bumped_conversation({1: 4.0, 2: 8.0, 3: 6.0, 4: 4.5, 5: 3.0})
    result = kv.ccd_window([conversation], 6, 10)
    signed = result["frob_unbiased_signed"]
    np.testing.assert_allclose(signed[1:6], [4.0, 8.0, 6.0, 4.5, 3.0], rtol=0.02)
    assert signed[0] > signed[2]  # lag 0 never competes
    assert (result["peak_lag"], result["window_size"]) == (2, 5)


def test_window_that_never_halves_ends_at_the_last_finite_lag():
    conversation = bumped_conversation({1: 2.0, 2: 8.0, 3: 7.0, 4: 6.0})
    n_lines = conversation.shape[0]
    result = kv.ccd_window([conversation], 7, n_lines - 4)
    assert np.isnan(result["frob_unbiased_signed"][5:]).all()
    np.testing.assert_array_equal(result["total_weight"][5:], 0.0)
    assert (result["peak_lag"], result["window_size"]) == (2, 4)


def test_window_scan_steps_over_an_undefined_lag():
    # A four-line conversation has a single line pair at lag 3, which makes
    # the corrected statistics there undefined.
    conversation = bumped_conversation({1: 4.0, 2: 8.0, 3: 6.0, 4: 3.0})
    short = conversation[:4]
    result = kv.ccd_window([conversation, short], 5, 1)
    signed = result["frob_unbiased_signed"]
    assert np.isnan(signed[3]) and np.isfinite(result["frob"][3])
    assert np.isnan(result["frob_sq_unbiased"][3])
    assert (result["peak_lag"], result["window_size"]) == (2, 4)


@pytest.mark.parametrize(
    "conversations, max_window",
    [
        ([np.ones((30, 3))], 5),  # constant codes: every signed value is 0
        ([coded_lines(30, 3, seed=2)], 0),
        ([coded_lines(30, 3, seed=2)], -4),
        ([coded_lines(8, 3, seed=2)], 5),  # shorter than min_overlap
        ([], 5),
        ([np.ones((30, 0))], 5),
    ],
)
def test_window_without_a_peak(conversations, max_window):
    result = kv.ccd_window(conversations, max_window, 10)
    assert (result["window_size"], result["peak_lag"]) == (1, 0)
    assert result["lag"].size == max(max_window, 0) + 1


def test_window_without_contributions_is_all_nan():
    result = kv.ccd_window([coded_lines(8, 3, seed=3)], 3, 10)
    for key in KEYS[3:6]:
        assert np.isnan(result[key]).all()
    np.testing.assert_array_equal(result["total_weight"], 0.0)


def test_window_nan_in_a_conversation_propagates():
    lines = coded_lines(30, 3, seed=4)
    lines[29, 0] = np.nan
    result = kv.ccd_window([lines, coded_lines(15, 3, seed=5)], 6, 10)
    assert np.isnan(result["frob"]).all()


@pytest.mark.parametrize("scan", [kv.ccd_window, _kernels.window_scan_sums], ids=["ccd_window", "window_scan_sums"])
def test_window_failures(scan):
    three, four = coded_lines(20, 3, seed=6), coded_lines(20, 4, seed=7)
    # Every conversation converts before anything is computed.
    with pytest.raises(RuntimeError, match=re.escape("bad cast")):
        scan([three, four, "lines"])
    with pytest.raises(RuntimeError, match=re.escape("bad cast")):
        scan([three, np.zeros(3)])
    with pytest.raises(TypeError):
        scan((three,))
    with pytest.raises(RuntimeError, match=re.escape("addition: incompatible matrix dimensions: 3x3 and 4x4")):
        scan([three, four])
    with pytest.raises(IndexError, match=re.escape("Mat::rows(): indices out of bounds or incorrectly used")):
        scan([three], 20, 0)


def test_window_accepts_read_only_and_converted_conversations():
    lines = coded_lines(30, 3, seed=8)
    expected = kv.ccd_window([lines], 5)
    for converted in (read_only(lines), np.asfortranarray(lines), lines.astype(np.int64)):
        result = kv.ccd_window([converted], 5)
        np.testing.assert_array_equal(result["frob"], expected["frob"])


def test_window_signature_and_doc():
    signature, doc, defaults = kv.ccd_window.__nb_signature__[0]
    assert signature == "def ccd_window(conversations: list, max_window: int = \\0, min_overlap: int = \\1) -> dict"
    assert doc is None and defaults == (20, 10)
    assert kv.ccd_window.__doc__ == "ccd_window(conversations: list, max_window: int = 20, min_overlap: int = 10) -> dict"


# ------------------------------------------- window scan in batches (_kernels)

SUM_KEYS = ["cross_products", "variance", "pairs"]


def assert_same_window(result, expected, rtol):
    assert list(result) == KEYS
    assert (result["window_size"], result["peak_lag"]) == (expected["window_size"], expected["peak_lag"])
    for key in KEYS[2:]:
        np.testing.assert_allclose(result[key], expected[key], rtol=rtol, atol=1e-15, err_msg=key)


def mixed_conversations(n_codes, seed):
    rng = np.random.default_rng(seed)
    return [coded_lines(int(t), n_codes, seed=seed + k) for k, t in enumerate(rng.integers(1, 70, size=9))]


@pytest.mark.parametrize("n_codes", [1, 2, 3, 5, 8, 9, 13, 17])
@pytest.mark.parametrize("max_window, min_overlap", [(0, 10), (6, 1), (30, 4)])
def test_window_scan_sums_match_explicit_row_blocks(n_codes, max_window, min_overlap):
    # Code counts cover every row tiling of the kernel; lags reach past the
    # short conversations and (30) past the longest.
    conversations = mixed_conversations(n_codes, seed=n_codes)
    sums = _kernels.window_scan_sums(conversations, max_window, min_overlap)
    assert list(sums) == SUM_KEYS
    assert sums["cross_products"].shape == (max_window + 1, n_codes, n_codes)
    for value, expected in zip(sums.values(), lag_sums_reference(conversations, max_window, min_overlap)):
        np.testing.assert_allclose(value, expected, rtol=1e-10, atol=1e-11)
    assert_same_window(_kernels.window_from_sums(**sums), kv.ccd_window(conversations, max_window, min_overlap), 0)


def test_window_scan_of_a_long_conversation_matches_explicit_row_blocks():
    # More lines than the kernel takes in one pass.
    conversation = coded_lines(5000, 6, seed=3)
    sums = _kernels.window_scan_sums([conversation], 12, 10)
    for value, expected in zip(sums.values(), lag_sums_reference([conversation], 12, 10)):
        np.testing.assert_allclose(value, expected, rtol=1e-10, atol=1e-9)


def add_batches(batches):
    """Element-wise sum of the batches' sums, leaving out batches without codes."""
    with_codes = [batch for batch in batches if batch["cross_products"].shape[1] > 0]
    return {key: sum(batch[key] for batch in with_codes) for key in SUM_KEYS}


EMPTY_BATCHES = {"no conversations": [], "no codes": [np.ones((30, 0)), np.ones((4, 0))]}


@pytest.mark.parametrize("cuts", [(3,), (1, 2, 6), (0, 9), (2, 2, 9, 9)])
def test_window_from_batch_sums_equals_one_scan(cuts):
    conversations = mixed_conversations(4, seed=21)
    expected = kv.ccd_window(conversations, 10, 5)
    pieces = np.split(np.arange(len(conversations)), cuts)
    batches = [_kernels.window_scan_sums([conversations[i] for i in piece], 10, 5) for piece in pieces]
    batches += [_kernels.window_scan_sums(empty, 10, 5) for empty in EMPTY_BATCHES.values()]
    assert_same_window(_kernels.window_from_sums(**add_batches(batches)), expected, rtol=1e-12)


@pytest.mark.parametrize("empty", list(EMPTY_BATCHES.values()), ids=list(EMPTY_BATCHES))
def test_a_batch_without_codes_has_empty_zero_sums(empty):
    sums = _kernels.window_scan_sums(empty, 7, 3)
    assert sums["cross_products"].shape == (8, 0, 0)
    np.testing.assert_array_equal(sums["variance"], np.zeros(8))
    np.testing.assert_array_equal(sums["pairs"], np.zeros(8))
    # On its own it is the scan of no conversations.
    assert_same_window(_kernels.window_from_sums(**sums), kv.ccd_window([], 7, 3), rtol=0)


def persistent_codes(rng, n_lines=80, n_codes=4):
    """0/1 codes that each keep their value from line to line with probability 0.7."""
    lines = np.zeros((n_lines, n_codes))
    state = rng.random(n_codes) < 0.3
    for t in range(n_lines):
        state = np.where(rng.random(n_codes) < 0.7, state, rng.random(n_codes) < 0.3)
        lines[t] = state
    return lines


def test_window_is_unchanged_by_a_constant_offset():
    # Without centring first, the cross-products of codes near 1e8 cancel to
    # noise, and the uncentred formula's profile peaks at lag 2, not 1.
    rng = np.random.default_rng(0)
    conversations = [persistent_codes(rng) for _ in range(10)]
    expected = kv.ccd_window(conversations, 20, 10)
    assert (expected["peak_lag"], expected["window_size"]) == (1, 3)
    shifted = [conversation + 1e8 for conversation in conversations]
    assert_same_window(kv.ccd_window(shifted, 20, 10), expected, rtol=1e-9)
    assert_same_window(_kernels.window_from_sums(**_kernels.window_scan_sums(shifted, 20, 10)), expected, rtol=1e-9)


@pytest.mark.parametrize(
    "cross_products, variance, pairs, message",
    [
        (np.zeros((3, 2, 3)), np.zeros(3), np.ones(3),
         "window_from_sums: cross_products must hold a square matrix per lag, got 2x3"),
        (np.zeros((3, 2, 2)), np.zeros(2), np.ones(3),
         "window_from_sums: cross_products has 3 lags, variance 2 and pairs 3; they must agree"),
        (np.zeros((3, 2, 2)), np.zeros(3), np.ones(4),
         "window_from_sums: cross_products has 3 lags, variance 3 and pairs 4; they must agree"),
    ],
)
def test_window_from_sums_failures(cross_products, variance, pairs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _kernels.window_from_sums(cross_products, variance, pairs)


def test_window_scan_sums_defaults_and_converted_conversations():
    lines = coded_lines(30, 3, seed=8)
    expected = _kernels.window_scan_sums([lines], 20, 10)
    assert expected["pairs"].size == 21
    for converted in (read_only(lines), np.asfortranarray(lines), lines.astype(np.int64), lines[::-1][::-1]):
        for key, value in _kernels.window_scan_sums([converted]).items():
            np.testing.assert_array_equal(value, expected[key])


def test_kernels_module_is_the_build_under_test():
    # The sanitizer run builds its own copy of the module beside _derovid's.
    assert Path(_kernels.__file__).parent.parent == Path(kv.__file__).parent
