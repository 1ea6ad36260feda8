"""What the client of a two-worker local cluster holds and does when the
space is fitted from reduced sums (`derovid.fit_reduced`) against the fit
that joins every unit's sums on the client (`derovid.fit`), on corpora of
few lines per unit (three lines each, two units per conversation, four CSV
files), at the sizes given:

    .venv/bin/python benchmarks/reduced_client.py 200000 2000000

Per size and path: the client's peak of Python-allocated memory over the
fit (tracemalloc, reading and the sums pass excluded: both paths share
them), the client's CPU time over the fit (its serial share: it waits while
the workers compute) and the wall time.
"""
from __future__ import annotations

import argparse
import resource
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np

import derovid
from derovid import cluster
from derovid.base.progress import SILENT
from derovid.space import reduced

CODES = ["A", "B", "C", "D"]
FILES = 4


def write_corpus(folder: Path, units: int, seed: int = 0) -> str:
    rng = np.random.default_rng(seed)
    speaker = np.repeat(np.arange(units), 3)
    conversation = speaker // 2
    group = np.where(conversation % 2 == 0, "a", "b")
    codes = rng.integers(0, 2, size=(len(speaker), len(CODES)))
    for part, rows in enumerate(np.array_split(np.arange(len(speaker)), FILES)):
        columns = np.column_stack([np.char.add("c", conversation[rows].astype(str)),
                                   np.char.add("u", np.char.zfill(speaker[rows].astype(str), 9)),
                                   group[rows], codes[rows].astype(str)])
        with open(folder / f"part-{part}.csv", "w") as handle:
            handle.write("conversation,speaker,group," + ",".join(CODES) + "\n")
            np.savetxt(handle, columns, fmt="%s", delimiter=",")
    return str(folder / "part-*.csv")


def cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measured(run) -> dict:
    tracemalloc.start()
    start_wall, start_cpu = time.perf_counter(), cpu()
    run()
    found = {"wall": time.perf_counter() - start_wall, "cpu": cpu() - start_cpu,
             "peak_mb": tracemalloc.get_traced_memory()[1] / 1e6}
    tracemalloc.stop()
    return found


def one_size(client, units: int) -> dict:
    with tempfile.TemporaryDirectory(prefix="derovid-reduced-") as folder:
        pattern = write_corpus(Path(folder), units)
        lines = derovid.read_lines(pattern, client=client, codes=CODES)
        accumulated = derovid.api._accumulate(
            lines, SILENT, rotation="means", window=1, max_window=20, window_forward=0, weighted=False,
            ordered=False, groups=None, pairs=None, permutations=0, batch_lines=100_000)
        key, runner = accumulated.stanza.connections(len(CODES)), lines.runner

        def reduced_fit() -> None:
            ranges = reduced.gather_units(runner, lines.described, accumulated.piece_sums, ["a", "b"])
            reduced.fit_reduced(runner, ranges, ["a", "b"], "means", key, len(CODES), 2.0)
            runner.release(ranges)

        result = {"reduced": measured(reduced_fit),
                  "joined": measured(lambda: derovid.fit(lines, rotation="means", window=1))}
        lines.release()
        return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("units", type=int, nargs="+")
    args = parser.parse_args()
    with cluster.connect(workers=2) as client:
        for units in args.units:
            for path, found in one_size(client, units).items():
                print(f"{units:>10,} units  {path:8} client peak {found['peak_mb']:8.1f} MB  "
                      f"client CPU {found['cpu']:7.2f} s  wall {found['wall']:7.2f} s", flush=True)


if __name__ == "__main__":
    sys.exit(main())
