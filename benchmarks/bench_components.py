"""Incremental components: construction against scipy, igraph and graph-tool, and batches of 1, 100 and
10,000 updates against each peer's full recompute, on the R-MAT graph and on a graph of many small
components."""

from __future__ import annotations

import gc
import statistics
import time

import numpy as np

import harness
import kelvane

BATCH_SIZES = (1, 100, 10_000)


def many_components_count(options) -> int:
    """10,000 components of 10 to 1,000 vertices (about 5M vertices) at scale 20, fewer below it."""
    return max(100, 10_000 >> max(0, 20 - options.scale))


def workloads(options):
    """(name, vertex count, distinct loop-free undirected edges, component of each vertex or None)."""
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    yield f"R-MAT s{options.scale}", 1 << options.scale, distinct_edges(edges), None
    del edges
    count = many_components_count(options)
    component_of, edges = harness.many_components_edges(count)
    yield f"{count:,} components", len(component_of), edges, component_of


def distinct_edges(edges: np.ndarray) -> np.ndarray:
    lo = np.minimum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    hi = np.maximum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    keys = np.unique((lo[lo != hi] << np.uint64(32)) | hi[lo != hi])
    return np.stack([(keys >> np.uint64(32)).astype(np.uint32), (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)], 1)


def build_graph(n: int, edges: np.ndarray) -> kelvane.Graph:
    graph = kelvane.from_numpy_edges(edges)
    # The import covers ids up to the largest one named; removing an absent edge grows it to n.
    grow = kelvane.UpdateBatch()
    grow.remove(n - 1, n - 1)
    graph.apply(grow)
    graph.compact()
    assert graph.vertex_count == n
    return graph


def rounds_for(size: int, mixed: bool, giant: bool) -> int:
    if mixed and giant:
        return {1: 10, 100: 5}.get(size, 3)
    return {1: 50, 100: 20}.get(size, 3)


def batch_plans(n, edges, component_of, kind, seed):
    """Batches per size. mixed: half removals of present edges (distinct across all batches; a batch of
    one is a removal every other round), half insertions; insert: insertions only. Insertions join random vertex pairs, except for mixed batches
    on the many-components graph, where they stay inside a component so that it keeps its shape."""
    rng = np.random.default_rng(seed)
    giant = component_of is None
    mixed = kind == "mixed"
    def removal_count(size, r):
        return (size + r % 2) // 2 if mixed else 0

    total_removals = sum(removal_count(s, r) for s in BATCH_SIZES for r in range(rounds_for(s, mixed, giant)))
    removal_pool = edges[rng.choice(len(edges), size=total_removals, replace=False)]
    if component_of is not None:
        by_component = np.argsort(component_of, kind="stable").astype(np.uint32)
        counts = np.bincount(component_of)
        first = np.cumsum(counts) - counts
    taken = 0
    plans = {}
    for size in BATCH_SIZES:
        batches = []
        for r in range(rounds_for(size, mixed, giant)):
            removals = removal_pool[taken:taken + removal_count(size, r)]
            taken += len(removals)
            count = size - len(removals)
            u = rng.integers(0, n, size=count).astype(np.uint32)
            if mixed and component_of is not None:
                c = component_of[u]
                v = by_component[first[c] + (rng.random(count) * counts[c]).astype(np.int64)]
            else:
                v = rng.integers(0, n, size=count).astype(np.uint32)
            batches.append(harness.fill_batch(np.stack([u, v], 1), removals))
        plans[size] = batches
    return plans


def time_batches(analysis, batches) -> tuple[harness.Timing, float]:
    """Per-batch wall time of analysis.apply, and the median number of vertices a batch repaired."""
    runs, repaired = [], []
    for batch in batches:
        gc.collect()
        start = time.perf_counter()
        analysis.apply(batch)
        runs.append(time.perf_counter() - start)
        repaired.append(analysis.last_repaired_vertices)
    return harness.Timing(statistics.median(runs), min(runs), max(runs), runs), statistics.median(repaired)


def peer_recomputes(n, edges, options):
    """Full single-threaded recompute of each peer on its own prebuilt graph, name -> Timing."""
    timings = {}
    sp = harness.peer("scipy")
    if sp:
        matrix = sp.sparse.csr_array((np.ones(len(edges), dtype=np.int8), (edges[:, 0], edges[:, 1])), shape=(n, n))
        timings["scipy connected_components"] = harness.measure(
            lambda: sp.sparse.csgraph.connected_components(matrix, directed=False), repeats=options.repeats)
        del matrix
    ig = harness.peer("igraph")
    if ig:
        g = ig.Graph(n=n, edges=edges, directed=False)
        timings["igraph connected_components"] = harness.measure(
            lambda: g.connected_components(), repeats=options.repeats)
        del g
    gt = harness.peer("graph-tool")
    if gt:
        g = gt.Graph(directed=False)
        g.add_vertex(n)
        g.add_edge_list(edges)
        timings["graph-tool label_components"] = harness.measure(
            lambda: gt.label_components(g), repeats=options.repeats)
        del g
    gc.collect()
    return timings


def report_analysis(report, benchmark, workload, n, edges, component_of, options, make, peers, check,
                    check_after=None):
    """Construction of make(graph) against the peers, then mixed and insert-only batches; check_after,
    if given, checks the analysis against its graph after the last batch."""
    for name, timing in peers.items():
        report.add(benchmark, f"{workload}: construction", name, timing)
    graph = build_graph(n, edges)
    report.add(benchmark, f"{workload}: construction", "kelvane",
               harness.measure(lambda: make(graph), repeats=options.repeats))
    analysis = make(graph)
    check(analysis)
    fastest_name, fastest = min(peers.items(), key=lambda item: item[1].median) if peers else (None, None)
    for kind in ("mixed", "insert"):
        plans = batch_plans(n, edges, component_of, kind, seed=7 if kind == "mixed" else 8)
        for size, batches in plans.items():
            label = "mixed" if kind == "mixed" else "insert-only"
            case = f"{workload}: {label} batch of {size:,}"
            timing, repaired = time_batches(analysis, batches)
            report.add(benchmark, case, f"kelvane apply ({len(batches)} batches)", timing,
                       note=f"median {repaired:,.0f} vertices repaired")
            if fastest is not None:
                report.add(benchmark, case, f"speedup vs {fastest_name}", value=fastest.median / timing.median,
                           unit="x")
    if check_after is not None:
        check_after(analysis, graph)
    del analysis, graph
    gc.collect()


def run(report: harness.Report, options) -> None:
    for workload, n, edges, component_of in workloads(options):
        peers = peer_recomputes(n, edges, options)

        def check(components, n=n, edges=edges):
            sp = harness.peer("scipy")
            if sp is None:
                return
            matrix = sp.sparse.csr_array((np.ones(len(edges), dtype=np.int8), (edges[:, 0], edges[:, 1])),
                                         shape=(n, n))
            expected, _ = sp.sparse.csgraph.connected_components(matrix, directed=False)
            component = components.component
            found = len({component(v) for v in range(n)})
            assert found == expected, (found, expected)

        report_analysis(report, "components", workload, n, edges, component_of, options,
                        kelvane.IncrementalComponents, peers, check)
