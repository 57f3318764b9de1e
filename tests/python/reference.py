"""Independent checkers for the tests: each a few plain lines that are obviously right."""

import heapq
from collections import deque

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
