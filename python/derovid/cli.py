"""The command `derovid`: a KOVA model of coded lines, end to end.

    derovid                                  # the bundled sample data
    derovid my_lines.csv --conversation team --unit person \\
        --group condition --covariate age --codes A,B,C,D
    derovid lines.parquet --rotation svd --out results

The command only parses its arguments and calls the package's functions
(read_lines, fit, write_results), which a notebook can call as well.
"""
from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .errors import InputError, MissingExtra, check_installed, require
from .lines import SAMPLE_CODES, SAMPLE_COLUMNS, read_lines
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


def build_parser() -> argparse.ArgumentParser:
    from . import __version__

    parser = argparse.ArgumentParser(
        prog="derovid", description="A KOVA model of coded lines of talk: window, accumulation, "
        "rotation, node fit, group statistics; results and a picture in an output folder.")
    parser.add_argument("file", nargs="?", type=Path,
                        help="coded lines, one row per line of talk: CSV, or Parquet (.parquet, .pq); "
                        "default: the bundled sample")
    parser.add_argument("--conversation", default=SAMPLE_COLUMNS["conversation"],
                        help="column naming each line's conversation (default: %(default)s)")
    parser.add_argument("--unit", default=SAMPLE_COLUMNS["unit"],
                        help="column naming each line's unit, e.g. its speaker (default: %(default)s)")
    parser.add_argument("--group", default=SAMPLE_COLUMNS["group"],
                        help="column naming each unit's group (default: %(default)s)")
    parser.add_argument("--covariate", default=SAMPLE_COLUMNS["covariate"],
                        help="a numeric column; the GMR rotation adjusts for it (default: %(default)s)")
    parser.add_argument("--codes", type=names, default=list(SAMPLE_CODES),
                        help="comma-separated code columns (default: the sample's seven codes)")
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
    parser.add_argument("--out", type=Path, default=Path(DEFAULT_OUT),
                        help="folder for the results (default: %(default)s)")
    parser.add_argument("--picture", type=Path,
                        help="where to write the picture (default: kova_model.png in the --out folder)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or stage lines")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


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
        progress.stage(f"reading {args.file or 'the bundled sample'}")
        lines = read_lines(args.file, conversation=args.conversation, unit=args.unit,
                           group=args.group, covariate=args.covariate, codes=args.codes)
        model = fit(lines, rotation=args.rotation, max_window=args.max_window, window=args.window,
                    unit_circle=args.unit_circle, groups=args.groups,
                    permutations=args.permutations or 0, bootstrap=args.bootstrap or 0,
                    seed=args.seed, progress=progress)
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
