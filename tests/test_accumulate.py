"""Connection keys and stanza-window accumulation."""
import re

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
