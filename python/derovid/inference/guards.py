"""Guard rails: what in the data a model would otherwise suffer from in
silence, found before or while fitting and said as notes."""
from __future__ import annotations

import numpy as np

import _derovid


def similar_group_names(group_names: list[str]) -> str | None:
    """The note for group names that differ only in case or surrounding
    spaces (a team entered as 'Scripted' among 'scripted')."""
    alike: dict[str, list[str]] = {}
    for name in group_names:
        alike.setdefault(name.strip().casefold(), []).append(name)
    similar = [names for names in alike.values() if len(names) > 1]
    if not similar:
        return None
    listed = "; ".join(" and ".join(repr(n) for n in names) for names in similar)
    return (f"group names that differ only in case or surrounding spaces are different groups: {listed} "
            "(correct the data if they are one group)")


def suspect_codes(code_names: list[str], lines_present: np.ndarray, non_binary: np.ndarray, n_lines: int,
                  weighted: bool) -> list[str]:
    """Notes for code columns that are likely not codes: one present on
    every line (it adds the same to every window), or, in binary counting,
    one holding values other than 0 and 1 (an identifier or a line number
    taken by codes 'all')."""
    notes = []
    everywhere = [name for name, count in zip(code_names, lines_present.tolist()) if count == n_lines]
    if everywhere:
        notes.append(f"code{'s' if len(everywhere) > 1 else ''} present on every line: "
                     f"{', '.join(everywhere)} (a column that is not a code?)")
    counted = [name for name, other in zip(code_names, non_binary.tolist()) if other]
    if counted and not weighted:
        notes.append(f"code{'s' if len(counted) > 1 else ''} holding values other than 0 and 1: "
                     f"{', '.join(counted)}; binary counting records only whether a code is present on a "
                     "line (an identifier or line number taken as a code?)")
    return notes


def unordered_lines(conversations: list[str]) -> str | None:
    """The note for conversations whose lines the order column reordered."""
    if not conversations:
        return None
    shown = ", ".join(conversations[:5]) + (f" and {len(conversations) - 5} more" if len(conversations) > 5 else "")
    return (f"{len(conversations)} conversation{'s' if len(conversations) > 1 else ''} had lines out of the "
            f"order column's order and were sorted by it: {shown}")


def empty_units(names: list[str]) -> str:
    """The note for units without any co-occurrence, left out of the model."""
    return (f"{len(names)} unit{'s' if len(names) > 1 else ''} with no co-occurrence of codes at all "
            "(a vector of zeros, which cannot be scaled to length 1) left out of the space and the "
            "statistics; the record names them")


def rank_deficient_nodes(line_weights: np.ndarray, connections: tuple[np.ndarray, np.ndarray], n_codes: int,
                         self_weight: float) -> str | None:
    """The note for a node fit whose normal equations are singular (fewer
    independent node-weight profiles than codes: too few units, or a code
    in no connection); the nodes are then a least-squares solution of
    many."""
    from_, to = connections
    weights = _derovid.node_weights_by_key(np.ascontiguousarray(line_weights, dtype=float),
                                           list(map(int, from_)), list(map(int, to)), n_codes, self_weight)
    rank = np.linalg.matrix_rank(weights)
    if rank >= n_codes:
        return None
    return (f"the node positions are not determined by the data: the units' node weights span {rank} of "
            f"the {n_codes} codes' dimensions (too few units, or a code in no connection), so the nodes "
            "are one least-squares solution of many")
