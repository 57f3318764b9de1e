"""Incremental BFS: the full search against the peers' single-thread BFS, and the repair of batches of random
updates (half removals of present edges, half insertions of new ones) against each peer's full BFS after the
same change, on the undirected and the directed R-MAT graph; then insert-only batches against NetworKit's
DynBFS, which takes insertions only: its user changes the graph (addEdge) and then notifies the algorithm
(updateBatch), and both steps are timed.

The graphs are bulk-built and compacted first, as a long-lived graph would be. The fallback count comes from a
Python replay of the repair's affected-set rule (the Python class reports only distances); the run also checks
that the repaired distances equal a fresh search at the end, and counts the vertices where DynBFS's distances
differ from a fresh search.
"""

from __future__ import annotations

import gc
import statistics
import time

import numpy as np

import harness
import kelvane

BATCH_SIZES = (1, 100, 10_000)
UNREACHABLE = kelvane.IncrementalBFS.unreachable
FALLBACK_FRACTION = 0.35


def batch_rounds(size: int) -> int:
    return max(1, min(200, 100_000 // size))


def edge_keys(edges: np.ndarray, directed: bool) -> np.ndarray:
    u = edges[:, 0].astype(np.uint64)
    v = edges[:, 1].astype(np.uint64)
    if not directed:
        u, v = np.minimum(u, v), np.maximum(u, v)
    return (u << np.uint64(32)) | v


def split_keys(keys: np.ndarray) -> np.ndarray:
    return np.stack([(keys >> np.uint64(32)).astype(np.uint32), (keys & np.uint64(0xFFFFFFFF)).astype(np.uint32)], 1)


def fresh_pairs(keys: np.ndarray, endpoints: np.ndarray, count: int, directed: bool, rng) -> np.ndarray:
    """`count` distinct pairs of distinct vertices drawn from `endpoints`, none of them an edge of `keys`
    (sorted edge keys), in random order."""
    chosen: set[int] = set()
    while len(chosen) < count:
        pairs = endpoints[rng.integers(0, len(endpoints), size=(2 * count, 2), dtype=np.uint64)].astype(np.uint32)
        pairs = pairs[pairs[:, 0] != pairs[:, 1]]
        candidate = edge_keys(pairs, directed)
        fresh = candidate[~np.isin(candidate, keys)]
        chosen.update(fresh.tolist()[: count - len(chosen)])
    insertions = split_keys(np.array(sorted(chosen), dtype=np.uint64))
    return insertions[rng.permutation(len(insertions))]


def plan_batches(edges: np.ndarray, n: int, directed: bool, seed: int):
    """Per batch size, the rounds of (removals, insertions): removals are distinct present edges, never
    removed twice; insertions are distinct pairs that no round has and the graph lacks."""
    rng = np.random.default_rng(seed)
    keys = np.unique(edge_keys(edges, directed))
    present = split_keys(keys)
    present = present[present[:, 0] != present[:, 1]]
    wanted = {size: batch_rounds(size) for size in BATCH_SIZES}
    removal_count = sum(rounds * (size // 2) for size, rounds in wanted.items())
    insert_count = sum(rounds * (size - size // 2) for size, rounds in wanted.items())
    removals = present[rng.choice(len(present), size=removal_count, replace=False)]
    insertions = fresh_pairs(keys, np.arange(n, dtype=np.uint32), insert_count, directed, rng)
    plans, r, i = {}, 0, 0
    for size, rounds in wanted.items():
        plans[size] = []
        for _ in range(rounds):
            k = size // 2
            plans[size].append((removals[r:r + k], insertions[i:i + size - k]))
            r, i = r + k, i + size - k
    return plans


def plan_insertions(edges: np.ndarray, endpoints: np.ndarray, directed: bool, seed: int):
    """Per batch size, the rounds of insertions: distinct pairs of `endpoints` that no round has and the graph
    lacks."""
    rng = np.random.default_rng(seed)
    keys = np.unique(edge_keys(edges, directed))
    wanted = {size: batch_rounds(size) for size in BATCH_SIZES}
    insertions = fresh_pairs(keys, endpoints, sum(size * rounds for size, rounds in wanted.items()), directed, rng)
    plans, i = {}, 0
    for size, rounds in wanted.items():
        plans[size] = [insertions[i + k * size:i + (k + 1) * size] for k in range(rounds)]
        i += size * rounds
    return plans


def make_batch(removals: np.ndarray, insertions: np.ndarray) -> kelvane.UpdateBatch:
    """Removals and insertions interleaved, so each half is spread over the batch."""
    batch = kelvane.UpdateBatch()
    rem, ins = removals.tolist(), insertions.tolist()
    for k in range(max(len(rem), len(ins))):
        if k < len(rem):
            batch.remove(*rem[k])
        if k < len(ins):
            batch.add(*ins[k])
    return batch


class AffectedSetReplay:
    """The affected set that the repair closes over for a batch of distinct removals of present edges, from
    the distances and rows before the batch, stopping once it passes the fallback limit."""

    def __init__(self, graph: kelvane.Graph, edges: np.ndarray, n: int, directed: bool, source: int):
        self.graph, self.directed, self.source = graph, directed, source
        if directed:
            order = np.argsort(edges[:, 1], kind="stable")
            self.in_offsets = np.searchsorted(edges[order, 1], np.arange(n + 1))
            self.in_sources = edges[order, 0]
            self.in_added: dict[int, set[int]] = {}
            self.in_removed: dict[int, set[int]] = {}

    def in_row(self, v: int):
        if not self.directed:
            return self.graph.neighbors(v)
        row = set(self.in_sources[self.in_offsets[v]:self.in_offsets[v + 1]].tolist())
        return (row - self.in_removed.get(v, set())) | self.in_added.get(v, set())

    def record(self, removals: np.ndarray, insertions: np.ndarray) -> None:
        if self.directed:
            for u, v in removals.tolist():
                self.in_removed.setdefault(v, set()).add(u)
                self.in_added.get(v, set()).discard(u)
            for u, v in insertions.tolist():
                self.in_added.setdefault(v, set()).add(u)

    def size(self, distance: list[int], removals: np.ndarray, vertex_count: int) -> int:
        limit = max(1, int(vertex_count * FALLBACK_FRACTION))
        removed = set(edge_keys(removals, self.directed).tolist()) if len(removals) else set()

        def key(a, b):
            return (a << 32 | b) if self.directed else (min(a, b) << 32 | max(a, b))

        def parent(a, b):
            return distance[a] != UNREACHABLE and distance[b] != UNREACHABLE and distance[a] + 1 == distance[b]

        lost, parents, affected, work = {}, {}, set(), []

        def lose(v):
            if v == self.source or distance[v] == UNREACHABLE or v in affected:
                return
            lost[v] = lost.get(v, 0) + 1
            if not parents.get(v):
                parents[v] = sum(1 for w in self.in_row(v) if parent(w, v))
                if parents[v] == 0:
                    return
            if lost[v] >= parents[v]:
                affected.add(v)
                work.append(v)

        for u, v in removals.tolist():
            if parent(u, v):
                lose(v)
            if not self.directed and parent(v, u):
                lose(u)
        for x in work:
            if len(affected) > limit:
                break
            for y in self.graph.neighbors(x):
                if parent(x, y) and key(x, y) not in removed:
                    lose(y)
        return len(affected)


class Peers:
    """Each available peer's full single-thread BFS on one edge list."""

    def __init__(self, edges: np.ndarray, n: int, directed: bool, source: int):
        self.source, self.calls = source, {}
        ig = harness.peer("igraph")
        if ig:
            g = ig.Graph(n=n, edges=edges, directed=directed)
            self.calls["igraph bfs"] = lambda: g.bfs(source, mode="out")
        gt = harness.peer("graph-tool")
        if gt:
            h = gt.Graph(directed=directed)
            h.add_vertex(n)
            h.add_edge_list(edges)
            start = h.vertex(source)
            self.calls["graph-tool shortest_distance"] = lambda: gt.shortest_distance(h, source=start)
        sp = harness.peer("scipy")
        if sp:
            a = sp.sparse.csr_array((np.ones(len(edges), dtype=np.int8), (edges[:, 0], edges[:, 1])), shape=(n, n))
            if not directed:
                a = (a + a.T).tocsr()
            self.calls["scipy breadth_first_order"] = lambda: sp.sparse.csgraph.breadth_first_order(
                a, source, directed=True, return_predecessors=False)
        nk = harness.peer("networkit")
        if nk:
            k = harness.networkit_graph(edges, n, directed=directed)
            self.calls["networkit BFS"] = lambda: nk.distance.BFS(k, source, storePaths=False).run()
        nx = harness.peer("networkx")
        if nx and len(edges) <= 2_000_000:
            x = nx.DiGraph() if directed else nx.Graph()
            x.add_nodes_from(range(n))
            x.add_edges_from(edges.tolist())
            self.calls["networkx shortest_path_length"] = lambda: nx.single_source_shortest_path_length(x, source)

    def time(self, repeats: int) -> dict[str, harness.Timing]:
        return {name: harness.measure(call, repeats=repeats) for name, call in self.calls.items()}


def changed_edges(edges: np.ndarray, removals: np.ndarray, insertions: np.ndarray, directed: bool) -> np.ndarray:
    """The edge list after one batch: every copy of a removed edge dropped, the insertions appended."""
    keep = ~np.isin(edge_keys(edges, directed), edge_keys(removals, directed)) if len(removals) else slice(None)
    return np.concatenate([edges[keep], insertions]).astype(np.uint32)


def timing_of(runs: list[float]) -> harness.Timing:
    return harness.Timing(statistics.median(runs), min(runs), max(runs), runs)


def run(report: harness.Report, options) -> None:
    n = 1 << options.scale
    edges = harness.rmat_edges(options.scale, options.edge_factor)
    for directed in (False, True):
        run_kind(report, options, edges, n, directed)
        gc.collect()


def run_kind(report, options, edges, n, directed) -> None:
    kind = "directed" if directed else "undirected"
    degree = np.bincount(edges[:, 0], minlength=n)
    if not directed:
        degree += np.bincount(edges[:, 1], minlength=n)
    source = int(np.argmax(degree))
    graph = kelvane.from_numpy_edges(edges, directed=directed)
    graph.compact()
    bfs = kelvane.IncrementalBFS(graph, source)
    reached = sum(1 for d in bfs.distances if d != UNREACHABLE)
    case = f"{kind} full BFS, {reached / 1e6:.2f}M reached"
    ours = harness.measure(bfs.recompute, repeats=options.repeats)
    report.add("bfs", case, "kelvane recompute", ours)
    peer_times = Peers(edges, n, directed, source).time(options.repeats)
    for name, timing in peer_times.items():
        report.add("bfs", case, name, timing)
    gc.collect()

    # The graph change alone, on a twin graph that takes the same batches.
    twin = kelvane.from_numpy_edges(edges, directed=directed)
    twin.compact()
    replay = AffectedSetReplay(graph, edges, n, directed, source)
    plans = plan_batches(edges, n, directed, seed=7 + directed)
    for size in BATCH_SIZES:
        rounds = plans[size]
        batches = [make_batch(rem, ins) for rem, ins in rounds]
        repair_runs, graph_runs, affected_sizes, fallbacks = [], [], [], 0
        for (rem, ins), batch in zip(rounds, batches):
            vertex_count = graph.vertex_count
            affected = replay.size(bfs.distances, rem, vertex_count)
            affected_sizes.append(affected)
            fallbacks += affected > max(1, int(vertex_count * FALLBACK_FRACTION))
            start = time.perf_counter()
            bfs.apply(batch)
            repair_runs.append(time.perf_counter() - start)
            start = time.perf_counter()
            twin.apply(batch)
            graph_runs.append(time.perf_counter() - start)
            replay.record(rem, ins)
        case = f"{kind} batch of {size:,} ({len(rounds)} rounds)"
        ours = timing_of(repair_runs)
        report.add("bfs", case, "kelvane apply", ours)
        report.add("bfs", case, "  of which Graph.apply", timing_of(graph_runs))
        report.add("bfs", case, "  affected set", value=statistics.median(affected_sizes), unit="vertices (median)",
                   note=f"max {max(affected_sizes):,}")
        report.add("bfs", case, "  repair fell back", value=fallbacks, unit=f"of {len(rounds)} batches")
        # Peers recompute from scratch on the graph after the first batch of this size.
        rem, ins = rounds[0]
        peers = Peers(changed_edges(edges, rem, ins, directed), n, directed, source).time(options.repeats)
        for name, timing in peers.items():
            report.add("bfs", case, f"{name} (full)", timing)
        if peers:
            fastest = min(t.median for t in peers.values())
            report.add("bfs", case, "  fastest peer / kelvane", value=fastest / ours.median, unit="x")
        del peers
        gc.collect()
    fresh = kelvane.IncrementalBFS(graph, source)
    if fresh.distances != bfs.distances:
        raise AssertionError(f"{kind}: repaired distances differ from a fresh search")
    del graph, twin, bfs, fresh, replay
    gc.collect()
    distances = kelvane.IncrementalBFS(kelvane.from_numpy_edges(edges, directed=directed), source).distances
    reached = np.flatnonzero(np.array(distances, dtype=np.uint64) != UNREACHABLE).astype(np.uint32)
    for label, endpoints, seed in (("insert-only", np.arange(n, dtype=np.uint32), 11),
                                   ("insert-only among reached", reached, 13)):
        run_insertions(report, options, edges, n, directed, source, label, endpoints, seed + directed)
        gc.collect()


class DynBFSPeer:
    """NetworKit's DynBFS on its own copy of the graph: the graph changed edge by edge through addEdge (faster
    than its bulk addEdges at every batch size here), then updateBatch with the insertion events."""

    def __init__(self, edges: np.ndarray, n: int, directed: bool, source: int):
        self.nk = harness.peer("networkit")
        self.graph = harness.networkit_graph(edges, n, directed=directed)
        self.search = self.nk.distance.DynBFS(self.graph, source)
        self.search.run()
        self.source = source

    def prepare(self, insertions: np.ndarray):
        """The untimed inputs of one batch: the pairs as Python ints and the event list."""
        event = self.nk.dynamics.GraphEvent
        pairs = insertions.tolist()
        return pairs, [event(event.EDGE_ADDITION, u, v, 1.0) for u, v in pairs]

    def apply(self, prepared) -> tuple[float, float]:
        """Seconds of the graph change and of the whole step."""
        pairs, events = prepared
        add = self.graph.addEdge
        start = time.perf_counter()
        for u, v in pairs:
            add(u, v)
        changed = time.perf_counter()
        self.search.updateBatch(events)
        return changed - start, time.perf_counter() - start

    def wrong_distances(self) -> int:
        """Vertices whose DynBFS distance differs from a fresh BFS of the same graph."""
        fresh = self.nk.distance.BFS(self.graph, self.source, storePaths=False)
        fresh.run()
        return int(np.count_nonzero(np.asarray(self.search.getDistances()) != np.asarray(fresh.getDistances())))


def run_insertions(report, options, edges, n, directed, source, label, endpoints, seed) -> None:
    """Insert-only batches whose pairs join two vertices of `endpoints`, through kelvane's repair and
    NetworKit's DynBFS, one batch after the other on each side."""
    kind = "directed" if directed else "undirected"
    graph = kelvane.from_numpy_edges(edges, directed=directed)
    graph.compact()
    bfs = kelvane.IncrementalBFS(graph, source)
    twin = kelvane.from_numpy_edges(edges, directed=directed)  # the graph change alone
    twin.compact()
    peer = DynBFSPeer(edges, n, directed, source) if harness.peer("networkit") else None
    plans = plan_insertions(edges, endpoints, directed, seed)
    for size in BATCH_SIZES:
        rounds = plans[size]
        batches = [harness.fill_batch(insertions) for insertions in rounds]
        prepared = [peer.prepare(insertions) for insertions in rounds] if peer else []
        ours, graph_runs, peer_change, peer_total = [], [], [], []
        for k, batch in enumerate(batches):
            start = time.perf_counter()
            bfs.apply(batch)
            ours.append(time.perf_counter() - start)
            start = time.perf_counter()
            twin.apply(batch)
            graph_runs.append(time.perf_counter() - start)
            if peer:
                change, total = peer.apply(prepared[k])
                peer_change.append(change)
                peer_total.append(total)
        case = f"{kind} {label} batch of {size:,} ({len(rounds)} rounds)"
        report.add("bfs", case, "kelvane apply", timing_of(ours))
        report.add("bfs", case, "  of which Graph.apply", timing_of(graph_runs))
        if peer:
            theirs = timing_of(peer_total)
            report.add("bfs", case, "networkit addEdge + DynBFS.updateBatch", theirs)
            report.add("bfs", case, "  of which addEdge", timing_of(peer_change))
            report.add("bfs", case, "  of which DynBFS.updateBatch",
                       timing_of([total - change for total, change in zip(peer_total, peer_change)]))
            report.add("bfs", case, "  networkit / kelvane", value=theirs.median / timing_of(ours).median, unit="x")
    if kelvane.IncrementalBFS(graph, source).distances != bfs.distances:
        raise AssertionError(f"{kind} {label}: repaired distances differ from a fresh search")
    if peer:
        report.add("bfs", f"{kind} {label}, after every batch", "networkit DynBFS wrong distances",
                   value=peer.wrong_distances(), unit="vertices", note="against a fresh networkit BFS")
