"""Connection keys and stanza-window accumulation."""
import re
from fractions import Fraction

import numpy as np
import pytest

import _derovid

WHOLE = 2147483647


# ---------------------------------------------------------------- keys

@pytest.mark.parametrize("n_codes, diagonal, from_, to", [
    (0, False, [], []),
    (1, False, [], []),
    (0, True, [], []),
    (1, True, [0], [0]),
    (4, False, [0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3]),
    (3, True, [0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]),
])
def test_undirected_key_tables(n_codes, diagonal, from_, to):
    key = _derovid.undirected_connection_key(n_codes, diagonal)
    assert isinstance(key, tuple) and len(key) == 2
    for got, want in zip(key, (from_, to)):
        assert got.dtype == np.int64
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("n_codes, from_, to", [
    (0, [], []),
    (2, [0, 1, 0, 1], [0, 0, 1, 1]),
    (3, [0, 1, 2, 0, 1, 2, 0, 1, 2], [0, 0, 0, 1, 1, 1, 2, 2, 2]),
])
def test_directed_key_tables(n_codes, from_, to):
    got_from, got_to = _derovid.directed_connection_key(n_codes)
    assert got_from.dtype == np.int64 and got_to.dtype == np.int64
    np.testing.assert_array_equal(got_from, from_)
    np.testing.assert_array_equal(got_to, to)


@pytest.mark.parametrize("n", [2, 5, 9])
def test_key_column_formulas(n):
    from_, to = _derovid.undirected_connection_key(n)
    for b in range(n):
        for a in range(b):
            assert (from_[b * (b - 1) // 2 + a], to[b * (b - 1) // 2 + a]) == (a, b)
    from_, to = _derovid.undirected_connection_key(n, True)
    for b in range(n):
        for a in range(b + 1):
            assert (from_[b * (b + 1) // 2 + a], to[b * (b + 1) // 2 + a]) == (a, b)
    from_, to = _derovid.directed_connection_key(n)
    for j in range(n):
        for i in range(n):
            assert (from_[j * n + i], to[j * n + i]) == (i, j)


@pytest.mark.parametrize("call, name", [
    (lambda: _derovid.undirected_connection_key(-1), "undirected_connection_key"),
    (lambda: _derovid.undirected_connection_key(-5, True), "undirected_connection_key"),
    (lambda: _derovid.directed_connection_key(-1), "directed_connection_key"),
])
def test_negative_code_counts_are_rejected(call, name):
    with pytest.raises(ValueError, match=re.escape(f"{name}: n_codes must be >= 0")):
        call()


# ------------------------------------------------------ accumulation

def window_start(i, window_back):
    if window_back == WHOLE:
        return 0
    if window_back == 0:
        return i
    return max(0, i + 1 - window_back)


def brute_undirected(codes, window_back, window_forward):
    """Pairs of lines in the window, less those wholly before or wholly after
    the focal line."""
    f, g = codes.shape
    out = np.zeros((f, g * (g - 1) // 2))
    for i in range(f):
        s = window_start(i, window_back)
        e = f - 1 if window_forward == WHOLE else min(i + window_forward, f - 1)
        for u in range(s, e + 1):
            for v in range(s, e + 1):
                if (u < i and v < i) or (u > i and v > i):
                    continue
                for b in range(g):
                    for a in range(b):
                        out[i, b * (b - 1) // 2 + a] += codes[u, a] * codes[v, b]
    return out


def brute_directed(codes, window_back):
    f, g = codes.shape
    out = np.zeros((f, g * g))
    for i in range(f):
        s = window_start(i, window_back)
        for c in range(g):
            for r in range(g):
                value = sum(codes[u, r] for u in range(s, i)) * codes[i, c]
                if r != c:
                    value += 0.5 * codes[i, r] * codes[i, c]
                out[i, c * g + r] = value
    return out


def clamp(weights):
    return np.where(weights > 0, 1.0, weights)


@pytest.fixture(scope="module")
def coded_lines():
    rng = np.random.default_rng(3)
    return rng.integers(0, 2, size=(23, 5)).astype(float)


@pytest.fixture(scope="module")
def weighted_lines():
    # Non-integer values: each window is summed as it stands.
    rng = np.random.default_rng(5)
    return rng.normal(size=(17, 4))


WORKED = np.array([[1, 0, 0], [0, 1, 0], [0, 1, 1]], dtype=float)


def test_worked_example_undirected():
    np.testing.assert_array_equal(_derovid.accumulate_stanza(WORKED, 2, 0, False),
                                  [[0, 0, 0], [1, 0, 0], [0, 0, 2]])
    np.testing.assert_array_equal(_derovid.accumulate_stanza(WORKED, 2, 0, True)[2], [0, 0, 1])


def test_worked_example_directed():
    expected = np.zeros((3, 9))
    expected[1, 3] = 1
    expected[2, [4, 5, 7]] = [1, 0.5, 1.5]
    np.testing.assert_array_equal(_derovid.accumulate_stanza(WORKED, 2, 0, False, True), expected)
    binary = _derovid.accumulate_stanza(WORKED, 2, 0, True, True)
    np.testing.assert_array_equal(binary[2], [0, 0, 0, 0, 1, 1, 0, 1, 0])


@pytest.mark.parametrize("window_back, window_forward", [
    (0, 0), (1, 0), (2, 0), (4, 0), (WHOLE, 0),
    (1, 1), (3, 1), (4, 2), (2, 30), (3, WHOLE), (WHOLE, WHOLE),
])
def test_undirected_matches_pairwise_count(coded_lines, weighted_lines, window_back, window_forward):
    got = _derovid.accumulate_stanza(weighted_lines, window_back, window_forward, False)
    np.testing.assert_allclose(got, brute_undirected(weighted_lines, window_back, window_forward),
                               rtol=1e-10, atol=1e-10)
    got = _derovid.accumulate_stanza(coded_lines, window_back, window_forward, False)
    np.testing.assert_array_equal(got, brute_undirected(coded_lines, window_back, window_forward))
    clamped = _derovid.accumulate_stanza(coded_lines, window_back, window_forward, True)
    np.testing.assert_array_equal(clamped, clamp(got))


@pytest.mark.parametrize("window_back", [0, 1, 2, 5, WHOLE])
def test_directed_matches_brute_force(coded_lines, weighted_lines, window_back):
    got = _derovid.accumulate_stanza(weighted_lines, window_back, 0, False, True)
    np.testing.assert_allclose(got, brute_directed(weighted_lines, window_back), rtol=1e-12, atol=1e-12)
    got = _derovid.accumulate_stanza(coded_lines, window_back, 0, False, True)
    np.testing.assert_array_equal(got, brute_directed(coded_lines, window_back))


def test_defaults_count_within_line_pairs_only(coded_lines):
    got = _derovid.accumulate_stanza(coded_lines)
    expected = brute_undirected(coded_lines, 1, 0)
    np.testing.assert_array_equal(got, clamp(expected))
    np.testing.assert_array_equal(_derovid.accumulate_stanza(coded_lines, window_back=0), got)
    directed = _derovid.accumulate_stanza(coded_lines, ordered=True)
    np.testing.assert_array_equal(directed, clamp(brute_directed(coded_lines, 1)))


def test_window_forward_is_ignored_when_directed(coded_lines):
    reference = _derovid.accumulate_stanza(coded_lines, 3, 0, False, True)
    for window_forward in [1, 7, WHOLE, -4]:
        np.testing.assert_array_equal(
            _derovid.accumulate_stanza(coded_lines, 3, window_forward, False, True), reference)


def test_cut_short_rows_never_count_earlier_lines_alone():
    # The last row's window is cut short by the end of the data; lines 0 and 1
    # co-occur only with each other, which must not count for the focal row 2.
    codes = np.array([[1, 1, 0], [1, 1, 0], [0, 0, 1]], dtype=float)
    got = _derovid.accumulate_stanza(codes, 3, 1, False)
    np.testing.assert_array_equal(got[2], [0, 2, 2])
    got = _derovid.accumulate_stanza(codes, WHOLE, WHOLE, False)
    np.testing.assert_array_equal(got[2], [0, 2, 2])


def test_window_three_back_one_forward():
    codes = np.eye(5)
    got = _derovid.accumulate_stanza(codes, 3, 1, False)
    # Row 2: window rows 0-3, prior rows 0-1, forward row 3: the focal code C
    # pairs with A, B and D, and A&B, A&D, B&D (prior x forward) count as well.
    from_, to = _derovid.undirected_connection_key(5)
    pairs = {(a, b) for a, b, v in zip(from_, to, got[2]) if v}
    assert pairs == {(0, 2), (1, 2), (2, 3), (0, 3), (1, 3)}


@pytest.mark.parametrize("n_codes", [0, 1, 4])
def test_output_shapes(n_codes):
    empty = np.zeros((0, n_codes))
    assert _derovid.accumulate_stanza(empty).shape == (0, n_codes * (n_codes - 1) // 2 if n_codes else 0)
    assert _derovid.accumulate_stanza(empty, ordered=True).shape == (0, n_codes * n_codes)
    lines = np.ones((6, n_codes))
    assert _derovid.accumulate_stanza(lines, 2).shape[0] == 6


def test_single_code_directed_column_holds_earlier_sum():
    codes = np.array([[2.0], [3.0], [0.5]])
    got = _derovid.accumulate_stanza(codes, 2, 0, False, True)
    np.testing.assert_array_equal(got[:, 0], [0.0, 6.0, 1.5])
    assert _derovid.accumulate_stanza(codes, 2).shape == (3, 0)


def test_values_are_used_as_given():
    codes = np.array([[2.0, 3.0], [np.nan, 1.0], [-1.0, 1.0]])
    got = _derovid.accumulate_stanza(codes, 1, 0, True)
    assert got[0, 0] == 1.0 and np.isnan(got[1, 0]) and got[2, 0] == -1.0
    np.testing.assert_array_equal(_derovid.accumulate_stanza(codes[[0]], 1, 0, False), [[6.0]])


@pytest.mark.parametrize("kwargs, message", [
    ({"window_back": -1}, "accumulate_stanza: window_back must be >= 0"),
    ({"window_back": -1, "ordered": True}, "accumulate_stanza: window_back must be >= 0"),
    ({"window_forward": -1}, "accumulate_stanza: window_forward must be >= 0"),
])
def test_negative_windows_are_rejected(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        _derovid.accumulate_stanza(np.ones((3, 3)), **kwargs)


def test_inputs_are_not_changed(coded_lines):
    before = coded_lines.copy()
    _derovid.accumulate_stanza(coded_lines, 4, 2, False)
    np.testing.assert_array_equal(coded_lines, before)


# ------------------------------------------- running sums and large results

def window_sums_reference(codes, window_back, window_forward, ordered):
    """Every window summed on its own, vectorised: exact for integer codes."""
    f, g = codes.shape
    lines = np.arange(f)
    start = np.array([window_start(i, window_back) for i in lines], dtype=np.intp)
    end = np.full(f, f) if window_forward == WHOLE else np.minimum(lines + 1 + window_forward, f)
    prefix = np.vstack([np.zeros(g), np.cumsum(codes, axis=0)])
    before = prefix[lines] - prefix[start]
    if ordered:
        out = before[:, None, :] * codes[:, :, None] + 0.5 * (codes[:, None, :] * codes[:, :, None])
        out[:, np.arange(g), np.arange(g)] = before * codes
        return out.reshape(f, g * g)
    larger, smaller = np.tril_indices(g, -1)
    window, after = prefix[end] - prefix[start], prefix[end] - prefix[lines + 1]
    return (window[:, smaller] * window[:, larger] - before[:, smaller] * before[:, larger]
            - after[:, smaller] * after[:, larger])


INTEGER_CODES = {
    "counts": lambda rng: rng.integers(0, 4, size=(40, 5)).astype(float),
    "signed": lambda rng: rng.integers(-2, 3, size=(40, 5)).astype(float),
    "negative zeros": lambda rng: np.where(rng.random((40, 5)) < 0.5, -0.0, 1.0),
}


@pytest.mark.parametrize("kind", INTEGER_CODES)
@pytest.mark.parametrize("window_back, window_forward", [(1, 0), (3, 0), (WHOLE, 0), (4, 2), (2, WHOLE)])
def test_running_window_sums_are_exact(kind, window_back, window_forward):
    # Integer codes take the running sums; every window counted on its own
    # agrees with them.
    codes = INTEGER_CODES[kind](np.random.default_rng(17))
    got = _derovid.accumulate_stanza(codes, window_back, window_forward, False)
    np.testing.assert_array_equal(got, brute_undirected(codes, window_back, window_forward))
    got = _derovid.accumulate_stanza(codes, window_back, 0, False, True)
    np.testing.assert_array_equal(got, brute_directed(codes, window_back))


@pytest.mark.parametrize("n_lines, expected_path", [(8, "running"), (9, "window by window")])
def test_integers_at_the_exact_sum_limit(n_lines, expected_path):
    # 2^22 * 8 lines is the largest total that running sums take; one line
    # more and each window is summed on its own. Both count exactly here.
    codes = 2.0**22 * (np.arange(n_lines * 3).reshape(n_lines, 3) % 2)
    for window_back in (2, WHOLE):
        got = _derovid.accumulate_stanza(codes, window_back, 0, False)
        np.testing.assert_array_equal(got, brute_undirected(codes, window_back, 0))
        got = _derovid.accumulate_stanza(codes, window_back, 0, False, True)
        np.testing.assert_array_equal(got, brute_directed(codes, window_back))


@pytest.mark.parametrize("n_lines", [1_000, 8_000, 60_000])
@pytest.mark.parametrize("ordered", [False, True])
def test_large_results_bit_for_bit(n_lines, ordered):
    # Results from about 200 KB to 30 MB, on ordinary and on huge pages.
    rng = np.random.default_rng(n_lines)
    codes = (rng.random((n_lines, 8)) < 0.3).astype(float)
    for window_back in (4, WHOLE):
        got = _derovid.accumulate_stanza(codes, window_back, 0, False, ordered)
        expected = window_sums_reference(codes, window_back, 0, ordered)
        assert got.tobytes() == expected.tobytes()
        clamped = _derovid.accumulate_stanza(codes, window_back, 0, True, ordered)
        np.testing.assert_array_equal(clamped, clamp(expected))
    assert got.flags.c_contiguous and got.flags.writeable
    assert not np.shares_memory(got, codes)


# ------------------------------------------------------------ weighted codes

def exact_stanza(codes, window_back, window_forward, ordered, rows):
    """The counts of the given rows in exact rational arithmetic, and the
    magnitude their error is measured against: for codes of mixed sign, the
    products of the windows' own magnitudes (sums of absolute values)."""
    f, g = codes.shape
    values = [[Fraction(float(v)) for v in row] for row in codes]
    prefix, magnitude_prefix = [[Fraction(0)] * g], [[Fraction(0)] * g]
    for row in values:
        prefix.append([p + v for p, v in zip(prefix[-1], row)])
        magnitude_prefix.append([p + abs(v) for p, v in zip(magnitude_prefix[-1], row)])

    def span(table, first, end):
        return [table[end][k] - table[first][k] for k in range(g)]

    counts, scales = [], []
    for i in rows:
        s = window_start(i, window_back)
        e = f if window_forward == WHOLE else min(i + 1 + window_forward, f)
        x, magnitude_x = values[i], [abs(v) for v in values[i]]
        if ordered:
            ground, magnitude_ground = span(prefix, s, i), span(magnitude_prefix, s, i)
            counts.append([ground[r] * x[c] + (x[r] * x[c] / 2 if r != c else 0)
                           for c in range(g) for r in range(g)])
            scales.append([(magnitude_ground[r] + magnitude_x[r]) * magnitude_x[c]
                           for c in range(g) for r in range(g)])
        else:
            window, prior, forward = span(prefix, s, e), span(prefix, s, i), span(prefix, i + 1, e)
            magnitude = span(magnitude_prefix, s, e)
            counts.append([window[a] * window[b] - prior[a] * prior[b] - forward[a] * forward[b]
                           for b in range(g) for a in range(b)])
            scales.append([magnitude[a] * magnitude[b] for b in range(g) for a in range(b)])
    width = g * g if ordered else g * (g - 1) // 2
    as_array = lambda table: np.array([[float(v) for v in row] for row in table]).reshape(len(rows), width)
    return as_array(counts), as_array(scales)


TOLERANCE = 1e-12


def assert_counts_within_tolerance(codes, window_back, window_forward, ordered, every=1):
    """Codes that are never negative: every count to 1e-12 of itself; codes
    of mixed sign: to 1e-12 of the window's own magnitude. Every row, or
    every `every`-th and the last."""
    rows = sorted(set(range(0, len(codes), every)) | {len(codes) - 1})
    got = _derovid.accumulate_stanza(codes, window_back, window_forward, False, ordered)[rows]
    exact, scale = exact_stanza(codes, window_back, window_forward, ordered, rows)
    bound = TOLERANCE * (np.abs(exact) if (codes >= 0).all() else scale)
    error = np.abs(got - exact)
    worst = np.unravel_index(np.argmax(error - bound), error.shape)
    assert (error <= bound).all(), f"row {rows[worst[0]]} column {worst[1]}: {got[worst]!r} vs {exact[worst]!r}"
    return got, exact


WEIGHTED_CODES = {
    "0.75 multiples": lambda rng, shape: 0.75 * rng.integers(0, 4, size=shape),
    "1/16 and 3 multiples": lambda rng, shape: rng.integers(0, 40, size=shape) / 16.0 + 3 * (rng.random(shape) < 0.2),
    "probabilities": lambda rng, shape: rng.random(shape) * (rng.random(shape) < 0.5),
    "non-dyadic weights": lambda rng, shape: (rng.random(shape) < 0.4) * rng.uniform(0.1, 3.0, size=shape[1]),
    "mixed signs": lambda rng, shape: rng.normal(size=shape),
    "signed multiples of 0.75": lambda rng, shape: 0.75 * rng.integers(-3, 4, size=shape),
}


@pytest.mark.parametrize("kind", WEIGHTED_CODES)
@pytest.mark.parametrize("window_back, window_forward", [(1, 0), (4, 0), (WHOLE, 0), (3, 2), (2, WHOLE)])
def test_weighted_codes_against_exact_counts(kind, window_back, window_forward):
    codes = WEIGHTED_CODES[kind](np.random.default_rng(23), (40, 5))
    got, exact = assert_counts_within_tolerance(codes, window_back, window_forward, False)
    if "multiples" in kind:  # every window sum exact, every count a short dyadic number
        np.testing.assert_array_equal(got, exact)
    got, exact = assert_counts_within_tolerance(codes, window_back, 0, True)
    if "multiples" in kind:
        np.testing.assert_array_equal(got, exact)


@pytest.mark.parametrize("window_back, n_lines", [(WHOLE, 3000), (50, 3000), (WHOLE, 2)])
def test_a_small_last_line_does_not_cancel(window_back, n_lines):
    # Codes 1.1 then a last line of 1e-6: as S_a S_b - P_a P_b the last count
    # is the difference of two products near (1.1 n)^2, and loses all but a
    # few digits; it is 2 * 1.1e-6 * (window sum) + 1e-12, to be had to 1e-12
    # of itself.
    codes = np.full((n_lines, 3), 1.1)
    codes[-1] = 1e-6
    got, exact = assert_counts_within_tolerance(codes, window_back, 0, False)
    assert np.all(np.abs(got[-1] - exact[-1]) <= 1e-15 * exact[-1])
    assert_counts_within_tolerance(codes, window_back, 0, True)


def large_first_line(n_lines):
    codes = np.tile([1 / 3, 0.1], (n_lines, 1))
    codes[0] = [2.0**20 + 1 / 3, 1e6]
    return codes


LONG_CONVERSATIONS = {
    # Large weights first, then small ones: a sum that takes leaving lines out
    # keeps the rounding of the large ones (about 1e12 * 2^-53 = 1e-4) in every
    # later window, whose own magnitude is about 1.
    "large then small, window 4": (4, lambda rng: np.vstack([rng.uniform(0, 1e12, (100, 3)),
                                                            rng.random((9_900, 3))])),
    "mixed signs, window 30": (30, lambda rng: rng.normal(size=(10_000, 3)) * np.where(
        np.arange(10_000)[:, None] < 50, 1e9, 1.0)),
    # A large first line, then 1/3 and 0.1 on 20,000 lines: adding them one by
    # one to the large sum rounds the same way often enough for the whole-history
    # sums to be off by 1.5e-12 of themselves.
    "whole history": (WHOLE, lambda rng: large_first_line(20_000)),
}


@pytest.mark.parametrize("kind", LONG_CONVERSATIONS)
def test_long_conversations_do_not_drift(kind):
    window_back, make = LONG_CONVERSATIONS[kind]
    codes = make(np.random.default_rng(29))
    assert_counts_within_tolerance(codes, window_back, 0, False, every=7)
    assert_counts_within_tolerance(codes, window_back, 0, True, every=7)
    if window_back != WHOLE:
        assert_counts_within_tolerance(codes, window_back, 3, False, every=7)


@pytest.mark.parametrize("ordered", [False, True])
def test_codes_times_three_quarters_are_the_counts_times_nine_sixteenths(ordered):
    rng = np.random.default_rng(31)
    codes = (rng.random((10_000, 8)) < 0.3).astype(float)
    for window_back in (4, WHOLE):
        counts = _derovid.accumulate_stanza(codes, window_back, 0, False, ordered)
        weighted = _derovid.accumulate_stanza(codes * 0.75, window_back, 0, False, ordered)
        assert weighted.tobytes() == (counts * 0.5625).tobytes()


@pytest.mark.parametrize("ordered", [False, True])
def test_non_finite_values_stay_in_their_windows(ordered):
    # NaN in code 1 of line 10 and infinity in code 3 of line 20, among
    # non-dyadic weights: they reach the rows whose windows hold them, in the
    # columns of their codes, and no other row.
    rng = np.random.default_rng(37)
    codes = rng.uniform(0.1, 1.0, (40, 4)) / 3
    codes[10, 1], codes[20, 3] = np.nan, np.inf
    got = _derovid.accumulate_stanza(codes, 3, 0, False, ordered)
    if ordered:
        from_, to = _derovid.directed_connection_key(4)
    else:
        from_, to = _derovid.undirected_connection_key(4)
    for i in range(40):
        reached = {code for line, code in [(10, 1), (20, 3)] if i - 2 <= line <= i}
        touched = np.array([a in reached or b in reached for a, b in zip(from_, to)])
        assert np.isfinite(got[i, ~touched]).all(), i
        if not reached:
            clean = _derovid.accumulate_stanza(codes[max(i - 2, 0):i + 1], 3, 0, False, ordered)[-1]
            np.testing.assert_allclose(got[i], clean, rtol=1e-15)
    assert np.isnan(got[10:13][:, (from_ == 1) & (to == 1) if ordered else (from_ == 1) | (to == 1)]).all()


@pytest.mark.parametrize("value", [0.5, -1.0, -0.0, np.nan, 2.0**52, 3.0])
@pytest.mark.parametrize("line", [0, 20, 39])
@pytest.mark.parametrize("window_back, window_forward", [(3, 0), (2, 1), (WHOLE, 0)])
def test_binary_counts_of_codes_that_stop_being_zero_or_one(value, line, window_back, window_forward):
    # Clamped 0/1 codes are written from which codes are present; a value
    # met on the way that is not a whole number from +0 up sends every row
    # back to the counts. Either way the clamped pairwise count.
    codes = np.random.default_rng(41).integers(0, 2, size=(40, 5)).astype(float)
    codes[line, 2] = value
    got = _derovid.accumulate_stanza(codes, window_back, window_forward, True)
    np.testing.assert_allclose(got, clamp(brute_undirected(codes, window_back, window_forward)), rtol=1e-15)
    got = _derovid.accumulate_stanza(codes, window_back, 0, True, True)
    np.testing.assert_allclose(got, clamp(brute_directed(codes, window_back)), rtol=1e-15)


@pytest.mark.parametrize("n_codes", [2, 3, 8, 9, 11, 12])
def test_binary_counts_on_either_side_of_a_row_of_64_values(n_codes):
    # Up to 11 codes (55 undirected columns) and 8 codes (64 directed
    # columns) a row is written from one mask; past that, from the counts.
    codes = (np.random.default_rng(n_codes).random((30, n_codes)) < 0.3) * 2.0
    for window_back, window_forward in [(1, 0), (4, 2), (WHOLE, 0)]:
        got = _derovid.accumulate_stanza(codes, window_back, window_forward, True)
        np.testing.assert_array_equal(got, clamp(brute_undirected(codes, window_back, window_forward)))
        got = _derovid.accumulate_stanza(codes, window_back, 0, True, True)
        np.testing.assert_array_equal(got, clamp(brute_directed(codes, window_back)))
