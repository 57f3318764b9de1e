"""The fleet's changelog: records come back as written; a write cut short leaves only a temporary file, which
is set aside; any damaged or missing file under its final name is refused with a ChangelogError naming it,
never misread or dropped; snapshots cut replay short, and one cut while written falls back to the one before."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pafs = pytest.importorskip("pyarrow.fs")

from kelvane_ray.arrow_files import DamagedFile, read_checked, write_durably  # noqa: E402
from kelvane_ray.changelog import Changelog, edges_schema, keys_schema, record_schema  # noqa: E402
from kelvane_ray.errors import ChangelogError  # noqa: E402
from kelvane_ray.journal import Journal  # noqa: E402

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
    return Changelog(FS, str(folder), string_keys, weighted, create=True)


def filled(folder: Path, sequences: list[int], string_keys: bool = False) -> tuple[Changelog, list[pa.RecordBatch]]:
    log = changelog(folder, string_keys)
    batches = [record(20 + 3 * i, i, string_keys) for i in range(len(sequences))]
    for sequence, batch in zip(sequences, batches):
        log.append(sequence, batch)
    return log, batches


def replayed(folder: Path, string_keys: bool = False) -> tuple[Changelog, list[tuple[int, pa.Table]]]:
    log = Changelog(FS, str(folder), string_keys, True)
    log.set_aside_leftovers()
    return log, [(r.sequence, r.table) for r in log.replay(log.latest_snapshot())]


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


def torn_write(folder: Path, sequence: int, data: bytes) -> Path:
    """What a crash in the middle of writing record `sequence` leaves: a temporary file beside the log."""
    path = folder / "log" / f"{sequence:020d}.arrow.tmp-123-abcd"
    path.write_bytes(data)
    return path


def test_a_write_cut_short_leaves_a_temporary_file_that_is_set_aside(tmp_path: Path) -> None:
    _, batches = filled(tmp_path, [1, 2, 3])
    whole = log_file(tmp_path, 3).read_bytes()
    log_file(tmp_path, 3).unlink()
    for length in cut_points(len(whole))[::4]:
        torn = torn_write(tmp_path, 3, whole[:length])
        log, records = replayed(tmp_path)
        assert [s for s, _ in records] == [1, 2], length
        assert records[1][1].equals(pa.Table.from_batches([batches[1]]))
        assert log.last_sequence == 2 and not torn.exists()
        assert log.set_aside == [str(tmp_path / "torn" / torn.name)]
        (tmp_path / "torn" / torn.name).unlink()


def test_a_failed_write_leaves_nothing_under_the_final_name(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    log, _ = filled(tmp_path, [1])
    import kelvane_ray.arrow_files as arrow_files

    def full_disk(*args: object, **kwargs: object) -> None:
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(arrow_files, "_fsync_file", full_disk)
    with pytest.raises(OSError, match="No space left"):
        log.append(2, record(5, 1))
    assert sorted(p.name for p in (tmp_path / "log").iterdir()) == [log_file(tmp_path, 1).name]
    assert log.last_sequence == 1


def test_record_names_are_taken_exclusively(tmp_path: Path) -> None:
    filled(tmp_path, [1])
    other = changelog(tmp_path)  # a second writer that has not seen record 1
    with pytest.raises(FileExistsError):
        other.append(1, record(3, 9))
    _, records = replayed(tmp_path)
    assert [s for s, _ in records] == [1] and records[0][1].num_rows == 20


def value_offset(data: bytes, batch: pa.RecordBatch) -> int:
    """Where the values of column u start in a record file."""
    offset = data.find(np.asarray(batch.column("u")).tobytes())
    assert offset > 0
    return offset


@pytest.mark.parametrize("where", ["last", "middle"])
@pytest.mark.parametrize("damage", ["cut", "zero tail", "flipped value", "garbage", "deleted"])
def test_a_damaged_or_missing_record_is_refused_naming_it(tmp_path: Path, damage: str, where: str) -> None:
    _, batches = filled(tmp_path, [1, 2, 3])
    index = 2 if where == "middle" else 3
    path = log_file(tmp_path, index)
    data = bytearray(path.read_bytes())
    if damage == "cut":
        data = data[:len(data) * 2 // 3]
    elif damage == "zero tail":
        data[len(data) // 2:] = bytes(len(data) - len(data) // 2)
    elif damage == "flipped value":
        data[value_offset(bytes(data), batches[index - 1]) + 5] ^= 0x40
    elif damage == "garbage":
        data[:] = np.random.default_rng(3).bytes(len(data))
    if damage == "deleted":
        path.unlink()
        if where == "last":
            # The chain cannot tell a deleted last record from a call never made: the fleet's journal can
            # (see test_fleet_faults); the changelog alone replays up to record 2.
            assert [s for s, _ in replayed(tmp_path)[1]] == [1, 2]
            return
        with pytest.raises(ChangelogError, match=f"misses the records between 1 and 3 .*{path.name}") as caught:
            replayed(tmp_path)
    else:
        path.write_bytes(bytes(data))
        with pytest.raises(ChangelogError, match=f"changelog record {path} is damaged") as caught:
            replayed(tmp_path)
    assert caught.value.path == str(path)
    assert path.exists() == (damage != "deleted")  # nothing is moved or dropped


def test_no_flipped_byte_is_misread(tmp_path: Path) -> None:
    """Whatever single byte of a record changes, replay returns it exactly as written or refuses it."""
    _, batches = filled(tmp_path, [1, 2])
    whole = log_file(tmp_path, 2).read_bytes()
    expected = pa.Table.from_batches([batches[1]])
    refused = 0
    for position in range(0, len(whole), 3):
        data = bytearray(whole)
        data[position] ^= 0xFF
        log_file(tmp_path, 2).write_bytes(bytes(data))
        try:
            _, records = replayed(tmp_path)
        except ChangelogError:
            refused += 1
        else:
            assert records[1][1].equals(expected), position
    assert refused > len(whole) // 6  # most bytes matter; padding and unused header bytes may not


def test_after_a_torn_write_the_log_goes_on(tmp_path: Path) -> None:
    filled(tmp_path, [1, 2, 3])
    path = log_file(tmp_path, 3)
    torn_write(tmp_path, 3, path.read_bytes()[:100])
    path.unlink()
    log, _ = replayed(tmp_path)
    again = record(7, 42)
    log.append(3, again)  # the call that was torn, repeated
    log.append(4, record(4, 43))
    _, records = replayed(tmp_path)
    assert [s for s, _ in records] == [1, 2, 3, 4]
    assert records[2][1].equals(pa.Table.from_batches([again]))


def test_calls_keep_their_checksums_across_snapshots(tmp_path: Path) -> None:
    log = changelog(tmp_path)
    for sequence, crc in ((1, 11), (3, 33)):
        log.append(sequence, record(4, sequence), crc)
    log.write_snapshot(*snapshot_parts())
    log.append(4, record(4, 4), 44)
    reopened, _ = replayed(tmp_path)
    assert reopened.calls == {1: 11, 3: 33, 4: 44}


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


def test_a_snapshot_cut_while_written_falls_back(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    log, _ = filled(tmp_path, [1, 2])
    keys, edges = snapshot_parts()
    log.write_snapshot(keys, edges)
    log.append(3, record(4, 4))
    log.append(4, record(5, 5))
    # A crash while snapshot 4 is written: its files are in a temporary folder, the records it would
    # replace are all still there.
    import kelvane_ray.changelog as changelog_module

    def crash(*args: object, **kwargs: object) -> None:
        raise KeyboardInterrupt
    monkeypatch.setattr(log, "_drop_before", lambda sequence: None)
    monkeypatch.setattr(changelog_module, "publish", crash)
    with pytest.raises(KeyboardInterrupt):
        log.write_snapshot(keys, edges)
    leftover = tmp_path / "snapshots" / f"{4:020d}.tmp-1-ab"
    leftover.mkdir()  # what the crash left (the failed write removes its own)
    (leftover / "keys.arrow").write_bytes(b"half a file")
    monkeypatch.undo()
    log, records = replayed(tmp_path)
    assert [s for s, _ in records] == [3, 4]
    assert log.snapshot_sequence == 2
    assert log.set_aside == [str(tmp_path / "torn" / leftover.name)]
    assert not any(p.name.startswith(f"{4:020d}") for p in (tmp_path / "snapshots").iterdir())


@pytest.mark.parametrize("records_after", [False, True])
@pytest.mark.parametrize("damage", ["keys cut", "keys missing", "edges flipped", "calls missing",
                                    "edges of another snapshot"])
def test_a_damaged_snapshot_is_refused_naming_the_file(tmp_path: Path, damage: str, records_after: bool) -> None:
    log, _ = filled(tmp_path, [1, 2])
    keys, edges = snapshot_parts()
    log.write_snapshot(keys, edges)
    log.append(3, record(4, 4))
    log.write_snapshot(keys, edges)
    if records_after:
        log.append(4, record(4, 5))
    older, folder = tmp_path / "older", tmp_path / "snapshots" / f"{3:020d}"
    older.mkdir()
    name = {"keys cut": "keys", "keys missing": "keys", "edges flipped": "edges", "calls missing": "calls",
            "edges of another snapshot": "edges"}[damage]
    path = folder / f"{name}.arrow"
    if damage == "keys cut":
        path.write_bytes(path.read_bytes()[:-30])
    elif damage.endswith("missing"):
        path.unlink()
    elif damage == "edges flipped":
        data = bytearray(path.read_bytes())
        data[len(data) // 2] ^= 0x01
        path.write_bytes(bytes(data))
    else:
        other = changelog(tmp_path / "other")
        other.append(7, record(3, 3))
        other.write_snapshot(keys, [edges[0].slice(0, 2)])
        path.write_bytes((tmp_path / "other" / "snapshots" / f"{7:020d}" / "edges.arrow").read_bytes())
    with pytest.raises(ChangelogError, match=str(folder)) as caught:
        replayed(tmp_path)
    assert caught.value.path is not None and caught.value.path.startswith(str(folder))
    assert folder.is_dir()  # nothing set aside: the keys would come up empty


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


# ------------------------------------------------------------------------------ the driver's journal


def journal(folder: Path, remote: bool) -> Journal:
    found = Journal(FS, str(folder))
    found.create()
    if remote:
        found.local = None  # as on an object store: one file per entry
    return found


@pytest.mark.parametrize("remote", [False, True])
def test_the_journal_keeps_what_is_needed(tmp_path: Path, remote: bool) -> None:
    writer = journal(tmp_path, remote)
    for sequence, shards in ((1, {0: 10, 1: 11}), (2, {0: 20}), (3, {1: 31})):
        writer.write(sequence, shards)
    for sequence in (1, 2, 3):
        writer.done(sequence)
    writer.write(4, {0: 40, 1: 41})
    # 4 is open; 2 is shard 0's newest acknowledged call, 3 shard 1's; 1 is not needed any more.
    reader = journal(tmp_path, remote)
    entries = {e.sequence: e for e in reader.read()}
    assert entries[4].shards == {0: 40, 1: 41} and entries[4].acknowledged == 3
    assert reader.acknowledged == 3 and set(entries) >= {2, 3, 4}
    for entry in entries.values():
        reader.keep(entry, entry.sequence != 4)
    reader.write(5, {1: 51})  # a new writer: its segment starts with what is still needed
    again = journal(tmp_path, remote)
    assert sorted(e.sequence for e in again.read()) == [2, 3, 4, 5]
    assert again.acknowledged == 3


def test_a_journal_entry_cut_short_is_set_aside_and_damage_before_it_refused(tmp_path: Path) -> None:
    writer = journal(tmp_path, False)
    for sequence in (1, 2, 3):
        writer.write(sequence, {0: sequence})
    segment = next((tmp_path / "journal").glob("*.log"))
    whole = segment.read_bytes()
    segment.write_bytes(whole[:-7])
    reader = journal(tmp_path, False)
    assert [e.sequence for e in reader.read()] == [1, 2]
    assert reader.set_aside == [f"{segment} (a final entry cut short at byte {whole.rfind(b'\n', 0, -1) + 1})"]
    data = bytearray(whole)
    data[whole.find(b'"sequence":2') + 12] ^= 0x01  # call 2 becomes call 3
    segment.write_bytes(bytes(data))
    with pytest.raises(ChangelogError, match=f"the journal {segment} is damaged at line 3") as caught:
        journal(tmp_path, False).read()
    assert caught.value.path == str(segment)


def test_a_failed_journal_write_leaves_no_half_entry(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    import os as os_module
    writer = journal(tmp_path, False)
    writer.write(1, {0: 1})
    real = os_module.fdatasync
    calls = {"n": 0}

    def full_disk(descriptor: int) -> None:
        calls["n"] += 1
        if calls["n"] == 1:
            raise OSError(28, "No space left on device")
        real(descriptor)
    monkeypatch.setattr(os_module, "fdatasync", full_disk)
    with pytest.raises(OSError, match="No space left"):
        writer.write(2, {0: 2})
    writer.write(2, {0: 2, 1: 3})
    monkeypatch.undo()
    entries = journal(tmp_path, False).read()
    assert [(e.sequence, e.shards) for e in entries] == [(1, {0: 1}), (2, {0: 2, 1: 3})]
