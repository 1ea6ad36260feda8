"""The model's page for many units: file size, the time to write it, and the
time until it has drawn in headless Chromium (Debian's chromium and
chromium-driver, software WebGL).

    .venv/bin/python benchmarks/page.py                      # 200,000 units, undirected and ordered
    .venv/bin/python benchmarks/page.py --units 50000 --repeats 5
    .venv/bin/python benchmarks/page.py --libraries          # the bare scatter in Bokeh and Plotly

The models are built from generated arrays of the right shapes (the sample's
seven codes, its two groups; line weights drawn at random and scaled to
length 1, points on their SVD axes, nodes and centroids fitted by the
module), not fitted from ten million lines: the page reads only the model's
arrays. The undirected model has 21 connections, the ordered one 49 (every
ground → response pair, self-connections included).

The drawn time runs from asking the browser for the page to the flag the
page sets after the first frame that follows Bokeh's document becoming idle;
each load is in a fresh browser, and the median of the loads is reported.
`--libraries` writes a 200,000-point WebGL scatter with a hover tooltip of
name, lines and conversations the way each library embeds it (Bokeh's
`file_html` with inline resources; Plotly's `to_html` with the bundle
inlined) and times it the same way: the measurement behind choosing Bokeh
(needs plotly installed).
"""
from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from browser import model_like, open_page, start_chromium  # noqa: E402

MEGABYTE = 1e6
DRAWN_FLAG = "requestAnimationFrame(() => requestAnimationFrame(() => { window.derovidDrawn = performance.now(); }));"


def drawn_seconds(path: Path, repeats: int) -> list[float]:
    times = []
    for _ in range(repeats):
        driver = start_chromium()
        try:
            times.append(open_page(driver, path, timeout=120))
            errors = [e["message"] for e in driver.get_log("browser") if e["level"] == "SEVERE"]
            if errors:
                raise RuntimeError(f"{path.name}: console errors: {errors[:3]}")
        finally:
            driver.quit()
    return times


def pages(units: int, repeats: int, folder: Path) -> None:
    import derovid
    from derovid.output.page import write_page

    sample = derovid.fit(derovid.read_lines())
    print(f"| model | units | connections | file size | write | drawn (median of {repeats}) |")
    print("|---|---:|---:|---:|---:|---:|")
    for ordered in (False, True):
        model = model_like(sample, units, ordered=ordered, seed=1)
        path = folder / f"page-{'ordered' if ordered else 'undirected'}.html"
        start = time.perf_counter()
        write_page(model, path)
        written = time.perf_counter() - start
        drawn = drawn_seconds(path, repeats)
        print(f"| {'ordered' if ordered else 'undirected'} | {units:,} | {model.line_weights.shape[1]} | "
              f"{path.stat().st_size / MEGABYTE:.1f} MB | {written:.2f} s | {statistics.median(drawn):.2f} s "
              f"({', '.join(f'{t:.2f}' for t in drawn)}) |", flush=True)


def libraries(units: int, repeats: int, folder: Path) -> None:
    rng = np.random.default_rng(1)
    x, y = rng.normal(size=(2, units)).astype(np.float32)
    names = [f"unit-{i:06d}" for i in range(units)]
    lines = rng.integers(1, 300, units).astype(np.int32)
    conversations = rng.integers(1, 4, units).astype(np.int32)

    def bokeh_page(path: Path) -> None:
        from bokeh.document import Document
        from bokeh.embed import file_html
        from bokeh.models import ColumnDataSource, CustomJS, HoverTool
        from bokeh.plotting import figure
        from bokeh.resources import INLINE

        source = ColumnDataSource({"x": x, "y": y, "name": names, "lines": lines, "conversations": conversations})
        plot = figure(output_backend="webgl", frame_width=560, frame_height=560)
        plot.scatter("x", "y", source=source, size=3)
        plot.add_tools(HoverTool(tooltips=[("unit", "@name"), ("lines", "@lines"),
                                           ("conversations", "@conversations")]))
        doc = Document()
        doc.add_root(plot)
        doc.js_on_event("document_ready", CustomJS(code=DRAWN_FLAG))
        path.write_text(file_html(doc, INLINE, "scatter"), encoding="utf-8")

    def plotly_page(path: Path) -> None:
        import plotly.graph_objects as go

        fig = go.Figure(go.Scattergl(
            x=x, y=y, mode="markers", marker={"size": 3}, text=names,
            customdata=np.column_stack([lines, conversations]),
            hovertemplate="unit %{text}<br>lines %{customdata[0]}<br>conversations %{customdata[1]}<extra></extra>"))
        fig.update_layout(width=640, height=640)
        path.write_text(fig.to_html(include_plotlyjs=True, full_html=True,
                                    post_script=f"document.getElementById('{{plot_id}}').on('plotly_afterplot', "
                                                f"function() {{ {DRAWN_FLAG} }}); {DRAWN_FLAG}"),
                        encoding="utf-8")

    print(f"| library | points | file size | write | drawn (median of {repeats}) |")
    print("|---|---:|---:|---:|---:|")
    for name, make in [("bokeh", bokeh_page), ("plotly", plotly_page)]:
        path = folder / f"scatter-{name}.html"
        start = time.perf_counter()
        make(path)
        written = time.perf_counter() - start
        drawn = drawn_seconds(path, repeats)
        print(f"| {name} | {units:,} | {path.stat().st_size / MEGABYTE:.1f} MB | {written:.2f} s | "
              f"{statistics.median(drawn):.2f} s ({', '.join(f'{t:.2f}' for t in drawn)}) |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--units", type=int, default=200_000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--libraries", action="store_true", help="the bare scatter in Bokeh and Plotly")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        (libraries if args.libraries else pages)(args.units, args.repeats, Path(folder))


if __name__ == "__main__":
    main()
