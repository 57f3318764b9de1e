"""The errors of a fleet: refused updates, unreadable changelogs and failed shards."""

from __future__ import annotations


class UpdateError(ValueError):
    """Updates refused before anything was logged or applied: a missing, mistyped or out-of-range column."""


class ChangelogError(RuntimeError):
    """A changelog or snapshot that cannot be read back: damaged before its final record, or not a fleet's."""


class FleetError(RuntimeError):
    """A fleet that cannot do what was asked: a shard lost for good, a second opening, a missing fleet."""
