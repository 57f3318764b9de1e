"""Arrow IPC files through pyarrow.fs, written durably and read back only when whole.

Every file carries in its schema metadata the number of rows and a CRC-32 of its values and metadata. A file
cut short loses the IPC footer; blocks lost by a crash before the data reached the disk break the CRC.
Either way `read_checked` refuses the file instead of returning something else than what was written.
On a local file system a write is durable once the file and its folder are fsync'ed; on object stores
and other remote file systems, once the output stream has closed (the upload is complete).
"""

from __future__ import annotations

import os
import zlib
from collections.abc import Iterable, Mapping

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
    if pa.types.is_string(column.type):
        offsets = np.frombuffer(column.buffers()[1], dtype=np.int32)[column.offset:column.offset + len(column) + 1]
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


def _make_durable(filesystem: pafs.FileSystem, path: str) -> None:
    where = local_path(filesystem, path)
    if where is not None:
        descriptor = os.open(where, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)
        sync_folder(filesystem, path.rsplit("/", 1)[0])


def write_durably(filesystem: pafs.FileSystem, path: str, schema: pa.Schema, batches: list[pa.RecordBatch],
                  metadata: Mapping[bytes, bytes]) -> bytes:
    """Writes the batches as one Arrow IPC file and returns its checksum once it is durable."""
    described = {**metadata, ROWS: str(sum(b.num_rows for b in batches)).encode()}
    digest = str(_file_crc(batches, described)).encode()
    full = schema.with_metadata({**described, DIGEST: digest})
    with filesystem.open_output_stream(path) as sink:
        with pa.ipc.new_file(sink, full) as writer:
            for batch in batches:
                writer.write_batch(batch)
    _make_durable(filesystem, path)
    return digest


def write_bytes_durably(filesystem: pafs.FileSystem, path: str, data: bytes) -> None:
    with filesystem.open_output_stream(path) as sink:
        sink.write(data)
    _make_durable(filesystem, path)


def read_checked(filesystem: pafs.FileSystem, path: str, schema: pa.Schema) -> tuple[pa.Table, dict[bytes, bytes]]:
    """The table in a file written by write_durably, and its metadata; DamagedFile unless it is whole."""
    try:
        with filesystem.open_input_file(path) as source:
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
