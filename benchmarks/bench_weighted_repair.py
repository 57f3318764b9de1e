"""Weighted shortest paths under removals and weight increases: `apply` of mixed batches (a quarter each
removals, increases, decreases and insertions) on a weighted grid, on the undirected R-MAT graph and on a
directed grid (every street two one-way edges), all with weights 1 to 100, against kelvane's own full
run; then a routing job end to end (a grid, a depot at its centre, batches of 1,000 mixed changes, the
distances read out after each) against SciPy rebuilding its matrix and running Dijkstra after every
batch and against NetworKit changing its graph and running Dijkstra again (its DynDijkstra takes
insertions only)."""

from __future__ import annotations

import math
import time

import numpy as np

import harness
import kelvane

BATCH_SIZES = (1, 100, 1_000)
TARGETS = {("grid", 100): 50, ("grid", 1_000): 5, ("rmat", 100): 20}
JOB_BATCHES = 10
# Thread CPU time: other jobs on a shared machine then cost only through the memory they share.
CLOCK = time.thread_time


class EdgeStream:
    """The undirected edges of a graph as arrays (ends, weight, alive), and mixed batches drawn from them:
    removals of alive edges, raises and lowerings of their weights, and insertions that reopen removed
    edges or, before any is removed, add new ones (a grid's diagonals, random R-MAT pairs)."""

    def __init__(self, lo, hi, w, n, new_edge, seed):
        extra = 1 << 16
        self.lo = np.concatenate([lo, np.zeros(extra, np.uint32)])
        self.hi = np.concatenate([hi, np.zeros(extra, np.uint32)])
        self.w = np.concatenate([w.astype(np.uint64), np.zeros(extra, np.uint64)])
        self.alive = np.concatenate([np.ones(len(lo), bool), np.zeros(extra, bool)])
        self.count = len(lo)
        self.removed: list[int] = []
        self.n = n
        self.new_edge = new_edge
        self.new_pairs: set[tuple[int, int]] = set()
        self.rng = np.random.default_rng(seed)

    def batch(self, size):
        """One mixed batch as a list of (kind, index, new weight) over the edge arrays, applied to them."""
        quarter = [size // 4 + (1 if i < size % 4 else 0) for i in range(4)]
        picked = set()
        changes = []
        for kind, count in zip(("remove", "raise", "lower"), quarter):
            while count:
                i = int(self.rng.integers(self.count))
                if not self.alive[i] or i in picked or self.w[i] == (1 if kind == "lower" else 100):
                    continue
                picked.add(i)
                count -= 1
                if kind == "remove":
                    self.alive[i] = False
                    self.removed.append(i)
                    changes.append(("remove", i, 0))
                else:
                    old = int(self.w[i])
                    # Weights stay within 1 .. 100: a raise draws above the old weight, a lowering below.
                    new = int(self.rng.integers(old + 1, 101)) if kind == "raise" else int(self.rng.integers(1, old))
                    self.w[i] = new
                    changes.append(("update", i, new))
        for _ in range(quarter[3]):
            if self.removed and len(self.removed) > 4 * size:
                i = self.removed.pop(int(self.rng.integers(len(self.removed))))
            else:
                i = self.count
                self.count += 1
                pair = self.new_edge(self.rng)
                while pair in self.new_pairs:
                    pair = self.new_edge(self.rng)
                self.new_pairs.add(pair)
                self.lo[i], self.hi[i] = pair
            self.alive[i] = True
            self.w[i] = int(self.rng.integers(1, 101))
            changes.append(("add", i, int(self.w[i])))
        return changes

    def kelvane_batch(self, changes):
        batch = kelvane.WeightedUpdateBatch()
        for kind, i, weight in changes:
            u, v = int(self.lo[i]), int(self.hi[i])
            if kind == "remove":
                batch.remove(u, v)
            else:
                getattr(batch, kind)(u, v, weight)
        return batch

    def csr(self, sp):
        """SciPy's symmetric matrix of the alive edges (weights are at least 1, so no explicit zero)."""
        keep = np.flatnonzero(self.alive[:self.count])
        lo, hi, w = self.lo[keep], self.hi[keep], self.w[keep].astype(np.float64)
        loops = lo == hi
        rows = np.concatenate([lo, hi[~loops]])
        cols = np.concatenate([hi, lo[~loops]])
        return sp.sparse.csr_array((np.concatenate([w, w[~loops]]), (rows, cols)), shape=(self.n, self.n))


def grid_edges(side):
    x = np.arange(side * side, dtype=np.uint32)
    right = x[(x % side) + 1 < side]
    down = x[x + side < side * side]
    lo = np.concatenate([right, down])
    hi = np.concatenate([right + 1, down + side]).astype(np.uint32)
    return lo, hi


def grid_stream(scale, seed, directed=False):
    """The grid's edges; directed, each street is two one-way edges with weights of their own."""
    side = 1 << ((scale + 1) // 2)
    lo, hi = grid_edges(side)
    if directed:
        lo, hi = np.concatenate([lo, hi]), np.concatenate([hi, lo])
    w = harness.edge_weights(len(lo), seed=seed)

    def diagonal(rng):
        r, c = int(rng.integers(side - 1)), int(rng.integers(side - 1))
        return r * side + c, (r + 1) * side + c + 1

    return side * side, EdgeStream(lo, hi, w, side * side, diagonal, seed), (side // 2) * side + side // 2


def rmat_stream(scale, edge_factor, seed):
    n = 1 << scale
    edges = harness.rmat_edges(scale, edge_factor)
    u = np.minimum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    v = np.maximum(edges[:, 0], edges[:, 1]).astype(np.uint64)
    keys = np.unique((u << np.uint64(32)) | v)
    lo, hi = (keys >> np.uint64(32)).astype(np.uint32), (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    w = harness.edge_weights(len(lo), seed=seed)

    def random_pair(rng):
        a, b = (int(x) for x in rng.integers(0, n, size=2))
        return min(a, b), max(a, b)

    degree = np.bincount(lo, minlength=n) + np.bincount(hi, minlength=n)
    return n, EdgeStream(lo, hi, w, n, random_pair, seed), int(np.argmax(degree))


def load(n, stream, directed=False):
    graph = kelvane.WeightedGraph(n, directed)
    batch = kelvane.WeightedUpdateBatch()
    add = batch.add
    for a, b, c in zip(stream.lo[:stream.count].tolist(), stream.hi[:stream.count].tolist(),
                       stream.w[:stream.count].tolist()):
        add(a, b, c)
    graph.apply(batch)
    return graph


def run(report: harness.Report, options) -> None:
    for name in ("grid", "rmat", "directed grid"):
        if name == "rmat":
            n, stream, source = rmat_stream(options.scale, options.edge_factor, 32)
        else:
            n, stream, source = grid_stream(options.scale, 31, directed=name == "directed grid")
        bench_batches(report, options, name, n, stream, source, directed=name == "directed grid")
    bench_routing_job(report, options)


def bench_batches(report, options, name, n, stream, source, directed=False):
    graph = load(n, stream, directed)
    sssp = kelvane.IncrementalWeightedSSSP(graph, source)
    label = f"{name} {n / 1e6:.2g}M vertices"  # "label: ..." ties each chart to its full-run line
    full = harness.measure(sssp.recompute, repeats=options.repeats, clock=CLOCK)
    report.add("weighted-repair", f"{label}: full run", "kelvane recompute", full)
    for size in BATCH_SIZES:
        rounds = 30 if size <= 100 else 10
        batches = iter([stream.kelvane_batch(stream.batch(size)) for _ in range(rounds + 1)])
        t = harness.measure(sssp.apply, repeats=rounds, warmup=1, setup=lambda: next(batches), clock=CLOCK)
        distances = sssp.distances
        sssp.recompute()
        same = "same distances as a full run" if distances == sssp.distances else "DIFFERENT distances"
        # How much of the graph such a batch moves: the floor of any exact repair.
        moved = []
        for _ in range(3):
            before = np.asarray(sssp.distances)
            sssp.apply(stream.kelvane_batch(stream.batch(size)))
            moved.append(np.count_nonzero(np.asarray(sssp.distances)[:len(before)] != before) / n)
        case = f"{label}: mixed batch of {size:,}"
        report.add("weighted-repair", case, "kelvane apply", t,
                   note=f"{same}; {np.mean(moved):.2%} of the distances change per batch")
        target = TARGETS.get((name, size))
        report.add("weighted-repair", case, "speed-up over full run", value=full.median / t.median, unit="x",
                   note=f"target at least {target}" if target else "")


def bench_routing_job(report, options):
    """The job end to end: per batch, the change and a fresh read of every distance."""
    n, stream, depot = grid_stream(options.scale, 33)
    graph = load(n, stream)
    sssp = kelvane.IncrementalWeightedSSSP(graph, depot)
    case = f"routing job, grid {n / 1e6:.2g}M, {JOB_BATCHES} batches of 1,000"
    # Each peer replays the same changes from the same start, so the stream is rewound for each; the
    # ends of the edges the batches add stay in the arrays.
    start = (stream.w.copy(), stream.alive.copy(), stream.count)
    work = [stream.batch(1_000) for _ in range(JOB_BATCHES)]
    final = {}

    def rewind():
        stream.w[:], stream.alive[:] = (a.copy() for a in start[:2])
        stream.count = start[2]

    def replay(changes):
        for kind, i, weight in changes:
            stream.alive[i] = kind != "remove"
            if kind != "remove":
                stream.w[i] = weight
            stream.count = max(stream.count, i + 1)

    batches = [stream.kelvane_batch(changes) for changes in work]

    parts = [0.0, 0.0]

    def ours():
        for batch in batches:
            start_time = CLOCK()
            sssp.apply(batch)
            middle = CLOCK()
            final["kelvane"] = sssp.distances
            parts[0] += middle - start_time
            parts[1] += CLOCK() - middle

    t = harness.measure(ours, repeats=1, warmup=0, clock=CLOCK)
    report.add("weighted-repair", case, "kelvane apply + distances", t,
               note=f"apply {parts[0] / JOB_BATCHES * 1e3:.1f} ms + distances {parts[1] / JOB_BATCHES * 1e3:.1f} ms "
                    "per batch")
    ours_total = t.median
    sp = harness.peer("scipy")
    if sp:
        def scipy_job():
            for changes in work:
                replay(changes)
                found = sp.sparse.csgraph.dijkstra(stream.csr(sp), directed=True, indices=depot)
            final["scipy"] = found

        rewind()
        t = harness.measure(scipy_job, repeats=1, warmup=0, clock=CLOCK)
        report.add("weighted-repair", case, "scipy csr + dijkstra", t, note=agreement(final, "scipy"))
        report.add("weighted-repair", case, "speed-up over scipy", value=t.median / ours_total, unit="x")
    nk = harness.peer("networkit")
    if nk:
        rewind()
        keep = np.flatnonzero(stream.alive[:stream.count])
        g = harness.networkit_graph(np.stack([stream.lo[keep], stream.hi[keep]], axis=1), n,
                                    weights=stream.w[keep])

        def networkit_job():
            for changes in work:
                for kind, i, weight in changes:
                    u, v = int(stream.lo[i]), int(stream.hi[i])
                    if kind == "remove":
                        g.removeEdge(u, v)
                    elif kind == "add":
                        g.addEdge(u, v, float(weight))
                    else:
                        g.setWeight(u, v, float(weight))
                algorithm = nk.distance.Dijkstra(g, depot, storePaths=False)
                algorithm.run()
                found = algorithm.getDistances()
            final["networkit"] = found

        t = harness.measure(networkit_job, repeats=1, warmup=0, clock=CLOCK)
        report.add("weighted-repair", case, "networkit change + Dijkstra", t, note=agreement(final, "networkit"))
        report.add("weighted-repair", case, "speed-up over networkit", value=t.median / ours_total, unit="x")


def agreement(final, peer_name):
    ours = np.asarray(final["kelvane"], dtype=np.float64)
    ours[ours >= kelvane.IncrementalWeightedSSSP.unreachable] = math.inf
    theirs = np.asarray(final[peer_name], dtype=np.float64)
    theirs[theirs >= np.finfo(np.float64).max] = math.inf
    return "same distances" if np.array_equal(ours, theirs) else "DIFFERENT distances"
