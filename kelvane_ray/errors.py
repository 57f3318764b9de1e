"""The errors of a fleet. Every failure a caller sees is a FleetError, and each says how far its call got:

    logged = "none"   nothing of the call is in any changelog: it was never made, repeat it or not
    logged = "all"    every shard it names logged it: it is made (and applied once each shard is up)
    logged = "some"   some shards logged it (logged_shards), others not (missing_shards): repeat it with
                      its sequence number before any other call
    logged = None     not a call (opening, queries)
"""

from __future__ import annotations

from collections.abc import Iterable


class FleetError(RuntimeError):
    """A fleet that cannot do what was asked: a shard lost for good, a call that did not reach every shard,
    a second writer, a missing fleet."""

    def __init__(self, message: str, *, logged: str | None = None, sequence: int | None = None,
                 logged_shards: Iterable[int] = (), missing_shards: Iterable[int] = ()) -> None:
        super().__init__(message)
        self.logged = logged
        self.sequence = sequence
        self.logged_shards = tuple(sorted(logged_shards))
        self.missing_shards = tuple(sorted(missing_shards))


class UpdateError(FleetError, ValueError):
    """Updates refused before anything was logged or applied: a missing, mistyped or out-of-range column."""

    def __init__(self, message: str) -> None:
        super().__init__(message, logged="none")


class ChangelogError(FleetError):
    """A fleet's files that cannot be read back whole (a record, snapshot, journal entry, lease or settings
    file damaged or missing, a shard folder missing): the fleet is refused rather than opened without a
    call it acknowledged. The message names the file."""

    def __init__(self, message: str, path: str | None = None) -> None:
        super().__init__(message)
        self.path = path


class WriterError(FleetError):
    """Another writer holds the fleet's location (its lease is alive), or this one lost its lease."""


class StorageError(FleetError):
    """Writing to the fleet's storage failed (a full disk, a lost mount); says how far the call got."""


class QueryTimeout(FleetError, TimeoutError):
    """A query whose shards did not answer within the fleet's query timeout (busy with a long call)."""


def logged_note(logged: str, sequence: int, logged_shards: Iterable[int], missing_shards: Iterable[int]) -> str:
    """The sentence that tells the caller how far call `sequence` got."""
    done, missing = sorted(logged_shards), sorted(missing_shards)
    if logged == "none":
        return f"call {sequence} was not logged on any shard"
    if logged == "all":
        return f"call {sequence} was logged on every shard it names ({', '.join(map(str, done))})"
    return (f"call {sequence} was logged on shards {', '.join(map(str, done))} but not on "
            f"{', '.join(map(str, missing))}")
