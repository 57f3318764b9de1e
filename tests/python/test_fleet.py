"""The fleet on a local Ray cluster: fleets of 1, 2 and 4 shards give every key the results of a plain
replay; shard processes killed in the middle of a stream or of a replay, and a whole cluster killed with
a torn changelog record, come back to those results; refused input changes nothing.

The cluster listens on 127.0.0.1 only and these tests run only where loopback is the only network device
(scripts/dev runs pytest in such a network namespace). One cluster serves the module; one test stops it
and starts another, as a crash and restart of every machine would.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path
from typing import Any

import numpy as np
import pytest

ray = pytest.importorskip("ray")
pa = pytest.importorskip("pyarrow")
psutil = pytest.importorskip("psutil")

import fleet_streams  # noqa: E402
from kelvane_ray import ChangelogError, Fleet, FleetError, UpdateError, WriterError  # noqa: E402
from kelvane_ray.cluster import shard_environment  # noqa: E402
from kelvane_ray.key_hash import shard_of  # noqa: E402

if os.environ.get("KELVANE_SANITIZED"):
    pytest.skip("Ray's own binaries do not run under the preloaded sanitizers; the release run covers the fleet",
                allow_module_level=True)
if {name for _, name in socket.if_nameindex()} - {"lo"}:
    pytest.skip("starts a Ray cluster, so it runs only where loopback is the only network device "
                "(scripts/dev test runs pytest in such a namespace)", allow_module_level=True)

PAGERANK_AFTER_SNAPSHOT = 1e-9
CLUSTER_CPUS = 8


SESSIONS: list[str] = []  # the clusters' session folders, removed at the end


def start_cluster() -> None:
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    SESSIONS.append(tempfile.mkdtemp(prefix="kr-"))
    ray.init(num_cpus=CLUSTER_CPUS, include_dashboard=False, _node_ip_address="127.0.0.1", namespace="kelvane_ray",
             _temp_dir=SESSIONS[-1], log_to_driver=False)


@pytest.fixture(scope="module", autouse=True)
def cluster() -> Any:
    start_cluster()
    yield
    ray.shutdown()
    for folder in SESSIONS:
        shutil.rmtree(folder, ignore_errors=True)


def analyses_of(weighted: bool) -> dict[str, dict[str, Any]]:
    return fleet_streams.ANALYSES_WEIGHTED if weighted else fleet_streams.ANALYSES_UNWEIGHTED


def assert_matches(fleet: Fleet, replayed: dict[Any, fleet_streams.ReplayedKey], *,
                   pagerank_tolerance: float = 0.0, only: set[Any] | None = None) -> None:
    keys = set(replayed) if only is None else only
    for analysis in fleet.settings.analyses:
        results = fleet.results(analysis, sorted(keys))
        for key in keys:
            expected = replayed[key].result(analysis)
            if analysis == "pagerank" and pagerank_tolerance:
                assert max(abs(a - b) for a, b in zip(results[key], expected)) <= pagerank_tolerance, key
                assert len(results[key]) == len(expected)
            else:
                assert results[key] == expected, (analysis, key)


def assert_changes_match(fleet: Fleet, replayed: dict[Any, fleet_streams.ReplayedKey]) -> None:
    """Each key's change set of its last batch against a diff of the replay's whole results."""
    for analysis in fleet.settings.analyses:
        if analysis == "triangles":
            with pytest.raises(TypeError, match="no per-vertex results"):
                fleet.changed_vertices(analysis)
            continue
        table = fleet.changed_vertices(analysis)
        assert table.column("key").to_pylist() == sorted(replayed)
        assert table.schema.field("changed").type == pa.list_(pa.uint32())
        for key, changed in zip(table.column("key").to_pylist(), table.column("changed").to_pylist()):
            assert changed == replayed[key].changed[analysis], (analysis, key)
        some = sorted(replayed)[::7]
        assert fleet.changed_vertices(analysis, some).column("changed").to_pylist() == \
            [replayed[k].changed[analysis] for k in some]


def shard_pids(fleet: Fleet) -> list[int]:
    return fleet.status().column("pid").to_pylist()


def kill(pid: int) -> None:
    os.kill(pid, signal.SIGKILL)


def kill_a_shard_process(seed: int) -> None:
    """Kills one of the shard processes alive now (of the one open fleet), found without asking the fleet."""
    shards = sorted(p.pid for p in psutil.process_iter(["cmdline"]) if (p.info["cmdline"] or [""])[0] == "ray::Shard")
    if shards:
        kill(shards[seed % len(shards)])


# ------------------------------------------------------------------------------ the results


@pytest.mark.parametrize("shards", [1, 2, 4])
@pytest.mark.parametrize("kind", ["undirected", "weighted directed, string keys"])
def test_fleets_match_a_plain_replay(tmp_path: Path, shards: int, kind: str) -> None:
    weighted = directed = string_keys = kind != "undirected"
    calls = fleet_streams.stream(20 + shards, keys=60, calls=6, weighted=weighted, directed=directed,
                                 string_keys=string_keys)
    replaying = fleet_streams.Replay(analyses_of(weighted), directed=directed, weighted=weighted)
    with Fleet.create(tmp_path / "fleet", analyses_of(weighted), shards=shards, directed=directed, weighted=weighted,
                      keys="string" if string_keys else "int", max_vertices=10_000) as fleet:
        for number, call in enumerate(calls, start=1):
            # Calls alternate between the three forms a fleet takes.
            form = [call, pa.table(call), pa.record_batch(call)][number % 3]
            done = fleet.ingest(form)
            replayed = replaying.feed(call)
            assert (done.sequence, done.rows, done.keys) == (number, len(call["u"]), len(set(call["key"].tolist())))
            assert done.applied_shards + done.skipped_shards <= shards and done.skipped_shards == 0
            if number in (1, len(calls)):
                assert_matches(fleet, replayed)
        assert fleet.keys() == sorted(replayed)
        assert_changes_match(fleet, replayed)
        for key in sorted(replayed)[:10]:
            assert fleet_streams.sorted_edges(fleet.edges(key)) == fleet_streams.expected_edges(replayed[key])
        summary = fleet.summary()
        assert summary.column("key").to_pylist() == sorted(replayed)
        rows = {row["key"]: row for row in summary.to_pylist()}
        for key, expected in replayed.items():
            row = rows[key]
            assert row["edges"] == len(expected.edges)
            assert row["components"] == len(set(expected.result("components")))
            assert row["largest_core"] == max(expected.result("kcore"))
            if weighted:
                assert row["sssp_reached"] == sum(d != 2**62 - 1 for d in expected.result("sssp"))
            else:
                assert row["triangles"] == expected.result("triangles")
                assert row["bfs_reached"] == sum(d != 2**32 - 1 for d in expected.result("bfs"))
        status = fleet.status()
        assert status.column("shard").to_pylist() == list(range(shards))
        assert sum(status.column("keys").to_pylist()) == len(replayed)
        assert sum(status.column("edges").to_pylist()) == sum(len(r.edges) for r in replayed.values())
        assert max(status.column("last_sequence").to_pylist()) == len(calls)
        assert sum(status.column("changelog_rows").to_pylist()) == sum(len(c["u"]) for c in calls)


def test_queries_and_their_errors(tmp_path: Path) -> None:
    calls = fleet_streams.stream(3, keys=10, calls=3)
    replayed = fleet_streams.replay(calls, {"components": {}, "kcore": {}}, directed=False, weighted=False)
    with Fleet.create(tmp_path / "fleet", ["components", "kcore"], shards=2) as fleet:
        for call in calls:
            fleet.ingest(call)
        key = sorted(replayed)[0]
        labels = replayed[key].result("components")
        assert [fleet.component(key, v) for v in range(len(labels))] == labels
        assert fleet.result(np.int64(key), "kcore") == replayed[key].result("kcore")
        with pytest.raises(KeyError, match="no key 12345 in this fleet"):
            fleet.result(12345, "kcore")
        with pytest.raises(KeyError, match=r"and 1 more"):
            fleet.results("kcore", [key, 12345, 54321])
        with pytest.raises(KeyError, match="no key 12345"):
            fleet.edges(12345)
        with pytest.raises(ValueError, match="unknown analysis 'triangles'; this fleet keeps components, kcore"):
            fleet.result(key, "triangles")
        with pytest.raises(TypeError, match="this fleet's keys are integers"):
            fleet.result(str(key), "kcore")
        with pytest.raises(TypeError, match="this fleet's keys are integers"):
            fleet.result(True, "kcore")
        with pytest.raises(IndexError, match=f"has {len(labels)} vertices"):
            fleet.component(key, len(labels))
        with pytest.raises(KeyError, match="no key 12345 in this fleet"):
            fleet.changed_vertices("kcore", [key, 12345])
        with pytest.raises(ValueError, match="unknown analysis 'bfs'"):
            fleet.changed_vertices("bfs")
        # Export: one Arrow file per shard holding every key's edges.
        paths = fleet.export_edges(tmp_path / "export")
        exported = pa.concat_tables(pa.ipc.open_file(p).read_all() for p in paths)
        assert sorted(zip(*(exported.column(c).to_pylist() for c in ("key", "u", "v")))) == \
            sorted((k, u, v) for k, r in replayed.items() for u, v in r.edges)


def test_shard_actors_start_in_the_shard_environment(tmp_path: Path) -> None:
    with Fleet.create(tmp_path / "fleet", ["kcore"], shards=2) as fleet:
        for pid in shard_pids(fleet):
            # What the process was started with, not what Python may have set after it started.
            started = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
            assert b"GLIBC_TUNABLES=" + shard_environment()["GLIBC_TUNABLES"].encode() in started


def test_streams_and_progress(tmp_path: Path, capsys: pytest.CaptureFixture[str]) -> None:
    calls = fleet_streams.stream(4, keys=8, calls=6)
    analyses = {"triangles": {}}
    with Fleet.create(tmp_path / "fleet", analyses, shards=2) as fleet:
        fleet.ingest(calls[0], progress=True)
        drawn = capsys.readouterr().err
        assert drawn.startswith("\ringest [") and f"{len(calls[0]['u']):,}/{len(calls[0]['u']):,} rows" in drawn
        assert drawn.endswith("rows/s\n")
        done = fleet.ingest_stream(calls[1:3], total_rows=sum(len(c["u"]) for c in calls[1:3]), progress=True)
        assert [d.sequence for d in done] == [2, 3]
        assert "100.0%" in capsys.readouterr().err
        fleet.ingest(calls[0], sequence=1)
        assert capsys.readouterr().err == ""  # not a terminal, and not asked
        # A stream stops at its first refused call; the calls before it, the one in flight included, stay.
        bad = {**calls[4], "u": calls[4]["u"].astype(float)}
        empty = {name: column[:0] for name, column in calls[3].items()}
        with pytest.raises(UpdateError, match="column 'u' must hold integers"):
            fleet.ingest_stream([empty, calls[3], bad, calls[5]])
        assert fleet.next_sequence == 5
        assert_matches(fleet, fleet_streams.replay(calls[:4], analyses, directed=False, weighted=False))
        assert [d.sequence for d in fleet.ingest_stream(calls[4:])] == [5, 6]
        assert_matches(fleet, fleet_streams.replay(calls, analyses, directed=False, weighted=False))


# ------------------------------------------------------------------------------ refusals


def test_bad_input_leaves_changelog_and_graphs_unchanged(tmp_path: Path) -> None:
    calls = fleet_streams.stream(6, keys=12, calls=3, weighted=True)
    analyses = analyses_of(True)
    replayed = fleet_streams.replay(calls, analyses, directed=False, weighted=True)
    good = calls[0]
    bad_inputs = [
        {k: v for k, v in good.items() if k != "weight"},                       # a weighted fleet without weights
        {**good, "u": good["u"].astype(np.float64)},                            # ids that are not integers
        {**good, "v": np.where(np.arange(len(good["v"])) == 3, 10_000, good["v"])},  # beyond max_vertices
        {**good, "v": np.where(np.arange(len(good["v"])) == 2, -1, good["v"])},  # negative
        {**good, "op": np.array(["add"] * (len(good["op"]) - 1) + ["delete"])},  # unknown operation
        {**good, "key": good["key"].astype(str)},                               # keys of the wrong type
        {**good, "weight": pa.array([None] * len(good["u"]), type=pa.uint64())},  # adds without weights
        {**good, "extra": good["u"]},                                           # an unknown column
        {**good, "u": good["u"][:-1]},                                          # columns of unequal length
    ]
    with Fleet.create(tmp_path / "fleet", analyses, shards=2, weighted=True, max_vertices=10_000) as fleet:
        for call in calls:
            fleet.ingest(call)

        def state() -> tuple[Any, ...]:
            # The lease beats on its own clock, whatever the calls do.
            files = sorted((str(p.relative_to(tmp_path)), p.read_bytes()) for p in tmp_path.rglob("*")
                           if p.is_file() and p.name != "lease.json")
            return files, fleet.status().drop_columns(["pid"]), {a: fleet.results(a) for a in analyses}

        before = state()
        for bad in bad_inputs:
            with pytest.raises(UpdateError):
                fleet.ingest(bad)
            with pytest.raises(UpdateError):
                fleet.ingest(bad, sequence=fleet.next_sequence)
        with pytest.raises(UpdateError, match="sequence must be a positive integer"):
            fleet.ingest(good, sequence=0)
        after = state()
        assert after[0] == before[0] and after[1].equals(before[1]) and after[2] == before[2]
        assert_matches(fleet, replayed)
        assert fleet.next_sequence == len(calls) + 1


def test_a_fleet_opens_once_and_where_it_exists(tmp_path: Path) -> None:
    location = tmp_path / "fleet"
    with pytest.raises(FleetError, match="no fleet at"):
        Fleet.open(location)
    with pytest.raises(ValueError, match="'sssp' needs weights"):
        Fleet.create(location, ["sssp"])
    with pytest.raises(ValueError, match="unknown analysis 'betweenness'"):
        Fleet.create(location, ["betweenness"])
    with pytest.raises(FleetError, match="free CPUs"):
        Fleet.create(location, ["kcore"], shards=CLUSTER_CPUS + 1)
    assert not location.exists() or not any(location.iterdir())  # nothing left of the fleet not made
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("not a fleet")
    with pytest.raises(FleetError, match="holds files but no fleet"):
        Fleet.create(tmp_path / "other", ["kcore"])
    with Fleet.create(location, ["kcore"], shards=2):
        with pytest.raises(FleetError, match="a fleet already exists"):
            Fleet.create(location, ["kcore"])
        with pytest.raises(WriterError, match="has a writer: process .* holds its lease"):
            Fleet.open(location)
    with Fleet.open(location) as fleet:
        assert fleet.settings.shards == 2 and list(fleet.settings.analyses) == ["kcore"]


# ------------------------------------------------------------------------------ faults


def test_repeating_a_call_applies_it_once(tmp_path: Path) -> None:
    calls = fleet_streams.stream(7, keys=20, calls=4)
    replayed = fleet_streams.replay(calls, {"triangles": {}, "components": {}}, directed=False, weighted=False)
    with Fleet.create(tmp_path / "fleet", ["triangles", "components"], shards=4) as fleet:
        for call in calls:
            fleet.ingest(call)
        again = fleet.ingest(calls[1], sequence=2)
        assert (again.sequence, again.applied_shards) == (2, 0) and again.skipped_shards > 0
        assert fleet.next_sequence == len(calls) + 1
        assert_matches(fleet, replayed)


def test_a_lost_shard_holds_the_call_until_it_is_repeated(tmp_path: Path) -> None:
    calls = fleet_streams.stream(9, keys=12, calls=3)
    analyses = {"components": {}}
    location = tmp_path / "fleet"
    fleet = Fleet.create(location, analyses, shards=2, max_restarts=0)
    fleet.ingest(calls[0])
    kill(shard_pids(fleet)[0])
    with pytest.raises(FleetError, match="(?s)shard 0 of the fleet at .* is lost: .*; call 2 did not reach every shard"):
        fleet.ingest(calls[1])
    with pytest.raises(FleetError, match="call 2 did not reach every shard: repeat it with sequence=2"):
        fleet.ingest(calls[2])
    fleet.close()
    with pytest.warns(RuntimeWarning, match="call 2 did not reach every shard"):
        reopened = Fleet.open(location)
    with reopened:
        assert reopened.next_sequence == 3  # shard 1 applied call 2
        assert reopened.unfinished_calls == [2] and reopened.opened.unfinished == (2,)
        repeated = reopened.ingest(calls[1], sequence=2)
        assert repeated.applied_shards == 1 and repeated.skipped_shards == 1
        reopened.ingest(calls[2])
        assert_matches(reopened, fleet_streams.replay(calls, analyses, directed=False, weighted=False))
    # A damaged changelog is refused rather than replayed with a call missing, in a short message naming it.
    record = location / "shard-0001" / "log" / f"{2:020d}.arrow"
    record.write_bytes(record.read_bytes()[:-8])
    with pytest.raises(ChangelogError, match=f"shard 1 cannot open: changelog record {record} is damaged") as caught:
        Fleet.open(location, max_restarts=0)
    assert caught.value.path == str(record) and len(str(caught.value)) < 400


def test_a_fleet_joins_a_running_cluster_by_its_address(tmp_path: Path) -> None:
    address = ray.get_runtime_context().gcs_address
    program = (
        "import numpy as np\n"
        "from kelvane_ray import Fleet\n"
        f"fleet = Fleet.create({str(tmp_path / 'fleet')!r}, ['triangles'], shards=2, address={address!r})\n"
        "fleet.ingest({'key': np.array([7, 7, 7]), 'u': np.array([0, 1, 2]), 'v': np.array([1, 2, 0]),"
        " 'op': np.array(['add'] * 3)})\n"
        "print(fleet.result(7, 'triangles'))\n"
        "fleet.close()\n")
    done = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1"
    assert ray.is_initialized() and ray.cluster_resources()["CPU"] == CLUSTER_CPUS  # the cluster lives on
    deadline = time.monotonic() + 30
    while ray.available_resources().get("CPU") != CLUSTER_CPUS and time.monotonic() < deadline:
        time.sleep(0.1)  # the other driver's shards are stopped (as are those of fleets closed before)
    assert ray.available_resources().get("CPU") == CLUSTER_CPUS


def test_shards_killed_in_the_middle_of_a_stream(tmp_path: Path) -> None:
    calls = fleet_streams.stream(30, keys=50, hot=4, calls=14)
    analyses = analyses_of(False)
    replaying = fleet_streams.Replay(analyses, directed=False, weighted=False)
    rng = np.random.default_rng(1)
    with Fleet.create(tmp_path / "fleet", analyses, shards=4, snapshot_rows=200, max_restarts=20) as fleet:
        started = shard_pids(fleet)
        killed = 0
        for number, call in enumerate(calls, start=1):
            if number % 3 == 0:
                # Between calls.
                kill(shard_pids(fleet)[int(rng.integers(4))])
                killed += 1
            if number % 3 == 1 and number > 1:
                # While the call is on its way or being applied (before, during or after its logging).
                victim = shard_pids(fleet)[int(rng.integers(4))]
                threading.Timer(float(rng.uniform(0.0, 0.02)), kill, (victim,)).start()
                killed += 1
            fleet.ingest(call)
            replaying.feed(call)
        # A stream keeps several calls on their way, shards running ahead of each other; kills land in it.
        more = fleet_streams.stream(31, keys=50, hot=4, calls=12)
        before_stream = set(shard_pids(fleet))
        seeds = [int(s) for s in rng.integers(1 << 30, size=6)]

        def killing_as_pulled():
            # The stream pulls calls ahead of those being applied, so a kill as a call is pulled lands
            # while earlier ones are on their way; the timed ones land wherever they fall.
            for index, call in enumerate(more):
                if index in (2, 6, 10):
                    kill_a_shard_process(seeds[index // 4])
                yield call
        for delay, seed in zip((0.01, 0.15, 0.4), seeds[3:]):
            threading.Timer(delay, kill_a_shard_process, (seed,)).start()
        done = fleet.ingest_stream(killing_as_pulled())
        assert set(shard_pids(fleet)) != before_stream  # the kills landed
        assert [d.sequence for d in done] == list(range(len(calls) + 1, len(calls) + len(more) + 1))
        for call in more:
            replaying.feed(call)
        # Restarted shards load their keys from the snapshots' checkpoints: exact, PageRank included.
        assert_matches(fleet, replaying.keys)
        status = fleet.status()
        assert len(set(status.column("pid").to_pylist()) - set(started)) >= min(4, killed // 2)
        assert max(status.column("last_sequence").to_pylist()) == len(calls) + len(more)
        assert sum(s > 0 for s in status.column("snapshot_sequence").to_pylist()) >= 2  # restored from snapshots


def replaying_process(deadline: float) -> psutil.Process | None:
    """The shard process running its constructor, which is where it replays (Ray titles it so)."""
    while time.monotonic() < deadline:
        for process in psutil.process_iter(["cmdline"]):
            if (process.info["cmdline"] or [""])[0].endswith("Shard.__init__"):
                return process
    return None


def still_replaying(process: psutil.Process) -> bool:
    try:
        return (process.cmdline() or [""])[0].endswith("Shard.__init__")
    except psutil.Error:
        return False


def has_open_record(pid: int, log_folder: str) -> bool:
    try:
        return any(os.readlink(f"/proc/{pid}/fd/{fd}").startswith(log_folder) for fd in os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return False


def test_a_shard_killed_again_while_it_replays(tmp_path: Path) -> None:
    calls = fleet_streams.stream(40, keys=6, hot=2, calls=200)
    analyses = {"components": {}, "kcore": {}}
    replayed = fleet_streams.replay(calls, analyses, directed=False, weighted=False)
    with Fleet.create(tmp_path / "fleet", analyses, shards=1, snapshot_rows=None, max_restarts=10) as fleet:
        for call in calls:
            fleet.ingest(call)
        killed = [shard_pids(fleet)[0]]
        log_folder = str(tmp_path / "fleet" / "shard-0000" / "log")
        kill(killed[0])
        deadline = time.monotonic() + 120
        caught = False
        # A replay can end between two looks at it; one that does is killed once it serves, so that
        # its successor replays the whole log again, a few times at most.
        for _ in range(5):
            process = replaying_process(deadline)
            assert process is not None, "the shard was not restarted"
            while not caught and still_replaying(process) and time.monotonic() < deadline:
                if has_open_record(process.pid, log_folder):
                    kill(process.pid)  # in the middle of its replay, with a changelog record open
                    caught = True
            if not caught and process.is_running():
                kill(process.pid)
            killed.append(process.pid)
            if caught:
                break
        assert caught, "no restarted shard was seen reading its changelog"
        assert_matches(fleet, replayed)
        assert shard_pids(fleet)[0] not in killed


def test_whole_cluster_killed_with_a_torn_record_then_reopened(tmp_path: Path) -> None:
    calls = fleet_streams.stream(50, keys=40, calls=8, weighted=True, directed=True)
    analyses = analyses_of(True)
    location = tmp_path / "fleet"
    fleet = Fleet.create(location, analyses, shards=2, directed=True, weighted=True, snapshot_rows=300,
                         lease_timeout=1.0)
    for call in calls:
        fleet.ingest(call)
    with_last = {shard_of(k, 2) for k in calls[-1]["key"].tolist()}
    torn_shard = next(i for i in range(2) if (location / f"shard-{i:04d}" / "log" / f"{len(calls):020d}.arrow").exists())
    torn_keys = {k for k in fleet.keys() if shard_of(k, 2) == torn_shard}
    fleet._lease.abandon()  # the driver dies with its cluster: its lease stops beating
    for pid in shard_pids(fleet):
        kill(pid)
    ray.shutdown()
    # The crash came while one shard wrote the last call's record (so the call was never acknowledged):
    # a temporary file, cut short, in place of the record.
    record = location / f"shard-{torn_shard:04d}" / "log" / f"{len(calls):020d}.arrow"
    torn = record.with_name(record.name + ".tmp-1-ab")
    torn.write_bytes(record.read_bytes()[: record.stat().st_size * 2 // 3])
    record.unlink()
    start_cluster()
    before = fleet_streams.replay(calls[:-1], analyses, directed=True, weighted=True)
    after = fleet_streams.replay(calls, analyses, directed=True, weighted=True)
    with pytest.warns(RuntimeWarning, match=f"call {len(calls)} did not reach every shard.*set aside 1"):
        reopened = Fleet.open(location, lease_timeout=1.0)
    with reopened:
        assert reopened.unfinished_calls == [len(calls)]
        assert reopened.opened.set_aside == (str(location / f"shard-{torn_shard:04d}" / "torn" / torn.name),)
        assert_matches(reopened, before, only=torn_keys & set(before))
        assert_matches(reopened, after, only=set(after) - torn_keys)
        with pytest.raises(FleetError, match=f"repeat it with sequence={len(calls)} before anything else"):
            reopened.ingest(calls[0])
        # The application repeats the call it never saw finish: only the torn shard applies it.
        again = reopened.ingest(calls[-1], sequence=len(calls))
        assert (again.applied_shards, again.skipped_shards) == (1, len(with_last) - 1)
        assert_matches(reopened, after)
