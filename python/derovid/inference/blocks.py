"""The level at which groups were assigned: blocks of units and the
conversations they speak in, found from the data or named by the user, and
the relabellings of those blocks that a permutation test draws or
enumerates."""
from __future__ import annotations

import itertools
import math
from dataclasses import dataclass, field

import numpy as np

from .bootstrap import replicate_rng

# A block that holds units of several groups has this as its group.
MIXED = -1

LEVELS = ("conversation", "block", "cluster")
""""conversation": each block is one conversation; "block": conversations
joined by the units they share; "cluster": the combinations of the cluster
columns the user named."""


@dataclass(frozen=True)
class Blocks:
    """The tested units' blocks: `unit_block` gives each unit's block
    (0 … m − 1), `block_groups` each block's group (`MIXED` for a block whose
    units are in several groups), `level` one of `LEVELS`, `bridges` the
    units (indices into the tested units) that join blocks that would be
    separate without them, and `block_conversations` each block's number of
    conversations."""
    unit_block: np.ndarray
    block_groups: np.ndarray
    level: str
    block_conversations: np.ndarray
    bridges: list[int] = field(default_factory=list)

    @property
    def mixed(self) -> bool:
        """Whether some block spans groups."""
        return bool(np.any(self.block_groups == MIXED))

    def group_blocks(self, unit_groups: np.ndarray, n_groups: int) -> np.ndarray:
        """Per group, the number of blocks its units speak in."""
        keys = np.unique(self.unit_block * n_groups + np.asarray(unit_groups))
        return np.bincount(keys % n_groups, minlength=n_groups)

    def largest(self) -> int:
        """The number of units in the largest block."""
        return int(np.bincount(self.unit_block).max()) if len(self.unit_block) else 0


def pairs_of(pairs: tuple[np.ndarray, np.ndarray], members: np.ndarray,
             n_units: int) -> tuple[np.ndarray, np.ndarray]:
    """The (unit, conversation) pairs of the units `members` (indices into
    0 … n_units − 1), units renumbered 0 … len(members) − 1 in that order."""
    unit, conversation = pairs
    index = np.full(n_units, -1, dtype=np.int64)
    index[np.asarray(members, dtype=np.int64)] = np.arange(len(members))
    kept = index[unit] >= 0
    return index[unit[kept]], conversation[kept]


def _components(unit: np.ndarray, conversation: np.ndarray, n_units: int) -> np.ndarray:
    """Per unit, the smallest conversation code of its connected component
    in the graph of units and the conversations they speak in."""
    n_codes = int(conversation.max()) + 1 if len(conversation) else 0
    label = np.arange(n_codes)
    while True:
        unit_label = np.full(n_units, n_codes, dtype=np.int64)
        np.minimum.at(unit_label, unit, label[conversation])
        new = label.copy()
        np.minimum.at(new, conversation, unit_label[unit])
        new = new[new]  # a label's own label: long chains close in few rounds
        if np.array_equal(new, label):
            return unit_label
        label = new


def _bridges(unit: np.ndarray, conversation: np.ndarray, n_units: int) -> list[int]:
    """The units whose removal splits their block into parts of which at
    least two hold other units (a student who switched teams joins two
    teams; a team's only student does not): articulation points of the
    graph of units and conversations, found by one depth-first search."""
    n_codes = int(conversation.max()) + 1
    # Nodes: units 0 … n_units − 1, then conversations.
    heads = np.concatenate([unit, n_units + conversation])
    tails = np.concatenate([n_units + conversation, unit])
    order = np.argsort(heads, kind="stable")
    neighbours = tails[order]
    starts = np.searchsorted(heads[order], np.arange(n_units + n_codes + 1))
    n_nodes = n_units + n_codes
    found = np.full(n_nodes, -1, dtype=np.int64)
    low = np.zeros(n_nodes, dtype=np.int64)
    below = np.zeros(n_nodes, dtype=np.int64)  # units in the node's subtree, itself included
    bridges = []
    clock = 0
    for root in range(n_units):
        if found[root] >= 0:
            continue
        stack = [(root, -1, int(starts[root]))]
        found[root] = low[root] = clock
        clock += 1
        below[root] = 1
        # Per node, the units of its children's subtrees that it cuts off.
        cut_units: dict[int, list[int]] = {}
        while stack:
            node, parent, position = stack[-1]
            if position < starts[node + 1]:
                stack[-1] = (node, parent, position + 1)
                child = int(neighbours[position])
                if found[child] < 0:
                    found[child] = low[child] = clock
                    clock += 1
                    below[child] = 1 if child < n_units else 0
                    stack.append((child, node, int(starts[child])))
                elif child != parent:
                    low[node] = min(low[node], found[child])
                continue
            stack.pop()
            if parent >= 0:
                low[parent] = min(low[parent], low[node])
                below[parent] += below[node]
                if low[node] >= found[parent] and parent < n_units:
                    cut_units.setdefault(parent, []).append(int(below[node]))
        total = int(below[root])
        for node, pieces in cut_units.items():
            rest = total - int(below[node])
            with_units = sum(1 for count in pieces if count > 0) + (1 if node != root and rest > 0 else 0)
            if node == root and len(pieces) < 2:
                continue
            if with_units >= 2:
                bridges.append(node)
    return sorted(bridges)


def find_blocks(pairs: tuple[np.ndarray, np.ndarray], unit_groups: np.ndarray,
                unit_cluster: np.ndarray | None = None) -> Blocks:
    """The blocks of the tested units (`unit_groups` gives their groups;
    `pairs` their distinct (unit, conversation) pairs, units numbered as the
    tested units): the connected components of the units and the
    conversations they speak in, numbered by their smallest conversation
    code (so units nested in conversations keep their conversations as
    blocks, in order); or, with `unit_cluster` (each unit's code of the
    cluster columns), those clusters, in the order of their codes."""
    unit_groups = np.asarray(unit_groups, dtype=np.int64)
    n_units = len(unit_groups)
    unit, conversation = (np.asarray(a, dtype=np.int64) for a in pairs)
    if unit_cluster is not None:
        _, unit_block = np.unique(np.asarray(unit_cluster), return_inverse=True)
        level, bridges = "cluster", []
    else:
        _, unit_block = np.unique(_components(unit, conversation, n_units), return_inverse=True)
        spans = np.bincount(unit, minlength=n_units) > 1
        level = "block" if np.any(spans) else "conversation"
        bridges = _bridges(unit, conversation, n_units) if np.any(spans) else []
    unit_block = unit_block.astype(np.int64)
    n_blocks = int(unit_block.max()) + 1 if n_units else 0
    block_conversations = np.bincount(
        np.unique(unit_block[unit] * max(int(conversation.max()) + 1, 1) + conversation)
        // max(int(conversation.max()) + 1, 1), minlength=n_blocks) if len(unit) else np.zeros(n_blocks, int)
    if level == "block" and np.all(block_conversations == 1):
        level = "conversation"
    lowest = np.full(n_blocks, np.iinfo(np.int64).max)
    highest = np.full(n_blocks, -1)
    np.minimum.at(lowest, unit_block, unit_groups)
    np.maximum.at(highest, unit_block, unit_groups)
    block_groups = np.where(lowest == highest, highest, MIXED)
    return Blocks(unit_block=unit_block, block_groups=block_groups, level=level,
                  block_conversations=block_conversations, bridges=bridges)


# ---------------------------------------------------------------------------
# Relabellings: the blocks that lie in one group have their groups swapped
# whole among them; within each block that spans groups, its units' groups
# are shuffled among its units (`unit_labels`, the observed labels, needed
# only then).

def _mixed_members(block_groups: np.ndarray, unit_block: np.ndarray) -> list[np.ndarray]:
    return [np.flatnonzero(unit_block == b) for b in np.flatnonzero(np.asarray(block_groups) == MIXED)]


def _arrangements(values: np.ndarray) -> int:
    """Distinct orderings of a multiset: n! / Π count!."""
    total = math.factorial(len(values))
    for count in np.unique(values, return_counts=True)[1].tolist():
        total //= math.factorial(count)
    return total


def count_relabellings(block_groups: np.ndarray, unit_block: np.ndarray,
                       unit_labels: np.ndarray | None = None) -> int:
    """The number of distinct relabellings (an exact integer)."""
    block_groups = np.asarray(block_groups)
    total = _arrangements(block_groups[block_groups != MIXED])
    for members in _mixed_members(block_groups, np.asarray(unit_block)):
        total *= _arrangements(np.asarray(unit_labels)[members])
    return total


def relabellings(block_groups: np.ndarray, unit_block: np.ndarray, seed: int, start: int, stop: int,
                 unit_labels: np.ndarray | None = None) -> np.ndarray:
    """Group labels per unit for random relabellings start … stop − 1, one
    row each: the pure blocks' groups shuffled among them (read off for
    each unit through its block), then each mixed block's units' labels
    shuffled within it, all drawn from the relabelling's own generator."""
    block_groups = np.asarray(block_groups)
    unit_block = np.asarray(unit_block)
    pure = block_groups != MIXED
    mixed = _mixed_members(block_groups, unit_block)
    labels = np.empty((stop - start, len(unit_block)), dtype=block_groups.dtype)
    for row, relabelling in enumerate(range(start, stop)):
        rng = replicate_rng(seed, relabelling)
        if not mixed:
            labels[row] = rng.permutation(block_groups)[unit_block]
            continue
        shuffled = block_groups.copy()
        shuffled[pure] = rng.permutation(block_groups[pure])
        labels[row] = shuffled[unit_block]
        for members in mixed:
            labels[row, members] = rng.permutation(np.asarray(unit_labels)[members])
    return labels


def _distinct_orders(values: np.ndarray) -> list[np.ndarray]:
    """Every distinct ordering of a multiset."""
    values = np.asarray(values)
    kinds = np.unique(values)
    orders = []

    def place(free: tuple[int, ...], kind: int, row: np.ndarray) -> None:
        if kind == len(kinds) - 1:
            row = row.copy()
            row[list(free)] = kinds[kind]
            orders.append(row)
            return
        need = int(np.count_nonzero(values == kinds[kind]))
        for chosen in itertools.combinations(free, need):
            placed = row.copy()
            placed[list(chosen)] = kinds[kind]
            place(tuple(i for i in free if i not in chosen), kind + 1, placed)

    if len(values):
        place(tuple(range(len(values))), 0, np.empty(len(values), dtype=values.dtype))
    return orders or [values.copy()]


def all_relabellings(block_groups: np.ndarray, unit_block: np.ndarray,
                     unit_labels: np.ndarray | None = None) -> np.ndarray:
    """Every distinct relabelling, one row each (the observed one among
    them): `count_relabellings` rows."""
    block_groups = np.asarray(block_groups)
    unit_block = np.asarray(unit_block)
    pure = np.flatnonzero(block_groups != MIXED)
    mixed = _mixed_members(block_groups, unit_block)
    parts = [_distinct_orders(block_groups[pure])] + \
        [_distinct_orders(np.asarray(unit_labels)[members]) for members in mixed]
    rows = []
    for combination in itertools.product(*parts):
        shuffled = block_groups.copy()
        shuffled[pure] = combination[0]
        row = shuffled[unit_block]
        for members, values in zip(mixed, combination[1:]):
            row[members] = values
        rows.append(row)
    return np.array(rows)


# ---------------------------------------------------------------------------
# What the summary and the record say of the blocks

BLOCK_WORDS = {"conversation": ("conversation", "conversations"),
               "block": ("block", "blocks of conversations that share units"),
               "cluster": ("cluster", "clusters")}


def assignment_record(blocks: Blocks, unit_groups: np.ndarray, group_names: list[str],
                      unit_names: list[str]) -> dict:
    """The level at which the groups are taken to have been assigned, as
    the record and the summary state it: the level, whether some block
    spans groups, the number of blocks (in all and per group), the number of
    units in the largest block and the units that bridge otherwise separate
    blocks."""
    n_groups = max(len(group_names), 1)
    per_group = blocks.group_blocks(unit_groups, n_groups)
    return {"level": blocks.level, "mixed": blocks.mixed, "blocks": int(len(blocks.block_groups)),
            "blocks_per_group": {name: int(per_group[g]) for g, name in enumerate(group_names)},
            "largest_block_units": blocks.largest(),
            "bridging_units": [unit_names[u] for u in blocks.bridges]}


def few_blocks_note(statistics: list, level: str) -> str:
    """The note for groups whose units speak in fewer than two blocks."""
    few = [s.name for s in statistics if s.blocks < 2]
    word = BLOCK_WORDS[level][0]
    return (f"no interval, effect size or test for {', '.join(repr(n) for n in few)}: "
            f"{'its' if len(few) == 1 else 'their'} units speak in fewer than two {word}s, "
            f"the level at which groups are compared, so the variation between them cannot be estimated")
