"""New units placed in a fitted model, reported: the summary, the JSON
record and the picture of the new units over the fitted groups' mean
networks, and writing them with the unit table into a folder."""
from __future__ import annotations

import os
from pathlib import Path
from typing import Any

import numpy as np

from ..base.errors import require
from ..base.version import __version__
from ..space import PLOT_DIMS, Projected
from .files import replacing
from .folder import write_folder
from .picture import COLOURS, HIDDEN_WEIGHT, MAX_UNITS_SHOWN, PANEL_INCHES

SUMMARY_FILE = "summary.txt"
RECORD_FILE = "projection.json"
UNITS_FILE = "units.csv"
PICTURE_FILE = "kova_projection.png"
NEW_UNITS = "new units"
# The widest line of a mean network, in points.
WIDEST_LINE = 9.0


def new_groups(projected: Projected) -> list[tuple[str, np.ndarray]]:
    """The new data's groups (or all the new units, without groups) and
    the numbers of their units."""
    if not projected.group_names:
        return [(NEW_UNITS, np.arange(len(projected.unit_names)))]
    return [(name, np.flatnonzero(projected.unit_groups == g)) for g, name in enumerate(projected.group_names)]


def fitted_mean_points(projected: Projected) -> np.ndarray:
    """The fitted groups' mean points: the points of their mean networks
    (a point is linear in the line weights)."""
    return projected.space.points(projected.group_networks.line_weights)


def _coordinates(names: list[str], values: np.ndarray) -> str:
    return "   ".join(f"{name} {value:+.3f}" for name, value in zip(names, values))


def projection_summary(projected: Projected) -> str:
    space = projected.space
    names = projected.axis_names[:PLOT_DIMS]
    weighting = "weighted counts" if space.stanza.weighted else "binary counts"
    ordered = ", ordered (ground → response)" if space.ordered else ""
    groups = new_groups(projected)
    units = (f"units: {len(projected.unit_names)} in groups " + ", ".join(f"{name} ({len(members)})"
                                                                    for name, members in groups)
             if projected.group_names else f"units: {len(projected.unit_names)}, no groups")
    lines = [
        f"placed in a fitted model without refitting it: {space.rotation} rotation, window of "
        f"{space.stanza.describe()}, {weighting}{ordered}",
        f"lines: {projected.n_lines} in {projected.n_conversations} conversations",
        units,
        "mean point [mean centroid] of the new units (descriptive):",
    ]
    for name, members in groups:
        points = projected.points[members, :PLOT_DIMS].mean(axis=0)
        centroids = projected.centroids[members, :PLOT_DIMS].mean(axis=0)
        lines.append(f"  {name:>10}: {_coordinates(names, points)}   "
                     f"[{_coordinates(names, centroids)}]   ({len(members)} units)")
    lines.append("mean point of the fitted groups:")
    for name, point in zip(projected.group_networks.labels, fitted_mean_points(projected)):
        lines.append(f"  {name:>10}: {_coordinates(names, point[:PLOT_DIMS])}")
    return "\n".join(lines)


def projection_record(projected: Projected) -> dict[str, Any]:
    space = projected.space
    names = projected.axis_names[:PLOT_DIMS]

    def on_axes(values: np.ndarray) -> dict[str, float]:
        return dict(zip(names, values[:PLOT_DIMS].tolist()))

    return {
        "derovid_version": __version__,
        "refitted": False,
        "model": {"codes": list(space.code_names), "rotation": space.rotation,
                  "axes": list(space.axis_names),
                  "accumulation": {**space.stanza.record(), "self_weight": space.self_weight},
                  "unit_circle": space.unit_circle,
                  "groups": [{"name": name, "mean_point": on_axes(point)}
                             for name, point in zip(projected.group_networks.labels, fitted_mean_points(projected))]},
        "inputs": projected.inputs,
        "lines": projected.n_lines,
        "conversations": projected.n_conversations,
        "units": len(projected.unit_names),
        "axes": names,
        "groups": [{"name": name, "units": len(members),
                    "lines": int(projected.unit_lines[members].sum()),
                    "mean_point": on_axes(projected.points[members].mean(axis=0)),
                    "mean_centroid": on_axes(projected.centroids[members].mean(axis=0))}
                   for name, members in new_groups(projected)],
    }


def draw_projection(projected: Projected, path: Path) -> Path:
    """The picture of `projection_figure`, written as PNG under a temporary name."""
    fig = projection_figure(projected)
    with replacing(path, "wb") as handle:
        fig.savefig(handle, format="png", dpi=110)
    return path


def projection_figure(projected: Projected) -> Any:
    """The new units as points (by group when the new data have groups)
    over each fitted group's mean network on the first two axes, one panel
    per fitted group, as a matplotlib figure."""
    figure = require("matplotlib.figure", "the picture")
    collections = require("matplotlib.collections", "the picture")

    space, networks = projected.space, projected.group_networks
    names = projected.axis_names
    nodes = space.nodes[:, :PLOT_DIMS]
    from_, to = space.connections
    segments = np.stack([nodes[from_], nodes[to]], axis=1)
    groups = new_groups(projected)
    # One colour per name: a fitted group and a new group of that name share it.
    labels = list(dict.fromkeys([*networks.labels, *(name for name, _ in groups)]))
    colours = {name: COLOURS[i % len(COLOURS)] for i, name in enumerate(labels)}
    fitted_points = fitted_mean_points(projected)[:, :PLOT_DIMS]
    reach = np.abs(np.vstack([nodes, projected.points[:, :PLOT_DIMS], fitted_points])).max() * 1.15
    scale = WIDEST_LINE / max(float(np.abs(networks.line_weights).max()), HIDDEN_WEIGHT)

    # The title and the caption need two panels' width even above one.
    width = PANEL_INCHES * max(2, len(networks.labels))
    fig = figure.Figure(figsize=(width, 5.6))
    axes = fig.subplots(1, len(networks.labels), squeeze=False)
    fig.subplots_adjust(left=0.55 / width, right=1 - 0.1 / width, bottom=0.13, top=0.87,
                        wspace=0.22 * 3 / len(networks.labels))
    for ax, name, weights, mean_point in zip(axes[0], networks.labels, networks.line_weights, fitted_points):
        shown = np.abs(weights) >= HIDDEN_WEIGHT
        ax.add_collection(collections.LineCollection(segments[shown], linewidths=np.abs(weights[shown]) * scale,
                                                     colors=colours[name], alpha=0.4, capstyle="round",
                                                     zorder=1))
        ax.scatter(*mean_point, marker="s", s=70, color=colours[name], edgecolors="black", zorder=4,
                   label=f"{name}: fitted mean")
        for group, members in groups:
            label = f"{group}: new units"
            if len(members) > MAX_UNITS_SHOWN:
                label += f" ({MAX_UNITS_SHOWN:,} of {len(members):,} shown)"
                members = members[np.linspace(0, len(members) - 1, MAX_UNITS_SHOWN).astype(int)]
            ax.scatter(*projected.points[members, :PLOT_DIMS].T, s=16, color=colours[group], alpha=0.6,
                       zorder=2, label=label)
        for group, members in groups:
            ax.scatter(*projected.points[members, :PLOT_DIMS].mean(axis=0), marker="D", s=70,
                       color=colours[group], edgecolors="black", zorder=5, label=f"{group}: new mean")
        ax.scatter(*nodes.T, s=60, color="black", zorder=3)
        for (x, y), code in zip(nodes, space.code_names):
            ax.annotate(code, (x, y), xytext=(5, 5), textcoords="offset points", fontsize=10)
        ax.axhline(0, color="grey", lw=0.5)
        ax.axvline(0, color="grey", lw=0.5)
        ax.set(xlim=(-reach, reach), ylim=(-reach, reach), aspect="equal",
               title=f"{name}: fitted mean network", xlabel=names[0], ylabel=names[1])
        ax.legend(loc="lower left", fontsize=8, framealpha=0.8)
    fig.suptitle(f"{len(projected.unit_names)} new units placed in the fitted model ({space.rotation} rotation, "
                 f"window of {space.stanza.describe()})")
    fig.text(0.5, 0.015, "New units projected with the fitted centre, axes and nodes; the model was not "
             "refitted.", ha="center", va="bottom", fontsize=8.5, wrap=True)
    return fig


def write_projection(projected: Projected, out_dir: str | os.PathLike[str],
                     picture: str | os.PathLike[str] | None = None) -> dict[str, Path]:
    """Writes the summary, the JSON record, the unit table of the new units
    and the picture into `out_dir` (the picture to `picture` when given);
    returns the paths written."""
    out_dir = Path(out_dir)
    return write_folder(projected, out_dir, (SUMMARY_FILE, RECORD_FILE, UNITS_FILE), projection_summary,
                        projection_record, draw_projection,
                        out_dir / PICTURE_FILE if picture is None else Path(picture))
