"""Arrays in and out through kelvane_ext: result arrays against the module's lists, batches from columns
against Python loops, edge export against the graph's bulk build, weighted import against SciPy's weighted
CSR build of the same array. One R-MAT graph, undirected, built from its array."""

from __future__ import annotations

import time

import numpy as np

import harness
import kelvane

try:
    import kelvane_ext as ke
except ImportError:  # an installation without the companion module
    ke = None


def run(report: harness.Report, options) -> None:
    if ke is None:
        print("kelvane_ext is not installed; skipped")
        return
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    n = 1 << options.scale
    m = len(edges)
    repeats = options.repeats
    tag = f"rmat s{options.scale}"

    build = harness.measure(lambda: kelvane.from_numpy_edges(edges), repeats=repeats)
    report.add("arrays", f"{tag}: graph out", "kelvane from_numpy_edges (the build, for scale)", build)
    graph = kelvane.from_numpy_edges(edges)
    timing = harness.measure(lambda: ke.edges(graph), repeats=repeats)
    report.add("arrays", f"{tag}: graph out", "kelvane_ext edges(graph)", timing)
    report.add("arrays", f"{tag}: graph out", "edges / build", value=timing.median / build.median, unit="x")
    report.add("arrays", f"{tag}: graph out", "kelvane_ext to_scipy_csr(graph)",
               harness.measure(lambda: ke.to_scipy_csr(graph), repeats=repeats))
    report.add("arrays", f"{tag}: graph out", "kelvane_ext to_arrow_table(graph)",
               harness.measure(lambda: ke.to_arrow_table(graph), repeats=repeats))
    if options.scale <= 20:
        def by_neighbors():
            for u in range(graph.vertex_count):
                graph.neighbors(u)
        report.add("arrays", f"{tag}: graph out", "Graph.neighbors(u) for every u",
                   harness.measure(by_neighbors, repeats=1, warmup=0))

    results(report, options, graph, tag, n)
    batches(report, options, edges, n, tag)
    weighted_import(report, options, edges, n, m, tag)


def results(report, options, graph, tag, n) -> None:
    repeats = max(5, options.repeats)
    ids = np.random.default_rng(3).integers(0, n, 10_000).astype(np.uint32)
    analyses = [
        ("distances", "IncrementalBFS.distances", kelvane.IncrementalBFS(graph, 0), ke.distances, "distances"),
        ("core_numbers", "IncrementalKCore.core", kelvane.IncrementalKCore(graph), ke.core_numbers, "core"),
        ("pagerank_values", "IncrementalPageRank.values", kelvane.IncrementalPageRank(graph), ke.pagerank_values,
         "values"),
    ]
    for name, list_name, analysis, function, attribute in analyses:
        case = f"{tag}: {name} of {n:,} vertices"
        report.add("arrays", case, f"kelvane_ext {name}", harness.measure(lambda: function(analysis), repeats=repeats))
        report.add("arrays", case, f"list {list_name}",
                   harness.measure(lambda: getattr(analysis, attribute), repeats=repeats))
        report.add("arrays", case, f"np.array({list_name})",
                   harness.measure(lambda: np.array(getattr(analysis, attribute)), repeats=repeats))
        report.add("arrays", f"{tag}: {name} of 10,000 given vertices", f"kelvane_ext {name}",
                   harness.measure(lambda: function(analysis, ids), repeats=51, clock=time.thread_time))
        del analysis
    components = kelvane.IncrementalComponents(graph)
    case = f"{tag}: component_roots of {n:,} vertices"
    report.add("arrays", case, "kelvane_ext component_roots",
               harness.measure(lambda: ke.component_roots(components), repeats=repeats))
    report.add("arrays", case, "[component(v) for v in range(n)]",
               harness.measure(lambda: [components.component(v) for v in range(n)], repeats=1))
    report.add("arrays", f"{tag}: component_roots of 10,000 given vertices", "kelvane_ext component_roots",
               harness.measure(lambda: ke.component_roots(components, ids), repeats=51, clock=time.thread_time))


def batches(report, options, edges, n, tag) -> None:
    rows = 1 << 20
    rng = np.random.default_rng(4)
    picked = edges[rng.integers(0, len(edges), rows)]
    u = np.ascontiguousarray(picked[:, 0])
    v = np.ascontiguousarray(picked[:, 1])
    kind = (rng.random(rows) < 0.5).astype(np.uint8)
    stamps = np.arange(rows, dtype=np.uint64)
    case = f"{tag}: batch of {rows:,} rows"
    u64, v64 = u.astype(np.int64), v.astype(np.int64)
    forms = [
        ("update_batch(u, v), uint32 columns", lambda: ke.update_batch(u, v)),
        ("update_batch(u, v, kind, timestamp), exact dtypes", lambda: ke.update_batch(u, v, kind, stamps)),
        ("update_batch(u, v), int64 columns", lambda: ke.update_batch(u64, v64)),
        ("weighted_update_batch(u, v, weight)", lambda: ke.weighted_update_batch(u, v, stamps)),
    ]
    for name, work in forms:
        timing = harness.measure(work, repeats=max(5, options.repeats))
        report.add("arrays", case, f"kelvane_ext {name}", value=rows / timing.median, unit="rows/s",
                   note=f"{timing.median * 1e3:.2f} ms ({timing.minimum * 1e3:.2f}..{timing.maximum * 1e3:.2f})")
    def loop():
        batch = kelvane.UpdateBatch()
        add, remove = batch.add, batch.remove
        for a, b, k in zip(u.tolist(), v.tolist(), kind.tolist()):
            (add if k else remove)(a, b)
        return batch
    timing = harness.measure(loop, repeats=1)
    report.add("arrays", case, "UpdateBatch.add/remove in a Python loop", value=rows / timing.median, unit="rows/s",
               note=f"{timing.median * 1e3:.0f} ms")
    # The same records through Graph.apply, filled either way, each on a fresh copy of the graph.
    from_columns = ke.update_batch(u, v, kind)
    looped = loop()
    for name, batch in (("Graph.apply(update_batch(...))", from_columns),
                        ("Graph.apply(batch filled in Python)", looped)):
        timing = harness.measure(lambda g: g.apply(batch), repeats=options.repeats,
                                 setup=lambda: kelvane.from_numpy_edges(edges))
        report.add("arrays", case, name, value=rows / timing.median, unit="upd/s",
                   note=f"{timing.median * 1e3:.0f} ms")


def weighted_import(report, options, edges, n, m, tag) -> None:
    weights = harness.edge_weights(m)
    case = f"{tag}: weighted import of {m:,} edges"
    scipy = harness.peer("scipy")
    reference = symmetric = None
    if scipy is not None:
        u, v = edges[:, 0], edges[:, 1]
        reference = harness.measure(lambda: scipy.sparse.csr_array((weights, (u, v)), shape=(n, n)),
                                    repeats=options.repeats)
        report.add("arrays", case, "scipy csr_array((w, (u, v))), one direction", reference)
        # Both directions of every edge, as an undirected graph stores them (bench_weighted's peer).
        rows, cols, both = np.concatenate([u, v]), np.concatenate([v, u]), np.concatenate([weights, weights])
        symmetric = harness.measure(lambda: scipy.sparse.csr_array((both, (rows, cols)), shape=(n, n)),
                                    repeats=options.repeats)
        report.add("arrays", case, "scipy csr_array, both directions", symmetric)
        del rows, cols, both
    for directed in (True, False):
        timing = harness.measure(lambda: ke.weighted_from_numpy_edges(edges, weights, directed=directed),
                                 repeats=options.repeats)
        name = f"kelvane_ext weighted_from_numpy_edges, {'directed' if directed else 'undirected'}"
        report.add("arrays", case, name, timing)
        if reference is not None:
            report.add("arrays", case, f"{name} / scipy one direction", value=timing.median / reference.median,
                       unit="x")
            if not directed:
                report.add("arrays", case, f"{name} / scipy both directions",
                           value=timing.median / symmetric.median, unit="x")
