"""A KOVA model from coded lines of talk, end to end.

    python examples/pipeline.py                     # the bundled sample data
    python examples/pipeline.py my_lines.csv --conversation team --unit person \\
        --group condition --covariate age --codes A,B,C,D
    python examples/pipeline.py --rotation gmr      # or svd; means is the default

Steps: choose the stanza window with ccd_window; accumulate each conversation
with accumulate_stanza; sum the line weights per unit; normalise each unit's
vector to length 1 and centre; rotate (means rotation between the two groups,
a plain SVD, or a generalized means rotation on the group that adjusts for the
covariate); fit the nodes with node_positions; check the fit with
kova_correlation; optionally move the nodes onto the unit circle. Prints a
summary and writes a picture of the networks (needs matplotlib).
"""
from __future__ import annotations

import argparse
import csv
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import _derovid

HERE = Path(__file__).resolve().parent
SAMPLE = HERE.parent / "data" / "sample_lines.csv"
ROOT_PICTURE = HERE.parent / "docs" / "kova_model.png"
SAMPLE_CODES = ["Data", "Hypothesis", "Method", "Evidence", "Critique", "Planning", "Social"]
Z_95 = 1.959963984540054
PLOT_DIMS = 2


@dataclass
class Lines:
    """Coded lines in their order of occurrence."""
    conversation: list[str]
    unit: list[str]
    group: list[str]
    covariate: np.ndarray
    codes: np.ndarray
    code_names: list[str]


@dataclass
class Model:
    code_names: list[str]
    window: dict
    units: list[str]
    unit_groups: list[str]
    group_names: list[str]
    unit_covariate: np.ndarray
    line_weights: np.ndarray
    """Per unit: summed line weights, each row scaled to length 1 (not centred)."""
    rotation: dict
    points: np.ndarray
    nodes: np.ndarray
    centroids: np.ndarray
    correlation: np.ndarray
    connections: tuple[np.ndarray, np.ndarray]
    notes: list[str] = field(default_factory=list)


def load_lines(path: Path, conversation: str, unit: str, group: str, covariate: str,
               codes: list[str]) -> Lines:
    with open(path, newline="") as handle:
        rows = list(csv.DictReader(handle))
    if not rows:
        raise SystemExit(f"{path}: no lines")
    missing = [c for c in [conversation, unit, group, covariate, *codes] if c not in rows[0]]
    if missing:
        raise SystemExit(f"{path}: no column(s) {', '.join(missing)}")
    return Lines(
        conversation=[r[conversation] for r in rows],
        unit=[r[unit] for r in rows],
        group=[r[group] for r in rows],
        covariate=np.array([float(r[covariate]) for r in rows]),
        codes=np.array([[float(r[c]) for c in codes] for r in rows]),
        code_names=list(codes),
    )


def conversation_blocks(lines: Lines) -> list[np.ndarray]:
    """Row indices of each conversation, in order of first appearance."""
    order: dict[str, list[int]] = {}
    for row, name in enumerate(lines.conversation):
        order.setdefault(name, []).append(row)
    return [np.array(rows) for rows in order.values()]


def fit(lines: Lines, rotation: str = "means", max_window: int = 20, unit_circle: bool = False,
        progress=lambda message: None) -> Model:
    blocks = conversation_blocks(lines)

    progress(f"scanning lags 0-{max_window} over {len(blocks)} conversations")
    window = _derovid.ccd_window([lines.codes[rows] for rows in blocks], max_window)
    window_size = int(window["window_size"])

    progress(f"accumulating {len(lines.unit)} lines with a window of {window_size}")
    n_connections = len(lines.code_names) * (len(lines.code_names) - 1) // 2
    line_weights = np.zeros((len(lines.unit), n_connections))
    for rows in blocks:
        line_weights[rows] = _derovid.accumulate_stanza(lines.codes[rows], window_back=window_size)

    units = sorted(set(lines.unit))
    unit_index = {u: i for i, u in enumerate(units)}
    rows_of_unit = np.array([unit_index[u] for u in lines.unit])
    unit_weights = np.zeros((len(units), n_connections))
    np.add.at(unit_weights, rows_of_unit, line_weights)
    first_row = {u: lines.unit.index(u) for u in units}
    unit_groups = [lines.group[first_row[u]] for u in units]
    unit_covariate = np.array([lines.covariate[rows_of_unit == i].mean() for i in range(len(units))])

    lengths = np.linalg.norm(unit_weights, axis=1, keepdims=True)
    normalised = unit_weights / np.where(lengths > 0, lengths, 1.0)
    centred = normalised - normalised.mean(axis=0)

    group_names = sorted(set(unit_groups))
    if len(group_names) != 2:
        raise SystemExit(f"the example compares two groups; the data have {len(group_names)}")
    in_first = np.array([g == group_names[0] for g in unit_groups])

    progress(f"rotating {len(units)} units ({rotation})")
    notes = []
    if rotation == "means":
        rotated = _derovid.means_rotation(centred, [(np.flatnonzero(in_first).tolist(),
                                                     np.flatnonzero(~in_first).tolist())])
    elif rotation == "svd":
        rotated = _derovid.kova_svd(centred)
    elif rotation == "gmr":
        group_code = in_first.astype(float)
        model_matrix = np.column_stack([group_code, unit_covariate])
        rotated = _derovid.generalized_means_rotation(
            centred, model_matrix, group_code, [0], True, 2, [], False,
            np.zeros((0, 0)), np.zeros(0), [], False, 2)
        notes.append("GMR1: the group axis after the covariate's effect is removed by a cross-validated Lasso")
    else:
        raise SystemExit(f"unknown rotation {rotation!r}")
    points = centred @ rotated["rotation"]

    progress("fitting node positions")
    fitted = _derovid.node_positions(normalised, points, points.shape[1])
    nodes, centroids = fitted["nodes"], fitted["centroids"]
    if unit_circle:
        moved = _derovid.move_nodes_to_unit_circle(normalised, nodes, 0, 1, "equal")
        nodes, centroids = moved["nodes"], moved["centroids"]
        notes.append("nodes moved onto the unit circle in the plane of the first two axes")
    correlation = _derovid.kova_correlation(points[:, :PLOT_DIMS], centroids[:, :PLOT_DIMS])

    return Model(code_names=lines.code_names, window=window, units=units, unit_groups=unit_groups,
                 group_names=group_names, unit_covariate=unit_covariate, line_weights=normalised,
                 rotation=rotated, points=points, nodes=nodes, centroids=centroids,
                 correlation=correlation,
                 connections=_derovid.undirected_connection_key(len(lines.code_names)), notes=notes)


def variance_shares(model: Model) -> np.ndarray:
    variances = model.points.var(axis=0, ddof=1)
    return variances / variances.sum()


def group_means(model: Model) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """Per group: mean position on the plotted axes and the half-width of its 95% interval."""
    result = {}
    for name in model.group_names:
        members = model.points[[g == name for g in model.unit_groups], :PLOT_DIMS]
        half_width = Z_95 * members.std(axis=0, ddof=1) / np.sqrt(len(members))
        result[name] = (members.mean(axis=0), half_width)
    return result


def summary(model: Model) -> str:
    names = model.rotation["column_names"]
    window = model.window
    lines = [
        f"window: {window['window_size']} lines (lag profile peaks at lag {window['peak_lag']})",
        f"units: {len(model.units)} in groups " + ", ".join(
            f"{g} ({model.unit_groups.count(g)})" for g in model.group_names),
        "variance on the first axes: " + ", ".join(
            f"{n} {share:.1%}" for n, share in zip(names[:4], variance_shares(model)[:4])),
        "goodness of fit (points vs centroids, r with 95% interval):",
    ]
    for name, (r, low, high) in zip(names, model.correlation):
        lines.append(f"  {name:>5}: r = {r:.3f}  [{low:.3f}, {high:.3f}]")
    lines.append("group means (95% interval half-widths):")
    for group, (mean, half) in group_means(model).items():
        lines.append(f"  {group:>10}: {names[0]} {mean[0]:+.3f} (±{half[0]:.3f})   "
                     f"{names[1]} {mean[1]:+.3f} (±{half[1]:.3f})")
    lines += [f"note: {n}" for n in model.notes]
    return "\n".join(lines)


def draw(model: Model, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = model.rotation["column_names"]
    nodes = model.nodes[:, :PLOT_DIMS]
    from_, to = model.connections
    colours = dict(zip(model.group_names, ["#c0392b", "#2471a3"]))
    group_weights = {g: model.line_weights[[u == g for u in model.unit_groups]].mean(axis=0)
                     for g in model.group_names}
    difference = group_weights[model.group_names[0]] - group_weights[model.group_names[1]]
    means = group_means(model)

    reach = np.abs(np.vstack([nodes, model.points[:, :PLOT_DIMS]])).max() * 1.15
    fig, axes = plt.subplots(1, 3, figsize=(16, 5.6), constrained_layout=True)
    panels = [(g, group_weights[g], [g]) for g in model.group_names]
    panels.append((f"{model.group_names[0]} − {model.group_names[1]}", difference, model.group_names))
    scale = 9.0 / max(np.abs(w).max() for _, w, _ in panels)

    for ax, (title, weights, shown_groups) in zip(axes, panels):
        for a, b, w in zip(from_, to, weights):
            if abs(w) < 1e-12:
                continue
            colour = colours[model.group_names[0] if w > 0 else model.group_names[1]] \
                if len(shown_groups) == 2 else colours[shown_groups[0]]
            ax.plot(*zip(nodes[a], nodes[b]), color=colour, lw=abs(w) * scale, alpha=0.55,
                    solid_capstyle="round", zorder=1)
        for group in shown_groups:
            members = [u == group for u in model.unit_groups]
            ax.scatter(*model.points[members, :PLOT_DIMS].T, s=14, color=colours[group], alpha=0.35,
                       zorder=2, label=f"{group} units")
            mean, half = means[group]
            ax.errorbar(*mean, xerr=half[0], yerr=half[1], fmt="s", ms=8, color=colours[group],
                        mec="black", capsize=4, zorder=4, label=f"{group} mean (95% CI)")
        ax.scatter(*nodes.T, s=60, color="black", zorder=3)
        for (x, y), label in zip(nodes, model.code_names):
            ax.annotate(label, (x, y), xytext=(5, 5), textcoords="offset points", fontsize=10)
        ax.axhline(0, color="grey", lw=0.5)
        ax.axvline(0, color="grey", lw=0.5)
        ax.set(xlim=(-reach, reach), ylim=(-reach, reach), aspect="equal", title=title,
               xlabel=names[0], ylabel=names[1])
        ax.legend(loc="best", fontsize=8, framealpha=0.8)
    fig.suptitle(f"KOVA model: window {model.window['window_size']}, {len(model.units)} units")
    fig.savefig(path, dpi=110)
    plt.close(fig)


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("csv", nargs="?", type=Path, default=SAMPLE, help="coded lines, one row per line")
    parser.add_argument("--conversation", default="conversation")
    parser.add_argument("--unit", default="speaker")
    parser.add_argument("--group", default="group", help="a column with exactly two values")
    parser.add_argument("--covariate", default="experience", help="a numeric column")
    parser.add_argument("--codes", default=",".join(SAMPLE_CODES), help="comma-separated code columns")
    parser.add_argument("--rotation", choices=["means", "svd", "gmr"], default="means")
    parser.add_argument("--max-window", type=int, default=20)
    parser.add_argument("--unit-circle", action="store_true", help="move the nodes onto the unit circle")
    parser.add_argument("--picture", type=Path, default=ROOT_PICTURE)
    return parser.parse_args(argv)


def main(argv: list[str] | None = None) -> None:
    args = parse_args(sys.argv[1:] if argv is None else argv)
    started = time.perf_counter()

    def progress(message: str) -> None:
        print(f"[{time.perf_counter() - started:5.2f}s] {message}", flush=True)

    lines = load_lines(args.csv, args.conversation, args.unit, args.group, args.covariate,
                       args.codes.split(","))
    model = fit(lines, args.rotation, args.max_window, args.unit_circle, progress)
    print()
    print(summary(model))
    try:
        draw(model, args.picture)
        print(f"\npicture: {args.picture}")
    except ImportError:
        print("\n(matplotlib is not installed: no picture)")


if __name__ == "__main__":
    main()
