"""Shards in this process, without Ray: each key's results equal a plain replay of its batches, after every
call, after reopening from the changelog, from a snapshot, and after a torn final record."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
pafs = pytest.importorskip("pyarrow.fs")

import fleet_streams  # noqa: E402
from kelvane_ray.partition import partition  # noqa: E402
from kelvane_ray.settings import FleetSettings  # noqa: E402
from kelvane_ray.shard import Shard  # noqa: E402
from kelvane_ray.updates import check_updates  # noqa: E402

FS = pafs.LocalFileSystem()
# A graph rebuilt from a snapshot solves PageRank afresh, while the replay repaired it call by call.
PAGERANK_AFTER_SNAPSHOT = 1e-9


class InProcessFleet:
    """The shards of a fleet and the routing of its calls, without the actors."""

    def __init__(self, root: Path, settings: FleetSettings) -> None:
        self.root, self.settings = root, settings
        self.shards = [Shard(settings.to_json(), i, FS, str(root), create=True) for i in range(settings.shards)]
        self.sequence = max(s.changelog.last_sequence for s in self.shards)

    def ingest(self, call: dict[str, np.ndarray], sequence: int | None = None) -> dict[int, bool]:
        if sequence is None:
            self.sequence += 1
            sequence = self.sequence
        parts = partition(check_updates(call, self.settings), self.settings.shards)
        answers = {i: self.shards[i].apply(sequence, batch) for i, batch in parts.items()}
        refused = [a["message"] for a in answers.values() if a["status"] not in ("applied", "skipped")]
        if refused:
            raise ValueError(refused[0])
        return {i: a["status"] == "applied" for i, a in answers.items()}

    def results(self, analysis: str) -> dict[Any, Any]:
        found: dict[Any, Any] = {}
        for shard in self.shards:
            found.update(shard.results(analysis, None)[0])
        return found

    def reopened(self) -> InProcessFleet:
        return InProcessFleet(self.root, self.settings)


KINDS = {
    "undirected": dict(directed=False, weighted=False, string_keys=False),
    "directed": dict(directed=True, weighted=False, string_keys=False),
    "weighted": dict(directed=False, weighted=True, string_keys=False),
    "weighted directed, string keys": dict(directed=True, weighted=True, string_keys=True),
}


def make(tmp_path: Path, kind: str, shards: int, snapshot_rows: int | None = None) -> tuple[InProcessFleet, dict]:
    options = KINDS[kind]
    analyses = fleet_streams.ANALYSES_WEIGHTED if options["weighted"] else fleet_streams.ANALYSES_UNWEIGHTED
    settings = FleetSettings.build(shards, analyses, directed=options["directed"], weighted=options["weighted"],
                                   keys="string" if options["string_keys"] else "int", max_vertices=10_000,
                                   snapshot_rows=snapshot_rows)
    return InProcessFleet(tmp_path, settings), options


def assert_matches(fleet: InProcessFleet, replayed: dict[Any, fleet_streams.ReplayedKey], *,
                   pagerank_tolerance: float = 0.0, only: set[Any] | None = None) -> None:
    for analysis in fleet.settings.analyses:
        results = fleet.results(analysis)
        keys = set(replayed) if only is None else only
        assert keys <= set(results)
        for key in keys:
            expected = replayed[key].result(analysis)
            if analysis == "pagerank" and pagerank_tolerance:
                assert len(results[key]) == len(expected)
                assert max(abs(a - b) for a, b in zip(results[key], expected)) <= pagerank_tolerance, key
            else:
                assert results[key] == expected, (analysis, key)


def assert_changes_match(fleet: InProcessFleet, replayed: dict[Any, fleet_streams.ReplayedKey]) -> None:
    """Each key's change set of its last batch against a diff of the replay's whole results."""
    for analysis in fleet.settings.analyses:
        if analysis == "triangles":
            continue
        found: dict[Any, Any] = {}
        for shard in fleet.shards:
            table, missing = shard.changed_vertices(analysis, None)
            assert missing == []
            found.update(zip(table.column("key").to_pylist(), table.column("changed").to_pylist()))
        assert found == {key: r.changed[analysis] for key, r in replayed.items()}, analysis


@pytest.mark.parametrize("shards", [1, 3])
@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("batches", ["from arrays", "record by record"])
def test_every_call_matches_a_plain_replay(tmp_path: Path, kind: str, shards: int, batches: str,
                                           monkeypatch: pytest.MonkeyPatch) -> None:
    if batches == "record by record":  # as without the companion module
        import kelvane_ray.key_graphs
        monkeypatch.setattr(kelvane_ray.key_graphs, "_ext", None)
    fleet, options = make(tmp_path, kind, shards)
    calls = fleet_streams.stream(11 + shards, calls=8, **options)
    replaying = fleet_streams.Replay(fleet.settings.analyses, directed=options["directed"],
                                     weighted=options["weighted"])
    for call in calls:
        fleet.ingest(call)
        replayed = replaying.feed(call)
        assert_matches(fleet, replayed)
        if batches == "from arrays":
            assert_changes_match(fleet, replayed)
    for key, expected in replayed.items():
        shard = next(s for s in fleet.shards if key in s.keys)
        assert fleet_streams.sorted_edges(shard.edges(key)) == fleet_streams.expected_edges(expected)
    status = [s.status() for s in fleet.shards]
    assert sum(s["keys"] for s in status) == len(replayed)
    assert sum(s["edges"] for s in status) == sum(len(r.edges) for r in replayed.values())
    assert max(s["last_sequence"] for s in status) == len(calls)
    # Reopened from the changelog alone, every result comes back exactly, PageRank included, and so does
    # every key's change set, its last batch having been replayed.
    reopened = fleet.reopened()
    assert_matches(reopened, replayed)
    if batches == "from arrays":
        assert_changes_match(reopened, replayed)


def changes_of(fleet: InProcessFleet, analysis: str) -> dict[Any, list[int] | None]:
    found: dict[Any, Any] = {}
    for shard in fleet.shards:
        table, _ = shard.changed_vertices(analysis, None)
        found.update(zip(table.column("key").to_pylist(), table.column("changed").to_pylist()))
    return found


@pytest.mark.parametrize("kind", list(KINDS))
@pytest.mark.parametrize("snapshots", ["checkpoints", "edges (the older format)"])
def test_reopening_from_snapshots(tmp_path: Path, kind: str, snapshots: str, monkeypatch: pytest.MonkeyPatch) -> None:
    import kelvane_ray.shard
    fleet, options = make(tmp_path, kind, 2, snapshot_rows=150)
    calls = fleet_streams.stream(5, calls=10, **options)
    if snapshots != "checkpoints":  # as a fleet before checkpoints wrote them
        monkeypatch.setattr(kelvane_ray.shard, "checkpoints_available", lambda: False)
    for call in calls:
        fleet.ingest(call)
    monkeypatch.undo()
    status = [s.status() for s in fleet.shards]
    assert all(s["snapshot_sequence"] > 0 for s in status)
    assert all(s["changelog_records"] < len(calls) for s in status)
    data = "checkpoints.arrow" if snapshots == "checkpoints" else "edges.arrow"
    for index in range(2):
        folder, = (tmp_path / f"shard-{index:04d}" / "snapshots").iterdir()
        assert sorted(p.name for p in folder.iterdir()) == sorted(["calls.arrow", "keys.arrow", data])
    # Loaded from checkpoints, every analysis comes back with its state: PageRank exactly too. Rebuilt
    # from edges, PageRank is solved afresh.
    tolerance = 0.0 if snapshots == "checkpoints" else PAGERANK_AFTER_SNAPSHOT
    replaying = fleet_streams.Replay(fleet.settings.analyses, directed=options["directed"],
                                     weighted=options["weighted"])
    for call in calls:
        replayed = replaying.feed(call)
    reopened = fleet.reopened()
    assert_matches(reopened, replayed, pagerank_tolerance=tolerance)
    # A key restored from the snapshot has no last batch since the start; one the log replays has its own.
    # (Rebuilt from edges, the union-find forest has other roots than the replay's, and so other root
    # changes: components compare with checkpoints only.)
    compared = set(fleet.settings.analyses) - {"triangles"} - (set() if snapshots == "checkpoints" else {"components"})
    for analysis in compared:
        found = changes_of(reopened, analysis)
        assert None in found.values()
        assert all(c is None or c == replayed[k].changed[analysis] for k, c in found.items()), analysis
    # Calls after a restore go on from the restored graphs.
    more = fleet_streams.stream(6, calls=3, **options)
    for call in more:
        reopened.ingest(call)
        replayed = replaying.feed(call)
    assert_matches(reopened, replayed, pagerank_tolerance=tolerance)
    touched = {k for call in more for k in call["key"].tolist()}
    for analysis in compared:
        found = changes_of(reopened, analysis)
        assert {k: found[k] for k in touched} == {k: replayed[k].changed[analysis] for k in touched}, analysis
    assert_matches(reopened.reopened(), replayed, pagerank_tolerance=tolerance)


@pytest.mark.parametrize("damage", ["a checkpoint's byte flipped", "a checkpoint of other analyses",
                                    "a checkpoint cut short"])
def test_a_damaged_checkpoint_is_refused_naming_the_file(tmp_path: Path, damage: str) -> None:
    """Damage under a valid file checksum (the checkpoints file rewritten whole around it) is still caught,
    by the checkpoint's own checks, and the shard comes up broken instead of without the key."""
    from kelvane_ray.arrow_files import DIGEST, ROWS, read_checked, write_durably
    from kelvane_ray.errors import ChangelogError
    fleet, options = make(tmp_path, "weighted", 1)
    for call in fleet_streams.stream(8, calls=3, **options):
        fleet.ingest(call)
    fleet.shards[0].snapshot()
    folder, = (tmp_path / "shard-0000" / "snapshots").iterdir()
    path = str(folder / "checkpoints.arrow")
    table, metadata = read_checked(FS, path, fleet.shards[0].changelog.checkpoints_schema)
    column = table.column("graph").to_pylist()
    if damage == "a checkpoint's byte flipped":
        data = bytearray(column[1])
        data[len(data) // 2] ^= 0x10
        column[1] = bytes(data)
    elif damage == "a checkpoint of other analyses":
        column[1] = table.column("weighted_graph")[1].as_py()
    else:
        column[1] = column[1][:-8]
    damaged = table.set_column(1, "graph", pa.chunked_array([pa.array(column, type=pa.large_binary())]))
    kept = {k: v for k, v in metadata.items() if k not in (ROWS, DIGEST)}
    digest = write_durably(FS, path, damaged.schema.remove_metadata(), damaged.to_batches(), kept)
    # The keys file names the checkpoints file's checksum; the new one is written in so that only the
    # checkpoint itself is wrong.
    keys_path = str(folder / "keys.arrow")
    keys, key_metadata = read_checked(FS, keys_path, fleet.shards[0].changelog.keys_schema)
    key_metadata = {k: v for k, v in key_metadata.items() if k not in (ROWS, DIGEST)}
    write_durably(FS, keys_path, keys.schema.remove_metadata(), keys.to_batches(),
                  {**key_metadata, b"kelvane_ray.edge_crc32": digest})
    broken = fleet.reopened().shards[0]
    assert broken.failure is not None and broken.failure[1] == path
    assert f"snapshot file {path} holds a damaged checkpoint of key" in broken.failure[0]
    with pytest.raises(ChangelogError, match="damaged checkpoint"):
        broken.snapshot()


@pytest.mark.parametrize("kind", ["undirected", "weighted directed, string keys"])
def test_keys_restored_from_checkpoints_take_calls_and_snapshots_before_anything_reads_them(
        tmp_path: Path, kind: str) -> None:
    """A restored key's objects are taken when it is first used: its counts, a later call and a snapshot
    that writes it again all work from the restored state without any read before them."""
    fleet, options = make(tmp_path, kind, 2)
    calls = fleet_streams.stream(9, calls=6, **options)
    for call in calls[:4]:
        fleet.ingest(call)
    for shard in fleet.shards:
        shard.snapshot()
    status = [(s["keys"], s["edges"]) for s in (shard.status() for shard in fleet.shards)]
    reopened = fleet.reopened()
    assert [(s["keys"], s["edges"]) for s in (shard.status() for shard in reopened.shards)] == status
    for call in calls[4:]:  # applied to restored keys first touched by the call
        reopened.ingest(call)
    for shard in reopened.shards:  # the keys no call touched are written from their restored state
        shard.snapshot()
    replayed = fleet_streams.replay(calls, fleet.settings.analyses, directed=options["directed"],
                                    weighted=options["weighted"])
    assert_matches(reopened, replayed)
    touched = {k for call in calls[4:] for k in call["key"].tolist()}
    for analysis in set(fleet.settings.analyses) - {"triangles"}:
        found = changes_of(reopened, analysis)
        assert {k: found[k] for k in touched} == {k: replayed[k].changed[analysis] for k in touched}, analysis
        assert all(found[k] is None for k in set(found) - touched), analysis
    assert_matches(reopened.reopened(), replayed)


def test_a_snapshot_is_written_once_per_state(tmp_path: Path) -> None:
    fleet, options = make(tmp_path, "weighted", 1)
    calls = fleet_streams.stream(12, calls=3, **options)
    shard = fleet.shards[0]
    assert shard.snapshot() == 0  # nothing logged yet
    for call in calls:
        fleet.ingest(call)
    written = shard.snapshot()
    assert written == shard.status()["edges"] > 0
    folder = tmp_path / "shard-0000" / "snapshots" / f"{len(calls):020d}"
    files = {p.name: p.read_bytes() for p in folder.iterdir()}
    assert shard.snapshot() == 0  # the snapshot of this state stands and is not written over
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == files
    replayed = fleet_streams.replay(calls, fleet.settings.analyses, directed=False, weighted=True)
    assert_matches(fleet.reopened(), replayed)


def test_a_repeated_call_applies_once(tmp_path: Path) -> None:
    fleet, options = make(tmp_path, "weighted", 3)
    calls = fleet_streams.stream(8, calls=4, **options)
    for call in calls:
        fleet.ingest(call)
    assert set(fleet.ingest(calls[2], sequence=3).values()) == {False}
    assert set(fleet.reopened().ingest(calls[3], sequence=4).values()) == {False}
    replayed = fleet_streams.replay(calls, fleet.settings.analyses, directed=False, weighted=True)
    assert_matches(fleet.reopened(), replayed)


def test_a_torn_final_record_is_the_call_not_made(tmp_path: Path) -> None:
    fleet, options = make(tmp_path, "undirected", 3)
    calls = fleet_streams.stream(9, calls=5, **options)
    for call in calls:
        fleet.ingest(call)
    torn_shard = fleet.shards[1]
    path = tmp_path / "shard-0001" / "log" / f"{len(calls):020d}.arrow"
    # A crash while the record was written leaves it under its temporary name only.
    torn = path.with_name(path.name + ".tmp-7-abcd")
    torn.write_bytes(path.read_bytes()[: path.stat().st_size // 2])
    path.unlink()
    reopened = fleet.reopened()
    assert reopened.shards[1].changelog.set_aside == [str(tmp_path / "shard-0001" / "torn" / torn.name)]
    assert reopened.shards[1].status()["set_aside"] == reopened.shards[1].changelog.set_aside
    before = fleet_streams.replay(calls[:-1], fleet.settings.analyses, directed=False, weighted=False)
    after = fleet_streams.replay(calls, fleet.settings.analyses, directed=False, weighted=False)
    torn_keys = set(torn_shard.keys)
    assert_matches(reopened, before, only=torn_keys & set(before))
    assert_matches(reopened, after, only=set(after) - torn_keys)
    assert reopened.shards[1].changelog.last_sequence < len(calls)
    # Repeating the call: the torn shard applies it, the others had it.
    applied = reopened.ingest(calls[-1], sequence=len(calls))
    assert applied == {i: i == 1 for i in applied}
    assert_matches(reopened, after)
    assert_matches(reopened.reopened(), after)


def test_a_repeat_must_be_the_call_logged(tmp_path: Path) -> None:
    fleet, options = make(tmp_path, "undirected", 1)
    calls = fleet_streams.stream(10, calls=3, **options)
    for call in calls[:2]:
        fleet.ingest(call)
    # Other rows under a logged number, and a call older than the shard's last that it never logged.
    with pytest.raises(ValueError, match="logged call 1 with other rows"):
        fleet.ingest(calls[2], sequence=1)
    fleet.ingest(calls[2], sequence=5)
    with pytest.raises(ValueError, match="never logged call 4 but has logged call 5 after it"):
        fleet.ingest(calls[0], sequence=4)
    replayed = fleet_streams.replay(calls, fleet.settings.analyses, directed=False, weighted=False)
    assert_matches(fleet.reopened(), replayed)


def test_a_deleted_key_is_gone_after_replay_and_snapshot(tmp_path: Path) -> None:
    fleet, options = make(tmp_path, "weighted", 1, snapshot_rows=50)
    calls = fleet_streams.stream(11, calls=4, **options)
    for call in calls:
        fleet.ingest(call)
    victim = sorted(fleet.results("kcore"))[0]
    key = pa.array([victim], type=pa.int64())
    zero = np.zeros(1, dtype=np.uint32)
    from kelvane_ray.updates import DELETE, Updates
    batch = partition(Updates(key, zero, zero, np.full(1, DELETE, np.uint8), np.zeros(1, np.uint64)), 1)[0]
    assert fleet.shards[0].apply(fleet.sequence + 1, batch)["status"] == "applied"
    replayed = fleet_streams.replay(calls, fleet.settings.analyses, directed=False, weighted=True)
    del replayed[victim]
    for again in (fleet, fleet.reopened()):
        assert set(again.results("kcore")) == set(replayed)
        assert_matches(again, replayed, pagerank_tolerance=PAGERANK_AFTER_SNAPSHOT)


@pytest.mark.parametrize("kind", list(KINDS))
def test_result_arrays_are_the_results(tmp_path: Path, kind: str, monkeypatch: pytest.MonkeyPatch) -> None:
    fleet, options = make(tmp_path, kind, 1)
    for call in fleet_streams.stream(13, calls=4, **options):
        fleet.ingest(call)
    import kelvane_ray.key_graphs
    for graphs in fleet.shards[0].keys.values():
        for name in fleet.settings.analyses:
            if name != "triangles":
                assert graphs.result_array(name).tolist() == graphs.result(name), name
                with monkeypatch.context() as without:
                    without.setattr(kelvane_ray.key_graphs, "_ext", None)
                    assert graphs.result_array(name).tolist() == graphs.result(name), name


@pytest.mark.parametrize(("given", "started"), [
    (None, "glibc.malloc.hugetlb=1"),
    ("", "glibc.malloc.hugetlb=1"),
    ("glibc.malloc.arena_max=2", "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"),
    ("glibc.malloc.hugetlb=0", "glibc.malloc.hugetlb=0"),
])
def test_shard_processes_start_with_the_huge_page_malloc_unless_the_driver_chose(
        monkeypatch: pytest.MonkeyPatch, given: str | None, started: str) -> None:
    pytest.importorskip("ray")
    from kelvane_ray.cluster import shard_environment
    if given is None:
        monkeypatch.delenv("GLIBC_TUNABLES", raising=False)
    else:
        monkeypatch.setenv("GLIBC_TUNABLES", given)
    assert shard_environment() == {"GLIBC_TUNABLES": started}
