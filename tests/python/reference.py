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
