"""The fleet's changelog: records come back as written, a torn final record is dropped and never misread,
damage elsewhere is refused, snapshots cut replay short and a torn snapshot falls back to the one before."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pafs = pytest.importorskip("pyarrow.fs")

from kelvane_ray.arrow_files import DamagedFile, read_checked, write_durably  # noqa: E402
from kelvane_ray.changelog import Changelog, edges_schema, keys_schema, record_schema  # noqa: E402
from kelvane_ray.errors import ChangelogError  # noqa: E402

FS = pafs.LocalFileSystem()


def record(rows: int, seed: int, string_keys: bool = False, weighted: bool = True) -> pa.RecordBatch:
    rng = np.random.default_rng(seed)
    keys = np.sort(rng.integers(0, 5, rows))
    columns = [pa.array([f"key-{k}" for k in keys]) if string_keys else pa.array(keys, type=pa.int64()),
               pa.array(rng.integers(0, 100, rows), type=pa.uint32()),
               pa.array(rng.integers(0, 100, rows), type=pa.uint32()),
               pa.array(rng.integers(0, 3, rows), type=pa.uint8())]
    if weighted:
        columns.append(pa.array(rng.integers(0, 2**63, rows), type=pa.uint64()))
    return pa.record_batch(columns, schema=record_schema(string_keys, weighted))


def changelog(folder: Path, string_keys: bool = False, weighted: bool = True) -> Changelog:
    return Changelog(FS, str(folder), string_keys, weighted)


def filled(folder: Path, sequences: list[int], string_keys: bool = False) -> tuple[Changelog, list[pa.RecordBatch]]:
    log = changelog(folder, string_keys)
    batches = [record(20 + 3 * i, i, string_keys) for i in range(len(sequences))]
    for sequence, batch in zip(sequences, batches):
        log.append(sequence, batch)
    return log, batches


def replayed(folder: Path, string_keys: bool = False) -> tuple[Changelog, list[tuple[int, pa.Table]]]:
    log = changelog(folder, string_keys)
    return log, list(log.replay(log.latest_snapshot()))


@pytest.mark.parametrize("string_keys", [False, True])
def test_records_come_back_in_order(tmp_path: Path, string_keys: bool) -> None:
    sequences = [1, 2, 5, 9, 10, 11]  # gaps: calls that gave this shard no rows
    _, batches = filled(tmp_path, sequences, string_keys)
    log, records = replayed(tmp_path, string_keys)
    assert [s for s, _ in records] == sequences
    for (_, table), batch in zip(records, batches):
        assert table.equals(pa.Table.from_batches([batch]))
    assert (log.last_sequence, log.records, log.rows) == (11, 6, sum(b.num_rows for b in batches))


def test_sequence_numbers_only_rise(tmp_path: Path) -> None:
    log, _ = filled(tmp_path, [3])
    with pytest.raises(ValueError, match="record 3 would follow record 3"):
        log.append(3, record(5, 0))


def log_file(folder: Path, sequence: int) -> Path:
    return folder / "log" / f"{sequence:020d}.arrow"


def cut_points(size: int) -> list[int]:
    """Every length near both ends of a file, and a stride through the middle."""
    return sorted(set(range(0, min(size, 80))) | set(range(max(0, size - 80), size)) | set(range(0, size, 13)))


def test_torn_final_record_is_dropped_at_every_cut(tmp_path: Path) -> None:
    _, batches = filled(tmp_path, [1, 2, 3])
    whole = log_file(tmp_path, 3).read_bytes()
    for length in cut_points(len(whole)):
        log_file(tmp_path, 3).write_bytes(whole[:length])
        log, records = replayed(tmp_path)
        assert [s for s, _ in records] == [1, 2], length
        assert records[1][1].equals(pa.Table.from_batches([batches[1]]))
        assert log.last_sequence == 2
        assert not log_file(tmp_path, 3).exists()
        assert (tmp_path / "torn" / log_file(tmp_path, 3).name).exists()


def value_offset(data: bytes, batch: pa.RecordBatch) -> int:
    """Where the values of column u start in a record file."""
    offset = data.find(np.asarray(batch.column("u")).tobytes())
    assert offset > 0
    return offset


@pytest.mark.parametrize("damage", ["zero tail", "flipped value", "garbage"])
def test_damaged_final_record_is_dropped(tmp_path: Path, damage: str) -> None:
    _, batches = filled(tmp_path, [1, 2])
    data = bytearray(log_file(tmp_path, 2).read_bytes())
    # A crash may leave the file at full length with blocks that never reached the disk.
    if damage == "zero tail":
        data[len(data) // 2:] = bytes(len(data) - len(data) // 2)
    elif damage == "flipped value":
        data[value_offset(bytes(data), batches[1]) + 5] ^= 0x40
    else:
        data[:] = np.random.default_rng(3).bytes(len(data))
    log_file(tmp_path, 2).write_bytes(bytes(data))
    log, records = replayed(tmp_path)
    assert [s for s, _ in records] == [1]
    assert log.last_sequence == 1


def test_no_flipped_byte_is_misread(tmp_path: Path) -> None:
    """Whatever single byte of the final record changes, replay returns it exactly as written or not at all."""
    _, batches = filled(tmp_path, [1, 2])
    whole = log_file(tmp_path, 2).read_bytes()
    expected = pa.Table.from_batches([batches[1]])
    dropped = 0
    for position in range(0, len(whole), 3):
        data = bytearray(whole)
        data[position] ^= 0xFF
        log_file(tmp_path, 2).write_bytes(bytes(data))
        _, records = replayed(tmp_path)
        if len(records) == 1:
            dropped += 1
        else:
            assert records[1][1].equals(expected), position
    assert dropped > len(whole) // 6  # most bytes matter; padding and unused header bytes may not


def test_after_a_torn_record_the_log_goes_on(tmp_path: Path) -> None:
    filled(tmp_path, [1, 2, 3])
    path = log_file(tmp_path, 3)
    path.write_bytes(path.read_bytes()[:100])
    log, _ = replayed(tmp_path)
    again = record(7, 42)
    log.append(3, again)  # the call that was torn, repeated
    log.append(4, record(4, 43))
    _, records = replayed(tmp_path)
    assert [s for s, _ in records] == [1, 2, 3, 4]
    assert records[2][1].equals(pa.Table.from_batches([again]))


@pytest.mark.parametrize("damage", ["truncated", "flipped value", "deleted"])
def test_damage_before_the_end_is_refused(tmp_path: Path, damage: str) -> None:
    _, batches = filled(tmp_path, [1, 2, 3, 4])
    path = log_file(tmp_path, 2)
    if damage == "truncated":
        path.write_bytes(path.read_bytes()[:-9])
    elif damage == "flipped value":
        data = bytearray(path.read_bytes())
        data[value_offset(bytes(data), batches[1])] ^= 1
        path.write_bytes(bytes(data))
    else:
        path.unlink()
    message = "misses the records between 1 and 3" if damage == "deleted" else "is damaged and is not the last"
    with pytest.raises(ChangelogError, match=message):
        replayed(tmp_path)


def test_a_file_of_other_columns_is_refused(tmp_path: Path) -> None:
    path = str(tmp_path / "x.arrow")
    write_durably(FS, path, record_schema(False, False), [record(3, 0, weighted=False)], {})
    with pytest.raises(DamagedFile, match="has the columns"):
        read_checked(FS, path, record_schema(False, True))


def snapshot_parts(string_keys: bool = False) -> tuple[pa.RecordBatch, list[pa.RecordBatch]]:
    key_type = pa.string() if string_keys else pa.int64()
    keys = ["a", "b"] if string_keys else [7, -3]
    key_table = pa.record_batch([pa.array(keys, type=key_type), pa.array([4, 9], type=pa.uint64()),
                                 pa.array([2, 1], type=pa.uint64())], schema=keys_schema(string_keys))
    edges = pa.record_batch([pa.array([keys[0], keys[0], keys[1]], type=key_type),
                             pa.array([0, 1, 8], type=pa.uint32()), pa.array([1, 3, 8], type=pa.uint32()),
                             pa.array([5, 6, 7], type=pa.uint64())], schema=edges_schema(string_keys, True))
    return key_table, [edges]


@pytest.mark.parametrize("string_keys", [False, True])
def test_snapshot_replaces_the_records_before_it(tmp_path: Path, string_keys: bool) -> None:
    log, _ = filled(tmp_path, [1, 2, 3], string_keys)
    keys, edges = snapshot_parts(string_keys)
    log.write_snapshot(keys, edges)
    log.append(5, record(6, 9, string_keys))
    assert sorted(p.name for p in (tmp_path / "log").iterdir()) == [log_file(tmp_path, 5).name]
    log, records = replayed(tmp_path, string_keys)
    snapshot = log.latest_snapshot()
    assert snapshot is not None and snapshot.sequence == 3
    assert snapshot.keys.equals(pa.Table.from_batches([keys])) and snapshot.edges.equals(pa.Table.from_batches(edges))
    assert [s for s, _ in records] == [5]
    assert (log.snapshot_sequence, log.last_sequence, log.records) == (3, 5, 1)


def test_a_newer_snapshot_drops_the_older(tmp_path: Path) -> None:
    log, _ = filled(tmp_path, [1])
    keys, edges = snapshot_parts()
    log.write_snapshot(keys, edges)
    log.append(2, record(3, 1))
    log.write_snapshot(keys, edges)
    assert [p.name for p in (tmp_path / "snapshots").iterdir()] == [f"{2:020d}"]


@pytest.mark.parametrize("torn", ["keys cut", "keys missing", "edges cut", "edges of another snapshot"])
def test_a_snapshot_torn_while_written_falls_back(tmp_path: Path, torn: str) -> None:
    log, batches = filled(tmp_path, [1, 2])
    keys, edges = snapshot_parts()
    log.write_snapshot(keys, edges)
    log.append(3, record(4, 4))
    log.append(4, record(5, 5))
    # A crash while snapshot 4 was written: the records it would replace are all still there.
    log._drop_before = lambda sequence: None  # type: ignore[method-assign]
    log.write_snapshot(keys, edges)
    older, folder = (tmp_path / "snapshots" / f"{s:020d}" for s in (2, 4))
    if torn == "keys cut":
        (folder / "keys.arrow").write_bytes((folder / "keys.arrow").read_bytes()[:-30])
    elif torn == "keys missing":
        (folder / "keys.arrow").unlink()
    elif torn == "edges cut":
        (folder / "edges.arrow").write_bytes((folder / "edges.arrow").read_bytes()[:50])
    else:
        (folder / "edges.arrow").write_bytes((older / "edges.arrow").read_bytes())
    log, records = replayed(tmp_path)
    assert [s for s, _ in records] == [3, 4]
    assert log.snapshot_sequence == 2
    assert (tmp_path / "torn" / f"snapshot-{4:020d}").is_dir()


def test_a_damaged_snapshot_whose_records_are_gone_is_refused(tmp_path: Path) -> None:
    log, _ = filled(tmp_path, [1, 2])
    keys, edges = snapshot_parts()
    log.write_snapshot(keys, edges)
    log.append(3, record(4, 4))
    path = tmp_path / "snapshots" / f"{2:020d}" / "keys.arrow"
    path.write_bytes(path.read_bytes()[:-5])
    with pytest.raises(ChangelogError, match="misses the records between 0 and 3"):
        replayed(tmp_path)


def test_records_a_snapshot_holds_are_deleted_on_replay(tmp_path: Path) -> None:
    # A crash after snapshot 2 became durable, before the records it replaces were deleted.
    log, _ = filled(tmp_path, [1, 2])
    keys, edges = snapshot_parts()
    folder = tmp_path / "snapshots" / f"{2:020d}"
    log._drop_before = lambda sequence: None  # type: ignore[method-assign]
    log.write_snapshot(keys, edges)
    log.append(3, record(4, 4))
    assert folder.is_dir() and log_file(tmp_path, 1).exists()
    _, records = replayed(tmp_path)
    assert [s for s, _ in records] == [3]
    assert sorted(p.name for p in (tmp_path / "log").iterdir()) == [log_file(tmp_path, 3).name]
