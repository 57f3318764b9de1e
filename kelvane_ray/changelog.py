"""One shard's changelog: each applied call as a numbered Arrow IPC file, and snapshots that cut replay short.

    <shard folder>/log/<sequence>.arrow          the rows one call gave this shard, grouped by key
    <shard folder>/snapshots/<sequence>/checkpoints.arrow (or edges.arrow), keys.arrow, calls.arrow
                                                 every key's checkpoint (its graphs with their analyses'
                                                 state; or, in the older format, its edges) and vertex
                                                 count after that call, and the checksum of every call
                                                 logged up to it
    <shard folder>/torn/                         temporary files left by writes a crash cut short

A record is durable before the shard applies it, so the log is never behind the graphs. Every file is
written under a temporary name and moved into place once durable (see arrow_files), and record names are
taken exclusively, so a crash leaves either the whole file or a temporary one; temporary files found at
open are set aside into torn/ and reported. A file under its final name that cannot be read back whole,
or a record missing from the chain, is damage: opening refuses it with a ChangelogError naming the file,
because the log would otherwise lack a call that was acknowledged. Old records and snapshots are deleted
only after a newer snapshot is durable.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

import pyarrow as pa
import pyarrow.fs as pafs

import numpy as np

from .arrow_files import (DIGEST, ROWS, DamagedFile, is_temporary, local_path, publish, read_checked, sync_folder,
                          temporary_name, write_durably)
from .errors import ChangelogError

SEQUENCE = b"kelvane_ray.sequence"
PREVIOUS = b"kelvane_ray.previous"
KIND = b"kelvane_ray.kind"
EDGE_ROWS = b"kelvane_ray.edge_rows"
EDGE_DIGEST = b"kelvane_ray.edge_crc32"
CALLS_DIGEST = b"kelvane_ray.calls_crc32"
CALL_CRC = b"kelvane_ray.call_crc32"
CALL_SHARDS = b"kelvane_ray.call_shards"
SNAPSHOT_FORMAT = b"kelvane_ray.snapshot_format"
CALLS_SCHEMA = pa.schema([("sequence", pa.uint64()), ("crc", pa.uint32())])
_DIGITS = 20


def key_type(string_keys: bool) -> pa.DataType:
    return pa.string() if string_keys else pa.int64()


def record_schema(string_keys: bool, weighted: bool) -> pa.Schema:
    """Columns of a log record: one row per update, in the order the shard applies them."""
    fields = [("key", key_type(string_keys)), ("u", pa.uint32()), ("v", pa.uint32()), ("op", pa.uint8())]
    return pa.schema(fields + ([("weight", pa.uint64())] if weighted else []))


def edges_schema(string_keys: bool, weighted: bool) -> pa.Schema:
    """Columns of a snapshot's edges: each key's edges, keys in the order of its keys file."""
    fields = [("key", key_type(string_keys)), ("u", pa.uint32()), ("v", pa.uint32())]
    return pa.schema(fields + ([("weight", pa.uint64())] if weighted else []))


def checkpoints_schema(string_keys: bool, weighted: bool) -> pa.Schema:
    """Columns of a snapshot's checkpoints: per key, the kelvane_ext checkpoint of its graph with the
    unweighted analyses (empty without any) and, weighted, of its weighted graph with sssp."""
    fields = [("key", key_type(string_keys)), ("graph", pa.large_binary())]
    return pa.schema(fields + ([("weighted_graph", pa.large_binary())] if weighted else []))


def keys_schema(string_keys: bool) -> pa.Schema:
    """Columns of a snapshot's keys: each key's vertex count and number of edge rows."""
    return pa.schema([("key", key_type(string_keys)), ("vertices", pa.uint64()), ("edges", pa.uint64())])


@dataclass(frozen=True)
class Snapshot:
    """A snapshot holds either every key's checkpoint or (the older format) every key's edges."""
    sequence: int
    keys: pa.Table
    edges: pa.Table | None
    calls: pa.Table
    checkpoints: pa.Table | None = None


@dataclass(frozen=True)
class Record:
    sequence: int
    table: pa.Table
    crc: int
    shards: tuple[int, ...]


def _name(sequence: int) -> str:
    return f"{sequence:0{_DIGITS}d}"


def _sequence_of(name: str) -> int | None:
    stem = name.rsplit("/", 1)[-1].removesuffix(".arrow")
    return int(stem) if len(stem) == _DIGITS and stem.isdigit() else None


class Changelog:
    """The log and snapshots of one shard under one folder of a pyarrow file system."""

    def __init__(self, filesystem: pafs.FileSystem, folder: str, string_keys: bool, weighted: bool, *,
                 create: bool = False) -> None:
        self.filesystem, self.folder = filesystem, folder.rstrip("/")
        self.log_folder = f"{self.folder}/log"
        self.snapshot_folder = f"{self.folder}/snapshots"
        self.torn_folder = f"{self.folder}/torn"
        self.record_schema = record_schema(string_keys, weighted)
        self.edges_schema = edges_schema(string_keys, weighted)
        self.checkpoints_schema = checkpoints_schema(string_keys, weighted)
        self.keys_schema = keys_schema(string_keys)
        for where in (self.log_folder, self.snapshot_folder):
            if create:
                filesystem.create_dir(where, recursive=True)
            elif filesystem.get_file_info(where).type != pafs.FileType.Directory:
                # A shard that opened empty here would silently drop every call it acknowledged.
                raise ChangelogError(f"the changelog folder {where} is missing (is the fleet's storage mounted "
                                     "here?)", where)
        # Every call logged (sequence -> CRC-32 of its rows as the driver sent them), snapshots included:
        # a repeated call is skipped only if it is the very call logged under its number.
        self.calls: dict[int, int] = {}
        # Temporary files of writes that never finished, found at open and moved to torn/.
        self.set_aside: list[str] = []
        # Records and rows logged since the last snapshot, for status and for deciding when to snapshot.
        self.records = 0
        self.rows = 0
        # The record (or snapshot) the state stands on; each record names the one before it, so that a
        # record missing anywhere is noticed.
        self.last_sequence = 0
        self.snapshot_sequence = 0

    # ------------------------------------------------------------ writing

    def snapshot_file(self, sequence: int, name: str) -> str:
        return f"{self.snapshot_folder}/{_name(sequence)}/{name}.arrow"

    def record_path(self, sequence: int) -> str:
        return f"{self.log_folder}/{_name(sequence)}.arrow"

    def append(self, sequence: int, batch: pa.RecordBatch, crc: int = 0, shards: tuple[int, ...] = ()) -> None:
        """Makes one call's rows durable as the record `sequence` (FileExistsError if another writer took
        that name), with the checksum of the call's rows for this shard and the shards the call names."""
        if sequence <= self.last_sequence:
            raise ValueError(f"record {sequence} would follow record {self.last_sequence}")
        write_durably(self.filesystem, self.record_path(sequence), self.record_schema,
                      [batch], {KIND: b"record", SEQUENCE: str(sequence).encode(),
                                PREVIOUS: str(self.last_sequence).encode(), CALL_CRC: str(crc).encode(),
                                CALL_SHARDS: ",".join(map(str, shards)).encode()}, exclusive=True)
        self.last_sequence = sequence
        self.calls[sequence] = crc
        self.records += 1
        self.rows += batch.num_rows

    def write_snapshot(self, keys: pa.RecordBatch, edges: list[pa.RecordBatch] | None,
                       checkpoints: list[pa.RecordBatch] | None = None) -> None:
        """Makes a snapshot of the state after the last record durable, then drops what it replaces: the
        keys' checkpoints when given (one row per key, in the keys' order), their edges otherwise. The
        files go into a temporary folder that is moved into place once all three are durable."""
        sequence = self.last_sequence
        folder = f"{self.snapshot_folder}/{_name(sequence)}"
        local = local_path(self.filesystem, folder) is not None
        target = temporary_name(folder) if local else folder
        self.filesystem.create_dir(target, recursive=True)
        data, name, schema = (checkpoints, "checkpoints", self.checkpoints_schema) if checkpoints is not None \
            else (edges or [], "edges", self.edges_schema)
        try:
            edge_metadata = {KIND: f"snapshot-{name}".encode(), SEQUENCE: str(sequence).encode()}
            edge_digest = write_durably(self.filesystem, f"{target}/{name}.arrow", schema, data, edge_metadata)
            numbers = np.fromiter(self.calls, dtype=np.uint64, count=len(self.calls))
            crcs = np.fromiter(self.calls.values(), dtype=np.uint32, count=len(self.calls))
            calls = pa.record_batch([pa.array(numbers), pa.array(crcs)], schema=CALLS_SCHEMA)
            calls_digest = write_durably(self.filesystem, f"{target}/calls.arrow", CALLS_SCHEMA, [calls],
                                         {KIND: b"snapshot-calls", SEQUENCE: str(sequence).encode()})
            key_metadata = {KIND: b"snapshot-keys", SEQUENCE: str(sequence).encode(),
                            EDGE_ROWS: str(sum(b.num_rows for b in data)).encode(), EDGE_DIGEST: edge_digest,
                            CALLS_DIGEST: calls_digest, SNAPSHOT_FORMAT: name.encode()}
            write_durably(self.filesystem, f"{target}/keys.arrow", self.keys_schema, [keys], key_metadata)
            if local:
                sync_folder(self.filesystem, target)
                publish(self.filesystem, target, folder, exclusive=True)
        except BaseException:
            if local:
                try:
                    self.filesystem.delete_dir(target)
                except OSError:
                    pass  # set aside at the next open
            raise
        self.records = self.rows = 0
        self.snapshot_sequence = sequence
        self._drop_before(sequence)

    def _drop_before(self, sequence: int) -> None:
        for path, record_sequence in self._log_files():
            if record_sequence <= sequence:
                self.filesystem.delete_file(path)
        for path, snapshot_sequence in self._snapshot_folders():
            if snapshot_sequence < sequence:
                self.filesystem.delete_dir(path)
        sync_folder(self.filesystem, self.log_folder)
        sync_folder(self.filesystem, self.snapshot_folder)

    # ------------------------------------------------------------ reading

    def _listing(self, folder: str, want_files: bool) -> list[tuple[str, int]]:
        infos = self.filesystem.get_file_info(pafs.FileSelector(folder, allow_not_found=True))
        found = []
        for info in infos:
            sequence = _sequence_of(info.path)
            is_file = info.type == pafs.FileType.File
            if sequence is not None and is_file == want_files and (not want_files or info.path.endswith(".arrow")):
                found.append((info.path, sequence))
        return sorted(found, key=lambda item: item[1])

    def _log_files(self) -> list[tuple[str, int]]:
        return self._listing(self.log_folder, True)

    def _snapshot_folders(self) -> list[tuple[str, int]]:
        return self._listing(self.snapshot_folder, False)

    def set_aside_leftovers(self) -> list[str]:
        """Moves the temporary files and folders of unfinished writes into torn/; returns where they went."""
        moved = []
        for folder in (self.log_folder, self.snapshot_folder):
            for info in self.filesystem.get_file_info(pafs.FileSelector(folder, allow_not_found=True)):
                if is_temporary(info.path):
                    self.filesystem.create_dir(self.torn_folder, recursive=True)
                    target = f"{self.torn_folder}/{info.path.rsplit('/', 1)[-1]}"
                    self.filesystem.move(info.path, target)
                    moved.append(target)
            if moved:
                sync_folder(self.filesystem, folder)
        if moved:
            sync_folder(self.filesystem, self.torn_folder)
        self.set_aside += moved
        return moved

    def _read_snapshot(self, folder: str, sequence: int) -> Snapshot:
        parts: dict[str, tuple[pa.Table, dict[bytes, bytes]]] = {}
        # The keys file says which data file the snapshot holds; one without the mark is of the older
        # format, with edges.
        for name in ("keys", "data", "calls"):
            if name == "data":
                data_name = parts["keys"][1].get(SNAPSHOT_FORMAT, b"edges").decode(errors="replace")
                if data_name not in ("edges", "checkpoints"):
                    raise ChangelogError(f"snapshot {folder} is of a format this fleet does not read "
                                         f"({data_name!r})", f"{folder}/keys.arrow")
                path = f"{folder}/{data_name}.arrow"
                schema = self.edges_schema if data_name == "edges" else self.checkpoints_schema
            else:
                path = f"{folder}/{name}.arrow"
                schema = self.keys_schema if name == "keys" else CALLS_SCHEMA
            try:
                # The checkpoints are read in place from the file's pages; the fleet never rewrites a
                # published file, and the loaded keys copy what they keep.
                parts[name] = read_checked(self.filesystem, path, schema, mapped=name == "data")
            except DamagedFile as error:
                missing = self.filesystem.get_file_info(path).type == pafs.FileType.NotFound
                why = "" if missing else ": " + (str(error).removeprefix(path).lstrip(": ") or str(error))
                raise ChangelogError(f"snapshot file {path} is {'missing' if missing else 'damaged'}{why}",
                                     path) from error
        (keys, key_metadata), (data, data_metadata), (calls, calls_metadata) = \
            parts["keys"], parts["data"], parts["calls"]
        where = f"{folder}/keys.arrow"
        if {m.get(SEQUENCE) for m in (key_metadata, data_metadata, calls_metadata)} != {str(sequence).encode()}:
            raise ChangelogError(f"snapshot {folder} holds files of another sequence number", where)
        if key_metadata.get(EDGE_ROWS) != data_metadata.get(ROWS) \
                or key_metadata.get(EDGE_DIGEST) != data_metadata.get(DIGEST) \
                or key_metadata.get(CALLS_DIGEST) != calls_metadata.get(DIGEST):
            raise ChangelogError(f"snapshot {folder}: its {data_name} or calls file is not the one its keys file "
                                 "was written with", where)
        if data_name == "checkpoints":
            if not data.column("key").equals(keys.column("key")):
                raise ChangelogError(f"snapshot {folder}: the checkpoints file holds other keys than the keys "
                                     "file", where)
            return Snapshot(sequence, keys, None, calls, data)
        if sum(keys.column("edges").to_pylist()) != data.num_rows:
            raise ChangelogError(f"snapshot {folder}: the keys file counts other edges than the edges file holds",
                                 where)
        return Snapshot(sequence, keys, data, calls)

    def latest_snapshot(self) -> Snapshot | None:
        """The newest snapshot, which must be whole (ChangelogError naming the file otherwise); older ones,
        left by a crash before they were deleted, are deleted now."""
        folders = self._snapshot_folders()
        if not folders:
            return None
        folder, sequence = folders[-1]
        snapshot = self._read_snapshot(folder, sequence)
        for older, _ in folders[:-1]:
            self.filesystem.delete_dir(older)
        return snapshot

    def replay(self, snapshot: Snapshot | None) -> Iterator[Record]:
        """Every record after the snapshot (or all of them), in order. A damaged record, or one missing from
        the chain, raises ChangelogError naming the file. Records the snapshot already holds (left by a
        crash right after it was written) are deleted."""
        after = snapshot.sequence if snapshot is not None else 0
        self.snapshot_sequence = self.last_sequence = after
        self.records = self.rows = 0
        self.calls = {} if snapshot is None else dict(zip(snapshot.calls.column("sequence").to_pylist(),
                                                          snapshot.calls.column("crc").to_pylist()))
        for path, sequence in self._log_files():
            if sequence <= after:
                self.filesystem.delete_file(path)
                continue
            try:
                table, metadata = read_checked(self.filesystem, path, self.record_schema)
                if metadata.get(SEQUENCE) != str(sequence).encode():
                    raise DamagedFile(f"{path} holds the record {metadata.get(SEQUENCE)!r}")
                previous = int(metadata.get(PREVIOUS, b"-1"))
                crc = int(metadata.get(CALL_CRC, b"0"))
                named = metadata.get(CALL_SHARDS, b"")
                shards = tuple(int(x) for x in named.split(b",")) if named else ()
            except (DamagedFile, ValueError) as error:
                why = str(error).removeprefix(path).lstrip(": ") or str(error)
                raise ChangelogError(f"changelog record {path} is damaged: {why}", path) from error
            if previous != self.last_sequence:
                missing = self.record_path(previous) if previous > self.last_sequence else path
                raise ChangelogError(f"the changelog in {self.folder} misses the records between "
                                     f"{self.last_sequence} and {sequence} ({missing})", missing)
            self.last_sequence = sequence
            self.calls[sequence] = crc
            self.records += 1
            self.rows += table.num_rows
            yield Record(sequence, table, crc, shards)
