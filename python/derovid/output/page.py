"""The page of a model: one self-contained HTML file (Bokeh, its scripts
inlined) that opens offline in any current browser.

It shows the units' points on two axes the reader chooses (a WebGL scatter,
so that hundreds of thousands of units stay fluid), with each group's mean
and interval where they were computed (the first two axes); the network of
a unit picked by a click or by name, of a group's mean, or the difference
of two groups' means; and the summary text.

To stay small and fast, numbers travel as binary arrays (float32 and int32,
which Bokeh writes compressed and base64-encoded, not as JSON text), and a
unit's network is computed in the page from its row of line weights and the
nodes, never stored per unit: node weights, centroid, edge widths. The two
per-unit parts that Bokeh would encode slowly, the line weights and the
units' names, sit outside its document in elements of their own, read by the
page's script when first needed. Names from the user's files only ever go
in as data shown as text (tooltip fields, text-only elements), never as
markup.
"""
from __future__ import annotations

import base64
import functools
import json
import sys
import zlib
from pathlib import Path
from typing import Any

import numpy as np

from ..base.errors import require
from .files import replacing
from .labels import label_offsets, text_sizes
from .summary import summary

PURPOSE = "the page"
COLOURS = ["#c0392b", "#2471a3", "#229954", "#d68910", "#7d3c98", "#17a589", "#a04000", "#566573"]
MAX_AXES = 6
SCATTER_PIXELS = 560
NETWORK_PIXELS = 520
LABEL_FONT = 13
# The largest node marker's radius, which labels keep clear of.
NODE_RADIUS = 15
# The network's frame reaches past the nodes and nearly all points by this
# much; the points' 99th percentile, so that a few outliers among many
# units do not shrink the network.
FRAME_MARGIN = 1.25
POINT_QUANTILE = 0.99
# The points' frame reaches past the farthest point by this share of the spread.
SCATTER_PADDING = 0.04
LINE_WEIGHTS_ID = "derovid-line-weights"
UNIT_NAMES_ID = "derovid-unit-names"
# zlib's window with a gzip header and trailer, the form Bokeh's arrays take.
GZIP_WINDOW_BITS = 16 + 15
# Below this many units a point is drawn larger and more opaque.
FEW_UNITS = 5000


def page_html(model: Any) -> str:
    """The page as one HTML document."""
    return plan_html(page_plan(model))


def page_plan(model: Any) -> dict[str, Any]:
    """What the page holds, as plain values and arrays (no Bokeh): the
    model's axes, codes, nodes, connections and group statistics, the units'
    names, groups, lines, conversations, points and line weights, and the
    summary text. What is computed from the units (the group means, the
    frames, the extents: `_page_data`) is left to the page's drawing, which
    the command runs in a process of its own while it writes the rest."""
    k = min(MAX_AXES, model.points.shape[1], model.nodes.shape[1])
    statistics = {s.name: s for s in model.group_statistics}
    groups = [str(g) for g in model.group_names]
    from_, to = (np.asarray(side, dtype=np.int32) for side in model.connections)
    return {"names": [str(name) for name in model.unit_names], "summary": summary(model),
            "group_interval": model.group_interval, "ordered": bool(model.ordered),
            "axis_names": [str(n) for n in model.axis_names[:k]],
            "variance_shares": [float(share) for share in np.asarray(model.variance_shares)[:k]],
            "codes": [str(c) for c in model.code_names], "groups": groups,
            "mean": [[float(v) for v in statistics[g].mean[:2]] if g in statistics else None for g in groups],
            "half_width": [[float(v) for v in statistics[g].half_width[:2]] if g in statistics else None
                           for g in groups],
            "nodes": np.ascontiguousarray(model.nodes[:, :k], dtype=np.float64), "from": from_, "to": to,
            "points": np.ascontiguousarray(model.points[:, :k], dtype=np.float32),
            "unit_groups": np.asarray(model.unit_groups, dtype=np.int32),
            "unit_lines": np.asarray(model.unit_lines, dtype=np.int32),
            "unit_conversations": np.asarray(model.unit_conversations, dtype=np.int32),
            "line_weights": np.ascontiguousarray(model.line_weights, dtype="<f4")}


def plan_html(plan: dict[str, Any]) -> str:
    """The page of `page_plan`'s plan as one HTML document."""
    return "".join(_page_parts(plan))


def _page_parts(plan: dict[str, Any]) -> list[str]:
    """The page of `page_plan`'s plan as pieces of text that make the
    document when joined: a 200,000-unit page is tens of megabytes, which
    are written piece by piece rather than copied into one string."""
    bokeh = _bokeh()
    data = _page_data(plan)
    k = data["k"]
    n_units = len(plan["names"])
    units = bokeh.ColumnDataSource(
        {**{f"a{d}": np.ascontiguousarray(plan["points"][:, d], dtype=np.float32).view(_Coordinates)
            for d in range(k)},
         "g": plan["unit_groups"], "lines": plan["unit_lines"],
         "conversations": plan["unit_conversations"]},
        name="units")

    few = n_units <= FEW_UNITS
    # Fixed ranges, set again for other axes: ranges fitted to the data would
    # draw the points a second time once they are known.
    scatter_fig = bokeh.figure(output_backend="webgl", frame_width=SCATTER_PIXELS,
                               x_range=tuple(data["extent"][0]), y_range=tuple(data["extent"][1 % k]),
                               frame_height=SCATTER_PIXELS, tools="pan,wheel_zoom,box_zoom,reset,tap",
                               active_scroll="wheel_zoom", name="scatter_figure",
                               x_axis_label=data["axis_labels"][0], y_axis_label=data["axis_labels"][1 % k])
    mapper = bokeh.LinearColorMapper(palette=data["colours"] * (1 if len(data["colours"]) > 1 else 2),
                                     low=-0.5, high=max(len(data["colours"]), 2) - 0.5)
    alpha = 0.7 if few else 0.35
    scatter = scatter_fig.scatter(x="a0", y=f"a{1 % k}", source=units, size=7 if few else 3,
                                  fill_color={"field": "g", "transform": mapper}, line_color=None,
                                  fill_alpha=alpha, nonselection_fill_alpha=alpha,
                                  selection_fill_alpha=alpha, name="points")
    group_formatter = bokeh.CustomJSHover(args={"names": data["groups"]}, code="return names[value]")
    # The unit's name, by the index of the point under the pointer.
    name_formatter = bokeh.CustomJSHover(args={"names_id": UNIT_NAMES_ID},
                                         code=UNIT_NAMES + "return unitNames()[special_vars.index]")
    hover = bokeh.HoverTool(renderers=[scatter], tooltips=_unit_tooltips(data, 0, 1 % k),
                            formatters={"@g": group_formatter, "$index": name_formatter}, name="unit_hover")
    scatter_fig.add_tools(hover)
    chosen = bokeh.ColumnDataSource({"x": [], "y": []}, name="chosen")
    scatter_fig.scatter(x="x", y="y", source=chosen, size=16, fill_alpha=0,
                        line_color="black", line_width=2.5)
    means = bokeh.ColumnDataSource(_group_means(data), name="means")
    # Annotations and circles only on the WebGL figure: each further kind of
    # WebGL glyph costs a shader compilation, seconds in a software renderer.
    for base, low, high, dimension in [("y", "x0", "x1", "width"), ("x", "y0", "y1", "height")]:
        scatter_fig.add_layout(bokeh.Whisker(source=means, base=base, lower=low, upper=high, dimension=dimension,
                                             line_color="black", line_width=2,
                                             lower_head=bokeh.TeeHead(size=10, line_width=2),
                                             upper_head=bokeh.TeeHead(size=10, line_width=2)))
    mean_marks = scatter_fig.scatter(x="x", y="y", source=means, size=15, fill_color="colour",
                                     line_color="black", line_width=2.5)
    scatter_fig.add_tools(bokeh.HoverTool(renderers=[mean_marks], tooltips=[
        ("group mean", "@group"), ("mean", "(@x{0.000}, @y{0.000})"),
        ("interval half-widths", "(±@hx{0.000}, ±@hy{0.000})")]))

    reach = data["frames"][f"0,{1 % k}"]["reach"]
    net = bokeh.figure(frame_width=NETWORK_PIXELS, frame_height=NETWORK_PIXELS, tools="pan,wheel_zoom,reset",
                       name="network_figure", x_axis_label=data["axis_labels"][0],
                       y_axis_label=data["axis_labels"][1 % k], x_range=(-reach, reach), y_range=(-reach, reach))
    edges = bokeh.ColumnDataSource({"x0": [], "y0": [], "x1": [], "y1": [], "width": [], "colour": [],
                                    "label": [], "weight": []}, name="edges")
    heads = bokeh.ColumnDataSource({"x": [], "y": [], "angle": [], "colour": [], "label": [], "weight": []},
                                   name="heads")
    loops = bokeh.ColumnDataSource({"x": [], "y": [], "width": [], "colour": [], "label": [], "weight": []},
                                   name="loops")
    nodes = bokeh.ColumnDataSource({"x": [], "y": [], "size": [], "colour": [], "name": [], "weight": [],
                                    "dx": [], "dy": []}, name="nodes")
    marks = bokeh.ColumnDataSource({"x": [], "y": [], "marker": [], "label": [], "size": [], "colour": []},
                                   name="marks")
    edge_glyphs = net.segment(x0="x0", y0="y0", x1="x1", y1="y1", source=edges, line_width="width",
                              color="colour", line_alpha=0.6, line_cap="round")
    head_glyphs = net.scatter(x="x", y="y", source=heads, marker="triangle", angle="angle", size=13,
                              fill_color="colour", line_color="white", line_width=1)
    loop_glyphs = net.scatter(x="x", y="y", source=loops, marker="circle", size=2 * NODE_RADIUS + 6,
                              fill_alpha=0, line_color="colour", line_width="width", line_alpha=0.6)
    net.add_tools(bokeh.HoverTool(renderers=[edge_glyphs, head_glyphs, loop_glyphs],
                                  tooltips=[("connection", "@label"), ("weight", "@weight{0.0000}")],
                                  line_policy="interp"))
    # The groups' colours, for the points and the edges, are named below the
    # network: a legend on the WebGL figure makes its first drawing several
    # times slower in a software renderer. Each entry has a glyph of its own,
    # a patch of no area at the origin.
    net.add_layout(bokeh.Legend(items=[bokeh.LegendItem(label=bokeh.value(name), renderers=[
        net.patch(x=[0, 0, 0], y=[0, 0, 0], fill_color=colour, line_color=None, fill_alpha=0.8)])
        for name, colour in zip(data["groups"], data["colours"])], orientation="horizontal",
        location="center", border_line_color=None), "below")
    node_glyphs = net.scatter(x="x", y="y", source=nodes, size="size", fill_color="colour",
                              line_color="white", line_width=1)
    net.add_tools(bokeh.HoverTool(renderers=[node_glyphs],
                                  tooltips=[("code", "@name"), ("node weight", "@weight{0.0000}")]))
    net.text(x="x", y="y", text="name", source=nodes, x_offset="dx", y_offset="dy", text_align="center",
             text_baseline="middle", text_font_size=f"{LABEL_FONT}px", text_color="#222222")
    mark_glyphs = net.scatter(x="x", y="y", source=marks, marker="marker", size="size", fill_color="colour",
                              fill_alpha=0.9, line_color="black", line_width=2)
    net.add_tools(bokeh.HoverTool(renderers=[mark_glyphs],
                                  tooltips=[("", "@label"), ("at", "(@x{0.000}, @y{0.000})")]))

    axis_options = [(str(d), label) for d, label in enumerate(data["axis_labels"])]
    x_select = bokeh.Select(title="horizontal axis", options=axis_options, value="0", name="x_axis", width=170)
    y_select = bokeh.Select(title="vertical axis", options=axis_options, value=str(1 % k), name="y_axis",
                            width=170)
    view_options = [("unit", "selected unit")] + [(f"g{g}", f"mean of {name}")
                                                  for g, name in enumerate(data["groups"])]
    if len(data["groups"]) > 1:
        view_options.append(("diff", "difference of two groups"))
    view = bokeh.Select(title="network", options=view_options, value="g0", name="view", width=220)
    group_options = [(str(g), name) for g, name in enumerate(data["groups"])]
    many = len(data["groups"]) > 2
    first = bokeh.Select(title="first group", options=group_options, value="0", name="first",
                         visible=many, width=150)
    second = bokeh.Select(title="minus", options=group_options, value=str(min(1, len(group_options) - 1)),
                          name="second", visible=many, width=150)
    search = bokeh.TextInput(title="find a unit by name", placeholder="unit name, then Enter",
                             name="search", width=240)
    info = bokeh.Div(text="", render_as_text=True, name="info", width=SCATTER_PIXELS + NETWORK_PIXELS)
    summary_text = bokeh.PreText(text=plan["summary"], name="summary", width=SCATTER_PIXELS + NETWORK_PIXELS)
    title = bokeh.Div(text=f"KOVA model: {n_units:,} units, {len(data['codes'])} codes",
                      render_as_text=True, styles={"font-size": "18px", "font-weight": "bold"})
    caption = bokeh.Div(text=f"Ringed discs with whiskers, shown on {data['axis_names'][0]} and "
                             f"{data['axis_names'][min(1, k - 1)]}, where they were computed: the group means "
                             f"with the {plan['group_interval']}.",
                        render_as_text=True, width=SCATTER_PIXELS + NETWORK_PIXELS)

    redraw = bokeh.CustomJS(args=dict(
        D=data, units=units,
        scatter=scatter, hover=hover, x_select=x_select, y_select=y_select, view=view, first=first,
        second=second, info=info, chosen=chosen, means=means, edges=edges, heads=heads, loops=loops,
        nodes=nodes, marks=marks, scatter_x=scatter_fig.xaxis[0], scatter_y=scatter_fig.yaxis[0],
        net_x=net.xaxis[0], net_y=net.yaxis[0], net_xr=net.x_range, net_yr=net.y_range,
        scatter_xr=scatter_fig.x_range, scatter_yr=scatter_fig.y_range, names_id=UNIT_NAMES_ID),
        code=UNIT_NAMES + REDRAW)
    for widget in (x_select, y_select, view, first, second):
        widget.js_on_change("value", redraw)
    units.selected.js_on_change("indices", redraw)
    search.js_on_change("value", bokeh.CustomJS(args=dict(units=units, info=info, names_id=UNIT_NAMES_ID),
                                                code=UNIT_NAMES + FIND))

    doc = bokeh.Document()
    doc.add_root(bokeh.column(
        title, bokeh.row(x_select, y_select, search, view, first, second),
        bokeh.row(scatter_fig, net), info, caption, summary_text))
    doc.js_on_event("document_ready", redraw)
    doc.js_on_event("document_ready", bokeh.CustomJS(code=DRAWN))
    html = bokeh.file_html(doc, resources=bokeh.INLINE, title="KOVA model")
    # The line weights, the largest part of the page, wait outside Bokeh's
    # document until a unit is first selected: base64 text holds no markup.
    weights = base64.b64encode(np.ascontiguousarray(plan["line_weights"], dtype="<f4").tobytes()).decode("ascii")
    # The names as one JSON list (Bokeh's serializer would take each name
    # apart as an object of its own). JSON escapes every character outside
    # ASCII, and "<" as \u003c, so that no name can end the element or start
    # markup in it.
    names = json.dumps(plan["names"], separators=(",", ":")).replace("<", "\\u003c")
    end = html.rindex("</body>")
    return [html[:end], f'<script type="application/octet-stream" id="{LINE_WEIGHTS_ID}">', weights,
            f'</script>\n<script type="application/json" id="{UNIT_NAMES_ID}">', names, "</script>\n",
            html[end:]]


def write_page(model: Any, path: str | Path) -> Path:
    """Writes the page under a temporary name beside `path`, renamed when complete."""
    return write_page_plan(page_plan(model), Path(path))


def write_page_plan(plan: dict[str, Any], path: Path) -> Path:
    """Writes the page of `page_plan`'s plan under a temporary name beside
    `path`, renamed when complete."""
    parts = _page_parts(plan)
    with replacing(path) as handle:
        handle.writelines(parts)
    return path


class _Coordinates(np.ndarray):
    """A column of float32 coordinates, which Bokeh writes as `_encode_coordinates` does."""


def _encode_coordinates(column: np.ndarray, serializer: Any) -> dict[str, Any]:
    """Bokeh's form of an array (`NDArrayRep`), compressed by Huffman coding
    alone. Bokeh compresses each array with gzip's search for repeats, which
    in coordinates finds next to nothing and took a quarter of the page's
    time at 200,000 units; this is still gzip, decoded in the page as Bokeh's
    own, 3 to 4 times faster to write and no larger."""
    packer = zlib.compressobj(1, zlib.DEFLATED, GZIP_WINDOW_BITS, 9, zlib.Z_HUFFMAN_ONLY)
    packed = packer.compress(np.ascontiguousarray(column, dtype=np.float32).tobytes()) + packer.flush()
    return {"type": "ndarray", "array": {"type": "bytes", "data": base64.b64encode(packed).decode("ascii")},
            "shape": list(column.shape), "dtype": "float32", "order": sys.byteorder}


@functools.cache
def _bokeh() -> Any:
    """The pieces of Bokeh the page is made of, as one namespace (and the
    coordinates' encoding made known to Bokeh, once)."""
    from types import SimpleNamespace

    embed = require("bokeh.embed", PURPOSE)
    models = require("bokeh.models", PURPOSE)
    plotting = require("bokeh.plotting", PURPOSE)
    layouts = require("bokeh.layouts", PURPOSE)
    resources = require("bokeh.resources", PURPOSE)
    document = require("bokeh.document", PURPOSE)
    properties = require("bokeh.core.properties", PURPOSE)
    require("bokeh.core.serialization", PURPOSE).Serializer.register(_Coordinates, _encode_coordinates)
    return SimpleNamespace(
        file_html=embed.file_html, figure=plotting.figure, column=layouts.column, row=layouts.row,
        INLINE=resources.INLINE, Document=document.Document, value=properties.value,
        **{name: getattr(models, name) for name in [
            "ColumnDataSource", "LinearColorMapper", "CustomJSHover", "HoverTool", "Legend", "LegendItem",
            "Select", "TextInput", "Div", "PreText", "CustomJS", "Whisker", "TeeHead"]})


def _page_data(plan: dict[str, Any]) -> dict[str, Any]:
    """The small numbers and names the page's script draws from: axes,
    nodes, connections, group means of the line weights, the group
    statistics, and per pair of axes the network's frame and label offsets."""
    points, nodes, unit_groups = plan["points"], plan["nodes"], plan["unit_groups"]
    line_weights = plan["line_weights"]
    k = points.shape[1]
    names, groups, code_names = plan["axis_names"], plan["groups"], plan["codes"]
    group_members = [unit_groups == g for g in range(len(groups))]
    group_means = [line_weights[members].mean(axis=0, dtype=np.float64) if np.any(members)
                   else np.zeros(line_weights.shape[1]) for members in group_members]
    frames = {}
    sizes = text_sizes(code_names, LABEL_FONT)
    point_reach = np.quantile(np.abs(points), POINT_QUANTILE, axis=0)
    for i in range(k):
        for j in range(k):
            plane = nodes[:, [i, j]]
            reach = FRAME_MARGIN * max(np.abs(plane).max(), point_reach[i], point_reach[j], 1e-9)
            pixels = (plane + reach) * (NETWORK_PIXELS / (2 * reach))
            offsets = label_offsets(pixels, sizes, NODE_RADIUS, bounds=(0, 0, NETWORK_PIXELS, NETWORK_PIXELS))
            frames[f"{i},{j}"] = {"reach": float(reach), "dx": offsets[:, 0].round(1).tolist(),
                                  # Bokeh's text offsets point down.
                                  "dy": (-offsets[:, 1]).round(1).tolist()}
    low, high = points.min(axis=0).astype(np.float64), points.max(axis=0).astype(np.float64)
    pad = SCATTER_PADDING * np.maximum(high - low, 1e-9)
    return {
        "k": k, "n": len(plan["names"]), "m": int(line_weights.shape[1]), "ordered": plan["ordered"],
        "axis_names": names,
        "axis_labels": [f"{name} ({share:.1%})" for name, share in zip(names, plan["variance_shares"])],
        "codes": code_names, "from": np.asarray(plan["from"]).tolist(), "to": np.asarray(plan["to"]).tolist(),
        "nodes": nodes.ravel().tolist(),
        "groups": groups, "colours": [COLOURS[g % len(COLOURS)] for g in range(len(groups))],
        "group_means": np.concatenate(group_means).tolist() if groups else [],
        "group_units": [int(np.count_nonzero(members)) for members in group_members],
        "mean": plan["mean"], "half_width": plan["half_width"],
        "frames": frames, "line_weights_id": LINE_WEIGHTS_ID,
        "extent": np.column_stack([low - pad, high + pad]).tolist(),
    }


def _group_means(data: dict[str, Any]) -> dict[str, list]:
    """The group means and interval ends on the first two axes, as REDRAW
    sets them when those are the axes shown."""
    shown = [g for g, mean in enumerate(data["mean"]) if mean is not None and data["k"] > 1]
    mean = {g: data["mean"][g] for g in shown}
    half = {g: data["half_width"][g] for g in shown}
    return {"x": [mean[g][0] for g in shown], "y": [mean[g][1] for g in shown],
            "x0": [mean[g][0] - half[g][0] for g in shown], "x1": [mean[g][0] + half[g][0] for g in shown],
            "y0": [mean[g][1] - half[g][1] for g in shown], "y1": [mean[g][1] + half[g][1] for g in shown],
            "colour": [data["colours"][g] for g in shown], "group": [data["groups"][g] for g in shown],
            "hx": [half[g][0] for g in shown], "hy": [half[g][1] for g in shown]}


def _unit_tooltips(data: dict[str, Any], x: int, y: int) -> list[tuple[str, str]]:
    """The unit's tooltip; REDRAW builds the same for other axes."""
    return [("unit", "$index{custom}"), ("group", "@g{custom}"), ("lines", "@lines"),
            ("conversations", "@conversations"),
            (data["axis_names"][x], f"@a{x}{{0.000}}"), (data["axis_names"][y], f"@a{y}{{0.000}}")]


# The units' names, parsed from their element once, on first use, and kept
# on the element for every script of the page that reads them.
UNIT_NAMES = """
function unitNames() {
  const element = document.getElementById(names_id);
  if (element.names === undefined) element.names = JSON.parse(element.textContent);
  return element.names;
}
"""

# The page's drawing, run at load and on every change of the axes, the view,
# the groups or the selected unit. Node weights follow the module's rule:
# each connection's line weight credited to both its codes (half to each when
# undirected), the row divided by max(its L1 norm, 1e-4); the centroid is the
# node weights times the nodes.
REDRAW = """
const k = D.k, m = D.m, nCodes = D.codes.length;
const ix = Number(x_select.value), iy = Number(y_select.value);
const key = ix + "," + iy, frame = D.frames[key], reach = frame.reach;
const nodeX = c => D.nodes[c * k + ix], nodeY = c => D.nodes[c * k + iy];
const credit = D.ordered ? 1 : 0.5;

function nodeWeights(row) {
  const w = new Float64Array(nCodes);
  for (let j = 0; j < m; j++) { w[D.from[j]] += credit * row[j]; w[D.to[j]] += credit * row[j]; }
  let total = 0;
  for (let c = 0; c < nCodes; c++) total += Math.abs(w[c]);
  const scale = Math.max(total, 1e-4);
  for (let c = 0; c < nCodes; c++) w[c] /= scale;
  return w;
}
// All units' line weights (units × connections, float32), decoded once.
function lineWeights() {
  if (D.lineWeights === undefined) {
    const text = atob(document.getElementById(D.line_weights_id).textContent);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    D.lineWeights = new Float32Array(bytes.buffer);
  }
  return D.lineWeights;
}
function groupMean(g) { return D.group_means.slice(g * m, (g + 1) * m); }

// The points on the chosen axes, their tooltip, the axes' labels and the
// group means, which exist on the first two axes only. The WebGL figure is
// only touched when something on it changes: each drawing of many points
// costs a software renderer seconds.
if (scatter.glyph.x.field !== "a" + ix || scatter.glyph.y.field !== "a" + iy) {
  scatter.glyph.x = {field: "a" + ix};
  scatter.glyph.y = {field: "a" + iy};
  hover.tooltips = [["unit", "$index{custom}"], ["group", "@g{custom}"], ["lines", "@lines"],
                    ["conversations", "@conversations"],
                    [D.axis_names[ix], "@a" + ix + "{0.000}"], [D.axis_names[iy], "@a" + iy + "{0.000}"]];
  scatter_x.axis_label = D.axis_labels[ix]; scatter_y.axis_label = D.axis_labels[iy];
  [scatter_xr.start, scatter_xr.end] = D.extent[ix];
  [scatter_yr.start, scatter_yr.end] = D.extent[iy];
  const M = {x: [], y: [], x0: [], x1: [], y0: [], y1: [], colour: [], group: [], hx: [], hy: []};
  if (ix < 2 && iy < 2) {
    D.groups.forEach((name, g) => {
      if (D.mean[g] === null) return;
      const x = D.mean[g][ix], y = D.mean[g][iy], hx = D.half_width[g][ix], hy = D.half_width[g][iy];
      M.x.push(x); M.y.push(y); M.x0.push(x - hx); M.x1.push(x + hx); M.y0.push(y - hy); M.y1.push(y + hy);
      M.colour.push(D.colours[g]); M.group.push(name); M.hx.push(hx); M.hy.push(hy);
    });
  }
  means.data = M;
}
net_x.axis_label = D.axis_labels[ix]; net_y.axis_label = D.axis_labels[iy];
net_xr.start = -reach; net_xr.end = reach; net_yr.start = -reach; net_yr.end = reach;

// Which network: the selected unit's, a group's mean, or a difference.
if (cb_obj === units.selected && units.selected.indices.length > 0) view.value = "unit";
const picked = units.selected.indices.length > 0 ? units.selected.indices[0] : -1;
let weights = null, nodeW = null, colourOf = w => "#444444", text = "", marked = [];
const ring = picked >= 0 ? [units.data["a" + ix][picked], units.data["a" + iy][picked]] : [];
const shown = [...chosen.data.x, ...chosen.data.y];
if (ring.length !== shown.length || ring.some((v, i) => v !== shown[i]))
  chosen.data = {x: ring.slice(0, 1), y: ring.slice(1)};
if (view.value === "unit") {
  if (picked < 0) {
    text = "Click a unit's point, or find it by name, to see its network.";
  } else {
    weights = lineWeights().subarray(picked * m, (picked + 1) * m);
    nodeW = nodeWeights(weights);
    const g = units.data.g[picked], colour = D.colours[g];
    colourOf = w => colour;
    let cx = 0, cy = 0;
    for (let c = 0; c < nCodes; c++) { cx += nodeW[c] * nodeX(c); cy += nodeW[c] * nodeY(c); }
    const px = units.data["a" + ix][picked], py = units.data["a" + iy][picked];
    // The centroid first, so that the point stays visible on top of it.
    const name = unitNames()[picked];
    marked = [[cx, cy, "square", "centroid of " + name, 17, "white"],
              [px, py, "circle", "point of " + name, 10, colour]];
    const c = units.data.conversations[picked];
    text = "Unit " + name + " (group " + D.groups[g] + "): " + units.data.lines[picked] +
           " lines in " + c + (c === 1 ? " conversation" : " conversations") + "; point (" +
           px.toFixed(3) + ", " + py.toFixed(3) + "), centroid (" + cx.toFixed(3) + ", " + cy.toFixed(3) +
           "). Edge widths: its line weights; node sizes: its node weights; the open square is its centroid, " +
           "the dot its point.";
  }
} else if (view.value === "diff") {
  const a = Number(first.value), b = Number(second.value);
  const A = groupMean(a), B = groupMean(b);
  weights = A.map((w, j) => w - B[j]);
  const nA = nodeWeights(A), nB = nodeWeights(B);
  nodeW = nA.map((w, c) => w - nB[c]);
  colourOf = w => w >= 0 ? D.colours[a] : D.colours[b];
  text = "Difference of the mean networks, " + D.groups[a] + " minus " + D.groups[b] +
         ": each edge in the colour of the group where the connection is stronger, its width the difference.";
} else {
  const g = Number(view.value.slice(1));
  weights = groupMean(g);
  nodeW = nodeWeights(weights);
  colourOf = w => D.colours[g];
  text = "Mean network of " + D.groups[g] + " (" + D.group_units[g] + " units): edge widths are the " +
         "mean line weights, node sizes the node weights.";
}
info.text = text;

const E = {x0: [], y0: [], x1: [], y1: [], width: [], colour: [], label: [], weight: []};
const H = {x: [], y: [], angle: [], colour: [], label: [], weight: []};
const L = {x: [], y: [], width: [], colour: [], label: [], weight: []};
if (weights !== null) {
  let largest = 0;
  for (let j = 0; j < m; j++) largest = Math.max(largest, Math.abs(weights[j]));
  const shift = 0.018 * reach;
  for (let j = 0; j < m; j++) {
    const w = weights[j], a = D.from[j], b = D.to[j];
    if (largest === 0 || Math.abs(w) < 1e-3 * largest) continue;
    const width = 0.5 + 13 * Math.abs(w) / largest, colour = colourOf(w);
    const label = D.codes[a] + (D.ordered ? " \u2192 " : " \u2013 ") + D.codes[b];
    if (a === b) {
      L.x.push(nodeX(a)); L.y.push(nodeY(a)); L.width.push(width); L.colour.push(colour);
      L.label.push(label); L.weight.push(w);
      continue;
    }
    let x0 = nodeX(a), y0 = nodeY(a), x1 = nodeX(b), y1 = nodeY(b);
    if (D.ordered) {
      // Each direction on its own side of the line between the codes, a
      // chevron pointing from ground to response.
      const dx = x1 - x0, dy = y1 - y0, length = Math.hypot(dx, dy) || 1;
      const ox = dy / length * shift, oy = -dx / length * shift;
      x0 += ox; y0 += oy; x1 += ox; y1 += oy;
      H.x.push(x0 + 0.6 * dx); H.y.push(y0 + 0.6 * dy); H.angle.push(Math.atan2(dy, dx) - Math.PI / 2);
      H.colour.push(colour); H.label.push(label); H.weight.push(w);
    }
    E.x0.push(x0); E.y0.push(y0); E.x1.push(x1); E.y1.push(y1); E.width.push(width);
    E.colour.push(colour); E.label.push(label); E.weight.push(w);
  }
}
edges.data = E; heads.data = H; loops.data = L;

const N = {x: [], y: [], size: [], colour: [], name: [], weight: [], dx: frame.dx, dy: frame.dy};
let largestNode = 0;
if (nodeW !== null) for (let c = 0; c < nCodes; c++) largestNode = Math.max(largestNode, Math.abs(nodeW[c]));
for (let c = 0; c < nCodes; c++) {
  const w = nodeW === null ? 0 : nodeW[c];
  N.x.push(nodeX(c)); N.y.push(nodeY(c)); N.name.push(D.codes[c]); N.weight.push(w);
  N.size.push(8 + (largestNode > 0 ? 22 * Math.sqrt(Math.abs(w) / largestNode) : 0));
  N.colour.push(view.value === "diff" ? colourOf(w) : "#333333");
}
nodes.data = N;
marks.data = {x: marked.map(r => r[0]), y: marked.map(r => r[1]), marker: marked.map(r => r[2]),
              label: marked.map(r => r[3]), size: marked.map(r => r[4]), colour: marked.map(r => r[5])};
"""

# The search box: the unit of that name (else the first whose name contains
# the text, ignoring case) becomes the selected unit.
FIND = """
const wanted = cb_obj.value.trim();
if (wanted === "") return;
const names = unitNames();
let found = names.indexOf(wanted);
if (found < 0) {
  const lower = wanted.toLowerCase();
  found = names.findIndex(name => name.toLowerCase().includes(lower));
}
if (found < 0) { info.text = "No unit's name contains \u201c" + wanted + "\u201d."; return; }
units.selected.indices = [found];
"""

# A flag the page sets once it has drawn, for tests and benchmarks.
DRAWN = """
requestAnimationFrame(() => requestAnimationFrame(() => {
  window.derovidDrawn = performance.now();
}));
"""
