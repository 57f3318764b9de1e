"""A shard: the keys whose hash falls on it, their graphs, and the changelog that brings them back.

The fleet runs each shard as a Ray actor. Starting (and every restart by Ray) rebuilds the keys from the
newest snapshot and replays the records after it. A call is made durable in the changelog before any of
its rows is applied, and is applied by exactly the code that replays it, so a replay reaches the state
the shard had. Calls carry sequence numbers; one the shard has already logged is acknowledged and not
applied again, which makes a retried call apply exactly once.
"""

from __future__ import annotations

import os
import time
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.fs as pafs

from .arrow_files import write_durably
from .changelog import Changelog, Snapshot
from .key_graphs import KeyGraphs, Result
from .partition import group_by_key
from .settings import FleetSettings

Key = int | str
_SNAPSHOT_CHUNK = 1 << 20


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

    def __init__(self, settings_json: str, index: int, filesystem: pafs.FileSystem, root: str) -> None:
        self.settings = FleetSettings.from_json(settings_json, "the fleet's settings")
        self.index = index
        self.string_keys = self.settings.keys == "string"
        self.changelog = Changelog(filesystem, shard_folder(root, index), self.string_keys, self.settings.weighted)
        self.keys: dict[Key, KeyGraphs] = {}
        self.snapshot_edges = 0
        self.busy_seconds = 0.0  # spent logging and applying calls since this start
        snapshot = self.changelog.latest_snapshot()
        if snapshot is not None:
            self._restore(snapshot)
        for _, table in self.changelog.replay(snapshot):
            self._apply_record(table)

    # ------------------------------------------------------------ applying

    def _restore(self, snapshot: Snapshot) -> None:
        keys = snapshot.keys.column("key").to_pylist()
        vertices = snapshot.keys.column("vertices").to_numpy()
        offsets = np.concatenate([[0], np.cumsum(snapshot.keys.column("edges").to_numpy())]).astype(np.int64)
        u = snapshot.edges.column("u").to_numpy()
        v = snapshot.edges.column("v").to_numpy()
        w = snapshot.edges.column("weight").to_numpy() if self.settings.weighted else None
        for i, key in enumerate(keys):
            lo, hi = offsets[i], offsets[i + 1]
            self.keys[key] = KeyGraphs.restore(self.settings, int(vertices[i]), u[lo:hi], v[lo:hi],
                                               w[lo:hi] if w is not None else None)
        self.snapshot_edges = snapshot.edges.num_rows

    def _apply_record(self, table: pa.Table | pa.RecordBatch) -> None:
        """Applies one record: each run of one key's rows is one batch for that key."""
        keys = table.column("key")
        keys = keys.combine_chunks() if isinstance(keys, pa.ChunkedArray) else keys
        runs = key_runs(keys)
        names = keys.take(pa.array(runs[:-1])).to_pylist()
        u, v, ops = (np.asarray(table.column(name)).tolist() for name in ("u", "v", "op"))
        weights = np.asarray(table.column("weight")).tolist() if self.settings.weighted else None
        for key, start, end in zip(names, runs[:-1].tolist(), runs[1:].tolist()):
            graphs = self.keys.get(key)
            if graphs is None:
                graphs = self.keys[key] = KeyGraphs(self.settings)
            graphs.apply(u[start:end], v[start:end], ops[start:end],
                         weights[start:end] if weights is not None else None)

    def apply(self, sequence: int, batch: pa.RecordBatch) -> dict[str, Any]:
        """Logs and applies one call's rows for this shard unless the call was logged before."""
        if not batch.schema.equals(self.changelog.record_schema):
            raise TypeError(f"shard {self.index} got rows with the columns {batch.schema}")
        started = time.perf_counter()
        batch, keys = group_by_key(batch)
        if sequence <= self.changelog.last_sequence:
            return {"applied": False, "keys": keys, "last_sequence": self.changelog.last_sequence}
        self.changelog.append(sequence, batch)
        try:
            self._apply_record(batch)
        except BaseException:
            # The keys are now partly changed and the log holds the whole call: only a restart (which
            # replays the log) brings the two together again.
            os._exit(70)
        snapshot_rows = self.settings.snapshot_rows
        if snapshot_rows is not None and self.changelog.rows >= max(snapshot_rows, self.snapshot_edges):
            self.snapshot()
        self.busy_seconds += time.perf_counter() - started
        return {"applied": True, "keys": keys, "last_sequence": sequence}

    def snapshot(self) -> int:
        """Writes every key's edges as the snapshot of the last record; returns the edges written. Without
        a record since the last snapshot there is nothing to write (and that snapshot must not be
        written over)."""
        if self.changelog.records == 0:
            return 0
        keys, vertices, counts, parts = [], [], [], []
        for key, graphs in self.keys.items():
            u, v, w = graphs.edges()
            keys.append(key)
            vertices.append(graphs.vertex_count)
            counts.append(len(u))
            parts.append((u, v, w))
        key_type = self.changelog.keys_schema.field("key").type
        key_table = pa.record_batch([pa.array(keys, type=key_type), pa.array(vertices, type=pa.uint64()),
                                     pa.array(counts, type=pa.uint64())], schema=self.changelog.keys_schema)
        edge_batches = self._edge_batches(keys, parts)
        self.changelog.write_snapshot(key_table, edge_batches)
        self.snapshot_edges = sum(counts)
        return self.snapshot_edges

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

    def status(self) -> dict[str, int | float]:
        return {"shard": self.index, "keys": len(self.keys),
                "edges": sum(graphs.edge_count for graphs in self.keys.values()),
                "changelog_records": self.changelog.records, "changelog_rows": self.changelog.rows,
                "last_sequence": self.changelog.last_sequence,
                "snapshot_sequence": self.changelog.snapshot_sequence, "busy_seconds": self.busy_seconds,
                "pid": os.getpid()}
