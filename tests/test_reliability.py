"""Reliability: hostile arguments end in a documented result or one of the
allowed exceptions, never in a crash; inputs stay unchanged, results own their
memory; impossible sizes end in MemoryError or ValueError; repeated calls leak
neither memory nor references.

The sweep's length is set by the hypothesis profile (tests/conftest.py):
HYPOTHESIS_PROFILE=long runs it far longer than the default."""
import operator
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import given, note, strategies as st
from hypothesis.extra import numpy as hnp

import _derovid
from calls import valid_calls
from derovid import _kernels

ALLOWED = (TypeError, ValueError, IndexError, RuntimeError, MemoryError, OverflowError)
INT32_MAX = 2**31 - 1
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# --- parameter kinds, read from the rendered signatures -----------------------

def _split_top_level(text):
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
    parts.append(text[start:].strip())
    return [p for p in parts if p]


def _kind(name, annotation):
    if annotation.startswith("ndarray"):
        return "matrix" if "shape=(*, *)" in annotation else "vector"
    if annotation == "collections.abc.Sequence[int]":
        return "ints"
    if annotation == "collections.abc.Sequence[str]":
        return "strs"
    if annotation == "list":
        return {"means_rotation": "pairs", "ccd_window": "conversations"}[name]
    assert annotation in ("int", "float", "bool", "str"), annotation
    return annotation


def _parameters(name):
    signature = getattr(_derovid, name).__nb_signature__[0][0]
    inner = re.match(r"def \w+\((.*)\) -> ", signature).group(1)
    parameters = []
    for part in _split_top_level(inner):
        param, annotation = part.split(": ", 1)
        parameters.append((param, _kind(name, annotation.split(" = ")[0])))
    return parameters


NAMES = list(valid_calls())
PARAMETERS = {name: _parameters(name) for name in NAMES}


def _base_calls():
    """The shared valid calls plus a few that reach more of the code: the Lasso
    path, a categorical target, several group pairs, the directed layouts."""
    rng = np.random.default_rng(11)
    calls = {name: [args] for name, args in valid_calls().items()}
    model = np.column_stack([rng.random(20), rng.random(20), rng.integers(0, 2, 20)])
    calls["generalized_means_rotation"] += [
        (rng.random((20, 4)), model, rng.random(20), [0], False, 2, [], True, model, rng.random(20), [1],
         False, 2, 8, 3, 0.05),
        (rng.random((20, 3)), model[:, 2:], model[:, 2].copy(), [0], True, 2, list(range(0, 20, 2)), False,
         np.zeros((0, 0)), np.zeros(0), [], False, 2, 50, 5, 0.01),
    ]
    calls["means_rotation"].append(
        (rng.random((8, 4)), [([0, 1, 2], [3, 4]), ((5, 6), np.array([7, 0])), (range(2), [7])]))
    calls["move_nodes_to_unit_circle"].append(
        (rng.random((5, 9)), rng.random((3, 3)), 2, 0, "radial", True, 1.0))
    calls["directed_node_positions_combine_pairs"].append((rng.random((8, 9)), rng.random((8, 2)), 2, 1.0))
    calls["ccd_window"].append(
        ([rng.integers(0, 2, (25, 4)).astype(float), rng.integers(0, 2, (14, 4)).astype(float)], 6, 3))
    calls["accumulate_stanza"].append((rng.integers(0, 3, (9, 3)).astype(float), 0, 2, False, True))
    return calls


BASE_CALLS = _base_calls()


# --- checks every call must pass ----------------------------------------------

def _shape(value):
    return np.shape(np.asarray(value, dtype=float))


def _result_arrays(result):
    if isinstance(result, np.ndarray):
        return [result]
    if isinstance(result, tuple):
        return list(result)
    return [v for v in result.values() if isinstance(v, np.ndarray)]


def _check_array(array, ndim, dtype=np.float64):
    assert isinstance(array, np.ndarray) and array.ndim == ndim and array.dtype == dtype
    assert array.flags.c_contiguous and array.flags.writeable


def _check_rotation(result, n_dims):
    assert list(result) == ["rotation", "eigenvalues", "column_names"]
    _check_array(result["rotation"], 2)
    _check_array(result["eigenvalues"], 1)
    assert result["rotation"].shape == (n_dims, n_dims)
    assert result["eigenvalues"].shape == (n_dims,)
    names = result["column_names"]
    assert type(names) is list and len(names) == n_dims and all(type(n) is str for n in names)


def _check_positions(result, line_weights, points, num_dims):
    assert list(result) == ["nodes", "centroids", "weights", "points"]
    for value in result.values():
        _check_array(value, 2)
    n_codes = result["weights"].shape[1]
    assert result["nodes"].shape == (n_codes, num_dims)
    assert result["weights"].shape[0] == _shape(line_weights)[0]
    assert result["centroids"].shape == (_shape(line_weights)[0], num_dims)
    assert result["points"].shape == _shape(points)


def _check_moved(result, line_weights, nodes):
    assert list(result) == ["nodes", "centroids"]
    for value in result.values():
        _check_array(value, 2)
    assert result["nodes"].shape == _shape(nodes)
    assert result["centroids"].shape == (_shape(line_weights)[0], _shape(nodes)[1])


def _check_key(result, length):
    assert type(result) is tuple and len(result) == 2
    for array in result:
        _check_array(array, 1, np.int64)
        assert array.shape == (length,)


def _check_matrix(result, shape):
    _check_array(result, 2)
    assert result.shape == shape


def _check_window_record(result, n_lags):
    assert list(result) == ["window_size", "peak_lag", "lag", "frob", "frob_sq_unbiased",
                            "frob_unbiased_signed", "total_weight"]
    assert type(result["window_size"]) is int and type(result["peak_lag"]) is int
    for key in list(result)[2:]:
        _check_array(result[key], 1)
        assert result[key].shape == (n_lags,)


def _check_ccd(result, max_window):
    _check_window_record(result, max(max_window, 0) + 1)


def _stanza_columns(n, ordered):
    return n * n if ordered else n * (n - 1) // 2


CHECKS = {
    "kova_correlation": lambda r, a: _check_matrix(r, (_shape(a[0])[1], 3)),
    "node_positions": lambda r, a: _check_positions(r, a[0], a[1], a[2]),
    "directed_node_positions": lambda r, a: _check_positions(r, a[0], a[1], a[2]),
    "directed_node_positions_combine_pairs": lambda r, a: _check_positions(r, a[0], a[1], a[2]),
    "move_nodes_to_unit_circle": lambda r, a: _check_moved(r, a[0], a[1]),
    "undirected_connection_key": lambda r, a: _check_key(r, a[0] * (a[0] + 1) // 2 if a[1]
                                                         else a[0] * (a[0] - 1) // 2),
    "directed_connection_key": lambda r, a: _check_key(r, a[0] * a[0]),
    "node_weights_by_key": lambda r, a: _check_matrix(r, (_shape(a[0])[0], a[3])),
    "node_positions_by_key": lambda r, a: _check_positions(r, a[0], a[1], a[2]),
    "node_centroids_by_key": lambda r, a: _check_matrix(r, (_shape(a[0])[0], _shape(a[1])[1])),
    "move_nodes_to_unit_circle_by_key": lambda r, a: _check_moved(r, a[0], a[1]),
    "kova_svd": lambda r, a: _check_rotation(r, _shape(a[0])[1]),
    "deflate": lambda r, a: _check_matrix(r, _shape(a[0])),
    "orthogonal_svd": lambda r, a: _check_rotation(r, _shape(a[0])[1]),
    "complete_rotation": lambda r, a: _check_rotation(r, _shape(a[0])[1]),
    "means_rotation": lambda r, a: _check_rotation(r, _shape(a[0])[1]),
    "generalized_means_rotation": lambda r, a: _check_rotation(r, _shape(a[0])[1]),
    "ccd_window": lambda r, a: _check_ccd(r, a[1]),
    "accumulate_stanza": lambda r, a: _check_matrix(r, (_shape(a[0])[0], _stanza_columns(_shape(a[0])[1], a[4]))),
}


def _arrays_in(value):
    """Every NumPy array reachable from an argument (list items, pair members)."""
    if isinstance(value, np.ndarray):
        yield value
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from _arrays_in(item)


def _snapshot(value):
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.strides, value.flags.writeable,
                value.tobytes() if value.dtype != object else repr(value.tolist()))
    if isinstance(value, (list, tuple)):
        return (type(value), [_snapshot(v) for v in value])
    if isinstance(value, (int, float, complex, str, bytes, range, np.generic)) or value is None:
        return (type(value), repr(value))
    if isinstance(value, dict):
        return (dict, repr(value))
    return (type(value), id(value))


def _values_equal(a, b):
    if isinstance(a, np.ndarray):
        return np.array_equal(a, b, equal_nan=True)
    if isinstance(a, dict):
        return list(a) == list(b) and all(_values_equal(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_values_equal(x, y) for x, y in zip(a, b))
    return a == b


def checked_call(name, args, module=_derovid, checks=CHECKS):
    """Calls name(*args) and checks the outcome; returns the result or None."""
    before = [_snapshot(a) for a in args]
    try:
        result = getattr(module, name)(*args)
    except ALLOWED:
        result = None
    assert [_snapshot(a) for a in args] == before, "an argument was changed"
    if result is None:
        return None
    checks[name](result, [operator.index(a) if isinstance(a, (IndexLike, np.integer)) else a for a in args])
    outputs = _result_arrays(result)
    for output in outputs:
        for array in (a for arg in args for a in _arrays_in(arg)):
            assert not np.shares_memory(output, array)
    for i, first in enumerate(outputs):
        for second in outputs[i + 1:]:
            assert not np.shares_memory(first, second)
    return result


# --- hostile values -------------------------------------------------------------

SPECIAL_FLOATS = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e308, -1e308, 5e-324, 1.0, -1.0, 0.5, 3.0]
EDGE_INTS = [-2**31, -2**31 + 1, -1, 0, 1, 2, 3, 46341, 65536, INT32_MAX - 1, INT32_MAX]
PAST_EDGE_INTS = [2**31, -2**31 - 1, 2**63, 2**64]
NOT_ARRAYS = [None, 1.0, "x", [[1.0, 2.0], [3.0, 4.0]], {"a": 1}, object()]


def _unaligned(array):
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(array.dtype).reshape(array.shape)
    view[...] = array
    return view


def _packed_field(array):
    """A field of a packed record array: unaligned, strides not a multiple of 8."""
    records = np.zeros(array.shape, dtype=[("pad", "u1"), ("value", array.dtype)])
    records["value"] = array
    return records["value"]


def _read_only(array):
    array = array.copy()
    array.setflags(write=False)
    return array


def _negative_stride(array):
    flipped = np.ascontiguousarray(array[(slice(None, None, -1),) * array.ndim])
    return flipped[(slice(None, None, -1),) * array.ndim]


def _strided(array):
    return np.repeat(array, 2, axis=array.ndim - 1)[..., ::2]


# Same values in another layout or dtype: a result, if any, equals the original's.
LAYOUTS = {
    "fortran": np.asfortranarray,
    "strided": _strided,
    "negative-stride": _negative_stride,
    "unaligned": _unaligned,
    "packed-field": _packed_field,
    "read-only": _read_only,
    "object": lambda a: a.astype(object),
}


def _integral(array):
    return array.size > 0 and np.array_equal(array, np.round(array)) and np.abs(array).max() < 2**24


@st.composite
def array_values(draw, base, ndim):
    """A hostile array for an argument whose valid value is `base`; with a flag
    telling whether it holds exactly the base values."""
    choice = draw(st.sampled_from(["layout", "dtype", "special", "shape", "broadcast", "ndim", "other"]))
    if choice == "layout":
        return draw(st.sampled_from(sorted(LAYOUTS)).map(lambda k: LAYOUTS[k](base))), True
    if choice == "dtype":
        dtype = draw(st.sampled_from([np.float32, np.int64, np.int32, np.bool_, np.complex128, np.uint8]))
        exact = _integral(base) and (dtype not in (np.bool_, np.uint8) or np.isin(base, (0, 1)).all())
        return base.astype(dtype), exact and dtype is not np.complex128
    if choice == "special":
        value = base.copy()
        if value.size:
            count = draw(st.integers(1, 3))
            for _ in range(count):
                index = draw(st.integers(0, value.size - 1))
                value.flat[index] = draw(st.sampled_from(SPECIAL_FLOATS))
        return value, False
    if choice == "shape":
        if ndim == 2:
            shape = draw(st.sampled_from([(0, 0), (0, 1), (0, 3), (3, 0), (1, 1), (1, 3), (3, 1)])
                         | st.tuples(st.integers(0, 8), st.integers(0, 8))
                         | st.just((base.shape[0] + 1, base.shape[1]))
                         | st.just((max(base.shape[0] - 1, 0), base.shape[1]))
                         | st.just((base.shape[0], base.shape[1] + 1))
                         | st.just((base.shape[0], max(base.shape[1] - 1, 0))))
        else:
            shape = draw(st.tuples(st.integers(0, 8)) | st.just((base.shape[0] + 1,)))
        elements = st.sampled_from(SPECIAL_FLOATS) | st.floats(-10, 10)
        return draw(hnp.arrays(np.float64, shape, elements=elements)), False
    if choice == "broadcast":
        if ndim == 2 and base.size:
            row = base[draw(st.integers(0, base.shape[0] - 1))]
            return np.broadcast_to(row, base.shape), False
        return np.broadcast_to(np.float64(draw(st.sampled_from(SPECIAL_FLOATS))), base.shape), False
    if choice == "ndim":
        return draw(st.sampled_from([base.reshape(-1), base.reshape(base.shape + (1,)), np.float64(1.0)])), False
    return draw(st.sampled_from(NOT_ARRAYS)), False


class IndexLike:
    """An integer by __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def int_values():
    return (st.sampled_from(EDGE_INTS + PAST_EDGE_INTS) | st.integers(-3, 12)
            | st.integers(-3, 12).map(np.int64) | st.integers(0, 5).map(IndexLike)
            | st.sampled_from([3.0, "3", None, [1], True, np.float64(2.0)]))


def float_values():
    return (st.sampled_from(SPECIAL_FLOATS) | st.floats() | st.integers(-3, 3)
            | st.sampled_from([np.float32(2.0), np.int64(1), "2.0", None, [1.0], 1 + 1j]))


def int_sequences(base):
    base = list(base)
    n = len(base)
    edited = st.builds(
        lambda i, v: [v if j == i else x for j, x in enumerate(base)],
        st.integers(0, max(n - 1, 0)), st.sampled_from(EDGE_INTS + PAST_EDGE_INTS + [n, -1])) if n else st.just([])
    return (edited
            | st.sampled_from([[], base + [0], base[:-1], [-1] * n, [INT32_MAX] * n, [2**31] * n,
                               tuple(base), np.array(base, dtype=np.int64), np.array(base, dtype=np.int32),
                               np.array(base, dtype=float), range(n), "01", b"01", [1.5] * n, [None] * n,
                               [np.int64(x) for x in base], [IndexLike(x) for x in base], {0: 0}, 3, None])
            | st.lists(st.integers(-2, 8), max_size=12))


def str_sequences(base):
    return st.sampled_from([[], list(base) + ["B"], [""], ["A\0B"], ["é×—"], [1], "A", ("A",), b"A",
                            ["\ud800"], [None], np.array(list(base)), None])


def group_lists():
    index_lists = (st.lists(st.integers(-1, 7), max_size=6)
                   | st.sampled_from([[2**63], [2**64], [-2**63], [0.5], ["a"], "ab", [None], [True, False],
                                      range(3), (1, 2), np.array([0, 1]), np.array([0.0]), [IndexLike(1)], 1]))
    pair = (st.tuples(index_lists, index_lists)
            | st.tuples(index_lists) | st.tuples(index_lists, index_lists, index_lists)
            | st.sampled_from([None, 1, "ab", {}, np.array([[0, 1], [2, 3]])]))
    return st.lists(pair, max_size=4) | st.sampled_from([(([0], [1]),), None, "x"])


def conversation_lists(base):
    first = base[0]
    items = (st.sampled_from([first, first[:5], first[:, :2], first.T, first.astype(int), np.zeros((0, 0)),
                              np.zeros((40, 0)), np.zeros((12, 3)), np.full((15, 3), np.nan), first.ravel(),
                              np.asfortranarray(first), _read_only(first), [[1.0, 0.0]], None, 1.5, "x"])
             | hnp.arrays(np.float64, st.tuples(st.integers(0, 14), st.integers(0, 3)),
                          elements=st.sampled_from(SPECIAL_FLOATS)))
    return st.lists(items, max_size=4) | st.sampled_from([tuple(base), None])


def hostile_values(name, kind, base):
    """Strategy of (value, same_values_as_base)."""
    if kind in ("matrix", "vector", "cube"):
        return array_values(np.asarray(base), {"vector": 1, "matrix": 2, "cube": 3}[kind])
    plain = {
        "int": lambda: int_values(),
        "float": lambda: float_values(),
        "bool": lambda: st.sampled_from([not base, 0, 1, np.bool_(base), None, "True"]),
        "str": lambda: st.sampled_from(["equal", "radial", "", "equal\0", "equal\0radial", "EQUAL", "égal",
                                        "\ud800", b"equal", None, 1]),
        "ints": lambda: int_sequences(base),
        "strs": lambda: str_sequences(base),
        "pairs": lambda: group_lists(),
        "conversations": lambda: conversation_lists(base),
    }[kind]()
    return plain.map(lambda v: (v, False))


# --- the sweep ------------------------------------------------------------------

BASELINES = {}


def _baseline(name, variant):
    key = (name, variant)
    if key not in BASELINES:
        BASELINES[key] = checked_call(name, BASE_CALLS[name][variant])
        assert BASELINES[key] is not None
    return BASELINES[key]


@pytest.mark.parametrize("name", NAMES)
@given(data=st.data())
def test_hostile_arguments(name, data):
    variant = data.draw(st.integers(0, len(BASE_CALLS[name]) - 1), label="variant")
    base = BASE_CALLS[name][variant]
    position = data.draw(st.integers(0, len(base) - 1), label="position")
    param, kind = PARAMETERS[name][position]
    value, same = data.draw(hostile_values(name, kind, base[position]), label=param)
    args = list(base)
    args[position] = value
    note(f"{name}({param}={value!r})")
    result = checked_call(name, args)
    if same and result is not None:
        assert _values_equal(result, _baseline(name, variant))


@pytest.mark.parametrize("name", NAMES)
def test_base_calls_succeed(name):
    for variant in range(len(BASE_CALLS[name])):
        assert checked_call(name, BASE_CALLS[name][variant]) is not None


# --- the package's private kernels ------------------------------------------------

def _kernel_base_calls():
    rng = np.random.default_rng(12)
    conversations = [rng.integers(0, 2, (25, 4)).astype(float), rng.integers(0, 2, (14, 4)).astype(float)]
    sums = _kernels.window_scan_sums(conversations, 6, 3)
    return {"window_scan_sums": (conversations, 6, 3),
            "window_from_sums": (sums["cross_products"], sums["variance"], sums["pairs"])}


def _check_scan_sums(result, max_window):
    assert list(result) == ["cross_products", "variance", "pairs"]
    n_lags = max(max_window, 0) + 1
    _check_array(result["cross_products"], 3)
    n_codes = result["cross_products"].shape[1]
    assert result["cross_products"].shape == (n_lags, n_codes, n_codes)
    for key in ("variance", "pairs"):
        _check_array(result[key], 1)
        assert result[key].shape == (n_lags,)


KERNEL_CALLS = _kernel_base_calls()
KERNEL_PARAMETERS = {"window_scan_sums": ["conversations", "int", "int"],
                     "window_from_sums": ["cube", "vector", "vector"]}
KERNEL_CHECKS = {
    "window_scan_sums": lambda r, a: _check_scan_sums(r, a[1]),
    "window_from_sums": lambda r, a: _check_window_record(r, _shape(a[2])[0]),
}


@pytest.mark.parametrize("name", list(KERNEL_CALLS))
@given(data=st.data())
def test_hostile_kernel_arguments(name, data):
    base = KERNEL_CALLS[name]
    position = data.draw(st.integers(0, len(base) - 1), label="position")
    value, same = data.draw(hostile_values(name, KERNEL_PARAMETERS[name][position], base[position]), label="value")
    args = list(base)
    args[position] = value
    note(f"{name}(argument {position}={value!r})")
    result = checked_call(name, args, _kernels, KERNEL_CHECKS)
    if same and result is not None:
        assert _values_equal(result, checked_call(name, base, _kernels, KERNEL_CHECKS))


def _texts(texts):
    encoded = [t.encode() for t in texts]
    offsets = np.zeros(len(encoded) + 1, dtype=np.int64)
    np.cumsum([len(e) for e in encoded], out=offsets[1:])
    return offsets, b"".join(encoded)


def test_csv_rows_are_the_bytes_pyarrow_writes():
    pa = pytest.importorskip("pyarrow")
    pacsv = pytest.importorskip("pyarrow.csv")
    import io
    rng = np.random.default_rng(3)
    edges = [0.0, -0.0, 1.0, 100.0, 1e-4, 1.2e-5, 1e-6, -9.9999999e-7, 1e-7, 1.234e-7, 1e9, 9999999999.0, 1e10,
             1.234e10, 1e21, 123456789012345678.0, 0.1, 1 / 3, -2.5e-9, 5e-324, 2.2250738585072014e-308,
             1.7976931348623157e308, np.nan, -np.nan, np.inf, -np.inf, 2.0**53, 0.30000000000000004]
    doubles = np.concatenate([edges, rng.integers(0, 2**64, 20000, dtype=np.uint64).view(np.float64),
                              rng.standard_normal(20000) * 10.0 ** rng.integers(-12, 12, 20000)])
    n = len(doubles)
    integers = rng.integers(-2**63, 2**63 - 1, n, dtype=np.int64)
    integers[:3] = [0, -2**63, 2**63 - 1]
    names = [["plain", 'a "quoted" name', "comma, and\nnewline", "", "é😀", "\r"][i % 6] + str(i) for i in range(n)]
    table = pa.table({"name": pa.array(names), "i": pa.array(integers), "x": pa.array(doubles),
                      "y": pa.array(doubles[::-1].copy())})
    expected = io.BytesIO()
    pacsv.write_csv(table, expected, pacsv.WriteOptions(include_header=False))
    texts = [_texts(names)]
    rows = b"".join(_kernels.csv_rows(texts, [integers], [doubles, doubles[::-1].copy()], first, min(first + 999, n))
                    for first in range(0, n, 999))
    assert rows == expected.getvalue()


@pytest.mark.parametrize("texts, integers, doubles, first, last, message", [
    ([(np.array([0, 2, 9]), b"abc")], [], [], 0, 2, "offsets outside its bytes"),
    ([(np.array([0, 2, 1]), b"abc")], [], [], 0, 2, "offsets outside its bytes"),
    ([(np.array([-1, 2, 3]), b"abc")], [], [], 0, 2, "offsets outside its bytes"),
    ([(np.array([0, 2]), b"abc")], [], [], 0, 2, "offsets for fewer rows"),
    ([], [np.arange(2)], [], 0, 3, "integers\\[0\\] has fewer rows"),
    ([], [], [np.zeros(2)], 0, 3, "doubles\\[0\\] has fewer rows"),
    ([], [], [np.zeros(2)], 2, 1, "first must not be after last"),
])
def test_csv_rows_refuses_what_would_read_outside_its_columns(texts, integers, doubles, first, last, message):
    with pytest.raises(ValueError, match=message):
        _kernels.csv_rows(texts, integers, doubles, first, last)


@pytest.mark.parametrize("args", [
    ([], [np.arange(3.0)], [], 0, 1),            # doubles where integers go
    ([], [], [np.arange(3)], 0, 1),              # integers where doubles go
    ([(np.array([0, 1]), "a")], [], [], 0, 1),   # a str, not bytes
    ([], [], [np.zeros((2, 2))], 0, 1),
    ([], [], [np.zeros(4)[::2]], 0, 1),
    ([], [], [], -1, 0),
])
def test_csv_rows_takes_only_its_types(args):
    with pytest.raises(TypeError):
        _kernels.csv_rows(*args)


# --- lists changed while they are converted -------------------------------------

class Junk:
    """Neither an integer nor a sequence nor an array."""


class ClearingIndex:
    """An index whose __index__ empties the list it sits in and refills it with
    new objects: a reader of the list's old item array reads freed memory."""

    def __init__(self, value, owner=None):
        self.value = value
        self.owner = owner

    def __index__(self):
        if self.owner is not None:
            self.owner[:] = [Junk() for _ in range(64)]
        return self.value


def _with_clearing_item(values):
    owner = list(values)
    owner[0] = ClearingIndex(values[0], owner)
    return owner


KEY_LW = np.random.default_rng(3).random((4, 3))


@pytest.mark.parametrize("call", [
    lambda f, t: _derovid.node_weights_by_key(KEY_LW, f, t, 3),
    lambda f, t: _derovid.node_positions_by_key(KEY_LW, KEY_LW[:, :2], 2, f, t, 3)["nodes"],
    lambda f, t: _derovid.node_centroids_by_key(KEY_LW, KEY_LW, f, t),
    lambda f, t: _derovid.move_nodes_to_unit_circle_by_key(KEY_LW, KEY_LW, 0, 1, "equal", f, t)["centroids"],
], ids=["weights", "positions", "centroids", "move"])
def test_key_lists_changed_by_an_item_index(call):
    from_, to = [0, 0, 1], [1, 2, 2]
    expected = call(from_, to)
    np.testing.assert_array_equal(call(_with_clearing_item(from_), to), expected)
    np.testing.assert_array_equal(call(from_, _with_clearing_item(to)), expected)


def test_gmr_index_lists_changed_by_an_item_index():
    args = list(BASE_CALLS["generalized_means_rotation"][1])
    expected = _derovid.generalized_means_rotation(*args)
    for position in (3, 10):  # x1_cols, y1_cols
        changed = list(args)
        changed[position] = _with_clearing_item(args[position])
        assert _values_equal(_derovid.generalized_means_rotation(*changed), expected)
    changed = list(BASE_CALLS["generalized_means_rotation"][2])
    subset_expected = _derovid.generalized_means_rotation(*changed)
    changed[6] = _with_clearing_item(changed[6])
    assert _values_equal(_derovid.generalized_means_rotation(*changed), subset_expected)


class ClearingPair(list):
    """A pair whose __len__ empties the list of pairs it sits in."""

    def __init__(self, pair, owner):
        super().__init__(pair)
        self.owner = owner

    def __len__(self):
        self.owner.clear()
        return super().__len__()


class LyingList(list):
    def __len__(self):
        return 1000


def test_group_pairs_changed_during_conversion():
    points = np.random.default_rng(4).random((6, 3))
    expected = _derovid.means_rotation(points, [([0, 1, 2], [3, 4, 5])])
    pairs = [None, ([5], [4])]
    pairs[0] = ClearingPair(([0, 1, 2], [3, 4, 5]), pairs)
    assert _values_equal(_derovid.means_rotation(points, pairs), expected)

    group = [0, 1, 2]
    group[0] = ClearingIndex(0, group)
    with pytest.raises(RuntimeError, match="^bad cast$"):  # the group now holds Junk
        _derovid.means_rotation(points, [(group, [3, 4, 5])])


def test_list_arguments_are_read_to_their_actual_size():
    points = np.random.default_rng(4).random((6, 3))
    pairs = [([0, 1, 2], [3, 4, 5])]
    assert _values_equal(_derovid.means_rotation(points, LyingList(pairs)), _derovid.means_rotation(points, pairs))
    conversations = list(valid_calls()["ccd_window"][0])
    assert _values_equal(_derovid.ccd_window(LyingList(conversations)), _derovid.ccd_window(conversations))


class ClearingConversation:
    """An array by the DLPack protocol whose export empties its list."""

    def __init__(self, array, owner, refill):
        self.array = array
        self.owner = owner
        self.refill = refill

    def __dlpack__(self, *args, **kwargs):
        self.owner[:] = [Junk() for _ in range(64)] if self.refill else []
        return self.array.__dlpack__(*args, **kwargs)

    def __dlpack_device__(self):
        return self.array.__dlpack_device__()


def test_conversations_changed_during_conversion():
    conversation = np.random.default_rng(5).integers(0, 2, (30, 3)).astype(float)
    owner = [None, conversation]
    owner[0] = ClearingConversation(conversation, owner, refill=True)
    with pytest.raises(RuntimeError, match="^bad cast$"):  # the list now holds Junk
        _derovid.ccd_window(owner)
    owner[:] = [ClearingConversation(conversation, owner, refill=False), conversation]
    assert _values_equal(_derovid.ccd_window(owner), _derovid.ccd_window([conversation]))


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index failed")


class RaisingLength(list):
    def __len__(self):
        raise ZeroDivisionError("length failed")


class RaisingItem(list):
    def __getitem__(self, index):
        raise ZeroDivisionError("item failed")


@pytest.mark.parametrize("group_pairs, message", [
    ([([RaisingIndex()], [1])], "index failed"),
    ([RaisingLength([[0], [1]])], "length failed"),
    ([([0], RaisingLength([1]))], "length failed"),
    ([RaisingItem([[0], [1]])], "item failed"),
])
def test_python_errors_in_group_conversion_come_out_as_raised(group_pairs, message):
    with pytest.raises(ZeroDivisionError, match=message):
        _derovid.means_rotation(np.ones((3, 2)), group_pairs)


@pytest.mark.parametrize("group_pairs", [[([-1], [1])], [(["0"], [1])], [([0.0], [1])], [([2**64], [1])], [1]])
def test_group_items_that_are_not_indices_are_a_bad_cast(group_pairs):
    with pytest.raises(RuntimeError, match="^bad cast$"):
        _derovid.means_rotation(np.ones((3, 2)), group_pairs)


def test_failing_index_in_a_sequence_argument_is_a_type_error():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _derovid.node_weights_by_key(np.ones((2, 1)), [RaisingIndex()], [1], 3)


# --- sizes and counts past 32 bits -----------------------------------------------

TRIANGULAR_46341 = 46341 * 46340 // 2
SQUARE_65536 = 65536 * 65536


@pytest.mark.parametrize("codes, ordered, columns", [
    (np.zeros((0, 46341)), False, TRIANGULAR_46341),
    (np.zeros((0, 65536)), True, SQUARE_65536),
    (np.zeros((0, 65536)), False, 65536 * 65535 // 2),
])
def test_stanza_column_counts_past_32_bits(codes, ordered, columns):
    assert _derovid.accumulate_stanza(codes, ordered=ordered).shape == (0, columns)


def _with_lambda_count(n_lambda):
    args = list(BASE_CALLS["generalized_means_rotation"][1])  # runs the Lasso
    args[13] = n_lambda
    return args


class LongSequence(list):
    """A sequence that claims 2**40 items."""

    def __len__(self):
        return 2**40


@pytest.mark.parametrize("call", [
    lambda: _derovid.undirected_connection_key(46341),
    lambda: _derovid.undirected_connection_key(65536, True),
    lambda: _derovid.directed_connection_key(46341),
    lambda: _derovid.directed_connection_key(INT32_MAX),
    lambda: _derovid.node_positions(np.zeros((0, TRIANGULAR_46341)), np.zeros((0, 2)), 2),
    lambda: _derovid.directed_node_positions(np.zeros((0, SQUARE_65536)), np.zeros((0, 2)), 2),
    lambda: _derovid.node_weights_by_key(np.ones((1, 1)), [0], [1], INT32_MAX),
    lambda: _derovid.node_positions_by_key(np.ones((6, 1)), np.ones((6, 2)), 2, [0], [1], 46341),
    lambda: _derovid.node_positions_by_key(np.ones((0, 1)), np.ones((0, 2)), 1, [0], [1], INT32_MAX),
    lambda: _derovid.directed_node_positions_combine_pairs(np.ones((6, 4)), np.ones((6, 2)), INT32_MAX),
    lambda: _derovid.ccd_window(list(valid_calls()["ccd_window"][0]), INT32_MAX),
    lambda: _derovid.ccd_window([], INT32_MAX - 1),
    lambda: _derovid.generalized_means_rotation(*_with_lambda_count(INT32_MAX)),
    lambda: _derovid.means_rotation(np.ones((4, 2)), [(LongSequence(), [1])]),
], ids=["undirected-key", "diagonal-key", "directed-key", "directed-key-max", "node-positions",
        "directed-positions", "weights-by-key", "positions-by-key", "positions-by-key-no-rows", "paired-fit",
        "ccd-window", "ccd-window-empty", "lasso-path", "group-length"])
def test_sizes_beyond_physical_memory_are_memory_errors(call):
    with pytest.raises(MemoryError):
        call()


@pytest.mark.parametrize("columns, message", [
    (TRIANGULAR_46341 + 1, "node_weights: line_weights has 1073720971 columns, which is not choose(n_codes, 2) "
                           "for any n_codes"),
    (SQUARE_65536 + 1, "directed_node_weights: line_weights has 4294967297 columns, which is not n_codes² "
                       "for any n_codes"),
])
def test_column_counts_that_fit_no_layout_past_32_bits(columns, message):
    call = _derovid.node_positions if "choose" in message else _derovid.directed_node_positions
    with pytest.raises(ValueError, match=re.escape(message)):
        call(np.zeros((0, columns)), np.zeros((0, 2)), 2)


@pytest.mark.parametrize("columns", [2, 4, 5, 7, 8])
def test_column_counts_neither_triangular_nor_square(columns):
    lw = np.ones((3, columns))
    triangular = columns in (1, 3, 6, 10)
    square = columns in (1, 4, 9)
    for call, fits, message in [
        (lambda: _derovid.node_positions(lw, np.ones((3, 2)), 2), triangular,
         f"node_weights: line_weights has {columns} columns, which is not choose(n_codes, 2) for any n_codes"),
        (lambda: _derovid.directed_node_positions(lw, np.ones((3, 2)), 2), square,
         f"directed_node_weights: line_weights has {columns} columns, which is not n_codes² for any n_codes"),
    ]:
        if fits:
            call()
        else:
            with pytest.raises(ValueError, match=re.escape(message)):
                call()


def _stanza_brute_force(codes, window_back, window_forward):
    n, c = codes.shape
    out = np.zeros((n, c * (c - 1) // 2))
    for i in range(n):
        start = 0 if window_back == INT32_MAX else max(i + 1 - window_back, 0) if window_back else i
        end = min(i + window_forward, n - 1) + 1
        window, prior, forward = (codes[start:end].sum(0), codes[start:i].sum(0), codes[i + 1:end].sum(0))
        column = 0
        for b in range(1, c):
            for a in range(b):
                value = window[a] * window[b] - prior[a] * prior[b] - forward[a] * forward[b]
                out[i, column] = min(value, 1.0) if value > 0 else value
                column += 1
    return out


@pytest.mark.parametrize("window_back", [2147483646, INT32_MAX, 1])
@pytest.mark.parametrize("window_forward", [2147483646, INT32_MAX, 2147483645])
def test_windows_at_the_32_bit_edge(window_back, window_forward):
    codes = np.random.default_rng(6).integers(0, 2, (7, 4)).astype(float)
    np.testing.assert_array_equal(_derovid.accumulate_stanza(codes, window_back, window_forward),
                                  _stanza_brute_force(codes, window_back, window_forward))


def test_group_count_at_the_32_bit_edge():
    args = list(BASE_CALLS["generalized_means_rotation"][2])
    expected = _derovid.generalized_means_rotation(*args)
    args[5] = INT32_MAX
    assert _values_equal(_derovid.generalized_means_rotation(*args), expected)


def test_ccd_window_near_the_32_bit_edge_of_min_overlap():
    conversations = list(valid_calls()["ccd_window"][0])
    result = _derovid.ccd_window(conversations, 3, INT32_MAX)
    assert np.isnan(result["frob"]).all() and (result["total_weight"] == 0).all()
    with pytest.raises(IndexError, match=re.escape("Mat::rows(): indices out of bounds or incorrectly used")):
        _derovid.ccd_window(conversations, 40, -2**31)


# --- other dedicated cases --------------------------------------------------------

@pytest.mark.parametrize("units", [1, 3, 5, 7])
def test_odd_unit_counts_in_the_paired_fit(units):
    rng = np.random.default_rng(units)
    with pytest.raises(IndexError, match=re.escape("Mat::row(): index out of bounds")):
        _derovid.directed_node_positions_combine_pairs(rng.random((units, 4)), rng.random((units, 2)), 2)


@pytest.mark.parametrize("call, message", [
    (lambda: _derovid.node_positions(np.zeros((0, 0)), np.zeros((0, 0)), -1),
     "node_positions: num_dims must be >= 0"),
    (lambda: _derovid.directed_node_positions(np.zeros((0, 0)), np.zeros((0, 0)), -2**31),
     "directed_node_positions: num_dims must be >= 0"),
    (lambda: _derovid.directed_node_positions_combine_pairs(np.zeros((2, 0)), np.zeros((2, 0)), -1),
     "directed_node_positions_combine_pairs: num_dims must be >= 0"),
    (lambda: _derovid.node_positions_by_key(np.zeros((0, 0)), np.zeros((0, 0)), -1, [], [], 0),
     "node_positions_by_key: num_dims must be >= 0"),
])
def test_negative_num_dims_with_zero_codes(call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        call()


@pytest.mark.parametrize("mode", ["equal\0", "radial\0", "equal\0radial", "\0"])
def test_mode_with_an_embedded_nul_is_not_a_mode(mode):
    # The exception text ends at the NUL: it travels as a C string.
    expected = 'unit_circle_mode: mode must be "equal" or "radial", got "' + mode.split("\0")[0]
    lw, nodes = np.ones((2, 3)), np.ones((3, 2))
    with pytest.raises(ValueError) as raised:
        _derovid.move_nodes_to_unit_circle(lw, nodes, 0, 1, mode)
    assert str(raised.value) == expected
    with pytest.raises(ValueError) as raised:
        _derovid.move_nodes_to_unit_circle_by_key(lw, nodes, 0, 1, mode, [0, 0, 1], [1, 2, 2])
    assert str(raised.value) == expected


@pytest.mark.parametrize("make", [
    lambda a: np.broadcast_to(a[:1], a.shape),
    lambda a: LAYOUTS["unaligned"](a),
    lambda a: LAYOUTS["negative-stride"](a),
    lambda a: LAYOUTS["read-only"](a),
], ids=["broadcast", "unaligned", "negative-stride", "read-only"])
def test_unusual_strides_are_read_element_by_element(make):
    # The unaligned case was a misaligned load (undefined behaviour) before the
    # conversion read elements bytewise.
    data = np.random.default_rng(8).random((5, 3))
    array = make(data)
    expected = np.array(array, dtype=float, order="C")
    np.testing.assert_array_equal(_derovid.deflate(array, np.zeros(3)), expected)
    np.testing.assert_array_equal(_derovid.deflate(expected, make(np.zeros((1, 3)))[0]), expected)
    assert _values_equal(_derovid.kova_svd(array), _derovid.kova_svd(expected))


# --- requests that cannot be met, under a lowered address-space limit --------------

_LIMITED_CHILD = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import _derovid

    class Long(list):
        def __len__(self):
            return 10**9

    rng = np.random.default_rng(0)
    conversation = rng.integers(0, 2, (30, 3)).astype(float)
    model = np.column_stack([rng.random(20), rng.random(20)])
    cases = {
        "directed-stanza": lambda: _derovid.accumulate_stanza(np.ones((1, 30000)), ordered=True),
        "undirected-stanza": lambda: _derovid.accumulate_stanza(np.ones((2, 46341))),
        "undirected-key": lambda: _derovid.undirected_connection_key(20000),
        "weights-by-key": lambda: _derovid.node_weights_by_key(np.ones((8, 1)), [0], [1], 100_000_000),
        "positions-by-key": lambda: _derovid.node_positions_by_key(np.ones((4, 1)), np.ones((4, 2)), 2, [0], [1],
                                                                   30000),
        "paired-fit": lambda: _derovid.directed_node_positions_combine_pairs(np.ones((6, 4)), np.ones((6, 2)),
                                                                             400_000_000),
        "ccd-window": lambda: _derovid.ccd_window([conversation], 500_000_000),
        "group-length": lambda: _derovid.means_rotation(np.ones((4, 2)), [(Long([0]), [1])]),
        "lasso-path": lambda: _derovid.generalized_means_rotation(
            rng.random((20, 3)), model, model[:, 0].copy(), [0], False, 2, [], False, np.zeros((0, 0)),
            np.zeros(0), [], False, 2, 500_000_000, 5, 0.01),
        "svd": lambda: _derovid.kova_svd(np.ones((1, 40000))),
    }
    _derovid.kova_svd(rng.random((50, 5)))  # BLAS threads and buffers exist before the limit
    with open("/proc/self/statm") as statm:
        in_use = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (in_use + 2 * 2**30, resource.RLIM_INFINITY))
    for name in sys.argv[1:]:
        try:
            cases[name]()
            outcome = "result"
        except Exception as error:
            outcome = type(error).__name__
        print(name, outcome, flush=True)
""")

LIMITED_CASES = ["directed-stanza", "undirected-stanza", "undirected-key", "weights-by-key", "positions-by-key",
                 "paired-fit", "ccd-window", "group-length", "lasso-path", "svd"]


@pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer reserves more address space than any useful limit")
def test_requests_beyond_an_address_space_limit_fail_cleanly():
    child = subprocess.run([sys.executable, "-c", _LIMITED_CHILD, *LIMITED_CASES], capture_output=True, text=True,
                           timeout=300, env={**os.environ, "OPENBLAS_NUM_THREADS": os.environ.get(
                               "OPENBLAS_NUM_THREADS", "2")})
    assert child.returncode == 0, child.stderr[-2000:]
    outcomes = dict(line.split() for line in child.stdout.splitlines())
    assert outcomes == {name: "MemoryError" for name in LIMITED_CASES}


# --- leaks ---------------------------------------------------------------------------

def _leak_calls():
    rng = np.random.default_rng(9)
    lw6, lw16 = rng.random((300, 6)), rng.random((300, 16))
    points = rng.random((300, 2))
    nodes = rng.random((4, 2))
    key = ([0, 0, 1, 0, 1, 2], [1, 2, 2, 3, 3, 3])
    data = rng.random((300, 6))
    groups = [(list(range(0, 300, 2)), list(range(1, 300, 2)))]
    valid = {
        "kova_correlation": (data, data + rng.random((300, 6)), 0.9),
        "node_positions": (lw6, points, 2),
        "directed_node_positions": (lw16, points, 2, 2.0),
        "directed_node_positions_combine_pairs": (lw16, points, 2, 2.0),
        "move_nodes_to_unit_circle": (lw6, nodes, 0, 1, "equal", False, 2.0),
        "undirected_connection_key": (40, True),
        "directed_connection_key": (32,),
        "node_weights_by_key": (lw6, *key, 4, 2.0),
        "node_positions_by_key": (lw6, points, 2, *key, 4, 2.0),
        "node_centroids_by_key": (lw6, nodes, *key, 2.0),
        "move_nodes_to_unit_circle_by_key": (lw6, nodes, 0, 1, "radial", *key, 2.0),
        "kova_svd": (data,),
        "deflate": (data, np.full(6, 6 ** -0.5)),
        "orthogonal_svd": (data, rng.random((6, 2)), ["A", "B"]),
        "complete_rotation": (data, np.eye(6)[:, :1], ["A"]),
        "means_rotation": (data, groups),
        "generalized_means_rotation": (data, data[:, :1], rng.random(300), [0], False, 2, [], False,
                                       np.zeros((0, 0)), np.zeros(0), [], False, 2, 50, 5, 0.01),
        "ccd_window": ([rng.integers(0, 2, (200, 4)).astype(float)], 20, 10),
        "accumulate_stanza": (rng.integers(0, 2, (300, 6)).astype(float), 2, 1, True, False),
    }
    failing = {
        "node_positions": (lw6, np.full((300, 2), np.nan), 2),
        "directed_node_positions_combine_pairs": (lw16[:5], points[:5], 2, 2.0),
        "node_positions_by_key": (lw6, points, 2, *key, 3, 2.0),
        "means_rotation": (data, groups + [([0], ["x"])]),
        "ccd_window": ([np.ones((30, 3)), np.ones((30, 2))], 5, 3),
        "orthogonal_svd": (data, rng.random((6, 2)), ["A"]),
        "generalized_means_rotation": (data, data[:, :1], np.ones(300), [0], False, 2, [], False,
                                       np.zeros((0, 0)), np.zeros(0), [], False, 2, 50, 5, 0.01),
        "accumulate_stanza": (data, -1, 0, True, False),
    }
    return valid, failing


LEAK_VALID, LEAK_FAILING = _leak_calls()


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def _repeat(function, args, times):
    for _ in range(times):
        try:
            function(*args)
        except ALLOWED:
            pass


@pytest.mark.parametrize("name", NAMES)
def test_repeated_calls_leave_resident_memory_flat(name):
    function = getattr(_derovid, name)
    calls = [LEAK_VALID[name]] + ([LEAK_FAILING[name]] if name in LEAK_FAILING else [])
    for args in calls:
        _repeat(function, args, 200)
        held = [a for a in args if isinstance(a, (np.ndarray, list, tuple))]
        references = [sys.getrefcount(a) for a in held]
        # A leak grows in every round of 3000 calls; a one-off step (the heap
        # or the allocator's reuse cache settling, another thread) does not.
        growths = []
        for _ in range(3):
            before = _resident_bytes()
            _repeat(function, args, 3000)
            growths.append(_resident_bytes() - before)
            assert [sys.getrefcount(a) for a in held] == references
            if UNDER_ASAN or growths[-1] < 4 * 2**20:  # ASan's quarantine keeps freed memory resident
                break
        else:
            pytest.fail(f"resident memory grew in every round of 3000 calls: {growths} bytes")


@pytest.mark.parametrize("line_weights, points, num_dims, nodes_shape", [
    (np.ones((4, 0)), np.ones((4, 0)), 0, (0, 0)),
    (np.ones((4, 1)), np.ones((4, 0)), 0, (1, 0)),
    (np.ones((4, 0)), np.ones((4, 2)), 2, (0, 2)),
    (np.ones((0, 4)), np.ones((0, 2)), 2, (2, 2)),
])
def test_paired_fit_with_empty_rows_or_columns(line_weights, points, num_dims, nodes_shape):
    result = checked_call("directed_node_positions_combine_pairs", [line_weights, points, num_dims, 2.0])
    assert result["nodes"].shape == nodes_shape


def test_paired_fit_column_mismatch_is_still_reported():
    with pytest.raises(RuntimeError, match=re.escape("copy into submatrix: incompatible matrix dimensions: 1x0 and 1x2")):
        _derovid.directed_node_positions_combine_pairs(np.ones((4, 1)), np.ones((4, 2)), 0)


@pytest.mark.parametrize("call, shape", [
    (lambda: _derovid.directed_node_positions(np.ones((0, 4)), np.ones((0, 2)), 2), (2, 2)),
    (lambda: _derovid.directed_node_positions(np.ones((3, 0)), np.ones((3, 2)), 1), (0, 1)),
    (lambda: _derovid.node_positions(np.ones((0, 3)), np.ones((0, 2)), 2), (3, 2)),
    (lambda: _derovid.node_positions_by_key(np.ones((0, 1)), np.ones((0, 1)), 1, [0], [1], 2), (2, 1)),
])
def test_fits_without_units_or_codes(call, shape):
    # Column views of these empty matrices were undefined behaviour.
    assert call()["nodes"].shape == shape


@pytest.mark.parametrize("points, error, message", [
    (np.ones((0, 1)), IndexError, "Mat::col(): index out of bounds"),
    (np.ones((2, 2)), RuntimeError, "matrix multiplication: incompatible matrix dimensions: 2x0 and 2x1"),
])
def test_fits_without_units_still_check_the_points(points, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _derovid.directed_node_positions(np.ones((0, 4)), points, 2)


@pytest.mark.parametrize("n_lambda, error, message", [
    (0, IndexError, "Mat::operator(): index out of bounds"),
    (-1, RuntimeError, "arma::memory::acquire(): requested size is too large"),
    (-2**31, RuntimeError, "arma::memory::acquire(): requested size is too large"),
])
def test_lambda_counts_below_one_keep_their_errors(n_lambda, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _derovid.generalized_means_rotation(*_with_lambda_count(n_lambda))


def test_means_rotation_of_points_without_dimensions():
    # Storing the (empty) axis was a column view of a matrix without rows.
    with pytest.raises(IndexError, match=re.escape("Mat::cols(): indices out of bounds or incorrectly used")):
        _derovid.means_rotation(np.ones((4, 0)), [([0, 1], [2, 3])])


def test_conversations_without_codes():
    # Transposing lines without codes addressed an absent element.
    result = _derovid.ccd_window([np.ones((12, 0))], 4, 2)
    assert np.isnan(result["frob"]).all() and (result["window_size"], result["peak_lag"]) == (1, 0)
    for conversations in ([np.ones((12, 0)), np.ones((30, 3))], [np.ones((30, 3)), np.ones((12, 0))]):
        with pytest.raises(RuntimeError, match=re.escape("addition: incompatible matrix dimensions: 3x3 and 0x0")):
            _derovid.ccd_window(conversations, 4, 2)


@pytest.mark.parametrize("threads", [1, 2, 3])
def test_in_order_keeps_the_order_and_stops_with_its_caller(threads):
    import random
    import threading
    import time
    from derovid.output.folder import in_order
    started, lock = [], threading.Lock()

    def work(item):
        with lock:
            started.append(item)
        time.sleep(random.Random(item).random() / 500)  # finished out of order
        if item == 25:
            raise ValueError("item 25")
        return item * 2

    assert list(in_order(work, list(range(20)), threads)) == [2 * i for i in range(20)]
    started.clear()
    taken = []
    with pytest.raises(ValueError, match="item 25"):
        for value in in_order(work, list(range(40)), threads):
            taken.append(value)
    assert taken == [2 * i for i in range(25)]
    # Items far beyond the failure are never started.
    assert max(started) < 25 + 2 * threads + 1


def test_unit_table_formatted_on_threads_is_the_one_formatted_in_one_piece(monkeypatch, tmp_path):
    import derovid
    from derovid.output import folder
    model = derovid.fit(derovid.sample_lines())
    monkeypatch.setattr(folder, "UNIT_TABLE_ROWS", 10**9)
    folder.write_unit_table(model, tmp_path / "whole.csv")
    monkeypatch.setattr(folder, "UNIT_TABLE_ROWS", 7)
    monkeypatch.setattr(folder, "formatting_threads", lambda: 3)
    folder.write_unit_table(model, tmp_path / "pieces.csv")
    whole = (tmp_path / "whole.csv").read_bytes()
    assert len(model.unit_names) > 7 * 10
    assert (tmp_path / "pieces.csv").read_bytes() == whole
    assert whole.count(b"\n") == len(model.unit_names) + 1


@pytest.mark.parametrize("weights, unit, n_units, error", [
    (np.zeros((3, 2)), np.array([0, 1]), 2, ValueError),              # rows differ
    (np.zeros((2, 2)), np.array([0, 2]), 2, ValueError),              # a unit beyond the sums
    (np.zeros((2, 2)), np.array([0, -1]), 2, ValueError),
    (np.zeros((2, 2), dtype=np.float32), np.array([0, 1]), 2, TypeError),
    (np.zeros((2, 2)), np.array([0, 1], dtype=np.int32), 2, TypeError),
    (np.zeros((2, 2), order="F"), np.array([0, 1]), 2, TypeError),
    (np.zeros((2, 3)), np.array([0, 1]), 2**62, MemoryError),
])
def test_sums_by_unit_refuses_what_it_cannot_add(weights, unit, n_units, error):
    with pytest.raises(error):
        _kernels.sums_by_unit(weights, unit, n_units)
