"""The command on a local Dask cluster of two worker processes against the
command in one process, whole runs timed as users run them (the cluster's
start-up included), on three workloads:

- corpus: 10,000,000 lines in 20 CSV files of whole conversations (the
  seeded corpus of benchmarks/end_to_end.py, split at conversation ends);
- permutations: 2,000 relabellings of a corpus of 20,000 units (5,000
  conversations of 40 lines with 4 speakers each, 200,000 lines), with the
  means rotation, whose first axis is the direction between the group means
  (the relabellings' statistics come from matrix products);
- permutations-gmr: the same with the generalized means rotation, refitted
  (Lasso and all) for every relabelling.

    .venv/bin/python benchmarks/cluster.py                # all, one run of each side
    .venv/bin/python benchmarks/cluster.py --readme       # also write the section of benchmarks/README.md

Each side runs as its own process; the two models are compared (window, the
permutation test, variance shares, fit and nodes). Then one instrumented run
through the API on a fresh two-worker cluster says where the cluster's time
goes: start-up, each phase's wall time against the work its tasks did (sum
of their compute time over two workers), transfers, and the client's own
reduction.
"""
from __future__ import annotations

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import end_to_end  # noqa: E402  (the corpus generator and the machine line)

CORPORA = end_to_end.CORPORA
SECTION = "## The command on a cluster"
CORPUS_LINES, CORPUS_FILES = 10_000_000, 20
PERMUTATION_LINES, PERMUTATION_CONVERSATION_LINES, PERMUTATIONS = 200_000, 40, 2_000
WORKERS = 2
TARGETS = {"corpus": 1.4, "permutations": 1.6, "permutations-gmr": 1.6}


# ------------------------------------------------------------ corpora

def corpus_files() -> list[Path]:
    folder = CORPORA / f"split_{CORPUS_LINES}_{CORPUS_FILES}"
    files = [folder / f"part-{k:02d}.csv" for k in range(CORPUS_FILES)]
    if not all(f.exists() for f in files):
        end_to_end.in_child(split_corpus, end_to_end.corpus(CORPUS_LINES), files)
    return files


def split_corpus(whole: Path, files: list[Path]) -> None:
    """Whole conversations per file, in order."""
    import pyarrow.csv as pacsv
    table = pacsv.read_csv(whole)
    per_file = CORPUS_LINES // CORPUS_FILES
    assert per_file % end_to_end.LINES_PER_CONVERSATION == 0, "files must hold whole conversations"
    files[0].parent.mkdir(parents=True, exist_ok=True)
    for k, path in enumerate(files):
        pacsv.write_csv(table.slice(k * per_file, per_file), path,
                        write_options=pacsv.WriteOptions(quoting_style="none"))


def permutation_corpus() -> list[Path]:
    path = CORPORA / f"units_{PERMUTATION_LINES}_{PERMUTATION_CONVERSATION_LINES}.csv"
    if not path.exists():
        CORPORA.mkdir(parents=True, exist_ok=True)
        end_to_end.in_child(end_to_end.make_corpus, PERMUTATION_LINES, path, PERMUTATION_CONVERSATION_LINES)
    return [path]


PERMUTATION_OPTIONS = {"permutations": PERMUTATIONS, "seed": 1}
# name: (files, the command's options, the API's options)
WORKLOADS = {
    "corpus": (corpus_files, [], {}),
    "permutations": (permutation_corpus, ["--permutations", str(PERMUTATIONS), "--seed", "1"],
                     PERMUTATION_OPTIONS),
    "permutations-gmr": (permutation_corpus,
                         ["--rotation", "gmr", "--permutations", str(PERMUTATIONS), "--seed", "1"],
                         {"rotation": "gmr", **PERMUTATION_OPTIONS}),
}


# ------------------------------------------------------------ the command

def stage_times(stderr: str) -> dict[str, float]:
    """Seconds from each stage line to the next, by the stage's first words."""
    marks = []
    for line in re.split(r"[\r\n]", stderr):
        found = re.match(r"\[ *(\d+\.\d+)s\] (\S+(?: \S+)?)", line)
        if found:
            marks.append((found.group(2), float(found.group(1))))
    return {name: later - at for (name, at), (_, later) in zip(marks, marks[1:])}


def run_command(files: list[Path], options: list[str], workers: int | None, work: Path) -> dict:
    command = [str(Path(sys.executable).parent / "derovid"), *map(str, files), *end_to_end.CORPUS_OPTIONS,
               *options, "--out", "out"]
    if workers:
        command += ["--workers", str(workers)]
    elapsed, peak, _, stderr = end_to_end.run_measured(command, work)
    return {"total": elapsed, "peak": peak, "stages": stage_times(stderr),
            "warnings": [line for line in stderr.splitlines() if "warn" in line.lower()],
            "record": json.loads((work / "out" / "model.json").read_text())}


def difference(found: dict, expected: dict) -> str:
    """The largest difference of the models' numbers; windows and
    permutation tests must be equal."""
    if found["window"]["window_size"] != expected["window"]["window_size"]:
        return "window differs"
    if found.get("permutation_test") != expected.get("permutation_test"):
        return "permutation test differs"

    def numbers(record):
        nodes = [list(v.values()) for v in record["nodes"].values()]
        return np.concatenate([np.ravel(nodes), record["rotation"]["variance_shares"],
                               [f["r"] for f in record["fit"]]])
    return f"max Δ {np.abs(numbers(found) - numbers(expected)).max():.0e}"


# ------------------------------------------------------------ where the time goes

class _Marks:
    """A progress reporter that records when each stage of the fit begins."""

    def __init__(self, marks: list):
        self.marks = marks

    def stage(self, message: str) -> None:
        self.marks.append((message.split()[0], time.time()))

    def bar(self, total: int, unit: str):
        from derovid.base.progress import SILENT
        return SILENT.bar(total, unit)


def instrumented(files: list[Path], options: dict) -> dict:
    """Phases of one run through the API on a fresh cluster, with the
    compute and transfer time of the tasks that ran in each (task times are
    the workers' wall clocks, on this machine the client's)."""
    import derovid
    from derovid.api import fit_options, fit_reporting
    from derovid import cluster
    from distributed import get_task_stream

    phases = {}
    started = time.time()
    with cluster.connect(workers=WORKERS) as client:
        phases["cluster start-up"] = {"wall": time.time() - started}
        with get_task_stream(client) as stream:
            marks = [("reading", time.time())]
            lines = derovid.read_lines([str(f) for f in files], client=client, covariate="experience",
                                       codes=end_to_end.CODES)
            fit_reporting(lines, _Marks(marks), **fit_options(client=client, **options))
            marks.append(("end", time.time()))
        tasks = stream.data
    for (name, at), (_, until) in zip(marks, marks[1:]):
        phase = {"wall": until - at, "compute": 0.0, "transfer": 0.0, "tasks": 0}
        for task in tasks:
            spans = [s for s in task["startstops"] if at <= s["start"] < until]
            phase["tasks"] += any(s["action"] == "compute" for s in spans)
            for span in spans:
                phase["compute" if span["action"] == "compute" else "transfer"] += span["stop"] - span["start"]
        phases[name] = phase
    return phases


# ------------------------------------------------------------ the run-time model

NOOP_TASKS = 200
CORPUS_UNITS = 200_000  # 50,000 conversations of four speakers each
PROJECTED_LINES, PROJECTED_FILES, PROJECTED_UNITS = 100_000_000, 200, 2_000_000
PROJECTED_WORKERS = [4, 16, 64]
TRACED_WORKERS = [1, 2]
VALIDATION_TARGET = 0.15
MODEL_PHASES = ("building", "rotating")
SPEEDUP_TARGET = 8


def _noop(value):
    return value


def task_overhead(client) -> float:
    """Seconds a task costs beyond its work: no-op tasks, mapped and
    gathered, per task (after a few to warm the scheduler up)."""
    client.gather(client.map(_noop, range(10), pure=False))
    started = time.perf_counter()
    client.gather(client.map(_noop, range(NOOP_TASKS), pure=False))
    return (time.perf_counter() - started) / NOOP_TASKS


class _PhaseMarks:
    """A progress reporter that records, when each stage begins, the time,
    the client's CPU time and the CPU time of every worker process (all
    their threads: pyarrow parses with several)."""

    def __init__(self, client):
        self.client, self.marks = client, []

    def mark(self, name: str) -> None:
        workers = self.client.run(time.process_time)
        self.marks.append({"phase": name, "at": time.time(), "client_cpu": time.process_time(),
                           "worker_cpu": sum(workers.values())})

    def stage(self, message: str) -> None:
        self.mark(message.split()[0])

    def bar(self, total: int, unit: str):
        from derovid.base.progress import SILENT
        return SILENT.bar(total, unit)


def busy_time(spans: list[tuple[float, float]]) -> float:
    """The length of the union of intervals: time some worker computes."""
    total, reach = 0.0, -np.inf
    for start, stop in sorted(spans):
        if stop > reach:
            total += stop - max(start, reach)
            reach = stop
    return total


def traced(files: list[Path], workers: int) -> dict:
    """One run through the API (reading and fitting; no writing) on a fresh
    cluster of `workers`, with Dask's task stream: per phase its wall time,
    the tasks' compute times, the time no worker computes (the serial
    part: the client's work, transfers, scheduling), the client's and the
    workers' CPU time."""
    import derovid
    from derovid.api import fit_options, fit_reporting
    from derovid import cluster
    from distributed import get_task_stream

    with cluster.connect(workers=workers) as client:
        overhead = task_overhead(client)
        marks = _PhaseMarks(client)
        started = time.perf_counter()
        with get_task_stream(client) as stream:
            marks.mark("reading")
            lines = derovid.read_lines([str(f) for f in files], client=client, covariate="experience",
                                       codes=end_to_end.CODES)
            model = fit_reporting(lines, marks, **fit_options(client=client))
            marks.mark("end")
        wall = time.perf_counter() - started
        tasks = stream.data
        worker_peak = max(client.run(_peak_memory).values())
    whole_calls = min(whole_matrix_calls(model) for _ in range(3))
    phases = []
    for mark, following in zip(marks.marks, marks.marks[1:]):
        at, until = mark["at"], following["at"]
        spans = [(s["start"], s["stop"]) for task in tasks for s in task["startstops"]
                 if s["action"] == "compute" and at <= s["start"] < until]
        phase_wall = until - at
        phases.append({"phase": mark["phase"], "wall": phase_wall, "durations": [b - a for a, b in sorted(spans)],
                       "serial": phase_wall - busy_time(spans),
                       "client_cpu": following["client_cpu"] - mark["client_cpu"],
                       "worker_cpu": following["worker_cpu"] - mark["worker_cpu"]})
    return {"workers": workers, "wall": wall, "overhead": overhead, "phases": phases,
            "partitions": partitions(CORPUS_FILES, workers), "worker_peak": worker_peak,
            "whole_calls": whole_calls}


def whole_matrix_calls(model) -> float:
    """The time of the module's calls that take every unit of the model at
    once (the means rotation, the node fit, the fit's correlation), made
    again here on the fitted model's own arrays: the least the model costs
    where it is fitted in one place."""
    import _derovid
    weights, groups = model.line_weights, model.unit_groups
    centred = weights - weights.mean(axis=0)
    pairs = [(np.flatnonzero(groups == 0).tolist(), np.flatnonzero(groups == 1).tolist())]
    started = time.perf_counter()
    _derovid.means_rotation(centred, pairs)
    _derovid.node_positions(weights, model.points, model.points.shape[1])
    _derovid.kova_correlation(model.points[:, :2], model.centroids[:, :2])
    return time.perf_counter() - started


def _peak_memory() -> int:
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def partitions(files: int, workers: int) -> int:
    """How many partitions `read_partitions` makes of `files` files."""
    from derovid.reading.partitions import PARTITIONS_PER_WORKER
    per_task = -(-files // (PARTITIONS_PER_WORKER * workers))
    return -(-files // per_task)


def makespan(durations: list[float], workers: int) -> float:
    """Tasks taken in order by the first worker free (as Dask hands out
    tasks of equal priority)."""
    free = [0.0] * workers
    for duration in durations:
        k = int(np.argmin(free))
        free[k] += duration
    return max(free)


def predicted(trace: dict, workers: int, cores: int, overhead: float) -> dict:
    """The wall time of each phase on `workers` from a traced run's tasks:
    its serial part less the traced run's per-task overheads, the tasks'
    own overheads shared among the workers, and the tasks' work, which
    takes at least the makespan of their durations on the workers and at
    least their CPU time spread over the machine's cores."""
    phases = {}
    for phase in trace["phases"]:
        n = len(phase["durations"])
        serial = phase["serial"] - n * trace["overhead"] / trace["workers"] + n * overhead / workers
        work = max(makespan(phase["durations"], workers), phase["worker_cpu"] / cores) if n else 0.0
        phases[phase["phase"]] = max(0.0, serial) + work
    return phases


def projected(trace: dict, workers: int, overhead: float) -> dict:
    """The run at PROJECTED_LINES in PROJECTED_FILES files with
    PROJECTED_UNITS units on `workers` workers, each on its own core, from
    a one-worker trace at CORPUS_LINES: a task's work is its CPU time per
    line times its partition's lines; the serial part (the client's work,
    transfers of per-unit sums, scheduling) grows with the units."""
    line_scale, unit_scale = PROJECTED_LINES / CORPUS_LINES, PROJECTED_UNITS / CORPUS_UNITS
    parts = partitions(PROJECTED_FILES, workers)
    phases = {}
    for phase in trace["phases"]:
        n = len(phase["durations"])
        serial = max(0.0, phase["serial"] - n * trace["overhead"]) * unit_scale
        if not n:
            phases[phase["phase"]] = serial
            continue
        # A phase has a task or two per partition (reading: the read and
        # the description of each).
        tasks_per_partition = max(1, round(n / trace["partitions"]))
        task_cpu = phase["worker_cpu"] * line_scale / parts / tasks_per_partition
        tasks = parts * tasks_per_partition
        phases[phase["phase"]] = serial + -(-tasks // workers) * (task_cpu + overhead)
    return phases


def one_process(stages: dict) -> float:
    """The one-process command without its writing at PROJECTED_LINES and
    PROJECTED_UNITS, from its stages at CORPUS_LINES: the data stages scaled
    by the lines, the model by the units, the libraries as they are."""
    line_scale, unit_scale = PROJECTED_LINES / CORPUS_LINES, PROJECTED_UNITS / CORPUS_UNITS
    total = 0.0
    for name, value in stages.items():
        if name.startswith("writing") or name.startswith("done"):
            continue
        scale = 1.0 if name.startswith("loading") else \
            unit_scale if name.startswith(MODEL_PHASES) else line_scale
        total += value * scale
    return total


def model_report(files: list[Path]) -> list[str]:
    """Traces of one- and two-worker runs, the two-worker run predicted from
    the one-worker trace, the one-process command, and the projection."""
    cores = os.cpu_count()
    loads = [load()]
    with tempfile.TemporaryDirectory() as work:
        alone = run_command(files, [], None, Path(work))
    loads.append(load())
    traces = {}
    for workers in TRACED_WORKERS:
        traces[workers] = traced(files, workers)
        loads.append(load())
    one, two = traces[1], traces[2]
    prediction = predicted(one, 2, cores, two["overhead"])
    check = predicted(one, 1, cores, one["overhead"])
    command_total = alone["total"]
    writing = sum(v for k, v in alone["stages"].items() if k.startswith("writing"))
    rows = [f"Traced runs (API, reading and fitting, {CORPUS_LINES:,} lines in {CORPUS_FILES} files, "
            f"{CORPUS_UNITS:,} units; loads: {'; '.join(loads)}):", "",
            "| phase | tasks | 1 worker: wall | serial | client CPU | worker CPU | 2 workers: wall | serial | "
            "client CPU | worker CPU | 2 workers predicted |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for a, b in zip(one["phases"], two["phases"]):
        name = a["phase"]
        rows.append(f"| {name} | {len(a['durations'])} | {seconds(a['wall'])} | {seconds(a['serial'])} | "
                    f"{seconds(a['client_cpu'])} | {seconds(a['worker_cpu'])} | {seconds(b['wall'])} | "
                    f"{seconds(b['serial'])} | {seconds(b['client_cpu'])} | {seconds(b['worker_cpu'])} | "
                    f"{seconds(prediction[name])} |")
    error = sum(prediction.values()) / two["wall"] - 1
    rows += ["", f"- Per-task overhead (no-op tasks mapped and gathered): {one['overhead'] * 1e3:.1f} ms "
             f"on 1 worker, {two['overhead'] * 1e3:.1f} ms on 2.",
             f"- The one-worker trace replayed on 1 worker: {sum(check.values()):.2f} s against "
             f"{one['wall']:.2f} s measured.",
             f"- The two-worker run predicted from the one-worker trace: {sum(prediction.values()):.2f} s "
             f"against {two['wall']:.2f} s measured ({error:+.0%}; target within ±{VALIDATION_TARGET:.0%} "
             f"{'✓' if abs(error) <= VALIDATION_TARGET else '✗'})."]
    for trace in (one, two):
        serial = sum(p["serial"] for p in trace["phases"])
        client = sum(p["client_cpu"] for p in trace["phases"])
        rows.append(f"- Client's share on {trace['workers']} worker(s): serial time {serial:.2f} s "
                    f"({serial / command_total:.0%} of the one-process command's {command_total:.2f} s, "
                    f"which writes for {writing:.2f} s of it), client CPU {client:.2f} s "
                    f"({client / command_total:.0%}; target ≤ 4%).")
    floor = min(trace["whole_calls"] for trace in (one, two))
    tasks = sum(len(p["durations"]) for p in two["phases"])
    least = floor + tasks * two["overhead"]
    rows.append(f"- The floor of the client's share while the model is fitted by the module in one place: the "
                f"module's calls that take every unit at once (the means rotation, the node fit, the fit's "
                f"correlation) take {floor:.2f} s made again on the fitted model's arrays (fastest of 3), "
                f"{floor / command_total:.1%} of the one-process command by themselves; with the fixed "
                f"overhead of the run's {tasks} tasks on 2 workers ({tasks * two['overhead']:.2f} s), "
                f"{least:.2f} s, {least / command_total:.1%} "
                f"({'above' if least / command_total > 0.04 else 'within'} the target of 4%).")
    baseline = one_process(alone["stages"])
    rows += ["", f"Projection to {PROJECTED_LINES:,} lines in {PROJECTED_FILES} files with "
             f"{PROJECTED_UNITS:,} units, each worker on a core of its own, writing left out; the one "
             f"process, scaled from the command's stages: {baseline:.1f} s.", "",
             "| workers | partitions | " + " | ".join(p["phase"] for p in one["phases"]) +
             " | total | speed-up over one process |",
             "|---|---|" + "---|" * len(one["phases"]) + "---|---|"]
    bounds = []
    for workers in PROJECTED_WORKERS:
        phases = projected(one, workers, two["overhead"])
        total = sum(phases.values())
        rows.append(f"| {workers} | {partitions(PROJECTED_FILES, workers)} | " +
                    " | ".join(f"{v:.1f} s" for v in phases.values()) +
                    f" | {total:.1f} s | {baseline / total:.1f}× |")
        data = sum(v for k, v in phases.items() if k not in MODEL_PHASES)
        bounds.append(f"{workers} workers {baseline / (data + floor * PROJECTED_UNITS / CORPUS_UNITS):.1f}×")
    rows += ["", f"- With only those calls left in one place ({floor * PROJECTED_UNITS / CORPUS_UNITS:.1f} s "
             f"at {PROJECTED_UNITS:,} units, scaled with the units) and the rest of the model spread "
             f"over the workers at no cost, the speed-up would be at most: {', '.join(bounds)}."]
    return rows


def holding_report(files: list[Path], rounds: int) -> list[str]:
    """Two workers keeping their partitions between the passes against
    reading them again at each pass (DEROVID_READING whole / streamed),
    alternating."""
    runs = {"whole": [], "streamed": []}
    for _ in range(rounds):
        for mode in runs:
            os.environ["DEROVID_READING"] = mode
            try:
                runs[mode].append((traced(files, WORKERS), load()))
            finally:
                del os.environ["DEROVID_READING"]
    rows = [f"Partitions kept by the workers or read at each pass ({WORKERS} workers, API, "
            f"{CORPUS_LINES:,} lines in {CORPUS_FILES} files):", "",
            "| partitions | wall | scanning | accumulating | worker CPU | worker peak memory | load after |",
            "|---|---|---|---|---|---|---|"]
    for mode, results in runs.items():
        for trace, after in results:
            phases = {p["phase"]: p for p in trace["phases"]}
            rows.append(f"| {'kept' if mode == 'whole' else 'read at each pass'} | {seconds(trace['wall'])} | "
                        f"{seconds(phases['scanning']['wall'])} | {seconds(phases['accumulating']['wall'])} | "
                        f"{seconds(sum(p['worker_cpu'] for p in trace['phases']))} | "
                        f"{end_to_end.mib(trace['worker_peak'])} | {after} |")
    return rows


# ------------------------------------------------------------ report

def seconds(value: float) -> str:
    return f"{value:.2f} s"


def load() -> str:
    return "load average " + " ".join(f"{v:.2f}" for v in os.getloadavg())


def table(results: dict) -> list[str]:
    rows = ["| workload | side | total | stages | peak memory (client) | warnings printed | one process / cluster | "
            "target | same result |",
            "|---|---|---|---|---|---|---|---|---|"]
    for name, result in results.items():
        alone, spread = result["alone"], result["cluster"]
        ratio = alone["total"] / spread["total"]
        for side, data in [("one process", alone), (f"--workers {WORKERS}", spread)]:
            stages = ", ".join(f"{stage} {value:.1f}" for stage, value in data["stages"].items() if value >= 0.05)
            last = (f"{ratio:.2f} | ≥ {TARGETS[name]} | {result['same']} |" if side != "one process"
                    else "| | |")
            rows.append(f"| {name} | {side} | {seconds(data['total'])} | {stages} | "
                        f"{end_to_end.mib(data['peak'])} | {len(data['warnings'])} | {last}")
    return rows


def phase_table(name: str, phases: dict) -> list[str]:
    rows = [f"Where the time goes, {name} (API, fresh cluster of {WORKERS}):", "",
            "| phase | wall | tasks | compute (sum over workers) | transfer | idle share of 2 workers |",
            "|---|---|---|---|---|---|"]
    for phase, data in phases.items():
        if "compute" not in data:
            rows.append(f"| {phase} | {seconds(data['wall'])} | | | | |")
            continue
        idle = 1 - data["compute"] / (WORKERS * data["wall"]) if data["wall"] > 0 else 0.0
        rows.append(f"| {phase} | {seconds(data['wall'])} | {data['tasks']} | {seconds(data['compute'])} | "
                    f"{seconds(data['transfer'])} | {idle:.0%} |")
    return rows


NOTES = [
    "What bounds the ratio on two cores, whatever the load:",
    "",
    "- Start-up: the local cluster (scheduler, two worker processes that import the package) "
    "costs 1–1.5 s before any work, and closing it some tenths more.",
    "- Reading threads: pyarrow parses CSV with a thread per core, so reading in one process "
    "already uses both cores; on the cluster two workers share the same two cores.",
    "- The client's share: the unit space, rotation, node fit and group statistics (the model) "
    "and the writing of the results (the picture included) run once on the client, as in one "
    "process; with 200,000 units the model is about 0.55 s of each run, 0.3 s of it the "
    "module's calls that take every unit at once (the means rotation, the node fit, the "
    "correlation). The library of the groups' t intervals is imported while the workers read. "
    "Planning, joining the partitions' names (sorted arrays, not dictionaries) and adding the "
    "partitions' sums are about 0.2 s; the client receives per-unit sums, per-lag scan sums, "
    "counts and the names once, never lines.",
    "- What is left to share is the scan and the accumulation of the corpus (about 3 s in one "
    "process) and the relabellings: with the means rotation these take under a second in one "
    "process (the statistic of a relabelling is the distance between the group means, from "
    "matrix products), less than the cluster's start-up; with the generalized means rotation, "
    "refitted with its Lasso for every relabelling, they are the whole run, and two workers "
    "halve it.",
    "- Scheduling and transfer are small: a few large tasks per worker (20 partitions, 8 "
    "permutation batches), transfers of small sums (tens of milliseconds in all).",
    "- Per task, a worker's time is its share of the machine: the task stream's compute time "
    "is wall time, so on a machine shared with other jobs it includes waiting for a core.",
]

MODEL_NOTES = [
    "`.venv/bin/python benchmarks/cluster.py --workloads --holding 0` runs only this part. "
    "Each traced run reads and fits the 10,000,000-line corpus through the API on a fresh "
    "cluster (start-up and writing left out) inside Dask's `get_task_stream`; at each stage "
    "the client notes the time, its own CPU time and every worker process's CPU time (all "
    "threads). Per phase: the tasks' compute times, the serial time (the phase's wall time "
    "less the union of the tasks' compute intervals: the client's work, transfers, "
    "scheduling), and the CPU times.",
    "",
    "The model (assumptions):",
    "",
    "- A phase's wall time is its serial time plus its tasks' work; phases follow one another "
    "(each waits for the sums of the one before), so the critical path is the sum of the "
    "phases' serial parts and of their tasks' makespans.",
    "- The tasks' work on W workers takes at least the makespan of their durations when each "
    "free worker takes the next task in order (Dask's order for tasks of equal priority), and "
    "at least their CPU time spread over the machine's cores (pyarrow reads with several "
    "threads, so one worker may already use every core).",
    "- Every task costs a fixed overhead, measured by mapping and gathering 200 no-op tasks; "
    "a traced run's serial time holds its tasks' overheads, which the prediction takes out "
    "and puts back shared among W workers.",
    "- Projection to 100,000,000 lines in 200 files with 2,000,000 units: the partitions are "
    "those `read_partitions` makes (8 per worker, whole files); a task's work is the one-worker "
    "trace's CPU time per line of its phase times its partition's lines, each worker on a core "
    "of its own (a cluster of machines); the serial parts (the client's planning, joining, "
    "adding up and the model, the transfers of per-unit sums) grow with the units, ten times; "
    "the per-task overhead is the two-worker cluster's. The one process it is compared with is "
    "the command's stages at 10,000,000 lines (streamed, three passes, as the command reads "
    "from 2,000,000 lines on), the data stages scaled by the lines and the model by the "
    "units. Writing is left out on both sides.",
]

HOLDING_NOTES = [
    "Keeping is faster: reading a partition costs more than its scan and its accumulation "
    "together, and the workers' peak memory is set by reading (pyarrow's parse buffers) more "
    "than by the partitions they keep. So the workers keep their partitions while they take "
    "at most a quarter of a worker's memory (estimated before reading from the files' sizes, "
    "8 bytes a code column and one for the unit); beyond that, each pass reads its partition "
    "again and a worker holds one partition at a time, so its memory stays flat however many "
    "lines there are. `DEROVID_READING=whole` or `streamed` forces one way.",
]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--workloads", nargs="*", choices=list(WORKLOADS), default=list(WORKLOADS))
    parser.add_argument("--no-model", action="store_true", help="without the run-time model")
    parser.add_argument("--holding", type=int, default=1, metavar="ROUNDS",
                        help="rounds of partitions kept against read at each pass (0: none)")
    parser.add_argument("--readme", action="store_true")
    args = parser.parse_args()
    # The runs through the API below (the traces) start their clusters from
    # this process: huge pages as the command sets them for its own.
    from derovid.base.memory import apply_huge_pages_setting
    apply_huge_pages_setting()

    results, phases = {}, {}
    loads = [load()]
    for name in args.workloads:
        make, options, api_options = WORKLOADS[name]
        files = make()
        with tempfile.TemporaryDirectory() as first, tempfile.TemporaryDirectory() as second:
            alone = run_command(files, options, None, Path(first))
            loads.append(load())
            spread = run_command(files, options, WORKERS, Path(second))
            loads.append(load())
        results[name] = {"alone": alone, "cluster": spread, "same": difference(spread["record"], alone["record"])}
        print("\n".join(table({name: results[name]})[2:]), flush=True)
        phases[name] = instrumented(files, api_options)
        print("\n".join(phase_table(name, phases[name])), flush=True)
    model = [] if args.no_model else ["### The run-time model", "", *MODEL_NOTES, "", *model_report(corpus_files()), ""]
    print("\n".join(model), flush=True)
    holding = [] if not args.holding else ["### Keeping the partitions or reading them again", "",
                                           *holding_report(corpus_files(), args.holding), "", *HOLDING_NOTES, ""]
    print("\n".join(holding), flush=True)

    text = "\n".join([
        SECTION, "",
        "`.venv/bin/python benchmarks/cluster.py --readme` (see its docstring): the `derovid` command with "
        f"`--workers {WORKERS}` against the same command in one process, each run once as its own "
        "process, wall time from start to exit (the cluster's start-up included); stage times come "
        "from the stage lines (seconds), memory is the peak resident set of the command's process "
        "(the workers' is not in it); \"warnings printed\" counts the lines of its standard error "
        "that mention a warning.", "",
        end_to_end.machine(), f"Load (1, 5, 15 min) before and after each run: {'; '.join(loads)}", "",
        *(table(results) if results else []), "",
        *[row for name in phases for row in [*phase_table(name, phases[name]), ""]],
        *NOTES, "", *model, *holding])
    print()
    print(text)
    if args.readme:
        end_to_end.README = HERE / "README.md"
        end_to_end.write_readme(text, SECTION)


if __name__ == "__main__":
    main()
