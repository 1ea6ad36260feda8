"""The model's results as text: the summary, and the sentences the record
and the picture share with it."""
from __future__ import annotations

from ..inference import StudyResults

_RELABELLED = {"conversation": "whole conversations", "unit": "single units"}


def by_construction(model: StudyResults) -> str | None:
    """Why the groups' separation on the first axis is no finding, or None
    when the axis was not chosen from the groups."""
    if not model.axis_from_groups:
        return None
    return f"{model.column_names[0]} is built to separate the groups"


def fit_interval_method(model: StudyResults) -> str | None:
    bootstrap = model.fit_bootstrap
    if bootstrap is None:
        return None
    within = " within groups" if model.conversations_nested_in_groups else ""
    failed = f", {bootstrap.failed} without a model left out" if bootstrap.failed else ""
    scale = " on Fisher's z" if bootstrap.method == "basic" else ""
    return (f"{bootstrap.level:.0%} {bootstrap.method} bootstrap interval{scale}, {bootstrap.replicates} resamples "
            f"of conversations{within} with the model refitted, seed {model.options['seed']}{failed}")


def permutation_line(model: StudyResults) -> str | None:
    test = model.permutation
    if test is None:
        if model.axis_from_groups and len(model.group_names) == 2:
            return (f"no test of the group difference: {by_construction(model)}, so its separation "
                    f"is there by construction (--permutations B tests it)")
        return None
    refitted = f"; {test.axis} refitted for each" if model.axis_from_groups else ""
    return (f"permutation test of the difference of the group means on {test.axis}: "
            f"p = {test.pvalue:.4g} ({test.permutations} relabellings of {_RELABELLED[test.level]}, "
            f"seed {test.seed}{refitted})")


def summary(model: StudyResults) -> str:
    names = model.column_names
    window = model.window
    if window["scanned"]:
        window_line = f"window: {window['window_size']} lines (lag profile peaks at lag {window['peak_lag']})"
    else:
        window_line = f"window: {window['window_size']} lines (given, no scan)"
    lines = [
        f"lines: {model.n_lines} in {model.n_conversations} conversations",
        window_line,
        f"units: {len(model.units)} in groups " + ", ".join(
            f"{s.name} ({s.units})" for s in model.group_statistics),
        "variance on the first (orthonormal) axes: " + ", ".join(
            f"{n} {share:.1%}" for n, share in zip(names[:4], model.variance_shares[:4])),
        "goodness of fit (points vs centroids, r over unit pairs, descriptive):",
    ]
    for name, (r, low, high) in zip(names, model.correlation):
        interval = f"  [{low:.3f}, {high:.3f}]" if model.fit_bootstrap is not None else ""
        lines.append(f"  {name:>5}: r = {r:.3f}{interval}")
    method = fit_interval_method(model)
    lines.append(f"  intervals: {method}" if method else
                 "  no interval (--bootstrap B resamples conversations)")
    lines.append(f"group means ({model.group_interval}, half-widths):")
    for s in model.group_statistics:
        lines.append(f"  {s.name:>10}: {names[0]} {s.mean[0]:+.3f} (±{s.half_width[0]:.3f})   "
                     f"{names[1]} {s.mean[1]:+.3f} (±{s.half_width[1]:.3f})   "
                     f"[{s.units} units, {s.conversations} conversations]")
    if model.effect_size is not None:
        first, second = model.group_names
        reason = by_construction(model)
        lines.append(f"effect size on {names[0]} ({first} − {second}): "
                     f"Cohen's d = {model.effect_size:+.2f}" + (f" (descriptive: {reason})" if reason else ""))
    test = permutation_line(model)
    if test:
        lines.append(test)
    lines += [f"note: {n}" for n in model.notes]
    return "\n".join(lines)
