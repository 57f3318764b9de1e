"""Weighted shortest paths on the undirected R-MAT graph with weights 1 to 100: the full Dijkstra run against
scipy.sparse.csgraph, igraph and graph-tool, and `apply` of insert-only and weight-decrease batches against
full runs."""

from __future__ import annotations

import gc

import numpy as np

import harness
import kelvane

BATCH_SIZES = (1, 100, 10_000)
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

    batch = weighted_batch(edges[:, 0], edges[:, 1], weights)
    graph = kelvane.WeightedGraph(n)
    report.add("weighted", f"build {len(edges) / 1e6:.1f}M weighted edges", "kelvane apply",
               harness.measure(lambda: graph.apply(batch), repeats=1, warmup=0))
    del batch
    gc.collect()

    sssp = kelvane.IncrementalWeightedSSSP(graph, source)
    case = f"full Dijkstra, {len(lo) / 1e6:.1f}M edges"
    full = harness.measure(sssp.recompute, repeats=options.repeats)
    report.add("weighted", case, "kelvane recompute", full)
    ours = as_float_distances(sssp.distances)
    peer_times = bench_peers(report, options, case, n, lo, hi, w, source, ours)
    fastest = min(peer_times.values(), default=None)
    if fastest is not None:
        report.add("weighted", case, "kelvane / fastest peer", value=full.median / fastest, unit="x",
                   note=f"{min(peer_times, key=peer_times.get)}; target at most 1.5")
    bench_batches(report, options, sssp, n, lo, hi, w, keys, full.median, fastest)


def bench_peers(report, options, case, n, lo, hi, w, source, ours) -> dict[str, float]:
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
    return times


def agreement(ours: np.ndarray, theirs) -> str:
    return "same distances" if np.array_equal(ours, np.asarray(theirs, dtype=np.float64)) else "DIFFERENT distances"


def bench_batches(report, options, sssp, n, lo, hi, w, keys, full_seconds, fastest_peer) -> None:
    rng = np.random.default_rng(2024)
    present = set()  # pairs inserted by earlier batches
    current = w.copy()  # weights of the R-MAT pairs as lowered so far
    for size in BATCH_SIZES:
        rounds = 20 if size <= 100 else 5
        for kind in ("insert-only", "weight-decrease"):
            make = insert_batch if kind == "insert-only" else decrease_batch
            batches = iter([make(rng, n, size, lo, hi, current, keys, present) for _ in range(rounds)])
            t = harness.measure(sssp.apply, repeats=rounds - 1, warmup=1, setup=lambda: next(batches))
            case = f"{kind} batch of {size:,}"
            report.add("weighted", case, "kelvane apply", t)
            target = "target at least 100" if (kind, size) == ("insert-only", 100) else ""
            report.add("weighted", case, "speed-up over kelvane full run", value=full_seconds / t.median, unit="x",
                       note=target)
            if fastest_peer is not None:
                report.add("weighted", case, "speed-up over fastest peer", value=fastest_peer / t.median, unit="x")


def insert_batch(rng, n, size, lo, hi, current, keys, present) -> kelvane.WeightedUpdateBatch:
    """`size` insertions of vertex pairs the graph does not hold, weights 1 to 100."""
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
    return weighted_batch(chosen_pairs[:, 0], chosen_pairs[:, 1], weights)


def decrease_batch(rng, n, size, lo, hi, current, keys, present) -> kelvane.WeightedUpdateBatch:
    """`size` strict weight decreases of distinct R-MAT pairs, each to a weight drawn below the current one."""
    candidates = np.flatnonzero(current > 1)
    picked = rng.choice(candidates, size=size, replace=False)
    lowered = (rng.random(size) * (current[picked] - 1)).astype(np.uint64) + 1
    current[picked] = lowered
    return weighted_batch(lo[picked], hi[picked], lowered)
