"""Triangle count: construction against igraph, graph-tool and NetworKit, and batches of random updates
against a peer's full recount, on R-MAT graphs and on email-Enron (graph_tool.collection)."""

from __future__ import annotations

import gc

import numpy as np

import harness
import kelvane

BATCH_SIZES = (1, 100, 10_000)


def batch_rounds(size: int) -> int:
    """Batches applied back to back in one timed run: a lone small batch would time cold caches and the
    timer more than the update."""
    return max(5, min(1000, 100_000 // size))


def distinct_undirected(edges: np.ndarray) -> np.ndarray:
    """Distinct pairs (lo, hi), lo < hi: the simple undirected graph the peers count on."""
    lo = np.minimum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    hi = np.maximum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    keys = np.unique(((lo << np.uint64(32)) | hi)[lo != hi])
    return np.stack([(keys >> np.uint64(32)).astype(np.uint32), (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)], 1)


def edge_label(count: int) -> str:
    return f"{count / 1e6:.1f}M edges" if count >= 1_000_000 else f"{count / 1e3:.0f}k edges"


def kelvane_graph(edges: np.ndarray) -> kelvane.Graph:
    graph = kelvane.from_numpy_edges(edges)
    graph.compact()
    return graph


def igraph_count(ig_graph) -> int:
    """igraph's global transitivity is 3 T / (connected triples); the triples follow from the degrees."""
    degrees = np.asarray(ig_graph.degree(), dtype=np.float64)
    return round(ig_graph.transitivity_undirected() * float((degrees * (degrees - 1) / 2).sum()) / 3)


def graph_tool_count(gt, gt_graph) -> int:
    return int(gt.global_clustering(gt_graph, ret_counts=True)[1])


def peers_on(distinct: np.ndarray, n: int) -> dict:
    """Counting functions of the installed peers, each on its own copy of the graph."""
    counters = {}
    ig = harness.peer("igraph")
    if ig:
        ig_graph = ig.Graph(n=n, edges=distinct, directed=False)
        counters["igraph transitivity"] = lambda: igraph_count(ig_graph)
    gt = harness.peer("graph-tool")
    if gt:
        gt_graph = gt.Graph(directed=False)
        gt_graph.add_vertex(n)
        gt_graph.add_edge_list(distinct)
        counters["graph-tool global_clustering"] = lambda: graph_tool_count(gt, gt_graph)
    nk = harness.peer("networkit")
    if nk:
        nk_graph = harness.networkit_graph(distinct, n)
        nk_graph.indexEdges()  # the edge scores need edge ids; made once, as the graph is
        counters["networkit TriangleEdgeScore"] = lambda: networkit_count(nk, nk_graph)
    return counters


def networkit_count(nk, nk_graph) -> int:
    """Every triangle is counted once on each of its three edges."""
    score = nk.sparsification.TriangleEdgeScore(nk_graph)
    score.run()
    return round(sum(score.scores()) / 3)


def bench_construction(report, options, name, graph, distinct, n) -> tuple[int, float | None]:
    """Returns kelvane's count and the fastest peer's median time."""
    case = f"{name}: construction"
    counts = {}

    def ours():
        counts["kelvane"] = kelvane.IncrementalTriangleCount(graph).value()
    report.add("triangles", case, "kelvane", harness.measure(ours, repeats=options.repeats))
    fastest = None
    for label, count in peers_on(distinct, n).items():
        def theirs(count=count, label=label):
            counts[label] = count()
        repeats = options.repeats if len(distinct) <= 2_000_000 else 1
        timing = harness.measure(theirs, repeats=repeats, warmup=0 if repeats == 1 else 1)
        report.add("triangles", case, label, timing)
        fastest = timing.median if fastest is None else min(fastest, timing.median)
    gc.collect()
    if len(set(counts.values())) != 1:
        raise AssertionError(f"triangle counts disagree on {name}: {counts}")
    report.add("triangles", f"{name}: triangles", "all agree", value=counts["kelvane"], unit="triangles",
               note=str(counts["kelvane"]))
    return counts["kelvane"], fastest


def bench_updates(report, options, name, graph, distinct, n, fastest_peer) -> None:
    """Batches of half removals of present edges and half insertions of random pairs, each batch new.
    The note gives the mean smaller endpoint degree, which the cost of an update follows."""
    counter = kelvane.IncrementalTriangleCount(graph)
    degrees = np.bincount(distinct.ravel(), minlength=n)
    seeds = iter(range(1, 1 << 30))
    for size in BATCH_SIZES:
        rounds = batch_rounds(size)
        smaller_degrees = []

        def next_batches(size=size, rounds=rounds):
            batches = []
            for _ in range(rounds):
                removals, insertions = harness.random_update_batch(distinct, n, size, seed=next(seeds))
                pairs = np.concatenate([removals, insertions])
                smaller_degrees.append(np.minimum(degrees[pairs[:, 0]], degrees[pairs[:, 1]]).mean())
                batch = kelvane.UpdateBatch()
                for u, v in removals.tolist():
                    batch.remove(u, v)
                for u, v in insertions.tolist():
                    batch.add(u, v)
                batches.append(batch)
            return batches

        def ours(batches):
            for batch in batches:
                counter.apply(batch)
        runs = harness.measure(ours, repeats=options.repeats, warmup=1, setup=next_batches)
        timing = harness.Timing(runs.median / rounds, runs.minimum / rounds, runs.maximum / rounds)
        case = f"{name}: batch of {size:,}"
        per_update = timing.median / size * 1e6
        smaller = float(np.mean(smaller_degrees))
        report.add("triangles", case, "kelvane apply", timing,
                   note=f"{per_update:.2f} us/update; mean smaller degree {smaller:.1f}, "
                        f"{per_update / smaller * 1e3:.0f} ns per unit; {rounds} batches per run")
        if fastest_peer is not None:
            report.add("triangles", case, "fastest peer, full recount", fastest_peer,
                       note="one recount, whatever the batch size")
    if counter.value() != kelvane.IncrementalTriangleCount(graph).value():
        raise AssertionError(f"incremental count drifted on {name}")


def rmat_case(report, options, scale, with_peers) -> None:
    n = 1 << scale
    edges = harness.rmat_edges(scale, options.edge_factor)
    distinct = distinct_undirected(edges)
    graph = kelvane_graph(edges)
    name = f"R-MAT {scale} ({edge_label(len(distinct))})"
    if with_peers:
        _, fastest = bench_construction(report, options, name, graph, distinct, n)
    else:
        report.add("triangles", f"{name}: construction", "kelvane",
                   harness.measure(lambda: kelvane.IncrementalTriangleCount(graph), repeats=options.repeats))
        fastest = None
    bench_updates(report, options, name, graph, distinct, n, fastest)


def enron_case(report, options) -> None:
    gt = harness.peer("graph-tool")
    if gt is None:
        return
    import graph_tool.collection
    source = graph_tool.collection.data["email-Enron"]
    n = source.num_vertices()
    distinct = distinct_undirected(source.get_edges()[:, :2].astype(np.uint32))
    graph = kelvane_graph(distinct)
    name = f"email-Enron ({edge_label(len(distinct))})"
    _, fastest = bench_construction(report, options, name, graph, distinct, n)
    bench_updates(report, options, name, graph, distinct, n, fastest)


def run(report: harness.Report, options) -> None:
    enron_case(report, options)
    scales = [s for s in (options.scale - 4, options.scale - 2) if s >= 10]
    for scale in scales:
        rmat_case(report, options, scale, with_peers=False)
        gc.collect()
    rmat_case(report, options, options.scale, with_peers=True)
