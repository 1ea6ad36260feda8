"""The main job end to end: the `derovid` command against the pipeline a
competent pandas user writes over the module, on generated corpora; and
what the outputs cost: the bare start of Python with NumPy and pyarrow's
CSV reader, the bundled sample end to end, the command against the API's
read_lines + fit alone, and the share of writing.

    .venv/bin/python benchmarks/end_to_end.py                    # 100,000, 1,000,000, 10,000,000 lines
    .venv/bin/python benchmarks/end_to_end.py --sizes 100000 1000000
    .venv/bin/python benchmarks/end_to_end.py --readme           # also write the table into benchmarks/README.md
    .venv/bin/python benchmarks/end_to_end.py --cores 1 2 all --readme   # on 1, 2 and all cores (taskset)

With --cores, each side runs limited to that many of the cores this
process may use (`taskset`): the command, the peer and a bare
multi-threaded `pyarrow.csv.read_csv` of the same file, which the reading
stage is measured against; each stage's wall and CPU time are recorded
(the command's CPU sampled from /proc at each of its stage lines), and the
times on 1 and 2 cores are projected to 8 and 16 (a serial part and a
part that divides among the cores).

The corpora are seeded and in the sample's format (7 codes, conversations of
200 lines with 4 speakers each, two conditions); they are generated once into
build/corpora. Each side runs in its own process, as a user runs it, the two
alternating; wall time, the stage times each side reports and the peak
resident memory of the process (wait4) are recorded, and the two models are
compared: window, variance shares, fit correlations and the nodes on the
plotted axes (up to the sign of each axis). The command runs both ways it
can draw, alternating: the picture and the page in processes of their own
(its default) and in its own process (DEROVID_DRAWING=here, as before those
processes existed); CPU times include the drawing processes.
"""
from __future__ import annotations

import argparse
import datetime
import json
import multiprocessing
import os
import platform
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
CORPORA = ROOT / "build" / "corpora"
README = HERE / "README.md"
SECTION = "## The main job end to end"
SEED = 20261216
SIZES = [100_000, 1_000_000, 10_000_000]
SMALL_REPEATS = 5
LINES_PER_CONVERSATION = 200
SPEAKERS = 4
CODES = ["Data", "Hypothesis", "Method", "Evidence", "Critique", "Planning", "Social"]
# The command's options for a corpus in the sample's format: its codes and covariate.
CORPUS_OPTIONS = ["--codes", ",".join(CODES), "--covariate", "experience"]
TOPICS = np.array([[0.75, 0.15, 0.10, 0.60, 0.35, 0.05, 0.05],
                   [0.30, 0.35, 0.05, 0.55, 0.65, 0.05, 0.05],
                   [0.10, 0.20, 0.70, 0.05, 0.10, 0.60, 0.10],
                   [0.05, 0.05, 0.25, 0.05, 0.05, 0.55, 0.65]])
CONDITION_TOPICS = np.array([[0.45, 0.35, 0.12, 0.08], [0.10, 0.10, 0.40, 0.40]])
CONDITIONS = ["guided", "open"]
MEAN_TOPIC_LENGTH = 4.0
DATA_STAGES = ["reading", "scan", "accumulation"]
# The command's stage lines, mapped to the stages they open.
COMMAND_STAGES = [("startup", "loading libraries"), ("reading", "reading"), ("scan", "scanning lags"),
                  ("accumulation", "accumulating"), ("model", "building the unit space"), ("writing", "writing the results"),
                  (None, "done")]


# ------------------------------------------------------------ corpora

def topics(rng, condition: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """Each line's topic: drawn by its conversation's condition at the
    conversation's start and then, on average, every MEAN_TOPIC_LENGTH lines."""
    n_lines = len(condition)
    switch = starts | (rng.random(n_lines) < 1 / MEAN_TOPIC_LENGTH)
    cumulative = CONDITION_TOPICS.cumsum(axis=1)[condition]
    candidate = (rng.random((n_lines, 1)) > cumulative).sum(axis=1)
    return candidate[np.maximum.accumulate(np.where(switch, np.arange(n_lines), 0))]


def coded(rng, topic: np.ndarray, experience: np.ndarray) -> np.ndarray:
    """0/1 codes by topic, the second code likelier with experience."""
    p = TOPICS[topic]
    p[:, 1] = np.minimum(0.95, p[:, 1] + 0.02 * experience)
    return (rng.random((len(topic), len(CODES))) < p).astype(np.int8)


def make_corpus(n_lines: int, path: Path, lines_per_conversation: int = LINES_PER_CONVERSATION) -> None:
    """Topics last a few lines and differ by condition, as in the sample."""
    import pyarrow as pa
    import pyarrow.csv as pacsv

    rng = np.random.default_rng(SEED + n_lines)
    n_conversations = -(-n_lines // lines_per_conversation)
    conversation = np.arange(n_lines) // lines_per_conversation
    condition = conversation % 2
    topic = topics(rng, condition, np.arange(n_lines) % lines_per_conversation == 0)
    speaker = rng.integers(0, SPEAKERS, n_lines)
    experience_of = rng.integers(0, 16, (n_conversations, SPEAKERS))
    experience = experience_of[conversation, speaker]
    codes = coded(rng, topic, experience)

    names = np.char.add("c", np.char.zfill(np.arange(n_conversations).astype(str), 6))
    columns = {
        "conversation": pa.DictionaryArray.from_arrays(conversation.astype(np.int32), names.tolist()),
        "speaker": pa.array(np.char.add(names[conversation], np.char.add("-s", (speaker + 1).astype(str)))),
        "group": pa.DictionaryArray.from_arrays(condition.astype(np.int32), CONDITIONS),
        "experience": experience,
        **{name: codes[:, j] for j, name in enumerate(CODES)},
    }
    temporary = path.with_suffix(".part")
    pacsv.write_csv(pa.table(columns), temporary,
                    write_options=pacsv.WriteOptions(quoting_style="none"))
    temporary.replace(path)


def in_child(function, *args) -> None:
    """Runs `function(*args)` in a fresh process and waits for it. Corpora are
    made this way so that this process stays small: the peak resident set the
    kernel reports for a command it starts counts this process's own size at
    the start (the memory it forks from), whatever the command then uses."""
    process = multiprocessing.get_context("spawn").Process(target=function, args=args)
    process.start()
    process.join()
    if process.exitcode != 0:
        sys.exit(f"{function.__name__}{args} failed (exit status {process.exitcode})")


def corpus(n_lines: int) -> Path:
    path = CORPORA / f"lines_{n_lines}.csv"
    if not path.exists():
        CORPORA.mkdir(parents=True, exist_ok=True)
        started = time.perf_counter()
        in_child(make_corpus, n_lines, path)
        print(f"  generated {path} ({path.stat().st_size / 2**20:,.0f} MiB) "
              f"in {time.perf_counter() - started:.1f} s", flush=True)
    return path


# ------------------------------------------------------------ the peer

def peer(path: Path, result_path: Path) -> None:
    """pandas + NumPy over the module, written as a competent user would."""
    started = time.perf_counter()
    stages, stage_cpu = {}, {}

    def mark(name: str, since: list[float] = [started, time.process_time()]) -> None:
        now, cpu = time.perf_counter(), time.process_time()
        stages[name], stage_cpu[name] = now - since[0], cpu - since[1]
        since[:] = [now, cpu]

    import pandas as pd

    import _derovid
    mark("startup")

    frame = pd.read_csv(path, engine="pyarrow",
                        usecols=["conversation", "speaker", "group", "experience", *CODES])
    conversation, _ = pd.factorize(frame["conversation"])
    order = np.argsort(conversation, kind="stable")
    bounds = np.concatenate([[0], np.cumsum(np.bincount(conversation))])
    codes = frame[CODES].to_numpy(dtype=float)[order]
    blocks = [codes[bounds[c]:bounds[c + 1]] for c in range(len(bounds) - 1)]
    mark("reading")

    window = _derovid.ccd_window(blocks, 20)
    window_size = int(window["window_size"])
    mark("scan")

    unit, _ = pd.factorize(frame["speaker"], sort=True)
    unit = unit[order]
    n_units = unit.max() + 1
    sums = np.zeros((n_units, len(CODES) * (len(CODES) - 1) // 2))
    for c, block in enumerate(blocks):
        np.add.at(sums, unit[bounds[c]:bounds[c + 1]],
                  _derovid.accumulate_stanza(block, window_back=window_size))
    mark("accumulation")

    group, group_names = pd.factorize(frame["group"], sort=True)
    unit_group = np.empty(n_units, dtype=int)
    unit_group[unit] = group[order]
    normalised = sums / np.linalg.norm(sums, axis=1, keepdims=True)
    centred = normalised - normalised.mean(axis=0)
    rotation = _derovid.means_rotation(centred, [(np.flatnonzero(unit_group == 0).tolist(),
                                                  np.flatnonzero(unit_group == 1).tolist())])
    points = centred @ rotation["rotation"]
    fitted = _derovid.node_positions(normalised, points, points.shape[1])
    correlation = _derovid.kova_correlation(points[:, :2], fitted["centroids"][:, :2])
    mark("model")

    variances = points.var(axis=0, ddof=1)
    result_path.write_text(json.dumps({
        "stages": stages, "stage_cpu": stage_cpu, "window_size": window_size,
        "variance_shares": (variances / variances.sum()).tolist(),
        "r": correlation[:, 0].tolist(), "nodes": fitted["nodes"].tolist()}))


# ------------------------------------------------------------ running

def measure(command: list[str], cwd: Path, env: dict[str, str] | None = None) -> dict:
    """Wall time, CPU time (user + system, with the processes it waited
    for), peak resident memory (bytes), stdout and stderr of a process."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        started = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - started
        process.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        err.seek(0)
        stdout, stderr = out.read(), err.read()
    if process.returncode != 0:
        sys.exit(f"{' '.join(map(str, command))} failed:\n{stderr}")
    return {"total": elapsed, "cpu": usage.ru_utime + usage.ru_stime, "peak": usage.ru_maxrss * 1024,
            "stdout": stdout, "stderr": stderr}


def run_measured(command: list[str], cwd: Path, env: dict[str, str] | None = None) -> tuple[float, int, str, str]:
    """Wall time, peak resident memory (bytes), stdout and stderr of a process."""
    run = measure(command, cwd, env)
    return run["total"], run["peak"], run["stdout"], run["stderr"]


def command_stages(stderr: str) -> dict[str, float]:
    times = {}
    for line in re.split(r"[\r\n]", stderr):
        found = re.match(r"\[ *(\d+\.\d+)s\] (.*)", line)
        if found:
            for stage, opening in COMMAND_STAGES:
                if found.group(2).startswith(opening):
                    times[opening] = (stage, float(found.group(1)))
    ordered = sorted(times.values(), key=lambda item: item[1])
    return {stage: later - at for (stage, at), (_, later) in zip(ordered, ordered[1:]) if stage}


# How the command draws: the picture and the page in processes of their own,
# or in its own process.
DRAWING = {"derovid": "processes", "drawn here": "here"}
BARE_IMPORT = [sys.executable, "-c", "import numpy, pyarrow.csv"]
# What the picture and the page need before they draw anything: a floor of
# the command's CPU time on a small model.
PLOTTING_IMPORT = [sys.executable, "-c", "import matplotlib.figure, matplotlib.backends.backend_agg, "
                   "bokeh.plotting, bokeh.embed, bokeh.models, bokeh.layouts, bokeh.resources"]
# The API's reading and fitting of a corpus alone, in a fresh process.
API_FIT = ("import sys, derovid\n"
           "derovid.fit(derovid.read_lines(sys.argv[1], codes=sys.argv[2].split(','), covariate='experience'))")


def run_command(path: Path | None, work: Path, drawing: str = "processes") -> dict:
    derovid = Path(sys.executable).parent / "derovid"
    arguments = [str(path), *CORPUS_OPTIONS] if path is not None else []
    run = measure([str(derovid), *arguments, "--out", "out"], work, {**os.environ, "DEROVID_DRAWING": drawing})
    record = json.loads((work / "out" / "model.json").read_text())
    return {"total": run["total"], "cpu": run["cpu"], "peak": run["peak"], "stages": command_stages(run["stderr"]),
            "record": record}


def run_peer(path: Path, work: Path) -> dict:
    result = work / "peer.json"
    run = measure([sys.executable, __file__, "--peer", str(path), str(result)], work)
    return {"total": run["total"], "cpu": run["cpu"], "peak": run["peak"], **json.loads(result.read_text())}


def run_api(path: Path, work: Path) -> dict:
    run = measure([sys.executable, "-c", API_FIT, str(path), ",".join(CODES)], work)
    return {"total": run["total"], "cpu": run["cpu"], "peak": run["peak"], "stages": {}}


def run_import(command: list[str], work: Path) -> dict:
    run = measure(command, work)
    return {"total": run["total"], "cpu": run["cpu"], "peak": run["peak"], "stages": {}}


def fastest(runs: list[dict]) -> dict:
    return min(runs, key=lambda run: run["total"])


def alternating(sides: dict, repeats: int) -> dict[str, dict]:
    """Each side (a name and a function of the work folder) run `repeats`
    times, the order rotating from one round to the next; the fastest run
    of each side."""
    names = list(sides)
    runs: dict[str, list[dict]] = {name: [] for name in names}
    for repeat in range(repeats):
        for name in names[repeat % len(names):] + names[:repeat % len(names)]:
            with tempfile.TemporaryDirectory() as work:
                runs[name].append(sides[name](Path(work)))
    return {name: fastest(found) for name, found in runs.items()}


def same_model(command: dict, peer_result: dict) -> str:
    record = command["record"]
    if record["window"]["window_size"] != peer_result["window_size"]:
        return "window differs"
    # The plotted axes; the trailing ones carry almost no variance.
    nodes = np.array([list(record["nodes"][code].values())[:2] for code in CODES])
    peer_nodes = np.array(peer_result["nodes"])[:, :2]
    signs = np.sign((nodes * peer_nodes).sum(axis=0))
    differences = [
        np.abs(np.array(record["rotation"]["variance_shares"]) - peer_result["variance_shares"]).max(),
        np.abs(np.array([f["r"] for f in record["fit"]]) - peer_result["r"]).max(),
        np.abs(nodes * signs - peer_nodes).max(),
    ]
    return f"max Δ {max(differences):.0e}"


# ------------------------------------------------------------ on a number of cores

CORES_SECTION = "## The main job on 1, 2 and all cores"
# What one read of the whole file costs pyarrow's CSV reader on its own
# threads, the import left out.
BARE_PARSE = ("import json, sys, time\n"
              "import pyarrow.csv\n"
              "wall, cpu = time.perf_counter(), time.process_time()\n"
              "pyarrow.csv.read_csv(sys.argv[1])\n"
              "print(json.dumps({'wall': time.perf_counter() - wall, 'cpu': time.process_time() - cpu}))")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
PROJECTED_CORES = [8, 16]


def usable() -> list[int]:
    return sorted(os.sched_getaffinity(0))


def on_cores(command: list[str], cores: int) -> list[str]:
    """The command limited to the first `cores` of the cores this process may use."""
    return ["taskset", "-c", ",".join(map(str, usable()[:cores])), *command]


def process_cpu(pid: int) -> float | None:
    """User + system time of a running process (all its threads), from /proc."""
    try:
        with open(f"/proc/{pid}/stat") as handle:
            fields = handle.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def measure_stages(command: list[str], cwd: Path, env: dict[str, str] | None = None) -> dict:
    """`measure`, with the process's own CPU time sampled as each stage
    line appears on its standard error."""
    import threading
    lines: list[tuple[float, str, float | None]] = []
    with tempfile.TemporaryFile("w+") as out:
        started = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=subprocess.PIPE, env=env)
        errors: list[bytes] = []

        def follow() -> None:
            held = b""
            while chunk := process.stderr.read1(1 << 16):
                errors.append(chunk)
                held += chunk
                *complete, held = re.split(rb"[\r\n]", held)
                for line in complete:
                    found = re.match(r"\[ *(\d+\.\d+)s\] (.*)", line.decode(errors="replace"))
                    if found:
                        lines.append((float(found.group(1)), found.group(2), process_cpu(process.pid)))

        follower = threading.Thread(target=follow)
        follower.start()
        follower.join()  # the standard error ends when the process does, before it is reaped
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - started
        stderr = b"".join(errors).decode(errors="replace")
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"{' '.join(map(str, command))} failed:\n{stderr}")
    marks = {}
    for at, text, cpu in lines:
        for stage, opening in COMMAND_STAGES:
            if text.startswith(opening):
                marks[opening] = (stage, at, cpu)
    ordered = sorted(marks.values(), key=lambda item: item[1])
    stages = {stage: (later - at, None if cpu is None or later_cpu is None else later_cpu - cpu)
              for (stage, at, cpu), (_, later, later_cpu) in zip(ordered, ordered[1:]) if stage}
    return {"total": elapsed, "cpu": usage.ru_utime + usage.ru_stime, "peak": usage.ru_maxrss * 1024,
            "stages": stages}


def command_on_cores(path: Path, work: Path, cores: int) -> dict:
    derovid = Path(sys.executable).parent / "derovid"
    return measure_stages(on_cores([str(derovid), str(path), *CORPUS_OPTIONS, "--out", "out"], cores), work)


def peer_on_cores(path: Path, work: Path, cores: int) -> dict:
    result = work / "peer.json"
    run = measure(on_cores([sys.executable, __file__, "--peer", str(path), str(result)], cores), work)
    found = json.loads(result.read_text())
    return {"total": run["total"], "cpu": run["cpu"], "peak": run["peak"],
            "stages": {stage: (wall, found["stage_cpu"][stage]) for stage, wall in found["stages"].items()}}


def parse_on_cores(path: Path, work: Path, cores: int) -> dict:
    run = measure(on_cores([sys.executable, "-c", BARE_PARSE, str(path)], cores), work)
    found = json.loads(run["stdout"])
    return {"total": found["wall"], "cpu": found["cpu"], "peak": run["peak"], "stages": {}}


CORE_SIDES = {"derovid": command_on_cores, "peer": peer_on_cores, "bare parse": parse_on_cores}


def cores_table(results: list[dict]) -> list[str]:
    rows = ["| lines | cores | side | libraries | reading (with the scan) | accumulation | model | writing | "
            "total | CPU | peak memory | peer / derovid |", "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        for side, data in r["sides"].items():
            cells = []
            for stage in STAGE_COLUMNS:
                parts = [data["stages"][s] for s in ([stage, "scan"] if stage == "reading" else [stage])
                         if s in data["stages"]]
                if side == "bare parse" and stage == "reading":
                    parts = [(data["total"], data["cpu"])]
                if stage == "scan" or not parts:
                    cells.append("—") if stage != "scan" else None
                    continue
                wall = sum(p[0] for p in parts)
                cpu = sum(p[1] for p in parts) if all(p[1] is not None for p in parts) else None
                cells.append(f"{wall:.2f} s" + (f" (CPU {cpu:.2f})" if cpu is not None else ""))
            ratio = f"{r['sides']['peer']['total'] / data['total']:.2f}" if side == "derovid" else ""
            total = "" if side == "bare parse" else seconds(data["total"])
            cpu = "" if side == "bare parse" else seconds(data["cpu"])
            rows.append(f"| {r['lines']:,} | {r['cores']} | {side} | " + " | ".join(cells)
                        + f" | {total} | {cpu} | {mib(data['peak'])} | {ratio} |")
    return rows


def reading_with_scan(data: dict) -> float:
    return sum(data["stages"][s][0] for s in ("reading", "scan") if s in data["stages"])


def cores_targets(results: list[dict]) -> list[str]:
    notes = []
    for r in results:
        command, peer_result, parse = (r["sides"][side] for side in CORE_SIDES)
        reading = reading_with_scan(command) / parse["total"]
        ratio = peer_result["total"] / command["total"]
        wanted = 3.0 if r["lines"] >= 10_000_000 else 2.0 if r["lines"] >= 1_000_000 else 1.0
        line = (f"- {r['lines']:,} lines on {r['cores']} core{'s' if r['cores'] > 1 else ''}: reading with the "
                f"scan {reading:.2f} × the bare parse (target ≤ 1.5 {mark(reading <= 1.5)}); peer / derovid "
                f"{ratio:.2f} (target ≥ {wanted:g} {mark(ratio >= wanted)})")
        if reading > 1.5 or ratio < wanted:
            # What the command cannot go below in this run: the parse itself,
            # then the model and the writing as they ran.
            floor = parse["total"] + sum(command["stages"].get(s, (0.0, None))[0] for s in ("model", "writing"))
            line += (f"; the floor measured here: the bare parse {parse['total']:.2f} s + model and writing "
                     f"{floor - parse['total']:.2f} s = {floor:.2f} s, peer / floor "
                     f"{peer_result['total'] / floor:.2f}")
        notes.append(line)
    return notes


def projections(results: list[dict]) -> list[str]:
    """Each side's time on 1 and 2 cores split into a serial part s and a
    part p that divides among the cores (t(n) = s + p / n), projected."""
    notes = []
    for n_lines in sorted({r["lines"] for r in results}):
        by_cores = {r["cores"]: r for r in results if r["lines"] == n_lines}
        if 1 not in by_cores or 2 not in by_cores:
            continue
        projected = {}
        for side in ("derovid", "peer"):
            one, two = by_cores[1]["sides"][side]["total"], by_cores[2]["sides"][side]["total"]
            # Noise can make one core more than twice as slow as two: the
            # whole time then counts as divided among the cores.
            divided = min(one, max(0.0, 2 * (one - two)))
            serial = one - divided
            projected[side] = [serial + divided / n for n in PROJECTED_CORES]
        notes.append(f"- {n_lines:,} lines, projected from 1 and 2 cores: " + "; ".join(
            f"{n} cores derovid {c:.2f} s, peer {p:.2f} s (peer / derovid {p / c:.2f})"
            for n, c, p in zip(PROJECTED_CORES, projected["derovid"], projected["peer"])))
    return notes


def run_on_cores(sizes: list[int], core_counts: list[int], repeats: int) -> list[dict]:
    results = []
    for n_lines in sizes:
        path = corpus(n_lines)
        for cores in core_counts:
            sides = {side: lambda work, run=run: run(path, work, cores) for side, run in CORE_SIDES.items()}
            found = alternating(sides, repeats if n_lines >= 10_000_000 else max(repeats, 2))
            results.append({"lines": n_lines, "cores": cores, "sides": found})
            print("\n".join(cores_table(results)[-len(found):]), flush=True)
    return results


def cores_report(results: list[dict], note: str) -> str:
    return "\n".join([
        CORES_SECTION, "",
        "`.venv/bin/python benchmarks/end_to_end.py --cores 1 2 all --readme`: the command, the pandas "
        "peer (as above) and a bare `pyarrow.csv.read_csv` of the same file on its own threads, each "
        "limited by `taskset` to the first 1, 2 or all of the cores; each side alternating with the "
        "others, the fastest run shown. Stage cells: wall time (CPU time of the process in that "
        "stage, all its threads; the command's from /proc at its stage lines, the peer's "
        "`time.process_time`); the bare parse's cell is its `read_csv` call alone. The command reads "
        "CSV input of 2,000,000 lines or more in batches: its reading stage holds the window scan.",
        "", machine(), "", note, "", *cores_table(results), "", *cores_targets(results),
        *projections(results), ""])


# ------------------------------------------------------------ report

def mib(n_bytes: float) -> str:
    return f"{n_bytes / 2**20:,.0f} MiB"


def seconds(value: float) -> str:
    return f"{value:.2f} s"


WRITING_NOTE = (
    "Where writing's time goes: the picture and the page cost mostly their libraries. Each drawing proces"
    's starts Python and the package (about 0.2 s of CPU), imports matplotlib or Bokeh (about 0.5 s each)'
    ' and draws (the picture 0.4 to 0.5 s whatever the units, as it draws at most 2,000 points a group; t'
    "he page 0.3 s at 96 units and 0.5 s at 20,000); the unit table (formatted by the package's kernel, b"
    'yte for byte as pyarrow writes it, 1,024 rows at a time on as many threads as the process has cores,'
    " at most four, and written in order) takes 0.12 s of CPU at 20,000 units (pyarrow's writer 0.15 s), "
    "the summary, the record and the saved model a few milliseconds. Drawn in the command's own process t"
    "he same imports and drawings run one after the other, and the interpreter's teardown of the two libr"
    'aries adds 0.1 to 0.5 s after the last stage line. On two cores the processes gain where the command'
    ' leaves a core idle (starting, fitting, writing); while pyarrow parses on both cores they take CPU f'
    'rom the reading, so on a machine that other jobs load the two ways come close. At 200,000 units (the'
    ' 10,000,000-line corpus) the writing itself is the floor: the unit table is 186 MB of text (43 numbe'
    'rs of up to 17 digits for each unit), which took 0.82 to 0.87 s in the command on two threads, 0.92 '
    'to 1.03 s of CPU with the writing into the page cache (2.4 s on one thread, measured in the same way'
    " before); the page's process takes 0.66 to 0.74 s after its plan (Bokeh's document of 200,000 points"
    '), the picture 0.4 to 0.5 s, the plans, the record and the saved model about 0.15 s: 2.1 to 2.4 s of'
    ' CPU, at least 1.1 to 1.2 s on two cores, 16 to 17% of a run of 7 s.')
STAGE_COLUMNS = ["startup", "reading", "scan", "accumulation", "model", "writing"]
# The API's reading and fitting alone is timed up to this size.
API_UP_TO = 1_000_000


def table(results: list[dict]) -> list[str]:
    rows = ["| lines | side | libraries | reading | scan | accumulation | model | writing | total | CPU | "
            "peak memory | peer/side | same result |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for result in results:
        peer_total = result["sides"]["peer"]["total"]
        for side, data in result["sides"].items():
            cells = [seconds(data["stages"][s]) if s in data["stages"] else "—" for s in STAGE_COLUMNS]
            ratio = f"{peer_total / data['total']:.2f}" if side != "peer" else ""
            same = result["same"].get(side, "")
            rows.append(f"| {result['lines']:,} | {side} | " + " | ".join(cells)
                        + f" | {seconds(data['total'])} | {seconds(data['cpu'])} | {mib(data['peak'])} | "
                        f"{ratio} | {same} |")
    return rows


def mark(met: bool) -> str:
    return "✓" if met else "✗"


def per_line(results: list[dict]) -> list[str]:
    notes = []
    stages = [r["sides"]["derovid"]["stages"] for r in results]
    # Read in batches, the command sums the window's scan in its first pass
    # over the lines, which its reading stage then holds.
    together = any("scan" not in found for found in stages)
    groups = ([("reading with the scan", ["reading", "scan"]), ("accumulation", ["accumulation"])] if together
              else [(stage, [stage]) for stage in DATA_STAGES])
    for label, parts in groups:
        values = [(r["lines"], sum(found.get(part, 0.0) for part in parts) / r["lines"] * 1e9)
                  for r, found in zip(results, stages)]
        spread = max(v for _, v in values) / min(v for _, v in values)
        notes.append(f"- {label}, ns per line: " + ", ".join(f"{n:,} lines {v:.0f}" for n, v in values)
                     + f" (largest / smallest {spread:.2f}, target ≤ 1.5 {mark(spread <= 1.5)})")
    return notes


def peer_target(n_lines: int) -> float | None:
    """The end-to-end ratio the command must reach against the peer."""
    return 2.0 if n_lines >= 10_000_000 else 1.5 if n_lines >= 1_000_000 else None


def targets(results: list[dict]) -> list[str]:
    notes = []
    for r in results:
        sides = r["sides"]
        command, here, peer_result = sides["derovid"], sides["drawn here"], sides["peer"]
        ratio = peer_result["total"] / command["total"]
        wanted = peer_target(r["lines"])
        writing = command["stages"]["writing"]
        line = (f"- {r['lines']:,} lines: peer/derovid {ratio:.2f}"
                + (f" (target ≥ {wanted:g} {mark(ratio >= wanted)})" if wanted else "")
                + f"; writing {writing:.2f} s, {writing / command['total']:.0%} of the command's time "
                f"(drawn in its own process: {here['stages']['writing']:.2f} s, "
                f"{here['stages']['writing'] / here['total']:.0%})")
        if r["lines"] >= 10_000_000:
            share = writing / command["total"]
            line += (f" (target ≤ 10% {mark(share <= 0.10)}); peak memory {mib(command['peak'])} "
                     f"(target ≤ 2 GB {mark(command['peak'] <= 2e9)})")
        if "API read + fit" in sides:
            api = sides["API read + fit"]
            cores = os.cpu_count() or 1
            floor = max(api["total"], command["cpu"] / cores)
            line += (f"; command / API read + fit {command['total'] / api['total']:.2f} "
                     f"(CPU {command['cpu'] / api['cpu']:.2f}; target ≤ 1.4 "
                     f"{mark(command['total'] / api['total'] <= 1.4)}; drawn in its own process "
                     f"{here['total'] / api['total']:.2f}); the floor: the command's {command['cpu']:.2f} s "
                     f"of CPU on {cores} cores, or the API's wall time if longer, {floor:.2f} s, "
                     f"{floor / api['total']:.2f} × the API")
        notes.append(line)
    return notes


# The command when this work began, without the interactive page: wall
# time, writing and peak memory (fastest runs, this machine).
BEFORE = {"sample": ("0.97–1.1 s", "0.70 s", "156 MB"), 1_000_000: ("1.77 s", "0.87 s", "250 MB"),
          10_000_000: ("7.7 s", "≈ 1.6 s", "747 MB")}


def before_and_after(sample: dict[str, dict], results: list[dict]) -> list[str]:
    """The command's rows of BEFORE against this run's."""
    rows = ["Before and after, the command as users run it (before: when this work began, without the "
            "interactive page; after: this run, which writes the page too; fastest runs):", "",
            "| input | before: command | before: writing | before: peak memory | after: command | "
            "after: writing | after: peak memory |", "|---|---|---|---|---|---|---|"]
    after = {"sample": sample["derovid"], **{r["lines"]: r["sides"]["derovid"] for r in results}}
    for key, (total, writing, peak) in BEFORE.items():
        if key not in after:
            continue
        run = after[key]
        stages = run.get("stages", {})
        rows.append(f"| {'the bundled sample (1,931 lines)' if key == 'sample' else f'{key:,} lines'} | "
                    f"{total} | {writing} | {peak} | {seconds(run['total'])} | "
                    f"{seconds(stages['writing']) if 'writing' in stages else '—'} | "
                    f"{mib(run['peak'])} |")
    return rows


def sample_lines(sample: dict[str, dict]) -> list[str]:
    bare = sample["bare import"]
    rows = ["| run | wall | CPU | wall / bare import |", "|---|---|---|---|"]
    for side, data in sample.items():
        rows.append(f"| {side} | {seconds(data['total'])} | {seconds(data['cpu'])} | "
                    f"{data['total'] / bare['total']:.1f} |")
    command, plotting = sample["derovid"], sample["import matplotlib + Bokeh"]
    ratio = command["total"] / bare["total"]
    cores = os.cpu_count() or 1
    return rows + ["", f"- the bundled sample end to end: {ratio:.1f} × the bare import "
                       f"(target ≤ 4 {mark(ratio <= 4)}); the floor: importing matplotlib and Bokeh alone "
                       f"takes {plotting['cpu']:.2f} s of CPU ({plotting['cpu'] / bare['total']:.1f} × the bare "
                       f"import's wall time), and the whole run {command['cpu']:.2f} s of CPU, at best "
                       f"{command['cpu'] / cores:.2f} s on {cores} cores "
                       f"({command['cpu'] / cores / bare['total']:.1f} × the bare import)"]


def machine() -> str:
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    load = ", ".join(f"{value:.1f}" for value in os.getloadavg())
    return (f"Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}, Python "
            f"{platform.python_version()}, NumPy {np.__version__}  \nDate: {datetime.date.today()}; "
            f"load average at the end of the run {load} (1, 5, 15 minutes; the run's own processes "
            f"count in it, up to about 2 on two cores); above that, other jobs shared the machine and "
            f"the times are inflated and noisy. Even on a quiet machine a side's stage can differ "
            f"by 20 % or more between runs")


def write_readme(text: str, section: str = SECTION) -> None:
    """Puts `text` in place of the README's section headed `section`, or
    at its end when it has none."""
    current = README.read_text()
    start = current.find(section)
    if start < 0:
        README.write_text(current.rstrip() + "\n\n" + text.rstrip() + "\n")
        return
    following = current.find("\n## ", start + len(section))
    rest = current[following + 1:] if following >= 0 else ""
    README.write_text(current[:start] + text.rstrip() + "\n" + ("\n" + rest if rest else ""))


def main() -> None:
    if len(sys.argv) == 4 and sys.argv[1] == "--peer":
        peer(Path(sys.argv[2]), Path(sys.argv[3]))
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--repeats", type=int, default=2,
                        help="runs of each side per size (at least %d below 10,000,000 lines); "
                             "the fastest is reported" % SMALL_REPEATS)
    parser.add_argument("--readme", action="store_true")
    parser.add_argument("--cores", nargs="+", metavar="N",
                        help="run limited to each of these core counts ('all': every usable core)")
    parser.add_argument("--note", default="", help="a line about the run written above its table")
    args = parser.parse_args()
    if args.cores:
        counts = sorted({len(usable()) if n == "all" else min(int(n), len(usable())) for n in args.cores})
        text = cores_report(run_on_cores(args.sizes, counts, args.repeats), args.note)
        print()
        print(text)
        if args.readme:
            write_readme(text, CORES_SECTION)
        return

    with tempfile.TemporaryDirectory() as work:
        run_command(None, Path(work))  # the first run of a fresh install compiles its bytecode
    sample = alternating({"bare import": lambda work: run_import(BARE_IMPORT, work),
                          "import matplotlib + Bokeh": lambda work: run_import(PLOTTING_IMPORT, work),
                          **{side: lambda work, drawing=drawing: run_command(None, work, drawing)
                             for side, drawing in DRAWING.items()}}, SMALL_REPEATS)
    print("\n".join(sample_lines(sample)), flush=True)

    results = []
    for n_lines in args.sizes:
        path = corpus(n_lines)
        sides = {side: lambda work, drawing=drawing: run_command(path, work, drawing)
                 for side, drawing in DRAWING.items()}
        sides["peer"] = lambda work: run_peer(path, work)
        if n_lines <= API_UP_TO:
            sides["API read + fit"] = lambda work: run_api(path, work)
        # Small corpora take a second or two a run, in which a stage of
        # tens of milliseconds moves by half between runs: more runs there.
        repeats = args.repeats if n_lines >= 10_000_000 else max(args.repeats, SMALL_REPEATS)
        found = alternating(sides, repeats)
        results.append({"lines": n_lines, "sides": found,
                        "same": {side: same_model(found[side], found["peer"]) for side in DRAWING}})
        print("\n".join(table(results)[-len(found):]), flush=True)

    text = "\n".join([
        SECTION, "",
        "`.venv/bin/python benchmarks/end_to_end.py` (see its docstring). Peer: `pandas.read_csv"
        "(engine=\"pyarrow\")`, conversations by `pandas.factorize` and a stable argsort, one "
        "`ccd_window` over all blocks, `accumulate_stanza` per block with `np.add.at` into unit sums, "
        "then the means rotation, `node_positions` and `kova_correlation`. The command's times "
        "include its checks and every default output (summary, JSON record, unit table, picture, "
        "page, saved model); `derovid` draws the picture and the page in processes of their own, "
        "`drawn here` in its own process (`DEROVID_DRAWING=here`); `API read + fit` is "
        "`derovid.fit(derovid.read_lines(...))` alone in a fresh process; stage times come "
        "from its stage lines (reading includes grouping by conversation), totals are the wall time "
        "of the process, CPU its user + system time with the processes it waited for, memory its "
        "peak resident set. Each side ran `--repeats` times (five times "
        "below 10,000,000 lines), "
        "alternating; the fastest run of each is shown. The command scans the window batch by "
        "batch (per-lag sums added up), the peer in one `ccd_window` call; both run the same "
        "kernel.", "",
        machine(), "", "The bundled sample (1,931 lines) against the bare start of Python with NumPy and "
        "pyarrow's CSV reader (`python -c \"import numpy, pyarrow.csv\"`), fastest of five alternating runs:", "",
        *sample_lines(sample), "", *table(results), "", *per_line(results), *targets(results), "",
        WRITING_NOTE, "", *before_and_after(sample, results), ""])
    print()
    print(text)
    if args.readme:
        write_readme(text)


if __name__ == "__main__":
    main()
