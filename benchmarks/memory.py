"""Peak memory and time of the `derovid` command as the lines grow and the
units stay the same: the whole reading against the streamed one.

    .venv/bin/python benchmarks/memory.py            # 1,000,000 and 10,000,000 lines with 2,000 units,
                                                     # 10,000,000 lines with 200,000 units
    .venv/bin/python benchmarks/memory.py --large    # also 100,000,000 lines in 200 files, 200,000 units
    .venv/bin/python benchmarks/memory.py --readme   # also write the table into benchmarks/README.md

The corpora are seeded and in the sample's format (7 codes and the
covariate, conversations of 200 lines with 4 speakers, two conditions), but
the speakers of every conversation are drawn from one fixed pool of units
per condition, so the units do not grow with the lines. They are generated
once into build/memory-corpora (one CSV file, or 200 for the large corpus).
Each run is the command in its own process, with DEROVID_READING set to
"whole" (every line held, as before streaming) or "streamed" (batches read
at each pass), or unset (the size decides); with the window scanned (two
passes streamed) and, for the 200,000-unit corpora, also given as
`--window 4` (one pass). Wall time, CPU time (user and system, the
process's own) and the peak resident set of the process (wait4) are
recorded and the models compared with the whole reading's.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import subprocess
import tempfile
import time
from pathlib import Path

import numpy as np

from end_to_end import (CODES, CONDITIONS, CORPUS_OPTIONS, ROOT, SEED, coded, in_child, machine, mib, seconds,
                        topics, write_readme)

CORPORA = ROOT / "build" / "memory-corpora"
SECTION = "## Memory as the lines grow"
SIZES = [1_000_000, 10_000_000]
UNITS = 2_000
MANY_UNITS = (10_000_000, 1, 200_000)  # lines, files, units: the large corpus's units at a tenth of its lines
LARGE = (100_000_000, 200, 200_000)
GIVEN_WINDOW = "4"
LINES_PER_CONVERSATION = 200
SPEAKERS = 4
CHUNK_CONVERSATIONS = 5_000
MODES = ["whole", "streamed", "default"]


def write_corpus(n_lines: int, n_units: int, folder: str, n_files: int) -> None:
    """Conversations of LINES_PER_CONVERSATION lines, each of SPEAKERS units
    of its condition's pool (units 2k in condition 0, 2k + 1 in condition
    1), topics lasting a few lines as in the sample; written conversation
    by conversation, a chunk at a time, into `n_files` CSV files."""
    import pyarrow as pa
    import pyarrow.csv as pacsv

    rng = np.random.default_rng(SEED + n_lines + n_units)
    n_conversations = n_lines // LINES_PER_CONVERSATION
    experience_of_unit = rng.integers(0, 16, n_units)
    unit_names = np.char.add("u", np.char.zfill(np.arange(n_units).astype(str), 7))
    per_file = -(-n_conversations // n_files)
    options = pacsv.WriteOptions(quoting_style="none")
    for file in range(n_files):
        path = Path(folder) / f"lines_{file:04d}.csv"
        temporary = path.with_suffix(".part")
        writer = None
        first_conversation = file * per_file
        last_conversation = min(n_conversations, first_conversation + per_file)
        for begin in range(first_conversation, last_conversation, CHUNK_CONVERSATIONS):
            end = min(begin + CHUNK_CONVERSATIONS, last_conversation)
            table = _chunk(rng, begin, end, n_units, unit_names, experience_of_unit, pa)
            if writer is None:
                writer = pacsv.CSVWriter(temporary, table.schema, write_options=options)
            writer.write_table(table)
        writer.close()
        temporary.replace(path)


def _chunk(rng, begin: int, end: int, n_units: int, unit_names, experience_of_unit, pa):
    n = (end - begin) * LINES_PER_CONVERSATION
    conversation = begin + np.arange(n) // LINES_PER_CONVERSATION
    condition = conversation % 2
    topic = topics(rng, condition, np.arange(n) % LINES_PER_CONVERSATION == 0)
    # Each conversation's speakers: SPEAKERS units of its condition's pool.
    pool = n_units // 2
    seats = rng.integers(0, pool, (end - begin, SPEAKERS)) * 2 + (np.arange(begin, end) % 2)[:, None]
    unit = seats[conversation - begin, rng.integers(0, SPEAKERS, n)]
    experience = experience_of_unit[unit]
    codes = coded(rng, topic, experience)
    names = np.char.add("c", np.char.zfill(np.arange(begin, end).astype(str), 7))
    return pa.table({
        "conversation": pa.DictionaryArray.from_arrays((conversation - begin).astype(np.int32), names.tolist()),
        "speaker": pa.DictionaryArray.from_arrays(unit.astype(np.int32), unit_names.tolist()),
        "group": pa.DictionaryArray.from_arrays(condition.astype(np.int32), CONDITIONS),
        "experience": experience,
        **{name: codes[:, j] for j, name in enumerate(CODES)},
    })


def corpus(n_lines: int, n_files: int, n_units: int) -> list[Path]:
    folder = CORPORA / f"lines_{n_lines}_units_{n_units}_files_{n_files}"
    files = sorted(folder.glob("lines_*.csv"))
    if len(files) != n_files:
        folder.mkdir(parents=True, exist_ok=True)
        started = time.perf_counter()
        in_child(write_corpus, n_lines, n_units, str(folder), n_files)
        files = sorted(folder.glob("lines_*.csv"))
        size = sum(f.stat().st_size for f in files)
        print(f"  generated {folder} ({size / 2**20:,.0f} MiB) in {time.perf_counter() - started:.1f} s",
              flush=True)
    return files


def run(files: list[Path], mode: str, window: str | None, work: Path) -> dict:
    derovid = Path(sys.executable).parent / "derovid"
    source = [str(files[0])] if len(files) == 1 else [str(files[0].parent / "lines_*.csv")]
    environment = dict(os.environ)
    environment.pop("DEROVID_READING", None)
    if mode != "default":
        environment["DEROVID_READING"] = mode
    given = [] if window is None else ["--window", window]
    command = [str(derovid), *source, *CORPUS_OPTIONS, *given, "--out", "out", "--quiet"]
    with tempfile.TemporaryFile("w+") as err:
        started = time.perf_counter()
        process = subprocess.Popen(command, cwd=work, stdout=subprocess.DEVNULL, stderr=err, env=environment)
        _, status, usage = os.wait4(process.pid, 0)
        elapsed = time.perf_counter() - started
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            sys.exit(f"{' '.join(command)} failed:\n{err.read()}")
    record = json.loads((work / "out" / "model.json").read_text())
    return {"total": elapsed, "cpu": usage.ru_utime + usage.ru_stime, "peak": usage.ru_maxrss * 1024,
            "record": record}


def same_model(first: dict, second: dict) -> str:
    a, b = first["record"], second["record"]
    if a["window"] != b["window"]:
        return "window differs"
    nodes = [np.array([list(r["nodes"][code].values()) for code in CODES]) for r in (a, b)]
    differences = [np.abs(nodes[0] - nodes[1]).max(),
                   np.abs(np.array(a["rotation"]["variance_shares"]) - b["rotation"]["variance_shares"]).max()]
    return f"max Δ {max(differences):.0e}"


def table(results: list[dict]) -> list[str]:
    rows = ["| lines | files | units | window | reading | passes (input) | total | CPU | ns per line | "
            "peak memory | same model as whole |",
            "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in results:
        inputs = r["result"]["record"]["inputs"]
        passes = inputs.get("passes", 1)
        rows.append(f"| {r['lines']:,} | {r['files']} | {r['units']:,} | {r['window'] or 'scanned'} | "
                    f"{r['mode']} ({inputs.get('reading')}) | {passes} ({inputs.get('input_passes', passes)}) | "
                    f"{seconds(r['result']['total'])} | {seconds(r['result']['cpu'])} | "
                    f"{r['result']['total'] / r['lines'] * 1e9:.0f} | {mib(r['result']['peak'])} | {r['same']} |")
    return rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=SIZES)
    parser.add_argument("--units", type=int, default=UNITS)
    parser.add_argument("--large", action="store_true", help="also 100,000,000 lines in 200 files, 200,000 units "
                        "(streamed only: held whole they would not fit)")
    parser.add_argument("--readme", action="store_true")
    parser.add_argument("--only-many-units", action="store_true",
                        help="only the corpora of 200,000 units (10,000,000 lines, and 100,000,000 with --large)")
    args = parser.parse_args()
    scanned = [(mode, None) for mode in MODES]
    cases = [] if args.only_many_units else [(n, 1, args.units, scanned) for n in args.sizes]
    cases.append((*MANY_UNITS, [("whole", None), ("streamed", None), ("whole", GIVEN_WINDOW),
                                ("streamed", GIVEN_WINDOW)]))
    if args.large:
        cases.append((*LARGE, [("streamed", None), ("streamed", GIVEN_WINDOW)]))
    results = []
    for n_lines, n_files, n_units, runs in cases:
        files = corpus(n_lines, n_files, n_units)
        first: dict[str | None, dict] = {}
        for mode, window in runs:
            with tempfile.TemporaryDirectory(prefix="derovid-memory-") as work:
                result = run(files, mode, window, Path(work))
            if window not in first:
                first[window] = result
            same = "—" if result is first[window] else same_model(first[window], result)
            if mode != "whole" and result is first[window]:
                same = "not run whole (it would not fit)"
            results.append({"lines": n_lines, "files": n_files, "units": n_units, "mode": mode, "window": window,
                            "result": result, "same": same})
            print(f"{n_lines:>12,} lines {n_units:>8,} units {mode:>9} window {window or 'scanned':>7}: "
                  f"{seconds(result['total'])} (CPU {seconds(result['cpu'])}), {mib(result['peak'])} ({same}); "
                  f"load {os.getloadavg()[0]:.1f}", flush=True)
    text = "\n".join([SECTION, "", "`.venv/bin/python benchmarks/memory.py --large --readme` (see its docstring).",
                      "", machine(), "", *table(results), ""])
    print(text)
    if args.readme:
        write_readme(text, SECTION)


if __name__ == "__main__":
    main()
