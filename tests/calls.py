"""Valid calls of the module functions, shared by the surface and reliability tests."""
import numpy as np


def valid_calls():
    """A small valid call of every module function, as positional arguments."""
    rng = np.random.default_rng(7)
    lw3 = rng.random((6, 3))
    key3 = ([0, 0, 1], [1, 2, 2])
    return {
        "kova_correlation": (rng.random((5, 2)), rng.random((5, 2)), 0.95),
        "node_positions": (lw3, rng.random((6, 2)), 2),
        "directed_node_positions": (rng.random((6, 4)), rng.random((6, 2)), 2, 2.0),
        "directed_node_positions_combine_pairs": (rng.random((6, 4)), rng.random((6, 2)), 2, 2.0),
        "move_nodes_to_unit_circle": (lw3, rng.random((3, 2)), 0, 1, "equal", False, 2.0),
        "undirected_connection_key": (3, False),
        "directed_connection_key": (3,),
        "node_weights_by_key": (lw3, *key3, 3, 2.0),
        "node_positions_by_key": (lw3, rng.random((6, 2)), 2, *key3, 3, 2.0),
        "node_centroids_by_key": (lw3, rng.random((3, 2)), *key3, 2.0),
        "move_nodes_to_unit_circle_by_key": (lw3, rng.random((3, 2)), 0, 1, "radial", *key3, 2.0),
        "kova_svd": (rng.random((5, 3)),),
        "deflate": (rng.random((5, 3)), np.array([0.6, 0.8, 0.0])),
        "orthogonal_svd": (rng.random((5, 3)), rng.random((3, 1)), ["A"]),
        "complete_rotation": (rng.random((5, 3)), np.array([[0.6], [0.8], [0.0]]), ["A"]),
        "means_rotation": (rng.random((6, 3)), [([0, 1, 2], [3, 4, 5])]),
        "generalized_means_rotation": (rng.random((20, 3)), rng.random((20, 1)), rng.random(20), [0], False, 2,
                                       [], False, np.zeros((0, 0)), np.zeros(0), [], False, 2, 50, 5, 0.01),
        "ccd_window": ([rng.integers(0, 2, (30, 3)).astype(float)], 20, 10),
        "accumulate_stanza": (rng.integers(0, 2, (8, 4)).astype(float), 1, 0, True, False),
    }
