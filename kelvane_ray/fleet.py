"""A fleet: many keyed graphs spread over Ray actors by a stable hash of the key, kept by a changelog.

Every call to `ingest` is one batch per key, applied in the input order of that key's rows, with the
shards working in parallel. Each call gets a sequence number and is journaled at the location (its shards
and the checksum of each shard's rows) before it is sent; a shard logs the call durably before it applies
it and skips a call it has logged before with the same rows, so repeating a call after a failure (same
rows, same sequence number) applies it exactly once. Shards that die are restarted by Ray and replay their
changelog; a fleet reopened from its location after the whole cluster stopped comes back the same, and
names the calls that reached some shards but not all, refusing new calls until they are repeated. One
writer per location: the lease file (see lease) keeps a second one out, in this cluster or another.
"""

from __future__ import annotations

import hashlib
import json
import os
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.fs as pafs
import ray

from .arrow_files import DamagedFile, batches_crc, read_checked_json, write_checked_json
from .cluster import NAMESPACE, join, shard_environment
from .errors import (ChangelogError, FleetError, QueryTimeout, StorageError, UpdateError, WriterError,
                     logged_note)
from .journal import Journal
from .key_graphs import Result
from .key_hash import shard_of
from .lease import Lease
from .partition import partition
from .pipeline import Call, CallFailed, Ingested, Pipeline
from .progress import Progress
from .settings import FleetSettings
from .shard import Key, Shard, shard_folder
from .updates import DELETE, Updates, check_updates

SETTINGS_FILE = "fleet.json"
_CALLS_AHEAD = 4  # calls checked and split ahead of the shards
_ShardActor = ray.remote(Shard)


@dataclass(frozen=True)
class Opened:
    """What opening a fleet found: the calls journaled but not logged by every shard they name, to be
    repeated in order with their numbers before any other (`unfinished`), temporary files of unfinished
    writes set aside (`set_aside`), and the dead writer's lease this one took over (`taken_over`, or None)."""

    unfinished: tuple[int, ...] = ()
    set_aside: tuple[str, ...] = ()
    taken_over: dict[str, Any] | None = None


def _read_settings(filesystem: pafs.FileSystem, root: str) -> FleetSettings:
    path = f"{root}/{SETTINGS_FILE}"
    try:
        body = read_checked_json(filesystem, path)
    except FileNotFoundError as error:
        raise FleetError(f"no fleet at {root} (no {SETTINGS_FILE}): {error}") from error
    except DamagedFile as error:
        raise ChangelogError(f"the settings file {path} is damaged: {error}", path) from error
    try:
        return FleetSettings.from_json(json.dumps(body), path)
    except ValueError as error:
        raise ChangelogError(str(error), path) from error


def _resolve(location: str | os.PathLike[str], filesystem: pafs.FileSystem | None) -> tuple[pafs.FileSystem, str]:
    text = os.fspath(location)
    if filesystem is not None:
        return filesystem, text.rstrip("/")
    if "://" in text:
        found, path = pafs.FileSystem.from_uri(text)
        return found, path.rstrip("/")
    return pafs.LocalFileSystem(), os.path.abspath(text)


class Fleet:
    """Many graphs, one per key, with the analyses chosen at creation, on a Ray cluster.

    Create one with `Fleet.create(location, analyses, shards=...)` and reopen it later with
    `Fleet.open(location)`; `location` is a local folder or a pyarrow file system URI (s3://..., ...),
    where the settings, changelogs and snapshots live. Use it as a context manager, or call `close()`.
    A fleet object is used from one thread at a time.
    """

    def __init__(self, settings: FleetSettings, filesystem: pafs.FileSystem, root: str, *,
                 address: str | None, num_cpus: int | None, max_restarts: int, shard_cpus: float,
                 lease_timeout: float = 30.0, query_timeout: float | None = None, attach: bool = False) -> None:
        self.settings, self.filesystem, self.root = settings, filesystem, root
        self.query_timeout = query_timeout
        self.read_only = attach
        self._string_keys = settings.keys == "string"
        self._retries = max_restarts + 1 if max_restarts >= 0 else 1000
        self._unfinished: list[int] = []  # calls that reached some shards only: to be repeated first
        self._closed = False
        self._ready = False  # opened whole: only then does closing write to the journal
        self._lease: Lease | None = None
        self._journal = Journal(filesystem, root)
        self.opened = Opened()
        self._started_ray = join(address, num_cpus if num_cpus is not None else
                                 max(1, int(np.ceil(settings.shards * shard_cpus))))
        try:
            if attach:
                self._handles = self._find_shards()
                status = self._gather({i: self._call(i, "status") for i in range(settings.shards)})
                self._next_sequence = max(s["last_sequence"] for s in status.values()) + 1
                return
            cluster = ray.get_runtime_context().gcs_address if ray.is_initialized() else ""
            self._lease = Lease(filesystem, root, lease_timeout, cluster)
            self._lease.acquire()
            for index in range(settings.shards):
                folder = shard_folder(root, index)
                if filesystem.get_file_info(folder).type != pafs.FileType.Directory:
                    raise ChangelogError(f"the folder of shard {index}, {folder}, is missing (is the fleet's "
                                         "storage mounted here?)", folder)
            entries = self._journal.read()
            self._handles = self._start_shards(max_restarts, shard_cpus)
            self._reconcile(entries)
            self._ready = True
        except BaseException:
            self.close()
            raise

    def _reconcile(self, entries: list[Any]) -> None:
        """Checks the shards against the journal: every call acknowledged is on every shard it names, no
        shard is missing a record it logged before a later one; finds the calls to repeat."""
        first = self._gather({i: self._call(i, "logged", []) for i in range(self.settings.shards)})
        for index in sorted(first):
            failure = first[index]["failure"]
            if failure is not None:
                raise ChangelogError(f"shard {index} cannot open: {failure[0]}", failure[1])
        by_record: dict[int, set[int]] = {}
        for report in first.values():
            for sequence, named in report["records"].items():
                by_record.setdefault(int(sequence), set()).update(named)
        journaled = {e.sequence: e for e in entries}
        wanted = sorted(set(journaled) | set(by_record))
        reports = self._gather({i: self._call(i, "logged", wanted) for i in range(self.settings.shards)})
        last = {i: r["last_sequence"] for i, r in reports.items()}
        acknowledged = self._journal.acknowledged
        unfinished = []

        def record_of(shard: int, sequence: int) -> str:
            return f"{shard_folder(self.root, shard)}/log/{sequence:020d}.arrow"

        for sequence in wanted:
            entry = journaled.get(sequence)
            named = set(entry.shards) if entry is not None else by_record[sequence]
            crcs = {s: reports[s]["crcs"].get(sequence) for s in named}
            if entry is not None:
                for shard, crc in crcs.items():
                    if crc is not None and crc != entry.shards[shard]:
                        raise ChangelogError(f"shard {shard} logged call {sequence} with other rows than the "
                                             f"journal entry {self._journal.path(sequence)} holds",
                                             record_of(shard, sequence))
            missing = sorted(s for s, crc in crcs.items() if crc is None)
            if not missing:
                if entry is not None:
                    self._journal.keep(entry, True)
                continue
            for shard in missing:
                if last[shard] > sequence or sequence <= acknowledged:
                    why = (f"it logged call {last[shard]} after it" if last[shard] > sequence
                           else f"the call was acknowledged (the journal vouches for calls up to {acknowledged})")
                    raise ChangelogError(f"shard {shard} lacks call {sequence}, but {why}: its record "
                                         f"{record_of(shard, sequence)} is missing", record_of(shard, sequence))
            if entry is None:
                path = self._journal.path(sequence)
                raise ChangelogError(f"call {sequence} reached shards {sorted(named - set(missing))} but not "
                                     f"{missing}, and its journal entry {path} is missing", path)
            # Also a call that reached no shard: its number is taken, and the shards it names have logged
            # nothing after it (each takes its calls in order), so repeating it applies it in its place.
            self._journal.keep(entry, False)
            unfinished.append(sequence)
        self._unfinished = unfinished
        top = max([*last.values(), *journaled, acknowledged, 0])
        self._next_sequence = top + 1
        set_aside = [*self._journal.set_aside, *(p for r in reports.values() for p in r["set_aside"])]
        self.opened = Opened(tuple(unfinished), tuple(set_aside),
                             self._lease.taken_over if self._lease else None)
        if unfinished or set_aside:
            notes = []
            if unfinished:
                notes.append(self._repeat_hint())
            if set_aside:
                notes.append(f"set aside {len(set_aside)} temporary files of unfinished writes: "
                             + ", ".join(set_aside))
            warnings.warn(f"the fleet at {self.root}: " + "; ".join(notes), RuntimeWarning, stacklevel=4)

    # ------------------------------------------------------------ opening and closing

    @classmethod
    def create(cls, location: str | os.PathLike[str], analyses: Sequence[str] | Mapping[str, Mapping[str, Any]], *,
               shards: int = 1, directed: bool = False, weighted: bool = False, keys: str = "int",
               max_vertices: int = 2**20, snapshot_rows: int | None = 1_000_000,
               filesystem: pafs.FileSystem | None = None, address: str | None = None, num_cpus: int | None = None,
               max_restarts: int = 4, shard_cpus: float = 1.0, lease_timeout: float = 30.0,
               query_timeout: float | None = None) -> Fleet:
        """A new, empty fleet whose settings and changelogs go to `location`, which holds no fleet yet.

        analyses: names from "triangles", "bfs", "components", "kcore", "pagerank" and "sssp" (weighted
          fleets only), or a mapping of names to options: {"bfs": {"source": 3}, "pagerank":
          {"damping": 0.9}, "sssp": {"source": 0}}; sources default to 0 and damping to 0.85.
        shards: the number of shard actors; keys are placed by a stable hash, so it is fixed for good.
        directed, weighted: the kind of every key's graphs. keys: "int" or "string".
        max_vertices: vertex ids must be below it (every analysis allocates per vertex up to the largest
          id it sees, 64 bytes or more each, so one stray id must not claim gigabytes).
        snapshot_rows: a shard snapshots its keys' edges once its changelog since the last snapshot holds
          this many rows and at least as many as that snapshot's edges; None never snapshots.
        address: join the Ray cluster there ("auto", "host:port", "ray://host:port"); None starts a local
          cluster (num_cpus CPUs, default shards * shard_cpus) unless this process is connected already.
        max_restarts: how often Ray restarts a shard that died; shard_cpus: the CPUs each shard reserves.
        lease_timeout: seconds after which the lease of a writer whose heartbeat stopped is taken over.
        query_timeout: seconds a query waits for its shards (None: as long as it takes).
        """
        settings = FleetSettings.build(shards, analyses, directed=directed, weighted=weighted, keys=keys,
                                       max_vertices=max_vertices, snapshot_rows=snapshot_rows)
        fs, root = _resolve(location, filesystem)
        settings_path = f"{root}/{SETTINGS_FILE}"
        if fs.get_file_info(settings_path).type != pafs.FileType.NotFound:
            raise FleetError(f"a fleet already exists at {root}; open it with Fleet.open")
        found = fs.get_file_info(pafs.FileSelector(root, allow_not_found=True, recursive=True))
        if any(info.type == pafs.FileType.File for info in found):
            raise FleetError(f"{root} holds files but no fleet; a fleet needs a folder of its own")
        fs.create_dir(root, recursive=True)
        for index in range(settings.shards):
            for part in ("log", "snapshots"):
                fs.create_dir(f"{shard_folder(root, index)}/{part}", recursive=True)
        Journal(fs, root).create()
        try:
            write_checked_json(fs, settings_path, json.loads(settings.to_json()), exclusive=True)
        except FileExistsError as error:
            raise FleetError(f"a fleet already exists at {root}; open it with Fleet.open") from error
        try:
            return cls(settings, fs, root, address=address, num_cpus=num_cpus, max_restarts=max_restarts,
                       shard_cpus=shard_cpus, lease_timeout=lease_timeout, query_timeout=query_timeout)
        except BaseException:
            # Nothing was logged yet: no fleet was made, and its empty folders go too.
            fs.delete_file(settings_path)
            for folder in [shard_folder(root, i) for i in range(settings.shards)] + [f"{root}/journal"]:
                inside = fs.get_file_info(pafs.FileSelector(folder, allow_not_found=True, recursive=True))
                if not any(info.type == pafs.FileType.File for info in inside):
                    fs.delete_dir(folder)
            raise

    @classmethod
    def open(cls, location: str | os.PathLike[str], *, filesystem: pafs.FileSystem | None = None,
             address: str | None = None, num_cpus: int | None = None, max_restarts: int = 4,
             shard_cpus: float = 1.0, lease_timeout: float = 30.0, query_timeout: float | None = None) -> Fleet:
        """The fleet at `location`, each shard rebuilt from its newest snapshot and the records after it.

        Refused with ChangelogError (naming the file) when a file the fleet wrote is damaged or missing, and
        with WriterError when another writer holds the location's lease; a lease whose heartbeat stopped is
        taken over once it stood still for `lease_timeout` seconds. `opened` then tells what was found:
        calls to repeat before any other, temporary files set aside.
        """
        fs, root = _resolve(location, filesystem)
        settings = _read_settings(fs, root)
        return cls(settings, fs, root, address=address, num_cpus=num_cpus, max_restarts=max_restarts,
                   shard_cpus=shard_cpus, lease_timeout=lease_timeout, query_timeout=query_timeout)

    @classmethod
    def attach(cls, location: str | os.PathLike[str], *, filesystem: pafs.FileSystem | None = None,
               address: str | None = "auto", query_timeout: float | None = 30.0) -> Fleet:
        """A read-only view of the fleet at `location` whose writer runs in this Ray cluster (joined at
        `address` unless this process is connected already): results, summaries and status while the
        writer goes on; queries wait at most `query_timeout` seconds (QueryTimeout). Closing it leaves
        the writer's shards running."""
        fs, root = _resolve(location, filesystem)
        settings = _read_settings(fs, root)
        return cls(settings, fs, root, address=address, num_cpus=None, max_restarts=0, shard_cpus=1.0,
                   query_timeout=query_timeout, attach=True)

    def _actor_name(self, index: int) -> str:
        place = hashlib.sha1(f"{self.filesystem.type_name}:{self.root}".encode()).hexdigest()[:16]
        return f"kelvane_ray:{place}:shard-{index}"

    def _find_shards(self) -> list[Any]:
        handles = []
        for index in range(self.settings.shards):
            try:
                handles.append(ray.get_actor(self._actor_name(index), namespace=NAMESPACE))
            except ValueError as error:
                raise FleetError(f"no writer of the fleet at {self.root} runs in this Ray cluster (shard {index} "
                                 "not found); open it with Fleet.open") from error
        return handles

    def _start_shards(self, max_restarts: int, shard_cpus: float) -> list[Any]:
        needed = self.settings.shards * shard_cpus
        deadline = time.monotonic() + 10.0  # shards of a fleet just closed take a moment to hand theirs back
        free = ray.available_resources().get("CPU", 0.0)
        while needed > free + 1e-9 and needed <= ray.cluster_resources().get("CPU", 0.0) + 1e-9 \
                and time.monotonic() < deadline:
            time.sleep(0.1)
            free = ray.available_resources().get("CPU", 0.0)
        if needed > free + 1e-9:
            raise FleetError(f"the Ray cluster has {free:g} free CPUs, the fleet's {self.settings.shards} shards "
                             f"need {needed:g} (shard_cpus={shard_cpus:g})")
        handles = []
        for index in range(self.settings.shards):
            try:
                # The fleet's own namespace, whatever the driver's ray.init chose, so that two drivers of one
                # location meet on the same names.
                handles.append(_ShardActor.options(
                    name=self._actor_name(index), namespace=NAMESPACE, num_cpus=shard_cpus,
                    max_restarts=max_restarts, max_task_retries=0,
                    runtime_env={"env_vars": shard_environment()},
                ).remote(self.settings.to_json(), index, self.filesystem, self.root))
            except ValueError as error:
                for handle in handles:
                    ray.kill(handle, no_restart=True)
                raise WriterError(f"the fleet at {self.root} is open already in this Ray cluster ({error})") \
                    from error
        return handles

    def close(self) -> None:
        """Stops the shards (everything they applied is in the changelog), gives up the lease, and stops Ray
        if the fleet started it. An attached fleet leaves the writer's shards running."""
        if self._closed:
            return
        self._closed = True
        if not self.read_only:
            for handle in getattr(self, "_handles", []):
                try:
                    ray.kill(handle, no_restart=True)
                except Exception:  # noqa: BLE001 - a shard that is gone already needs no stopping
                    pass
            if self._ready and self._lease is not None and self._lease.lost is None:
                try:
                    self._journal.close()
                except OSError:
                    pass  # opening then checks against the journal's entries alone
        if self._lease is not None:
            self._lease.release()
        if self._started_ray:
            ray.shutdown()

    def __enter__(self) -> Fleet:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        analyses = ", ".join(self.settings.analyses)
        return f"Fleet({self.root!r}, shards={self.settings.shards}, analyses=[{analyses}])"

    # ------------------------------------------------------------ calling shards

    def _call(self, shard: int, method: str, *args: Any) -> Callable[[], Any]:
        handle = self._handles[shard]
        return lambda: getattr(handle, method).remote(*args)

    def _send(self, calls: Mapping[int, Callable[[], Any]]) -> dict[Any, int]:
        if self._closed:
            raise FleetError("the fleet is closed")
        return {calls[shard](): shard for shard in calls}

    def _wait(self, calls: Mapping[int, Callable[[], Any]], pending: dict[Any, int],
              on_done: Callable[[int], None] | None = None) -> dict[int, Any]:
        """Waits for the calls sent. A call whose shard died, or is restarting (replaying its changelog,
        which takes as long as it takes), is sent again (calls are safe to repeat); a shard that died more
        often than Ray restarts it is lost."""
        deaths = dict.fromkeys(calls, 0)
        waits = dict.fromkeys(calls, 0)
        results: dict[int, Any] = {}
        deadline = None if self.query_timeout is None else time.monotonic() + self.query_timeout
        while pending:
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            ready, _ = ray.wait(list(pending), num_returns=1, timeout=left)
            if not ready:
                late = sorted(pending.values())
                raise QueryTimeout(f"shards {', '.join(map(str, late))} of the fleet at {self.root} did not answer "
                                   f"within {self.query_timeout:g} s (busy with a long call?)")
            shard = pending.pop(ready[0])
            try:
                results[shard] = ray.get(ready[0])
            except ray.exceptions.RayTaskError as error:
                cause = getattr(error, "cause", None)
                if isinstance(cause, OSError):
                    raise StorageError(f"shard {shard} of the fleet at {self.root}: {cause}") from None
                if isinstance(cause, FleetError):
                    raise cause from None
                raise
            except ray.exceptions.RayActorError as error:
                if isinstance(error, ray.exceptions.ActorUnavailableError):
                    waits[shard] += 1  # alive but not reachable now: restarting, or a dropped connection
                else:
                    deaths[shard] += 1
                    if deaths[shard] >= self._retries:
                        raise FleetError(f"shard {shard} of the fleet at {self.root} is lost: {error}") from error
                time.sleep(min(0.02 * 2 ** (deaths[shard] + waits[shard]), 1.0))
                pending[calls[shard]()] = shard
                continue
            if on_done is not None:
                on_done(shard)
        return results

    def _gather(self, calls: Mapping[int, Callable[[], Any]]) -> dict[int, Any]:
        """Runs one call per shard in parallel and returns each shard's answer."""
        return self._wait(calls, self._send(calls))

    # ------------------------------------------------------------ updates

    def ingest(self, updates: Any, *, sequence: int | None = None, progress: bool | None = None) -> Ingested:
        """Applies one call's updates: one batch per key, in the order of that key's rows.

        updates: a pyarrow Table or RecordBatch, or a mapping of column names to NumPy arrays, with the
          columns key, u, v, op ("add", "remove", "update" or the codes 0, 1, 2) and, on weighted fleets,
          weight (which removals may leave null). Nothing is logged or applied unless all rows are valid;
          otherwise UpdateError says which column and row is wrong.
        sequence: None numbers the call after the last one; a number repeats a call that may have been
          logged in part (after a FleetError, or from another process after a crash) with the rows it had:
          shards that logged it skip it, the others apply it; other rows under a logged number are refused.
        progress: draw a progress bar on standard error (default: when it is a terminal).
        Returns once every shard the call names has logged it durably (and applied it). Any failure is a
        FleetError whose `logged` says whether the call was logged on no shard, every shard or some.
        """
        if sequence is not None and (isinstance(sequence, bool) or not isinstance(sequence, int) or sequence < 1):
            raise UpdateError(f"sequence must be a positive integer, got {sequence!r}")
        done = self._ingest([updates], sequence, None, progress, single=True)
        return done[0] if done else Ingested(None, 0, 0, 0, 0)

    def ingest_stream(self, calls: Iterable[Any], *, total_rows: int | None = None,
                      progress: bool | None = None) -> list[Ingested]:
        """Ingests each item of `calls` (tables, record batches or mappings) as one call, in order, with one
        progress bar over all of them (its total is `total_rows` when given). Each shard applies its
        calls in order and starts on its next one as soon as it is done, while this process checks and
        splits the calls ahead (up to a few). The stream stops at the first refused item, after the
        calls before it are applied. A call counts as acknowledged only once this returns."""
        return self._ingest(calls, None, total_rows, progress)

    def delete_keys(self, keys: Iterable[Any], *, sequence: int | None = None) -> Ingested:
        """Deletes keys with their graphs, as one logged call (repeatable with its `sequence` like any
        other); keys the fleet does not hold are passed over."""
        checked = [self._key(key) for key in keys]
        key_array = pa.array(checked, type=pa.string() if self._string_keys else pa.int64())
        zeros = np.zeros(len(checked), dtype=np.uint32)
        updates = Updates(key_array, zeros, zeros, np.full(len(checked), DELETE, dtype=np.uint8),
                          np.zeros(len(checked), dtype=np.uint64) if self.settings.weighted else None)
        done = self._ingest([updates], sequence, None, False, single=True)
        return done[0] if done else Ingested(None, 0, 0, 0, 0)

    def _writable(self) -> None:
        if self._closed:
            raise FleetError("the fleet is closed", logged="none")
        if self.read_only:
            raise WriterError(f"this view of the fleet at {self.root} is attached read-only", logged="none")
        if self._lease is not None:
            self._lease.check()

    def _ingest(self, calls: Iterable[Any], sequence: int | None, total_rows: int | None,
                progress: bool | None, single: bool = False) -> list[Ingested]:
        self._writable()
        bar = Progress(total_rows, progress)
        pipeline = Pipeline(self._send_apply, self._retries, self.root, bar.advance)
        items = iter(calls)
        refused: Exception | None = None
        done: list[Ingested] = []
        try:
            while True:
                while refused is None and len(pipeline) < _CALLS_AHEAD:
                    try:
                        call = self._next_call(items, sequence)
                    except FleetError as error:
                        refused = error  # raised once the calls before it are applied
                        break
                    if call is None:
                        break
                    if single:
                        bar.total = call.rows
                    pipeline.add(call)
                if not len(pipeline):
                    break
                for outcome in pipeline.wait():
                    self._finished(outcome.sequence)
                    done.append(outcome)
        except CallFailed as failure:
            raise self._failed(pipeline, failure.answer["message"], failure.answer) from None
        except FleetError as error:
            raise self._failed(pipeline, str(error), None) from error
        except BaseException:
            self._failed(pipeline, "interrupted", None)
            raise
        finally:
            bar.finish()
        if refused is not None:
            raise refused
        return sorted(done, key=lambda d: d.sequence or 0)

    def _finished(self, sequence: int | None) -> None:
        if sequence is None:
            return
        self._journal.done(sequence)
        if sequence in self._unfinished:
            self._unfinished.remove(sequence)

    def _failed(self, pipeline: Pipeline, message: str, answer: dict[str, Any] | None) -> FleetError:
        """The caller's error after a call failed: waits for the calls still in flight, then says of each
        call not held by every shard how far it got, and holds those calls until they are repeated."""
        pipeline.drain()
        notes, first = [], None
        for call in list(pipeline.calls):
            logged = sorted(call.answers)
            missing = sorted(set(call.batches) - set(logged))
            if call.done:
                self._finished(call.sequence)
                continue
            state = "some" if logged else "none"
            # Journaled calls are repeated with their numbers even when no shard logged them, so that a
            # stream's calls keep consecutive numbers.
            if call.sequence not in self._unfinished:
                self._unfinished.append(call.sequence)
            notes.append(logged_note(state, call.sequence, logged, missing))
            first = first or (state, call.sequence, logged, missing)
        self._unfinished.sort()
        kind = answer.get("kind") if answer is not None else None
        cls = {"writer": WriterError, "changelog": ChangelogError}.get(kind or "", FleetError)
        if answer is not None and answer["status"] == "failed":
            cls = StorageError
        text = message + ("; " + "; ".join(notes) if notes else "")
        if self._unfinished:
            text += "; " + self._repeat_hint()
        if first is None:
            return cls(text) if cls is ChangelogError else cls(text, logged="none")
        state, sequence, logged, missing = first
        error = cls(text) if cls is ChangelogError else cls(text, logged=state, sequence=sequence,
                                                             logged_shards=logged, missing_shards=missing)
        if cls is ChangelogError:
            error.logged, error.sequence = state, sequence
            error.logged_shards, error.missing_shards = tuple(logged), tuple(missing)
        return error

    def _repeat_hint(self) -> str:
        if len(self._unfinished) == 1:
            return (f"call {self._unfinished[0]} did not reach every shard: repeat it with "
                    f"sequence={self._unfinished[0]} before anything else")
        numbers = ", ".join(map(str, self._unfinished))
        return (f"calls {numbers} did not reach every shard: repeat them in this order, each with its "
                f"sequence number, before anything else")

    @property
    def unfinished_calls(self) -> list[int]:
        """The calls that reached some shards and not others: repeat each with its number and rows."""
        return list(self._unfinished)

    def _next_call(self, items: Iterator[Any], sequence: int | None) -> Call | None:
        """The next item with rows, checked, split by shard, numbered and journaled; None at the end."""
        for updates in items:
            checked = updates if isinstance(updates, Updates) else check_updates(updates, self.settings)
            if self._unfinished and sequence != self._unfinished[0]:
                raise FleetError(self._repeat_hint(), logged="none")
            if checked.rows == 0:
                continue
            batches = partition(checked, self.settings.shards)
            crcs = {shard: batches_crc([batch]) for shard, batch in batches.items()}
            if sequence is not None and sequence < self._next_sequence:
                self._check_repeat(sequence, crcs)
                return Call(sequence, checked.rows, batches, crcs)
            number = self._next_sequence if sequence is None else sequence
            self._writable()
            try:
                self._journal.write(number, crcs)
            except OSError as error:
                raise StorageError(f"the journal entry of call {number} could not be written: {error}; "
                                   f"call {number} was not logged on any shard", logged="none",
                                   sequence=number) from error
            self._next_sequence = number + 1
            return Call(number, checked.rows, batches, crcs)
        return None

    def _check_repeat(self, sequence: int, crcs: dict[int, int]) -> None:
        """A repeated call must be the call logged under its number: the same shards with the same rows."""
        entry = self._journal.entry(sequence)
        if entry is not None:
            if entry.shards != crcs:
                raise UpdateError(f"call {sequence} was journaled with other rows (or rows for other shards); "
                                  "a repeated call must bring the rows it had")
            return
        logged = self._gather({i: self._call(i, "logged", [sequence]) for i in crcs})
        for shard, crc in crcs.items():
            if logged[shard]["crcs"].get(sequence) != crc:
                raise UpdateError(f"call {sequence} is logged, and shard {shard} "
                                  + ("logged it with other rows" if logged[shard]["crcs"].get(sequence) is not None
                                     else "never got rows of it") + "; a repeated call must bring the rows it had")

    def _send_apply(self, shard: int, call: Call) -> Any:
        if self._closed:
            raise FleetError("the fleet is closed", logged="none")
        owner = self._lease.owner if self._lease is not None else None
        return self._handles[shard].apply.remote(call.sequence, call.batches[shard], call.crcs[shard],
                                                 tuple(sorted(call.batches)), owner)

    def snapshot(self) -> int:
        """Makes every shard with records since its last snapshot write one now; returns the edges written."""
        self._writable()
        return sum(self._gather({i: self._call(i, "snapshot") for i in range(self.settings.shards)}).values())

    # ------------------------------------------------------------ results

    def _key(self, key: Any) -> Key:
        if self._string_keys:
            if not isinstance(key, str):
                raise TypeError(f"this fleet's keys are strings, got {key!r}")
            return key
        if isinstance(key, (bool, np.bool_)) or not isinstance(key, (int, np.integer)):
            raise TypeError(f"this fleet's keys are integers, got {key!r}")
        return int(key)

    def _analysis(self, analysis: str) -> str:
        if analysis not in self.settings.analyses:
            raise ValueError(f"unknown analysis {analysis!r}; this fleet keeps {', '.join(self.settings.analyses)}")
        return analysis

    def _shard_of(self, key: Key) -> int:
        return shard_of(key, self.settings.shards)

    def results(self, analysis: str, keys: Iterable[Any] | None = None) -> dict[Key, Result]:
        """The analysis's result for each key (all keys when None): the triangle count; the BFS or SSSP
        distances (index = vertex; unreachable vertices get the analysis's sentinel); each vertex's
        component label (the smallest vertex of its component); the core numbers; the PageRank values."""
        name = self._analysis(analysis)
        if keys is None:
            calls = {i: self._call(i, "results", name, None) for i in range(self.settings.shards)}
        else:
            by_shard: dict[int, list[Key]] = {}
            for key in map(self._key, keys):
                by_shard.setdefault(self._shard_of(key), []).append(key)
            calls = {i: self._call(i, "results", name, wanted) for i, wanted in by_shard.items()}
        found: dict[Key, Result] = {}
        missing: list[Key] = []
        for part, unknown in self._gather(calls).values():
            found.update(part)
            missing += unknown
        if missing:
            raise KeyError(f"no key {missing[0]!r} in this fleet" + (f" (and {len(missing) - 1} more)"
                                                                     if len(missing) > 1 else ""))
        return found

    def results_table(self, analysis: str, keys: Iterable[Any] | None = None, *, per_vertex: bool = False) -> pa.Table:
        """The analysis's results in bulk, sorted by key: columns key and `analysis` (the triangle count, or
        a list per key of the per-vertex values: distances, component labels, core numbers, PageRank
        values); per_vertex=True gives one row per vertex instead: key, vertex, `analysis`."""
        name = self._analysis(analysis)
        calls = self._by_shard(keys, "results_table", name, per_vertex)
        parts = self._gather(calls)
        missing = [k for part in parts.values() for k in part[1]]
        if missing:
            raise KeyError(f"no key {missing[0]!r} in this fleet" + (f" (and {len(missing) - 1} more)"
                                                                     if len(missing) > 1 else ""))
        table = pa.Table.from_batches([parts[i][0] for i in sorted(parts)])
        order = [("key", "ascending")] + ([("vertex", "ascending")] if per_vertex else [])
        return table.take(pc.sort_indices(table, sort_keys=order))

    def changed_vertices(self, analysis: str, keys: Iterable[Any] | None = None) -> pa.Table:
        """What each key's last batch changed, sorted by key: columns key and changed, a list<uint32> per
        key of the ascending vertex ids whose result that batch changed (distances, core numbers, PageRank
        values; for components the vertices whose union-find root changed), null for a key no batch has
        reached since its shard last started. Not for triangles (one number per key)."""
        name = self._analysis(analysis)
        if name == "triangles":
            raise TypeError("the triangle count has no per-vertex results, so no change set")
        parts = self._gather(self._by_shard(keys, "changed_vertices", name))
        missing = [k for part in parts.values() for k in part[1]]
        if missing:
            raise KeyError(f"no key {missing[0]!r} in this fleet" + (f" (and {len(missing) - 1} more)"
                                                                     if len(missing) > 1 else ""))
        table = pa.Table.from_batches([parts[i][0] for i in sorted(parts)])
        return table.take(pc.sort_indices(table, sort_keys=[("key", "ascending")]))

    def _by_shard(self, keys: Iterable[Any] | None, method: str, *args: Any) -> dict[int, Callable[[], Any]]:
        if keys is None:
            return {i: self._call(i, method, *args, None) for i in range(self.settings.shards)}
        by_shard: dict[int, list[Key]] = {}
        for key in map(self._key, keys):
            by_shard.setdefault(self._shard_of(key), []).append(key)
        return {i: self._call(i, method, *args, wanted) for i, wanted in by_shard.items()}

    def result(self, key: Any, analysis: str) -> Result:
        """One key's result of one analysis (see `results`)."""
        return self.results(analysis, [key])[self._key(key)]

    def component(self, key: Any, vertex: int) -> int:
        """The component label of one vertex of one key: the smallest vertex in its component."""
        self._analysis("components")
        checked = self._key(key)
        if isinstance(vertex, bool) or not isinstance(vertex, (int, np.integer)) or vertex < 0:
            raise TypeError(f"vertex must be a vertex id, got {vertex!r}")
        labels = self.result(checked, "components")
        assert isinstance(labels, list)
        if vertex >= len(labels):
            raise IndexError(f"key {checked!r} has {len(labels)} vertices, no vertex {vertex}")
        return int(labels[vertex])

    def keys(self) -> list[Key]:
        """Every key the fleet holds, sorted."""
        found = self._gather({i: self._call(i, "key_list") for i in range(self.settings.shards)})
        return sorted(key for part in found.values() for key in part)

    def edges(self, key: Any) -> pa.Table:
        """One key's edges as a table u, v (and weight), an undirected edge once with u <= v."""
        checked = self._key(key)
        shard = self._shard_of(checked)
        table = self._gather({shard: self._call(shard, "edges", checked)})[shard]
        if table is None:
            raise KeyError(f"no key {checked!r} in this fleet")
        assert isinstance(table, pa.Table)
        return table

    def summary(self) -> pa.Table:
        """One row per key, sorted by key: key, shard, vertices, edges, and per analysis triangles,
        components, largest_core, bfs_reached, sssp_reached, pagerank_top_vertex and pagerank_top_value."""
        parts = self._gather({i: self._call(i, "summary") for i in range(self.settings.shards)})
        table = pa.Table.from_batches([parts[i] for i in sorted(parts)])
        return table.take(pc.sort_indices(table, sort_keys=[("key", "ascending")]))

    def status(self) -> pa.Table:
        """One row per shard: keys, edges, changelog_records and changelog_rows (since the last snapshot),
        last_sequence, snapshot_sequence, busy_seconds (spent logging and applying calls since the shard's
        process started), pid (of that process), snapshot_error (why its last snapshot could not be
        written, "" when it could), set_aside (temporary files of unfinished writes moved to torn/ when
        it opened) and failure (a changelog it could not open, "" when none)."""
        rows = self._gather({i: self._call(i, "status") for i in range(self.settings.shards)})
        return pa.Table.from_pylist([rows[i] for i in sorted(rows)])

    def export_edges(self, location: str | os.PathLike[str], filesystem: pafs.FileSystem | None = None) -> list[str]:
        """Writes every key's edges as Arrow IPC files, one per shard (columns key, u, v and weight), for
        engines that take one graph larger than a machine; returns the files written."""
        fs, folder = _resolve(location, filesystem)
        if fs.get_file_info(f"{folder}/{SETTINGS_FILE}").type != pafs.FileType.NotFound or \
                (folder + "/").startswith(self.root + "/"):
            raise FleetError(f"{folder} is inside a fleet's location; export elsewhere")
        fs.create_dir(folder, recursive=True)
        paths = {i: f"{folder}/edges-{i:04d}.arrow" for i in range(self.settings.shards)}
        self._gather({i: self._call(i, "export_edges", fs, path) for i, path in paths.items()})
        return [paths[i] for i in sorted(paths)]

    @property
    def next_sequence(self) -> int:
        """The sequence number the next ingest call gets."""
        return int(self._next_sequence)
