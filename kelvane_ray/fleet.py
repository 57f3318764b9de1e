"""A fleet: many keyed graphs spread over Ray actors by a stable hash of the key, kept by a changelog.

Every call to `ingest` is one batch per key, applied in the input order of that key's rows, with the
shards working in parallel. Each call gets a sequence number; a shard logs the call durably before it
applies it and ignores a call it has logged before, so repeating a call after a failure (same rows, same
sequence number) applies it exactly once. Shards that die are restarted by Ray and replay their
changelog; a fleet reopened from its location after the whole cluster stopped comes back the same.
"""

from __future__ import annotations

import hashlib
import os
import time
from collections.abc import Callable, Iterable, Iterator, Mapping, Sequence
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.fs as pafs
import ray

from .arrow_files import write_bytes_durably
from .cluster import join
from .errors import FleetError, UpdateError
from .key_graphs import Result
from .key_hash import shard_of
from .partition import partition
from .pipeline import Call, Ingested, Pipeline
from .progress import Progress
from .settings import FleetSettings
from .shard import Key, Shard
from .updates import check_updates

SETTINGS_FILE = "fleet.json"
_CALLS_AHEAD = 4  # calls checked and split ahead of the shards
_ShardActor = ray.remote(Shard)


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
                 address: str | None, num_cpus: int | None, max_restarts: int, shard_cpus: float) -> None:
        self.settings, self.filesystem, self.root = settings, filesystem, root
        self._string_keys = settings.keys == "string"
        self._retries = max_restarts + 1 if max_restarts >= 0 else 1000
        self._unfinished: list[int] = []  # calls that reached some shards only: to be repeated first
        self._closed = False
        self._started_ray = join(address, num_cpus if num_cpus is not None else
                                 max(1, int(np.ceil(settings.shards * shard_cpus))))
        try:
            self._handles = self._start_shards(max_restarts, shard_cpus)
            status = self._gather({i: self._call(i, "status") for i in range(settings.shards)})
        except BaseException:
            self.close()
            raise
        self._next_sequence = max(s["last_sequence"] for s in status.values()) + 1

    # ------------------------------------------------------------ opening and closing

    @classmethod
    def create(cls, location: str | os.PathLike[str], analyses: Sequence[str] | Mapping[str, Mapping[str, Any]], *,
               shards: int = 1, directed: bool = False, weighted: bool = False, keys: str = "int",
               max_vertices: int = 2**20, snapshot_rows: int | None = 1_000_000,
               filesystem: pafs.FileSystem | None = None, address: str | None = None, num_cpus: int | None = None,
               max_restarts: int = 4, shard_cpus: float = 1.0) -> Fleet:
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
        write_bytes_durably(fs, settings_path, settings.to_json().encode())
        try:
            return cls(settings, fs, root, address=address, num_cpus=num_cpus, max_restarts=max_restarts,
                       shard_cpus=shard_cpus)
        except BaseException:
            fs.delete_file(settings_path)  # nothing was logged yet: no fleet was made
            raise

    @classmethod
    def open(cls, location: str | os.PathLike[str], *, filesystem: pafs.FileSystem | None = None,
             address: str | None = None, num_cpus: int | None = None, max_restarts: int = 4,
             shard_cpus: float = 1.0) -> Fleet:
        """The fleet at `location`, each shard rebuilt from its newest snapshot and the records after it."""
        fs, root = _resolve(location, filesystem)
        settings_path = f"{root}/{SETTINGS_FILE}"
        try:
            with fs.open_input_stream(settings_path) as source:
                text = source.read().decode()
        except (FileNotFoundError, OSError) as error:
            raise FleetError(f"no fleet at {root} (no {SETTINGS_FILE}): {error}") from error
        try:
            settings = FleetSettings.from_json(text, settings_path)
        except ValueError as error:
            raise FleetError(str(error)) from error
        return cls(settings, fs, root, address=address, num_cpus=num_cpus, max_restarts=max_restarts,
                   shard_cpus=shard_cpus)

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
        place = hashlib.sha1(f"{self.filesystem.type_name}:{self.root}".encode()).hexdigest()[:16]
        handles = []
        for index in range(self.settings.shards):
            name = f"kelvane_ray:{place}:shard-{index}"
            try:
                handles.append(_ShardActor.options(
                    name=name, num_cpus=shard_cpus, max_restarts=max_restarts, max_task_retries=0,
                ).remote(self.settings.to_json(), index, self.filesystem, self.root))
            except ValueError as error:
                for handle in handles:
                    ray.kill(handle, no_restart=True)
                raise FleetError(f"the fleet at {self.root} is open already in this Ray cluster ({error})") from error
        return handles

    def close(self) -> None:
        """Stops the shards (everything they applied is in the changelog), and Ray if the fleet started it."""
        if self._closed:
            return
        self._closed = True
        for handle in getattr(self, "_handles", []):
            try:
                ray.kill(handle, no_restart=True)
            except Exception:  # noqa: BLE001 - a shard that is gone already needs no stopping
                pass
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
        while pending:
            ready, _ = ray.wait(list(pending), num_returns=1)
            shard = pending.pop(ready[0])
            try:
                results[shard] = ray.get(ready[0])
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
          applied in part (after a FleetError, or from another process after a crash): shards that logged
          it before skip it, the others apply it.
        progress: draw a progress bar on standard error (default: when it is a terminal).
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
        calls before it are applied."""
        return self._ingest(calls, None, total_rows, progress)

    def _ingest(self, calls: Iterable[Any], sequence: int | None, total_rows: int | None,
                progress: bool | None, single: bool = False) -> list[Ingested]:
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
                    except (UpdateError, FleetError) as error:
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
                    done.append(outcome)
                    if self._unfinished and outcome.sequence == self._unfinished[0]:
                        self._unfinished.pop(0)
        except FleetError as error:
            self._hold(pipeline)
            raise FleetError(f"{error}; {self._repeat_hint()}") from error
        except BaseException:
            self._hold(pipeline)
            raise
        finally:
            bar.finish()
        if refused is not None:
            raise refused
        return sorted(done, key=lambda d: d.sequence or 0)

    def _hold(self, pipeline: Pipeline) -> None:
        """Remembers the calls that may have reached some shards and not others."""
        self._unfinished = sorted(set(self._unfinished) | set(pipeline.unfinished()))

    def _repeat_hint(self) -> str:
        if len(self._unfinished) == 1:
            return (f"call {self._unfinished[0]} did not reach every shard: repeat it with "
                    f"sequence={self._unfinished[0]} before anything else")
        numbers = ", ".join(map(str, self._unfinished))
        return (f"calls {numbers} did not reach every shard: repeat them in this order, each with its "
                f"sequence number, before anything else")

    def _next_call(self, items: Iterator[Any], sequence: int | None) -> Call | None:
        """The next item with rows, checked, split by shard and numbered; None at the end."""
        for updates in items:
            checked = check_updates(updates, self.settings)
            if self._unfinished and sequence != self._unfinished[0]:
                raise FleetError(self._repeat_hint())
            if checked.rows == 0:
                continue
            batches = partition(checked, self.settings.shards)
            if sequence is None:
                number, self._next_sequence = self._next_sequence, self._next_sequence + 1
            else:
                number, self._next_sequence = sequence, max(self._next_sequence, sequence + 1)
            return Call(number, checked.rows, batches)
        return None

    def _send_apply(self, shard: int, sequence: int, batch: pa.RecordBatch) -> Any:
        if self._closed:
            raise FleetError("the fleet is closed")
        return self._handles[shard].apply.remote(sequence, batch)

    def snapshot(self) -> int:
        """Makes every shard with records since its last snapshot write one now; returns the edges written."""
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
        process started) and pid (of that process)."""
        rows = self._gather({i: self._call(i, "status") for i in range(self.settings.shards)})
        return pa.Table.from_pylist([rows[i] for i in sorted(rows)])

    def export_edges(self, location: str | os.PathLike[str], filesystem: pafs.FileSystem | None = None) -> list[str]:
        """Writes every key's edges as Arrow IPC files, one per shard (columns key, u, v and weight), for
        engines that take one graph larger than a machine; returns the files written."""
        fs, folder = _resolve(location, filesystem)
        fs.create_dir(folder, recursive=True)
        paths = {i: f"{folder}/edges-{i:04d}.arrow" for i in range(self.settings.shards)}
        self._gather({i: self._call(i, "export_edges", fs, path) for i, path in paths.items()})
        return [paths[i] for i in sorted(paths)]

    @property
    def next_sequence(self) -> int:
        """The sequence number the next ingest call gets."""
        return int(self._next_sequence)
