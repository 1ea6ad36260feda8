"""The model's results as a JSON-ready record of its inputs, options and
results."""
from __future__ import annotations

from dataclasses import asdict
from typing import Any

import numpy as np

from ..base.version import __version__
from ..space import orthonormality_error
from .summary import summarise
from ..inference import PairResult, StudyResults


def record(model: StudyResults) -> dict[str, Any]:
    facts = summarise(model).facts
    names = model.axis_names
    plotted = names[:model.fit.shape[0]]
    effect = None
    if model.effect_size is not None:
        effect = {"statistic": "cohens_d", "axis": names[0], "groups": list(model.group_names),
                  "value": model.effect_size, "descriptive": True,
                  "axis_built_from_groups": model.axis_from_groups}
    bootstrap = model.fit_bootstrap
    fit_interval = None if bootstrap is None else {
        "method": facts["fit_interval"], "level": bootstrap.level,
        "replicates": bootstrap.replicates, "seed": model.options["seed"], "failed": bootstrap.failed}
    permutation = None
    if model.permutation is not None:
        permutation = {**asdict(model.permutation), "statistic_name": "abs_difference_of_group_means",
                       "groups": list(model.group_names), "axis_refitted": model.axis_from_groups}
    result = {
        "derovid_version": __version__,
        "inputs": model.inputs,
        "options": model.options,
        "lines": model.n_lines,
        "conversations": model.n_conversations,
        "units": len(model.unit_names),
        "window": model.window,
        "accumulation": {**model.space.stanza.record(), "self_weight": model.space.self_weight,
                         "connections": [connection_name(model.code_names, a, b, model.space.ordered)
                                         for a, b in zip(*model.connections)]},
        "rotation": {"name": model.rotation, "axes": names,
                     "orthonormalised": model.axes_orthonormalised,
                     "module_orthonormality_error": orthonormality_error(model.module_axes),
                     "variance_shares": model.variance_shares.tolist()},
        "nodes": {code: dict(zip(names, row)) for code, row in zip(model.code_names, model.nodes.tolist())},
        "units_nested_in_conversations": model.units_nested_in_conversations,
        "conversations_nested_in_groups": model.conversations_nested_in_groups,
        "group_interval": model.group_interval,
        "assignment": model.assignment,
        "units_left_out": list(model.units_left_out),
        "orientation": orientation(model),
        "groups": [{**s.to_dict(), "axes": plotted} for s in model.group_statistics],
        "effect_size": effect,
        "fit": [{"axis": axis, "r": r, "lower": low, "upper": high}
                for axis, (r, low, high) in zip(plotted, model.fit.tolist())],
        "fit_interval": fit_interval,
        "separation_by_construction": facts["by_construction"],
        "permutation_test": permutation,
        "pairs": [pair_record(pair, len(model.pairs)) for pair in model.pairs],
        "notes": list(model.notes),
    }
    return _finite_or_none(result)


def orientation(model: StudyResults) -> str | None:
    """Which side of each axis built from groups the groups lie on."""
    if model.rotation == "svd":
        return None
    if model.pairs:
        return "; ".join(f"{pair.groups[0]} on the positive side of {pair.axis}, {pair.groups[1]} on the negative"
                         for pair in model.pairs)
    first, second = model.group_names
    return f"{first} on the positive side of {model.axis_names[0]}, {second} on the negative"


def connection_name(code_names: list[str], a: int, b: int, ordered: bool) -> str:
    """A connection column's name: ground → response when ordered."""
    return f"{code_names[a]} → {code_names[b]}" if ordered else f"{code_names[a]} & {code_names[b]}"


def pair_record(pair: PairResult, n_pairs: int) -> dict[str, Any]:
    test = pair.permutation
    return {"groups": list(pair.groups), "axis": pair.axis, "means": list(pair.means),
            "half_widths": list(pair.half_widths), "cohens_d": pair.cohens_d, "descriptive": True,
            "permutation_test": None if test is None else {
                **asdict(test), "statistic_name": "distance_between_group_mean_points",
                "pvalue_holm_adjusted": pair.adjusted_pvalue, "pairs_adjusted_for": n_pairs}}


def _finite_or_none(value: Any) -> Any:
    """JSON has no NaN: non-finite numbers become null."""
    if isinstance(value, dict):
        return {k: _finite_or_none(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_finite_or_none(v) for v in value]
    if isinstance(value, (float, np.floating)):
        return float(value) if np.isfinite(value) else None
    if isinstance(value, np.integer):
        return int(value)
    return value
