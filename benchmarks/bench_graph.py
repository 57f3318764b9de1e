"""Graph store: bulk build through one batch, batches of random updates, neighbour reads, memory per edge.

Each batch size starts from the compacted graph, so that one size's pending entries do not decide the
maintenance that the next size pays for."""

from __future__ import annotations

import gc
import statistics

import numpy as np

import bench_import
import harness
import kelvane

BATCH_SIZES = (1, 100, 1_000, 10_000, 100_000, 1_000_000)
PEER_ROUNDS = 5


def distinct_undirected(edges: np.ndarray) -> np.ndarray:
    lo = np.minimum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    hi = np.maximum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    keys = np.unique((lo << np.uint64(32)) | hi)
    return np.stack([(keys >> np.uint64(32)).astype(np.uint32), (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)], 1)


def update_plan(distinct: np.ndarray, n: int, size: int, seed: int, keys: set | None = None):
    """Half removals of present edges, half insertions of new ones (undirected); `keys` (the present
    pairs as lo << 32 | hi) keeps the insertions new, and is only worth its cost for large batches."""
    rng = np.random.default_rng(seed)
    removals = distinct[rng.choice(len(distinct), size=size // 2, replace=False)] if size >= 2 else distinct[:0]
    inserts = []
    while len(inserts) < size - len(removals):
        u, v = sorted(int(x) for x in rng.integers(0, n, size=2))
        if u == v:
            continue
        if keys is not None and (u << 32 | v) in keys:
            continue
        inserts.append((u, v))
    return removals, np.array(inserts, dtype=np.uint32).reshape(-1, 2)


def rates(runs: list[float], updates: int) -> tuple[float, str]:
    """The median rate of timed runs of `updates` updates each, and a note with the range."""
    per_run = sorted(updates / t for t in runs)
    low, high = per_run[0], per_run[-1]
    scale, unit = (1e6, "M") if low >= 1e5 else (1e3, "k")
    return statistics.median(per_run), f"{low / scale:.2f}..{high / scale:.2f} {unit} upd/s over {len(runs)} runs"


def run(report: harness.Report, options) -> None:
    scale, n = options.scale, 1 << options.scale
    edges = harness.rmat_edges(scale, options.edge_factor)
    distinct = distinct_undirected(edges)
    m = len(edges)
    case = f"build {m / 1e6:.1f}M edges"
    bench_build(report, options, edges, n, case)
    graph = kelvane.Graph(n)
    graph.apply(harness.fill_batch(edges))
    bench_batches(report, options, graph, distinct, n)
    bench_reads(report, options, n, edges, graph)
    del graph
    gc.collect()
    bench_memory(report, n, edges, distinct)
    bench_build_peak(report, options)


def bench_build(report, options, edges, n, case) -> None:
    batch = harness.fill_batch(edges)
    report.add("graph", case, "kelvane apply",
               harness.measure(lambda: kelvane.Graph(n).apply(batch), repeats=options.repeats))
    del batch
    gc.collect()
    for name, build in harness.peer_bulk_builds(edges, n).items():
        repeats = 1 if name.startswith("networkx") else options.repeats
        report.add("graph", case, name, harness.measure(build, repeats=repeats, warmup=0 if repeats == 1 else 1))


def batch_rounds(size: int) -> int:
    return max(1, min(200, 100_000 // size))


def bench_batches(report, options, graph, distinct, n) -> None:
    """Every size runs options.repeats times, each run on batches of its own, applied back to back to the
    graph compacted beforehand; the peers apply the first PEER_ROUNDS batches of every run."""
    ig = harness.peer("igraph")
    gt = harness.peer("graph-tool")
    ig_graph = ig.Graph(n=n, edges=distinct, directed=False) if ig else None
    gt_graph = None
    if gt:
        gt_graph = gt.Graph(directed=False)
        gt_graph.add_vertex(n)
        gt_graph.add_edge_list(distinct)
    nk_graph = harness.networkit_graph(distinct, n)
    keys = None
    for size in BATCH_SIZES:
        if size > len(distinct) // 2:
            continue
        if size >= 100_000 and keys is None:
            keys = set(((distinct[:, 0].astype(np.uint64) << np.uint64(32)) | distinct[:, 1]).tolist())
        rounds = batch_rounds(size)
        case = f"batch of {size:,} ({rounds} rounds)"
        runs = {"kelvane apply": [], "igraph delete/add_edges": [], "graph-tool remove/add": [],
                "networkit removeEdge/addEdges": []}
        for repeat in range(options.repeats):
            plans = [update_plan(distinct, n, size, seed=1000 * size + repeat * rounds + r,
                                 keys=keys if size >= 100_000 else None) for r in range(rounds)]
            batches = [harness.fill_batch(ins, rem) for rem, ins in plans]

            def ours():
                for batch in batches:
                    graph.apply(batch)
            graph.compact()
            runs["kelvane apply"].append(harness.measure(ours, repeats=1, warmup=0).median)
            del batches
            peer_plans = plans[:PEER_ROUNDS]  # the peers' removals cost O(edges) per batch
            if ig_graph is not None:
                def igraph_updates():
                    for rem, ins in peer_plans:
                        ids = ig_graph.get_eids(rem.tolist(), error=False)
                        ig_graph.delete_edges([i for i in ids if i >= 0])
                        ig_graph.add_edges(ins.tolist())
                runs["igraph delete/add_edges"].append(harness.measure(igraph_updates, repeats=1, warmup=0).median)
            if gt_graph is not None and size <= 10_000:
                def graph_tool_updates():
                    for rem, ins in peer_plans:
                        for u, v in rem.tolist():
                            e = gt_graph.edge(u, v)
                            if e is not None:
                                gt_graph.remove_edge(e)
                        gt_graph.add_edge_list(ins)
                runs["graph-tool remove/add"].append(harness.measure(graph_tool_updates, repeats=1, warmup=0).median)
            if nk_graph is not None and size <= 100_000:
                def networkit_updates():
                    for rem, ins in peer_plans:
                        for u, v in rem.tolist():
                            if nk_graph.hasEdge(u, v):
                                nk_graph.removeEdge(u, v)
                        nk_graph.addEdges((ins[:, 0].astype(np.int64), ins[:, 1].astype(np.int64)))
                runs["networkit removeEdge/addEdges"].append(
                    harness.measure(networkit_updates, repeats=1, warmup=0).median)
        for name, times in runs.items():
            if times:
                updates = size * (rounds if name == "kelvane apply" else min(rounds, PEER_ROUNDS))
                rate, note = rates(times, updates)
                report.add("graph", case, name, value=rate, unit="upd/s", note=note)


def bench_reads(report, options, n, edges, graph) -> None:
    def ours():
        neighbors = graph.neighbors
        for v in range(n):
            neighbors(v)
    report.add("graph", f"neighbors of all {n:,} vertices", "kelvane neighbors",
               harness.measure(ours, repeats=options.repeats))
    ig = harness.peer("igraph")
    if ig:
        g = ig.Graph(n=n, edges=edges, directed=False)
        def igraph_reads():
            neighbors = g.neighbors
            for v in range(n):
                neighbors(v)
        report.add("graph", f"neighbors of all {n:,} vertices", "igraph neighbors",
                   harness.measure(igraph_reads, repeats=options.repeats))
    gt = harness.peer("graph-tool")
    if gt:
        g = gt.Graph(directed=False)
        g.add_vertex(n)
        g.add_edge_list(edges)
        def graph_tool_reads():
            neighbors = g.get_all_neighbors
            for v in range(n):
                neighbors(v)
        report.add("graph", f"neighbors of all {n:,} vertices", "graph-tool get_all_neighbors",
                   harness.measure(graph_tool_reads, repeats=options.repeats))


def bench_memory(report, n, edges, distinct) -> None:
    batch = harness.fill_batch(edges)
    before = harness.resident_bytes()
    graph = kelvane.Graph(n)
    graph.apply(batch)
    after_apply = harness.resident_bytes()
    graph.compact()
    after_compact = harness.resident_bytes()
    stored = len(distinct)
    report.add("graph", f"memory, {stored / 1e6:.1f}M distinct edges", "kelvane after apply",
               value=(after_apply - before) / stored, unit="B/edge")
    report.add("graph", f"memory, {stored / 1e6:.1f}M distinct edges", "kelvane after compact",
               value=(after_compact - before) / stored, unit="B/edge")
    del graph, batch
    gc.collect()
    ig = harness.peer("igraph")
    if ig:
        before = harness.resident_bytes()
        g = ig.Graph(n=n, edges=distinct, directed=False)
        after = harness.resident_bytes()
        report.add("graph", f"memory, {stored / 1e6:.1f}M distinct edges", "igraph",
                   value=(after - before) / stored, unit="B/edge")
        del g


def bench_build_peak(report, options) -> None:
    """The build from one batch in a fresh interpreter: peak resident memory against the finished graph."""
    name = "kelvane Graph(n).apply(batch)"
    peak = bench_import.peak_in_fresh_process(name, options.scale, options.edge_factor)
    case = "memory, build from one batch"
    report.add("graph", case, "kelvane apply", value=peak["peak"] / bench_import.MIB, unit="MiB",
               note="peak resident above the batch")
    report.add("graph", case, "kelvane apply", value=peak["peak"] / peak["graph"], unit="x",
               note="peak / finished graph")
