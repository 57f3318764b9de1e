"""Threads: the parallel forms of kelvane_ext against one core, with NetworKit at the same thread counts.

For each computation with a parallel form the whole computation is timed at 1, 2, 4, 8 and 15 threads
(KELVANE_BENCH_THREADS overrides, comma-separated), kelvane through kelvane_ext with threads=t and
NetworKit after networkit.setNumberOfThreads(t). The speed-up column is each time over the same
implementation's one-thread time. The machine is shared: parallel timings vary with its load, so the
minimum of the repeats is printed beside the median. PageRank runs a fixed 20 iterations on both
(tolerance 0), on the undirected R-MAT graph with sinks spread evenly; weighted SSSP has weights 1 .. 100.
Components are built whole (the forest and its rings) beside NetworKit's ConnectedComponents and
ParallelConnectedComponents. K-core is the whole construction (core numbers, k-order counts, component
labels) against NetworKit's CoreDecomposition. KELVANE_BENCH_COMPUTATIONS picks some of build, pagerank,
bfs, sssp, triangles, components, kcore (default all).
KELVANE_BENCH_PEERS picks the peers (comma-separated; default networkit, "none" for kelvane alone, as at
scales whose peer graph does not fit beside kelvane's): networkit, and graph-tool, whose PageRank and
triangle count (global_clustering) run with OpenMP after openmp_set_num_threads(t). Each computation's
graph is built only when one of the chosen computations needs it, so a run of weighted SSSP alone holds
the weighted graph only.
"""

from __future__ import annotations

import ctypes
import gc
import os

import numpy as np

import harness
import kelvane
import kelvane_ext

DAMPING = 0.85
ITERATIONS = 20


def measure(work, *, repeats: int):
    """The harness's timing; from scale 22 on without a warm-up run, whose cost there is minutes. From
    scale 24 on the allocator's free memory goes back to the kernel before each run (untimed): the
    previous run's graph, freed into malloc's arenas, is still charged to the memory cgroup, and the
    library's memory check, which reads the cgroup, would refuse the next build in a cgroup that holds
    one graph."""
    if not TRIM:
        return harness.measure(work, repeats=repeats, warmup=WARMUP)
    return harness.measure(lambda _: work(), repeats=repeats, warmup=WARMUP, setup=trim)


def trim() -> None:
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)


WARMUP = 1
TRIM = False


def thread_counts() -> list[int]:
    text = os.environ.get("KELVANE_BENCH_THREADS", "1,2,4,8,15")
    return [int(t) for t in text.split(",") if t]


def add_series(report, case: str, implementation: str, timings: dict) -> None:
    one = timings[min(timings)].median
    for threads, timing in timings.items():
        report.add("threads", f"{case} @ {threads}", implementation, timing,
                   note=f"speed-up {one / timing.median:.2f}x")


def run(report: harness.Report, options) -> None:
    global WARMUP, TRIM
    WARMUP = 0 if options.scale >= 22 else 1
    TRIM = options.scale >= 24
    n = 1 << options.scale
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    counts = thread_counts()
    wanted = set(os.environ.get("KELVANE_BENCH_COMPUTATIONS",
                                "build,pagerank,bfs,sssp,triangles,components,kcore").split(","))
    peers = set(os.environ.get("KELVANE_BENCH_PEERS", "networkit").split(","))

    if "build" in wanted:
        add_series(report, "bulk build (from_numpy_edges)", "kelvane_ext", {
            t: measure(lambda t=t: kelvane_ext.from_numpy_edges(edges, threads=t), repeats=options.repeats)
            for t in counts})
        gc.collect()
    unweighted = wanted & {"pagerank", "bfs", "triangles", "components", "kcore"}
    if TRIM:
        trim()
    graph = kelvane_ext.from_numpy_edges(edges, threads=max(counts)) if unweighted else None

    if "pagerank" in wanted:
        pagerank = kelvane_ext.construct(kelvane.IncrementalPageRank, graph, threads=1)
        add_series(report, "PageRank, 20 iterations", "kelvane_ext", {
            t: measure(lambda t=t: kelvane_ext.recompute(pagerank, threads=t, max_iterations=ITERATIONS,
                                                                 tol=0.0), repeats=options.repeats)
            for t in counts})
        del pagerank
        gc.collect()

    if "bfs" in wanted:
        source = int(edges[0, 0])
        bfs = kelvane_ext.construct(kelvane.IncrementalBFS, graph, source, threads=1)
        add_series(report, "BFS", "kelvane_ext", {
            t: measure(lambda t=t: kelvane_ext.recompute(bfs, threads=t), repeats=options.repeats)
            for t in counts})
        del bfs

    if "triangles" in wanted:
        add_series(report, "triangle count", "kelvane_ext", {
            t: measure(lambda t=t: kelvane_ext.construct(kelvane.IncrementalTriangleCount, graph, threads=t),
                               repeats=options.repeats)
            for t in counts})

    if "components" in wanted:
        add_series(report, "components", "kelvane_ext", {
            t: measure(lambda t=t: kelvane_ext.construct(kelvane.IncrementalComponents, graph, threads=t),
                               repeats=options.repeats)
            for t in counts})
    if "kcore" in wanted:
        kcore = kelvane_ext.construct(kelvane.IncrementalKCore, graph, threads=1)
        add_series(report, "k-core", "kelvane_ext", {
            t: measure(lambda t=t: kelvane_ext.recompute(kcore, threads=t), repeats=options.repeats)
            for t in counts})
        del kcore
        gc.collect()

    del graph
    gc.collect()

    if TRIM:
        trim()
    weights = harness.edge_weights(len(edges)) if "sssp" in wanted else None
    if "sssp" in wanted:
        weighted = kelvane_ext.weighted_from_numpy_edges(edges, weights)
        sssp = kelvane_ext.construct(kelvane.IncrementalWeightedSSSP, weighted, int(edges[0, 0]), threads=1)
        add_series(report, "weighted SSSP", "kelvane_ext", {
            t: measure(lambda t=t: kelvane_ext.recompute(sssp, threads=t), repeats=options.repeats)
            for t in counts})
        del sssp, weighted
        gc.collect()

    nk = harness.peer("networkit") if "networkit" in peers else None
    if nk:
        g = harness.networkit_graph(edges, n, directed=False) if unweighted else None
        if g is not None:
            g.indexEdges()

        def nk_series(case, work, implementation="networkit"):
            timings = {}
            for t in counts:
                nk.setNumberOfThreads(t)
                timings[t] = measure(work, repeats=options.repeats)
            nk.setNumberOfThreads(1)
            add_series(report, case, implementation, timings)

        if "build" in wanted:
            # NetworKit builds from the distinct edges, deduplicated beforehand and outside the timing.
            u, v = edges[:, 0].astype(np.uint64), edges[:, 1].astype(np.uint64)
            low, high = np.minimum(u, v), np.maximum(u, v)
            keys = np.unique((low << np.uint64(32)) | high)
            keys = keys[(keys >> np.uint64(32)) != (keys & np.uint64(0xFFFFFFFF))]
            coo = (np.ones(len(keys)), ((keys >> np.uint64(32)).astype(np.int64),
                                        (keys & np.uint64(0xFFFFFFFF)).astype(np.int64)))
            nk_series("bulk build (from_numpy_edges)", lambda: nk.GraphFromCoo(coo, n=n, directed=False))
            del keys, coo, u, v, low, high
        if "pagerank" in wanted:
            def nk_pagerank():
                solver = nk.centrality.PageRank(g, damp=DAMPING, tol=0.0,
                                                distributeSinks=nk.centrality.SinkHandling.DistributeSinks)
                solver.maxIterations = ITERATIONS
                solver.norm = nk.centrality.Norm.L1_NORM
                solver.run()
            nk_series("PageRank, 20 iterations", nk_pagerank)
        if "bfs" in wanted:
            nk_series("BFS", lambda: nk.distance.BFS(g, int(edges[0, 0]), storePaths=False).run())
        if "sssp" in wanted:
            gw = harness.networkit_graph(edges, n, directed=False, weights=weights)
            nk_series("weighted SSSP", lambda: nk.distance.Dijkstra(gw, int(edges[0, 0]), storePaths=False).run())
            del gw
        if "triangles" in wanted:
            # The total is the sum of the per-vertex counts over three.
            nk_series("triangle count", lambda: nk.sparsification.TriangleEdgeScore(g).run())
        if "components" in wanted:
            nk_series("components", lambda: nk.components.ConnectedComponents(g).run())
            nk_series("components", lambda: nk.components.ParallelConnectedComponents(g).run(),
                      "networkit ParallelConnectedComponents")
        if "kcore" in wanted:
            nk_series("k-core", lambda: nk.centrality.CoreDecomposition(g).run())
        del g
        gc.collect()

    gt = harness.peer("graph-tool") if "graph-tool" in peers else None
    if gt and wanted & {"pagerank", "triangles"}:
        gt_graph = gt.Graph(directed=False)
        gt_graph.add_vertex(n)
        gt_graph.add_edge_list(distinct_edges(edges))

        def gt_series(case, work):
            timings = {}
            for t in counts:
                gt.openmp_set_num_threads(t)
                timings[t] = measure(work, repeats=options.repeats)
            gt.openmp_set_num_threads(1)
            add_series(report, case, "graph-tool", timings)

        if "pagerank" in wanted:
            gt_series("PageRank, 20 iterations",
                      lambda: gt.pagerank(gt_graph, damping=DAMPING, epsilon=0.0, max_iter=ITERATIONS))
        if "triangles" in wanted:
            gt_series("triangle count", lambda: gt.global_clustering(gt_graph, ret_counts=True))


def distinct_edges(edges: np.ndarray) -> np.ndarray:
    """The distinct undirected edges without self-loops, as an (m, 2) int64 array (graph-tool's simple graph)."""
    u, v = edges[:, 0].astype(np.uint64), edges[:, 1].astype(np.uint64)
    keys = np.unique((np.minimum(u, v) << np.uint64(32)) | np.maximum(u, v))
    keys = keys[(keys >> np.uint64(32)) != (keys & np.uint64(0xFFFFFFFF))]
    return np.stack([(keys >> np.uint64(32)).astype(np.int64), (keys & np.uint64(0xFFFFFFFF)).astype(np.int64)],
                    axis=1)
