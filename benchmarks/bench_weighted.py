"""Weighted shortest paths on the undirected R-MAT graph with weights 1 to 100: the bulk load (filling a
`WeightedUpdateBatch` from Python and applying it, timed apart) against SciPy's weighted CSR build, the
full Dijkstra run against scipy.sparse.csgraph, NetworKit, igraph and graph-tool, and `apply` of insert-only
and weight-decrease batches against full runs and, for insertions, against NetworKit's DynDijkstra (the
graph changed, then the algorithm notified: both steps timed)."""

from __future__ import annotations

import gc
import statistics
import time

import numpy as np

import harness
import kelvane

BATCH_SIZES = (1, 50, 100, 5_000, 10_000)
UNREACHABLE = kelvane.IncrementalWeightedSSSP.unreachable


def weighted_batch(u: np.ndarray, v: np.ndarray, w: np.ndarray) -> kelvane.WeightedUpdateBatch:
    batch = kelvane.WeightedUpdateBatch()
    add = batch.add
    for a, b, c in zip(u.tolist(), v.tolist(), w.tolist()):
        add(a, b, c)
    return batch


def distinct_weighted(edges: np.ndarray, weights: np.ndarray):
    """The undirected graph that adding the edges in order leaves: each vertex pair once, with the last
    weight given to it. Returns (lo, hi, weight, sorted pair keys)."""
    lo = np.minimum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    hi = np.maximum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    keys = (lo << np.uint64(32)) | hi
    unique, first_from_end = np.unique(keys[::-1], return_index=True)
    last = len(keys) - 1 - first_from_end
    return ((unique >> np.uint64(32)).astype(np.uint32), (unique & np.uint64(0xFFFFFFFF)).astype(np.uint32),
            weights[last], unique)


def as_float_distances(values) -> np.ndarray:
    found = np.asarray(values, dtype=np.float64)
    return np.where(found >= UNREACHABLE, np.inf, found)


def run(report: harness.Report, options) -> None:
    n = 1 << options.scale
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    weights = harness.edge_weights(len(edges))
    lo, hi, w, keys = distinct_weighted(edges, weights)
    source = int(np.argmax(np.bincount(lo, minlength=n) + np.bincount(hi, minlength=n)))

    graph = bench_bulk_load(report, options, n, edges, weights)
    sssp = kelvane.IncrementalWeightedSSSP(graph, source)
    case = f"full Dijkstra, {len(lo) / 1e6:.1f}M edges"
    full = harness.measure(sssp.recompute, repeats=options.repeats)
    report.add("weighted", case, "kelvane recompute", full)
    ours = as_float_distances(sssp.distances)
    peer_times, dynamic_peer = bench_peers(report, options, case, n, lo, hi, w, source, ours)
    fastest = min(peer_times.values(), default=None)
    if fastest is not None:
        report.add("weighted", case, "kelvane / fastest peer", value=full.median / fastest, unit="x",
                   note=f"{min(peer_times, key=peer_times.get)}; target at most 1.0")
    bench_batches(report, options, sssp, dynamic_peer, n, lo, hi, w, keys, full.median, fastest)


def bench_bulk_load(report, options, n, edges, weights) -> kelvane.WeightedGraph:
    """Times the fill and the apply apart, each on its own, and returns the loaded graph."""
    case = f"build {len(edges) / 1e6:.1f}M weighted edges"
    u, v = edges[:, 0], edges[:, 1]
    fill = harness.measure(lambda: weighted_batch(u, v, weights), repeats=options.repeats, warmup=0)
    report.add("weighted", case, "kelvane fill (batch.add)", fill,
               note=f"{fill.median / len(edges) * 1e9:.0f} ns per add")
    batch = weighted_batch(u, v, weights)
    graphs = []

    def fresh_graph():
        graphs.clear()
        gc.collect()
        graphs.append(kelvane.WeightedGraph(n))
        return graphs[0]

    apply = harness.measure(lambda graph: graph.apply(batch), repeats=options.repeats, warmup=0,
                            setup=fresh_graph)
    report.add("weighted", case, "kelvane apply", apply)
    report.add("weighted", case, "kelvane fill + apply", fill.median + apply.median,
               note="sum of the medians")
    del batch
    gc.collect()
    sp = harness.peer("scipy")
    if sp:
        def build_csr():
            data = np.concatenate([weights, weights]).astype(np.float64)
            rows = np.concatenate([u, v])
            cols = np.concatenate([v, u])
            return sp.sparse.csr_array((data, (rows, cols)), shape=(n, n))

        t = harness.measure(build_csr, repeats=options.repeats, warmup=0)
        report.add("weighted", case, "scipy weighted csr (symmetric)", t)
        report.add("weighted", case, "kelvane fill + apply / scipy", value=(fill.median + apply.median) / t.median,
                   unit="x", note="target at most 3")
        report.add("weighted", case, "kelvane apply / scipy", value=apply.median / t.median, unit="x")
    gc.collect()
    return graphs[0]


def bench_peers(report, options, case, n, lo, hi, w, source, ours):
    """Times each installed peer's full single-source run; returns the medians by peer and NetworKit's
    graph (None without NetworKit) for the dynamic comparison."""
    times = {}
    loops = lo == hi
    sp = harness.peer("scipy")
    if sp:
        rows = np.concatenate([lo, hi[~loops]])
        cols = np.concatenate([hi, lo[~loops]])
        matrix = sp.sparse.csr_array((np.concatenate([w, w[~loops]]).astype(np.float64), (rows, cols)), shape=(n, n))
        found = {}
        t = harness.measure(lambda: found.update(d=sp.sparse.csgraph.dijkstra(matrix, directed=True, indices=source)),
                            repeats=options.repeats)
        report.add("weighted", case, "scipy csgraph.dijkstra", t, note=agreement(ours, found["d"]))
        times["scipy"] = t.median
        del matrix
    nk = harness.peer("networkit")
    nk_graph = None
    if nk:
        nk_graph = harness.networkit_graph(np.stack([lo, hi], axis=1), n, weights=w)
        found = {}

        def dijkstra():
            algorithm = nk.distance.Dijkstra(nk_graph, source, storePaths=False)
            algorithm.run()
            found["d"] = algorithm

        t = harness.measure(dijkstra, repeats=options.repeats)
        report.add("weighted", case, "networkit Dijkstra", t,
                   note=agreement(ours, networkit_distances(found.pop("d").getDistances())))
        times["networkit"] = t.median
    ig = harness.peer("igraph")
    if ig:
        g = ig.Graph(n=n, edges=np.stack([lo, hi], axis=1), directed=False)
        g.es["weight"] = w.tolist()
        found = {}
        t = harness.measure(lambda: found.update(d=g.distances(source=source, weights="weight", algorithm="dijkstra")),
                            repeats=options.repeats)
        report.add("weighted", case, "igraph distances", t, note=agreement(ours, found["d"][0]))
        times["igraph"] = t.median
        del g
    gt = harness.peer("graph-tool")
    if gt:
        g = gt.Graph(directed=False)
        g.add_vertex(n)
        weight = g.new_edge_property("int64_t")
        g.add_edge_list(np.stack([lo, hi, w.astype(np.uint32)], axis=1), eprops=[weight])
        found = {}
        t = harness.measure(lambda: found.update(d=gt.shortest_distance(g, source=g.vertex(source), weights=weight)),
                            repeats=options.repeats)
        graph_tool_distances = found["d"].a.astype(np.float64)
        graph_tool_distances[graph_tool_distances >= np.iinfo(np.int64).max] = np.inf
        report.add("weighted", case, "graph-tool shortest_distance", t, note=agreement(ours, graph_tool_distances))
        times["graph-tool"] = t.median
        del g
    gc.collect()
    dynamic_peer = None
    if nk_graph is not None:
        dyn = nk.distance.DynDijkstra(nk_graph, source)
        dyn.run()
        dynamic_peer = (nk, nk_graph, dyn)
    return times, dynamic_peer


def networkit_distances(values) -> np.ndarray:
    found = np.asarray(values, dtype=np.float64)
    return np.where(found >= np.finfo(np.float64).max, np.inf, found)


def agreement(ours: np.ndarray, theirs) -> str:
    return "same distances" if np.array_equal(ours, np.asarray(theirs, dtype=np.float64)) else "DIFFERENT distances"


def bench_batches(report, options, sssp, dynamic_peer, n, lo, hi, w, keys, full_seconds, fastest_peer) -> None:
    """Insert-only batches first, on kelvane and NetworKit alike, so that both graphs stay the same and
    the distances can be compared after each size; then weight decreases on kelvane alone."""
    rng = np.random.default_rng(2024)
    present = set()  # pairs inserted by earlier batches
    current = w.copy()  # weights of the R-MAT pairs as lowered so far
    for kind in ("insert-only", "weight-decrease"):
        for size in BATCH_SIZES:
            rounds = 20 if size <= 100 else 5
            make = insert_batch if kind == "insert-only" else decrease_batch
            changes = [make(rng, n, size, lo, hi, current, keys, present) for _ in range(rounds)]
            batches = iter([weighted_batch(*change) for change in changes])
            t = harness.measure(sssp.apply, repeats=rounds - 1, warmup=1, setup=lambda: next(batches))
            case = f"{kind} batch of {size:,}"
            report.add("weighted", case, "kelvane apply", t)
            target = "target at least 100" if (kind, size) == ("insert-only", 100) else ""
            report.add("weighted", case, "speed-up over kelvane full run", value=full_seconds / t.median, unit="x",
                       note=target)
            if fastest_peer is not None:
                report.add("weighted", case, "speed-up over fastest peer", value=fastest_peer / t.median, unit="x")
            if kind == "insert-only" and dynamic_peer is not None:
                peer, split = bench_dynamic_peer(dynamic_peer, changes, rounds)
                theirs = networkit_distances(dynamic_peer[2].getDistances())
                report.add("weighted", case, "networkit addEdges + DynDijkstra", peer,
                           note=f"{split}; {agreement(as_float_distances(sssp.distances), theirs)}")
                report.add("weighted", case, "kelvane / networkit DynDijkstra", value=t.median / peer.median,
                           unit="x", note="target below 1")


def bench_dynamic_peer(dynamic_peer, changes, rounds) -> tuple[harness.Timing, str]:
    """NetworKit's way through a batch of insertions: add the edges to the graph, then hand DynDijkstra
    the same edges as events; both steps are timed, and their medians apart go into the note. The arrays
    and events are made untimed, as kelvane's batches are."""
    nk, graph, dyn = dynamic_peer
    addition = nk.dynamics.GraphEventType.EDGE_ADDITION

    def prepared():
        for u, v, w in changes:
            events = [nk.dynamics.GraphEvent(addition, a, b, c) for a, b, c in zip(u.tolist(), v.tolist(), w.tolist())]
            yield (w.astype(np.float64), (u.astype(np.int64), v.astype(np.int64))), events

    steps = prepared()
    parts = []

    def work(step):
        coo, events = step
        start = time.perf_counter()
        graph.addEdges(coo)
        middle = time.perf_counter()
        dyn.updateBatch(events)
        parts.append((middle - start, time.perf_counter() - middle))

    timing = harness.measure(work, repeats=rounds - 1, warmup=1, setup=lambda: next(steps))
    add_part, update_part = (statistics.median(p) for p in zip(*parts[1:]))
    return timing, f"addEdges {add_part * 1e3:.3f} ms + updateBatch {update_part * 1e3:.3f} ms"


def insert_batch(rng, n, size, lo, hi, current, keys, present):
    """`size` insertions of vertex pairs the graph does not hold, weights 1 to 100, as (u, v, weight) arrays."""
    chosen = []
    while len(chosen) < size:
        u, v = rng.integers(0, n, size=(2, 2 * size), dtype=np.uint64)
        pair = (np.minimum(u, v) << np.uint64(32)) | np.maximum(u, v)
        slot = np.minimum(np.searchsorted(keys, pair), len(keys) - 1)
        new = (keys[slot] != pair) & (u != v)
        for a, b, key in zip(u[new].tolist(), v[new].tolist(), pair[new].tolist()):
            if key not in present and len(chosen) < size:
                present.add(key)
                chosen.append((a, b))
    chosen_pairs = np.array(chosen, dtype=np.uint32)
    weights = rng.integers(1, 101, size=size, dtype=np.uint64)
    return chosen_pairs[:, 0], chosen_pairs[:, 1], weights


def decrease_batch(rng, n, size, lo, hi, current, keys, present):
    """`size` strict weight decreases of distinct R-MAT pairs, each to a weight drawn below the current one."""
    candidates = np.flatnonzero(current > 1)
    picked = rng.choice(candidates, size=size, replace=False)
    lowered = (rng.random(size) * (current[picked] - 1)).astype(np.uint64) + 1
    current[picked] = lowered
    return lo[picked], hi[picked], lowered
