"""The fleet on Ray: throughput against shards, changelog overhead, recovery time. Runs by hand:

    taskset -c 0-7 scripts/dev run python benchmarks/bench_fleet.py --shards 1,2,4,8 --json build/fleet.json

Throughput: a seeded stream over --keys keys (default 100,000) whose sizes run from 10 to 10,000 edges
(Pareto, most keys small) plus --hot keys of --hot-edges edges each, cut into --calls calls in which
every key gets its share in order (a tenth of the second half removes earlier edges). The stream goes
through a fleet of each shard count, and through one process that keeps the same analyses per key with
kelvane alone (no Ray, no changelog): updates per second of the whole stream, ingest calls included.
Changelog overhead: one shard in this process, calls of --overhead-keys keys x 1,000 updates each;
the time to make each call durable against the time to apply it.
Small calls: a fleet of --latency-shards shards takes --latency-calls calls of 40 rows each (a few keys,
one ingest each); the latency of one call, p50 and p99.
Memory: the same stream through one process (the one-process run above) at --memory-keys keys, the
resident memory its keys' graphs and analyses add, per key, and its updates per second.
Checkpoints: one shard of --checkpoint-keys keys (the stream's sizes, --checkpoint-hot of them of --hot-edges
updates) keeping --checkpoint-analyses,
opened from a snapshot of checkpoints and from one of edges (rebuilt and recomputed), alternated, each open in
a fresh process (as a restarted shard); --checkpoint-baseline has another build (an earlier checkout's
build/release/python) open the edges snapshot too. Reported: the open, and the open then every key's results.
Recovery: a shard whose 200 keys keep about 180,000 edges under a stream of half removals, rebuilt
from changelogs of growing length with snapshots off and on; and one Ray restart of a killed shard
actor at the longest.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402

ANALYSES_DEFAULT = "triangles,components,kcore"


# ------------------------------------------------------------------------------ the stream

def key_sizes(keys: int, hot: int, hot_edges: int, seed: int) -> np.ndarray:
    """Updates per key: Pareto (alpha 1) between 10 and 10,000, then the hot keys."""
    rng = np.random.default_rng(seed)
    low, high = 10.0, 10_000.0
    # Inverse CDF of a Pareto with alpha 1 cut to [low, high].
    u = rng.random(keys)
    sizes = (low * high / (high - u * (high - low))).astype(np.int64)
    sizes[rng.choice(keys, size=hot, replace=False)] = hot_edges  # hot keys drawn at random, not placed
    return sizes


def make_stream(keys: int, hot: int, hot_edges: int, calls: int, seed: int = 1) -> list[dict[str, np.ndarray]]:
    """The calls of the stream, each a dict of NumPy columns, every key's rows in order."""
    rng = np.random.default_rng(seed)
    sizes = key_sizes(keys, hot, hot_edges, seed)
    total = int(sizes.sum())
    key_of_row = np.repeat(np.arange(keys, dtype=np.int64), sizes)
    starts = np.repeat(np.cumsum(sizes) - sizes, sizes)
    position = np.arange(total, dtype=np.int64) - starts
    vertices = np.maximum(4, sizes // 3)[key_of_row]
    u = (rng.random(total) * vertices).astype(np.int64)
    v = (rng.random(total) * vertices).astype(np.int64)
    op = np.ones(total, dtype=np.uint8)
    # A tenth of each key's second half removes the edge its first half added half a key earlier.
    half = sizes[key_of_row] // 2
    removing = (position >= half) & (rng.random(total) < 0.1)
    earlier = np.flatnonzero(removing) - half[removing]
    u[removing], v[removing], op[removing] = u[earlier], v[earlier], 0
    call = position * calls // sizes[key_of_row]
    # Within a call the keys interleave, each keeping its order.
    order = np.lexsort(((position + rng.random(keys)[key_of_row]) / sizes[key_of_row], call))
    keys_out = key_of_row * 7919 + 13  # keys that are not 0 .. n-1
    bounds = np.searchsorted(call[order], np.arange(calls + 1))
    return [{"key": keys_out[rows], "u": u[rows], "v": v[rows], "op": op[rows]}
            for rows in (order[bounds[c]:bounds[c + 1]] for c in range(calls))]


# ------------------------------------------------------------------------------ one process

def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def one_process(stream: list[dict[str, np.ndarray]], analyses: list[str], keep: list[Any] | None = None) -> float:
    """Seconds to apply the stream with kelvane in this process: per call, one batch per key. The keys'
    graphs go into `keep` when given (to measure what they hold)."""
    from kelvane_ray.key_graphs import KeyGraphs
    from kelvane_ray.settings import FleetSettings
    settings = FleetSettings.build(1, analyses, directed=False, weighted=False, keys="int", max_vertices=2**20,
                                   snapshot_rows=None)
    graphs: dict[int, KeyGraphs] = {}
    start = time.perf_counter()
    for call in stream:
        order = np.argsort(call["key"], kind="stable")
        keys = call["key"][order]
        u, v = call["u"][order].astype(np.uint32), call["v"][order].astype(np.uint32)
        op = call["op"][order].astype(np.uint8)
        bounds = np.flatnonzero(np.diff(keys)) + 1
        for lo, hi in zip(np.concatenate([[0], bounds]).tolist(), np.concatenate([bounds, [len(keys)]]).tolist()):
            key = int(keys[lo])
            if key not in graphs:
                graphs[key] = KeyGraphs(settings)
            graphs[key].apply(u[lo:hi], v[lo:hi], op[lo:hi], None)
    seconds = time.perf_counter() - start
    if keep is not None:
        keep.append(graphs)
    return seconds


# ------------------------------------------------------------------------------ fleets

SESSIONS = tempfile.mkdtemp(prefix="kr-")  # the clusters' session folders, removed at the end


def start_ray(cpus: int) -> None:
    import ray
    os.environ["RAY_USAGE_STATS_ENABLED"] = "0"
    ray.init(num_cpus=cpus, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False,
             _temp_dir=SESSIONS)


def fleet_run(stream: list[dict[str, np.ndarray]], analyses: list[str], shards: int, folder: str) -> dict[str, Any]:
    import ray
    from kelvane_ray import Fleet
    start_ray(shards)
    try:
        with Fleet.create(folder, analyses, shards=shards, snapshot_rows=None) as fleet:
            start = time.perf_counter()
            fleet.ingest_stream(stream, progress=False)
            seconds = time.perf_counter() - start
            status = fleet.status().to_pylist()
    finally:
        ray.shutdown()
    return {"seconds": seconds, "keys": [s["keys"] for s in status], "rows": [s["changelog_rows"] for s in status],
            "busy": [s["busy_seconds"] for s in status]}


# ------------------------------------------------------------------------------ small calls

def small_calls(folder: str, analyses: list[str], shards: int, calls: int) -> list[float]:
    """Seconds of each of `calls` ingest calls of 40 rows (4 keys x 10), after a few to warm up."""
    import ray
    from kelvane_ray import Fleet
    rng = np.random.default_rng(5)
    start_ray(shards)
    try:
        with Fleet.create(folder, analyses, shards=shards, snapshot_rows=None) as fleet:
            seconds = []
            for index in range(calls + 20):
                data = {"key": np.repeat(rng.integers(0, 1000, 4), 10), "u": rng.integers(0, 50, 40),
                        "v": rng.integers(0, 50, 40), "op": (rng.random(40) < 0.8).astype(np.uint8)}
                start = time.perf_counter()
                fleet.ingest(data, progress=False)
                if index >= 20:
                    seconds.append(time.perf_counter() - start)
    finally:
        ray.shutdown()
    return seconds


# ------------------------------------------------------------------------------ changelog overhead

def changelog_overhead(folder: str, keys: int, per_key: int, calls: int, analyses: list[str]) -> dict[str, float]:
    import pyarrow.fs as pafs
    from kelvane_ray.partition import group_by_key, partition
    from kelvane_ray.settings import FleetSettings
    from kelvane_ray.shard import Shard
    from kelvane_ray.updates import check_updates
    settings = FleetSettings.build(1, analyses, directed=False, weighted=False, keys="int", max_vertices=2**20,
                                   snapshot_rows=None)
    shard = Shard(settings.to_json(), 0, pafs.LocalFileSystem(), folder)
    rng = np.random.default_rng(3)
    log_seconds = apply_seconds = 0.0
    for sequence in range(1, calls + 1):
        key = np.repeat(np.arange(keys, dtype=np.int64), per_key)
        data = {"key": key, "u": rng.integers(0, 400, len(key)), "v": rng.integers(0, 400, len(key)),
                "op": (rng.random(len(key)) < 0.9).astype(np.uint8)}
        batch = group_by_key(partition(check_updates(data, settings), 1)[0])[0]
        start = time.perf_counter()
        shard.changelog.append(sequence, batch)
        middle = time.perf_counter()
        shard._apply_record(batch)
        log_seconds += middle - start
        apply_seconds += time.perf_counter() - middle
    return {"log": log_seconds, "apply": apply_seconds, "rows": keys * per_key * calls}


# ------------------------------------------------------------------------------ recovery

def fill_shard(folder: str, rows: int, snapshot_rows: int | None, analyses: list[str]) -> Any:
    import pyarrow.fs as pafs
    from kelvane_ray.partition import partition
    from kelvane_ray.settings import FleetSettings
    from kelvane_ray.shard import Shard
    from kelvane_ray.updates import check_updates
    settings = FleetSettings.build(1, analyses, directed=False, weighted=False, keys="int", max_vertices=2**20,
                                   snapshot_rows=snapshot_rows)
    shard = Shard(settings.to_json(), 0, pafs.LocalFileSystem(), folder)
    # 200 keys of 60 vertices, half the updates removals: the graphs stay small while the log grows.
    rng = np.random.default_rng(4)
    per_call = 100_000
    for sequence in range(1, rows // per_call + 1):
        key = rng.integers(0, 200, per_call)
        data = {"key": key, "u": rng.integers(0, 60, per_call), "v": rng.integers(0, 60, per_call),
                "op": (rng.random(per_call) < 0.5).astype(np.uint8)}
        shard.apply(sequence, partition(check_updates(data, settings), 1)[0])
    return settings, shard.status()


def recovery(folder: str, rows: int, snapshot_rows: int | None, analyses: list[str], repeats: int) -> dict[str, Any]:
    import pyarrow.fs as pafs
    from kelvane_ray.shard import Shard
    settings, status = fill_shard(folder, rows, snapshot_rows, analyses)
    timing = harness.measure(lambda: Shard(settings.to_json(), 0, pafs.LocalFileSystem(), folder),
                             repeats=repeats, warmup=1)
    return {"timing": timing, "status": status}


def checkpoint_recovery(folder: str, keys: int, analyses: list[str], repeats: int, hot: int = 0,
                        hot_edges: int = 0, baseline: str | None = None) -> dict[str, Any]:
    """A shard of `keys` keys (the throughput stream's sizes) opened from a snapshot of checkpoints and from
    one of edges (the older format, rebuilt and recomputed), with nothing to replay after either; with
    `baseline` (the Python folder of another build), that build opens the edges snapshot too."""
    import pyarrow.fs as pafs
    import kelvane_ray.shard as shard_module
    from kelvane_ray.partition import partition
    from kelvane_ray.settings import FleetSettings
    from kelvane_ray.shard import Shard
    from kelvane_ray.updates import check_updates
    settings = FleetSettings.build(1, analyses, directed=False, weighted=False, keys="int", max_vertices=2**20,
                                   snapshot_rows=None)
    shard = Shard(settings.to_json(), 0, pafs.LocalFileSystem(), f"{folder}/checkpoints", create=True)
    stream = make_stream(keys, hot, hot_edges, 4)
    for sequence, call in enumerate(stream, start=1):
        shard.apply(sequence, partition(check_updates(call, settings), 1)[0])
    # The older format first, from the same keys, then one more call of one row so that a snapshot of
    # checkpoints has a record to stand on.
    available = shard_module.checkpoints_available
    shard_module.checkpoints_available = lambda: False
    try:
        start = time.perf_counter()
        shard.snapshot()
        write_edges = time.perf_counter() - start
    finally:
        shard_module.checkpoints_available = available
    shutil.copytree(f"{folder}/checkpoints", f"{folder}/edges")
    one = {"key": np.array([-1]), "u": np.array([0]), "v": np.array([1]), "op": np.array([1], dtype=np.uint8)}
    shard.apply(len(stream) + 1, partition(check_updates(one, settings), 1)[0])
    start = time.perf_counter()
    shard.snapshot()
    write_checkpoints = time.perf_counter() - start
    edges = shard.status()["edges"]
    del shard

    def size(kind: str) -> int:
        return sum(p.stat().st_size for p in Path(f"{folder}/{kind}").rglob("*") if p.is_file())
    found: dict[str, Any] = {"edges": edges, "write": {"edges": write_edges, "checkpoints": write_checkpoints},
                             "bytes": {kind: size(kind) for kind in ("edges", "checkpoints")}, "open": {}, "read": {}}
    # Each open in a process of its own, as a restarted shard: its memory comes from the system, not from
    # a heap that an earlier open freed. Alternated, so that a busy spell of the shared machine falls on all.
    settings_json = settings.to_json()
    runs = [("edges", "edges", None), ("checkpoints", "checkpoints", None)]
    if baseline:
        runs.insert(0, ("baseline", "edges", baseline))
    for _ in range(repeats):
        for label, kind, python_path in runs:
            opened = open_in_child(settings_json, f"{folder}/{kind}", analyses, python_path)
            assert opened["keys"] >= keys, opened
            found["open"].setdefault(label, []).append(opened["open"])
            found["read"].setdefault(label, []).append(opened["read"])
            print(f"  {keys:,} keys: opened from {kind}{' by ' + python_path if python_path else ''} in "
                  f"{opened['open']:.2f} s, every key's results read {opened['read']:.2f} s after the start",
                  flush=True)
    return found


OPEN_CHILD = r"""
import json, sys, time
import pyarrow.fs as pafs
from kelvane_ray.shard import Shard
settings, folder, analyses = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
start = time.perf_counter()
shard = Shard(settings, 0, pafs.LocalFileSystem(), folder)
opened = time.perf_counter() - start
assert shard.failure is None, shard.failure
for name in analyses:
    shard.results_table(name, False, None)
read = time.perf_counter() - start
print(json.dumps({"open": opened, "read": read, "keys": len(shard.keys)}))
"""


def open_in_child(settings_json: str, folder: str, analyses: list[str], python_path: str | None) -> dict[str, Any]:
    """Opens a shard in a fresh Python process, in the environment of a shard actor (or with python_path
    first on its path, for the kelvane and kelvane_ray of another build, in this process's environment):
    seconds to open, and to open then read every key's results."""
    env = dict(os.environ)
    if python_path:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [python_path, env.get("PYTHONPATH", "")]))
    else:
        # The environment a shard actor of this fleet starts with; another build runs as it shipped.
        from kelvane_ray.cluster import shard_environment
        env.update(shard_environment())
    done = subprocess.run([sys.executable, "-c", OPEN_CHILD, settings_json, folder, ",".join(analyses)], env=env,
                          capture_output=True, text=True, check=True)
    found: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    return found


def ray_restart(folder: str, rows: int, analyses: list[str]) -> float:
    """Seconds from killing a shard actor to its first answer after Ray restarted it and it replayed."""
    import ray
    from kelvane_ray import Fleet
    fill_shard(f"{folder}/shards", rows, None, analyses)
    # A fleet around the filled shard folder: its settings file, then Fleet.open replays it.
    from kelvane_ray.settings import FleetSettings
    settings = FleetSettings.build(1, analyses, directed=False, weighted=False, keys="int", max_vertices=2**20,
                                   snapshot_rows=None)
    Path(f"{folder}/shards/fleet.json").write_text(settings.to_json())
    start_ray(1)
    try:
        with Fleet.open(f"{folder}/shards") as fleet:
            pid = fleet.status().column("pid")[0].as_py()
            start = time.perf_counter()
            os.kill(pid, signal.SIGKILL)
            fleet.status()
            return time.perf_counter() - start
    finally:
        ray.shutdown()


# ------------------------------------------------------------------------------ main

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--keys", type=int, default=100_000)
    parser.add_argument("--hot", type=int, default=5)
    parser.add_argument("--hot-edges", type=int, default=200_000)
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--shards", default="1,2,4,8")
    parser.add_argument("--analyses", default=ANALYSES_DEFAULT)
    parser.add_argument("--overhead-keys", type=int, default=500)
    parser.add_argument("--recovery-rows", default="200000,1000000,4000000")
    parser.add_argument("--latency-shards", type=int, default=4)
    parser.add_argument("--latency-calls", type=int, default=500)
    parser.add_argument("--memory-keys", type=int, default=20_000)
    parser.add_argument("--checkpoint-keys", type=int, default=100_000)
    parser.add_argument("--checkpoint-analyses", default="kcore,pagerank")
    parser.add_argument("--checkpoint-hot", type=int, default=0, help="of the checkpoint keys, this many hot")
    parser.add_argument("--checkpoint-baseline", default="",
                        help="the Python folder (build/release/python) of a build of an earlier checkout, which "
                             "opens the edges snapshot too (as a fleet of that code would)")
    parser.add_argument("--only", default="throughput,memory,latency,overhead,recovery,checkpoints")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--json", default="")
    options = parser.parse_args()
    analyses = options.analyses.split(",")
    only = set(options.only.split(","))
    report = harness.Report()
    affinity = sorted(os.sched_getaffinity(0))
    print(f"cores {affinity}, analyses {analyses}", flush=True)
    if "throughput" in only:
        stream = make_stream(options.keys, options.hot, options.hot_edges, options.calls)
        updates = sum(len(c["u"]) for c in stream)
        case = f"{options.keys:,} keys, {updates:,} updates in {options.calls} calls"
        counts = [int(s) for s in options.shards.split(",")]
        print(f"== throughput: {case}; load average {os.getloadavg()}", flush=True)
        # Round after round over every configuration, keeping each one's best, so that a busy spell of a
        # shared machine does not fall on one configuration only.
        single = float("inf")
        best: dict[int, dict[str, Any]] = {}
        for round_ in range(options.repeats):
            seconds = one_process(stream, analyses)
            single = min(single, seconds)
            print(f"  round {round_ + 1}: one process {updates / seconds:,.0f} upd/s", flush=True)
            for shards in counts:
                with tempfile.TemporaryDirectory(prefix="fleet-bench-", dir=os.environ.get("FLEET_BENCH_DIR")) as d:
                    run = fleet_run(stream, analyses, shards, f"{d}/fleet")
                if shards not in best or run["seconds"] < best[shards]["seconds"]:
                    best[shards] = run
                print(f"  round {round_ + 1}: {shards} shards {updates / run['seconds']:,.0f} upd/s", flush=True)
        report.add("fleet", case, "one process (kelvane only)", value=updates / single, unit="upd/s")
        first = updates / best[counts[0]]["seconds"]
        for shards in counts:
            rate = updates / best[shards]["seconds"]
            rows = best[shards]["rows"]
            report.add("fleet", case, f"{shards} shards", value=rate, unit="upd/s")
            report.add("fleet", case, f"{shards} shards: scaling vs {counts[0]} shard", value=rate / first / shards * counts[0],
                       unit="x/linear")
            report.add("fleet", case, f"{shards} shards: vs one process", value=rate * single / updates, unit="x")
            report.add("fleet", case, f"{shards} shards: balance (mean / largest shard's updates)",
                       value=float(np.mean(rows) / max(rows)), unit="x")
            busy = best[shards]["busy"]
            report.add("fleet", case, f"{shards} shards: busiest shard's busy time / wall time",
                       value=max(busy) / best[shards]["seconds"], unit="x",
                       note=f"mean busy {np.mean(busy):.1f} s, busiest {max(busy):.1f} s, wall {best[shards]['seconds']:.1f} s")
            print(f"  {shards} shards: best {rate:,.0f} upd/s, keys per shard {best[shards]['keys']}, updates per "
                  f"shard {rows}", flush=True)
        print(f"  load average {os.getloadavg()}", flush=True)
    if "memory" in only:
        stream = make_stream(options.memory_keys, 0, 0, options.calls)
        updates = sum(len(c["u"]) for c in stream)
        case = f"{options.memory_keys:,} keys, {updates:,} updates in {options.calls} calls, one process"
        # Memory from the first round only: later rounds reuse what the first freed. Rates: the best round.
        first_added, best_seconds = 0, float("inf")
        for round_ in range(options.repeats):
            kept: list[Any] = []
            before = resident_bytes()
            seconds = one_process(stream, analyses, kept)
            added = resident_bytes() - before
            first_added = added if round_ == 0 else first_added
            best_seconds = min(best_seconds, seconds)
            print(f"  memory: {added / options.memory_keys:,.0f} B per key, {updates / seconds:,.0f} upd/s", flush=True)
            del kept
        report.add("fleet memory", case, "resident memory per key", value=first_added / options.memory_keys, unit="B")
        report.add("fleet memory", case, "updates per second", value=updates / best_seconds, unit="upd/s")
    if "checkpoints" in only:
        with tempfile.TemporaryDirectory(prefix="fleet-bench-", dir=os.environ.get("FLEET_BENCH_DIR")) as d:
            found = checkpoint_recovery(d, options.checkpoint_keys, options.checkpoint_analyses.split(","),
                                        options.repeats, options.checkpoint_hot, options.hot_edges,
                                        options.checkpoint_baseline or None)
        hot = f" ({options.checkpoint_hot} of {options.hot_edges:,} updates)" if options.checkpoint_hot else ""
        case = f"one shard of {options.checkpoint_keys:,} keys{hot}, {found['edges']:,} edges, " \
               f"{options.checkpoint_analyses}, nothing to replay, each open in a fresh process"
        labels = {"baseline": f"open from edges by {options.checkpoint_baseline} (rebuild and recompute)",
                  "edges": "open from edges (rebuild and recompute)", "checkpoints": "open from checkpoints"}
        for measure, suffix in (("open", ""), ("read", ", then every key's results read")):
            best = {label: float(np.median(seconds)) for label, seconds in found[measure].items()}
            for label, seconds in best.items():
                report.add("recovery", case, labels[label] + suffix, value=seconds, unit="s",
                           note=f"median of {len(found[measure][label])}")
            for label in ("baseline", "edges"):
                if label in best:
                    report.add("recovery", case, f"speed-up against {labels[label]}{suffix}",
                               value=best[label] / best["checkpoints"], unit="x")
        for kind in ("edges", "checkpoints"):
            report.add("recovery", case, f"snapshot of {kind}: write", value=found["write"][kind], unit="s",
                       note=f"{found['bytes'][kind] / 2**20:,.1f} MiB")
    if "latency" in only:
        with tempfile.TemporaryDirectory(prefix="fleet-bench-", dir=os.environ.get("FLEET_BENCH_DIR")) as d:
            seconds = small_calls(f"{d}/fleet", analyses, options.latency_shards, options.latency_calls)
        case = f"{options.latency_calls} calls of 40 rows, {options.latency_shards} shards"
        for label, quantile in (("p50", 50), ("p99", 99)):
            report.add("small calls", case, f"latency {label}", value=float(np.percentile(seconds, quantile)) * 1e3,
                       unit="ms")
    if "overhead" in only:
        with tempfile.TemporaryDirectory(prefix="fleet-bench-", dir=os.environ.get("FLEET_BENCH_DIR")) as d:
            found = changelog_overhead(d, options.overhead_keys, 1000, 4, analyses)
        case = f"{options.overhead_keys} keys x 1,000 updates per call"
        report.add("changelog", case, "durable append (write + fsync)", found["log"] / found["rows"] * 1e9, unit="ns/upd")
        report.add("changelog", case, "apply", found["apply"] / found["rows"] * 1e9, unit="ns/upd")
        report.add("changelog", case, "overhead: append / apply", value=found["log"] / found["apply"], unit="x")
    if "recovery" in only:
        for rows in [int(r) for r in options.recovery_rows.split(",")]:
            for snapshot_rows in (None, max(rows // 10, 50_000)):
                with tempfile.TemporaryDirectory(prefix="fleet-bench-", dir=os.environ.get("FLEET_BENCH_DIR")) as d:
                    recovered = recovery(d, rows, snapshot_rows, analyses, options.repeats)
                label = "no snapshots" if snapshot_rows is None else f"snapshots every {snapshot_rows:,} rows"
                status = recovered["status"]
                report.add("recovery", f"changelog of {rows:,} rows", label, recovered["timing"])
                print(f"  {rows:,} rows, {label}: replayed {status['changelog_rows']:,} rows after snapshot "
                      f"{status['snapshot_sequence']}, {status['edges']:,} edges", flush=True)
        rows = max(int(r) for r in options.recovery_rows.split(","))
        with tempfile.TemporaryDirectory(prefix="fleet-bench-", dir=os.environ.get("FLEET_BENCH_DIR")) as d:
            seconds = ray_restart(d, rows, analyses)
        report.add("recovery", f"changelog of {rows:,} rows", "Ray restart of a killed actor, no snapshots", seconds)
    shutil.rmtree(SESSIONS, ignore_errors=True)
    print()
    print(report.table())
    if options.json:
        report.write_json(options.json)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
