"""The shape of a corpus: what every stage may ask of coded lines, whether
they are held here whole (`Lines`), read afresh in batches at each pass
(`StreamedLines`) or held by a cluster's workers (`Partitions`)."""
from __future__ import annotations

from typing import Any, Protocol, runtime_checkable

import numpy as np

from ..base.describe import Facts, listed
from ..base.errors import InputError
from ..base.runner import Runner


class NotYetRead(AttributeError):
    """What a corpus learns by reading its lines was asked for before they
    were read (see `StreamedLines.make_first_pass`)."""


@runtime_checkable
class Corpus(Protocol):
    """Coded lines as the stages see them.

    Known when the corpus is opened: `code_names` (the code columns, in
    order), `source` (what was read and how, for the record) and `runner`
    (where its pieces are read). Known once the lines have been read (for
    `StreamedLines`, after the first pass over them, which `fit` makes
    while it works): per unit, in the sorted order of their names,
    `unit_names`, `unit_group` (index into `group_names`; −1 for all
    without groups), `unit_lines`, `unit_covariate` (None without a
    covariate), `unit_conversation` (each unit's one conversation, or None
    when a unit speaks in several) and `unit_conversations` (how many it
    speaks in); `n_lines` and `n_conversations`. Asked before, they raise
    `NotYetRead`: the pass that reads the lines is a method,
    `StreamedLines.make_first_pass()`, never a side effect of a question.

    `pieces(batch_lines)` hands the lines over in pieces of whole
    conversations, each a `Lines`, for a pass over them;
    `conversations_per_group(model_group_of, n_groups)` counts the
    conversations each modelled group speaks in."""
    code_names: list[str]

    @property
    def source(self) -> dict[str, Any]: ...

    @property
    def runner(self) -> Runner: ...

    @property
    def unit_names(self) -> list[str]: ...

    @property
    def unit_group(self) -> np.ndarray: ...

    @property
    def group_names(self) -> list[str]: ...

    @property
    def unit_lines(self) -> np.ndarray: ...

    @property
    def unit_covariate(self) -> np.ndarray | None: ...

    @property
    def unit_conversation(self) -> np.ndarray | None: ...

    @property
    def unit_conversations(self) -> np.ndarray: ...

    @property
    def unit_conversation_pairs(self) -> tuple[np.ndarray, np.ndarray]: ...

    @property
    def unit_cluster(self) -> np.ndarray | None: ...

    @property
    def unordered_conversations(self) -> Any: ...

    @property
    def code_profile(self) -> Any: ...

    @property
    def n_lines(self) -> int: ...

    @property
    def n_conversations(self) -> int: ...

    def pieces(self, batch_lines: int) -> Any: ...

    def conversations_per_group(self, model_group_of: np.ndarray, n_groups: int) -> np.ndarray: ...


def corpus_facts(corpus: Corpus) -> Facts:
    """What a corpus's short description says of it."""
    return [("lines", corpus.n_lines), ("conversations", corpus.n_conversations),
            ("units", len(corpus.unit_names)), ("groups", listed(corpus.group_names)),
            ("codes", listed(corpus.code_names))]


# The rules that hold for every corpus, however it was read.

def unit_in_two_groups(unit: str, group: str, other: str) -> InputError:
    """The error of a unit met in `group` that already had lines in `other`:
    a unit belongs to one group."""
    return InputError(f"unit {unit!r} has lines in two groups: {group!r} and {other!r}")


def per_model_group(group_conversations: np.ndarray, model_group_of: np.ndarray, n_groups: int) -> np.ndarray:
    """Per model group, the conversations its data group speaks in
    (`group_conversations`: per data group; `model_group_of` maps the
    data's groups to the model's, −1 for a group left out)."""
    counts = np.zeros(n_groups, dtype=np.int64)
    chosen = model_group_of >= 0
    np.add.at(counts, model_group_of[chosen], group_conversations[chosen])
    return counts
