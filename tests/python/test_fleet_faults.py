"""Faults injected from outside a fleet, each checked against the one-process replay of exactly the calls that
were acknowledged: damaged and missing files of every kind are refused naming the file; a missing shard
folder is refused; a second writer is refused in the same cluster and from another; the whole cluster
killed during ingest_stream at random moments loses no acknowledged call and lets no shard run ahead
unnoticed; a full disk (a small tmpfs in a private mount namespace) fails calls with errors that say how
far they got, never fails a logged call for a snapshot, and loses nothing once space is back.

Runs where loopback is the only network device (scripts/dev runs pytest in such a namespace).
KELVANE_FLEET_CRASH_SEEDS sets how many seeds the crash test runs (default 3).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import warnings
import zlib
from pathlib import Path
from typing import Any

import numpy as np
import pytest

ray = pytest.importorskip("ray")
pa = pytest.importorskip("pyarrow")
psutil = pytest.importorskip("psutil")

import fleet_streams  # noqa: E402
from kelvane_ray import ChangelogError, Fleet, FleetError, QueryTimeout, UpdateError, WriterError  # noqa: E402
from kelvane_ray.arrow_files import write_checked_json  # noqa: E402
from kelvane_ray.key_hash import shard_of  # noqa: E402

if os.environ.get("KELVANE_SANITIZED"):
    pytest.skip("Ray's own binaries do not run under the preloaded sanitizers", allow_module_level=True)
if {name for _, name in socket.if_nameindex()} - {"lo"}:
    pytest.skip("starts Ray clusters, so it runs only where loopback is the only network device",
                allow_module_level=True)

HERE = Path(__file__).resolve().parent
ANALYSES = {"triangles": {}, "components": {}, "kcore": {}}
SESSIONS: list[str] = []


@pytest.fixture(scope="module", autouse=True)
def cluster() -> Any:
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    SESSIONS.append(tempfile.mkdtemp(prefix="kr-"))
    ray.init(num_cpus=6, include_dashboard=False, _node_ip_address="127.0.0.1", namespace="kelvane_ray",
             _temp_dir=SESSIONS[-1], log_to_driver=False)
    yield
    ray.shutdown()
    for folder in SESSIONS:
        shutil.rmtree(folder, ignore_errors=True)


def assert_matches(fleet: Fleet, calls: list[dict[str, np.ndarray]]) -> None:
    """The fleet holds exactly the keys of the replay of `calls`, each with the replay's results."""
    replayed = fleet_streams.replay(calls, ANALYSES, directed=False, weighted=False)
    assert fleet.keys() == sorted(replayed)
    for analysis in ANALYSES:
        results = fleet.results(analysis)
        for key, expected in replayed.items():
            assert results[key] == expected.result(analysis), (analysis, key)


def arrow_content(data: bytes) -> Any:
    try:
        reader = pa.ipc.open_file(pa.py_buffer(data))
        return reader.read_all(), reader.schema.metadata
    except (pa.ArrowException, OSError):
        return None


def flip(path: Path, where: float = 0.5) -> None:
    """Flips one bit from `where` on; in an Arrow file, the first from there that changes what it holds
    (padding and unused header bytes change nothing that is read)."""
    whole = path.read_bytes()
    before = arrow_content(whole) if path.suffix == ".arrow" else None
    for position in range(int(len(whole) * where), len(whole)):
        data = bytearray(whole)
        data[position] ^= 0x10
        after = arrow_content(bytes(data)) if before is not None else None
        if before is None or after is None or not (after[0].equals(before[0]) and after[1] == before[1]):
            path.write_bytes(bytes(data))
            return
    raise AssertionError(f"no byte of {path} past {where} matters")


def subprocess_env() -> dict[str, str]:
    return {**os.environ, "PYTHONPATH": os.pathsep.join([str(HERE), *sys.path]), "RAY_USAGE_STATS_ENABLED": "0"}


# ------------------------------------------------------------------------------ damaged and missing files


@pytest.fixture(scope="module")
def closed_fleet(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[dict[str, np.ndarray]]]:
    """A closed fleet of 3 shards: a snapshot with two records after it on the shard the last two calls
    name, a snapshot with no record after it on the others."""
    location = tmp_path_factory.mktemp("faults") / "fleet"
    calls = fleet_streams.stream(60, keys=30, hot=2, calls=6)
    last = {"key": np.array([calls[0]["key"][0]] * 3), "u": np.array([0, 1, 2]), "v": np.array([1, 2, 0]),
            "op": np.array([1, 1, 1])}
    after = {**last, "u": np.array([2, 3]), "v": np.array([3, 0]), "op": np.array([1, 1]), "key": last["key"][:2]}
    with Fleet.create(location, ANALYSES, shards=3, snapshot_rows=10**9) as fleet:
        fleet.ingest_stream(calls)
        fleet.snapshot()
        fleet.ingest(last)
        fleet.ingest(after)
    return location, [*calls, last, after]


def damaged_copy(closed: tuple[Path, list[Any]], tmp_path: Path) -> tuple[Path, list[Any], int, int]:
    location, calls = closed
    copy = tmp_path / "fleet"
    shutil.copytree(location, copy)
    busy = shard_of(int(calls[-1]["key"][0]), 3)
    idle = next(i for i in range(3) if i != busy)
    return copy, calls, busy, idle


def log_of(location: Path, shard: int) -> list[Path]:
    return sorted((location / f"shard-{shard:04d}" / "log").glob("*.arrow"))


def snapshot_of(location: Path, shard: int) -> Path:
    return next((location / f"shard-{shard:04d}" / "snapshots").iterdir())


CASES = {
    # what is damaged -> (the file, how)
    "record in the middle, flipped": lambda loc, busy, idle: (log_of(loc, busy)[0], "flip"),
    "record in the middle, deleted": lambda loc, busy, idle: (log_of(loc, busy)[0], "delete"),
    "record at the tail, flipped": lambda loc, busy, idle: (log_of(loc, busy)[-1], "flip"),
    "record at the tail, deleted": lambda loc, busy, idle: (log_of(loc, busy)[-1], "delete"),
    "snapshot with records after it, checkpoints flipped":
        lambda loc, busy, idle: (snapshot_of(loc, busy) / "checkpoints.arrow", "flip"),
    "snapshot with no record after it, checkpoints flipped":
        lambda loc, busy, idle: (snapshot_of(loc, idle) / "checkpoints.arrow", "flip"),
    "snapshot with no record after it, keys deleted":
        lambda loc, busy, idle: (snapshot_of(loc, idle) / "keys.arrow", "delete"),
    "snapshot calls flipped": lambda loc, busy, idle: (snapshot_of(loc, idle) / "calls.arrow", "flip"),
    "journal entry flipped": lambda loc, busy, idle: (sorted((loc / "journal").glob("0*.log"))[-1], "flip"),
    "journal closing entry flipped": lambda loc, busy, idle: (loc / "journal" / "closed.json", "flip"),
    "fleet.json flipped": lambda loc, busy, idle: (loc / "fleet.json", "flip"),
    "shard folder missing": lambda loc, busy, idle: (loc / f"shard-{idle:04d}", "delete"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_damaged_or_missing_files_are_refused_naming_them(closed_fleet: Any, tmp_path: Path, case: str) -> None:
    location, calls, busy, idle = damaged_copy(closed_fleet, tmp_path)
    path, how = CASES[case](location, busy, idle)
    kept = tmp_path / "kept"
    shutil.copytree(path, kept) if path.is_dir() else shutil.copy2(path, kept)
    if how == "flip":
        flip(path)
    elif path.is_dir():
        shutil.rmtree(path)
    else:
        path.unlink()
    with pytest.raises(ChangelogError) as caught:
        Fleet.open(location, max_restarts=0)
    assert str(path) in str(caught.value) and caught.value.path == str(path), caught.value
    assert len(str(caught.value)) < 400
    # Nothing was moved or emptied: with the file back, the fleet opens with every acknowledged call.
    if path.exists():
        shutil.rmtree(path) if path.is_dir() else path.unlink()
    shutil.copytree(kept, path) if kept.is_dir() else shutil.copy2(kept, path)
    with Fleet.open(location) as fleet:
        assert fleet.unfinished_calls == [] and fleet.next_sequence == len(calls) + 1
        assert list(fleet.settings.analyses) == list(ANALYSES)  # in their order, as created
        assert_matches(fleet, calls)


def test_a_damaged_lease_is_refused_and_a_temporary_file_is_set_aside(closed_fleet: Any, tmp_path: Path) -> None:
    location, calls, busy, _ = damaged_copy(closed_fleet, tmp_path)
    write_checked_json(pa.fs.LocalFileSystem(), str(location / "lease.json"),
                       {"owner": "x", "beats": 1, "heartbeat": time.time(), "interval": 1.0})
    flip(location / "lease.json", 0.3)
    with pytest.raises(ChangelogError, match="lease file .*lease.json is damaged"):
        Fleet.open(location)
    (location / "lease.json").unlink()
    # A crash in the middle of writing a record leaves a temporary file: set aside and reported.
    torn = log_of(location, busy)[-1].with_name(f"{len(calls) + 1:020d}.arrow.tmp-9-ab")
    torn.write_bytes(b"half a record")
    # And the journal entry of that call, cut short as it was appended.
    segment = sorted((location / "journal").glob("0*.log"))[-1]
    with segment.open("ab") as journal:
        journal.write(b'{"acknowledged":8,"sequence":9,"sha')
    with pytest.warns(RuntimeWarning, match="set aside 2 temporary files"):
        fleet = Fleet.open(location)
    with fleet:
        moved = str(location / f"shard-{busy:04d}" / "torn" / torn.name)
        assert fleet.opened.set_aside[1] == moved
        assert fleet.opened.set_aside[0].startswith(f"{segment} (a final entry cut short at byte")
        assert fleet.status().column("set_aside").to_pylist()[busy] == [moved]
        assert_matches(fleet, calls)


# ------------------------------------------------------------------------------ one writer per location


def test_a_second_writer_is_refused_in_this_cluster_and_from_another(tmp_path: Path) -> None:
    location = tmp_path / "fleet"
    calls = fleet_streams.stream(61, keys=10, calls=3)
    program = textwrap.dedent(f"""
        import sys, ray
        from kelvane_ray import Fleet, WriterError
        if sys.argv[1] == "same":
            ray.init(address={ray.get_runtime_context().gcs_address!r}, log_to_driver=False)  # anonymous namespace
        else:
            ray.init(num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False)
        try:
            Fleet.open({str(location)!r}, lease_timeout=2.0)
        except WriterError as error:
            print("refused:", error)
        else:
            print("opened")
        """)
    with Fleet.create(location, ANALYSES, shards=2, lease_timeout=2.0) as fleet:
        fleet.ingest(calls[0])
        with pytest.raises(WriterError, match="has a writer: process"):
            Fleet.open(location)
        for where in ("same", "other"):
            done = subprocess.run([sys.executable, "-c", program, where], capture_output=True, text=True,
                                  timeout=120, env=subprocess_env())
            assert done.stdout.startswith("refused: the fleet at"), (where, done.stdout, done.stderr[-2000:])
        fleet.ingest(calls[1])
        # A read-only view from another driver reads while the writer runs; it cannot write.
        view = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
            import ray
            from kelvane_ray import Fleet, WriterError
            ray.init(address={ray.get_runtime_context().gcs_address!r}, log_to_driver=False)
            view = Fleet.attach({str(location)!r}, query_timeout=30)
            print(view.results_table("triangles").num_rows, view.next_sequence)
            try:
                view.ingest({{"key": [1], "u": [0], "v": [1], "op": ["add"]}})
            except WriterError as error:
                print("read-only")
            view.close()
            """)], capture_output=True, text=True, timeout=120, env=subprocess_env())
        keys = len(fleet_streams.replay(calls[:2], ANALYSES, directed=False, weighted=False))
        assert view.stdout.split() == [str(keys), "3", "read-only"], view.stderr[-2000:]
        fleet.ingest(calls[2])
        assert_matches(fleet, calls)


def test_a_dead_writers_lease_is_taken_over_and_its_late_calls_refused(tmp_path: Path) -> None:
    location = tmp_path / "fleet"
    calls = fleet_streams.stream(62, keys=10, calls=3)
    dead = Fleet.create(location, ANALYSES, shards=2, lease_timeout=1.0)
    dead.ingest(calls[0])
    dead._lease.abandon()  # its process hangs: no more heartbeats, its shards still up
    for handle in dead._handles:
        ray.kill(handle, no_restart=True)
    beats = json.loads((location / "lease.json").read_text().rpartition("crc32")[0])["beats"]
    with Fleet.open(location, lease_timeout=1.0) as fleet:
        taken = fleet.opened.taken_over
        assert taken is not None and taken["pid"] == os.getpid() and taken["beats"] == beats
        fleet.ingest(calls[1])
        # The old writer's own shards would check the lease before logging: they refuse its calls.
        from kelvane_ray.settings import FleetSettings
        from kelvane_ray.shard import Shard
        stale = Shard(FleetSettings.build(2, ANALYSES, directed=False, weighted=False, keys="int",
                                          max_vertices=2**20, snapshot_rows=None).to_json(), 0,
                      pa.fs.LocalFileSystem(), str(location))
        batch = pa.record_batch([pa.array([5], pa.int64()), pa.array([0], pa.uint32()), pa.array([1], pa.uint32()),
                                 pa.array([1], pa.uint8())], names=["key", "u", "v", "op"])
        answer = stale.apply(fleet.next_sequence, batch, None, (0,), dead._lease.owner)
        assert answer["status"] == "refused" and answer["kind"] == "writer"
        fleet.ingest(calls[2])
        assert_matches(fleet, calls)
    dead._closed = True


# ------------------------------------------------------------------------------ the whole cluster killed

CRASH_DRIVER = """
import sys, threading, ray, numpy as np
import fleet_streams
from kelvane_ray import Fleet
location, seed = sys.argv[1], int(sys.argv[2])
ray.init(num_cpus=4, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False,
         _temp_dir=sys.argv[3])
calls = fleet_streams.crash_stream(seed)
with Fleet.create(location, {"triangles": {}, "components": {}, "kcore": {}}, shards=4, snapshot_rows=3000,
                  lease_timeout=1.0) as fleet:
    print("ready", flush=True)
    for chunk, start in enumerate(range(0, len(calls), 6)):
        if chunk == int(sys.argv[4]):
            # The test kills every process of the cluster as soon as it reads this: during this stream.
            threading.Timer(float(sys.argv[5]), lambda: print("now", flush=True)).start()
        done = fleet.ingest_stream(calls[start:start + 6])
        print("acknowledged", done[-1].sequence, flush=True)
"""


def crash_seeds() -> list[int]:
    return list(range(int(os.environ.get("KELVANE_FLEET_CRASH_SEEDS", "3"))))


def kill_tree(process: subprocess.Popen[str]) -> None:
    """SIGKILL to the driver and every process it started (the cluster's GCS, raylet and workers) at once."""
    root = psutil.Process(process.pid)
    everyone = [root, *root.children(recursive=True)]
    for member in everyone:
        try:
            member.send_signal(signal.SIGKILL)
        except psutil.Error:
            pass
    psutil.wait_procs(everyone, timeout=30)


@pytest.mark.parametrize("seed", crash_seeds())
def test_whole_cluster_killed_during_ingest_stream(tmp_path: Path, seed: int) -> None:
    location = tmp_path / "fleet"
    calls = fleet_streams.crash_stream(seed)
    session = tempfile.mkdtemp(prefix="kr-")
    SESSIONS.append(session)
    # Somewhere in the stream: in a random chunk of six calls, at a random moment after it started.
    rng = np.random.default_rng(seed)
    chunks, delay = int(rng.integers(0, len(calls) // 6)), float(rng.uniform(0.0, 0.25))
    driver = subprocess.Popen([sys.executable, "-c", CRASH_DRIVER, str(location), str(seed), session, str(chunks),
                               str(delay)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              env=subprocess_env(), start_new_session=True)
    assert driver.stdout is not None
    assert driver.stdout.readline().strip() == "ready"
    # The timer's thread prints "now" beside the main thread's lines, so the two may share a line.
    acknowledged = 0
    for line in driver.stdout:
        acknowledged = max([acknowledged, *map(int, re.findall(r"acknowledged (\d+)", line))])
        if line.startswith("now"):
            break
    kill_tree(driver)
    for line in driver.stdout.read().splitlines():  # acknowledged before the kill landed
        acknowledged = max([acknowledged, *map(int, re.findall(r"acknowledged (\d+)", line))])
    # Reopened in another cluster once the dead driver's lease stood still.
    with warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always", RuntimeWarning)
        fleet = Fleet.open(location, lease_timeout=1.0)
    with fleet:
        unfinished = fleet.unfinished_calls
        said = " ".join(str(w.message) for w in warned)
        assert ("did not reach every shard" in said) == bool(unfinished), said
        assert all(n > acknowledged for n in unfinished), (unfinished, acknowledged)
        assert fleet.next_sequence > acknowledged
        if unfinished:
            with pytest.raises(FleetError, match=f"repeat .*sequence={unfinished[0]}|repeat them"):
                fleet.ingest(calls[-1])
            with pytest.raises(UpdateError, match="other rows"):
                fleet.ingest(calls[unfinished[0] - 2], sequence=unfinished[0])
        for number in unfinished:
            fleet.ingest(calls[number - 1], sequence=number)
        made = fleet.next_sequence - 1
        status = fleet.status()
        print(f"seed {seed}: killed {delay:.2f} s after chunk {chunks}, acknowledged up to call {acknowledged}, shards at "
              f"{status.column('last_sequence').to_pylist()}, unfinished {unfinished}, logged up to {made}")
        # Every shard holds every call up to `made`: the replay of exactly those calls.
        assert_matches(fleet, calls[:made])
        fleet.ingest_stream(calls[made:])
        assert_matches(fleet, calls)


# ------------------------------------------------------------------------------ a full disk

FULL_DISK_DRIVER = """
import sys, os, ray, numpy as np, json
import fleet_streams
from kelvane_ray import Fleet, FleetError, StorageError
mount, session = sys.argv[1], sys.argv[2]
ray.init(num_cpus=3, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False, _temp_dir=session)
analyses = {"triangles": {}, "components": {}, "kcore": {}}
calls = fleet_streams.stream(63, keys=30, hot=2, calls=40)
seen = {"errors": [], "snapshot_warnings": 0, "calls": list(range(len(calls)))}
with Fleet.create(mount + "/fleet", analyses, shards=2, snapshot_rows=400, lease_timeout=600) as fleet:
    filler = os.open(mount + "/filler", os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(filler, b"x" * 4096)
    except OSError:
        pass
    os.close(filler)
    os.truncate(mount + "/filler", os.path.getsize(mount + "/filler") - 24 * 1024)
    number = 0
    seen["reported_in_status"] = False
    while number < len(calls) - 1:
        try:
            done = fleet.ingest(calls[number], sequence=fleet.unfinished_calls[0] if fleet.unfinished_calls else None)
            seen["snapshot_warnings"] += len(done.warnings)
            if done.warnings and not seen["reported_in_status"]:
                seen["reported_in_status"] = any(fleet.status().column("snapshot_error").to_pylist())
            number += 1
        except StorageError as error:
            seen["errors"].append([error.logged, error.sequence, list(error.logged_shards),
                                   list(error.missing_shards), str(error)[:300]])
            if len(seen["errors"]) > 50:
                break
            os.truncate(mount + "/filler", max(0, os.path.getsize(mount + "/filler") - 16 * 1024))
    os.remove(mount + "/filler")  # space again: the next call and snapshot go through
    fleet.ingest(calls[-1], sequence=fleet.unfinished_calls[0] if fleet.unfinished_calls else None)
    fleet.snapshot()
    seen["status"] = fleet.status().drop_columns(["set_aside"]).to_pylist()
    replayed = fleet_streams.replay(calls, analyses, directed=False, weighted=False)
    seen["differing"] = sorted({str(k) for a in analyses for k in replayed
                                if fleet.results(a).get(k) != replayed[k].result(a)} | {str(k) for k in fleet.keys()
                                                                                      if k not in replayed})
    seen["matches"] = not seen["differing"]
print(json.dumps(seen))
"""


def test_a_full_disk(tmp_path: Path) -> None:
    if shutil.which("unshare") is None or os.geteuid() != 0:
        pytest.skip("needs unshare and root to mount a tmpfs in a private mount namespace")
    mount = tmp_path / "small"
    mount.mkdir()
    session = tempfile.mkdtemp(prefix="kr-")
    SESSIONS.append(session)
    script = tmp_path / "driver.py"
    script.write_text(FULL_DISK_DRIVER)
    command = (f"mount -t tmpfs -o size=4m tmpfs {mount} || exit 77; "
               f"exec {sys.executable} {script} {mount} {session}")
    # Private propagation where / is a mount point; inside a chroot (scripts/dev's root, itself entered in a
    # private mount namespace) the new namespace keeps the private propagation it inherits.
    for propagation in ("private", "unchanged"):
        done = subprocess.run(["unshare", "-m", "--propagation", propagation, "sh", "-c", command],
                              capture_output=True, text=True, timeout=300, env=subprocess_env())
        if "propagation" not in done.stderr:
            break
    if done.returncode == 77 or done.stderr.startswith("unshare:"):
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()[-300:]}")
    assert done.returncode == 0, done.stderr[-3000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    print(f"full disk: {len(seen['errors'])} calls failed ({sorted({e[0] for e in seen['errors']})} logged), "
          f"{seen['snapshot_warnings']} snapshot failures reported")
    assert seen["errors"], "the disk never filled"
    for logged, sequence, logged_shards, missing_shards, message in seen["errors"]:
        assert logged in ("none", "some"), message
        assert logged == "none" or (logged_shards and missing_shards), message
        assert "No space left on device" in message and f"call {sequence} was " in message, message
        assert "RayTaskError" not in message and "Traceback" not in message
    assert seen["matches"], (seen["differing"], seen["errors"], seen["status"])  # every call, none lost or doubled
    assert seen["snapshot_warnings"] and seen["reported_in_status"]  # failed snapshots reported, calls kept
    assert all(s["snapshot_sequence"] == len(seen["calls"]) and not s["snapshot_error"] for s in seen["status"])


# ------------------------------------------------------------------------------ deleting keys, bulk results


def test_deleting_keys_bulk_results_and_query_timeouts(tmp_path: Path) -> None:
    location = tmp_path / "fleet"
    calls = fleet_streams.stream(64, keys=20, calls=4)
    replayed = fleet_streams.replay(calls, ANALYSES, directed=False, weighted=False)
    gone = sorted(replayed)[:2]
    with Fleet.create(location, ANALYSES, shards=3) as fleet:
        fleet.ingest_stream(calls)
        done = fleet.delete_keys([*gone, 123456789])  # a key the fleet does not hold is passed over
        assert done.sequence == len(calls) + 1
        fleet.query_timeout = 1e-6
        with pytest.raises(QueryTimeout, match="did not answer within"):
            fleet.status()
        fleet.query_timeout = None
    kept = {k: r for k, r in replayed.items() if k not in gone}
    with Fleet.open(location) as fleet:
        assert fleet.keys() == sorted(kept)
        triangles = fleet.results_table("triangles")
        assert triangles.column("key").to_pylist() == sorted(kept)
        assert triangles.column("triangles").to_pylist() == [kept[k].result("triangles") for k in sorted(kept)]
        for analysis in ("components", "kcore"):
            lists = fleet.results_table(analysis)
            assert lists.column(analysis).to_pylist() == [kept[k].result(analysis) for k in sorted(kept)]
            rows = fleet.results_table(analysis, sorted(kept)[:3], per_vertex=True)
            expected = [(k, x, value) for k in sorted(kept)[:3] for x, value in enumerate(kept[k].result(analysis))]
            assert list(zip(*(rows.column(c).to_pylist() for c in ("key", "vertex", analysis)))) == expected
        with pytest.raises(KeyError, match=f"no key {gone[0]}"):
            fleet.results_table("kcore", [gone[0]])


def test_a_shard_left_behind_by_a_crash_gets_its_calls_before_any_other(tmp_path: Path) -> None:
    """The state a crash in the middle of a stream leaves when one shard lags: shards 0-2 logged calls 4-6,
    shard 3 only up to 3, the journal holds 4-6 (written ahead, so vouching only for calls up to 3)."""
    location = tmp_path / "fleet"
    calls = fleet_streams.stream(65, keys=60, hot=8, calls=7)
    with Fleet.create(location, ANALYSES, shards=4) as fleet:
        for call in calls[:6]:
            done = fleet.ingest(call)
            assert done.applied_shards == 4  # every call has rows for every shard
    (location / "journal" / "closed.json").unlink()
    segment = next((location / "journal").glob("0*.log"))
    lines = []
    for line in segment.read_bytes().splitlines():
        body = json.loads(line.rpartition(b" ")[0])
        body["acknowledged"] = min(body["acknowledged"], 3)
        text = json.dumps(body, sort_keys=True, separators=(",", ":")).encode()
        lines.append(text + b" %08x\n" % zlib.crc32(text))
    segment.write_bytes(b"".join(lines))
    for sequence in (4, 5, 6):
        (location / "shard-0003" / "log" / f"{sequence:020d}.arrow").unlink()
    with pytest.warns(RuntimeWarning, match="calls 4, 5, 6 did not reach every shard"):
        fleet = Fleet.open(location)
    with fleet:
        assert fleet.unfinished_calls == [4, 5, 6] and fleet.next_sequence == 7
        assert fleet.status().column("last_sequence").to_pylist() == [6, 6, 6, 3]
        with pytest.raises(FleetError, match="repeat them in this order") as refused:
            fleet.ingest(calls[6])
        assert refused.value.logged == "none"
        with pytest.raises(FleetError, match="repeat them in this order"):
            fleet.ingest(calls[4], sequence=5)  # out of order
        for sequence in (4, 5, 6):
            again = fleet.ingest(calls[sequence - 1], sequence=sequence)
            assert (again.applied_shards, again.skipped_shards) == (1, 3)
        assert fleet.ingest(calls[6]).sequence == 7
        assert_matches(fleet, calls)
