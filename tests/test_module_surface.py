"""The module's public surface: names, order, signatures, defaults, docstrings,
and how arguments are accepted."""
import re

import numpy as np
import pytest

import _derovid
from calls import valid_calls

M2 = "{ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']}"
M1 = "{ndarray[dtype=float64, shape=(*), order='C', device='cpu']}"
SEQ_INT = "{@collections.abc.Sequence@list@[int]}"
SEQ_STR = "{@collections.abc.Sequence@list@[str]}"
RET2 = "numpy.ndarray[dtype=float64, shape=(*, *)]"

# name -> (parameter names, descriptor, defaults of the trailing parameters)
TABLE = {
    "kova_correlation": (["points", "centroids", "conf_level"],
                         f"({M2}, {M2}, {{float}}) -> {RET2}", (0.95,)),
    "node_positions": (["adj_mats", "t", "num_dims"], f"({M2}, {M2}, {{int}}) -> dict", None),
    "directed_node_positions": (["line_weights", "points", "num_dims", "self_weight"],
                                f"({M2}, {M2}, {{int}}, {{float}}) -> dict", (2.0,)),
    "directed_node_positions_combine_pairs": (["line_weights", "points", "num_dims", "self_weight"],
                                              f"({M2}, {M2}, {{int}}, {{float}}) -> dict", (2.0,)),
    "move_nodes_to_unit_circle": (
        ["line_weights", "nodes", "dim_x", "dim_y", "mode", "directed", "self_weight"],
        f"({M2}, {M2}, {{int}}, {{int}}, {{str}}, {{bool}}, {{float}}) -> dict",
        (0, 1, "equal", False, 2.0)),
    "undirected_connection_key": (["n_codes", "diagonal"], "({int}, {bool}) -> tuple", (False,)),
    "directed_connection_key": (["n_codes"], "({int}) -> tuple", None),
    "node_weights_by_key": (["line_weights", "from_", "to", "n_codes", "self_weight"],
                            f"({M2}, {SEQ_INT}, {SEQ_INT}, {{int}}, {{float}}) -> {RET2}", (2.0,)),
    "node_positions_by_key": (
        ["line_weights", "points", "num_dims", "from_", "to", "n_codes", "self_weight"],
        f"({M2}, {M2}, {{int}}, {SEQ_INT}, {SEQ_INT}, {{int}}, {{float}}) -> dict", (2.0,)),
    "node_centroids_by_key": (["line_weights", "nodes", "from_", "to", "self_weight"],
                              f"({M2}, {M2}, {SEQ_INT}, {SEQ_INT}, {{float}}) -> {RET2}", (2.0,)),
    "move_nodes_to_unit_circle_by_key": (
        ["line_weights", "nodes", "dim_x", "dim_y", "mode", "from_", "to", "self_weight"],
        f"({M2}, {M2}, {{int}}, {{int}}, {{str}}, {SEQ_INT}, {SEQ_INT}, {{float}}) -> dict", (2.0,)),
    "kova_svd": (["points"], f"({M2}) -> dict", None),
    "deflate": (["data", "axis"], f"({M2}, {M1}) -> {RET2}", None),
    "orthogonal_svd": (["data", "weights", "named_labels"], f"({M2}, {M2}, {SEQ_STR}) -> dict", None),
    "complete_rotation": (["data", "named_axes", "named_labels"], f"({M2}, {M2}, {SEQ_STR}) -> dict", None),
    "means_rotation": (["points", "group_pairs"], f"({M2}, {{list}}) -> dict", None),
    "generalized_means_rotation": (
        ["V", "x_model", "x_target", "x1_cols", "x_categorical", "x_n_groups", "x_subset", "has_y",
         "y_model", "y_target", "y1_cols", "y_categorical", "y_n_groups", "n_lambda", "k_folds", "lasso_eps"],
        f"({M2}, {M2}, {M1}, {SEQ_INT}, {{bool}}, {{int}}, {SEQ_INT}, {{bool}}, {M2}, {M1}, {SEQ_INT}, "
        f"{{bool}}, {{int}}, {{int}}, {{int}}, {{float}}) -> dict",
        (50, 5, 0.01)),
    "ccd_window": (["conversations", "max_window", "min_overlap"], "({list}, {int}, {int}) -> dict", (20, 10)),
    "accumulate_stanza": (["codes", "window_back", "window_forward", "binary", "ordered"],
                          f"({M2}, {{int}}, {{int}}, {{bool}}, {{bool}}) -> {RET2}", (1, 0, True, False)),
}
ORDER = list(TABLE)

EXACT_DOCSTRINGS = {
    "kova_correlation": "Pearson correlation + CI between unit points and centroids.\n"
                        "Returns (n_dims × 3) array: columns are [r, ci_lower, ci_upper].",
    "node_positions": "Multiobjective least-squares node positions for undirected KOVA.",
    "directed_node_positions": "Least-squares node positions for directed (ordered) KOVA.\n\n"
                               "self_weight: weight of a self-connection (ground i -> response i) in its\n"
                               "code's node weight -- 2 (default) = the node's row + column sum; 1 = once.",
    "directed_node_positions_combine_pairs":
        "Directed node positions with paired ground+response rows combined before solving.",
    "move_nodes_to_unit_circle": "\n\n".join([
        "Post-fit move of the nodes onto a circle in the plane of two dimensions,\n"
        "with the centroids recomputed for the moved nodes.",
        "The circle's radius is the longest node's length in that plane. mode\n"
        "'equal' spaces the nodes 2*pi/n apart, keeping their order around the\n"
        "origin, the longest node fixed; 'radial' moves each node out along its\n"
        "own ray. Nodes of length zero in the plane, and the other dimensions,\n"
        "are unchanged. Centroids are the fit's node weights (from the line\n"
        "weights, as node_positions / directed_node_positions weight them) times\n"
        "the moved nodes.",
        "Parameters\n----------\n"
        "line_weights : ndarray (n_units × n_connections) — the model's line weights;\n"
        "               choose(n_codes, 2) columns, or n_codes² when directed\n"
        "nodes        : ndarray (n_codes × n_dims) — the model's node positions\n"
        "dim_x, dim_y : 0-based columns of nodes spanning the plane\n"
        "mode         : 'equal' (default) or 'radial'\n"
        "directed     : ordered (directed) networks",
        "Returns MovedNodes (nodes, centroids).",
    ]),
    "undirected_connection_key": "(from, to) code indices of the undirected columns: A & B, A & C, B & C, ...;\n"
                                 "with diagonal A & A, A & B, B & B, ...",
    "directed_connection_key": "(from, to) of the ordered columns: column j*n+i is ground i -> response j.",
    "node_weights_by_key": "Layout-agnostic node weights: each column counts toward each code it connects\n"
                           "(from_[k], to[k]); a self-connection (from_ == to) self_weight times; rows L1-normalised.",
    "node_positions_by_key": "Layout-agnostic least-squares node positions with node_weights_by_key: matches\n"
                             "node_positions (undirected key) and directed_node_positions (ordered key).",
    "node_centroids_by_key": "node_weights_by_key(...) @ nodes.",
    "move_nodes_to_unit_circle_by_key": "move_nodes_to_unit_circle with centroids from node_centroids_by_key.",
    "deflate": "Project `data` onto the hyperplane orthogonal to a unit-norm axis:\n"
               "  data - (data @ axis) @ axis.T\n\n"
               "Caller is responsible for normalizing `axis`.\n\n"
               "Returns a matrix of the same shape as `data`.",
    "orthogonal_svd": "\n\n".join([
        "Orthonormalize named axes via QR, fill the rest from SVD.",
        "The named\naxes in the OUTPUT are the orthonormalized Q columns, not the\n"
        "original `weights` columns — use complete_rotation() to keep the\nnamed axes verbatim.",
        "Parameters\n----------\n"
        "data         : ndarray (n_units × n_dims)\n"
        "weights      : ndarray (n_dims × k)   — columns are the named axes\n"
        "named_labels : list[str] of length k  — labels for the named axes",
        "Returns RotationResult with column_names = named_labels + ['SVD{k+1}'..'SVDp'].",
    ]),
    "accumulate_stanza": "Stanza-window accumulation.\n"
                         "ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).\n"
                         "ordered=True: directed — focal row as response, prior window rows as ground,\n"
                         "returns (n_rows × n_codes²). window_forward is ignored when ordered=True.",
}

# Docstrings given as required passages rather than whole texts.
DOCSTRING_PASSAGES = {
    "kova_svd": ["Caller is responsible for centering upstream.", "Parameters\n----------\n",
                 "points : ndarray (n_units × n_dims)",
                 "Returns RotationResult with column_names = ['SVD1', ..., 'SVDp'].",
                 "A deterministic sign rule may be added later."],
    "complete_rotation": [
        "Keep named axes verbatim, fill remaining axes from an SVD of the\n"
        "data deflated by all named axes in parallel:\n  defA = data - data @ named_axes @ named_axes.T",
        "For mutually orthogonal axes this equals sequential deflation.",
        "On rank-deficient data (e.g. an all-zero connection column) the\n"
        "trailing axes that come from the deflated data's null space are\n"
        "orthogonalised against the named axes, so the rotation is orthonormal\nwhenever the named axes are.",
        "Caller is responsible for ensuring each column of `named_axes` is\n"
        "unit-norm. Orthonormality between columns is NOT assumed.",
        "Conventional labels for generalized rotation are 'GMR1', 'GMR2',\nthen 'SVD{k+1}'..'SVDp'."],
    "means_rotation": [
        "For each group pair, computes a normalized mean-difference axis on\n"
        "the progressively-deflated data and finishes with orthogonal_svd.",
        "Parameters\n----------\npoints      : ndarray (n_units × n_dims)\n"
        "group_pairs : list of length k; each element is (a, b) where a and\n"
        "              b are 0-based integer index sequences into `points`.",
        "Returns RotationResult with column_names = ['MR1', ..., 'MRk',\n'SVD{k+1}', ..., 'SVDp']."],
    "generalized_means_rotation": [
        "Generalized Means Rotation (GMR) with Lasso-based covariate adjustment.",
        "Parameters\n----------\nV            : ndarray (n_units × n_dims)   KOVA point matrix\n"
        "x_model      : ndarray (n_units × p)        model matrix for x axis\n"
        "x_target     : ndarray (n_units,)            target variable\n"
        "x1_cols      : list[int]  0-based target column indices in x_model\n"
        "x_categorical: bool\n"
        "x_n_groups   : int   number of groups (only used when x_categorical=True)\n"
        "x_subset     : list[int]  0-based row indices; [] = use all rows\n"
        "has_y        : bool  True → compute second GMR axis; False → SVD fallback\n"
        "y_model      : ndarray (n_units × p)  (ignored when has_y=False)\n"
        "y_target     : ndarray (n_units,)     (ignored when has_y=False)\n"
        "y1_cols      : list[int]              (ignored when has_y=False)\n"
        "y_categorical: bool                   (ignored when has_y=False)\n"
        "y_n_groups   : int                    (ignored when has_y=False)\n"
        "n_lambda     : int    lambda path length (default 50)\n"
        "k_folds      : int    CV folds for lambda selection (default 5)\n"
        "lasso_eps    : float  lambda_min = lasso_eps * lambda_max (default 0.01)",
        "Returns RotationResult with column_names = ['GMR1', 'GMR2'|'SVD2',\n'SVD3', ..., 'SVDp']."],
}

PRESENT = [name for name in ORDER if hasattr(_derovid, name)]


def rendered_signature(name):
    """The descriptor with each slot filled as the binding library renders it."""
    params, descriptor, defaults = TABLE[name]
    n_defaults = len(defaults or ())
    slots = iter(params)
    default_index = iter(range(n_defaults))

    def fill(match):
        param = next(slots)
        text = f"{param}: {match.group(1)}"
        if params.index(param) >= len(params) - n_defaults:
            text += f" = \\{next(default_index)}"
        return text

    body = re.sub(r"\{([^{}]*)\}", fill, descriptor)
    body = re.sub(r"@([^@]*)@[^@]*@", r"\1", body)
    return f"def {name}{body}"


def test_module_docstring():
    assert _derovid.__doc__ == "_derovid — nanobind bindings for derovid (KOVA rotations, node positions, CCD)"


def test_functions_registered_in_order():
    module_functions = [name for name in vars(_derovid) if callable(getattr(_derovid, name))
                        and not name.startswith("_")]
    assert module_functions == ORDER
    assert not [name for name in vars(_derovid) if not name.startswith("__") and name not in TABLE]


@pytest.mark.parametrize("name", PRESENT)
def test_signature_defaults_and_docstring(name):
    (signature, doc, defaults), = getattr(_derovid, name).__nb_signature__
    assert signature == rendered_signature(name)
    assert defaults == TABLE[name][2]
    if defaults:
        for value, expected in zip(defaults, TABLE[name][2]):
            assert type(value) is type(expected)
    if name in EXACT_DOCSTRINGS:
        assert doc == EXACT_DOCSTRINGS[name]
    elif name in DOCSTRING_PASSAGES:
        positions = [doc.index(passage) for passage in DOCSTRING_PASSAGES[name]]
        assert positions == sorted(positions)
    else:
        assert name == "ccd_window" and doc is None


@pytest.mark.parametrize("name", PRESENT)
def test_every_parameter_accepts_a_valid_value_and_rejects_none(name):
    function = getattr(_derovid, name)
    params = TABLE[name][0]
    arguments = dict(zip(params, valid_calls()[name]))
    function(**arguments)
    for param in params:
        with pytest.raises(TypeError):
            function(**{**arguments, param: None})


class TestArgumentAcceptance:
    def test_int_parameter(self):
        expected = _derovid.directed_connection_key(3)
        np.testing.assert_array_equal(_derovid.directed_connection_key(np.int64(3))[0], expected[0])
        np.testing.assert_array_equal(_derovid.directed_connection_key(True)[0], [0])
        for value in [3.0, 2147483648, -2147483649, "3", np.float64(3.0)]:
            with pytest.raises(TypeError):
                _derovid.directed_connection_key(value)

    def test_bool_parameter_is_strict(self):
        for value in [1, 0, np.bool_(True), "True"]:
            with pytest.raises(TypeError):
                _derovid.undirected_connection_key(3, value)

    def test_keyword_and_positional_calls_agree(self):
        by_position = _derovid.undirected_connection_key(4)
        by_keyword = _derovid.undirected_connection_key(n_codes=4, diagonal=False)
        for a, b in zip(by_position, by_keyword):
            np.testing.assert_array_equal(a, b)

    @pytest.mark.parametrize("call", [
        lambda f: f(),
        lambda f: f(3, n_codes=3),
        lambda f: f(3, 4),
        lambda f: f(n_codes=3, from_=2),
    ])
    def test_bad_matches_fail_with_type_error(self, call):
        with pytest.raises(TypeError):
            call(_derovid.directed_connection_key)

    @pytest.mark.parametrize("make", [
        lambda a: np.asfortranarray(a),
        lambda a: a.astype(np.int64),
        lambda a: a.astype(np.float32),
        lambda a: a[:, ::-1][:, ::-1],
        lambda a: np.repeat(a, 2, axis=1)[:, ::2],
        lambda a: _read_only(a.copy()),
    ], ids=["fortran", "int64", "float32", "negative-stride", "strided", "read-only"])
    def test_array_layouts_and_dtypes_give_the_same_result(self, make):
        codes = np.array([[1, 0, 1], [0, 1, 1], [1, 1, 0], [0, 0, 1]], dtype=float)
        expected = _derovid.accumulate_stanza(codes, 2)
        np.testing.assert_array_equal(_derovid.accumulate_stanza(make(codes), 2), expected)

    def test_nested_list_is_not_an_array(self):
        with pytest.raises(TypeError):
            _derovid.accumulate_stanza([[1.0, 0.0], [0.0, 1.0]])

    def test_element_positions_are_kept(self):
        data = np.arange(12.0).reshape(3, 4)
        np.testing.assert_array_equal(_derovid.deflate(data, np.zeros(4)), data)
        empty = _derovid.deflate(np.zeros((0, 5)), np.ones(5))
        assert empty.shape == (0, 5)

    def test_results_own_fresh_memory(self):
        data = np.arange(6.0).reshape(2, 3)
        axis = np.zeros(3)
        result = _derovid.deflate(data, axis)
        assert result.flags.c_contiguous and result.dtype == np.float64
        assert not np.shares_memory(result, data)
        result[0, 0] = 99.0
        assert data[0, 0] == 0.0
        again = _derovid.deflate(data, axis)
        assert again[0, 0] == 0.0


def _read_only(array):
    array.setflags(write=False)
    return array
