"""The cores this process may use, and work spread over threads with its
results taken in order.

Threads gain only where the work lets go of the interpreter: the package's
private kernels, pyarrow's parsing and formatting. Results are always taken
in the order of the items, so what is built from them does not depend on
the number of threads."""
from __future__ import annotations

import os
from collections import deque
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Callable, Iterable, Iterator

# The most threads a kernel call shares its pieces among: a batch holds a
# few hundred conversations, which more threads would split too finely.
MAX_KERNEL_THREADS = 16


def usable_cores() -> int:
    """The cores this process may run on (its affinity, which `taskset`
    and container limits set), at least 1."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def kernel_threads() -> int:
    """Threads each private kernel call may use."""
    return min(usable_cores(), MAX_KERNEL_THREADS)


def in_order(work: Callable[[Any], Any], items: Iterable[Any], threads: int,
             ahead: int | None = None) -> Iterator[Any]:
    """`work(item)` for each item, in the items' order, computed by
    `threads` threads at most `ahead` items (2 × `threads` by default)
    beyond the one the caller takes: the items are drawn from `items` only
    as room frees, so at most `ahead` + 1 results are held at once. When
    the caller stops, or `work` fails, the items not yet started are not
    started."""
    if threads <= 1:
        yield from map(work, items)
        return
    ahead = 2 * threads if ahead is None else ahead
    with ThreadPoolExecutor(max_workers=threads) as pool:
        pending: deque[Future[Any]] = deque()
        try:
            for item in items:
                pending.append(pool.submit(work, item))
                if len(pending) > ahead:
                    yield pending.popleft().result()
            while pending:
                yield pending.popleft().result()
        finally:
            for future in pending:
                future.cancel()
