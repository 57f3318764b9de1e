"""PageRank: full solves per iteration and to convergence against the peers, and incremental batches
(apply, apply_validated) against a full solve, with their fallback rate and resulting l1_error.

Peers: SciPy's sparse power iteration (the transposed transition matrix built once as CSR with 32-bit
indices, one product per step, dangling mass spread evenly as kelvane does), NetworKit's PageRank
(sinks distributed; NetworKit spreads no mass from isolated vertices of an undirected graph, so its
undirected values differ), graph-tool, igraph's PRPACK and networkx where it fits.

The update batches are R-MAT edges held out of the generated list, so they follow the graph's own
distribution and mostly join existing vertices. Directed and undirected R-MAT graphs have many dangling
(or isolated) vertices, which make local repairs fall back; the "+ ring" variants add i -> i + 1 for
every vertex, so nothing dangles and the local repair path is measured too. Self-loops are dropped
so that every implementation solves the same model.
"""

from __future__ import annotations

import gc
import statistics
import time

import numpy as np

import harness
import kelvane

DAMPING = 0.85
# (batch size, rounds); every round of apply and of apply_validated gets its own held-out edges.
BATCHES = ((1, 5), (100, 5), (10_000, 3))
PER_ITERATION_COUNTS = (1, 11)
NETWORKX_MAX_EDGES = 2_000_000


def held_out_count() -> int:
    return 2 * sum(size * rounds for size, rounds in BATCHES)


def build_graph(n: int, directed: bool, edges: np.ndarray) -> kelvane.Graph:
    graph = kelvane.Graph(n, directed)
    graph.apply(harness.fill_batch(edges))
    graph.compact()
    return graph


def distinct_edges(edges: np.ndarray, directed: bool) -> np.ndarray:
    """The edge set kelvane stores: repeats dropped, undirected pairs once."""
    u = edges[:, 0].astype(np.uint64)
    v = edges[:, 1].astype(np.uint64)
    if not directed:
        u, v = np.minimum(u, v), np.maximum(u, v)
    keys = np.unique((u << np.uint64(32)) | v)
    return np.stack([(keys >> np.uint64(32)).astype(np.uint32), (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)], 1)


def timing_of(runs: list[float]) -> harness.Timing:
    return harness.Timing(statistics.median(runs), min(runs), max(runs), runs)


def l1_distance(values, reference: np.ndarray) -> float:
    return float(np.abs(np.asarray(values, dtype=np.float64) - reference).sum())


def run(report: harness.Report, options) -> None:
    scale, n = options.scale, 1 << options.scale
    edges = harness.rmat_edges(scale, options.edge_factor)
    # Self-loops dropped: peers count an undirected loop twice in the degree, kelvane once.
    edges = edges[edges[:, 0] != edges[:, 1]]
    held = held_out_count()
    base, updates = edges[:-held], edges[-held:]
    ring = np.stack([np.arange(n, dtype=np.uint32), ((np.arange(n) + 1) % n).astype(np.uint32)], axis=1)
    for directed in (True, False):
        kind = "directed" if directed else "undirected"
        graph = build_graph(n, directed, base)
        bench_full_solve(report, options, graph, distinct_edges(base, directed), n, directed, kind)
        bench_updates(report, options, graph, updates, f"{kind} R-MAT")
        del graph
        gc.collect()
        graph = build_graph(n, directed, np.concatenate([base, ring]))
        bench_updates(report, options, graph, updates, f"{kind} R-MAT + ring")
        del graph
        gc.collect()


# ---------------------------------------------------------------- full solves

def bench_full_solve(report, options, graph, distinct, n, directed, kind) -> None:
    pagerank = kelvane.IncrementalPageRank(graph, DAMPING)
    # Reference: converged to changes of 1e-16, below every tolerance measured here.
    pagerank.recompute(2000, 1e-16)
    reference = np.asarray(pagerank.values)
    case_iteration = f"{kind}: one iteration"

    def kelvane_iterations(count):
        return harness.measure(lambda: pagerank.recompute(count, 0.0), repeats=options.repeats)

    add_per_iteration(report, case_iteration, "kelvane", kelvane_iterations)
    tolerances = (1e-6, 1e-9)
    for eps in tolerances:
        case = f"{kind}: to L1 change < {eps:g}"
        # linf <= eps / n bounds the L1 change by eps: at least as strict as the peers' L1 test.
        t = harness.measure(lambda: pagerank.recompute(2000, eps / n), repeats=options.repeats)
        report.add("pagerank", case, "kelvane", t, note=accuracy_note(pagerank.last_repair_iterations,
                                                                       pagerank.values, reference))
    pagerank.recompute()

    gt = harness.peer("graph-tool")
    if gt:
        g = gt.Graph(directed=directed)
        g.add_vertex(n)
        g.add_edge_list(distinct)

        def gt_iterations(count):
            return harness.measure(lambda: gt.pagerank(g, damping=DAMPING, epsilon=0.0, max_iter=count),
                                   repeats=options.repeats)

        add_per_iteration(report, case_iteration, "graph-tool", gt_iterations)
        for eps in tolerances:
            result = {}

            def solve():
                result["ranks"], result["iterations"] = gt.pagerank(g, damping=DAMPING, epsilon=eps, max_iter=0,
                                                                    ret_iter=True)
            t = harness.measure(solve, repeats=options.repeats)
            report.add("pagerank", f"{kind}: to L1 change < {eps:g}", "graph-tool", t,
                       note=accuracy_note(result["iterations"], result["ranks"].a, reference))
        del g
        gc.collect()

    sp = harness.peer("scipy")
    if sp:
        build = {}

        def build_matrix():
            build["matrix"], build["dangling"] = scipy_transition(sp, distinct, n, directed)
        setup = harness.measure(build_matrix, repeats=1, warmup=0)
        matrix, dangling = build["matrix"], build["dangling"]

        def sp_iterations(count):
            return harness.measure(lambda: scipy_pagerank(matrix, dangling, count, 0.0), repeats=options.repeats)

        add_per_iteration(report, case_iteration, "scipy power iteration", sp_iterations,
                          note=f"transition matrix built once in {setup.median * 1e3:.0f} ms")
        for eps in tolerances:
            result = {}

            def solve():
                result["ranks"], result["iterations"] = scipy_pagerank(matrix, dangling, 2000, eps)
            t = harness.measure(solve, repeats=options.repeats)
            report.add("pagerank", f"{kind}: to L1 change < {eps:g}", "scipy power iteration", t,
                       note=accuracy_note(result["iterations"], result["ranks"], reference))
        del matrix, dangling, build
        gc.collect()

    nk = harness.peer("networkit")
    if nk:
        g = harness.networkit_graph(distinct, n, directed=directed)

        def nk_solve(max_iterations, tol):
            solver = nk.centrality.PageRank(g, damp=DAMPING, tol=tol,
                                            distributeSinks=nk.centrality.SinkHandling.DistributeSinks)
            solver.maxIterations = max_iterations
            solver.norm = nk.centrality.Norm.L1_NORM
            solver.run()
            return solver

        def nk_iterations(count):
            return harness.measure(lambda: nk_solve(count, 0.0), repeats=options.repeats)

        add_per_iteration(report, case_iteration, "networkit PageRank", nk_iterations)
        for eps in tolerances:
            result = {}

            def solve():
                result["solver"] = nk_solve(2000, eps)
            t = harness.measure(solve, repeats=options.repeats)
            report.add("pagerank", f"{kind}: to L1 change < {eps:g}", "networkit PageRank", t,
                       note=accuracy_note(result["solver"].numberOfIterations(), result["solver"].scores(), reference))
        del g
        gc.collect()

    ig = harness.peer("igraph")
    if ig:
        g = ig.Graph(n=n, edges=distinct, directed=directed)
        result = {}

        def prpack():
            result["ranks"] = g.pagerank(damping=DAMPING, implementation="prpack")
        t = harness.measure(prpack, repeats=options.repeats)
        report.add("pagerank", f"{kind}: to convergence, own criterion", "igraph PRPACK", t,
                   note=accuracy_note(None, result["ranks"], reference))
        del g
        gc.collect()

    nx = harness.peer("networkx")
    if nx and len(distinct) <= NETWORKX_MAX_EDGES:
        g = nx.DiGraph() if directed else nx.Graph()
        g.add_nodes_from(range(n))
        g.add_edges_from(distinct.tolist())

        def nx_iterations(count):
            def work():
                try:
                    nx.pagerank(g, alpha=DAMPING, max_iter=count, tol=0.0, weight=None)
                except nx.PowerIterationFailedConvergence:
                    pass
            return harness.measure(work, repeats=options.repeats)

        add_per_iteration(report, case_iteration, "networkx", nx_iterations)
        for eps in tolerances:
            result = {}

            def solve():
                result["ranks"] = nx.pagerank(g, alpha=DAMPING, max_iter=2000, tol=eps / n, weight=None)
            t = harness.measure(solve, repeats=options.repeats)
            ranks = np.array([result["ranks"][v] for v in range(n)])
            report.add("pagerank", f"{kind}: to L1 change < {eps:g}", "networkx", t,
                       note=accuracy_note(None, ranks, reference))
        del g
        gc.collect()
    elif nx:
        report.add("pagerank", case_iteration, "networkx", None, note=f"skipped above {NETWORKX_MAX_EDGES:,} edges")
    add_iteration_ratio(report, case_iteration)


def add_per_iteration(report, case, implementation, time_iterations, note="") -> None:
    """One iteration's cost as the difference of two fixed iteration counts, so setup cancels out; the
    range comes from the fastest and slowest runs of each count."""
    few, many = PER_ITERATION_COUNTS
    t_few, t_many = time_iterations(few), time_iterations(many)
    per_iteration = harness.Timing((t_many.median - t_few.median) / (many - few),
                                   max(0.0, (t_many.minimum - t_few.maximum) / (many - few)),
                                   (t_many.maximum - t_few.minimum) / (many - few))
    setup = t_few.median - few * per_iteration.median
    text = f"setup per solve {setup * 1e3:.1f} ms" + (f"; {note}" if note else "")
    report.add("pagerank", case, implementation, per_iteration, note=text)


def add_iteration_ratio(report, case) -> None:
    """kelvane's iteration against the fastest single-threaded peer's, measured above in this run."""
    rows = {row["implementation"]: row["value"] for row in report.rows
            if row["benchmark"] == "pagerank" and row["case"] == case and row["unit"] == "s"}
    peers = {name: value for name, value in rows.items() if name != "kelvane" and value}
    if "kelvane" not in rows or not peers:
        return
    name, fastest = min(peers.items(), key=lambda item: item[1])
    report.add("pagerank", case, "kelvane / fastest peer", value=rows["kelvane"] / fastest, unit="x",
               note=f"{name}; target at most 0.35")


def scipy_transition(sp, distinct, n, directed):
    """The transposed transition matrix (row v holds 1 / deg(u) for each u in in(v)) as CSR with 32-bit
    indices, and the dangling vertices."""
    u = distinct[:, 0].astype(np.int64)
    v = distinct[:, 1].astype(np.int64)
    if not directed:
        u, v = np.concatenate([u, v]), np.concatenate([v, u])
    degree = np.bincount(u, minlength=n).astype(np.float64)
    matrix = sp.sparse.csr_array((1.0 / degree[u], (v, u)), shape=(n, n))
    matrix.indices = matrix.indices.astype(np.int32)
    matrix.indptr = matrix.indptr.astype(np.int32)
    return matrix, np.flatnonzero(degree == 0)


def scipy_pagerank(matrix, dangling, max_iterations, l1_tol):
    """Power iteration from the uniform vector until the L1 change is below l1_tol (never, for 0)."""
    n = matrix.shape[0]
    x = np.full(n, 1.0 / n)
    for iteration in range(1, max_iterations + 1):
        y = matrix @ x
        y *= DAMPING
        y += (DAMPING * x[dangling].sum() + (1.0 - DAMPING)) / n
        # The old vector's buffer takes the change, so a step allocates only the product.
        np.subtract(y, x, out=x)
        np.abs(x, out=x)
        change = x.sum()
        x = y
        if change < l1_tol:
            break
    return x, iteration


def accuracy_note(iterations, values, reference) -> str:
    text = f"L1 error {l1_distance(values, reference):.2e}"
    return f"{iterations} iterations, {text}" if iterations is not None else text


# ---------------------------------------------------------------- incremental batches

def bench_updates(report, options, graph, updates, kind) -> None:
    n = graph.vertex_count
    pagerank = kelvane.IncrementalPageRank(graph, DAMPING)
    full = harness.measure(lambda: pagerank.recompute(), repeats=options.repeats)
    report.add("pagerank", f"{kind}: full solve (200 it, 1e-12)", "kelvane recompute", full,
               note=f"{pagerank.last_repair_iterations} iterations")
    offset = 0
    for size, rounds in BATCHES:
        chunks = []
        for _ in range(2 * rounds):
            chunks.append(harness.fill_batch(updates[offset:offset + size]))
            offset += size
        plain, validated = chunks[:rounds], chunks[rounds:]

        runs, local_runs, fallbacks, errors, repaired = [], [], 0, [], []
        for batch in plain:
            start = time.perf_counter()
            pagerank.apply(batch)
            elapsed = time.perf_counter() - start
            runs.append(elapsed)
            if pagerank.last_full_recompute_converged and pagerank.last_repaired_vertices == n:
                fallbacks += 1
            else:
                local_runs.append(elapsed)
                repaired.append(pagerank.last_repaired_vertices)
            errors.append(pagerank.validate_against_full().l1_error)
        case = f"{kind}: batch of {size:,}"
        note = f"fallback {fallbacks}/{rounds}, l1_error median {statistics.median(errors):.2e}"
        if repaired:
            note += f", repaired median {statistics.median(repaired):,.0f} of {n:,}"
        apply_timing = timing_of(runs)
        report.add("pagerank", case, "kelvane apply", apply_timing, note=note)
        report.add("pagerank", case, "apply speedup vs full solve", value=full.median / apply_timing.median,
                   unit="x")
        if local_runs:
            local = statistics.median(local_runs)
            report.add("pagerank", case, "local repairs only", local, note=f"{full.median / local:.1f}x vs full solve")

        runs, installed, errors = [], 0, []
        for batch in validated:
            start = time.perf_counter()
            record = pagerank.apply_validated(batch)
            runs.append(time.perf_counter() - start)
            installed += record.fallback_applied
            errors.append(record.l1_error)
        report.add("pagerank", case, "kelvane apply_validated", timing_of(runs),
                   note=f"reference installed {installed}/{rounds}, l1_error median {statistics.median(errors):.2e}")
        pagerank.recompute()
