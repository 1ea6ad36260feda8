"""The picture of a model: each group's mean network over the nodes, its
units and its mean with the 95% interval; for two groups, also their
difference. The legend and the caption say what the intervals are, and
when the first axis was built to separate the groups."""
from __future__ import annotations

from pathlib import Path

import numpy as np

from ..base.errors import require
from .files import replacing
from .summary import by_construction, permutation_line
from ..inference import StudyResults

COLOURS = ["#c0392b", "#2471a3", "#229954", "#d68910", "#7d3c98", "#17a589", "#a04000", "#566573"]
HIDDEN_WEIGHT = 1e-12
# More points than this per group only blacken the cloud and slow the
# drawing; an evenly spaced selection of the group's units is shown.
MAX_UNITS_SHOWN = 2000
PANEL_INCHES = 5.3
ONE_POPULATION = "all units"


def draw(model: StudyResults, path: Path) -> Path:
    """Writes the picture as PNG under a temporary name, renamed when complete."""
    # The figure is drawn without pyplot: no global figure manager, no GUI
    # backend, and a shorter import.
    figure = require("matplotlib.figure", "the picture")

    names = model.column_names
    nodes = model.nodes[:, :2]
    from_, to = model.connections
    # A model without groups is one population, drawn as one group.
    groups = model.group_names or [ONE_POPULATION]
    colours = {g: COLOURS[i % len(COLOURS)] for i, g in enumerate(groups)}
    group_weights = {g: model.line_weights[model.unit_groups == i].mean(axis=0)
                     for i, g in enumerate(groups)}
    panels = [(g, group_weights[g], [g]) for g in groups]
    if len(groups) == 2:
        panels.append((f"{groups[0]} − {groups[1]}", group_weights[groups[0]] - group_weights[groups[1]],
                       groups))
    statistics = {s.name: s for s in model.group_statistics}
    interval_label = ("95% t CI of conversation means" if model.units_nested_in_conversations
                      else "95% t CI, units as independent")

    reach = np.abs(np.vstack([nodes, model.points[:, :2]])).max() * 1.15
    # A fixed layout and legend place: the automatic ones cost more than the
    # drawing, and the legend's search grows with the number of units.
    width = PANEL_INCHES * len(panels)
    fig = figure.Figure(figsize=(width, 5.6))
    axes = fig.subplots(1, len(panels), squeeze=False)
    fig.subplots_adjust(left=0.55 / width, right=1 - 0.1 / width, bottom=0.16, top=0.87,
                        wspace=0.22 * 3 / len(panels))
    scale = 9.0 / max(max(np.abs(w).max() for _, w, _ in panels), HIDDEN_WEIGHT)

    for ax, (title, weights, shown) in zip(axes[0], panels):
        for a, b, w in zip(from_, to, weights):
            if abs(w) < HIDDEN_WEIGHT:
                continue
            colour = colours[groups[0] if w > 0 else groups[1]] if len(shown) == 2 else colours[shown[0]]
            ax.plot(*zip(nodes[a], nodes[b]), color=colour, lw=abs(w) * scale, alpha=0.55,
                    solid_capstyle="round", zorder=1)
        for group in shown:
            members = np.flatnonzero(model.unit_groups == groups.index(group))
            label = f"{group} units"
            if len(members) > MAX_UNITS_SHOWN:
                label += f" ({MAX_UNITS_SHOWN:,} of {len(members):,} shown)"
                members = members[np.linspace(0, len(members) - 1, MAX_UNITS_SHOWN).astype(int)]
            ax.scatter(*model.points[members, :2].T, s=14, color=colours[group], alpha=0.35,
                       zorder=2, label=label)
            s = statistics.get(group)
            if s is None:
                continue
            ax.errorbar(*s.mean[:2], xerr=s.half_width[0], yerr=s.half_width[1], fmt="s", ms=8,
                        color=colours[group], mec="black", capsize=4, zorder=4,
                        label=f"{group} mean, {interval_label}")
        ax.scatter(*nodes.T, s=60, color="black", zorder=3)
        for (x, y), label in zip(nodes, model.code_names):
            ax.annotate(label, (x, y), xytext=(5, 5), textcoords="offset points", fontsize=10)
        ax.axhline(0, color="grey", lw=0.5)
        ax.axvline(0, color="grey", lw=0.5)
        ax.set(xlim=(-reach, reach), ylim=(-reach, reach), aspect="equal", title=title,
               xlabel=names[0], ylabel=names[1])
        ax.legend(loc="lower left", fontsize=8, framealpha=0.8)
    fig.suptitle(f"KOVA model: window {model.window['window_size']}, {len(model.units)} units")
    fig.text(0.5, 0.015, caption(model), ha="center", va="bottom",
             fontsize=8.5, wrap=True)
    with replacing(path, "wb") as handle:
        fig.savefig(handle, format="png", dpi=110)
    return path


def caption(model: StudyResults) -> str:
    """What the intervals are, and what the separation on the first axis means."""
    parts = [f"Group means with the {model.group_interval}."]
    reason = by_construction(model)
    if reason is not None:
        parts.append(f"{reason[0].upper()}{reason[1:]}: their separation on it is there by construction.")
        if model.permutation is not None:
            test = permutation_line(model)
            parts.append(f"{test[0].upper()}{test[1:]}.")
    if model.axes_orthonormalised:
        parts.append("Axes orthonormalised from the rotation's, keeping the first.")
    return " ".join(parts)
