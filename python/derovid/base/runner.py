"""Where work runs: the seam between the stages and the processes that do
their work.

A runner is chosen once, where the API or the command starts (`LOCAL`, or a
Dask runner from `derovid.cluster`), and handed down. The stages call only
the few methods below and never ask which runner they have:

- `map(func, items, **kwargs)`: `func(item, **kwargs)` for every item, as
  handles whose values stay where they were computed (an item may itself be
  a handle, which the task then receives as its value);
- `results(handles)`: the values, in order, on the caller (the first
  failure in order is the one raised);
- `put(value, rebuild=None)`: a handle to a value that many tasks read;
  `rebuild`, a function and its arguments (handles among them), makes
  the same value where the tasks run from what they hold, so that the
  value itself is not sent (the local runner, which holds it already,
  returns it);
- `call(func, *args)`: one call where the work runs, its value returned;
- `split(count, batch_size, tasks_per_worker)`: `count` items in ranges
  that suit the runner (batches of `batch_size` here, a few tasks per
  worker on a cluster);
- `workers`: how many processes take tasks;
- `memory`: the bytes each may hold (None: no limit known);
- `release(handles)`: the values are no longer needed.

An item may be `Unkept` (on any runner): its value is computed by each
task that takes it, where the task runs, and dropped when the task ends.

The local runner runs each task in this process when its value is first
asked for, so a stage that reads results one by one reports progress as it
goes.
"""
from __future__ import annotations

from typing import Any, Callable, Iterable, Iterator, Protocol, Sequence


class Runner(Protocol):
    workers: int
    memory: int | None

    def map(self, func: Callable[..., Any], items: Iterable[Any], **kwargs: Any) -> list[Any]: ...

    def results(self, handles: Sequence[Any]) -> Iterator[Any]: ...

    def put(self, value: Any, rebuild: tuple | None = None) -> Any: ...

    def call(self, func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any: ...

    def split(self, count: int, batch_size: int, tasks_per_worker: int) -> list[tuple[int, int]]: ...

    def release(self, handles: Sequence[Any]) -> None: ...


class _Deferred:
    """A task of the local runner, run when its value is first asked for."""

    def __init__(self, func: Callable[..., Any], item: Any, kwargs: dict[str, Any]):
        self._task: tuple | None = (func, item, kwargs)
        self._value: Any = None

    def value(self) -> Any:
        if self._task is not None:
            func, item, kwargs = self._task
            item = item.value() if isinstance(item, _Deferred) else item
            self._value = func(item, **kwargs)
            self._task = None
        return self._value

    def take(self) -> Any:
        """The value, which this handle then no longer holds."""
        value = self.value()
        self._value = None
        return value


class Unkept(_Deferred):
    """A value computed when asked for and not kept: a handle to a value too
    large to hold for long, such as a piece of a corpus read from its files
    as the task that takes it runs. Its function must be importable where
    the tasks run."""

    def value(self) -> Any:
        assert self._task is not None  # an unkept value keeps its task
        func, item, kwargs = self._task
        return func(item, **kwargs)


class LocalRunner:
    """Every task in this process, one after the other."""
    workers: int = 1
    memory: int | None = None

    def map(self, func: Callable[..., Any], items: Iterable[Any], **kwargs: Any) -> list[_Deferred]:
        return [_Deferred(func, item, kwargs) for item in items]

    def results(self, handles: Sequence[Any]) -> Iterator[Any]:
        """The values, each handed over as it is given: the handle keeps
        none, so that a stage reading many results (the pieces' sums)
        holds only those it adds up."""
        for handle in handles:
            yield handle.take() if isinstance(handle, _Deferred) else handle

    def put(self, value: Any, rebuild: tuple | None = None) -> Any:
        return value

    def call(self, func: Callable[..., Any], *args: Any, **kwargs: Any) -> Any:
        return func(*args, **kwargs)

    def split(self, count: int, batch_size: int, tasks_per_worker: int) -> list[tuple[int, int]]:
        """Consecutive batches of `batch_size` items."""
        return [(start, min(start + batch_size, count)) for start in range(0, count, batch_size)]

    def release(self, handles: Sequence[Any]) -> None:
        pass


LOCAL = LocalRunner()
