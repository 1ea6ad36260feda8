"""The model's page for many units: file size, the time to write it, and the
time until it has drawn in headless Chromium (Debian's chromium and
chromium-driver, software WebGL).

    .venv/bin/python benchmarks/page.py                      # 200,000 units, undirected and ordered
    .venv/bin/python benchmarks/page.py --units 50000 --repeats 5
    .venv/bin/python benchmarks/page.py --libraries          # the bare scatter in Bokeh and Plotly
    .venv/bin/python benchmarks/page.py --drawing            # the drawing processes' CPU, 200,000 units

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

`--drawing` times the command's two drawing processes (`output/background.py`)
on the undirected model: each is started and left to import its library,
then handed its plan (the picture's and the page's). Reported, as medians
over `--repeats` rounds: the CPU time the command's own process spends
making each plan and handing it over, the CPU time each drawing process
took to start and import, the CPU time it takes from its plan until it has
written its file and ended (read from /proc/PID/stat), and the wall time
from the plans to its end. To compare two versions of the package, run it
with each in turn (e.g. one of them on PYTHONPATH), alternately.
"""
from __future__ import annotations

import argparse
import os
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

    sample = derovid.fit(derovid.sample_lines())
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


def process_state(pid: int) -> tuple[str, float]:
    """A process's state letter and its CPU time so far (user + system, s)."""
    with open(f"/proc/{pid}/stat") as handle:
        fields = handle.read().rpartition(")")[2].split()
    return fields[0], (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_cpu(pid: int) -> float:
    """The CPU time of a process once it waits for input and has stopped
    using the processor: a drawing process that has imported its library."""
    last = process_state(pid)[1]
    while True:
        time.sleep(0.3)
        state, used = process_state(pid)
        if state == "S" and used == last:
            return used
        last = used


def drawing(units: int, repeats: int, folder: Path) -> None:
    import derovid
    from derovid.output.background import PAGE, PICTURE, Drawers
    from derovid.output.page import page_plan
    from derovid.output.picture import picture_plan

    model = model_like(derovid.fit(derovid.sample_lines()), units, seed=1)
    plan_of = {PICTURE: picture_plan, PAGE: page_plan}
    files = {PICTURE: folder / "picture.png", PAGE: folder / "page.html"}
    handing: dict[str, list[float]] = {kind: [] for kind in plan_of}
    ready: dict[str, list[float]] = {kind: [] for kind in plan_of}
    cpu: dict[str, list[float]] = {kind: [] for kind in plan_of}
    wall: dict[str, list[float]] = {kind: [] for kind in plan_of}
    for _ in range(repeats):
        with Drawers(list(plan_of)) as drawers:
            # The processes themselves, to read their CPU time.
            pids = {kind: process.pid for kind, process in drawers._processes.items()}
            before = {kind: idle_cpu(pid) for kind, pid in pids.items()}
            start = time.perf_counter()
            for kind, plan in plan_of.items():
                # What the command spends on the plan and its hand-over.
                own = time.process_time()
                drawers.draw(kind, plan(model), files[kind])
                handing[kind].append(time.process_time() - own)
                ready[kind].append(before[kind])
            running = set(plan_of)
            while running:
                for kind in list(running):
                    state, used = process_state(pids[kind])
                    if state == "Z":     # ended, not yet waited for: its times are final
                        cpu[kind].append(used - before[kind])
                        wall[kind].append(time.perf_counter() - start)
                        running.discard(kind)
                time.sleep(0.005)
            drawers.wait()
    print(f"| drawing | units | plan in the command | CPU to start and import | CPU after its plan "
          f"(median of {repeats}) | wall | file size |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    for kind in plan_of:
        print(f"| {kind} | {units:,} | {statistics.median(handing[kind]):.2f} s | "
              f"{statistics.median(ready[kind]):.2f} s | {statistics.median(cpu[kind]):.2f} s "
              f"({', '.join(f'{t:.2f}' for t in cpu[kind])}) | {statistics.median(wall[kind]):.2f} s | "
              f"{files[kind].stat().st_size / MEGABYTE:.1f} MB |", flush=True)
    print(f"load average {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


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
    parser.add_argument("--drawing", action="store_true", help="the drawing processes' CPU time")
    args = parser.parse_args()
    run = libraries if args.libraries else drawing if args.drawing else pages
    with tempfile.TemporaryDirectory() as folder:
        run(args.units, args.repeats, Path(folder))


if __name__ == "__main__":
    main()
