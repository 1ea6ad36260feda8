"""The model's results as text: the summary, and the sentences the record
and the picture share with it."""
from __future__ import annotations

import math

from ..inference import Permutation, StudyResults
from ..inference.blocks import BLOCK_WORDS

# Below this the smallest p-value a design allows is no limit worth stating.
_SMALLEST_P_STATED = 0.01


def relabelled_what(test: Permutation) -> str:
    """What a permutation test relabelled, in words."""
    what = f"whole {BLOCK_WORDS[test.level][1]}"
    if test.mixed:
        what += " (the units' groups shuffled within those that span groups)"
    return what


def relabellings_text(test: Permutation, where: str = "") -> str:
    """How many relabellings were made (of what, `where`), and the smallest
    p-value they allow when it is a limit worth knowing."""
    text = (f"all {test.permutations} distinct relabellings of {relabelled_what(test)}{where}, enumerated exactly"
            if test.exact else f"{test.permutations} relabellings of {relabelled_what(test)}{where}")
    if test.smallest_pvalue > _SMALLEST_P_STATED:
        text += f"; the smallest p this design allows is {test.smallest_pvalue:.3g}"
    return text


def level_line(model: StudyResults) -> str | None:
    """The level at which the groups are compared, its blocks per group,
    the largest block, and the units that bridge otherwise separate blocks."""
    assignment = model.assignment
    if not assignment or not model.group_names:
        return None
    per_group = ", ".join(f"{name} {count}" for name, count in assignment["blocks_per_group"].items())
    text = (f"level of comparison: {BLOCK_WORDS[assignment['level']][1]} ({per_group}; the largest holds "
            f"{assignment['largest_block_units']} units)")
    if assignment["mixed"]:
        text += "; some span groups: relabelled within them, units of one group in one block taken as exchangeable"
    if assignment["bridging_units"]:
        text += (f"; units that join blocks which would be separate without them: "
                 f"{', '.join(assignment['bridging_units'])}")
    return text


def _half_width(value: float) -> str:
    return "(no interval)" if math.isnan(value) else f"(±{value:.3f})"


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
    within = " within groups" if model.conversations_nested_in_groups and model.group_names else ""
    level = model.assignment.get("level", "conversation")
    failed = f", {bootstrap.failed} without a model left out" if bootstrap.failed else ""
    scale = " on Fisher's z" if bootstrap.method == "basic" else ""
    return (f"{bootstrap.level:.0%} {bootstrap.method} bootstrap interval{scale}, {bootstrap.replicates} resamples "
            f"of {BLOCK_WORDS[level][1]}{within} with the model refitted, seed {model.options['seed']}{failed}")


def permutation_line(model: StudyResults) -> str | None:
    test = model.permutation
    if len(model.pairs) > 1:
        if model.pairs[0].permutation is None:
            return ("no test of the pairs' differences: each axis is built to separate its pair, so "
                    "their separation is there by construction (--permutations B tests them)")
        return None
    if test is None:
        if model.axis_from_groups and len(model.group_names) == 2:
            return (f"no test of the group difference: {by_construction(model)}, so its separation "
                    f"is there by construction (--permutations B tests it)")
        return None
    refitted = f"; {test.axis} refitted for each" if model.axis_from_groups else ""
    return (f"permutation test of the difference of the group means on {test.axis}: "
            f"p = {test.pvalue:.4g} ({relabellings_text(test)}, seed {test.seed}{refitted})")


def reading_line(inputs: dict) -> str | None:
    """How the lines were read: whole, or in batches at each pass."""
    reading = inputs.get("reading")
    if reading == "streamed":
        passes = inputs["passes"]
        read = inputs.get("input_passes", passes)
        kept = "" if passes == read else \
            f"; the {'second reads' if passes - read == 1 else 'others read'} back the lines it kept"
        return (f"reading: streamed in batches, {passes} pass{'' if passes == 1 else 'es'} over the lines, "
                f"{read} over the input (the first checks it and learns the names{kept})")
    return None if reading is None else f"reading: {reading}"


def window_line(model: StudyResults) -> str:
    """The window and the weighting, as the summary's second line says them."""
    window = model.window
    stanza = model.space.stanza
    how = (f"lag profile peaks at lag {window['peak_lag']}" if window["scanned"] else "given, no scan")
    weighting = ("weighted counts (products of the codes' values)" if stanza.weighted
                 else "binary counts")
    return f"window: {stanza.describe()} ({how}), {weighting}"


def ordered_line(model: StudyResults) -> str | None:
    if not model.space.ordered:
        return None
    return (f"ordered model: connections run from a ground code in the window's earlier lines to a "
            f"response code in the focal line (ground → response); a self-connection weighs "
            f"{model.space.self_weight:g} in its code's node weight")


def pair_lines(model: StudyResults) -> list[str]:
    """One line per pair of groups of a means rotation with several pairs."""
    lines = [f"pairs of groups, each on its own axis (means with {model.group_interval}; Cohen's d "
             f"descriptive: each axis is built to separate its pair):"]
    for pair in model.pairs:
        (a, b), (mean_a, mean_b), (half_a, half_b) = pair.groups, pair.means, pair.half_widths
        d = "no effect size" if math.isnan(pair.cohens_d) else f"Cohen's d = {pair.cohens_d:+.2f}"
        lines.append(f"  {pair.axis:>5}: {a} {mean_a:+.3f} {_half_width(half_a)} − {b} {mean_b:+.3f} "
                     f"{_half_width(half_b)}, {d}")
        if pair.permutation is not None:
            test = pair.permutation
            tested = sum(p.permutation is not None for p in model.pairs)
            lines.append(f"         {a}:{b} permutation test of the distance between the two groups' mean "
                         f"points in the unit space: p = {test.pvalue:.4g}, Holm-adjusted over {tested} "
                         f"pair{'s' if tested > 1 else ''} p = {pair.adjusted_pvalue:.4g} "
                         f"({relabellings_text(test, ' within the pair')}, seed {test.seed})")
    return lines


def summary(model: StudyResults) -> str:
    names = model.column_names
    units = (f"units: {len(model.units)} in groups " + ", ".join(
             f"{s.name} ({s.units})" for s in model.group_statistics)) if model.group_names else \
        f"units: {len(model.units)}, one population (no groups)"
    lines = [
        f"lines: {model.n_lines} in {model.n_conversations} conversations",
        window_line(model),
        units,
        "variance on the first (orthonormal) axes: " + ", ".join(
            f"{n} {share:.1%}" for n, share in zip(names[:4], model.variance_shares[:4])),
        "goodness of fit (points vs centroids, r over unit pairs, descriptive):",
    ]
    if model.inputs.get("codes_chosen"):
        lines.insert(2, f"codes: every numeric column: {', '.join(model.code_names)}")
    ordered = ordered_line(model)
    if ordered:
        lines.insert(2, ordered)
    reading = reading_line(model.inputs)
    if reading:
        lines.insert(1, reading)
    for name, (r, low, high) in zip(names, model.correlation):
        interval = f"  [{low:.3f}, {high:.3f}]" if model.fit_bootstrap is not None else ""
        lines.append(f"  {name:>5}: r = {r:.3f}{interval}")
    method = fit_interval_method(model)
    lines.append(f"  intervals: {method}" if method else
                 "  no interval (--bootstrap B resamples conversations)")
    level = level_line(model)
    if level:
        lines.append(level)
    if model.group_statistics:
        lines.append(f"group means ({model.group_interval}, half-widths):")
    for s in model.group_statistics:
        lines.append(f"  {s.name:>10}: {names[0]} {s.mean[0]:+.3f} {_half_width(s.half_width[0])}   "
                     f"{names[1]} {s.mean[1]:+.3f} {_half_width(s.half_width[1])}   "
                     f"[{s.units} units, {s.conversations} conversations]")
    if len(model.pairs) > 1:
        lines += pair_lines(model)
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
