"""The picture of a model: each group's mean network over the nodes, its
units and its mean with the 95% interval; for two groups, also their
difference. The legend and the caption say what the intervals are, and
when the first axis was built to separate the groups."""
from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from ..base.errors import require
from ..inference import StudyResults
from ..inference.blocks import BLOCK_WORDS
from .files import replacing
from .labels import label_offsets, text_sizes
from .summary import summarise

COLOURS = ["#c0392b", "#2471a3", "#229954", "#d68910", "#7d3c98", "#17a589", "#a04000", "#566573"]
HIDDEN_WEIGHT = 1e-12
# More points than this per group only blacken the cloud and slow the
# drawing; an evenly spaced selection of the group's units is shown.
MAX_UNITS_SHOWN = 2000
PANEL_INCHES = 5.3
NODE_SIZE = 60
LABEL_FONT = 10


def draw(model: StudyResults, path: Path) -> Path:
    """Writes the picture as PNG under a temporary name, renamed when complete."""
    return draw_plan(picture_plan(model), path)


def draw_plan(plan: dict[str, Any], path: Path) -> Path:
    """Writes the picture of `picture_plan`'s plan as PNG under a temporary
    name, renamed when complete."""
    fig = plan_figure(plan)
    with replacing(path, "wb") as handle:
        fig.savefig(handle, format="png", dpi=110)
    return path


def figure(model: StudyResults) -> Any:
    """The picture as a matplotlib figure (shown inline by a notebook)."""
    return plan_figure(picture_plan(model))


def picture_plan(model: StudyResults) -> dict[str, Any]:
    """What the picture shows, as plain values and arrays (no matplotlib):
    the panels' titles, groups and edge weights, the nodes, the units'
    points and each group's mean and interval, the titles and the caption."""
    networks = model.group_networks
    # A model without groups is one population, drawn as one group.
    groups = list(networks.labels)
    group_weights = dict(zip(groups, networks.line_weights))
    panels = [(g, group_weights[g], [g]) for g in groups]
    differences = [pair.groups for pair in model.pairs] or ([(groups[0], groups[1])] if len(groups) == 2 else [])
    for first, second in differences:
        panels.append((f"{first} − {second}", group_weights[first] - group_weights[second], [first, second]))
    statistics = {s.name: s for s in model.group_statistics}
    from_, to = model.connections
    return {
        "axis_names": list(model.axis_names[:2]), "code_names": list(model.code_names),
        "ordered": bool(model.ordered), "groups": groups,
        "panel_titles": [title for title, _, _ in panels], "panel_groups": [shown for _, _, shown in panels],
        "panel_weights": np.array([weights for _, weights, _ in panels], dtype=float),
        "means": {g: [[float(v) for v in s.mean[:2]], [float(v) for v in s.half_width[:2]]]
                  for g, s in statistics.items()},
        "interval_label": f"95% t CI of {BLOCK_WORDS[model.assignment.get('level', 'conversation')][0]} means",
        "title": f"KOVA model: window {model.window['window_size']}, {len(model.unit_names)} units",
        "caption": caption(model),
        "nodes": np.ascontiguousarray(model.nodes[:, :2], dtype=float),
        "points": np.ascontiguousarray(model.points[:, :2], dtype=float),
        "unit_groups": np.asarray(model.unit_groups, dtype=np.int64),
        "from": np.asarray(from_, dtype=np.int64), "to": np.asarray(to, dtype=np.int64),
    }


def plan_figure(plan: dict[str, Any]) -> Any:
    """The matplotlib figure of `picture_plan`'s plan."""
    with names_as_text():
        return _plan_figure(plan)


def names_as_text() -> Any:
    """A context in which the figure's texts are made: names from the data
    are drawn as written, "$" and all, never parsed as math."""
    return require("matplotlib", "the picture").rc_context({"text.parse_math": False})


def legend(ax: Any, entries: list[tuple[Any, str]], **options: Any) -> Any:
    """A legend of every entry given (artist, label): matplotlib leaves out
    the artists whose labels start with "_" when it gathers them itself,
    and a group may be named so."""
    return ax.legend([artist for artist, _ in entries], [label for _, label in entries], **options)


def _plan_figure(plan: dict[str, Any]) -> Any:
    # The figure is drawn without pyplot: no global figure manager, no GUI
    # backend, and a shorter import.
    matplotlib_figure = require("matplotlib.figure", "the picture")

    names = plan["axis_names"]
    nodes, points = plan["nodes"], plan["points"]
    from_, to = plan["from"], plan["to"]
    groups = plan["groups"]
    colours = {g: COLOURS[i % len(COLOURS)] for i, g in enumerate(groups)}
    panels = list(zip(plan["panel_titles"], plan["panel_weights"], plan["panel_groups"]))
    interval_label = plan["interval_label"]

    reach = np.abs(np.vstack([nodes, points])).max() * 1.15
    # A fixed layout and legend place: the automatic ones cost more than the
    # drawing, and the legend's search grows with the number of units.
    width = PANEL_INCHES * len(panels)
    fig = matplotlib_figure.Figure(figsize=(width, 6.4))
    axes = fig.subplots(1, len(panels), squeeze=False)
    fig.subplots_adjust(left=0.55 / width, right=1 - 0.1 / width, bottom=0.27, top=0.885,
                        wspace=0.22 * 3 / len(panels))
    scale = 9.0 / max(max(np.abs(w).max() for _, w, _ in panels), HIDDEN_WEIGHT)

    for ax, (title, weights, shown) in zip(axes[0], panels):
        for a, b, w in zip(from_, to, weights):
            if abs(w) < HIDDEN_WEIGHT:
                continue
            colour = colours[shown[0] if w > 0 else shown[1]] if len(shown) == 2 else colours[shown[0]]
            if plan["ordered"]:
                _directed_edge(ax, nodes, a, b, abs(w) * scale, colour)
            else:
                ax.plot(*zip(nodes[a], nodes[b]), color=colour, lw=abs(w) * scale, alpha=0.55,
                        solid_capstyle="round", zorder=1)
        entries = []
        for group in shown:
            members = np.flatnonzero(plan["unit_groups"] == groups.index(group))
            label = f"{group} units"
            if len(members) > MAX_UNITS_SHOWN:
                label += f" ({MAX_UNITS_SHOWN:,} of {len(members):,} shown)"
                members = members[np.linspace(0, len(members) - 1, MAX_UNITS_SHOWN).astype(int)]
            entries.append((ax.scatter(*points[members].T, s=14, color=colours[group], alpha=0.35, zorder=2),
                            label))
            if group not in plan["means"]:
                continue
            mean, half_width = plan["means"][group]
            entries.append((ax.errorbar(*mean, xerr=half_width[0], yerr=half_width[1], fmt="s", ms=8,
                                        color=colours[group], mec="black", capsize=4, zorder=4),
                            f"{group} mean, {interval_label}"))
        ax.scatter(*nodes.T, s=NODE_SIZE, color="black", zorder=3)
        ax.axhline(0, color="grey", lw=0.5)
        ax.axvline(0, color="grey", lw=0.5)
        ax.set(xlim=(-reach, reach), ylim=(-reach, reach), aspect="equal", title=title,
               xlabel=names[0], ylabel=names[1])
        _label_nodes(ax, nodes, plan["code_names"])
        # Below the panel, where it cannot cover a node whatever the layout.
        legend(ax, entries, loc="upper center", bbox_to_anchor=(0.5, -0.12), fontsize=8, frameon=False)
    fig.suptitle(plan["title"])
    fig.text(0.5, 0.015, plan["caption"], ha="center", va="bottom",
             fontsize=8.5, wrap=True)
    return fig


def _directed_edge(ax: Any, nodes: np.ndarray, ground: int, response: int, width: float, colour: str) -> None:
    """Ground → response as an arrow bent to its left, so that A → B and
    B → A run on either side of the line between the nodes; a
    self-connection as a ring around its node."""
    if ground == response:
        ax.scatter(*nodes[ground], s=NODE_SIZE * 3, facecolors="none", edgecolors=colour,
                   linewidths=min(width, 6), alpha=0.55, zorder=1)
        return
    ax.annotate("", xy=nodes[response], xytext=nodes[ground], zorder=1,
                arrowprops={"arrowstyle": "-|>", "connectionstyle": "arc3,rad=0.18", "color": colour,
                            "lw": width, "alpha": 0.55, "shrinkA": 6, "shrinkB": 8,
                            "mutation_scale": 8 + 2 * width})


def _label_nodes(ax, nodes: np.ndarray, names: list[str]) -> None:
    """Writes the node labels where `labels.label_offsets` puts them."""
    ax.apply_aspect()
    points_per_pixel = 72 / ax.figure.dpi
    anchors = ax.transData.transform(nodes) * points_per_pixel
    sizes = text_sizes(names, LABEL_FONT)
    radius = np.sqrt(NODE_SIZE) / 2
    offsets = label_offsets(anchors, sizes, radius, bounds=tuple(ax.bbox.extents * points_per_pixel))
    for (x, y), offset, label in zip(nodes, offsets, names):
        ax.annotate(label, (x, y), xytext=offset, textcoords="offset points", fontsize=LABEL_FONT,
                    ha="center", va="center")


def caption(model: StudyResults) -> str:
    """What the intervals are, and what the separation on the first axis means."""
    facts = summarise(model).facts
    parts = [f"Group means with the {model.group_interval}."]
    reason, test = facts["by_construction"], facts["permutation"]
    if reason is not None:
        parts.append(f"{reason[0].upper()}{reason[1:]}: their separation on it is there by construction.")
        if model.permutation is not None and test is not None:
            parts.append(f"{test[0].upper()}{test[1:]}.")
    tested = [p for p in model.pairs if p.permutation is not None]
    if len(model.pairs) > 1 and tested:
        parts.append("Permutation tests of the pairs, Holm-adjusted: " + "; ".join(
            f"{p.axis} {p.groups[0]} − {p.groups[1]} p = {p.adjusted_pvalue:.3g}" for p in tested) + ".")
    if model.ordered:
        parts.append("Arrows run from ground to response code; rings are self-connections.")
    if model.axes_orthonormalised:
        parts.append("Axes orthonormalised from the rotation's, keeping the first.")
    return " ".join(parts)
