"""Independent checkers for the tests: each a few plain lines that are obviously right."""

import heapq
import math
from collections import deque

import numpy as np

import kelvane


# --- graphs built edge by edge -------------------------------------------------------------------


def graph_edge_by_edge(pairs, directed=False, vertices=0):
    """A Graph over `vertices` ids filled by one add_edge call per pair, in order."""
    graph = kelvane.Graph(vertices, directed)
    for u, v in pairs:
        graph.add_edge(int(u), int(v))
    return graph


def adjacency(graph):
    """Every out-row of the graph, as a list of lists."""
    return [graph.neighbors(u) for u in range(graph.vertex_count)]


def adjacency_of_pairs(pairs, vertex_count, directed):
    """The rows that adding every pair leaves, computed with Python sets."""
    rows = [set() for _ in range(vertex_count)]
    for u, v in pairs:
        rows[u].add(v)
        if not directed:
            rows[v].add(u)
    return [sorted(row) for row in rows]


# --- breadth-first distances ---------------------------------------------------------------------

UNREACHABLE_32 = 2**32 - 1


def bfs_distances(vertex_count, edges, source, directed):
    """Edge counts of shortest paths from source; UNREACHABLE_32 where there is no path."""
    adjacency = [[] for _ in range(vertex_count)]
    for u, v in edges:
        adjacency[u].append(v)
        if not directed:
            adjacency[v].append(u)
    distance = [UNREACHABLE_32] * vertex_count
    if source >= vertex_count:
        return distance
    distance[source] = 0
    queue = deque([source])
    while queue:
        x = queue.popleft()
        for y in adjacency[x]:
            if distance[y] == UNREACHABLE_32:
                distance[y] = distance[x] + 1
                queue.append(y)
    return distance


# --- weighted graphs -----------------------------------------------------------------------------


class WeightedGraphModel:
    """Dict-of-dicts weighted graph: rows[u][v] = weight, mirrored when undirected."""

    def __init__(self, vertices=0, directed=False):
        self.vertex_count = vertices
        self.directed = directed
        self.version = 0
        self.rows = {}

    def apply(self, records):
        """records: ("add", u, v, weight) or ("remove", u, v, 0), applied in order."""
        for kind, u, v, weight in records:
            self.vertex_count = max(self.vertex_count, u + 1, v + 1)
            pairs = [(u, v)] if self.directed or u == v else [(u, v), (v, u)]
            for a, b in pairs:
                if kind == "add":
                    self.rows.setdefault(a, {})[b] = weight
                else:
                    self.rows.get(a, {}).pop(b, None)
        if records:
            self.version += 1

    def neighbors(self, u):
        return sorted(self.rows.get(u, {}).items())

    def weight(self, u, v):
        return self.rows.get(u, {}).get(v)


def weighted_distances(rows, vertex_count, source, unreachable):
    """Dijkstra over rows[u] = {v: weight} in exact integers; a path of length unreachable or more
    counts as no path."""
    settled = {}
    heap = [(0, source)] if source < vertex_count else []
    while heap:
        d, x = heapq.heappop(heap)
        if x in settled:
            continue
        settled[x] = d
        for y, w in rows.get(x, {}).items():
            if y not in settled:
                heapq.heappush(heap, (d + w, y))
    return [settled[x] if settled.get(x, unreachable) < unreachable else unreachable for x in range(vertex_count)]


# --- components and core numbers ------------------------------------------------------------------


class EdgeSet:
    """The edges a graph should hold after applying update records in order."""

    def __init__(self, vertices, directed):
        self.vertex_count = vertices
        self.directed = directed
        self.edges = set()

    def key(self, u, v):
        return (u, v) if self.directed else (min(u, v), max(u, v))

    def apply(self, records):
        for kind, u, v in records:
            self.vertex_count = max(self.vertex_count, u + 1, v + 1)
            if kind == "add":
                self.edges.add(self.key(u, v))
            else:
                self.edges.discard(self.key(u, v))

    def copy(self):
        other = EdgeSet(self.vertex_count, self.directed)
        other.edges = set(self.edges)
        return other

    def rows(self):
        """Adjacency rows as the graph reports them: out-neighbours, ascending, a self-loop once."""
        rows = [[] for _ in range(self.vertex_count)]
        for u, v in self.edges:
            rows[u].append(v)
            if not self.directed and u != v:
                rows[v].append(u)
        return [sorted(row) for row in rows]


def component_labels(vertices, edges):
    """Smallest vertex of each vertex's component, edges taken in either direction (BFS)."""
    adjacent = [[] for _ in range(vertices)]
    for u, v in edges:
        adjacent[u].append(v)
        adjacent[v].append(u)
    label = [None] * vertices
    for start in range(vertices):
        if label[start] is not None:
            continue
        label[start] = start
        queue = deque([start])
        while queue:
            x = queue.popleft()
            for w in adjacent[x]:
                if label[w] is None:
                    label[w] = start
                    queue.append(w)
    return label


def core_numbers(vertices, edges, directed):
    """Core numbers by repeatedly removing a vertex of least remaining degree. A directed graph uses
    in-degree plus out-degree; a self-loop adds 1 to an undirected degree and 2 to a directed one."""
    neighbours = [[] for _ in range(vertices)]
    for u, v in edges:
        neighbours[u].append(v)
        if directed or u != v:
            neighbours[v].append(u)
    degree = [len(row) for row in neighbours]
    alive = set(range(vertices))
    core = [0] * vertices
    level = 0
    while alive:
        v = min(alive, key=lambda x: degree[x])
        level = max(level, degree[v])
        core[v] = level
        alive.remove(v)
        for w in neighbours[v]:
            if w in alive:
                degree[w] -= 1
    return core


class ForestModel:
    """Union-find forest of the components analysis, step by step as described for its users:
    union by rank with ties kept by the first argument, full path compression, construction over
    ascending rows, and after each batch the whole pre-batch sets of removal endpoints rebuilt."""

    def __init__(self, edge_set):
        n = edge_set.vertex_count
        self.parent = list(range(n))
        self.rank = [0] * n
        for i, row in enumerate(edge_set.rows()):
            for w in row:
                self.unite(i, w)
        self.last_repaired_vertices = n

    def find(self, x):
        root = x
        while self.parent[root] != root:
            root = self.parent[root]
        while self.parent[x] != root:
            self.parent[x], x = root, self.parent[x]
        return root

    def unite(self, x, y):
        a, b = self.find(x), self.find(y)
        if a == b:
            return
        if self.rank[a] < self.rank[b]:
            self.parent[a] = b
        else:
            self.parent[b] = a
            if self.rank[a] == self.rank[b]:
                self.rank[a] += 1

    def apply(self, records, edge_set):
        """records were just applied to edge_set."""
        n_old = len(self.parent)
        affected = {self.find(x) for kind, u, v in records if kind == "remove" and u < n_old and v < n_old
                    for x in (u, v)}
        marked = [bool(affected) and self.find(i) in affected for i in range(n_old)]
        self.last_repaired_vertices = sum(marked)
        grown = edge_set.vertex_count - n_old
        self.parent += range(n_old, n_old + grown)
        self.rank += [0] * grown
        rows = edge_set.rows()
        for i in range(n_old):
            if marked[i]:
                self.parent[i], self.rank[i] = i, 0
        for i in range(n_old):
            if marked[i]:
                for w in rows[i]:
                    if w < n_old and marked[w]:
                        self.unite(i, w)
        for kind, u, v in records:
            if kind == "add" and edge_set.key(u, v) in edge_set.edges:
                self.unite(u, v)


# --- PageRank ------------------------------------------------------------------------------------


def pagerank_power_iteration(vertices, edges, directed, damping=0.85, tol=1e-15, max_iterations=5000):
    """PageRank by dense numpy power iteration: teleport and dangling mass spread evenly.

    `edges` are (u, v) pairs of the graph's current edge set; an undirected edge counts both ways
    and a self-loop once.
    """
    n = vertices
    if n == 0:
        return np.zeros(0)
    adjacency = np.zeros((n, n))
    for u, v in edges:
        adjacency[u, v] = 1.0
        if not directed:
            adjacency[v, u] = 1.0
    degree = adjacency.sum(axis=1)
    dangling = degree == 0
    transition = np.divide(adjacency, degree[:, None], out=np.zeros_like(adjacency), where=~dangling[:, None])
    x = np.full(n, 1.0 / n)
    for _ in range(max_iterations):
        nxt = damping * (transition.T @ x) + (damping * x[dangling].sum() + 1.0 - damping) / n
        change = np.abs(nxt - x).max()
        x = nxt
        if change <= tol:
            break
    return x


def _larger_change(largest, change):
    return change if (change > largest or math.isnan(change)) else largest


class PageRankModel:
    """The incremental PageRank written out step by step over plain Python sets and floats.

    Python floats are IEEE doubles and every sum below runs in the same order as the library's, so
    the model reproduces its values and statistics to the bit. It copies the whole value vector in
    every sweep and keeps flags for every vertex: slow, and plainly the algorithm.
    """

    def __init__(self, vertices, directed, damping=0.85):
        self.n = vertices
        self.directed = directed
        self.damping = damping
        self.out = {}
        self.into = {}
        self.values = []
        self.repaired = 0
        self.iterations = 0
        self.residual_l1 = 0.0
        self.residual_linf = 0.0
        self.converged = False

    # The graph: rows as sets, grown to cover every id a record names, removals included.
    def edges(self):
        return [(u, v) for u, row in self.out.items() for v in row]

    def degree(self, u):
        return len(self.out.get(u, ()))

    def _set(self, u, v, add):
        if add:
            self.out.setdefault(u, set()).add(v)
            self.into.setdefault(v, set()).add(u)
        else:
            self.out.get(u, set()).discard(v)
            self.into.get(v, set()).discard(u)

    def change_graph(self, records):
        for kind, u, v in records:
            self.n = max(self.n, u + 1, v + 1)
            self._set(u, v, kind == "add")
            if not self.directed and u != v:
                self._set(v, u, kind == "add")

    # The analysis.
    def solve_full(self, max_iterations, tol):
        n, d = self.n, self.damping
        if n == 0:
            return [], 0, 0.0, 0.0, True
        p = [1.0 / n] * n
        degree = [self.degree(u) for u in range(n)]
        if max_iterations == 0:
            return p, 0, 0.0, 0.0, False
        in_rows = [sorted(self.into.get(v, ())) for v in range(n)]
        teleport = (1.0 - d) / n
        j = 0
        while True:
            j += 1
            dangling = 0.0
            for k in range(n):
                if degree[k] == 0:
                    dangling += p[k]
            base = (dangling * d) / n + teleport
            nxt = [0.0] * n
            for v in range(n):
                s = 0.0
                for u in in_rows[v]:
                    s += p[u] / degree[u]
                nxt[v] = s * d + base
            l1 = linf = 0.0
            for v in range(n):
                delta = abs(nxt[v] - p[v])
                l1 += delta
                linf = _larger_change(linf, delta)
            p = nxt
            if linf <= tol:
                return p, j, l1, linf, True
            if j == max_iterations:
                return p, j, l1, linf, False

    def install(self, solve):
        self.values, self.iterations, self.residual_l1, self.residual_linf, self.converged = solve
        self.repaired = self.n

    def recompute(self, max_iterations=200, tol=1e-12):
        self.install(self.solve_full(max_iterations, tol))

    @staticmethod
    def limit(fraction, n):
        scaled = fraction * n
        scaled = scaled if scaled >= 1.0 else 1.0
        return 2**64 - 1 if scaled >= 2.0**64 else int(scaled)

    def apply(self, records, local_iterations=24, tol=1e-9, fraction=0.6):
        """Returns "empty", "fallback" or "local"."""
        d = self.damping
        if not records:
            self.repaired = self.iterations = 0
            self.residual_l1 = self.residual_linf = 0.0
            return "empty"
        m = self.n
        seeds = []
        for _, u, v in records:
            for x in [u] if (self.directed or u == v) else [u, v]:
                seeds.append((x, x >= m or self.degree(x) == 0))
        self.change_graph(records)
        n = self.n
        self.values = self.values + [1.0 / n] * (n - len(self.values))
        if any((self.degree(x) == 0) != was for x, was in seeds):
            self.recompute()
            return "fallback"
        affected = [False] * n
        for _, u, v in records:
            affected[u] = affected[v] = True
            for x in [u] if self.directed else [u, v]:
                for w in self.out.get(x, ()):
                    affected[w] = True
        limit = self.limit(fraction, n)
        if sum(affected) >= limit:
            self.recompute()
            return "fallback"
        repaired = list(affected)
        self.iterations = 0
        self.residual_l1 = self.residual_linf = 0.0
        self.converged = False
        if local_iterations > 0:
            teleport = (1.0 - d) / n
            active = affected
            k = 0
            while True:
                k += 1
                self.iterations += 1
                nxt = list(self.values)
                next_active = [False] * n
                next_count = 0
                l1 = linf = 0.0
                for v in range(n):
                    if not active[v]:
                        continue
                    s = 0.0
                    for u in sorted(self.into.get(v, ())):
                        s += self.values[u] / self.degree(u)
                    new = s * d + teleport
                    delta = abs(new - self.values[v])
                    nxt[v] = new
                    l1 += delta
                    linf = _larger_change(linf, delta)
                    if delta > tol:
                        if self.degree(v) == 0:
                            self.recompute()
                            return "fallback"
                        for w in self.out[v]:
                            if not next_active[w]:
                                next_active[w] = True
                                next_count += 1
                                repaired[w] = True
                self.values = nxt
                active = next_active
                self.residual_l1, self.residual_linf = l1, linf
                if sum(repaired) >= limit:
                    self.recompute()
                    return "fallback"
                if k >= local_iterations or next_count == 0:
                    break
        self.repaired = sum(repaired)
        return "local"

    def validate(self, reference_max_iterations=500, reference_tol=1e-12, l1_tolerance=1e-6, linf_tolerance=1e-7):
        reference = self.solve_full(reference_max_iterations, reference_tol)
        values = reference[0]
        l1 = linf = 0.0
        for a, b in zip(self.values, values):
            l1 += abs(a - b)
            linf = _larger_change(linf, abs(a - b))
        if len(self.values) != len(values):
            l1 = linf = math.inf
        within = l1 <= l1_tolerance and linf <= linf_tolerance and reference[4]
        record = dict(
            l1_error=l1,
            linf_error=linf,
            local_residual_l1=self.residual_l1,
            local_residual_linf=self.residual_linf,
            reference_residual_l1=reference[2],
            reference_residual_linf=reference[3],
            reference_iterations=reference[1],
            reference_converged=reference[4],
            within_tolerance=within,
            fallback_applied=False,
        )
        return record, reference


# --- building graphs and batches ------------------------------------------------------------------


def make_batch(records):
    """An UpdateBatch of ("add" | "remove", u, v) records, in order."""
    import kelvane
    batch = kelvane.UpdateBatch()
    for kind, u, v in records:
        getattr(batch, kind)(u, v)
    return batch


def graph_of_edges(vertices, edges, directed=False):
    """A Graph holding the edges, added one add_edge call (one version) at a time."""
    import kelvane
    graph = kelvane.Graph(vertices, directed)
    for u, v in edges:
        graph.add_edge(u, v)
    return graph
