"""The command `derovid`: a KOVA model of coded lines, end to end.

    derovid                                  # the bundled sample data
    derovid my_lines.csv --conversation team --unit person \\
        --group condition --covariate age --codes A,B,C,D
    derovid my_lines.csv --conversation team,activity --unit condition,student \\
        --group '' --codes all
    derovid lines.parquet --codes all --rotation svd --out results
    derovid 'corpus/*.parquet' --codes all --workers 4 --permutations 1000   # on a local Dask cluster
    derovid 'corpus/*.parquet' --codes all --scheduler tcp://10.0.0.5:8786   # on an existing one

The command only parses its arguments and calls the package's functions
(read_lines, fit, write_results), which a notebook can call as well.
"""
from __future__ import annotations

import argparse
import sys
from contextlib import nullcontext
from pathlib import Path

from .errors import InputError, MissingExtra, check_installed, require
from .lines import ALL_CODES, SAMPLE_COLUMNS, read_lines
from .model import ROTATIONS, fit
from .progress import Progress
from .report import write_results

DEFAULT_OUT = "derovid-out"


def _whole_number(text: str, least: int, rule: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"{rule}: {text}")
    return value


def positive_int(text: str) -> int:
    return _whole_number(text, 1, "must be at least 1")


def non_negative_int(text: str) -> int:
    return _whole_number(text, 0, "must not be negative")


def names(text: str) -> list[str]:
    return [name.strip() for name in text.split(",") if name.strip()]


def key_columns(text: str) -> str | list[str]:
    """One column's name, or a list of several."""
    columns = names(text)
    if not columns:
        raise argparse.ArgumentTypeError("name at least one column")
    return columns[0] if len(columns) == 1 else columns


def optional_column(text: str) -> str | None:
    return text.strip() or None


def code_columns(text: str) -> str | list[str]:
    return ALL_CODES if text.strip() == ALL_CODES else names(text)


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = argparse.ArgumentParser(
        prog="derovid", description="A KOVA model of coded lines of talk: window, accumulation, "
        "rotation, node fit, group statistics; results and a picture in an output folder.")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="coded lines, one row per line of talk: CSV, or Parquet (.parquet, .pq); "
                        "several files or glob patterns (local, or fsspec URLs) are read as one "
                        "corpus, units, groups and conversations joined by name; "
                        "default: the bundled sample")
    parser.add_argument("--conversation", type=key_columns, default=SAMPLE_COLUMNS["conversation"],
                        metavar="COLUMN[,COLUMN...]",
                        help="column(s) naming each line's conversation; several: a conversation is "
                        "a combination of their values, e.g. --conversation team,activity "
                        "(default: %(default)s)")
    parser.add_argument("--unit", type=key_columns, default=SAMPLE_COLUMNS["unit"], metavar="COLUMN[,COLUMN...]",
                        help="column(s) naming each line's unit, e.g. its speaker, or "
                        "--unit condition,student (default: %(default)s)")
    parser.add_argument("--group", type=optional_column, default=SAMPLE_COLUMNS["group"], metavar="COLUMN",
                        help="column naming each unit's group; --group '' for one population "
                        "(default: %(default)s)")
    parser.add_argument("--covariate", type=optional_column, metavar="COLUMN",
                        help="a numeric column; the GMR rotation adjusts for it (default: none; "
                        f"the bundled sample's: {SAMPLE_COLUMNS['covariate']})")
    parser.add_argument("--codes", type=code_columns, metavar="A,B,C|all",
                        help="comma-separated code columns, or all: every numeric column that is "
                        "not a key, the group or the covariate (needed with a file; the bundled "
                        "sample's default: its seven codes)")
    parser.add_argument("--rotation", choices=ROTATIONS, default="means",
                        help="means and gmr need exactly two groups (default: %(default)s)")
    parser.add_argument("--groups", type=names, metavar="A,B",
                        help="the groups to model, in order (the first is the positive side)")
    parser.add_argument("--max-window", type=positive_int, default=20,
                        help="the largest lag of the window scan (default: %(default)s)")
    parser.add_argument("--window", type=positive_int, metavar="N",
                        help="use a window of N lines and skip the scan")
    parser.add_argument("--unit-circle", action="store_true", help="move the nodes onto the unit circle")
    parser.add_argument("--permutations", type=positive_int, metavar="B",
                        help="test the two groups' difference on the first axis by B relabellings "
                        "of whole conversations (of units when conversations mix groups), the axis "
                        "refitted for each")
    parser.add_argument("--bootstrap", type=positive_int, metavar="B",
                        help="an interval for the fit correlation from B resamples of conversations, "
                        "the model refitted for each")
    parser.add_argument("--seed", type=non_negative_int, default=0,
                        help="seed of the relabellings and resamples (default: %(default)s)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=positive_int, metavar="N",
                       help="run on a local Dask cluster of N worker processes (needs derovid[cluster])")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask cluster of this scheduler, e.g. tcp://127.0.0.1:8786")
    parser.add_argument("--out", type=Path, default=Path(DEFAULT_OUT),
                        help="folder for the results (default: %(default)s)")
    parser.add_argument("--picture", type=Path,
                        help="where to write the picture (default: kova_model.png in the --out folder)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or stage lines")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _cluster(args, progress: Progress):
    """A Dask client when --workers or --scheduler asks for one; else
    nothing, and Dask is not imported."""
    if args.workers is None and args.scheduler is None:
        return nullcontext()
    from .cluster import CLUSTER_EXTRA, connect
    check_installed("distributed", "running on a cluster", CLUSTER_EXTRA)
    progress.stage(f"connecting to {args.scheduler}" if args.scheduler else
                   f"starting a local cluster of {args.workers} workers")
    return connect(workers=args.workers, scheduler=args.scheduler)


def main(argv: list[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    progress = Progress(quiet=args.quiet)
    try:
        # Every piece is looked for before anything is read or written.
        check_installed("pyarrow", "reading lines")
        check_installed("scipy", "summing line weights by unit")
        check_installed("matplotlib", "the picture")
        if not args.quiet:
            check_installed("tqdm", "the progress bar")
        if args.out.exists() and not args.out.is_dir():
            raise InputError(f"{args.out} is not a folder")
        progress.stage("loading libraries")
        for module in ["pyarrow.csv", "pyarrow.parquet", "pyarrow.compute", "scipy.sparse"]:
            require(module, "reading and summing lines")
        progress.prepare()
        with _cluster(args, progress) as client:
            files = args.files[0] if len(args.files) == 1 else (args.files or None)
            progress.stage(f"reading {' '.join(args.files) or 'the bundled sample'}")
            lines = read_lines(files, conversation=args.conversation, unit=args.unit,
                               group=args.group, covariate=args.covariate, codes=args.codes,
                               client=client)
            model = fit(lines, rotation=args.rotation, max_window=args.max_window, window=args.window,
                        unit_circle=args.unit_circle, groups=args.groups,
                        permutations=args.permutations or 0, bootstrap=args.bootstrap or 0,
                        seed=args.seed, progress=progress, client=client)
        progress.stage(f"writing the results to {args.out}")
        try:
            written = write_results(model, args.out, args.picture)
        except OSError as error:
            raise InputError(f"cannot write the results: {error}") from None
    except (InputError, MissingExtra) as error:
        print(f"derovid: error: {error}", file=sys.stderr)
        return 2
    progress.stage("done")
    print(model.summary())
    print(f"\nresults: {args.out.resolve()}")
    if args.picture is not None:
        print(f"picture: {written['picture'].resolve()}")
    return 0
