"""The model's summary, built once from its results as rows of a table
(`Summary`) and rendered from them: as text (what the command prints and
writes), as HTML (the notebook's table), as columns (R and data frames);
the record and the picture's caption take their sentences from its
`facts`, never from a rendering."""
from __future__ import annotations

import html
import math
from dataclasses import dataclass, field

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


def level_value(model: StudyResults) -> str | None:
    """The level at which the groups are compared, its blocks per group,
    the largest block, and the units that bridge otherwise separate blocks."""
    assignment = model.assignment
    if not assignment or not model.group_names:
        return None
    per_group = ", ".join(f"{name} {count}" for name, count in assignment["blocks_per_group"].items())
    text = (f"{BLOCK_WORDS[assignment['level']][1]} ({per_group}; the largest holds "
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
    return f"{model.axis_names[0]} is built to separate the groups"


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


def permutation_line(model: StudyResults) -> tuple[str, str] | None:
    """The row on the test of the group difference: its label and what it says."""
    test = model.permutation
    if len(model.pairs) > 1:
        if model.pairs[0].permutation is None:
            return ("no test of the pairs' differences", "each axis is built to separate its pair, so "
                    "their separation is there by construction (--permutations B tests them)")
        return None
    if test is None:
        if model.axis_from_groups and len(model.group_names) == 2:
            return ("no test of the group difference", f"{by_construction(model)}, so its separation "
                    f"is there by construction (--permutations B tests it)")
        return None
    refitted = f"; {test.axis} refitted for each" if model.axis_from_groups else ""
    return (f"permutation test of the difference of the group means on {test.axis}",
            f"p = {test.pvalue:.4g} ({relabellings_text(test)}, seed {test.seed}{refitted})")


def reading_value(inputs: dict) -> str | None:
    """How the lines were read: whole, or in batches at each pass."""
    reading = inputs.get("reading")
    if reading == "streamed":
        passes = inputs["passes"]
        read = inputs.get("input_passes", passes)
        kept = "" if passes == read else \
            f"; the {'second reads' if passes - read == 1 else 'others read'} back the lines it kept"
        return (f"streamed in batches, {passes} pass{'' if passes == 1 else 'es'} over the lines, "
                f"{read} over the input (the first checks it and learns the names{kept})")
    return reading


def window_value(model: StudyResults) -> str:
    """The window and the weighting."""
    window = model.window
    stanza = model.space.stanza
    how = (f"lag profile peaks at lag {window['peak_lag']}" if window["scanned"] else "given, no scan")
    weighting = ("weighted counts (products of the codes' values)" if stanza.weighted
                 else "binary counts")
    return f"{stanza.describe()} ({how}), {weighting}"


def ordered_value(model: StudyResults) -> str | None:
    if not model.space.ordered:
        return None
    return (f"connections run from a ground code in the window's earlier lines to a "
            f"response code in the focal line (ground → response); a self-connection weighs "
            f"{model.space.self_weight:g} in its code's node weight")


@dataclass(frozen=True)
class Row:
    """One row of a summary: what it is about (`label`) and what it says
    (`value`); a `nested` row details the row above it, its label
    right-aligned to `width` characters in the text."""
    label: str
    value: str = ""
    nested: bool = False
    width: int = 0

    def as_text(self) -> str:
        if not self.nested:
            return f"{self.label}: {self.value}" if self.value else f"{self.label}:"
        return "  " + (f"{self.label:>{self.width}}: {self.value}" if self.label else self.value)


@dataclass(frozen=True)
class Summary:
    """A model's summary as rows of a table, with the sentences other
    outputs share with it (`facts`: "by_construction", "fit_interval",
    "permutation", each None when it does not apply). Render it with
    `as_text()` (also `str()`), `as_html()` or `columns()`."""
    rows: list[Row]
    facts: dict[str, str | None] = field(default_factory=dict)

    def as_text(self) -> str:
        return "\n".join(row.as_text() for row in self.rows)

    def __str__(self) -> str:
        return self.as_text()

    def as_html(self) -> str:
        """A two-column table; nested rows are indented, and every text is
        escaped (names from the data are shown, never run)."""
        cells = []
        for row in self.rows:
            indent = ' style="padding-left:1.5em"' if row.nested else ""
            cells.append(f'<tr><th scope="row"{indent}>{html.escape(row.label)}</th>'
                         f'<td>{html.escape(row.value)}</td></tr>')
        return ('<table class="derovid-summary" style="text-align:left;table-layout:auto;max-width:100%">'
                + "".join(cells) + "</table>")

    def _repr_html_(self) -> str:
        return self.as_html()

    def columns(self) -> dict[str, list]:
        """The rows as columns (`label`, `value`, `nested`), the plain
        form a data frame (pandas, R) is made from."""
        return {"label": [row.label for row in self.rows], "value": [row.value for row in self.rows],
                "nested": [row.nested for row in self.rows]}


def pair_rows(model: StudyResults) -> list[Row]:
    """One row per pair of groups of a means rotation with several pairs."""
    rows = [Row(f"pairs of groups, each on its own axis (means with {model.group_interval}; Cohen's d "
                f"descriptive: each axis is built to separate its pair)")]
    for pair in model.pairs:
        (a, b), (mean_a, mean_b), (half_a, half_b) = pair.groups, pair.means, pair.half_widths
        d = "no effect size" if math.isnan(pair.cohens_d) else f"Cohen's d = {pair.cohens_d:+.2f}"
        rows.append(Row(pair.axis, f"{a} {mean_a:+.3f} {_half_width(half_a)} − {b} {mean_b:+.3f} "
                                   f"{_half_width(half_b)}, {d}", nested=True, width=5))
        if pair.permutation is not None:
            test = pair.permutation
            tested = sum(p.permutation is not None for p in model.pairs)
            rows.append(Row(f"{a}:{b} permutation test of the distance between the two groups' mean points in "
                            "the unit space",
                            f"p = {test.pvalue:.4g}, Holm-adjusted over {tested} pair{'s' if tested > 1 else ''} "
                            f"p = {pair.adjusted_pvalue:.4g} ({relabellings_text(test, ' within the pair')}, "
                            f"seed {test.seed})", nested=True))
    return rows


def summarise(model: StudyResults) -> Summary:
    """The summary of `model`, built from its results."""
    names = model.axis_names
    test = permutation_line(model)
    facts = {"by_construction": by_construction(model), "fit_interval": fit_interval_method(model),
             "permutation": None if test is None else ": ".join(test)}
    rows = [Row("lines", f"{model.n_lines} in {model.n_conversations} conversations")]
    reading = reading_value(model.inputs)
    if reading:
        rows.append(Row("reading", reading))
    rows.append(Row("window", window_value(model)))
    ordered = ordered_value(model)
    if ordered:
        rows.append(Row("ordered model", ordered))
    if model.inputs.get("codes_chosen"):
        rows.append(Row("codes", f"every numeric column: {', '.join(model.code_names)}"))
    rows.append(Row("units", f"{len(model.unit_names)} in groups " + ", ".join(
        f"{s.name} ({s.units})" for s in model.group_statistics) if model.group_names else
        f"{len(model.unit_names)}, one population (no groups)"))
    rows.append(Row("variance on the first (orthonormal) axes", ", ".join(
        f"{n} {share:.1%}" for n, share in zip(names[:4], model.variance_shares[:4]))))
    rows.append(Row("goodness of fit (points vs centroids, r over unit pairs, descriptive)"))
    for name, (r, low, high) in zip(names, model.fit):
        interval = f"  [{low:.3f}, {high:.3f}]" if model.fit_bootstrap is not None else ""
        rows.append(Row(name, f"r = {r:.3f}{interval}", nested=True, width=5))
    method = facts["fit_interval"]
    rows.append(Row("intervals", method, nested=True) if method else
                Row("", "no interval (--bootstrap B resamples conversations)", nested=True))
    level = level_value(model)
    if level:
        rows.append(Row("level of comparison", level))
    if model.group_statistics:
        rows.append(Row(f"group means ({model.group_interval}, half-widths)"))
    for s in model.group_statistics:
        rows.append(Row(s.name, f"{names[0]} {s.mean[0]:+.3f} {_half_width(s.half_width[0])}   "
                                f"{names[1]} {s.mean[1]:+.3f} {_half_width(s.half_width[1])}   "
                                f"[{s.units} units, {s.conversations} conversations]", nested=True, width=10))
    if len(model.pairs) > 1:
        rows += pair_rows(model)
    if model.effect_size is not None:
        first, second = model.group_names
        reason = facts["by_construction"]
        rows.append(Row(f"effect size on {names[0]} ({first} − {second})",
                        f"Cohen's d = {model.effect_size:+.2f}" + (f" (descriptive: {reason})" if reason else "")))
    if test:
        rows.append(Row(*test))
    rows += [Row("note", note) for note in model.notes]
    return Summary(rows=rows, facts=facts)


def summary(model: StudyResults) -> str:
    """The summary as text, as the command prints it."""
    return summarise(model).as_text()
