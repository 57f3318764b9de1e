"""A shard: the keys whose hash falls on it, their graphs, and the changelog that brings them back.

The fleet runs each shard as a Ray actor. Starting (and every restart by Ray) rebuilds the keys from the
newest snapshot and replays the records after it. A call is made durable in the changelog before any of
its rows is applied, and is applied by exactly the code that replays it, so a replay reaches the state
the shard had. Calls carry sequence numbers and the checksum of the shard's rows; a call logged before
under its number with the same checksum is acknowledged and not applied again, which makes a retried call
apply exactly once, while a call under a logged number with other rows, or one older than the shard's
last call that it never logged, is refused. A shard whose files are damaged or missing comes up broken:
it answers every call with the ChangelogError it met, instead of opening without what it had logged.
"""

from __future__ import annotations

import os
import re
import time
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.fs as pafs

import kelvane

from .arrow_files import batches_crc, write_durably
from .changelog import Changelog, Snapshot
from .errors import ChangelogError
from .lease import read_lease
from .key_graphs import KeyGraphs, Restorer, Result, checkpoints_available, load_many
from .partition import group_by_key
from .settings import FleetSettings
from .updates import DELETE

Key = int | str
_SNAPSHOT_CHUNK = 1 << 20
_CHECKPOINT_CHUNK = 64 << 20


def shard_folder(root: str, index: int) -> str:
    return f"{root.rstrip('/')}/shard-{index:04d}"


def key_runs(keys: pa.Array) -> np.ndarray:
    """Start offsets of the runs of equal keys, and the end."""
    n = len(keys)
    if n == 0:
        return np.zeros(1, dtype=np.int64)
    changes = pc.not_equal(keys.slice(1), keys.slice(0, n - 1)).to_numpy(zero_copy_only=False)
    return np.concatenate([[0], np.flatnonzero(changes) + 1, [n]]).astype(np.int64)


class Shard:
    """One shard's keys and changelog; its methods are the calls the fleet makes."""

    def __init__(self, settings_json: str, index: int, filesystem: pafs.FileSystem, root: str,
                 create: bool = False) -> None:
        self.settings = FleetSettings.from_json(settings_json, "the fleet's settings")
        self.index, self.filesystem, self.root = index, filesystem, root
        self.string_keys = self.settings.keys == "string"
        self.keys: dict[Key, KeyGraphs] = {}
        self.snapshot_edges = 0
        self.busy_seconds = 0.0  # spent logging and applying calls since this start
        self.snapshot_error = ""  # why the last snapshot could not be written ("" once one was)
        self.failure: tuple[str, str | None] | None = None  # the ChangelogError this shard met, and its file
        self.shards_of_records: dict[int, tuple[int, ...]] = {}  # the shards each record's call names
        try:
            self.changelog = Changelog(filesystem, shard_folder(root, index), self.string_keys,
                                       self.settings.weighted, create=create)
            self.changelog.set_aside_leftovers()
            snapshot = self.changelog.latest_snapshot()
            if snapshot is not None:
                self._restore(snapshot)
            for record in self.changelog.replay(snapshot):
                self._apply_record(record.table)
                self.shards_of_records[record.sequence] = record.shards
        except ChangelogError as error:
            self.keys = {}
            self.failure = (str(error), error.path)

    # ------------------------------------------------------------ applying

    def _restore(self, snapshot: Snapshot) -> None:
        keys = snapshot.keys.column("key").to_pylist()
        vertices = snapshot.keys.column("vertices").to_numpy()
        counts = snapshot.keys.column("edges").to_numpy()
        self.snapshot_edges = int(counts.sum())
        if snapshot.checkpoints is not None:
            self._load_checkpoints(snapshot, keys)
            return
        assert snapshot.edges is not None
        offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
        u = snapshot.edges.column("u").to_numpy()
        v = snapshot.edges.column("v").to_numpy()
        w = snapshot.edges.column("weight").to_numpy() if self.settings.weighted else None
        for i, key in enumerate(keys):
            lo, hi = offsets[i], offsets[i + 1]
            self.keys[key] = KeyGraphs.restore(self.settings, int(vertices[i]), u[lo:hi], v[lo:hi],
                                               w[lo:hi] if w is not None else None)

    def _load_checkpoints(self, snapshot: Snapshot, keys: list[Key]) -> None:
        """Each key loaded from its checkpoints: the analyses come back with their state, as they were.
        Each column's checkpoints are loaded and checked by one kelvane_ext.load_many call per chunk, in
        place in the file's pages; a damaged one, or one of other analyses, refuses the whole snapshot,
        naming its key. A key's Python objects are taken from what was loaded when it is first used."""
        assert snapshot.checkpoints is not None
        path = self.changelog.snapshot_file(snapshot.sequence, "checkpoints")
        if not checkpoints_available():
            raise ChangelogError(f"snapshot file {path} holds checkpoints, which need the companion module "
                                 "kelvane_ext", path)
        restorer = Restorer(self.settings)
        if not restorer.names and (pc.max(pc.binary_length(snapshot.checkpoints.column("graph"))).as_py() or 0):
            raise ChangelogError(f"snapshot file {path} holds a damaged checkpoint: a graph the fleet does not "
                                 "keep", path)
        plain = self._load_column(snapshot.checkpoints.column("graph"), keys, path, kelvane.Graph,
                                  restorer.classes) if restorer.names else None
        weighted = self._load_column(snapshot.checkpoints.column("weighted_graph"), keys, path,
                                     kelvane.WeightedGraph, restorer.weighted_classes) \
            if self.settings.weighted else None
        vertices = snapshot.keys.column("vertices").to_pylist()
        edges = snapshot.keys.column("edges").to_pylist()
        # Both columns come from the same record batches: their chunks hold the same keys.
        start = 0
        for chunk in range(len(plain if plain is not None else weighted or [])):
            plain_part = plain[chunk] if plain is not None else None
            weighted_part = weighted[chunk] if weighted is not None else None
            part = plain_part if plain_part is not None else weighted_part
            assert part is not None
            end = start + len(part)
            self.keys.update(zip(keys[start:end], KeyGraphs.pending(self.settings, restorer, plain_part, weighted_part,
                                                                    vertices[start:end], edges[start:end])))
            start = end

    @staticmethod
    def _load_column(column: pa.ChunkedArray, keys: list[Key], path: str, graph: type,
                     analyses: list[Any]) -> list[Any]:
        """The LoadedCheckpoints of each chunk of a large_binary column of checkpoints, in order."""
        loaded: list[Any] = []
        done = 0
        for chunk in column.chunks:
            offsets = np.frombuffer(chunk.buffers()[1], dtype=np.int64)[chunk.offset:chunk.offset + len(chunk) + 1]
            data = chunk.buffers()[2]
            try:
                loaded.append(load_many(data if data is not None else b"", offsets, graph, analyses))
            except ValueError as error:  # kelvane_ext.CheckpointError, naming the checkpoint and its section
                index = getattr(error, "index", None)
                key = keys[done + index] if isinstance(index, int) else None
                reason = re.sub(r"^checkpoint \d+ of \d+(, |: )", "", str(error))
                raise ChangelogError(f"snapshot file {path} holds a damaged checkpoint of key {key!r}: {reason}",
                                     path) from error
            done += len(chunk)
        return loaded

    def _apply_record(self, table: pa.Table | pa.RecordBatch) -> None:
        """Applies one record: each run of one key's rows is one batch for that key."""
        keys = table.column("key")
        keys = keys.combine_chunks() if isinstance(keys, pa.ChunkedArray) else keys
        runs = key_runs(keys)
        names = keys.take(pa.array(runs[:-1])).to_pylist()
        u, v, ops = (np.asarray(table.column(name)) for name in ("u", "v", "op"))
        weights = np.asarray(table.column("weight")) if self.settings.weighted else None
        # An update (2) is an add of the edge's new weight; the unweighted graphs take it as an add.
        kinds = np.minimum(ops, 1) if self.settings.weighted else ops
        for key, start, end in zip(names, runs[:-1].tolist(), runs[1:].tolist()):
            if ops[start] == DELETE:
                self.keys.pop(key, None)
                continue
            graphs = self.keys.get(key)
            if graphs is None:
                graphs = self.keys[key] = KeyGraphs(self.settings)
            graphs.apply(u[start:end], v[start:end], kinds[start:end],
                         weights[start:end] if weights is not None else None)

    def _answer(self, status: str, **more: Any) -> dict[str, Any]:
        last = self.changelog.last_sequence if self.failure is None else 0
        return {"status": status, "shard": self.index, "last_sequence": last, "snapshot_error": self.snapshot_error,
                **more}

    def apply(self, sequence: int, batch: pa.RecordBatch, crc: int | None = None, shards: tuple[int, ...] = (),
              owner: str | None = None) -> dict[str, Any]:
        """Logs and applies one call's rows for this shard unless this very call was logged before. `crc` is
        the CRC-32 of the rows as sent (checked here), `shards` the shards the call names, `owner` the lease
        the writer holds (checked against the location's lease file before anything is logged)."""
        if self.failure is not None:
            return self._answer("refused", message=self.failure[0], path=self.failure[1], kind="changelog")
        if not batch.schema.equals(self.changelog.record_schema):
            raise TypeError(f"shard {self.index} got rows with the columns {batch.schema}")
        started = time.perf_counter()
        received = batches_crc([batch])
        if crc is not None and received != crc:
            return self._answer("refused", kind="transfer",
                                message=f"shard {self.index} got rows of call {sequence} whose checksum differs "
                                        "from the one sent")
        batch, keys = group_by_key(batch)
        logged = self.changelog.calls.get(sequence)
        if logged is not None:
            if logged != received:
                return self._answer("refused", kind="rows", message=(
                    f"shard {self.index} logged call {sequence} with other rows; a repeated call must bring the "
                    "rows it had"))
            return self._answer("skipped", keys=keys)
        if sequence <= self.changelog.last_sequence:
            return self._answer("refused", kind="order", message=(
                f"shard {self.index} never logged call {sequence} but has logged call "
                f"{self.changelog.last_sequence} after it: a call cannot come in after later ones"))
        if owner is not None:
            try:
                held = read_lease(self.filesystem, self.root)
            except (ChangelogError, OSError) as error:
                held, why = None, str(error)
            else:
                why = "the lease file is gone"
            if held is None or held["owner"] != owner:
                return self._answer("refused", kind="writer", message=(
                    f"shard {self.index} refuses call {sequence}: the writer that sent it no longer holds the "
                    f"fleet's lease ({'another writer holds it' if held is not None else why})"))
        try:
            self.changelog.append(sequence, batch, received, tuple(shards))
        except FileExistsError:
            return self._answer("refused", kind="writer", message=(
                f"shard {self.index} found a record of call {sequence} it did not write: another writer logs "
                "to this fleet"))
        except OSError as error:
            return self._answer("failed", message=f"shard {self.index} could not log call {sequence}: {error}")
        self.shards_of_records[sequence] = tuple(shards)
        try:
            self._apply_record(batch)
        except BaseException:
            # The keys are now partly changed and the log holds the whole call: only a restart (which
            # replays the log) brings the two together again.
            os._exit(70)
        snapshot_rows = self.settings.snapshot_rows
        if snapshot_rows is not None and self.changelog.rows >= max(snapshot_rows, self.snapshot_edges):
            self._snapshot_or_note()
        self.busy_seconds += time.perf_counter() - started
        return self._answer("applied", keys=keys)

    def _snapshot_or_note(self) -> int:
        """A snapshot now; a failure to write it fails nothing (the records it would replace stay, and the
        next call tries again), it is only reported."""
        try:
            written = self.snapshot()
        except OSError as error:
            self.snapshot_error = f"shard {self.index} could not write a snapshot of call " \
                                  f"{self.changelog.last_sequence}: {error}"
            return 0
        self.snapshot_error = ""
        return written

    def logged(self, sequences: list[int]) -> dict[str, Any]:
        """For each number, the checksum this shard logged it with (None: not logged); the shards the calls
        of its records name; and how it opened."""
        if self.failure is not None:
            return {"failure": self.failure}
        return {"failure": None, "crcs": {s: self.changelog.calls.get(s) for s in sequences},
                "records": dict(self.shards_of_records), "last_sequence": self.changelog.last_sequence,
                "set_aside": list(self.changelog.set_aside)}

    def snapshot(self) -> int:
        """Writes every key's edges as the snapshot of the last record; returns the edges written. Without
        a record since the last snapshot there is nothing to write (and that snapshot must not be
        written over)."""
        if self.failure is not None:
            raise ChangelogError(self.failure[0], self.failure[1])
        if self.changelog.records == 0:
            return 0
        keys, vertices, counts, parts, saved = [], [], [], [], []
        checkpoints = checkpoints_available()
        for key, graphs in self.keys.items():
            keys.append(key)
            vertices.append(graphs.vertex_count)
            if checkpoints:
                counts.append(graphs.edge_count)
                saved.append(graphs.checkpoint())
            else:
                u, v, w = graphs.edges()
                counts.append(len(u))
                parts.append((u, v, w))
        key_type = self.changelog.keys_schema.field("key").type
        key_array = pa.array(keys, type=key_type)
        key_table = pa.record_batch([key_array, pa.array(vertices, type=pa.uint64()),
                                     pa.array(counts, type=pa.uint64())], schema=self.changelog.keys_schema)
        if checkpoints:
            self.changelog.write_snapshot(key_table, None, self._checkpoint_batches(key_array, saved))
        else:
            self.changelog.write_snapshot(key_table, self._edge_batches(keys, parts))
        self.snapshot_edges = sum(counts)
        last = self.changelog.last_sequence
        self.shards_of_records = {s: named for s, named in self.shards_of_records.items() if s > last}
        return self.snapshot_edges

    def _checkpoint_batches(self, keys: pa.Array, saved: list[tuple[bytes, bytes | None]]) -> list[pa.RecordBatch]:
        """The keys' checkpoints as record batches of about 64 MiB each, keys in the given order."""
        schema = self.changelog.checkpoints_schema
        batches, start, size = [], 0, 0
        for end, (plain, weighted) in enumerate(saved, start=1):
            size += len(plain) + len(weighted or b"")
            if size >= _CHECKPOINT_CHUNK or end == len(saved):
                part = saved[start:end]
                columns = [keys.slice(start, end - start), pa.array([p for p, _ in part], type=pa.large_binary())]
                if self.settings.weighted:
                    columns.append(pa.array([w for _, w in part], type=pa.large_binary()))
                batches.append(pa.record_batch(columns, schema=schema))
                start, size = end, 0
        return batches

    def _edge_batch(self, keys: list[Key], parts: list[tuple[np.ndarray, np.ndarray, np.ndarray | None]]) \
            -> pa.RecordBatch:
        schema = self.changelog.edges_schema
        key_index = np.repeat(np.arange(len(keys)), [len(p[0]) for p in parts])
        columns = [pa.array(keys, type=schema.field("key").type).take(key_index),
                   pa.array(np.concatenate([p[0] for p in parts]), type=pa.uint32()),
                   pa.array(np.concatenate([p[1] for p in parts]), type=pa.uint32())]
        if self.settings.weighted:
            columns.append(pa.array(np.concatenate([p[2] for p in parts if p[2] is not None]), type=pa.uint64()))
        return pa.record_batch(columns, schema=schema)

    def _edge_batches(self, keys: list[Key], parts: list[tuple[np.ndarray, np.ndarray, np.ndarray | None]]) \
            -> list[pa.RecordBatch]:
        """The keys' edges as record batches of about a million rows, keys in the given order."""
        batches, start, rows = [], 0, 0
        for end, part in enumerate(parts, start=1):
            rows += len(part[0])
            if rows >= _SNAPSHOT_CHUNK or end == len(parts):
                if rows:
                    batches.append(self._edge_batch(keys[start:end], parts[start:end]))
                start, rows = end, 0
        return batches

    # ------------------------------------------------------------ reading

    def results(self, analysis: str, keys: list[Key] | None) -> tuple[dict[Key, Result], list[Key]]:
        """The results of the named keys (all when None), and the keys this shard does not hold."""
        wanted = list(self.keys) if keys is None else keys
        found = {k: self.keys[k].result(analysis) for k in wanted if k in self.keys}
        return found, [k for k in wanted if k not in self.keys]

    def results_table(self, analysis: str, per_vertex: bool, keys: list[Key] | None) \
            -> tuple[pa.RecordBatch, list[Key]]:
        """The results of the named keys (all when None) as columns, and the keys this shard does not hold."""
        wanted = list(self.keys) if keys is None else [k for k in keys if k in self.keys]
        missing = [] if keys is None else [k for k in keys if k not in self.keys]
        key_type = self.changelog.keys_schema.field("key").type if self.failure is None else \
            (pa.string() if self.string_keys else pa.int64())
        if analysis == "triangles":
            values: list[Any] = [self.keys[k].result(analysis) for k in wanted]
        else:
            values = [self.keys[k].result_array(analysis) for k in wanted]
        value_type = pa.int64() if analysis == "triangles" else pa.float64() if analysis == "pagerank" else \
            pa.uint64() if analysis in ("bfs", "sssp") else pa.uint32()
        key_array = pa.array(wanted, type=key_type)
        if analysis == "triangles":
            return pa.record_batch({"key": key_array, analysis: pa.array(values, type=value_type)}), missing
        lists = values
        lengths = np.fromiter(map(len, lists), dtype=np.int64, count=len(lists))
        flat = pa.array(np.concatenate([np.asarray(v) for v in lists]) if lists else [], type=value_type)
        if not per_vertex:
            offsets = pa.array(np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32))
            return pa.record_batch({"key": key_array, analysis: pa.ListArray.from_arrays(offsets, flat)}), missing
        rows = np.repeat(np.arange(len(wanted)), lengths)
        vertex = np.arange(int(lengths.sum()), dtype=np.int64) - np.repeat(np.cumsum(lengths) - lengths, lengths)
        return pa.record_batch({"key": key_array.take(pa.array(rows)), "vertex": pa.array(vertex.astype(np.uint32)),
                                analysis: flat}), missing

    def changed_vertices(self, analysis: str, keys: list[Key] | None) -> tuple[pa.RecordBatch, list[Key]]:
        """Each named key's (all when None) change set of its last batch as a list column (null where
        unknown), and the keys this shard does not hold."""
        wanted = list(self.keys) if keys is None else [k for k in keys if k in self.keys]
        missing = [] if keys is None else [k for k in keys if k not in self.keys]
        key_type = self.changelog.keys_schema.field("key").type if self.failure is None else \
            (pa.string() if self.string_keys else pa.int64())
        sets = [self.keys[k].changed_vertices(analysis) for k in wanted]
        lengths = np.fromiter((0 if c is None else len(c) for c in sets), dtype=np.int64, count=len(sets))
        known = [c for c in sets if c is not None]
        flat = pa.array(np.concatenate(known) if known else np.zeros(0, np.uint32), type=pa.uint32())
        offsets = pa.array(np.concatenate([[0], np.cumsum(lengths)]).astype(np.int32))
        mask = pa.array([c is None for c in sets], type=pa.bool_())
        lists = pa.ListArray.from_arrays(offsets, flat, mask=mask)
        return pa.record_batch({"key": pa.array(wanted, type=key_type), "changed": lists}), missing

    def component(self, key: Key, vertex: int) -> int | None:
        graphs = self.keys.get(key)
        return None if graphs is None else graphs.component(vertex)

    def key_list(self) -> list[Key]:
        return list(self.keys)

    def edges(self, key: Key) -> pa.Table | None:
        graphs = self.keys.get(key)
        if graphs is None:
            return None
        u, v, w = graphs.edges()
        columns = {"u": pa.array(u, type=pa.uint32()), "v": pa.array(v, type=pa.uint32())}
        if w is not None:
            columns["weight"] = pa.array(w, type=pa.uint64())
        return pa.table(columns)

    def export_edges(self, filesystem: pafs.FileSystem, path: str) -> int:
        """Writes every key's edges to one Arrow IPC file; returns the rows written."""
        keys, parts = [], []
        for key, graphs in self.keys.items():
            keys.append(key)
            parts.append(graphs.edges())
        batches = self._edge_batches(keys, parts)
        write_durably(filesystem, path, self.changelog.edges_schema, batches, {})
        return sum(b.num_rows for b in batches)

    def summary(self) -> pa.RecordBatch:
        rows = [graphs.summary() for graphs in self.keys.values()]
        key_type = self.changelog.keys_schema.field("key").type
        columns: dict[str, Any] = {"key": pa.array(list(self.keys), type=key_type),
                                   "shard": pa.array([self.index] * len(rows), type=pa.int32())}
        names = list(rows[0]) if rows else list(KeyGraphs(self.settings).summary())
        for name in names:
            values = [row[name] for row in rows]
            columns[name] = pa.array(values, type=pa.float64() if name == "pagerank_top_value" else pa.int64())
        return pa.record_batch(columns)

    def status(self) -> dict[str, Any]:
        log = self.changelog if self.failure is None else None
        return {"shard": self.index, "keys": len(self.keys),
                "edges": sum(graphs.edge_count for graphs in self.keys.values()),
                "changelog_records": log.records if log else 0, "changelog_rows": log.rows if log else 0,
                "last_sequence": log.last_sequence if log else 0,
                "snapshot_sequence": log.snapshot_sequence if log else 0, "busy_seconds": self.busy_seconds,
                "pid": os.getpid(), "snapshot_error": self.snapshot_error,
                "set_aside": list(log.set_aside) if log else [],
                "failure": self.failure[0] if self.failure else ""}
