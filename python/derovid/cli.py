"""The command `derovid`: a KOVA model of coded lines, end to end.

    derovid                                  # the bundled sample data
    derovid my_lines.csv --conversation team --unit person \\
        --group condition --covariate age --codes A,B,C,D
    derovid my_lines.csv --conversation team,activity --unit condition,student \\
        --group '' --codes all
    derovid lines.parquet --codes all --rotation svd --out results
    derovid 'corpus/*.parquet' --codes all --workers 4 --permutations 1000   # on a local Dask cluster
    derovid 'corpus/*.parquet' --codes all --scheduler tcp://10.0.0.5:8786   # on an existing one

    derovid project derovid-out/model held_out.csv --codes A,B,C,D --out placed
                                             # new data placed in a saved model

The command only parses its arguments and calls the package's functions
(read_lines, fit, write_results; load_model and its project), which a
notebook can call as well.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
from contextlib import nullcontext
from pathlib import Path
from typing import Callable, NoReturn

from .api import Model, Projection, fit_options, fit_reporting, load_model, project_reporting, read_lines, sample_lines
from .base.errors import InputError, MissingExtra, check_installed, require
from .base.memory import apply_huge_pages_setting
from .base.progress import Progress
from .base.signals import Terminated, ending_on_signals, exit_status
from .base.version import __version__
from .cluster import CLUSTER_EXTRA, connect
from .output import write_results
from .output.background import PAGE, PICTURE, DrawingFailed, Drawers
from .reading import ALL_CODES, PARQUET_SUFFIXES, SAMPLE_COLUMNS
from .accumulation import Extent, parse_extent
from .space import DEFAULT_SELF_WEIGHT, ROTATIONS

DEFAULT_OUT = "derovid-out"
DRAWING_VARIABLE = "DEROVID_DRAWING"
DRAWN_HERE = "here"
DRAWN_APART = "processes"
DEFAULT_PROJECTION_OUT = "derovid-projection"
PROJECT = "project"
PROJECT_USAGE = "derovid project MODEL DATA [DATA ...] --out DIR"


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


def _extent(text: str, what: str, least: int) -> Extent:
    try:
        return parse_extent(text, what, least)
    except InputError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def backward_window(text: str) -> Extent:
    return _extent(text, "the window", 1)


def forward_window(text: str) -> Extent:
    return _extent(text, "the forward window", 0)


def self_weight(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not value >= 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"must be a finite number of at least 0: {text}")
    return value


def group_pairs(text: str) -> list[tuple[str, str]]:
    pairs = []
    for item in names(text):
        parts = [part.strip() for part in item.split(":")]
        if len(parts) != 2 or not all(parts):
            raise argparse.ArgumentTypeError(f"a pair is two groups as A:B, not {item!r}")
        pairs.append((parts[0], parts[1]))
    if not pairs:
        raise argparse.ArgumentTypeError("name at least one pair, as A:B")
    return pairs


class OneLineParser(argparse.ArgumentParser):
    """A parser whose errors are one line, `derovid: error: …`, and exit
    status 2, like every other error of the command; the usage is for
    --help."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog.split()[0]}: error: {message}\n")


def add_reading_options(parser: argparse.ArgumentParser, codes_default: str,
                        covariate_use: str = "the GMR rotation adjusts for it") -> None:
    """The options that name the data's columns, for the main command and `project`."""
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
                        help=f"a numeric column; {covariate_use} (default: none; "
                        f"the bundled sample's: {SAMPLE_COLUMNS['covariate']})")
    parser.add_argument("--codes", type=code_columns, metavar="A,B,C|all",
                        help="comma-separated code columns, or all: every numeric column that is "
                        f"not a key, the group or the covariate ({codes_default})")


def build_parser() -> argparse.ArgumentParser:
    parser = OneLineParser(
        prog="derovid", description="A KOVA model of coded lines of talk: window, accumulation, "
        "rotation, node fit, group statistics; results, a picture and the saved model in an output folder.",
        epilog=f"{PROJECT_USAGE}: new data placed in a saved model (derovid project --help). A data file "
        "named project is read as ./project.")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="coded lines, one row per line of talk: CSV, or Parquet (.parquet, .pq); "
                        "several files or glob patterns (local, or fsspec URLs) are read as one "
                        "corpus, units, groups and conversations joined by name; "
                        "default: the bundled sample")
    add_reading_options(parser, codes_default="needed with a file; the bundled sample's default: its seven codes")
    parser.add_argument("--order", type=optional_column, metavar="COLUMN",
                        help="a column of numbers, dates or times: each conversation's lines are sorted by "
                        "it before accumulation (default: the lines' order in the file)")
    parser.add_argument("--cluster", type=key_columns, metavar="COLUMN[,COLUMN...]",
                        help="column(s) naming the level at which groups were assigned, e.g. --cluster "
                        "school,team; each unit belongs to one (default: the blocks of units and the "
                        "conversations they share)")
    parser.add_argument("--rotation", choices=ROTATIONS, default="means",
                        help="means: one axis per pair of groups; gmr: two groups and a covariate; "
                        "svd: any groups, or none (default: %(default)s)")
    parser.add_argument("--groups", type=names, metavar="A,B",
                        help="the groups to model, in order (the first is the positive side)")
    parser.add_argument("--pairs", type=group_pairs, metavar="A:B[,A:C...]",
                        help="the pairs of groups the means rotation separates, one axis each "
                        "(default: the first group against each other group)")
    parser.add_argument("--max-window", type=positive_int, default=20,
                        help="the largest lag of the window scan (default: %(default)s)")
    parser.add_argument("--window", type=backward_window, metavar="N|whole",
                        help="use a window of N lines back from each line (whole: every earlier line "
                        "of the conversation) and skip the scan")
    parser.add_argument("--window-forward", type=forward_window, default=0, metavar="N|whole",
                        help="also the N lines after each line (whole: every later line); undirected "
                        "models only (default: %(default)s)")
    parser.add_argument("--weighted", action="store_true",
                        help="count products of the codes' values (codes that are counts or weights) "
                        "instead of 1 for each co-occurrence")
    parser.add_argument("--ordered", action="store_true",
                        help="an ordered (directed) model: ground codes in the window's earlier lines "
                        "→ response codes in the focal line")
    parser.add_argument("--self-weight", type=self_weight, default=DEFAULT_SELF_WEIGHT, metavar="W",
                        help="the weight of a self-connection in its code's node weight, ordered models "
                        "(default: %(default)s)")
    parser.add_argument("--unit-circle", action="store_true", help="move the nodes onto the unit circle")
    parser.add_argument("--permutations", type=positive_int, metavar="B",
                        help="test the two groups' difference on the first axis (each pair's, with "
                        "several pairs) by B relabellings of whole blocks of units and the conversations "
                        "they share (of units within a block that spans groups), the axis refitted for "
                        "each; all of them, exactly, when there are no more than B")
    parser.add_argument("--bootstrap", type=positive_int, metavar="B",
                        help="an interval for the fit correlation from B resamples of blocks (within "
                        "groups when each block lies in one), the model refitted for each")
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
    parser.add_argument("--no-html", action="store_true",
                        help="do not write the interactive page model.html into the --out folder")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or stage lines")
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    return parser


def _cluster(args, progress: Progress):
    """A Dask client when --workers or --scheduler asks for one; else
    nothing, and Dask is not imported."""
    if args.workers is None and args.scheduler is None:
        return nullcontext()
    check_installed("distributed", "running on a cluster", CLUSTER_EXTRA)
    progress.stage(f"connecting to {args.scheduler}" if args.scheduler else
                   f"starting a local cluster of {args.workers} workers")
    return connect(workers=args.workers, scheduler=args.scheduler)


def build_project_parser() -> argparse.ArgumentParser:
    parser = OneLineParser(
        prog=f"derovid {PROJECT}", description="Places the units of new coded lines in a saved model "
        "(the folder model in the main command's output, or Model.save) without refitting it: their "
        "points and centroids, a summary, a record and a picture over the fitted groups' mean networks "
        "in an output folder.")
    parser.add_argument("model", type=Path, metavar="MODEL", help="the saved model's folder")
    parser.add_argument("files", nargs="+", metavar="DATA",
                        help="coded lines, as for the main command: CSV or Parquet files or glob patterns, "
                        "read as one corpus")
    add_reading_options(parser, codes_default="default: the model's codes, which the data must have",
                        covariate_use="each unit's mean goes into the unit table")
    parser.add_argument("--out", type=Path, default=Path(DEFAULT_PROJECTION_OUT), metavar="DIR",
                        help="folder for the placed units (default: %(default)s)")
    parser.add_argument("--quiet", action="store_true", help="no progress bar or stage lines")
    return parser


def project_main(argv: list[str]) -> int:
    """`derovid project`: the units of new data placed in a saved model."""
    args = build_project_parser().parse_args(argv)
    progress = Progress(quiet=args.quiet)
    try:
        apply_huge_pages_setting()
        _check_pieces(args)
        progress.stage(f"loading the model {args.model}")
        model = load_model(args.model)
        progress.prepare()
        files = args.files[0] if len(args.files) == 1 else args.files
        progress.stage(f"reading {' '.join(args.files)}")
        lines = read_lines(files, conversation=args.conversation, unit=args.unit, group=args.group,
                           covariate=args.covariate,
                           codes=model.space.code_names if args.codes is None else args.codes)
        projection = project_reporting(model, lines, progress)
        _write(lambda: projection.write(args.out), f"the placed units to {args.out}", progress)
    except (InputError, MissingExtra) as error:
        print(f"derovid: error: {error}", file=sys.stderr)
        return 2
    _finish(projection, args.out, progress)
    return 0


def _write(write: Callable[[], dict[str, Path]], what: str, progress: Progress) -> dict[str, Path]:
    """The outputs written; a folder that cannot be written is the user's to fix."""
    progress.stage(f"writing {what}")
    try:
        return write()
    except OSError as error:
        raise InputError(f"cannot write the results: {error}") from None


def _finish(results: Model | Projection, out: Path, progress: Progress) -> None:
    progress.stage("done")
    print(results.summary())
    print(f"\nresults: {out.resolve()}")


def _drawers(args: argparse.Namespace) -> Drawers | None:
    """The processes that draw the picture and the page, started now; none
    when the environment variable DEROVID_DRAWING is "here" (for benchmarks
    and tests: everything is then drawn in this process, with the same files)."""
    where = os.environ.get(DRAWING_VARIABLE, "")
    if where not in ("", DRAWN_HERE, DRAWN_APART):
        raise InputError(f"{DRAWING_VARIABLE} is {DRAWN_HERE!r}, {DRAWN_APART!r} or unset, not {where!r}")
    if where == DRAWN_HERE:
        return None
    return Drawers([PICTURE] if args.no_html else [PICTURE, PAGE])


def _reading_modules(files: list[str]) -> list[str]:
    """The libraries that reading `files` takes, loaded in a stage of their
    own: Parquet's only for files named as Parquet (others are loaded when
    found)."""
    parquet = any(Path(name).suffix.lower() in PARQUET_SUFFIXES for name in files)
    return ["pyarrow.csv", "pyarrow.compute"] + (["pyarrow.parquet"] if parquet else [])


def _check_pieces(args: argparse.Namespace) -> None:
    """Every piece the command needs is looked for before anything is read
    or written; the output folder must be a folder."""
    check_installed("pyarrow", "reading lines")
    check_installed("scipy", "the groups' intervals")
    check_installed("matplotlib", "the picture")
    if not getattr(args, "no_html", True):
        check_installed("bokeh", "the interactive page")
    if not args.quiet:
        check_installed("tqdm", "the progress bar")
    if args.out.exists() and not args.out.is_dir():
        raise InputError(f"{args.out} is not a folder")


def main(argv: list[str] | None = None) -> int:
    """The command: one line on standard error and a status for everything
    that ends it early but a fault of the package. SIGINT and SIGTERM end
    it with the shell's status for the signal (130, 143), the outputs left
    as they were and the drawing processes ended."""
    argv = sys.argv[1:] if argv is None else argv
    try:
        with ending_on_signals():
            if argv[:1] == [PROJECT]:
                return project_main(argv[1:])
            return fit_main(argv)
    except KeyboardInterrupt:
        return _ended("interrupted", signal.SIGINT)
    except Terminated:
        return _ended("terminated", signal.SIGTERM)
    except DrawingFailed as error:
        print(f"derovid: error: {error}", file=sys.stderr)
        return 1


def _ended(how: str, signum: int) -> int:
    print(f"derovid: error: {how}", file=sys.stderr)
    return exit_status(signum)


def fit_main(argv: list[str]) -> int:
    """The main command: a model of the coded lines, its outputs written."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.ordered and args.window_forward != 0:
        parser.error("argument --window-forward: an ordered model has no forward window: its connections "
                     "run from earlier lines to the focal line")
    if args.pairs is not None and args.rotation != "means":
        parser.error(f"argument --pairs: pairs of groups are for the means rotation, not {args.rotation}")
    progress = Progress(quiet=args.quiet)
    drawers = None
    try:
        apply_huge_pages_setting()
        _check_pieces(args)
        # The picture's and the page's processes import their libraries
        # while the data are read and fitted.
        drawers = _drawers(args)
        progress.stage("loading libraries")
        for module in _reading_modules(args.files):
            require(module, "reading lines")
        progress.prepare()
        with _cluster(args, progress) as client:
            progress.stage(f"reading {' '.join(args.files) or 'the bundled sample'}")
            columns = {"conversation": args.conversation, "unit": args.unit, "group": args.group,
                       "covariate": args.covariate, "codes": args.codes, "client": client,
                       "order": args.order, "cluster": args.cluster}
            lines = read_lines(args.files[0] if len(args.files) == 1 else args.files, **columns) \
                if args.files else sample_lines(**columns)
            model = fit_reporting(lines, progress, **fit_options(
                rotation=args.rotation, window=args.window, max_window=args.max_window,
                window_forward=args.window_forward, weighted=args.weighted, ordered=args.ordered,
                self_weight=args.self_weight, unit_circle=args.unit_circle, groups=args.groups, pairs=args.pairs,
                permutations=args.permutations or 0, bootstrap=args.bootstrap or 0, seed=args.seed,
                client=client))
        written = _write(lambda: write_results(model, args.out, args.picture, html=not args.no_html,
                                               drawers=drawers), f"the results to {args.out}", progress)
    except (InputError, MissingExtra) as error:
        print(f"derovid: error: {error}", file=sys.stderr)
        return 2
    finally:
        if drawers is not None:
            drawers.close()
    _finish(model, args.out, progress)
    if args.picture is not None:
        print(f"picture: {written['picture'].resolve()}")
    return 0
