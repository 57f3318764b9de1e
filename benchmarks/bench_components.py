"""Incremental components: construction against scipy, igraph, graph-tool and NetworKit, and batches of 1,
100 and 10,000 updates against each peer's full recompute and against NetworKit's DynConnectedComponents
on the same batches, on the R-MAT graph and on a graph of many small components. On the R-MAT graph, a
removal and an insertion inside the giant component, whose rebuild is set against a construction over
the giant component alone.

The NetworKit user changes the graph and then tells the algorithm: both steps are timed, record by
record for batches with removals (its batch update takes insertions only), one batch update after the
graph changes for insert-only batches. Insertions of present edges and self-loops, which change nothing
in kelvane, are left out of NetworKit's graph."""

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
    """Batches per size, each as (removals, insertions) id arrays. mixed: half removals of present edges (distinct across all batches; a batch of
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
            batches.append((removals, np.stack([u, v], 1)))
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
    nk = harness.peer("networkit")
    if nk:
        g = harness.networkit_graph(edges, n)
        timings["networkit ConnectedComponents"] = harness.measure(
            lambda: nk.components.ConnectedComponents(g).run(), repeats=options.repeats)
        del g
    gc.collect()
    return timings


class NetworkitDynamicComponents:
    """NetworKit's DynConnectedComponents kept current as a NetworKit user does: change the graph, then
    report the change to the algorithm."""

    def __init__(self, nk, n, edges):
        self.nk = nk
        self.graph = harness.networkit_graph(edges, n)
        self.graph.indexEdges()
        self.algorithm = nk.components.DynConnectedComponents(self.graph)

    def run(self):
        self.algorithm.run()

    def apply(self, removals, insertions):
        event = self.nk.dynamics.GraphEvent
        graph, algorithm = self.graph, self.algorithm
        if len(removals) == 0:
            events = []
            for u, v in insertions.tolist():
                if u != v and not graph.hasEdge(u, v):
                    graph.addEdge(u, v)
                    events.append(event(event.EDGE_ADDITION, u, v, 1.0))
            if events:
                algorithm.updateBatch(events)
            return
        for u, v in removals.tolist():
            graph.removeEdge(u, v)
            algorithm.update(event(event.EDGE_REMOVAL, u, v, 1.0))
        for u, v in insertions.tolist():
            if u != v and not graph.hasEdge(u, v):
                graph.addEdge(u, v)
                algorithm.update(event(event.EDGE_ADDITION, u, v, 1.0))

    def component_count(self):
        return self.algorithm.numberOfComponents()


def networkit_dynamic(n, edges):
    nk = harness.peer("networkit")
    return NetworkitDynamicComponents(nk, n, edges) if nk else None


def time_peer_batches(peer, batches) -> harness.Timing:
    runs = []
    for removals, insertions in batches:
        gc.collect()
        start = time.perf_counter()
        peer.apply(removals, insertions)
        runs.append(time.perf_counter() - start)
    return harness.Timing(statistics.median(runs), min(runs), max(runs), runs)


def report_analysis(report, benchmark, workload, n, edges, component_of, options, make, peers, check,
                    check_after=None, dynamic_peer=None):
    """Construction of make(graph) against the peers, then mixed and insert-only batches; with
    dynamic_peer(n, edges), a peer's own dynamic algorithm on the same batches; check_after, if given,
    checks the analysis against its graph after the last batch."""
    for name, timing in peers.items():
        report.add(benchmark, f"{workload}: construction", name, timing)
    graph = build_graph(n, edges)
    report.add(benchmark, f"{workload}: construction", "kelvane",
               harness.measure(lambda: make(graph), repeats=options.repeats))
    analysis = make(graph)
    check(analysis)
    dynamic = dynamic_peer(n, edges) if dynamic_peer else None
    if dynamic is not None:
        report.add(benchmark, f"{workload}: construction", f"{dynamic_name(dynamic)} run",
                   harness.measure(dynamic.run, repeats=1, warmup=0))
    fastest_name, fastest = min(peers.items(), key=lambda item: item[1].median) if peers else (None, None)
    for kind in ("mixed", "insert"):
        plans = batch_plans(n, edges, component_of, kind, seed=7 if kind == "mixed" else 8)
        for size, plan in plans.items():
            label = "mixed" if kind == "mixed" else "insert-only"
            case = f"{workload}: {label} batch of {size:,}"
            batches = [harness.fill_batch(insertions, removals) for removals, insertions in plan]
            timing, repaired = time_batches(analysis, batches)
            report.add(benchmark, case, f"kelvane apply ({len(batches)} batches)", timing,
                       note=f"median {repaired:,.0f} vertices repaired")
            if fastest is not None:
                report.add(benchmark, case, f"speedup vs {fastest_name}", value=fastest.median / timing.median,
                           unit="x")
            if dynamic is not None:
                report.add(benchmark, case, f"{dynamic_name(dynamic)} ({len(plan)} batches)",
                           time_peer_batches(dynamic, plan), note="graph change and update")
    if dynamic is not None:
        check_dynamic(dynamic, analysis, graph)
    if check_after is not None:
        check_after(analysis, graph)
    del analysis, graph, dynamic
    gc.collect()


def dynamic_name(peer) -> str:
    return f"networkit {type(peer.algorithm).__name__}"


def check_dynamic(peer, components, graph) -> None:
    """Both analyses followed the same batches: NetworKit counts as many components as kelvane's roots."""
    if not hasattr(peer, "component_count") or not hasattr(components, "component"):
        return
    roots = {components.component(v) for v in range(graph.vertex_count)}
    assert peer.component_count() == len(roots), (peer.component_count(), len(roots))


def report_giant_rebuild(report, workload, n, edges, options, rounds: int = 10) -> None:
    """A removal and an insertion inside the giant component, batch after batch: kelvane rebuilds the
    whole component each time. Set against a construction over the giant component's own vertices and
    edges, and against NetworKit's DynConnectedComponents on the same changes."""
    sp = harness.peer("scipy")
    if sp is None:
        return
    matrix = sp.sparse.csr_array((np.ones(len(edges), dtype=np.int8), (edges[:, 0], edges[:, 1])), shape=(n, n))
    _, labels = sp.sparse.csgraph.connected_components(matrix, directed=False)
    del matrix
    giant = np.bincount(labels).argmax()
    members = np.flatnonzero(labels == giant)
    inside = edges[labels[edges[:, 0]] == giant]
    # The giant component alone, its vertices numbered in the order of their ids.
    number = np.full(n, -1, dtype=np.int64)
    number[members] = np.arange(len(members))
    giant_graph = build_graph(len(members), number[inside].astype(np.uint32))
    construction = harness.measure(lambda: kelvane.IncrementalComponents(giant_graph), repeats=options.repeats)
    case = f"{workload}: giant component alone ({len(members):,} vertices, {len(inside):,} edges)"
    report.add("components", f"{case}: construction", "kelvane", construction)
    del giant_graph
    gc.collect()

    rng = np.random.default_rng(9)
    removals = inside[rng.choice(len(inside), size=rounds, replace=False)]
    insertions = members[rng.integers(0, len(members), size=(rounds, 2))].astype(np.uint32)
    plan = [(removals[r:r + 1], insertions[r:r + 1]) for r in range(rounds)]
    graph = build_graph(n, edges)
    components = kelvane.IncrementalComponents(graph)
    timing, repaired = time_batches(components, [harness.fill_batch(i, r) for r, i in plan])
    changes = f"{workload}: a removal and an insertion inside the giant component"
    report.add("components", changes, f"kelvane apply ({rounds} batches)", timing,
               note=f"median {repaired:,.0f} vertices rebuilt")
    report.add("components", changes, "kelvane apply / construction over the giant component",
               value=timing.median / construction.median, unit="x", note="target at most 1")
    dynamic = networkit_dynamic(n, edges)
    if dynamic is not None:
        dynamic.run()
        report.add("components", changes, f"{dynamic_name(dynamic)} ({rounds} batches)",
                   time_peer_batches(dynamic, plan), note="graph change and update; labels relabelled, not defined")
        check_dynamic(dynamic, components, graph)
    del graph, components, dynamic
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
                        kelvane.IncrementalComponents, peers, check, dynamic_peer=networkit_dynamic)
        if component_of is None:
            report_giant_rebuild(report, workload, n, edges, options)
