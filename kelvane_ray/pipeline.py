"""Calls on their way to the shards: each shard takes its calls in sequence order, one at a time, and
gets its next one as soon as it has answered, without waiting for the other shards.

A shard that is slow on one call (a hot key) therefore holds back only itself: the others go on with
the calls after it. One call at a time per shard keeps the order safe under retries: a call sent again
after its shard died or restarted is the shard's only call in flight, and the shard skips it if its
changelog has it already.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pyarrow as pa
import ray

from .errors import FleetError


@dataclass(frozen=True)
class Ingested:
    """What one ingest call did: its sequence number (None for no rows), its rows and distinct keys, and
    how many shards applied it now or had logged it before (a repeated call)."""

    sequence: int | None
    rows: int
    keys: int
    applied_shards: int
    skipped_shards: int
    warnings: tuple[str, ...] = ()  # snapshots that could not be written (retried at the next call)


@dataclass
class Call:
    """One call, checked and split: its number, its rows, each shard's rows, and the shards' answers."""

    sequence: int
    rows: int
    batches: dict[int, pa.RecordBatch]
    crcs: dict[int, int] = field(default_factory=dict)
    answers: dict[int, dict[str, Any]] = field(default_factory=dict)  # from shards that hold the call
    failures: dict[int, dict[str, Any]] = field(default_factory=dict)  # refusals and failed writes
    sent: set[int] = field(default_factory=set)

    @property
    def done(self) -> bool:
        return len(self.answers) == len(self.batches)

    def outcome(self) -> Ingested:
        applied = sum(1 for answer in self.answers.values() if answer["status"] == "applied")
        keys = sum(answer["keys"] for answer in self.answers.values())  # shards hold disjoint keys
        notes = tuple(a["snapshot_error"] for a in self.answers.values() if a.get("snapshot_error"))
        return Ingested(self.sequence, self.rows, keys, applied, len(self.answers) - applied, notes)


class CallFailed(Exception):
    """A shard refused a call or could not log it; the fleet turns this into the caller's FleetError."""

    def __init__(self, answer: dict[str, Any], call: Call) -> None:
        super().__init__(answer["message"])
        self.answer, self.call = answer, call


class Pipeline:
    """The calls not yet answered by all their shards, in sequence order, and each shard's call in flight."""

    def __init__(self, send: Callable[[int, Call], Any], retries: int, where: str,
                 on_rows: Callable[[int], None]) -> None:
        self.send, self.retries, self.where, self.on_rows = send, retries, where, on_rows
        self.calls: list[Call] = []
        self.in_flight: dict[Any, tuple[int, Call]] = {}
        self.busy: set[int] = set()
        self.deaths: dict[int, int] = {}
        self.waits: dict[int, int] = {}

    def __len__(self) -> int:
        return len(self.calls)

    def add(self, call: Call) -> None:
        self.calls.append(call)
        self._send_ready()

    def _send_ready(self) -> None:
        """Sends every idle shard the first call it has not answered."""
        # Calls in order: a shard busy with an earlier call is passed over for the later ones.
        for call in self.calls:
            for shard in call.batches:
                if shard not in self.busy and shard not in call.answers:
                    self._send(shard, call)

    def _send(self, shard: int, call: Call) -> None:
        self.busy.add(shard)
        call.sent.add(shard)
        self.in_flight[self.send(shard, call)] = (shard, call)

    def drain(self) -> None:
        """After a failure: waits for the calls in flight (sending nothing more) to know how far each got."""
        while self.in_flight:
            ready, _ = ray.wait(list(self.in_flight), num_returns=1)
            shard, call = self.in_flight.pop(ready[0])
            try:
                answer = ray.get(ready[0])
            except Exception:  # noqa: BLE001 - a shard lost now: its part of the call stays unknown
                continue
            (call.answers if answer["status"] in ("applied", "skipped") else call.failures)[shard] = answer

    def wait(self) -> list[Ingested]:
        """Waits for one answer; returns the calls that all their shards have now answered."""
        ready, _ = ray.wait(list(self.in_flight), num_returns=1)
        shard, call = self.in_flight.pop(ready[0])
        self.busy.discard(shard)
        try:
            answer = ray.get(ready[0])
        except ray.exceptions.RayActorError as error:
            # Dead, or alive but out of reach (restarting and replaying its changelog, which takes as long
            # as it takes, or a dropped connection): the call goes again, which is safe. A shard that died
            # more often than Ray restarts it is lost.
            if isinstance(error, ray.exceptions.ActorUnavailableError):
                self.waits[shard] = self.waits.get(shard, 0) + 1
            else:
                self.deaths[shard] = self.deaths.get(shard, 0) + 1
                if self.deaths[shard] >= self.retries:
                    raise FleetError(f"shard {shard} of the fleet at {self.where} is lost: {error}") from error
            time.sleep(min(0.02 * 2 ** (self.deaths.get(shard, 0) + self.waits.get(shard, 0)), 1.0))
            self._send(shard, call)
            return []
        if answer["status"] not in ("applied", "skipped"):
            call.failures[shard] = answer
            raise CallFailed(answer, call)
        call.answers[shard] = answer
        self.on_rows(call.batches[shard].num_rows)
        finished = [c for c in self.calls if c.done]
        self.calls = [c for c in self.calls if not c.done]
        self._send_ready()
        return [c.outcome() for c in finished]

    def unfinished(self) -> list[Call]:
        """The calls not yet held by every shard they name (after drain: those that failed or were cut)."""
        return [c for c in self.calls if not c.done]
