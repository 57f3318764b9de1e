"""Arrow IPC files through pyarrow.fs, written durably and read back only when whole.

Every file carries in its schema metadata the number of rows and a CRC-32 of its values and metadata. A file
cut short loses the IPC footer; blocks lost by a crash before the data reached the disk break the CRC.
Either way `read_checked` refuses the file instead of returning something else than what was written.
Files are written under a temporary name, fsync'ed, then moved into place and their folder fsync'ed, so a
crash leaves a file whole under its name or a temporary file beside it, never a part of it under its name.
On object stores and other remote file systems, an upload is whole once its stream has closed, and the
file is written straight to its name.
"""

from __future__ import annotations

import json
import os
import secrets
import zlib
from collections.abc import Callable, Iterable, Mapping
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.fs as pafs

ROWS = b"kelvane_ray.rows"
DIGEST = b"kelvane_ray.crc32"


class DamagedFile(Exception):
    """A file that is not a whole Arrow IPC file as written here: torn, corrupt or of another schema."""


def _column_crc(column: pa.Array, crc: int) -> int:
    if len(column) == 0:
        return crc
    large = pa.types.is_large_string(column.type) or pa.types.is_large_binary(column.type)
    if large or pa.types.is_string(column.type) or pa.types.is_binary(column.type):
        offset_type = np.int64 if large else np.int32
        offsets = np.frombuffer(column.buffers()[1], dtype=offset_type)[column.offset:column.offset + len(column) + 1]
        crc = zlib.crc32((offsets - offsets[0]).tobytes(), crc)
        data = column.buffers()[2]
        return zlib.crc32(memoryview(data)[offsets[0]:offsets[-1]] if data is not None else b"", crc)
    return zlib.crc32(memoryview(column.to_numpy(zero_copy_only=True)), crc)


def batches_crc(batches: Iterable[pa.RecordBatch], crc: int = 0) -> int:
    """CRC-32 of the values of every column of every batch, in order (nulls are never written)."""
    for batch in batches:
        for column in batch.columns:
            crc = _column_crc(column, crc)
    return crc


def _file_crc(batches: Iterable[pa.RecordBatch], metadata: Mapping[bytes, bytes]) -> int:
    """The CRC of a file: its values, then every metadata entry but the CRC itself."""
    crc = batches_crc(batches)
    for key in sorted(k for k in metadata if k != DIGEST):
        crc = zlib.crc32(b"%d:%s=%d:%s;" % (len(key), key, len(metadata[key]), metadata[key]), crc)
    return crc


def local_path(filesystem: pafs.FileSystem, path: str) -> str | None:
    """The operating system's path of `path` when the file system is the local one, else None."""
    if isinstance(filesystem, pafs.LocalFileSystem):
        return path
    if isinstance(filesystem, pafs.SubTreeFileSystem) and isinstance(filesystem.base_fs, pafs.LocalFileSystem):
        return os.path.join(filesystem.base_path, path.lstrip("/"))
    return None


def sync_folder(filesystem: pafs.FileSystem, folder: str) -> None:
    """Makes the entries of a local folder (files created, moved or deleted) durable."""
    where = local_path(filesystem, folder)
    if where is not None:
        descriptor = os.open(where, os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


TEMPORARY = ".tmp-"


def is_temporary(path: str) -> bool:
    """Whether a name is that of a file being written (or left by a write that never finished)."""
    return TEMPORARY in path.rsplit("/", 1)[-1]


def temporary_name(path: str) -> str:
    return f"{path}{TEMPORARY}{os.getpid()}-{secrets.token_hex(4)}"


def _fsync_file(where: str) -> None:
    descriptor = os.open(where, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def publish(filesystem: pafs.FileSystem, temporary: str, path: str, *, exclusive: bool) -> None:
    """Moves a whole, durable file (or folder) from its temporary name into place and makes the move durable.
    exclusive: FileExistsError if `path` exists (a second writer), else the file replaces it."""
    where, final = local_path(filesystem, temporary), local_path(filesystem, path)
    if where is not None and final is not None:
        if exclusive and not os.path.isdir(where):
            os.link(where, final)  # fails if the name is taken, unlike a rename
            os.unlink(where)
        elif exclusive:
            if os.path.lexists(final):
                raise FileExistsError(f"{path} exists")
            os.rename(where, final)  # a folder: refused if the name holds a non-empty folder
        else:
            os.replace(where, final)
        sync_folder(filesystem, path.rsplit("/", 1)[0])
        return
    if exclusive and filesystem.get_file_info(path).type != pafs.FileType.NotFound:
        raise FileExistsError(f"{path} exists")
    filesystem.move(temporary, path)


def _discard(filesystem: pafs.FileSystem, path: str) -> None:
    try:
        info = filesystem.get_file_info(path)
        if info.type == pafs.FileType.Directory:
            filesystem.delete_dir(path)
        elif info.type == pafs.FileType.File:
            filesystem.delete_file(path)
    except OSError:
        pass  # the storage that failed the write may fail this too; open sets the leftover aside


def _write(filesystem: pafs.FileSystem, path: str, exclusive: bool, fill: Callable[[pa.NativeFile], None],
           direct: bool) -> None:
    """Writes a file under a temporary name, makes it durable, then publishes it. On a remote file system
    an upload is whole or absent, so `direct` writes there straight to the final name."""
    if direct and local_path(filesystem, path) is None:
        if exclusive and filesystem.get_file_info(path).type != pafs.FileType.NotFound:
            raise FileExistsError(f"{path} exists")
        with filesystem.open_output_stream(path) as sink:
            fill(sink)
        return
    temporary = temporary_name(path)
    try:
        with filesystem.open_output_stream(temporary) as sink:
            fill(sink)
        where = local_path(filesystem, temporary)
        if where is not None:
            _fsync_file(where)
        publish(filesystem, temporary, path, exclusive=exclusive)
    except BaseException:
        _discard(filesystem, temporary)
        raise


def write_durably(filesystem: pafs.FileSystem, path: str, schema: pa.Schema, batches: list[pa.RecordBatch],
                  metadata: Mapping[bytes, bytes], *, exclusive: bool = False) -> bytes:
    """Writes the batches as one Arrow IPC file and returns its checksum once it is durable under its name.
    A crash before that leaves at most a temporary file (see is_temporary), never a part of this one."""
    described = {**metadata, ROWS: str(sum(b.num_rows for b in batches)).encode()}
    digest = str(_file_crc(batches, described)).encode()
    full = schema.with_metadata({**described, DIGEST: digest})

    def fill(sink: pa.NativeFile) -> None:
        with pa.ipc.new_file(sink, full) as writer:
            for batch in batches:
                writer.write_batch(batch)
    _write(filesystem, path, exclusive, fill, direct=True)
    return digest


def write_bytes_durably(filesystem: pafs.FileSystem, path: str, data: bytes, *, exclusive: bool = False) -> None:
    """Writes a small file whole under its name (see write_durably)."""
    _write(filesystem, path, exclusive, lambda sink: sink.write(data), direct=True)


def write_checked_json(filesystem: pafs.FileSystem, path: str, body: Mapping[str, Any], *,
                       exclusive: bool = False) -> None:
    """A JSON file whose last line holds the CRC-32 of the text before it, written durably."""
    text = json.dumps(body, indent=2) + "\n"  # keys in their order: the analyses keep theirs
    write_bytes_durably(filesystem, path, (text + f"crc32 {zlib.crc32(text.encode()):08x}\n").encode(),
                        exclusive=exclusive)


def read_checked_json(filesystem: pafs.FileSystem, path: str) -> dict[str, Any]:
    """The body of a file written by write_checked_json; DamagedFile unless it is whole, FileNotFoundError
    when there is none."""
    with filesystem.open_input_stream(path) as source:
        data = source.read()
    text, _, last = data.rstrip(b"\n").rpartition(b"\n")
    text += b"\n"
    if not last.startswith(b"crc32 ") or last[6:] != b"%08x" % zlib.crc32(text):
        raise DamagedFile(f"{path} fails its checksum (damaged, or not written by a fleet)")
    try:
        body = json.loads(text)
    except ValueError as error:
        raise DamagedFile(f"{path} is not JSON: {error}") from error
    if not isinstance(body, dict):
        raise DamagedFile(f"{path} holds no JSON object")
    return body


def _open_for_reading(filesystem: pafs.FileSystem, path: str, mapped: bool) -> pa.NativeFile:
    where = local_path(filesystem, path) if mapped else None
    return pa.memory_map(where) if where is not None else filesystem.open_input_file(path)


def read_checked(filesystem: pafs.FileSystem, path: str, schema: pa.Schema, *,
                 mapped: bool = False) -> tuple[pa.Table, dict[bytes, bytes]]:
    """The table in a file written by write_durably, and its metadata; DamagedFile unless it is whole.
    mapped: a local file is memory-mapped, so the table's buffers are the file's pages (no copy; for large
    files read once, such as a snapshot's checkpoints); the file must not be cut short while they live."""
    try:
        with _open_for_reading(filesystem, path, mapped) as source:
            reader = pa.ipc.open_file(source)
            metadata = dict(reader.schema.metadata or {})
            batches = [reader.get_batch(i) for i in range(reader.num_record_batches)]
            for batch in batches:
                batch.validate(full=True)  # buffers and offsets in bounds before anything reads them
    except (pa.ArrowException, OSError) as error:
        raise DamagedFile(f"{path} is not a whole Arrow IPC file: {error}") from error
    if not reader.schema.remove_metadata().equals(schema):
        raise DamagedFile(f"{path} has the columns {reader.schema.remove_metadata()}, expected {schema}")
    try:
        rows, digest = int(metadata[ROWS]), int(metadata[DIGEST])
    except (KeyError, ValueError) as error:
        raise DamagedFile(f"{path} lacks its row count and checksum") from error
    if sum(b.num_rows for b in batches) != rows:
        raise DamagedFile(f"{path} holds {sum(b.num_rows for b in batches)} rows, its header says {rows}")
    if _file_crc(batches, metadata) != digest:
        raise DamagedFile(f"{path} fails its checksum")
    return pa.Table.from_batches(batches, schema=schema), metadata
