"""How big a graph fits: R-MAT graphs of growing scale, each case in a fresh process under a memory limit,
with the peak resident memory and the time of every phase, until a case fails. Run by hand, not by run.py:

    scripts/dev run python benchmarks/bench_capacity.py --scales 18,20,22,23,24,25 --limit-gib 22 \
        --json build/capacity.json

Cases: "graph" (build from a uint32 array, compact(), one batch of 1M random updates), one case per analysis
(build, compact(), the analysis constructed, one 10,000-update batch through it), and the peers' bulk builds.
A case fails when its process is killed at the memory limit, raises MemoryError, or passes --time-limit; a
failed case is not tried at larger scales. --threads N runs kelvane's cases through the parallel entry
points of kelvane_ext with N threads (0, the default: the module kelvane on the calling thread): the build
with from_numpy_edges(threads=N) (the weighted graph with weighted_from_numpy_edges), each analysis with
construct(cls, graph, threads=N), whose count the analysis keeps for the full passes of later batches;
an analysis without a parallel form is constructed by kelvane on one thread, and the graph's batch of 1M
updates stays on one thread either way. The limit is a memory cgroup made for the run (v1 or v2, removed
afterwards); without a writable cgroup the cases run unlimited and the machine's memory is the limit.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402

GIB = 1 << 30
ANALYSES = ("triangles", "bfs", "components", "kcore", "pagerank", "sssp")
PEERS = ("scipy", "igraph", "graph-tool", "networkit")


# ---------------------------------------------------------------- one case, in the child process

class Phases:
    """Peak resident memory (the kernel's high-water mark, reset per phase) and time of each phase."""

    def __init__(self) -> None:
        self.rows: list[dict] = []

    def run(self, name: str, work):
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        before = read_status()["VmRSS"]
        start = time.perf_counter()
        result = work()
        seconds = time.perf_counter() - start
        status = read_status()
        self.rows.append({"phase": name, "seconds": seconds, "before": before, "peak": status["VmHWM"],
                          "resident": status["VmRSS"]})
        print(json.dumps(self.rows[-1]), file=sys.stderr, flush=True)
        return result


def read_status() -> dict[str, int]:
    with open("/proc/self/status") as f:
        return {line.split(":")[0]: int(line.split()[1]) * 1024 for line in f if line.split(":")[0] in
                ("VmHWM", "VmRSS")}


def run_case(case: str, scale: int, edge_factor: int, threads: int = 0) -> dict:
    import kelvane
    path = harness.rmat_edges_file(scale, edge_factor)
    phases = Phases()
    if case in PEERS:
        harness.peer(case)  # imported before the baseline
    edges = phases.run("load input", lambda: np.load(path))
    harness.drop_from_page_cache(path)
    n = 1 << scale
    out: dict = {"edges": len(edges), "vertices": n, "input_bytes": edges.nbytes, "baseline": read_status()["VmRSS"]}
    if case in PEERS:
        graph = phases.run("build", peer_build(case, edges, n))
        out["phases"] = phases.rows
        return out
    if case == "sssp" and threads:
        weights = harness.edge_weights(len(edges))
        import kelvane_ext
        graph = phases.run("build", lambda: kelvane_ext.weighted_from_numpy_edges(edges, weights))
        del weights
    elif case == "sssp":
        weights = harness.edge_weights(len(edges))

        def build_weighted():
            batch = kelvane.WeightedUpdateBatch()
            add = batch.add
            chunk = 1 << 20  # Python lists of the whole input would outweigh the graph several times
            for start in range(0, len(edges), chunk):
                for (u, v), w in zip(edges[start:start + chunk].tolist(), weights[start:start + chunk].tolist()):
                    add(u, v, w)
            graph = kelvane.WeightedGraph(n)
            graph.apply(batch)
            return graph
        graph = phases.run("build", build_weighted)
        del weights
    elif threads:
        import kelvane_ext
        graph = phases.run("build", lambda: kelvane_ext.from_numpy_edges(edges, threads=threads))
        phases.run("compact", graph.compact)
    else:
        graph = phases.run("build", lambda: kelvane.from_numpy_edges(edges))
        phases.run("compact", graph.compact)
    source = int(np.bincount(edges[:, 0], minlength=n).argmax())
    if case == "graph":
        removals, insertions = harness.random_update_batch(edges, n, min(1_000_000, len(edges) // 4), seed=31)
        del edges
        batch = harness.fill_batch(insertions, removals)
        phases.run(f"batch of {len(removals) + len(insertions):,} updates", lambda: graph.apply(batch))
    else:
        removals, insertions = harness.random_update_batch(edges, n, 10_000, seed=32)
        del edges
        if case == "sssp":
            batch = kelvane.WeightedUpdateBatch()
            for u, v in removals.tolist():
                batch.remove(u, v)
            for i, (u, v) in enumerate(insertions.tolist()):
                batch.add(u, v, 1 + i % 100)
        else:
            batch = harness.fill_batch(insertions, removals)
        construct = analysis_constructor(kelvane, case, graph, source, threads)
        out["construct_threads"] = construct.threads
        analysis = phases.run("construct", construct)
        phases.run("batch of 10,000 updates", lambda: analysis.apply(batch))
    out["phases"] = phases.rows
    return out


def analysis_constructor(kelvane, case: str, graph, source: int, threads: int = 0):
    """The case's construction, with the thread count it runs on as its attribute `threads`."""
    cls, args = {
        "triangles": (kelvane.IncrementalTriangleCount, ()),
        "bfs": (kelvane.IncrementalBFS, (source,)),
        "components": (kelvane.IncrementalComponents, ()),
        "kcore": (kelvane.IncrementalKCore, ()),
        "pagerank": (kelvane.IncrementalPageRank, ()),
        "sssp": (kelvane.IncrementalWeightedSSSP, (source,)),
    }[case]
    if threads and has_parallel_form(cls, graph, args):
        import kelvane_ext

        def construct():
            return kelvane_ext.construct(cls, graph, *args, threads=threads)
        construct.threads = threads
        return construct
    construct = sequential_constructor(kelvane, case, graph, source)
    construct.threads = 1
    return construct


def has_parallel_form(cls, graph, args) -> bool:
    """Whether kelvane_ext.construct takes cls: asked on an empty graph of the same kind."""
    import kelvane
    import kelvane_ext
    empty = (kelvane.WeightedGraph if isinstance(graph, kelvane.WeightedGraph) else kelvane.Graph)(max(args, default=0) + 1)
    try:
        kelvane_ext.construct(cls, empty, *args, threads=1)
    except TypeError as error:
        if "no parallel form" in str(error):
            return False
        raise
    return True


def sequential_constructor(kelvane, case: str, graph, source: int):
    return {
        "triangles": lambda: kelvane.IncrementalTriangleCount(graph),
        "bfs": lambda: kelvane.IncrementalBFS(graph, source),
        "components": lambda: kelvane.IncrementalComponents(graph),
        "kcore": lambda: kelvane.IncrementalKCore(graph),
        "pagerank": lambda: kelvane.IncrementalPageRank(graph),
        "sssp": lambda: kelvane.IncrementalWeightedSSSP(graph, source),
    }[case]


def peer_build(case: str, edges: np.ndarray, n: int):
    if case == "scipy":
        return lambda: harness.symmetric_csr(edges, n)
    if case == "networkit":
        return lambda: harness.networkit_graph(edges, n)
    calls = harness.peer_bulk_builds(edges, n)
    name = {"igraph": "igraph Graph(n, edges)", "graph-tool": "graph-tool add_edge_list"}[case]
    if name not in calls:
        raise ModuleNotFoundError(case)
    return calls[name]


def distinct_edges(scale: int, edge_factor: int) -> int:
    """Distinct undirected edges of the R-MAT list (self-loops included, as the graph stores them), cached
    beside the list."""
    path = harness.rmat_edges_file(scale, edge_factor)
    counted = path.with_suffix(".distinct.json")
    if counted.exists():
        return json.loads(counted.read_text())["distinct"]
    edges = np.load(path, mmap_mode="r")
    keys = np.empty(len(edges), dtype=np.uint64)
    chunk = 1 << 24
    for start in range(0, len(edges), chunk):
        part = edges[start:start + chunk].astype(np.uint64)
        keys[start:start + chunk] = (part.min(axis=1) << np.uint64(32)) | part.max(axis=1)
    keys.sort()
    distinct = int(np.count_nonzero(keys[1:] != keys[:-1])) + (len(keys) > 0)
    counted.write_text(json.dumps({"distinct": distinct}))
    return distinct


# ---------------------------------------------------------------- the driver

class MemoryLimit:
    """A memory cgroup of its own for the cases, so a case that needs more is killed alone."""

    def __init__(self, limit_bytes: int | None) -> None:
        self.path: Path | None = None
        self.procs = ""
        if not limit_bytes:
            return
        for line in Path("/proc/self/cgroup").read_text().splitlines():
            _, controllers, where = line.split(":", 2)
            if "memory" in controllers.split(","):
                base, limit_file = Path("/sys/fs/cgroup/memory") / where.lstrip("/"), "memory.limit_in_bytes"
                break
        else:
            base, limit_file = Path("/sys/fs/cgroup") / Path("/proc/self/cgroup").read_text().split("::")[-1].strip().lstrip("/"), "memory.max"
        try:
            path = base / f"kelvane-capacity-{os.getpid()}"
            path.mkdir()
            (path / limit_file).write_text(str(limit_bytes))
            self.path, self.procs = path, str(path / "cgroup.procs")
        except OSError as error:
            print(f"no memory cgroup ({error}); cases run without a limit", file=sys.stderr)

    def enter(self) -> None:
        if self.procs:
            with open(self.procs, "w") as f:
                f.write(str(os.getpid()))

    def close(self) -> None:
        if self.path:
            for _ in range(50):
                try:
                    self.path.rmdir()
                    return
                except OSError:
                    time.sleep(0.1)


def run_child(case: str, scale: int, options, limit: MemoryLimit) -> dict:
    command = [sys.executable, __file__, "--child", case, "--scales", str(scale), "--edge-factor",
               str(options.edge_factor), "--threads", str(options.threads)]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=options.time_limit,
                              preexec_fn=limit.enter)
    except subprocess.TimeoutExpired as expired:
        return {"failed": f"over {options.time_limit:.0f} s", "phases": partial_phases(expired.stderr)}
    if done.returncode == 0:
        return json.loads(done.stdout.strip().splitlines()[-1])
    if done.returncode in (-signal.SIGKILL, 137):
        reason = "killed at the memory limit"
    else:
        lines = done.stderr.strip().splitlines()
        reason = lines[-1] if lines else f"exit {done.returncode}"
    return {"failed": reason, "phases": partial_phases(done.stderr)}


def partial_phases(stderr) -> list[dict]:
    if isinstance(stderr, bytes):
        stderr = stderr.decode(errors="replace")
    rows = []
    for line in (stderr or "").splitlines():
        if line.startswith("{"):
            rows.append(json.loads(line))
    return rows


def print_result(case: str, scale: int, result: dict) -> None:
    phases = ", ".join(f"{p['phase']} {p['seconds']:.2f} s / {p['peak'] / GIB:.2f} GiB"
                       for p in result.get("phases", []))
    status = result.get("failed", "ok")
    print(f"scale {scale:>2} {case:<11} {status:<28} {phases}", flush=True)


def phase(result: dict, name: str) -> dict | None:
    return next((p for p in result.get("phases", []) if p["phase"].startswith(name)), None)


def summarise(results: list[dict], machines_gib=(24, 64, 256, 1024)) -> str:
    """The capacity table, the bytes per edge and per vertex, and the projection to larger machines."""
    lines = ["| case | largest scale done | distinct edges | phases at that scale: time, peak above start | "
             "next scale |", "|---|---|---|---|---|"]
    costs: dict[str, tuple[float, str]] = {}
    for case in dict.fromkeys(r["case"] for r in results):
        runs = [r for r in results if r["case"] == case]
        done = [r for r in runs if "failed" not in r]
        failed = next((r for r in runs if "failed" in r), None)
        next_text = f"{failed['scale']}: {failed['failed']}" if failed else "not tried"
        if not done:
            lines.append(f"| {case} | none | | | {next_text} |")
            continue
        best = max(done, key=lambda r: r["scale"])
        base = best["baseline"]
        steps = "; ".join(f"{p['phase']} {p['seconds']:.1f} s, {(p['peak'] - base) / GIB:.2f} GiB"
                          for p in best["phases"] if p["phase"] != "load input")
        lines.append(f"| {case} | {best['scale']} | {best['distinct_edges'] / 1e6:,.1f}M | {steps} | {next_text} |")
        # The whole run's high-water mark per stored edge, the input included but not the interpreter and
        # its libraries: what a machine must hold.
        peak = max(p["peak"] for p in best["phases"]) - (base - best["input_bytes"])
        costs[case] = (peak / best["distinct_edges"], f"scale {best['scale']}")
    lines += ["", "| case | stored bytes per edge | own bytes per vertex | peak bytes per edge, input included |",
              "|---|---|---|---|"]
    for case in costs:
        best = max((r for r in results if r["case"] == case and "failed" not in r), key=lambda r: r["scale"])
        m, n = best["distinct_edges"], best["vertices"]
        build = phase(best, "build")
        stored = phase(best, "compact") or build
        construct = phase(best, "construct")
        own = f"{(construct['resident'] - construct['before']) / n:.1f}" if construct else ""
        lines.append(f"| {case} | {(stored['resident'] - build['before']) / m:.1f} | {own} | {costs[case][0]:.1f} |")
    lines += ["", "| case | " + " | ".join(f"{g} GiB" for g in machines_gib) + " |",
              "|---|" + "---|" * len(machines_gib)]
    for case, (per_edge, _) in costs.items():
        # 90 % of the machine for the process; edge factor 16 as measured.
        cells = [f"{0.9 * g * GIB / per_edge / 1e9:.2f}G edges" for g in machines_gib]
        lines.append(f"| {case} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scales", default="18,20,22,23,24,25")
    parser.add_argument("--edge-factor", type=int, default=16)
    parser.add_argument("--cases", default=",".join(("graph",) + ANALYSES + PEERS))
    parser.add_argument("--limit-gib", type=float, default=22.0, help="memory limit of each case, GiB (0: none)")
    parser.add_argument("--time-limit", type=float, default=1800.0, help="seconds per case")
    parser.add_argument("--threads", type=int, default=0,
                        help="threads of kelvane's build and constructions through kelvane_ext (0: kelvane, one thread)")
    parser.add_argument("--json", default="")
    parser.add_argument("--summary", default="", help="print the tables of an earlier --json run and stop")
    parser.add_argument("--child", default="", help=argparse.SUPPRESS)
    options = parser.parse_args()
    scales = [int(s) for s in options.scales.split(",")]
    if options.summary:
        print(summarise(json.loads(Path(options.summary).read_text())["results"]))
        return 0
    if options.child:
        try:
            result = run_case(options.child, scales[0], options.edge_factor, options.threads)
        except MemoryError:
            print("MemoryError", file=sys.stderr)
            return 3
        print(json.dumps(result))
        return 0
    cases = options.cases.split(",")
    limit = MemoryLimit(int(options.limit_gib * GIB) if options.limit_gib else None)
    results: list[dict] = []
    failed: set[str] = set()
    try:
        for scale in scales:
            print(f"== R-MAT scale {scale}: generating the input if not cached", flush=True)
            distinct = distinct_edges(scale, options.edge_factor)
            for case in cases:
                if case in failed:
                    continue
                result = run_child(case, scale, options, limit)
                result.update(case=case, scale=scale, distinct_edges=distinct)
                results.append(result)
                print_result(case, scale, result)
                if "failed" in result:
                    failed.add(case)
                if options.json:
                    Path(options.json).write_text(json.dumps({"limit_gib": options.limit_gib, "threads": options.threads,
                                                          "results": results},
                                                             indent=1))
    finally:
        limit.close()
    print()
    print(summarise(results))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
