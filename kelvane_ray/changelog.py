"""One shard's changelog: each applied call as a numbered Arrow IPC file, and snapshots that cut replay short.

    <shard folder>/log/<sequence>.arrow          the rows one call gave this shard, grouped by key
    <shard folder>/snapshots/<sequence>/edges.arrow, keys.arrow
                                                 every key's edges and vertex count after that call
    <shard folder>/torn/                         files found damaged at the end of the log, set aside

A record is durable before the shard applies it, so the log is never behind the graphs. A crash while a
record is being written can leave that one record torn; recovery sets it aside and the call counts as
never made. Damage anywhere else is refused: the log would be missing a call that was applied. Old
records and snapshots are deleted only after a newer snapshot is durable, so a crash while a snapshot is
written falls back to the one before it.
"""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

import pyarrow as pa
import pyarrow.fs as pafs

from .arrow_files import DIGEST, ROWS, DamagedFile, read_checked, sync_folder, write_durably
from .errors import ChangelogError

SEQUENCE = b"kelvane_ray.sequence"
PREVIOUS = b"kelvane_ray.previous"
KIND = b"kelvane_ray.kind"
EDGE_ROWS = b"kelvane_ray.edge_rows"
EDGE_DIGEST = b"kelvane_ray.edge_crc32"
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


def keys_schema(string_keys: bool) -> pa.Schema:
    """Columns of a snapshot's keys: each key's vertex count and number of edge rows."""
    return pa.schema([("key", key_type(string_keys)), ("vertices", pa.uint64()), ("edges", pa.uint64())])


@dataclass(frozen=True)
class Snapshot:
    sequence: int
    keys: pa.Table
    edges: pa.Table


def _name(sequence: int) -> str:
    return f"{sequence:0{_DIGITS}d}"


def _sequence_of(name: str) -> int | None:
    stem = name.rsplit("/", 1)[-1].removesuffix(".arrow")
    return int(stem) if len(stem) == _DIGITS and stem.isdigit() else None


class Changelog:
    """The log and snapshots of one shard under one folder of a pyarrow file system."""

    def __init__(self, filesystem: pafs.FileSystem, folder: str, string_keys: bool, weighted: bool) -> None:
        self.filesystem, self.folder = filesystem, folder.rstrip("/")
        self.log_folder = f"{self.folder}/log"
        self.snapshot_folder = f"{self.folder}/snapshots"
        self.torn_folder = f"{self.folder}/torn"
        self.record_schema = record_schema(string_keys, weighted)
        self.edges_schema = edges_schema(string_keys, weighted)
        self.keys_schema = keys_schema(string_keys)
        for where in (self.log_folder, self.snapshot_folder):
            filesystem.create_dir(where, recursive=True)
        # Records and rows logged since the last snapshot, for status and for deciding when to snapshot.
        self.records = 0
        self.rows = 0
        # The record (or snapshot) the state stands on; each record names the one before it, so that a
        # record missing anywhere is noticed.
        self.last_sequence = 0
        self.snapshot_sequence = 0

    # ------------------------------------------------------------ writing

    def append(self, sequence: int, batch: pa.RecordBatch) -> None:
        """Makes one call's rows durable as the record `sequence`."""
        if sequence <= self.last_sequence:
            raise ValueError(f"record {sequence} would follow record {self.last_sequence}")
        write_durably(self.filesystem, f"{self.log_folder}/{_name(sequence)}.arrow", self.record_schema,
                      [batch], {KIND: b"record", SEQUENCE: str(sequence).encode(),
                                PREVIOUS: str(self.last_sequence).encode()})
        self.last_sequence = sequence
        self.records += 1
        self.rows += batch.num_rows

    def write_snapshot(self, keys: pa.RecordBatch, edges: list[pa.RecordBatch]) -> None:
        """Makes a snapshot of the state after the last record durable, then drops what it replaces."""
        sequence = self.last_sequence
        folder = f"{self.snapshot_folder}/{_name(sequence)}"
        self.filesystem.create_dir(folder, recursive=True)
        edge_metadata = {KIND: b"snapshot-edges", SEQUENCE: str(sequence).encode()}
        edge_digest = write_durably(self.filesystem, f"{folder}/edges.arrow", self.edges_schema, edges, edge_metadata)
        key_metadata = {KIND: b"snapshot-keys", SEQUENCE: str(sequence).encode(),
                        EDGE_ROWS: str(sum(b.num_rows for b in edges)).encode(), EDGE_DIGEST: edge_digest}
        # The keys file goes last: a snapshot without a whole keys file is incomplete.
        write_durably(self.filesystem, f"{folder}/keys.arrow", self.keys_schema, [keys], key_metadata)
        sync_folder(self.filesystem, self.snapshot_folder)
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

    def _set_aside(self, path: str) -> None:
        self.filesystem.create_dir(self.torn_folder, recursive=True)
        self.filesystem.move(path, f"{self.torn_folder}/{path.rsplit('/', 1)[-1]}")
        sync_folder(self.filesystem, self.torn_folder)
        sync_folder(self.filesystem, path.rsplit("/", 1)[0])

    def _read_snapshot(self, folder: str, sequence: int) -> Snapshot:
        keys, key_metadata = read_checked(self.filesystem, f"{folder}/keys.arrow", self.keys_schema)
        edges, edge_metadata = read_checked(self.filesystem, f"{folder}/edges.arrow", self.edges_schema)
        if key_metadata.get(SEQUENCE) != str(sequence).encode() or edge_metadata.get(SEQUENCE) != str(sequence).encode():
            raise DamagedFile(f"{folder} holds a snapshot of another sequence number")
        if key_metadata.get(EDGE_ROWS) != edge_metadata.get(ROWS) \
                or key_metadata.get(EDGE_DIGEST) != edge_metadata.get(DIGEST):
            raise DamagedFile(f"{folder}: the edges file is not the one its keys file was written with")
        if sum(keys.column("edges").to_pylist()) != edges.num_rows:
            raise DamagedFile(f"{folder}: the keys file counts other edges than the edges file holds")
        return Snapshot(sequence, keys, edges)

    def latest_snapshot(self) -> Snapshot | None:
        """The newest whole snapshot; an incomplete newest one (a crash while writing it) is set aside, and
        replay then starts from the one before it (the records it would have replaced are still there)."""
        folders = self._snapshot_folders()
        for index in range(len(folders) - 1, -1, -1):
            folder, sequence = folders[index]
            try:
                return self._read_snapshot(folder, sequence)
            except DamagedFile as error:
                if index != len(folders) - 1:
                    raise ChangelogError(f"snapshot {folder} is damaged and is not the newest: {error}") from error
                self.filesystem.create_dir(self.torn_folder, recursive=True)
                self.filesystem.move(folder, f"{self.torn_folder}/snapshot-{_name(sequence)}")
                sync_folder(self.filesystem, self.snapshot_folder)
        return None

    def replay(self, snapshot: Snapshot | None) -> Iterator[tuple[int, pa.Table]]:
        """Every record after the snapshot (or all of them), in order. A damaged final record is set aside
        and skipped; damage before the end, or a record missing anywhere, raises ChangelogError. Records
        the snapshot already holds (left by a crash right after it was written) are deleted."""
        after = snapshot.sequence if snapshot is not None else 0
        self.snapshot_sequence = self.last_sequence = after
        self.records = self.rows = 0
        files = self._log_files()
        for index, (path, sequence) in enumerate(files):
            if sequence <= after:
                self.filesystem.delete_file(path)
                continue
            try:
                table, metadata = read_checked(self.filesystem, path, self.record_schema)
                if metadata.get(SEQUENCE) != str(sequence).encode():
                    raise DamagedFile(f"{path} holds the record {metadata.get(SEQUENCE)!r}")
                previous = int(metadata.get(PREVIOUS, b"-1"))
            except (DamagedFile, ValueError) as error:
                if index != len(files) - 1:
                    raise ChangelogError(f"changelog record {path} is damaged and is not the last one: {error}") \
                        from error
                self._set_aside(path)
                return
            if previous != self.last_sequence:
                raise ChangelogError(f"the changelog in {self.folder} misses the records between "
                                     f"{self.last_sequence} and {sequence}")
            self.last_sequence = sequence
            self.records += 1
            self.rows += table.num_rows
            yield sequence, table
