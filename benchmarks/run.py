"""Benchmarks of the module against what its users would otherwise run.

For each case the module function and its peer (benchmarks/peers.py) run
alternately in this process on the same data; the first results of both are
compared, then the median wall time of each, the ratio peer/module and the
minor page faults per call are printed, with the BLAS libraries and their
thread counts.

    .venv/bin/python benchmarks/run.py              # every case
    .venv/bin/python benchmarks/run.py -k accumulate  # cases whose name contains a word
    .venv/bin/python benchmarks/run.py -k interleaved # only the module's calls between NumPy's BLAS calls
    .venv/bin/python benchmarks/run.py --readme     # also write the table into benchmarks/README.md
"""
import argparse
import datetime
import gc
import json
import os
import platform
import re
import resource
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Optional

import numpy as np
import threadpoolctl

import _derovid

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import peers  # noqa: E402

WHOLE = peers.WHOLE
SEED = 20240607


# ------------------------------------------------------------ data

def coded_lines(rng, n_lines, n_codes, rate=0.25):
    """0/1 codes whose rate drifts with a slowly changing topic, so that
    nearby lines co-vary as in real talk."""
    topic = np.empty(n_lines)
    topic[0] = 0.0
    noise = rng.normal(size=n_lines)
    for i in range(1, n_lines):
        topic[i] = 0.8 * topic[i - 1] + noise[i]
    loading = rng.normal(size=n_codes)
    logit = np.log(rate / (1 - rate)) + 0.5 * np.outer(topic, loading)
    return (rng.random((n_lines, n_codes)) < 1 / (1 + np.exp(-logit))).astype(float)


def unit_network(rng, n_units, n_codes, n_dims):
    """Line weights of units (sums of 0/1 co-occurrences) and their points."""
    n_columns = n_codes * (n_codes - 1) // 2
    rates = rng.gamma(2.0, 2.0, size=(n_units, 1)) * rng.dirichlet(np.ones(n_columns), size=n_units)
    line_weights = rng.poisson(10 * rates).astype(float)
    centred = line_weights - line_weights.mean(axis=0)
    points = centred @ rng.normal(size=(n_columns, n_dims)) / 10
    return line_weights, points


def gmr_data(rng, n_units, n_dims, n_covariates):
    target = rng.normal(size=n_units)
    dense = rng.normal(size=(n_units, n_covariates // 2))
    indicators = (rng.random((n_units, n_covariates - n_covariates // 2)) < 0.15).astype(float)
    model = np.column_stack([target, dense, indicators])
    effects = rng.normal(size=(model.shape[1], n_dims)) * (rng.random((model.shape[1], 1)) < 0.5)
    V = model @ effects * 0.3 + rng.normal(size=(n_units, n_dims))
    return V - V.mean(axis=0), model, target


# ------------------------------------------------------------ comparisons

def max_difference(a, b):
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.shape != b.shape:
        return np.inf
    if not np.array_equal(np.isnan(a), np.isnan(b)):
        return np.inf
    finite = ~np.isnan(a)
    return float(np.max(np.abs(a[finite] - b[finite]), initial=0.0))


def relative_difference(a, b):
    scale = max(float(np.max(np.abs(np.nan_to_num(np.asarray(b, dtype=float))), initial=0.0)), 1e-300)
    return max_difference(a, b) / scale


def bitwise(mod, peer):
    equal = mod.shape == peer.shape and mod.tobytes() == peer.tobytes()
    return equal, "bit for bit" if equal else f"differ, max |Δ| {max_difference(mod, peer):.1e}"


def within(tolerance):
    def check(diffs):
        worst = max(diffs.values())
        name = max(diffs, key=diffs.get)
        ok = worst <= tolerance
        return ok, f"max rel Δ {worst:.0e}" + ("" if ok else f" ({name})")
    return check


def same_records(keys, tolerance):
    check = within(tolerance)

    def compare(mod, peer):
        return check({k: relative_difference(mod[k], peer[k]) for k in keys})
    return compare


def up_to_sign(a, b):
    """Columns compared after giving b's columns the signs of a's."""
    signs = np.sign(np.sum(a * b, axis=0))
    signs[signs == 0] = 1.0
    return b * signs


def same_rotation(tolerance):
    check = within(tolerance)

    def compare(mod, peer):
        if mod["column_names"] != peer["column_names"]:
            return False, "labels differ"
        return check({
            "rotation": relative_difference(mod["rotation"], up_to_sign(mod["rotation"], peer["rotation"])),
            "eigenvalues": relative_difference(mod["eigenvalues"], peer["eigenvalues"]),
        })
    return compare


def same_window_scan(mod, peer):
    if (mod["window_size"], mod["peak_lag"]) != (peer["window_size"], peer["peak_lag"]):
        return False, "window or peak differ"
    keys = ["lag", "frob", "frob_sq_unbiased", "frob_unbiased_signed", "total_weight"]
    return within(1e-8)({k: relative_difference(mod[k], peer[k]) for k in keys})


# ------------------------------------------------------------ cases

@dataclass
class Case:
    name: str
    size: str
    function: str                  # module function the case needs
    setup: Callable[[], tuple]     # -> (module call, peer call), both without arguments
    compare: Callable              # (module result, peer result) -> (ok, text)
    target: Optional[float] = None  # required ratio peer/module
    budget: float = 8.0            # seconds of timed calls per case, at most
    note: str = ""


@dataclass
class Row:
    case: Case
    module_time: Optional[float] = None
    peer_time: Optional[float] = None
    module_faults: Optional[float] = None
    peer_faults: Optional[float] = None
    check: str = ""
    ok: Optional[bool] = None
    reps: int = 0
    extra: list = field(default_factory=list)

    @property
    def ratio(self):
        if self.module_time and self.peer_time:
            return self.peer_time / self.module_time
        return None


def accumulate_case(name, size, n_lines, n_codes, window_back, ordered):
    def setup():
        codes = coded_lines(np.random.default_rng(SEED), n_lines, n_codes)
        return (lambda: _derovid.accumulate_stanza(codes, window_back, 0, True, ordered),
                lambda: peers.accumulate_stanza(codes, window_back, 0, True, ordered))
    return Case(name, size, "accumulate_stanza", setup, bitwise, target=5.0)


def whole_history_case(n_conversations, n_lines, n_codes):
    def setup():
        rng = np.random.default_rng(SEED)
        conversations = [coded_lines(rng, n_lines, n_codes) for _ in range(n_conversations)]

        def run(accumulate):
            return [accumulate(c, WHOLE, 0, True, False) for c in conversations]
        return (lambda: run(_derovid.accumulate_stanza), lambda: run(peers.accumulate_stanza))

    def compare(mod, peer):
        return bitwise(np.vstack(mod), np.vstack(peer))
    return Case("accumulate_stanza whole history", f"{n_conversations} conversations × {n_lines:,} lines × "
                f"{n_codes} codes, one call each", "accumulate_stanza", setup, compare, target=5.0)


def write_once_case(layout, n_lines, n_codes, window_back):
    """Accumulation against the least any function returning its result must
    do: fill a fresh array of the result's size (np.full)."""
    ordered = layout == "directed"
    n_columns = n_codes * n_codes if ordered else n_codes * (n_codes - 1) // 2

    def setup():
        codes = coded_lines(np.random.default_rng(SEED), n_lines, n_codes)
        return (lambda: _derovid.accumulate_stanza(codes, window_back, 0, True, ordered),
                lambda: peers.write_once(n_lines, n_columns))

    def compare(mod, peer):
        same = mod.shape == peer.shape and mod.dtype == peer.dtype and mod.flags.c_contiguous
        return same, "same shape and dtype" if same else f"shape {mod.shape}, written {peer.shape}"
    window = "whole history" if window_back == WHOLE else f"window {window_back}"
    return Case(f"accumulate_stanza {layout}, {window}, vs writing once",
                f"{n_lines:,} lines × {n_codes} codes → {n_lines * n_columns * 8 / 1e6:.0f} MB", "accumulate_stanza",
                setup, compare, target=0.67, note="peer = np.full of the result's shape, filled with 1.0; "
                "target: at most 1.5 × its time" if (layout, window_back) == ("undirected", 4) else "")


def weighted_codes_case(weighting, n_lines=10_000, n_codes=8):
    """Weighted codes against the same lines coded 0/1, whole history,
    undirected, binary=False. Both weightings scale each code by a constant,
    so the weighted counts are the 0/1 counts times w_a w_b."""
    scale = {}

    def setup():
        rng = np.random.default_rng(SEED)
        codes = coded_lines(rng, n_lines, n_codes)
        weights = np.full(n_codes, 0.75) if weighting == "0.75" else rng.uniform(0.2, 1.0, n_codes)
        weighted = codes * weights
        smaller, larger = peers.undirected_pairs(n_codes)
        scale["pairs"] = weights[smaller] * weights[larger]
        return (lambda: _derovid.accumulate_stanza(weighted, WHOLE, 0, False),
                lambda: _derovid.accumulate_stanza(codes, WHOLE, 0, False))

    def compare(mod, peer):
        # The 0/1 counts are exact; scaled, they are the weighted counts to
        # within the rounding of the scaling.
        expected = peer * scale["pairs"]
        worst = float(np.max(np.abs(mod - expected) / np.maximum(np.abs(expected), 1e-300), initial=0.0))
        return worst <= 1e-12, f"max rel Δ {worst:.0e} from the 0/1 counts × w_a w_b"
    name = "codes × 0.75" if weighting == "0.75" else "codes × non-dyadic weights"
    return Case(f"accumulate_stanza weighted, {name}", f"{n_lines:,} lines × {n_codes} codes, whole history",
                "accumulate_stanza", setup, compare,
                note="peer = the module on the same lines coded 0/1" if weighting == "0.75" else "")


def node_positions_case(by_key, n_codes=10):
    n_columns = n_codes * (n_codes - 1) // 2

    def setup():
        line_weights, points = unit_network(np.random.default_rng(SEED), 5000, n_codes, n_columns)
        if by_key:
            from_, to = peers.undirected_pairs(n_codes)
            from_, to = from_.tolist(), to.tolist()
            return (lambda: _derovid.node_positions_by_key(line_weights, points, 20, from_, to, n_codes),
                    lambda: peers.node_positions_by_key(line_weights, points, 20, from_, to, n_codes))
        return (lambda: _derovid.node_positions(line_weights, points, 20),
                lambda: peers.node_positions(line_weights, points, 20))
    name = "node_positions_by_key" if by_key else "node_positions"
    return Case(name, f"5,000 units × {n_columns} connections ({n_codes} codes), 20 dims", name, setup,
                same_records(["nodes", "centroids", "weights", "points"], 1e-9), target=1.0)


def svd_case():
    def setup():
        _, points = unit_network(np.random.default_rng(SEED), 5000, 10, 45)
        points -= points.mean(axis=0)
        return (lambda: _derovid.kova_svd(points), lambda: peers.kova_svd(points))
    return Case("kova_svd", "5,000 units × 45 dims", "kova_svd", setup, same_rotation(1e-9), target=1.0,
                note="peer: numpy.linalg.svd(full_matrices=False)")


def correlation_case():
    def setup():
        rng = np.random.default_rng(SEED)
        points = rng.normal(size=(2000, 10))
        centroids = points + 0.5 * rng.normal(size=points.shape)
        return (lambda: _derovid.kova_correlation(points, centroids),
                lambda: peers.kova_correlation(points, centroids))

    def compare(mod, peer):
        # The peer's normal quantile is SciPy's exact one; the module's is a
        # rational approximation good to about 1e-9.
        return within(1e-8)({"result": relative_difference(mod, peer)})
    return Case("kova_correlation", "2,000 units × 10 dims", "kova_correlation", setup, compare, target=100.0,
                budget=8.0, note="peer: explicit pair differences")


def gmr_case():
    def setup():
        V, model, target = gmr_data(np.random.default_rng(SEED), 2000, 45, 20)
        empty2, empty1 = np.zeros((0, 0)), np.zeros(0)
        return (lambda: _derovid.generalized_means_rotation(V, model, target, [0], False, 0, [], False,
                                                            empty2, empty1, [], False, 0, 50, 5, 0.01),
                lambda: peers.generalized_means_rotation(V, model, target, [0], 50, 5, 0.01))
    return Case("generalized_means_rotation", "2,000 units × 45 dims, 1 target + 20 covariates, "
                "n_lambda 50, k 5", "generalized_means_rotation", setup, same_rotation(1e-5), target=10.0,
                budget=10.0, note="peer: scikit-learn lasso_path per response column and fold")


def ccd_case():
    def setup():
        rng = np.random.default_rng(SEED)
        conversations = [coded_lines(rng, 1000, 8) for _ in range(200)]
        return (lambda: _derovid.ccd_window(conversations, 20, 10),
                lambda: peers.ccd_window(conversations, 20, 10))
    return Case("ccd_window", "200 conversations × 1,000 lines × 8 codes, max_window 20", "ccd_window", setup,
                same_window_scan, target=2.0)


def window_scan_product_case():
    """The window scan against one matrix product with as many multiply-adds
    (200 x 1,000 x 8 x 8 x 21), in NumPy's BLAS on the same cores."""
    def setup():
        rng = np.random.default_rng(SEED)
        conversations = [coded_lines(rng, 1000, 8) for _ in range(200)]
        left, right = rng.random((672, 625)), rng.random((625, 640))
        return (lambda: _derovid.ccd_window(conversations, 20, 10), lambda: left @ right)

    def compare(mod, peer):
        return None, "— (the peer is a product, not a scan)"
    return Case("ccd_window vs an equal product", "200 conversations × 1,000 lines × 8 codes, max_window 20; "
                "peer 672 × 625 by 625 × 640", "ccd_window", setup, compare, target=0.25,
                note="peer: one matrix product with the scan's 268.8 million multiply–adds, in NumPy's BLAS "
                     "(all its threads); the scan runs on one thread")


CASES = [
    accumulate_case("accumulate_stanza undirected", "200,000 lines × 8 codes, window 4", 200_000, 8, 4, False),
    accumulate_case("accumulate_stanza directed", "200,000 lines × 8 codes, window 4", 200_000, 8, 4, True),
    whole_history_case(200, 1000, 8),
    write_once_case("undirected", 200_000, 8, 4),
    write_once_case("undirected", 200_000, 8, WHOLE),
    write_once_case("directed", 200_000, 8, 4),
    write_once_case("directed", 200_000, 8, WHOLE),
    weighted_codes_case("0.75"),
    weighted_codes_case("non-dyadic"),
    node_positions_case(by_key=False, n_codes=8),
    node_positions_case(by_key=False),
    node_positions_case(by_key=True),
    svd_case(),
    correlation_case(),
    gmr_case(),
    ccd_case(),
    window_scan_product_case(),
]


# ------------------------------------------------------------ timing

def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def timed(call):
    faults = minor_faults()
    start = time.perf_counter()
    result = call()
    elapsed = time.perf_counter() - start
    return result, elapsed, minor_faults() - faults


def run_case(case, max_reps):
    row = Row(case)
    if not hasattr(_derovid, case.function):
        module_call = None
        _, peer_call = case.setup()
    else:
        module_call, peer_call = case.setup()

    peer_result, first_peer, _ = timed(peer_call)
    if module_call is None:
        row.check = "module function not built yet"
        del peer_result
        reps = max(1, min(max_reps, int(case.budget / max(first_peer, 1e-6))))
        times = [timed(peer_call)[1:] for _ in range(reps)]
        row.peer_time = float(np.median([t for t, _ in times]))
        row.peer_faults = float(np.median([f for _, f in times]))
        row.reps = reps
        return row

    module_result, first_module, _ = timed(module_call)
    row.ok, row.check = case.compare(module_result, peer_result)
    del module_result, peer_result

    reps = max(9, min(max_reps, int(case.budget / (first_peer + first_module + 1e-6))))
    module_times, peer_times = [], []
    gc.collect()
    gc.disable()
    try:
        for rep in range(reps):
            # Alternate which side goes first, so neither always meets a warm cache.
            order = [(module_call, module_times), (peer_call, peer_times)]
            for call, times in (order if rep % 2 == 0 else order[::-1]):
                result, elapsed, faults = timed(call)
                del result
                times.append((elapsed, faults))
    finally:
        gc.enable()
    row.module_time = float(np.median([t for t, _ in module_times]))
    row.peer_time = float(np.median([t for t, _ in peer_times]))
    row.module_faults = float(np.median([f for _, f in module_times]))
    row.peer_faults = float(np.median([f for _, f in peer_times]))
    row.reps = reps
    return row


# ------------------------------------------------------------ scaling and memory

def whole_history_scaling(max_reps):
    """Time per line of the whole-history window against conversation length,
    the total number of lines fixed: flat when the work is linear."""
    rng = np.random.default_rng(SEED)
    total = 200_000
    lines = []
    for length in (1_000, 10_000, 100_000):
        conversations = [coded_lines(rng, length, 8) for _ in range(total // length)]

        def call():
            return [_derovid.accumulate_stanza(c, WHOLE) for c in conversations]
        times = []
        for _ in range(max(3, min(max_reps, 7))):
            result, elapsed, _ = timed(call)
            del result
            times.append(elapsed)
        lines.append((length, float(np.median(times)) / total * 1e9))
    return lines


MEMORY_PROBE = r"""
import json, sys, time
import numpy as np
import _derovid

def status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

rng = np.random.default_rng(int(sys.argv[2]))
n = int(sys.argv[1])
points = rng.normal(size=(n, 10))
centroids = points + 0.5 * rng.normal(size=points.shape)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak resident size starts again from the current one
before = status_kib("VmRSS")
start = time.perf_counter()
try:
    _derovid.kova_correlation(points, centroids)
    outcome = "ok"
except MemoryError:
    outcome = "MemoryError"
elapsed = time.perf_counter() - start
print(json.dumps({"seconds": elapsed, "peak_mib": (status_kib("VmHWM") - before) / 1024, "outcome": outcome}))
"""


def correlation_memory(n_units):
    """Module-only run at a size the explicit pair differences cannot hold,
    in a child process so that its peak memory is its own."""
    probe = subprocess.run([sys.executable, "-c", MEMORY_PROBE, str(n_units), str(SEED)],
                           capture_output=True, text=True, timeout=600)
    if probe.returncode != 0:
        return f"failed (exit {probe.returncode}): {probe.stderr.strip().splitlines()[-1:]}"
    result = json.loads(probe.stdout)
    if result["outcome"] != "ok":
        return f"{result['outcome']} after {result['seconds']:.2f} s"
    return (f"{result['seconds'] * 1e3:.1f} ms, peak resident memory {result['peak_mib']:.1f} MiB above "
            f"the inputs' (which take {n_units * 10 * 8 * 2 / 2**20:.1f} MiB)")


INTERLEAVED_PROBE = r"""
import gc, json, sys, time
import numpy as np
import _derovid

name, seed = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(seed)
X = rng.standard_normal((5000, 45))
X -= X.mean(0)
line_weights = rng.poisson(3.0, size=(5000, 45)).astype(float)
groups = [(list(range(0, 5000, 2)), list(range(1, 5000, 2)))]
module = {"kova_svd": lambda: _derovid.kova_svd(X),
          "node_positions": lambda: _derovid.node_positions(line_weights, X, 20),
          "means_rotation": lambda: _derovid.means_rotation(X, groups)}[name]

def arrays(result):
    values = result.values() if isinstance(result, dict) else [result]
    return [np.asarray(v).tobytes() for v in values]

def timed(call):
    gc.collect()
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result

first = arrays(module())
alone = [timed(module)[0] for _ in range(30)]
calls = [("module", module), ("gesdd", lambda: np.linalg.svd(X, full_matrices=False)),
         ("eigh", lambda: np.linalg.eigh(X.T @ X))]
times = {k: [] for k, _ in calls}
same = True
for r in range(30):
    k = r % 3
    for key, call in calls[k:] + calls[:k]:
        elapsed, result = timed(call)
        times[key].append(elapsed)
        if key == "module":
            same = same and arrays(result) == first
print(json.dumps({"alone": float(np.median(alone)), "interleaved": float(np.median(times["module"])),
                  "same": same}))
"""


def interleaved_blas(n_processes):
    """The module's calls taking turns with NumPy's own BLAS calls (an SVD and
    a symmetric eigendecomposition, as a session does), each function in
    fresh processes: the median time of the module's call there against its
    median alone in the same process, and whether its results stayed the same."""
    lines = []
    for name in ("kova_svd", "node_positions", "means_rotation"):
        ratios, alone, same = [], [], True
        for process in range(n_processes):
            probe = subprocess.run([sys.executable, "-c", INTERLEAVED_PROBE, name, str(SEED + process)],
                                   capture_output=True, text=True, timeout=600)
            if probe.returncode != 0:
                return [f"{name}: failed (exit {probe.returncode}): {probe.stderr.strip().splitlines()[-1:]}"]
            result = json.loads(probe.stdout)
            ratios.append(result["interleaved"] / result["alone"])
            alone.append(result["alone"])
            same = same and result["same"]
        worst = max(ratios)
        lines.append(f"{name} (5,000 × 45) between NumPy's SVD and eigh, {n_processes} fresh processes: median "
                     f"{fmt_time(float(np.median(alone)))} alone; interleaved/alone per process "
                     f"{min(ratios):.2f}–{worst:.2f} (target ≤ 1.3 {'✓' if worst <= 1.3 else '✗'}); results "
                     + ("unchanged" if same else "**CHANGED**"))
        print(f"  {lines[-1]}", flush=True)
    return lines


# ------------------------------------------------------------ report

def machine_line():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            names = [line.split(":", 1)[1].strip() for line in info if line.startswith("model name")]
        if names:
            cpu = names[0]
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30
    return (f"{cpu}, {os.cpu_count()} cores, {memory:.0f} GiB, Linux {platform.release()}, "
            f"Python {platform.python_version()}, NumPy {np.__version__}")


def blas_lines():
    lines = []
    for pool in threadpoolctl.threadpool_info():
        if pool.get("user_api") != "blas":
            continue
        lines.append(f"{pool['internal_api']} {pool.get('version') or ''} ({Path(pool['filepath']).name}), "
                     f"{pool['num_threads']} threads")
    return lines


def fmt_time(seconds):
    if seconds is None:
        return "—"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_faults(faults):
    return "—" if faults is None else f"{faults:,.0f}"


def table(rows):
    header = ("| case | size | module | peer | peer/module | target | faults/call module | faults/call peer "
              "| same result |")
    lines = [header, "|" + "---|" * 9]
    for row in rows:
        ratio = "—" if row.ratio is None else f"{row.ratio:.1f}"
        target = "—" if row.case.target is None else f"≥ {row.case.target:g}"
        if row.ratio is not None and row.case.target is not None:
            target += " ✓" if row.ratio >= row.case.target else " ✗"
        check = row.check if row.ok is not False else f"**NO**: {row.check}"
        lines.append(f"| {row.case.name} | {row.case.size} | {fmt_time(row.module_time)} | "
                     f"{fmt_time(row.peer_time)} | {ratio} | {target} | {fmt_faults(row.module_faults)} | "
                     f"{fmt_faults(row.peer_faults)} | {check} |")
    return "\n".join(lines)


def write_readme(text):
    readme = HERE / "README.md"
    content = readme.read_text()
    begin, end = "<!-- results begin -->", "<!-- results end -->"
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    if not pattern.search(content):
        raise SystemExit(f"{readme} has no {begin} … {end} section")
    readme.write_text(pattern.sub(lambda _: f"{begin}\n{text}\n{end}", content))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="keyword", help="run only the cases whose name contains this word")
    parser.add_argument("--max-reps", type=int, default=41, help="timed calls per side, at most (default 41)")
    parser.add_argument("--interleaved-processes", type=int, default=10,
                        help="fresh processes per function for the interleaved BLAS case (default 10)")
    parser.add_argument("--readme", action="store_true", help="write the results into benchmarks/README.md")
    args = parser.parse_args()

    header = [f"Machine: {machine_line()}", f"Date: {datetime.date.today().isoformat()}"]
    header += [f"BLAS: {line}" for line in blas_lines()]
    print("\n".join(header), flush=True)

    rows = []
    for case in CASES:
        if args.keyword and args.keyword not in case.name:
            continue
        row = run_case(case, args.max_reps)
        rows.append(row)
        ratio = "" if row.ratio is None else f", ratio {row.ratio:.1f}"
        print(f"  {case.name}: module {fmt_time(row.module_time)}, peer {fmt_time(row.peer_time)}{ratio}, "
              f"{row.reps} calls each; {row.check}", flush=True)

    notes = []
    if not args.keyword or "whole" in args.keyword:
        scaling = whole_history_scaling(args.max_reps)
        notes.append("Whole-history window, 200,000 lines in conversations of "
                     + ", ".join(f"{length:,} lines: {ns:.0f} ns/line" for length, ns in scaling)
                     + " (flat = linear in conversation length).")
    if not args.keyword or "interleaved" in args.keyword:
        notes += interleaved_blas(args.interleaved_processes)
    if (not args.keyword or "correlation" in args.keyword) and hasattr(_derovid, "kova_correlation"):
        notes.append(f"kova_correlation, 20,000 units × 10 dims, module only: {correlation_memory(20_000)}.")
    for row in rows:
        if row.case.note:
            notes.append(f"{row.case.name}: {row.case.note}.")

    text = "\n".join(f"{line}  " for line in header) + "\n\n" + table(rows) + "\n\n" + "\n".join(
        f"- {n}" for n in notes)
    print()
    print(text)
    if args.readme:
        write_readme(text)
    failed = [row.case.name for row in rows if row.ok is False]
    if failed:
        print(f"\nDifferent results: {', '.join(failed)}", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
